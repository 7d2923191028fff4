#!/usr/bin/env bash
# The Windows programs against the Linux build's, whole runs in a temporary folder: each row
# runs both on the same input and compares what they leave (the coded file byte for byte, the
# message with Windows' CR LF line ends taken as LF, the status). Then what only Windows can
# show: a read-only coded file kept, and Ctrl+C (Wine turns SIGINT into it) leaving no
# temporary file and the older coded file as it was.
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

exit $failed
