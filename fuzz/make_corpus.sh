#!/usr/bin/env bash
# Writes the fuzzer's seed corpus into DIR: short generated recordings around the short-source
# boundaries, silence, and full-scale extremes. Usage: make_corpus.sh DIR GENSOURCE
set -euo pipefail
dir=$1
gensource=$2
mkdir -p "$dir"
for size in 44 45 48 100 122 123 124 125 1000 4096; do
  "$gensource" "$size" "$dir/music-$size"
done
head -c 2000 /dev/zero >"$dir/silence"
# The samples below are little-endian: 0x8000 is -32768, 0x7fff is 32767.
rep() { for ((i = 0; i < $2; ++i)); do printf "$1"; done; }
rep '\x00\x80\xff\x7f' 500 >"$dir/alternating-full-scale"
rep '\x00\x80\x00\x80\xff\x7f\xff\x7f' 250 >"$dir/full-scale-in-each-state"
rep '\xff\x7f' 1000 >"$dir/constant-top"
{ rep '\x00\x80\xff\x7f' 300; head -c 1200 /dev/zero; } >"$dir/silence-after-loud"
