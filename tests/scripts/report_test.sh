#!/usr/bin/env bash
# The report of a batch, made by encode --report and by adptool report, checked in Debian's
# chromium headless from file://: the page's self-test (sorting, every player's duration against
# its file, the A/B switch keeping the position, paused and, after a real click, playing) passes
# under Chromium's default autoplay policy with no console message, a swapped
# FLAC file makes it fail, a screenshot is not blank; the FLAC files hold the samples the coder
# took, the decoded stream and their difference; names are escaped; failed sources are listed.
# usage: report_test.sh ADPTOOL GENSOURCE
# Without chromium the test is skipped, unless ADP_REQUIRE_CHROMIUM=1 (CI installs it).
set -uo pipefail
adptool=$1 gensource=$2
here=$(cd "$(dirname "$0")" && pwd)
chromium=$(command -v chromium || true)
if [[ -z $chromium ]]; then
  if [[ ${ADP_REQUIRE_CHROMIUM:-0} == 1 ]]; then
    echo "FAIL: chromium is not installed, and ADP_REQUIRE_CHROMIUM=1"
    exit 1
  fi
  echo "chromium is not installed (apt-get install chromium): the report's browser test is skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-report-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work" || exit 1
# A sound file's samples as 16-bit little-endian bytes, decoded by sox.
pcm() { sox -D "$1" -t raw -e signed-integer -b 16 -L -; }
same_samples() { cmp -s <(pcm "$1") <(pcm "$2"); }

browse() {  # URL, then chromium's own options; the page's DOM on stdout, its log in log.txt
  local url=$1
  shift
  timeout 60 "$chromium" --headless=new --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$work/profile" \
    --enable-logging=stderr --v=0 --virtual-time-budget=20000 "$@" "$url" 2>log.txt
}
selftest() {  # DIR: the self-test's lines on stdout
  browse "file://$work/$1/report.html#selftest" --window-size=1280,900 --dump-dom |
    python3 -c 'import sys, re, html
m = re.search(r"<pre id=\"selftest\">(.*?)</pre>", sys.stdin.read(), re.S)
print(html.unescape(m.group(1)) if m else "no self-test output")'
}

mkdir src
"$gensource" 30044 src/short.wav >/dev/null || fail "gensource"
"$gensource" 66045 'src/odd <b>&"name".wav' >/dev/null || fail "gensource"  # a lone last byte
"$gensource" 90044 src/long.wav >/dev/null || fail "gensource"
"$gensource" 3044 $'src/not utf-8 \xff.wav' >/dev/null || fail "gensource"
"$gensource" 44 src/empty.wav >/dev/null || fail "gensource"  # no samples: no players
printf 'not a sound' >src/broken.wav
sources=(src/short.wav 'src/odd <b>&"name".wav' src/long.wav $'src/not utf-8 \xff.wav'
  src/empty.wav src/broken.wav)

"$adptool" encode -q -o out --report "${sources[@]}" 2>err.txt
[[ $? == 1 ]] || fail "encode --report with a broken source: status $?, not 1"
[[ -s out/report.html ]] || fail "no out/report.html"
for name in short 'odd <b>&"name"' long $'not utf-8 \xff'; do
  for kind in src.flac dec.flac err.flac svg; do
    [[ -s "out/report/$name.$kind" ]] || fail "no out/report/$name.$kind"
  done
done
[[ -e out/report/empty.src.flac ]] && fail "a source with no samples has players"

# The FLAC files (16-bit mono at the coded rate): the source as the coder took it (these
# sources are already 16-bit mono at 22050 Hz, so it is the source itself), the decoded stream
# as decode gives it (which goes on into the coded file's silence), and the source minus the
# decoded.
for f in out/report/*.flac; do
  [[ $(head -c 4 "$f") == fLaC ]] || fail "$f is no FLAC file"
  [[ $(soxi -r "$f") == 22050 && $(soxi -c "$f") == 1 && $(soxi -b "$f") == 16 ]] ||
    fail "$f is not 16-bit mono at 22050 Hz: $(soxi "$f")"
done
same_samples src/short.wav out/report/short.src.flac || fail "short.src.flac is not the source's samples"
"$adptool" decode out/long.dat long.wav || fail "decode"
for f in out/report/long.{src,dec,err}.flac long.wav; do pcm "$f" >"${f##*/}.raw"; done
python3 - "$work" <<'PY' || fail "the FLAC files do not hold the source, decoded and error"
import sys, struct
work = sys.argv[1]
def samples(path):
    b = open(path, "rb").read()
    return struct.unpack("<%dh" % (len(b) // 2), b)
s = samples(work + "/long.src.flac.raw")
d = samples(work + "/long.dec.flac.raw")
e = samples(work + "/long.err.flac.raw")
full = samples(work + "/long.wav.raw")
assert len(s) == len(d) == len(e) == 45000, (len(s), len(d), len(e))
assert d == full[:len(d)], "decoded differs from adptool decode"
assert all(x == max(-32768, min(32767, a - b)) for a, b, x in zip(s, d, e)), "error is not source - decoded"
assert any(e), "an error of silence alone"
PY

# The page lists the failed source with its reason and escapes names.
grep -q '"failure":"src/broken.wav: not a sound file' out/report.html || fail "broken.wav is not listed as failed"
grep -q 'odd <b>' out/report.html && fail "a name's <b> stands unescaped in the page"

# adptool report makes the same page and files from the coded files that are there.
cp -r out again
rm -r again/report again/report.html
"$adptool" report -o again "${sources[@]}" 2>/dev/null
[[ $? == 1 ]] || fail "report with a broken source: status $?, not 1"
# The one difference in the page: encode's totals line (with the time taken), which report,
# having coded nothing, leaves out and sums from the rows in the page.
grep -q '^const TOTALS = "5 files coded, 0 up to date, 1 failed; 4\.286 s of sound, 47,355 coded bytes; [0-9.]* s";$' \
  out/report.html || fail "encode's page has no totals: $(grep TOTALS out/report.html)"
grep -qx 'const TOTALS = null;' again/report.html || fail "report's page has totals"
diff <(grep -v '^const TOTALS' out/report.html) <(grep -v '^const TOTALS' again/report.html) ||
  fail "adptool report's page differs from encode --report's"
diff -r -x '*.svg' -x report.html out again >/dev/null ||
  fail "adptool report differs from encode --report: $(diff -rq -x '*.svg' -x report.html out again)"
for svg in out/report/*.svg; do  # their titles name the coded file
  sed 's|again/|out/|g' "again/report/${svg##*/}" | cmp -s "$svg" - || fail "$svg differs"
done
# With --search 0 the codes are streamed, and the report measured as they come where the
# source's rate is kept (22050), else from the samples held to the end (16000, resampled):
# either way the same page and files as adptool report makes from the coded files.
# threaded.wav is long enough to be measured on threads of its own.
"$gensource" 1200044 src/threaded.wav >/dev/null || fail "gensource"
streamed=(src/short.wav 'src/odd <b>&"name".wav' src/long.wav src/threaded.wav)
for rate in 22050 16000; do
  "$adptool" encode -q --search 0 --rate $rate -o streamed$rate --report "${streamed[@]}" ||
    fail "encode --search 0 --rate $rate --report"
  cp -r streamed$rate whole$rate
  rm -r whole$rate/report whole$rate/report.html
  "$adptool" report --rate $rate -o whole$rate "${streamed[@]}" || fail "report of the streamed batch"
  diff <(grep -v '^const TOTALS' streamed$rate/report.html) <(grep -v '^const TOTALS' whole$rate/report.html) ||
    fail "--rate $rate: encode --search 0 --report's page differs"
  diff -r -x '*.svg' -x report.html streamed$rate whole$rate >/dev/null ||
    fail "--rate $rate: encode --search 0 --report differs: $(diff -rq -x '*.svg' -x report.html streamed$rate whole$rate)"
  for svg in streamed$rate/report/*.svg; do
    sed "s|whole$rate/|streamed$rate/|g" "whole$rate/report/${svg##*/}" | cmp -s "$svg" - ||
      fail "$svg differs"
  done
done
same_samples out/report/long.src.flac streamed22050/report/long.src.flac ||
  fail "the streamed path took other samples"
grep -q '"name":"long"' streamed22050/report.html || fail "no row of long in the streamed report"
# The long one's picture is the one compare draws, its FLAC files the source, the decoded
# stream and their difference.
"$adptool" compare src/threaded.wav streamed22050/threaded.dat --plot threaded.svg >/dev/null ||
  fail "compare --plot"
cmp -s threaded.svg streamed22050/report/threaded.svg || fail "threaded.svg is not compare's picture"
same_samples src/threaded.wav streamed22050/report/threaded.src.flac ||
  fail "threaded.src.flac is not the source's samples"
"$adptool" decode streamed22050/threaded.dat threaded.wav || fail "decode"
for f in streamed22050/report/threaded.{src,dec,err}.flac threaded.wav; do pcm "$f" >"${f##*/}.raw"; done
python3 - "$work" <<'PY' || fail "threaded's FLAC files do not hold the decoded stream and the error"
import sys, struct
work = sys.argv[1]
def samples(path):
    b = open(path, "rb").read()
    return struct.unpack("<%dh" % (len(b) // 2), b)
s = samples(work + "/threaded.src.flac.raw")
d = samples(work + "/threaded.dec.flac.raw")
e = samples(work + "/threaded.err.flac.raw")
assert len(s) == len(d) == len(e) == 600000, (len(s), len(d), len(e))
assert d == samples(work + "/threaded.wav.raw")[:len(d)], "decoded differs from adptool decode"
assert all(x == max(-32768, min(32767, a - b)) for a, b, x in zip(s, d, e)), "error is not source - decoded"
PY

# Read raw, streamed and searched: the samples are the bytes after the header.
for search in 0 12; do
  "$adptool" encode -q --raw --search $search -o raw$search --report src/short.wav ||
    fail "encode --raw --search $search --report"
  same_samples src/short.wav raw$search/report/short.src.flac || fail "raw reading took other samples"
done
# The page needs the folder of the coded files.
"$adptool" encode --report src/short.wav tag 2>/dev/null
[[ $? == 2 ]] || fail "encode --report without -o: status $?, not 2"
"$adptool" report src/short.wav 2>/dev/null
[[ $? == 2 ]] || fail "report without -o: status $?, not 2"

# The browser under its default autoplay policy, as the docs open the page: without a click the
# self-test passes all that needs no playing and says plainly that playing waits for a click,
# blaming nothing.
first=$(selftest out)
echo "$first"
grep -q '^SELFTEST INCOMPLETE: playing not checked' <<<"$first" ||
  fail "without a click, the self-test does not say that playing was not checked: $first"
grep -q 'would not play without a click on the page (NotAllowedError)' <<<"$first" ||
  fail "without a click, the self-test does not say why: $first"
grep -q '^FAIL' <<<"$first" && fail "without a click, the self-test blames the page: $first"
grep -q '^A/B checked paused$' <<<"$first" || fail "the A/B switch paused is not checked: $first"
grep -q '^12 players checked$' <<<"$first" || fail "not every player checked: $first"
grep -q 'CONSOLE' log.txt && fail "console messages: $(grep CONSOLE log.txt)"
# After a real click on its button it checks the A/B switch playing too, and passes. The second
# run loads each file again, and Chromium seeks in a FLAC file of a single frame (out's
# shortest, under 4096 samples) loaded again only where the file has a seek table.
clicked=$(python3 "$here/selftest_click.py" "$chromium" \
  "file://$work/out/report.html#selftest" "$work/profile-click" "$work/log.txt" \
  --window-size=1280,900) || fail "the clicked self-test: $clicked"
echo "$clicked"
before=${clicked%%-- after the click --*}
result=${clicked#*-- after the click --}
grep -q '^SELFTEST INCOMPLETE: playing not checked' <<<"$before" ||
  fail "before the click, the self-test does not say that playing was not checked: $before"
grep -q '^SELFTEST PASSED$' <<<"$result" || fail "the page's self-test after a click: $result"
grep -q '^A/B checked paused and playing$' <<<"$result" || fail "A/B playing not checked: $result"
grep -q '^12 players checked$' <<<"$result" || fail "not every player checked: $result"
grep -q 'CONSOLE' log.txt && fail "console messages: $(grep CONSOLE log.txt)"
dom=$(browse "file://$work/out/report.html" --dump-dom)
grep -q 'odd &lt;b&gt;&amp;"name"' <<<"$dom" || fail "the odd name is not shown escaped"
grep -q '<li><b>broken</b>' <<<"$dom" || fail "the failed source is not listed"
grep -q '<p class="note" id="totals">Batch: 5 files coded, 0 up to date, 1 failed; 4.286 s of sound, 47,355 coded bytes; ' <<<"$dom" ||
  fail "the page shows no totals"
dom=$(browse "file://$work/again/report.html" --dump-dom)
grep -q '<p class="note" id="totals">5 measured, 1 failed; 4.286 s of sound, 47,355 coded bytes</p>' <<<"$dom" ||
  fail "adptool report's page shows no totals: $(grep -o '<p class="note" id="totals">[^<]*' <<<"$dom")"
# after the table, folded
grep -q '</table>.*<details id="failures"><summary>1 source failed</summary><ul id="failed"><li><b>broken' \
  <<<"$(tr -d '\n' <<<"$dom")" || fail "the failure is not listed folded after the table"

# The self-test can fail: one player whose file is not that source's length.
cp out/report/short.dec.flac "again/report/long.dec.flac"
result=$(selftest again)
grep -q '^FAIL .*long.dec.flac: .* s, its file holds 2.04' <<<"$result" ||
  fail "a swapped FLAC file went unnoticed: $result"
grep -q '^SELFTEST FAILED$' <<<"$result" || fail "the self-test passed with a wrong player: $result"

# A screenshot of the page with its worst row open is not blank.
browse "file://$work/out/report.html#open" --hide-scrollbars --window-size=1200,900 \
  --screenshot="$work/shot.png" >/dev/null
[[ -s shot.png ]] || fail "no screenshot"
python3 - shot.png <<'PY' || fail "the screenshot is blank"
import sys, struct, zlib
b = open(sys.argv[1], "rb").read()
assert b[:8] == b"\x89PNG\r\n\x1a\n"
at, idat = 8, b""
while at < len(b):
    n, kind = struct.unpack(">I4s", b[at:at + 8])
    if kind == b"IHDR":
        w, h, depth, colour = struct.unpack(">IIBB", b[at + 8:at + 18])
    if kind == b"IDAT":
        idat += b[at + 8:at + 8 + n]
    at += 12 + n
assert depth == 8 and colour in (2, 6), (depth, colour)
px = 3 if colour == 2 else 4
raw, stride, prev, rows = zlib.decompress(idat), w * px, bytearray(w * px), []
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - px] if i >= px else 0
        c = prev[i - px] if i >= px else 0
        p = a + prev[i] - c
        pred = [0, a, prev[i], (a + prev[i]) // 2,
                a if abs(p - a) <= abs(p - prev[i]) and abs(p - a) <= abs(p - c)
                else prev[i] if abs(p - prev[i]) <= abs(p - c) else c][f]
        line[i] = (line[i] + pred) & 0xFF
    rows.append(bytes(line))
    prev = line
colours = {r[i:i + 3] for r in rows[::4] for i in range(0, stride, px * 4)}
inked = sum(r[i:i + 3] != b"\xff\xff\xff" for r in rows[::4] for i in range(0, stride, px * 4))
total = len(rows[::4]) * len(range(0, stride, px * 4))
print("screenshot: %dx%d, %d colours, %.1f%% not white" % (w, h, len(colours), 100 * inked / total))
assert len(colours) > 50 and inked > total // 20
PY
echo "report test passed"
