#!/usr/bin/env bash
# Compares adpenc with the I/O floor (cat) and with other 4-bit ADPCM coders (sox, ffmpeg) on
# 10 KB, 10 MB and 200 MB sources made of real recordings, a 5 GiB sparse file and 200 MB
# through a pipe, and prints one table of median wall time and peak resident memory, each with
# its ratio to cat's in the same column, measured in the same hyperfine run.
#
# Usage: bench/compare.sh [BUILD_DIR]   (default: builds the release preset)
# TWO_CORES=8,9 picks the two processors of the two-core row (default 0,1).
# Installs sox, ffmpeg, hyperfine, GNU time and alsa-utils (for its recordings) if missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/bench/build.sh"
bench_build "$root" "${1:-}" adpenc gensource
adpenc=$build/bin/adpenc
gensource=$build/bench/gensource

need=()
command -v sox >/dev/null || need+=(sox)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
[ -d /usr/share/sounds/alsa ] || need+=(alsa-utils)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# One long recording: every ALSA test sound at 8 kHz mono, else generated music.
if ls /usr/share/sounds/alsa/*.wav >/dev/null 2>&1; then
  for f in /usr/share/sounds/alsa/*.wav; do
    sox "$f" -r 8000 -c 1 -b 16 -e signed -t raw -
  done >rec.raw
  what="the ALSA test recordings at 8 kHz, looped"
else
  "$gensource" 2000044 gen.wav
  tail -c +45 gen.wav >rec.raw
  what="generated music-like audio"
fi

# A WAVE file of exactly $1 bytes (44-byte header) looping the recording.
make_source() {
  local bytes=$1 out=$2 have
  : >loop.raw
  have=0
  while [ "$have" -lt $((bytes - 44)) ]; do
    cat rec.raw >>loop.raw
    have=$((have + $(stat -c %s rec.raw)))
  done
  head -c $((bytes - 44)) loop.raw >data.raw
  sox -t raw -r 8000 -e signed -b 16 -c 1 data.raw "$out"
  rm -f loop.raw data.raw
  [ "$(stat -c %s "$out")" -eq "$bytes" ] || { echo "bad size for $out" >&2; exit 1; }
}

# Columns: sources, and whether they are given through a pipe.
labels=("10 KB" "10 MB" "200 MB" "5 GiB sparse" "200 MB pipe")
sources=(src10240.wav src10485760.wav src209715200.wav sparse.wav src209715200.wav)
piped=(0 0 0 0 1)
runs=(30 20 20 5 10)
for s in 10240 10485760 209715200; do make_source "$s" "src$s.wav"; done
truncate -s 5368709120 sparse.wav

two=${TWO_CORES:-0,1}
names=("cat" "adpenc, 1 thread" "adpenc, all threads" "adpenc, 2 cores (taskset -c $two)"
       "write floor: dd of the coded size" "sox -e oki-adpcm" "sox -e ima-adpcm"
       "ffmpeg adpcm_ima_wav" "ffmpeg adpcm_yamaha")
adpenc_rows=(1 2 3)
slow_rows=(5 6 7 8)  # the other coders: files up to 200 MB only, and fewer runs at 200 MB
# $1 = row, $2 = column, $3 = what to put before the program. File commands run without a
# shell, so that starting one is not part of a 10 KB run's time; pipes run under sh, for cat
# as for adpenc.
command_for() {
  local src=${sources[$2]} in=${sources[$2]} pre=$3
  [ "${piped[$2]}" -eq 1 ] && in=/dev/stdin
  local coded=$(($(stat -c %s "$src") < 209715200 ? $(stat -c %s "$src") / 4 + 10 : 52428810))
  local cmd
  case $1 in
    0) cmd="cat $in" ;;
    1) cmd="env ADPENC_THREADS=1 $adpenc $in one" ;;
    2) cmd="$adpenc $in all" ;;
    3) cmd="taskset -c $two $adpenc $in two" ;;
    4) cmd="dd if=/dev/zero of=floor.dat bs=128K count=$coded iflag=count_bytes status=none" ;;
    5) cmd="sox $in -e oki-adpcm oki.vox" ;;
    6) cmd="sox $in -e ima-adpcm ima.wav" ;;
    7) cmd="ffmpeg -v error -y -i $in -c:a adpcm_ima_wav ffima.wav" ;;
    8) cmd="ffmpeg -v error -y -i $in -c:a adpcm_yamaha ffyamaha.wav" ;;
  esac
  if [ "${piped[$2]}" -eq 1 ]; then
    echo "cat $src | $pre $cmd"
  else
    echo "$pre $cmd"
  fi
}
runs_row() {  # $1 = row, $2 = column
  local on=1
  [ "${piped[$2]}" -eq 0 ] || [ "$1" -le 3 ] || on=0  # a pipe: cat and adpenc only
  [ "$2" -ne 3 ] || [ "$1" -le 4 ] || on=0            # the sparse file: not the other coders
  [ "$on" -eq 1 ]
}

unset ADPENC_THREADS
declare -A ms kb
for c in "${!labels[@]}"; do
  shell=(-N)
  [ "${piped[$c]}" -eq 1 ] && shell=()
  # cat, adpenc and the write floor in one run (on a shared machine, what slows one slows the
  # others alike), then the other coders.
  fast=()
  for r in 0 1 2 3 4; do runs_row "$r" "$c" && fast+=("$(command_for "$r" "$c" "")"); done
  hyperfine "${shell[@]}" --style none --warmup 2 --runs "${runs[$c]}" --export-csv "fast$c.csv" \
    "${fast[@]}" >/dev/null 2>&1
  slow=()
  for r in "${slow_rows[@]}"; do runs_row "$r" "$c" && slow+=("$(command_for "$r" "$c" "")"); done
  if [ ${#slow[@]} -gt 0 ]; then
    n=${runs[$c]}
    [ "$c" -eq 2 ] && n=3
    hyperfine "${shell[@]}" --style none --warmup 1 --runs "$n" --export-csv "slow$c.csv" \
      "${slow[@]}" >/dev/null 2>&1
  fi
  # hyperfine's CSV: command,mean,stddev,median,... in seconds, one row per command in order.
  # (The command may hold commas, quoted: count from the end.)
  median() { awk -F, -v row="$2" 'NR == row + 1 { printf "%.1f", $(NF - 4) * 1000 }' "$1"; }
  i=0
  for r in 0 1 2 3 4; do
    runs_row "$r" "$c" && { i=$((i + 1)); ms[$c,$r]=$(median "fast$c.csv" $i); }
  done
  i=0
  for r in "${slow_rows[@]}"; do
    runs_row "$r" "$c" && { i=$((i + 1)); ms[$c,$r]=$(median "slow$c.csv" $i); }
  done
  # Peak resident memory of the program itself (not of a shell or cat before it): the median
  # of three runs.
  for r in "${!names[@]}"; do
    runs_row "$r" "$c" || continue
    kb[$c,$r]=$(for _ in 1 2 3; do
      sh -c "$(command_for "$r" "$c" "/usr/bin/time -f %M -o rss.txt") >/dev/null 2>&1"
      cat rss.txt
    done | sort -n | sed -n 2p)
  done
  cmp one.dat all.dat && cmp one.dat two.dat ||
    { echo "adpenc: one thread, two cores and all threads differ" >&2; exit 1; }
done

echo "Sources: $what. $(date -u +%Y-%m-%d), $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p'))."
echo "Median wall time and peak resident memory; (xN) is the ratio to cat's in the same column."
echo
printf '| command |'
for l in "${labels[@]}"; do printf ' %s time | %s memory |' "$l" "$l"; done
printf '\n|---|'
for _ in "${labels[@]}"; do printf -- '---:|---:|'; done
printf '\n'
for r in "${!names[@]}"; do
  printf '| %s |' "${names[$r]}"
  for c in "${!labels[@]}"; do
    if ! runs_row "$r" "$c"; then
      printf ' | |'
      continue
    fi
    printf ' %s ms (x%s) | %s MiB (x%s) |' "${ms[$c,$r]}" \
      "$(awk -v a="${ms[$c,$r]}" -v b="${ms[$c,0]}" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="${kb[$c,$r]}" 'BEGIN { printf "%.1f", a / 1024 }')" \
      "$(awk -v a="${kb[$c,$r]}" -v b="${kb[$c,0]}" 'BEGIN { printf "%.2f", a / b }')"
  done
  printf '\n'
done
