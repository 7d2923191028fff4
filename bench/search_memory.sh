#!/usr/bin/env bash
# The searching encoder on a long source as a user runs it: `adptool encode` (the default
# search) of a generated source of BYTES bytes (default 200 MiB, adpenc's cap) on THREADS
# threads, its wall time and peak resident set from /usr/bin/time -v.
# usage: bench/search_memory.sh BUILD_DIR [THREADS [BYTES]]
set -euo pipefail
build=$1 threads=${2:-15} bytes=${3:-$((209715200 + 44))}
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-search-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/gensource" "$bytes" "$work/source.wav"
/usr/bin/time -v "$build/bin/adptool" encode -q -j "$threads" "$work/source.wav" "$work/coded" \
  2>"$work/time.txt"
sed -n -e 's/^\tElapsed (wall clock) time.*: /wall /p' \
  -e 's/^\tMaximum resident set size (kbytes): /peak_rss_kib /p' "$work/time.txt"
echo "coded_bytes $(stat -c %s "$work/coded.dat") sha256 $(sha256sum <"$work/coded.dat" | cut -c1-16)"
