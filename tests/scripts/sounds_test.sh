#!/usr/bin/env bash
# The installed CMake package's adp_add_sounds in a game's build (tests/sounds), with make and
# with Ninja: the sounds are coded at build time as adptool encode codes them, the game includes
# the generated header of their names, sizes and samples, and a rebuild codes again only the
# sound whose source was touched, nothing when nothing changed, and every sound when the
# options or adptool did.
# usage: sounds_test.sh BUILD_DIR EXAMPLE_DIR
set -euo pipefail
build=$1 example=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-sounds-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is not installed: the test is skipped"; exit 77; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
adptool=$work/prefix/bin/adptool
mkdir "$work/src"
sox -R -n -r 22050 -b 16 "$work/src/hit.wav" synth 0.3 square 440 fade 0 0.3 0.2 vol 0.5
sox -R -n -r 44100 -c 2 -b 16 "$work/src/boom.flac" synth 0.5 brownnoise fade 0 0.5 0.4
sox -R -n -r 16000 -b 16 "$work/src/voice.wav" synth 0.7 pluck C4 vol 0.8

generators=("Unix Makefiles")
if command -v ninja >/dev/null; then
  generators+=(Ninja)
else
  echo "ninja is not installed (apt-get install ninja-build): its half is skipped"
fi

# The coded files, each as adptool encode codes its source with the same options.
same_as_encode() {  # BIN SEARCH
  local name src
  for src in "$work"/src/*; do
    name=${src##*/}
    name=${name%.*}
    "$adptool" encode -q --search "$2" "$src" "$work/want.dat"
    cmp -s "$work/want.dat" "$1/sounds/$name.dat" || fail "$1/sounds/$name.dat is not encode's"
  done
}
# The game's table: each sound's name, file, coded bytes and samples.
table_ok() {  # BIN
  local out want=""
  out=$("$1/game") || fail "the game failed: $out"
  for name in hit boom voice; do
    want+="$name $name.dat $(stat -c %s "$1/sounds/$name.dat") "
    case $name in
      hit) want+="6615" ;;    # 0.3 s at 22050 Hz
      boom) want+="11025" ;;  # 0.5 s, 44100 Hz resampled to 22050
      voice) want+="15435" ;; # 0.7 s, 16000 Hz resampled to 22050
    esac
    want+=$'\n'
  done
  [[ $out$'\n' == "$want" ]] || fail "the game's table: $out, not $want"
}
# The sounds the build coded, by its log.
coded() { grep -o 'Coding sound [a-z]*' "$1" | sed 's/Coding sound //' | sort | tr '\n' ' '; }
build() {  # BIN: builds, the log in BIN.log
  cmake --build "$1" >"$1.log" 2>&1 || { cat "$1.log"; fail "build in $1"; }
}

for generator in "${generators[@]}"; do
  bin=$work/build-${generator// /-}
  cmake -S "$example" -B "$bin" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DSOUND_DIR="$work/src" >"$bin.configure.log" 2>&1 ||
    { cat "$bin.configure.log"; fail "configure with $generator"; }
  build "$bin"
  [[ $(coded "$bin.log") == "boom hit voice " ]] || fail "$generator: first build coded $(coded "$bin.log")"
  same_as_encode "$bin" 12
  table_ok "$bin"

  build "$bin"
  [[ -z $(coded "$bin.log") ]] || fail "$generator: a build with nothing changed coded $(coded "$bin.log")"

  # One touched source: that one alone, and the header again.
  before=$(stat -c '%n %i' "$bin"/sounds/*.dat)
  sleep 1  # past any coarse file time
  touch "$work/src/boom.flac"
  build "$bin"
  [[ $(coded "$bin.log") == "boom " ]] || fail "$generator: touching boom coded $(coded "$bin.log")"
  after=$(stat -c '%n %i' "$bin"/sounds/*.dat)
  [[ $(diff <(echo "$before") <(echo "$after") | grep -c '^>') == 1 &&
     $(diff <(echo "$before") <(echo "$after") | grep '^>') == *boom.dat* ]] ||
    fail "$generator: other coded files changed: $(diff <(echo "$before") <(echo "$after"))"
  table_ok "$bin"

  # Another option: every sound, as encode codes them with it.
  cmake "$bin" -DSOUND_SEARCH=2 >>"$bin.configure.log" 2>&1 || fail "reconfigure"
  build "$bin"
  [[ $(coded "$bin.log") == "boom hit voice " ]] || fail "$generator: --search 2 coded $(coded "$bin.log")"
  same_as_encode "$bin" 2
  table_ok "$bin"

  # A newer adptool: every sound.
  sleep 1
  touch "$adptool"
  build "$bin"
  [[ $(coded "$bin.log") == "boom hit voice " ]] || fail "$generator: a new adptool coded $(coded "$bin.log")"
  echo "$generator: ok"
done
echo "sounds test passed"
