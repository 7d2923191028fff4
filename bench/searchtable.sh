#!/usr/bin/env bash
# The per-file table of the searching coder against adpenc, measured with the programs
# themselves: adpenc and `adptool encode --search N` code each source, `adptool compare` gives
# both SNRs, and the speed is the best of three whole runs of `adptool encode` in times real
# time for 22050 Hz audio, pinned to one core and then free to use two threads.
#   bench/searchtable.sh BUILD_DIR N FILE.wav...
set -euo pipefail
bin=$1
n=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

field() { sed -n "s/.*\"$1\": \([-0-9.]*\).*/\1/p" <<<"$2"; }
# Best wall time of three runs of the command, in seconds.
best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

echo "| file | seconds | adpenc SNR all / steady (dB) | searched SNR all / steady (dB) | steady gain (dB) | x real time, 1 core | x real time, 2 threads |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for f in "$@"; do
  "$bin/tool/adpenc" "$f" "$tmp/greedy"
  one=$(best_of_three taskset -c 0 "$bin/tool/adptool" encode --search "$n" "$f" "$tmp/searched")
  two=$(best_of_three "$bin/tool/adptool" encode --search "$n" "$f" "$tmp/searched")
  g=$("$bin/tool/adptool" compare --json "$f" "$tmp/greedy.dat")
  s=$("$bin/tool/adptool" compare --json "$f" "$tmp/searched.dat")
  awk -v name="$(basename "$f")" -v samples="$(field samples "$g")" \
      -v ga="$(field snr_db "$g")" -v gs="$(field steady_snr_db "$g")" \
      -v sa="$(field snr_db "$s")" -v ss="$(field steady_snr_db "$s")" -v one="$one" -v two="$two" \
      'BEGIN { secs = samples / 22050
               printf "| %s | %.1f | %.2f / %.2f | %.2f / %.2f | %+.2f | %.0f | %.0f |\n",
                      name, secs, ga, gs, sa, ss, ss - gs, secs / one, secs / two }'
done
