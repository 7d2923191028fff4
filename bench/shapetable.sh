#!/usr/bin/env bash
# The noise-shaping table: each source coded by `adptool encode` with the default search, plain
# (--shape none) and shaped (--shape SHAPE, default dynamic), both measured by `adptool compare
# --json` (the frequency-weighted segmental SNR, the steady SNR and the segmental SNR); speed is
# one whole run of each `adptool encode -j 1` under /usr/bin/time, pinned to CORE (default 0),
# in times real time (the files' own duration over the run's elapsed time), and the shaped
# run's time as a ratio to the plain one's on the same file. The last lines give the median
# gain of the weighted SNR, the worst file, the median cost in SNR and segmental SNR, and the
# median of the speeds and of the ratios.
#   bench/shapetable.sh ADPTOOL FILE.wav...
set -euo pipefail
tool=$1
shift
shape=${SHAPE:-dynamic}
core=${CORE:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The first value of a field of compare's JSON.
field() { grep -o "\"$1\": [-0-9.]*" "$2" | head -1 | sed 's/.*: //'; }
# Elapsed seconds of one run of the command.
timed() {
  /usr/bin/time -f %e -o "$tmp/time" taskset -c "$core" "$@" >/dev/null
  cat "$tmp/time"
}

echo "| file | seconds | fwSNRseg none / $shape (dB) | gain (dB) | steady SNR none / $shape (dB) | segmental SNR none / $shape (dB) | x real time none / $shape, 1 core | $shape time / none time |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
: >"$tmp/rows"
for f in "$@"; do
  name=$(basename "$f")
  for s in none "$shape"; do
    t=$(timed "$tool" encode -q -j 1 --shape "$s" "$f" "$tmp/$s")
    "$tool" compare --json "$f" "$tmp/$s.dat" >"$tmp/$s.json"
    echo "$t" >"$tmp/$s.time"
  done
  seconds=$(awk -v n="$(field samples "$tmp/none.json")" 'BEGIN { printf "%.1f", n / 22050 }')
  awk -v rows="$tmp/rows" -v name="$name" -v sec="$seconds" \
    -v fa="$(field weighted_segmental_snr_db "$tmp/none.json")" \
    -v fb="$(field weighted_segmental_snr_db "$tmp/$shape.json")" \
    -v sa="$(field steady_snr_db "$tmp/none.json")" -v sb="$(field steady_snr_db "$tmp/$shape.json")" \
    -v ga="$(field segmental_snr_db "$tmp/none.json")" \
    -v gb="$(field segmental_snr_db "$tmp/$shape.json")" \
    -v ta="$(cat "$tmp/none.time")" -v tb="$(cat "$tmp/$shape.time")" 'BEGIN {
      ra = ta > 0 ? sec / ta : 0; rb = tb > 0 ? sec / tb : 0
      printf "| %s | %s | %.2f / %.2f | %+.2f | %.2f / %.2f | %.2f / %.2f | %.0f / %.1f | %.1f |\n",
        name, sec, fa, fb, fb - fa, sa, sb, ga, gb, ra, rb, (ta > 0 ? tb / ta : 0)
      printf "%s %f %f %f %f %f\n", name, fb - fa, sb - sa, gb - ga, rb, (ta > 0 ? tb / ta : 0) >> rows
    }'
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo
printf 'median fwSNRseg gain %+.2f dB; worst file %s (%+.2f dB)\n' \
  "$(cut -d' ' -f2 "$tmp/rows" | median)" $(sort -k2 -g "$tmp/rows" | head -1 | cut -d' ' -f1,2)
printf 'median cost: steady SNR %+.2f dB, segmental SNR %+.2f dB\n' \
  "$(cut -d' ' -f3 "$tmp/rows" | median)" "$(cut -d' ' -f4 "$tmp/rows" | median)"
printf 'median speed of %s: %.1f x real time on one core, %.1f times the plain search time\n' \
  "$shape" "$(cut -d' ' -f5 "$tmp/rows" | median)" "$(cut -d' ' -f6 "$tmp/rows" | median)"
