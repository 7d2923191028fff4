#!/usr/bin/env bash
# The per-file table of the searching coder against adpenc and the optimum, measured with the
# programs themselves: adpenc and `adptool encode --search N` code each source and
# `adptool compare` gives both SNRs; bench/searchsnr gives the optimum (the exact search over
# each whole coder state) and the gap, the optimum's steady SNR less the search's. Speed is the
# best of three whole runs of `adptool encode` in times real time for 22050 Hz audio, pinned
# to one core, then on its default threads (bench/search_bench and bench/search_long give the
# coder's time as a ratio to adpenc's coder in the same run).
#   bench/searchtable.sh BUILD_DIR N FILE.wav...
# The optimum takes about twice the audio's length per file on two threads; the files' optima
# are found first, JOBS (default 4) at a time, and the timings then run one at a time, on CORE
# (default 0).
set -euo pipefail
bin=$1
n=$2
shift 2
jobs=${JOBS:-4}
core=${CORE:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The optimum's row of each file (searchsnr's last line), JOBS at a time.
export bin n tmp
i=0
for f in "$@"; do
  printf '%s\0%s\0' "$i" "$f"
  i=$((i + 1))
done | xargs -0 -n 2 -P "$jobs" bash -c '"$bin/bench/searchsnr" --search "$n" "$1" | tail -1 >"$tmp/opt.$0"'

# The first value of a field of compare's JSON (the frames' list repeats some names).
field() { grep -o "\"$1\": [-0-9.]*" <<<"$2" | head -1 | sed 's/.*: //'; }
# Column COL (1-based, between the bars) of a Markdown row.
column() { awk -F'|' -v c="$1" '{ gsub(/^ +| +$/, "", $(c + 1)); print $(c + 1) }' <<<"$2"; }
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

echo "| file | seconds | adpenc SNR all / steady (dB) | searched SNR all / steady (dB) | optimum SNR all / steady (dB) | steady gain (dB) | steady gap (dB) | x real time, 1 core | x real time, default threads |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
i=0
for f in "$@"; do
  "$bin/bin/adpenc" "$f" "$tmp/greedy"
  one=$(best_of_three taskset -c "$core" "$bin/bin/adptool" encode --search "$n" "$f" "$tmp/searched")
  all=$(best_of_three "$bin/bin/adptool" encode --search "$n" "$f" "$tmp/searched")
  g=$("$bin/bin/adptool" compare --json "$f" "$tmp/greedy.dat")
  s=$("$bin/bin/adptool" compare --json "$f" "$tmp/searched.dat")
  row=$(cat "$tmp/opt.$i")
  optimum=$(column 5 "$row")
  awk -v name="$(basename "$f")" -v samples="$(field samples "$g")" \
      -v ga="$(field snr_db "$g")" -v gs="$(field steady_snr_db "$g")" \
      -v sa="$(field snr_db "$s")" -v ss="$(field steady_snr_db "$s")" \
      -v optimum="$optimum" -v one="$one" -v all="$all" \
      'BEGIN { secs = samples / 22050
               split(optimum, o, " / ")
               printf "| %s | %.1f | %.2f / %.2f | %.2f / %.2f | %s | %+.2f | %.2f | %.0f | %.0f |\n",
                      name, secs, ga, gs, sa, ss, optimum, ss - gs, o[2] - ss, secs / one,
                      secs / all }'
  i=$((i + 1))
done
