#!/usr/bin/env bash
# Writes the RIFF fuzzer's seed corpus into DIR: WAVE files shaped as other programs write them
# (a plain header, ffmpeg's LIST, extensible and float fmt chunks, unknown sizes from a pipe,
# odd and padded chunks, chunks after the data) and damaged ones. Usage: make_riff_corpus.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"

# Little-endian numbers as raw bytes.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
chunk() {  # ID BODY-FILE: the chunk, padded to an even size
  local size
  size=$(stat -c %s "$2")
  printf '%s' "$1"; le32 "$size"; cat "$2"
  if ((size % 2)); then printf '\0'; fi
}
fmt() {  # TAG CHANNELS BITS [SUBTAG]: a fmt chunk, extensible if TAG is 65534
  local align=$(($2 * $3 / 8))
  {
    le16 "$1"; le16 "$2"; le32 22050; le32 $((22050 * align)); le16 "$align"; le16 "$3"
    if (($1 == 65534)); then
      le16 22; le16 "$3"; le32 4; le16 "${4:-1}"
      printf '\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
    fi
  } >"$tmp/fmt"
  chunk 'fmt ' "$tmp/fmt"
}
riff() {  # NAME CHUNK-FILE...: RIFF/WAVE around the chunks
  local name=$1
  shift
  cat "$@" >"$tmp/body"
  { printf RIFF; le32 $(($(stat -c %s "$tmp/body") + 4)); printf WAVE; cat "$tmp/body"; } >"$dir/$name"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for ((i = 0; i < 200; ++i)); do le16 $((i * 3331 % 65536)); done >"$tmp/audio"
printf 'INFOISFT\x0e\x00\x00\x00Lavf59.27.100\x00' >"$tmp/info"
printf abc >"$tmp/odd"
: >"$tmp/empty"

fmt 1 1 16 >"$tmp/pcm16"
fmt 1 2 16 >"$tmp/stereo"
fmt 1 1 8 >"$tmp/pcm8"
fmt 3 1 32 >"$tmp/float"
fmt 65534 1 24 >"$tmp/ext24"
fmt 65534 1 32 3 >"$tmp/extfloat"
chunk data "$tmp/audio" >"$tmp/data"
chunk LIST "$tmp/info" >"$tmp/list"
chunk 'odd!' "$tmp/odd" >"$tmp/oddchunk"
chunk "$(printf '\x1b[2J')" "$tmp/odd" >"$tmp/escape"
{ printf 'data\xff\xff\xff\xff'; cat "$tmp/audio"; } >"$tmp/unsized"

riff plain "$tmp/pcm16" "$tmp/data"
riff list-before-data "$tmp/pcm16" "$tmp/list" "$tmp/data"
riff list-before-fmt "$tmp/list" "$tmp/pcm16" "$tmp/data"
riff list-after-data "$tmp/pcm16" "$tmp/data" "$tmp/list"
riff odd-chunk "$tmp/pcm16" "$tmp/oddchunk" "$tmp/data"
riff escape-id "$tmp/pcm16" "$tmp/escape" "$tmp/data" "$tmp/escape"
riff data-before-fmt "$tmp/data" "$tmp/pcm16"
riff stereo "$tmp/stereo" "$tmp/data"
riff eight-bit "$tmp/pcm8" "$tmp/data"
riff float "$tmp/float" "$tmp/data"
riff extensible-24 "$tmp/ext24" "$tmp/data"
riff extensible-float "$tmp/extfloat" "$tmp/data"
riff piped "$tmp/pcm16" "$tmp/list" "$tmp/unsized"
riff no-data "$tmp/pcm16" "$tmp/list"
riff no-fmt "$tmp/data"
{ cat "$dir/plain"; head -c 800 /dev/zero; } >"$dir/empty-chunks-after-data"
head -c 300 "$dir/plain" >"$dir/truncated-data"
head -c 30 "$dir/plain" >"$dir/truncated-fmt"
{ head -c 36 "$dir/plain"; printf 'LIST'; le32 100000; printf 'abc'; } >"$dir/overrun"
printf 'RIFF\x00\x00\x00\x00AVI LIST' >"$dir/not-wave"
