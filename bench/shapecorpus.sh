#!/usr/bin/env bash
# Makes the corpus for the noise-shaping table in DIR: bench/corpus.sh's real recordings (alsa-utils'
# speech and noise, asterisk's music on hold and speech), sound-theme-freedesktop's effects and
# festival's voice (festvox-kallpc16k) reading a few sentences, all 16-bit mono 22050 Hz with a
# plain 44-byte header.
#   bench/shapecorpus.sh DIR [GENSOURCE]
set -euo pipefail
dir=$1
here=$(dirname "$0")
bash "$here/corpus.sh" "$dir" "${2:-build/release/bench/gensource}"
# A few of each kind: bells and chimes, clicks, a ring, a noise.
for name in bell camera-shutter complete dialog-warning phone-incoming-call power-plug trash-empty; do
  sox "/usr/share/sounds/freedesktop/stereo/$name.oga" -r 22050 -c 1 -b 16 -e signed-integer \
    -t wav "$dir/real/fx-$name.wav"
done
text="The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, \
and the shells she sells are surely sea shells. Please hold the line: your call matters to us."
echo "$text" | text2wave -o "$dir/voice.wav"
sox "$dir/voice.wav" -r 22050 -c 1 -b 16 -e signed-integer -t wav "$dir/real/festival-kal.wav"
rm "$dir/voice.wav"
for f in "$dir"/real/*.wav; do
  [ "$(head -c 40 "$f" | tail -c 4)" = data ] || { echo "shapecorpus: $f has no plain header" >&2; exit 1; }
done
