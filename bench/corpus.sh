#!/usr/bin/env bash
# Makes the test corpus for the searching coder in DIR: the real recordings that Debian's
# alsa-utils, asterisk-moh-opsound-wav and asterisk-core-sounds-en-wav packages carry (speech,
# noise, music; the long ones cut to their first 30 s), and generated sweeps, noise, transients
# and gensource's music. All 16-bit mono 22050 Hz with a plain 44-byte header.
#   bench/corpus.sh DIR [GENSOURCE]
set -euo pipefail
dir=$1
gensource=${2:-build/release/bench/gensource}
mkdir -p "$dir/real" "$dir/generated"

# plain IN OUT [EFFECT...]
plain() {
  local in=$1 out=$2
  shift 2
  sox "$in" -r 22050 -c 1 -b 16 -e signed-integer -t wav "$out" "$@"
}

for f in /usr/share/sounds/alsa/*.wav; do
  plain "$f" "$dir/real/alsa-$(basename "$f")"
done
for f in /usr/share/asterisk/moh/*.wav; do
  plain "$f" "$dir/real/moh-$(basename "$f")" trim 0 30
done
for f in demo-instruct demo-congrats; do
  plain "/usr/share/asterisk/sounds/en_US_f_Allison/$f.wav" "$dir/real/speech-$f.wav" trim 0 30
done

g=$dir/generated
sox -n -r 22050 -c 1 -b 16 "$g/sweep.wav" synth 10 sine 20:11000 gain -3
sox -n -r 22050 -c 1 -b 16 "$g/sweep-loud.wav" synth 10 sine 20:11000 gain -0.1
sox -n -r 22050 -c 1 -b 16 "$g/white-noise.wav" synth 10 whitenoise gain -12
sox -n -r 22050 -c 1 -b 16 "$g/pink-noise.wav" synth 10 pinknoise gain -6
sox -n -r 22050 -c 1 -b 16 "$g/square-3hz.wav" synth 10 square 3 gain -12
sox -n -r 22050 -c 1 -b 16 "$g/plucks.wav" synth 0.5 pluck C3 pluck E3 pluck G3 repeat 19
"$gensource" 441044 "$g/gensource.wav"

# Every file must start its samples at byte 44, as adpenc assumes.
for f in "$dir"/real/*.wav "$dir"/generated/*.wav; do
  [ "$(head -c 40 "$f" | tail -c 4)" = data ] || { echo "corpus: $f has no plain header" >&2; exit 1; }
done
