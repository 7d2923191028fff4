#!/usr/bin/env bash
# adpcm.batch on 4 Dask worker processes against adptool encode -j 4, both coding the same 200
# sources of 2 to 12 seconds (gensource) into a folder, whole processes timed by hyperfine
# (each run into an empty folder, the cluster's start and stop included); then the two
# folders' coded files are compared byte for byte, and the ratio of the two means is printed
# last.
# usage: dask_vs_adptool.sh BUILD_DIR [WORKERS]   (a build with the Python module)
set -euo pipefail
build=$(cd "$1" && pwd) workers=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-dask-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
for k in $(seq 0 199); do
  "$build/bench/gensource" $((44 + 2 * (44100 + (k * 7919) % 220500))) "$work/src/s$k.wav"
done
export PYTHONPATH=$build/python
dask="/usr/bin/python3 $here/batch.py $workers $work/dask $work/src"
adptool="$build/bin/adptool encode -q -j $workers -o $work/adptool $work/src"
hyperfine -N -w 1 -r 5 --export-json "$work/times.json" \
  --prepare "rm -rf $work/dask $work/adptool" "$dask" "$adptool"
# Once more each, untimed, for their coded files.
rm -rf "$work/dask" "$work/adptool"
$dask
$adptool
for f in "$work"/adptool/*.dat; do cmp "$f" "$work/dask/${f##*/}"; done
made=$(ls "$work/dask" | wc -l)
((made == 200)) || { echo "FAIL: batch wrote $made files"; exit 1; }
/usr/bin/python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"], r[1]["mean"]
print("dask %.2f s, adptool %.2f s: dask / adptool %.2f" % (a, b, a / b))' "$work/times.json"
