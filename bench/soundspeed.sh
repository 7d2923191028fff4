#!/usr/bin/env bash
# adptool encode on sound files, against sox doing the same reading and conversion:
#  1. a 44.1 kHz stereo FLAC made 22050 Hz mono and coded with no search, on one core, in
#     times real time, for 10 and for 60 minutes of sound, with the peak memory of each;
#  2. N copies (default 8) of the 10-minute FLAC coded at once on -j N, with no search, with
#     the peak memory of the whole batch;
#  3. a batch of many short files with the default search on -j 1 and on -j N.
#   bench/soundspeed.sh BUILD_DIR [N]
# Needs sox, hyperfine and GNU time; takes a few minutes.
set -euo pipefail
bin=${1:-build/release}
jobs=${2:-8}
tool=$bin/bin/adptool
gen=$bin/bench/gensource
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
core=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')

median() { sed -n 's/.*"median": \([0-9.e+-]*\).*/\1/p' "$1" | head -n "$2" | tail -n 1; }

# Music-like stereo: two generated voices relabelled to 44.1 kHz, so that they play at twice
# the pitch.
for minutes in 10 60; do
  bytes=$((minutes * 60 * 44100 * 2 + 44))
  "$gen" "$bytes" "$tmp/l.wav"
  "$gen" "$((bytes - 2 * 7919))" "$tmp/r.wav"
  sox -M -r 44100 "$tmp/l.wav" -r 44100 "$tmp/r.wav" "$tmp/long$minutes.flac"
  rm "$tmp/l.wav" "$tmp/r.wav"
done

echo "## 44.1 kHz stereo FLAC to 22050 Hz mono, no search, one core (cpu $core)"
echo
echo "| command | minutes | median time | x real time | ratio to sox | peak memory |"
echo "|---|---:|---:|---:|---:|---:|"
for minutes in 10 60; do
  src=$tmp/long$minutes.flac
  hyperfine -N --warmup 1 --runs 5 --export-json "$tmp/h.json" \
    "taskset -c $core $tool encode --search 0 --rate 22050 $src $tmp/out" \
    "taskset -c $core sox $src -c 1 -b 16 $tmp/out.wav rate -v 22050" >/dev/null
  ours=$(median "$tmp/h.json" 1)
  sox=$(median "$tmp/h.json" 2)
  memOurs=$(/usr/bin/time -f %M taskset -c "$core" "$tool" encode --search 0 --rate 22050 "$src" "$tmp/out" 2>&1 >/dev/null | tail -n 1)
  memSox=$(/usr/bin/time -f %M taskset -c "$core" sox "$src" -c 1 -b 16 "$tmp/out.wav" rate -v 22050 2>&1 >/dev/null | tail -n 1)
  awk -v m="$minutes" -v o="$ours" -v s="$sox" -v mo="$memOurs" -v ms="$memSox" 'BEGIN {
    printf "| adptool encode --search 0 --rate 22050 | %d | %.3f s | %.0f | x%.2f | %.1f MiB |\n", m, o, m * 60 / o, o / s, mo / 1024
    printf "| sox ... -c 1 -b 16 OUT.wav rate -v 22050 | %d | %.3f s | %.0f | x1.00 | %.1f MiB |\n", m, s, m * 60 / s, ms / 1024 }'
done

echo
echo "## $jobs copies of the 10-minute FLAC at once (-j $jobs), no search"
echo
mkdir "$tmp/copies"
for i in $(seq 1 "$jobs"); do ln -s "$tmp/long10.flac" "$tmp/copies/c$i.flac"; done
copies=$(echo "$tmp"/copies/*.flac)
"$tool" encode --search 0 --rate 22050 "$tmp/long10.flac" "$tmp/ten"
hyperfine -N --warmup 1 --runs 5 --export-json "$tmp/h.json" \
  "$tool encode -f --search 0 --rate 22050 -j $jobs -o $tmp/coded $copies" >/dev/null
batch=$(median "$tmp/h.json" 1)
memBatch=$(/usr/bin/time -f %M "$tool" encode -f --search 0 --rate 22050 -j "$jobs" -o "$tmp/coded" $copies 2>&1 >/dev/null | tail -n 1)
for f in "$tmp"/coded/*.dat; do cmp "$f" "$tmp/ten.dat"; done
echo "| command | files | median time | x real time | peak memory |"
echo "|---|---:|---:|---:|---:|"
awk -v j="$jobs" -v t="$batch" -v m="$memBatch" 'BEGIN {
  printf "| adptool encode --search 0 --rate 22050 -j %d -o DIR | %d x 10 min | %.3f s | %.0f | %.1f MiB |\n", j, j, t, j * 600 / t, m / 1024 }'
echo
echo "(each coded file is the same bytes as the one file's alone)"
rm -rf "$tmp"/long*.flac "$tmp/copies" "$tmp/coded"

echo
echo "## 96 files of 2 to 6 s (22050 Hz mono FLAC), default search"
echo
mkdir "$tmp/many"
for i in $(seq 1 96); do
  "$gen" $(((2 + i % 5) * 44100 + 2 * i + 44)) "$tmp/w.wav"
  sox "$tmp/w.wav" "$tmp/many/s$i.flac"
done
rm "$tmp/w.wav"
seconds=$(soxi -D "$tmp"/many/*.flac | awk '{ s += $1 } END { print s }')
sources=$(echo "$tmp"/many/*.flac)
hyperfine -N --warmup 1 --runs 3 --export-json "$tmp/h.json" \
  "$tool encode -f -j 1 -o $tmp/one $sources" \
  "$tool encode -f -j $jobs -o $tmp/all $sources" >/dev/null
one=$(median "$tmp/h.json" 1)
all=$(median "$tmp/h.json" 2)
cmp <(cat "$tmp"/one/*.dat) <(cat "$tmp"/all/*.dat)
echo "| command | median time | x real time | speed-up |"
echo "|---|---:|---:|---:|"
awk -v s="$seconds" -v a="$one" -v b="$all" -v j="$jobs" 'BEGIN {
  printf "| adptool encode -j 1 -o DIR (%.0f s of sound) | %.2f s | %.0f | x1.00 |\n", s, a, s / a
  printf "| adptool encode -j %d -o DIR | %.2f s | %.0f | x%.2f |\n", j, b, s / b, a / b }'
echo
echo "(the coded files of -j 1 and -j $jobs are the same bytes)"
