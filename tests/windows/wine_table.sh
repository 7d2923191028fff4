#!/usr/bin/env bash
# The Windows programs against the Linux build's, whole runs in a temporary folder: each row
# runs both on the same input and compares what they leave (the coded file byte for byte, the
# message with Windows' CR LF line ends taken as LF, the status). Then what only Windows can
# show: a read-only coded file kept, and Ctrl+C (Wine turns SIGINT into it) leaving no
# temporary file and the older coded file as it was. Then adptool.exe the same way, where the
# Windows build has it: encode of each kind of source with and without the search on 1 and 4
# threads, decode, compare, batches with their report, names in any script, pipes, failures.
# Needs flac, oggenc, lame and sox for its sources.
# usage: wine_table.sh LINUX_BUILD WINDOWS_BUILD RUNNER...
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
shift 2
run=("$@")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
gensource=$linux/bench/gensource
failed=0
printf '%-44s %-8s %s\n' case result "coded bytes"

# row NAME ENV SOURCE TAG: adpenc SOURCE TAG on both, with ENV (VAR=value or -).
row() {
  local name=$1 env=$2 source=$3 tag=$4 ls lw
  local -a with=()
  [ "$env" = - ] || with=(env "$env")
  mkdir -p lin win
  ls=0 lw=0
  (cd lin && "${with[@]}" "$linux/bin/adpenc" "../$source" "$tag" > ../lin.out) || ls=$?
  (cd win && "${with[@]}" "${run[@]}" "$windows/bin/adpenc.exe" "../$source" "$tag" > ../win.crlf) ||
    lw=$?
  tr -d '\r' < win.crlf > win.out
  local result=same size=-
  if [ -e "lin/$tag.dat" ]; then
    size=$(stat -c %s "lin/$tag.dat")
    cmp -s "lin/$tag.dat" "win/$tag.dat" || result=DIFFERS
  elif [ -e "win/$tag.dat" ]; then
    result=DIFFERS
  fi
  cmp -s lin.out win.out || result="DIFFERS (message)"
  [ "$ls" = "$lw" ] || result="DIFFERS (status $ls, $lw)"
  printf '%-44s %-8s %s\n' "$name" "$result" "$size"
  [ "$result" = same ] || failed=1
  rm -rf lin win
}

"$gensource" 441044 short.wav
# Past the size from which adpenc codes on several threads.
"$gensource" 9000044 long.wav
cp short.wav "with space é ü 音.wav"
printf 'RIFF' > tiny.wav

row "16-bit WAVE" - short.wav short
row "several threads, ADPENC_THREADS=4" ADPENC_THREADS=4 long.wav long
row "one thread, ADPENC_THREADS=1" ADPENC_THREADS=1 long.wav long
row "names with spaces and é ü 音" - "with space é ü 音.wav" "coded é ü 音"
row "a source shorter than its header" - tiny.wav tiny
row "a missing source" - missing.wav missing

# A coded file that is its own source: read whole, then replaced.
mkdir -p lin win
cp short.wav lin/self.dat
cp short.wav win/self.dat
ls=0 lw=0
(cd lin && "$linux/bin/adpenc" self.dat self > ../lin.out) || ls=$?
(cd win && "${run[@]}" "$windows/bin/adpenc.exe" self.dat self > ../win.out) || lw=$?
result=same
[ "$ls" = 0 ] && [ "$lw" = 0 ] && [ ! -s lin.out ] && [ ! -s win.out ] &&
  cmp -s lin/self.dat win/self.dat || result=DIFFERS
printf '%-44s %-8s %s\n' "a coded file that is its own source" "$result" "$(stat -c %s lin/self.dat)"
[ "$result" = same ] || failed=1
rm -rf lin win

# A read-only coded file is not replaced: the message, the status and the old bytes.
echo "older contents" > kept.dat
chmod a-w kept.dat
status=0
"${run[@]}" "$windows/bin/adpenc.exe" short.wav kept > out.crlf || status=$?
tr -d '\r' < out.crlf > out
result=same
[ "$status" = 255 ] && [ "$(cat out)" = "can't open kept" ] &&
  [ "$(cat kept.dat)" = "older contents" ] &&
  [ -z "$(ls -A | grep '^\.kept')" ] || result=DIFFERS
printf '%-44s %-8s %s\n' "a read-only coded file kept" "$result" -
[ "$result" = same ] || failed=1

# Ctrl+C while the coded file is being written, from a source that stalls (a FIFO whose writer
# waits): the temporary file is there when the interruption comes, then gone, the older coded
# file as it was.
mkfifo stall.wav
{ head -c 200000 short.wav; exec sleep 1000; } > stall.wav &
writer=$!
echo "older contents" > stalled.dat
"${run[@]}" "$windows/bin/adpenc.exe" stall.wav stalled > /dev/null &
coder=$!
until ls -A | grep -q '^\.stalled\.dat\.'; do
  kill -0 $coder 2>/dev/null || break
  sleep 0.1
done
temp=$(ls -A | grep -c '^\.stalled\.dat\.' || true)
kill -INT $coder
wait $coder || true
kill $writer 2>/dev/null || true
result=same
[ "$temp" = 1 ] && [ -z "$(ls -A | grep '^\.stalled')" ] &&
  [ "$(cat stalled.dat)" = "older contents" ] || result=DIFFERS
printf '%-44s %-8s %s\n' "Ctrl+C: no temporary file, older file kept" "$result" -
[ "$result" = same ] || failed=1

# --- adptool.exe against the Linux adptool, where the Windows build has it (ADP_REQUIRE_ADPTOOL=1:
# it must).
if [ ! -e "$windows/bin/adptool.exe" ]; then
  echo "adptool.exe is not in $windows/bin: its rows not run"
  [ "${ADP_REQUIRE_ADPTOOL:-0}" = 1 ] && failed=1
  exit $failed
fi

# Sources of five seconds each, made here by the Linux build and the usual tools: WAVE, FLAC,
# Ogg Vorbis, MP3, and 44.1 kHz stereo (resampled and mixed by adptool).
mkdir src
"$gensource" 220544 src/wave.wav
flac -s -f -o src/flac.flac src/wave.wav
oggenc -Q -o src/vorbis.ogg src/wave.wav
lame --quiet src/wave.wav src/mpeg.mp3
sox src/wave.wav -r 44100 -c 2 src/stereo44k.wav
cp src/flac.flac "src/with space é ü 音.flac"
head -c 3000 src/flac.flac > src/cut.flac
sources=(wave.wav flac.flac vorbis.ogg mpeg.mp3 stereo44k.wav)

# A run's timings are the only figures that may differ: "0.12 s" taken, on the page and in
# the messages.
untimed() { sed -E 's/[0-9]+\.[0-9]{2} s\b/T s/g' "$1"; }

# arow NAME ARG...: adptool ARG... in lin/ and win/ (sources in ../src, standard input piped
# from $stdin, after running $setup there), then compared: every file they leave (byte for byte; the
# record of stamps, which are the file system's, by its presence; the page untimed), standard
# output, the messages (CR LF as LF, untimed) and the status; then $expect must hold in both
# ($status is the run's). The size shown: of $show, or the first .dat, or the output.
stdin=/dev/null setup=: expect=: show= redirect=
# piped DIR PROGRAM ARG...: the program run in DIR, its standard input and output pipes (from
# $stdin, to DIR.stdout), or with $redirect files; its status.
piped() {
  local dir=$1
  shift
  if [ -n "$redirect" ]; then
    (cd "$dir" && "$@" < "$stdin" > "../$dir.stdout")
  else
    (cd "$dir" && cat "$stdin" | "$@" | cat > "../$dir.stdout"; exit "${PIPESTATUS[1]}")
  fi
}
arow() {
  local name=$1 ls=0 lw=0 result=same size=- f status
  shift
  rm -rf lin win && mkdir lin win
  (cd lin && $setup) && (cd win && $setup)
  piped lin "$linux/bin/adptool" "$@" 2> lin.err || ls=$?
  piped win "${run[@]}" "$windows/bin/adptool.exe" "$@" 2> win.crlf || lw=$?
  tr -d '\r' < win.crlf > win.err
  (cd lin && find . -type f | sort) > lin.files
  (cd win && find . -type f | sort) > win.files
  if ! cmp -s lin.files win.files; then
    result="DIFFERS (files: $(diff lin.files win.files | grep '^[<>]' | tr '\n' ' '))"
  else
    while read -r f; do
      case $f in
        */.adptool-record) ;;
        */report.html) cmp -s <(untimed "lin/$f") <(untimed "win/$f") || result="DIFFERS ($f)" ;;
        *) cmp -s "lin/$f" "win/$f" || result="DIFFERS ($f)" ;;
      esac
    done < lin.files
  fi
  f=${show:-$(grep -m1 '\.dat$' lin.files || true)}
  if [ -n "$f" ] && [ -e "lin/$f" ]; then
    size=$(stat -c %s "lin/$f")
  elif [ -s lin.stdout ]; then
    size=$(stat -c %s lin.stdout)
  fi
  cmp -s lin.stdout win.stdout || result="DIFFERS (output)"
  cmp -s <(untimed lin.err) <(untimed win.err) || result="DIFFERS (message)"
  [ "$ls" = "$lw" ] || result="DIFFERS (status $ls, $lw)"
  status=$ls
  (cd lin && eval "$expect") && (cd win && eval "$expect") || result="DIFFERS (expected: $expect)"
  printf '%-44s %-8s %s\n' "$name" "$result" "$size"
  [ "$result" = same ] || failed=1
  stdin=/dev/null setup=: expect=: show= redirect=
}

for source in "${sources[@]}"; do
  arow "encode $source --search 0" encode -q --search 0 -j 1 "../src/$source" t
  arow "encode $source, -j 1" encode -q -j 1 "../src/$source" t
  arow "encode $source, -j 4" encode -q -j 4 "../src/$source" t
done
coded() { "$linux/bin/adptool" encode -q "$work/src/flac.flac" t; }
setup=coded show=back.wav arow "decode" decode t.dat back.wav
setup=coded arow "compare --json" compare --json ../src/vorbis.ogg t.dat
arow "a batch with -o and --report" encode -q -j 4 --report -o out "${sources[@]/#/../src/}"
arow "names with spaces and é ü 音" encode -q "../src/with space é ü 音.flac" "coded é ü 音"
arow "a batch into a folder named é ü 音" encode -q --report -o "out é ü 音" \
  "../src/with space é ü 音.flac" ../src/wave.wav
stdin=$work/src/flac.flac arow "- through pipes: encode" encode -q - -
cp lin.stdout piped.dat
stdin=$work/piped.dat show=- arow "- through pipes: decode" decode - -
stdin=$work/src/flac.flac redirect=1 arow "- from and to files: encode" encode -q - -
stdin=$work/piped.dat redirect=1 show=- arow "- from and to files: decode" decode - -
# A folder coded by the Linux build is up to date for both: the stamps differ, the bytes do not.
linux_coded() { "$linux/bin/adptool" encode -q -o out ../src/flac.flac; }
setup=linux_coded expect='grep -q ", 1 up to date," ../lin.err' \
  arow "a folder coded on Linux is up to date" encode -v -o out ../src/flac.flac
# A source that fails in a batch keeps the coded file of its last good run.
"$linux/bin/adptool" encode -q src/flac.flac older
older() { "$linux/bin/adptool" encode -q -o out "$work/src/flac.flac" && cp "$work/src/cut.flac" flac.flac; }
setup=older expect='[ "$status" != 0 ] && cmp -s out/flac.dat "$work/older.dat"' \
  arow "a failed source keeps its older coded file" encode -q -o out flac.flac

# Windows only: a read-only coded file is not replaced (the message, the status, the old bytes,
# no temporary file left).
rm -rf win && mkdir win
echo "older contents" > win/kept.dat
chmod a-w win/kept.dat
status=0
(cd win && "${run[@]}" "$windows/bin/adptool.exe" encode -q ../src/wave.wav kept > ../out 2> ../err.crlf) ||
  status=$?
result=same
[ "$status" != 0 ] && grep -q "kept.dat" err.crlf && [ "$(cat win/kept.dat)" = "older contents" ] &&
  [ "$(ls -A win)" = kept.dat ] || result=DIFFERS
printf '%-44s %-8s %s\n' "adptool: a read-only coded file kept" "$result" -
[ "$result" = same ] || failed=1

exit $failed
