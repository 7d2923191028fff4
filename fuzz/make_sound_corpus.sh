#!/usr/bin/env bash
# Writes the sound fuzzer's seed corpus into DIR: short sounds in each container that encode
# reads (WAVE of several encodings, RIFX, AIFF, AIFF-C, Sun au, FLAC, Ogg Vorbis, MP3), made with
# sox and ffmpeg, each under 16 KB. Usage: make_sound_corpus.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A tenth of a second of noise and a tone at 8 kHz, the same on each run (-R).
sox -R -n -r 8000 -c 2 -b 16 "$tmp/src.wav" synth 0.1 pinknoise sine 440 gain -3
s() { sox -R "$tmp/src.wav" "$@"; }
s -c 1 "$dir/mono16.wav"
s "$dir/stereo16.wav"
s -c 1 -b 8 "$dir/unsigned8.wav"
s -c 1 -b 24 "$dir/int24.wav"
s -c 1 -b 32 "$dir/int32.wav"
s -c 1 -e float -b 32 "$dir/float32.wav"
s -c 1 -e float -b 64 "$dir/float64.wav"
s -c 1 -e mu-law "$dir/mulaw.wav"
s -c 1 -e ima-adpcm "$dir/ima.wav"
s -c 1 -e ms-adpcm "$dir/msadpcm.wav"
s -c 1 -e gsm-full-rate "$dir/gsm.wav"
s -c 3 "$dir/three.wav"
s -c 1 -B "$dir/rifx.wav"
s "$dir/stereo.aiff"
s -c 1 "$dir/mono.aifc"
s -c 1 "$dir/mono.au"
s "$dir/stereo.flac"
s -c 1 -b 24 "$dir/int24.flac"
# The lossy ones are written by ffmpeg, whose encoders Debian's ffmpeg has.
ff() { ffmpeg -v error -nostdin -y -i "$tmp/src.wav" "$@"; }
ff -c:a libvorbis -t 0.1 "$dir/vorbis.ogg"
ff -c:a libmp3lame -b:a 32k "$dir/stereo.mp3"
ff -c:a libopus -ar 48000 "$dir/opus.ogg"
ff -rf64 always "$dir/rf64.wav"
ff -c:a pcm_s16le "$dir/ffmpeg-list.wav"
# Cut ones: a reading that ends early.
head -c 300 "$dir/mono16.wav" >"$dir/cut.wav"
head -c 2000 "$dir/stereo.flac" >"$dir/cut.flac"
head -c 1500 "$dir/stereo.mp3" >"$dir/cut.mp3"
# Ogg files of two streams one after another, and one cut short.
cat "$dir/vorbis.ogg" "$dir/opus.ogg" >"$dir/chained.ogg"
head -c 1200 "$dir/vorbis.ogg" >"$dir/cut.ogg"
