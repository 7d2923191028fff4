#!/usr/bin/env bash
# What a re-run into the same folder costs: `adptool encode -o DIR` with the default search over
# a tree of 1,000 sources (10 folders of 100, 0.5 to 1.5 s each at 22050 Hz), timed by
# /usr/bin/time: the first run, then RUNS runs over the tree unchanged (every byte of DIR
# compared with the first run's), one with every source touched (hashed, none coded), one with
# a single source changed and one with an option changed (what -v says each coded is counted).
#
# Usage: bench/rerun.sh [BUILD_DIR]   (default: builds the release preset)
# RUNS=N sets the unchanged runs (default 5); FILES=N the sources (default 1000); JOBS=N -j
# (default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/bench/build.sh"
bench_build "$root" "${1:-}" adptool gensource
adptool=$build/bin/adptool
gensource=$build/bench/gensource
runs=${RUNS:-5}
files=${FILES:-1000}
jobs=${JOBS:-4}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

for i in $(seq 0 $((files - 1))); do
  dir=sounds/group$((i % 10))
  mkdir -p "$dir"
  # 0.5 to 1.5 s: sizes of their own, so that no two files are alike.
  "$gensource" $((44 + 2 * (11025 + (i * 2203) % 22050))) "$dir/s$i.wav"
done
seconds=$(du -b --apparent-size -c sounds/*/*.wav | tail -n 1 | awk -v n="$files" '{ print ($1 - 44 * n) / 2 / 22050 }')

# Seconds of wall-clock time of a run, its standard error into $work/said.
timed() {
  /usr/bin/time -f %e -o "$work/t" "$adptool" "$@" 2>"$work/said" || true
  cat "$work/t"
}
sums() { (cd out && find . -type f ! -name .adptool-record -print0 | LC_ALL=C sort -z | xargs -0 sha256sum); }

first=$(timed encode -q -j "$jobs" -o out sounds)
sums >"$work/first.sum"
inodes=$(cd out && find . -name '*.dat' -printf '%i %T@\n' | LC_ALL=C sort | sha256sum)
again=()
for r in $(seq 1 "$runs"); do
  again+=("$(timed encode -v -j "$jobs" -o out sounds)")
  upToDate=$(grep -c ': up to date$' "$work/said" || true)
done
sums | cmp -s - "$work/first.sum" && same=yes || same=NO
[ "$inodes" = "$(cd out && find . -name '*.dat' -printf '%i %T@\n' | LC_ALL=C sort | sha256sum)" ] \
  && untouched=yes || untouched=NO

# Every source touched: the stat differs, so each is hashed, and none is coded.
find sounds -name '*.wav' -exec touch {} +
touched=$(timed encode -v -j "$jobs" -o out sounds)
touchedCoded=$(grep -c ' s at ' "$work/said" || true)

# One source changed (the same size), then an option that changes the bytes.
"$gensource" $((44 + 2 * 11025 + 2)) x.wav
"$gensource" $((44 + 2 * 11025)) y.wav
cp y.wav sounds/group0/s0.wav
head -c 100 x.wav | dd of=sounds/group0/s0.wav bs=1 seek=1000 conv=notrunc status=none
one=$(timed encode -v -j "$jobs" -o out sounds)
oneCoded=$(grep -c ' s at ' "$work/said" || true)
option=$(timed encode -v --gain -1 -j "$jobs" -o out sounds)
optionCoded=$(grep -c ' s at ' "$work/said" || true)

median=$(printf '%s\n' "${again[@]}" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "$files sources, $(printf %.0f "$seconds") s of sound, -j $jobs, $(nproc) processors"
echo
echo "| run | wall time | coded | share of the first run |"
echo "|---|---:|---:|---:|"
awk -v f="$first" -v m="$median" -v runs="$runs" -v u="$upToDate" -v n="$files" \
    -v t="$touched" -v tc="$touchedCoded" -v o="$one" -v oc="$oneCoded" -v p="$option" -v pc="$optionCoded" 'BEGIN {
  printf "| first run | %.2f s | %d | 100%% |\n", f, n
  printf "| unchanged (median of %d) | %.3f s | 0 (%d up to date) | %.2f%% |\n", runs, m, u, 100 * m / f
  printf "| every source touched, none changed | %.3f s | %d | %.2f%% |\n", t, tc, 100 * t / f
  printf "| one source changed | %.3f s | %d | %.2f%% |\n", o, oc, 100 * o / f
  printf "| --gain -1 | %.2f s | %d | %.0f%% |\n", p, pc, 100 * p / f }'
echo
echo "every coded byte as the first run left it after the unchanged runs: $same"
echo "no coded file written again by them (inodes and times the same): $untouched"
