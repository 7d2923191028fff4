#!/usr/bin/env bash
# Compares adpenc with the I/O floor (cat) and with other 4-bit ADPCM coders (sox, ffmpeg) on
# 10 KB, 10 MB and 200 MB sources made of real recordings, and prints one table of median wall
# time and peak resident memory, each with its ratio to adpenc on all threads.
#
# Usage: bench/compare.sh [BUILD_DIR]   (default: builds the release preset)
# Installs sox, ffmpeg, hyperfine, GNU time and alsa-utils (for its recordings) if missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
else
  cmake --preset release -S "$root" >/dev/null
  cmake --build "$root/build/release" -j8 --target adpenc gensource >/dev/null
  build=$root/build/release
fi
adpenc=$build/tool/adpenc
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

sizes=(10240 10485760 209715200)
labels=("10 KB" "10 MB" "200 MB")
runs=(30 10 3)
for s in "${sizes[@]}"; do make_source "$s" "src$s.wav"; done

names=("cat" "adpenc, 1 thread" "adpenc, all threads" "sox -e oki-adpcm" "sox -e ima-adpcm"
       "ffmpeg adpcm_ima_wav" "ffmpeg adpcm_yamaha")
# $1 = row, $2 = source, $3 = what to put before the command. Commands run without a shell,
# so that starting one is not part of a 10 KB run's time.
command_for() {
  case $1 in
    0) echo "$3 cat $2" ;;
    1) echo "$3 $adpenc $2 one" ;;  # run with ADPENC_THREADS=1
    2) echo "$3 $adpenc $2 all" ;;
    3) echo "$3 sox $2 -e oki-adpcm oki.vox" ;;
    4) echo "$3 sox $2 -e ima-adpcm ima.wav" ;;
    5) echo "$3 ffmpeg -v error -y -i $2 -c:a adpcm_ima_wav ffima.wav" ;;
    6) echo "$3 ffmpeg -v error -y -i $2 -c:a adpcm_yamaha ffyamaha.wav" ;;
  esac
}

unset ADPENC_THREADS
declare -A ms kb
for i in "${!sizes[@]}"; do
  src=src${sizes[$i]}.wav
  args=()
  for r in "${!names[@]}"; do [ "$r" -eq 1 ] || args+=("$(command_for "$r" "$src" "")"); done
  # adpenc on one thread is timed in a second call with the cap in hyperfine's environment, so
  # that no wrapper is started with it.
  hyperfine -N --style none --warmup 1 --runs "${runs[$i]}" --export-csv "t$i.csv" "${args[@]}" \
    >/dev/null 2>&1
  ADPENC_THREADS=1 hyperfine -N --style none --warmup 1 --runs "${runs[$i]}" \
    --export-csv "one$i.csv" "$(command_for 1 "$src" "")" >/dev/null 2>&1
  for r in "${!names[@]}"; do
    # hyperfine's CSV: command,mean,stddev,median,... in seconds, one row per command in order.
    if [ "$r" -eq 1 ]; then
      ms[$i,$r]=$(awk -F, 'NR == 2 { printf "%.1f", $4 * 1000 }' "one$i.csv")
    else
      ms[$i,$r]=$(awk -F, -v row=$((r + 1 + (r == 0))) 'NR == row { printf "%.1f", $4 * 1000 }' \
        "t$i.csv")
    fi
    # Peak resident memory: the median of three runs.
    cap=
    [ "$r" -eq 1 ] && cap="ADPENC_THREADS=1"
    kb[$i,$r]=$(for _ in 1 2 3; do
      sh -c "$cap $(command_for "$r" "$src" "/usr/bin/time -f %M -o rss.txt") >/dev/null 2>&1"
      cat rss.txt
    done | sort -n | sed -n 2p)
  done
  cmp one.dat all.dat || { echo "adpenc: one thread and all threads differ" >&2; exit 1; }
done

echo "Sources: $what. $(date -u +%Y-%m-%d), $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p'))."
echo "Median wall time and peak resident memory; (xN) is the ratio to adpenc on all threads."
echo
printf '| command |'
for l in "${labels[@]}"; do printf ' %s time | %s memory |' "$l" "$l"; done
printf '\n|---|'
for _ in "${labels[@]}"; do printf -- '---:|---:|'; done
printf '\n'
for r in "${!names[@]}"; do
  printf '| %s |' "${names[$r]}"
  for i in "${!sizes[@]}"; do
    printf ' %s ms (x%s) | %s MiB (x%s) |' "${ms[$i,$r]}" \
      "$(awk -v a="${ms[$i,$r]}" -v b="${ms[$i,2]}" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="${kb[$i,$r]}" 'BEGIN { printf "%.1f", a / 1024 }')" \
      "$(awk -v a="${kb[$i,$r]}" -v b="${kb[$i,2]}" 'BEGIN { printf "%.2f", a / b }')"
  done
  printf '\n'
done
