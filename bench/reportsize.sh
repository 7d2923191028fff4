#!/usr/bin/env bash
# What the report's sound files take on disk: a batch of speech (espeak-ng), music and effects
# (sox) and the demo sample coded with `adptool encode --report`, and the report's FLAC files
# set against the three 16-bit mono WAVE files of the same samples (44 bytes and two a sample
# each) that the report wrote before, and against the coded files.
#
# Usage: bench/reportsize.sh [BUILD_DIR]   (default: builds the release preset)
# Needs espeak-ng and sox (apt-get install espeak-ng sox).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/bench/build.sh"
bench_build "$root" "${1:-}" adptool gensource
adptool=$build/bin/adptool
gensource=$build/bench/gensource

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
b=$work/batch
mkdir "$b"

i=0
for text in "The quick brown fox jumps over the lazy dog." \
  "Welcome back, commander. Your base is under attack." \
  "Level complete. You found all of the hidden treasures in record time." \
  "Press start to continue." "Game over. Insert coin to play again." \
  "Warning: low health. Find a medical kit as soon as you can."; do
  i=$((i + 1))
  espeak-ng -w "$b/speech$i.wav" "$text"
done
espeak-ng -v en-us -s 140 -w "$b/narration.wav" "$(for k in 1 2 3 4; do
  echo "This is a longer stretch of narration, the kind of voice over a game plays between its" \
    "levels, with pauses, numbers like 1,024 and 3.5, and names."
done)"
s() { sox -R -n -b 16 "$@" 2>/dev/null; }
s -r 22050 "$b/sweep.wav" synth 3 sine 50-10000 vol 0.8
s -r 22050 "$b/noise.wav" synth 2 whitenoise vol 0.5
s -r 22050 "$b/square.wav" synth 2 square 440 vol 0.7
s -r 22050 "$b/pluck.wav" synth 2 pluck C3 vol 0.9
s -r 44100 -c 2 "$b/chord.flac" synth 6 pluck C3 pluck E3 pluck G3 remix 1,2 1,3 fade 0 6 1 reverb 40
s -r 44100 "$b/laser.wav" synth 0.4 sine 2000-200 fade 0 0.4 0.3
s -r 22050 "$b/explosion.wav" synth 1.5 brownnoise fade 0 1.5 1.4 lowpass 800 gain -3
s -r 22050 "$b/coin.wav" synth 0.1 square 988 : synth 0.4 square 1319 fade 0 0.4 0.35 vol 0.5
s -r 22050 "$b/music.wav" synth 20 pluck C3 pluck E3 pluck G3 pluck C4 tremolo 3 40 reverb 50 \
  remix - gain -6
s -r 32000 "$b/pad.wav" synth 15 sine 220 sine 277 sine 330 sine 440 remix - \
  chorus 0.7 0.9 55 0.4 0.25 2 -t gain -8
s -r 22050 "$b/wind.wav" synth 8 pinknoise band -n 700 500 tremolo 0.2 60 gain -4
"$gensource" 441044 "$b/sample.wav" >/dev/null
"$gensource" 2646044 "$b/song.wav" >/dev/null

"$adptool" encode -q -j 4 -o "$work/out" --report "$b"/*
cd "$work/out"
python3 - <<'PY'
import glob, os, re
rows = open("report.html").read()
samples = [int(n) for n in re.findall(r'"samples":(\d+)', rows)]
size = lambda pattern: sum(os.path.getsize(f) for f in glob.glob(pattern))
wave = sum(3 * (44 + 2 * n) for n in samples)
flac, svg, coded = size("report/*.flac"), size("report/*.svg"), size("*.dat")
secs = sum(int(n) / int(r) for n, r in zip(re.findall(r'"samples":(\d+)', rows),
                                           re.findall(r'"rate":(\d+)', rows)))
print(f"{len(samples)} sources, {secs:.1f} s of sound, {coded} coded bytes")
print(f"as WAVE files: {wave} bytes ({wave / coded:.2f} times the coded bytes)")
print(f"as FLAC files: {flac} bytes ({flac / coded:.2f} times the coded bytes)")
print(f"WAVE / FLAC:   {wave / flac:.2f}")
print(f"with the pictures ({svg} bytes): {(flac + svg) / coded:.2f} times the coded bytes "
      f"(with WAVE files: {(wave + svg) / coded:.2f})")
PY
