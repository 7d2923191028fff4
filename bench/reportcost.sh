#!/usr/bin/env bash
# What --report adds to a batch, beside what decoding the same coded files takes by itself:
# hyperfine, in one run for each batch, of `adptool decode` of the coded files and of
# `adptool encode --search 0 -j 4 -o DIR` without and with --report, on one ten-minute source
# and on 100 sources of 3 s. The batch's decoding runs four at a time (xargs -P 4), one process
# per file, as encode's four threads take them.
#
# Usage: bench/reportcost.sh [BUILD_DIR]   (default: builds the release preset)
# RUNS=N sets hyperfine's runs (default 10). Installs hyperfine if missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/bench/build.sh"
bench_build "$root" "${1:-}" adptool gensource
adptool=$build/bin/adptool
gensource=$build/bench/gensource
runs=${RUNS:-10}

if ! command -v hyperfine >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 600 s and 3 s at 22050 Hz.
"$gensource" 26460044 ten.wav
"$gensource" 132344 short.wav
mkdir batch
for i in $(seq -w 1 100); do cp short.wav "batch/s$i.wav"; done

# The coded files to decode, and a warm page cache for every command.
"$adptool" encode -q --search 0 -j 4 -o ten.out ten.wav
"$adptool" encode -q --search 0 -j 4 -o batch.out batch/*.wav

echo "== one source of 10 minutes"
hyperfine -N -w 2 -r "$runs" \
  -n decode "$adptool decode -q ten.out/ten.dat $work/ten.dec.wav" \
  -n encode "$adptool encode -q -f --search 0 -j 4 -o $work/a ten.wav" \
  -n "encode --report" "$adptool encode -q -f --search 0 -j 4 -o $work/b --report ten.wav"

echo "== 100 sources of 3 s"
hyperfine -w 2 -r "$runs" \
  -n decode "ls batch.out/*.dat | xargs -P 4 -I{} $adptool decode -q {} {}.wav" \
  -n encode "$adptool encode -q -f --search 0 -j 4 -o $work/c batch/*.wav" \
  -n "encode --report" "$adptool encode -q -f --search 0 -j 4 -o $work/d --report batch/*.wav"
