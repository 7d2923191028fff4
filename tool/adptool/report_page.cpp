// The report's page: the entries as data in a script, drawn, sorted and opened by a little
// plain JavaScript, so that a page of a thousand sources loads at once. No network: it reads
// only the files beside it, from file:// as well. report.html#selftest checks the page in a
// browser and writes what it found into the page (see tests/scripts/report_test.sh).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "adptool/report.h"
#include "common/text.h"

namespace adptool::report {

namespace {

// A JSON number, or null for none, or the strings "inf" and "-inf".
std::string number(std::optional<double> v, int decimals) {
  // A missing figure stays apart from zero this way: the page prints null as n/a, and its
  // compare() puts null after the figures whichever way the column is sorted.
  if (!v) return "null";
  // JSON has no infinity, and %f would print a bare inf, which the script would take for an
  // undeclared name and stop at. Quoted, it passes as a string, and num() in the page turns it
  // back into Infinity for steady, seg, fw and worst, so that those columns sort by value.
  if (std::isinf(*v)) return *v > 0 ? "\"inf\"" : "\"-inf\"";
  char t[48];
  // The rounding is final, since the page is given no other copy of the figure: 12.3456 becomes
  // 12.35 with two decimals and 12.3 with one.
  std::snprintf(t, sizeof t, "%.*f", decimals, *v);
  return t;
}

// A string literal safe inside <script>: no "</script>" can form, and what HTML rules out of
// a page (noncharacters such as U+FFFE, DEL and the C1 controls) stands as \u escapes, so that
// the page holds none of it and the script still has the name as it is.
std::string literal(const std::string& raw) {
  // The surrounding quotes come with the JSON text, so callers put none around the result. The
  // loop below only replaces single characters by escapes that mean the same to the script, and
  // therefore leaves the JSON's own quoting as it is.
  const std::string json = common::text::json_string(raw);
  std::string out;
  const auto escape = [&](char32_t unit) {
    char t[16];
    std::snprintf(t, sizeof t, "\\u%04x", static_cast<unsigned>(unit));
    out += t;
  };
  // The index moves at the end of the body, by the length found for the character there, so that
  // each round handles one character and not one byte.
  for (std::size_t i = 0; i < json.size();) {
    const std::string_view rest = std::string_view(json).substr(i);
    // At least one byte is taken even where the length comes back as 0; without that the index
    // would stand still and the loop would not end.
    const std::size_t n = std::max<std::size_t>(common::text::utf8_length(rest), 1);
    const char32_t c = common::text::code_point(rest, n);
    if (common::text::unfit_for_markup(c) && c > 0xFFFF) {
      // Taking U+1FFFE as the example: less 0x10000 it is 0xFFFE, whose upper bits (shifted by 10)
      // are 0x3F, giving the unit D83F.
      escape(0xD800 + ((c - 0x10000) >> 10));  // as a surrogate pair
      escape(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else if (c == '<' || common::text::unfit_for_markup(c)) {
      // Inside a string literal the escape and the character are the same to the script, but the
      // HTML parser, which looks for the end of the script before any JavaScript runs, sees no '<'
      // and so neither a closing tag nor the start of a comment.
      escape(c);
    } else {
      // All n bytes are copied together, so a character of several bytes, such as an accented
      // letter in a file name, reaches the page unbroken as UTF-8, the charset that the page's
      // head declares.
      out.append(json, i, n);
    }
    i += n;
  }
  return out;
}

// NAME within a URL, byte for byte: the file names are the coded NAME as it stands, its folders
// ("sfx/hit") as folders.
std::string url_part(const std::string& raw) {
  std::string out;
  for (const char c : raw) {
    // Plain char may be signed. A byte such as 0xC3 would then be negative and be printed below as
    // FFFFFFC3, cut short by the buffer, instead of C3.
    const auto u = static_cast<unsigned char>(c);
    // The ranges are spelled out so that the locale has no say in what counts as a letter. The
    // slash passes because it separates folders; '?', '#' and '%' do not, since in a URL they
    // would start a query, a fragment or an escape.
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~' || u == '/') {
      out += c;
    } else {
      // Exactly room for the percent sign, two hex digits and the closing null. A space becomes
      // %20, and the two UTF-8 bytes of an accented e become %C3%A9.
      char t[4];
      std::snprintf(t, sizeof t, "%%%02X", u);
      out += t;
    }
  }
  return out;
}

// One entry as an object of the page's ROWS array. The keys are a contract with the script in
// kTail, which reads them by name: renaming one here needs the same change in KEYS, DIGITS and the
// data-key attributes of the headings, or its column shows n/a.
std::string row(const Entry& e) {
  // Names and sources go through literal() because they may hold quotes, '<' or control
  // characters. The URL is kept apart from the name, as the page shows the one and builds the
  // addresses of the sound files and the picture from the other.
  std::string r = "{\"name\":" + literal(e.name) + ",\"src\":" + literal(e.source) +
                  ",\"url\":" + literal(url_part(e.name));
  // An entry with a failure ends here, without figures. The page keeps such rows out of its table
  // and only lists them among the failures, so nothing there reads the missing keys; it tells them
  // apart by the presence of this one.
  if (!e.failure.empty()) return r + ",\"failure\":" + literal(e.failure) + "}";
  // Unlike a failure, this leaves the figures in place: the row stays in the table, marked as
  // holding its last figures, and appears in the list of failures as well.
  if (!e.failedNow.empty()) r += ",\"failedNow\":" + literal(e.failedNow);
  // The decimals match what DIGITS in the page shows, two for decibels and three for seconds. The
  // length is not sent: the page works it out as samples / rate, so 22050 samples at 44100 Hz give
  // 0.500 s.
  r += ",\"samples\":" + std::to_string(e.samples) + ",\"rate\":" + std::to_string(e.rate) +
       ",\"size\":" + std::to_string(e.codedBytes) + ",\"steady\":" + number(e.steadyDb, 2) +
       ",\"seg\":" + number(e.segmentalDb, 2) + ",\"fw\":" + number(e.weightedDb, 2) +
       ",\"worstAt\":" + number(e.worstAt, 3) + ",\"worst\":" + number(e.worstDb, 2) +
       ",\"spark\":[";
  // The points keep their positions, gaps included, because the page spreads them over the
  // sparkline's width by index; leaving out a point without a value would shift those after it.
  for (std::size_t i = 0; i < e.spark.size(); ++i) {
    if (i > 0) r += ',';
    // A null lifts the pen, so the curve breaks there instead of falling to zero. One decimal is
    // plenty for a drawing 22 pixels high, but the page also takes the row's lowest frame from
    // these values, so the frames column sorts by figures rounded to 0.1 dB.
    r += e.spark[i] ? number(static_cast<double>(*e.spark[i]), 1) : "null";
  }
  return r + "]}";
}

// The page up to the opening of the ROWS array; it is incomplete until page() adds the rows, the
// closing bracket, TOTALS and kTail. The raw string needs its html delimiter, since a title
// attribute holds a parenthesis followed by a quote, which would end a plain one. The headings
// between the name and the frames must stand in the order of KEYS in kTail, because cells() writes
// a row's cells in that order. The script also finds its places by id (rows, totals, summary,
// failures, failed, selftest), so those must stay as well.
constexpr const char* kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>adptool report</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; background: #fff; }
h1 { font-size: 1.3em; margin: 0 0 .2em; }
p.note { color: #555; margin: .2em 0 1em; }
table { border-collapse: collapse; }
th, td { padding: 3px 8px; border-bottom: 1px solid #ddd; text-align: right; white-space: nowrap; }
/* Headings wrap, so that the table with its sparklines fits a window 1,280 px wide. */
th { background: #f0f0f0; cursor: pointer; user-select: none; position: sticky; top: 0;
     white-space: normal; vertical-align: bottom; max-width: 6.5em; }
th.name, td.name { text-align: left; }
th.name { max-width: none; }
td.name { max-width: 22em; overflow: hidden; text-overflow: ellipsis; }
th.asc::after { content: " \25B2"; }
th.desc::after { content: " \25BC"; }
tbody tr.row { cursor: pointer; }
tbody tr.row:hover { background: #f6f8ff; }
tbody tr.open { background: #eef2ff; }
td.bad { color: #b00; font-weight: 600; }
span.stale { color: #b00; font-size: .85em; }
tr.detail td { text-align: left; background: #fafafa; padding: 8px; }
.players { display: flex; flex-wrap: wrap; gap: 12px; align-items: center; margin-bottom: 8px; }
.players label { display: flex; flex-direction: column; font-size: 12px; color: #444; }
.players button { padding: 6px 12px; font: inherit; }
tr.detail img { width: 100%; max-width: 1000px; border: 1px solid #ccc; }
svg.spark { vertical-align: middle; }
#failures { margin: 1em 0; }
#failures summary { cursor: pointer; color: #b00; font-weight: 600; }
#failed li { color: #b00; }
#selftest { white-space: pre-wrap; }
</style>
</head>
<body>
<h1>adptool report</h1>
<p class="note" id="totals"></p>
<p class="note" id="summary"></p>
<table>
<thead><tr>
<th class="name" data-key="name">source</th><th data-key="dur">length (s)</th>
<th data-key="rate">rate (Hz)</th><th data-key="size">coded bytes</th>
<th data-key="steady">steady SNR (dB)</th><th data-key="seg">seg. SNR (dB)</th>
<th data-key="fw" title="frequency-weighted segmental SNR (fwSNRseg)">weighted seg. SNR (dB)</th>
<th data-key="worstAt">worst frame at (s)</th><th data-key="worst">its SNR (dB)</th>
<th data-key="low" title="each point: the lowest frame SNR of a stretch; dashed: 10 dB">frames</th>
</tr></thead>
<tbody id="rows"></tbody>
</table>
<details id="failures" hidden><summary></summary><ul id="failed"></ul></details>
<pre id="selftest"></pre>
<script>
"use strict";
const ROWS = [
)html";

// The rest of the script, run once from top to bottom: the error listener comes first so that it
// hears what fails later, and it captures because a failed load does not bubble. The figures are
// converted before render() sorts them. Each row carries its index in ok as data-i, which is how a
// click finds its entry whatever the sorting; render() rewrites the table body, so sorting closes
// opened rows. A sparkline clamps to -10..35 dB over 22 pixels, which puts the dashed 10 dB line
// at y = 21 - 20 * 20 / 45, about 12.1.
constexpr const char* kTail = R"html(const problems = [];
window.addEventListener("error", ev => {
  problems.push("error: " + (ev.message || (ev.target && (ev.target.src || ev.target.tagName))));
}, true);
const num = v => v === "inf" ? Infinity : v === "-inf" ? -Infinity : v;
const ok = ROWS.filter(r => !r.failure);
for (const r of ok) {
  for (const k of ["steady", "seg", "fw", "worst"]) r[k] = num(r[k]);
  r.dur = r.samples / r.rate;
  const known = r.spark.filter(v => v !== null);
  r.low = known.length ? Math.min(...known) : null;
}
ok.forEach((r, i) => { r.i = i; });
const esc = s => String(s).replace(/[&<>"']/g, c => "&#" + c.charCodeAt(0) + ";");
const fmt = (v, d) => v === null || v === undefined ? "n/a"
  : v === Infinity ? "inf" : v === -Infinity ? "-inf" : v.toFixed(d);
const DIGITS = { dur: 3, rate: 0, size: 0, steady: 2, seg: 2, fw: 2, worstAt: 3, worst: 2 };
const KEYS = ["dur", "rate", "size", "steady", "seg", "fw", "worstAt", "worst"];

function spark(r) {
  const w = 96, h = 22, lo = -10, hi = 35, n = r.spark.length;
  let d = "", pen = false;
  r.spark.forEach((v, i) => {
    if (v === null) { pen = false; return; }
    const x = n > 1 ? i * (w - 2) / (n - 1) + 1 : w / 2;
    const y = h - 1 - (Math.max(lo, Math.min(hi, v)) - lo) * (h - 2) / (hi - lo);
    d += (pen ? "L" : "M") + x.toFixed(1) + " " + y.toFixed(1);
    pen = true;
  });
  const base = h - 1 - (10 - lo) * (h - 2) / (hi - lo);
  return `<svg class="spark" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<line x1="0" x2="${w}" y1="${base}" y2="${base}" stroke="#e0a0a0" stroke-dasharray="2 2"/>` +
    `<path d="${d}" fill="none" stroke="#2050c0" stroke-width="1.2"/></svg>`;
}

function cells(r, i) {
  const bad = r.seg !== null && r.seg < 10 ? " bad" : "";
  const now = r.failedNow ? ` <span class="stale">(failed now: its last figures)</span>` : "";
  return `<tr class="row" data-i="${i}"><td class="name" title="${esc(r.src)}">${esc(r.name)}${now}</td>` +
    KEYS.map(k => `<td class="${k}${k === "seg" ? bad : ""}">${fmt(r[k], DIGITS[k])}</td>`).join("") +
    `<td>${spark(r)}</td></tr>`;
}

let order = { key: "seg", dir: 1 };  // the worst first
function compare(a, b) {
  const x = a[order.key], y = b[order.key];
  if (x === null || y === null) return (x === null) - (y === null);  // no figure: last
  if (typeof x === "string") return order.dir * x.localeCompare(y);
  return x < y ? -order.dir : x > y ? order.dir : 0;
}
function render() {
  const sorted = ok.slice().sort(compare);
  document.getElementById("rows").innerHTML =
    sorted.map(r => cells(r, r.i)).join("");
  for (const th of document.querySelectorAll("th[data-key]")) {
    th.className = (th.dataset.key === "name" ? "name " : "") +
      (th.dataset.key === order.key ? (order.dir > 0 ? "asc" : "desc") : "");
  }
}
function sortBy(key) {
  order = { key, dir: order.key === key ? -order.dir : 1 };
  render();
}
for (const th of document.querySelectorAll("th[data-key]")) {
  th.addEventListener("click", () => sortBy(th.dataset.key));
}

// A/B: the source and the decoded stream, one at a time, at the same position.
function ab(box) {
  const [a, b] = [box.querySelector("audio.src"), box.querySelector("audio.dec")];
  const from = box.dataset.on === "dec" ? b : a, to = from === a ? b : a;
  const playing = !from.paused;
  from.pause();
  to.currentTime = from.currentTime;
  box.dataset.on = to === a ? "src" : "dec";
  box.querySelector("button.ab").textContent =
    "A/B: hearing " + (to === a ? "the source" : "the decoded") + " - switch";
  if (playing) to.play().catch(() => {});
}

function open(tr) {
  const next = tr.nextElementSibling;
  if (next && next.classList.contains("detail")) {
    next.remove();
    tr.classList.remove("open");
    return null;
  }
  const r = ok[+tr.dataset.i], f = "report/" + r.url;
  const player = (kind, label) => `<label>${label}<audio class="${kind}" controls ` +
    `preload="metadata" src="${f}.${kind}.flac" data-samples="${r.samples}" ` +
    `data-rate="${r.rate}"></audio></label>`;
  const detail = document.createElement("tr");
  detail.className = "detail";
  if (!r.samples) {
    detail.innerHTML = `<td colspan="9">${esc(r.src)} has no samples to hear or draw.</td>`;
    tr.after(detail);
    tr.classList.add("open");
    return null;
  }
  detail.innerHTML = `<td colspan="9"><div class="players" data-on="src">` +
    player("src", "source as coded") + player("dec", "decoded") +
    `<button class="ab">A/B: hearing the source - switch</button>` +
    player("err", "error (source - decoded)") + `</div>` +
    `<img alt="picture of ${esc(r.name)}" src="${f}.svg"></td>`;
  const box = detail.querySelector(".players");
  box.querySelector("button.ab").addEventListener("click", () => ab(box));
  for (const [kind, other] of [["src", "dec"], ["dec", "src"]]) {
    box.querySelector("audio." + kind).addEventListener("play", () => {
      box.dataset.on = kind;
      box.querySelector("audio." + other).pause();
    });
  }
  for (const audio of box.querySelectorAll("audio")) {
    audio.addEventListener("error", () => problems.push("cannot play " + audio.src));
  }
  tr.after(detail);
  tr.classList.add("open");
  return box;
}
document.getElementById("rows").addEventListener("click", ev => {
  const tr = ev.target.closest("tr.row");
  if (tr) open(tr);
});

// A row that failed now keeps its last figures in the table, and is listed here too.
const failed = ROWS.filter(r => r.failure || r.failedNow);
// Listed after the table, folded: a batch of hundreds of failures must not push the table down.
document.getElementById("failed").innerHTML =
  failed.map(r => `<li><b>${esc(r.name)}</b> (${esc(r.src)}) failed: ${esc(r.failure || r.failedNow)}` +
    (r.failure ? "" : "; its row shows the coded file it still holds") + `</li>`).join("");
document.querySelector("#failures summary").textContent =
  `${failed.length} ${failed.length === 1 ? "source" : "sources"} failed`;
document.getElementById("failures").hidden = failed.length === 0;
// The batch's totals as encode -v gives them; the page of adptool report sums its rows.
const seconds = ok.reduce((t, r) => t + (r.rate ? r.samples / r.rate : 0), 0);
const bytes = ok.reduce((t, r) => t + r.size, 0);
document.getElementById("totals").textContent = TOTALS !== null ? "Batch: " + TOTALS
  : `${ok.length} measured, ${failed.length} failed; ${seconds.toFixed(3)} s of sound, ` +
    `${bytes.toLocaleString("en-US")} coded bytes`;
document.getElementById("summary").textContent = `${ROWS.length} sources, ${failed.length} failed. ` +
  "Worst segmental SNR first; a heading sorts by its column, a row opens its picture and players.";
render();
const drawn = performance.now();
// report.html#open=N: the page with its Nth row open (#open: the first).
const opened = /^#open(?:=(\d+))?$/.exec(location.hash);
if (opened) {
  const tr = document.querySelectorAll("tr.row")[(+opened[1] || 1) - 1];
  if (tr) open(tr);
}

// The page checking itself in a browser: sorting, the players' durations, the A/B switch.
async function selftest() {
  const out = [`drawn ${ROWS.length} rows ${Math.round(drawn)} ms after the page was asked for`];
  const fail = m => out.push("FAIL " + m);
  const t0 = performance.now();
  for (const key of ["name", ...KEYS, "low"]) {
    for (const dir of [1, -1]) {
      sortBy(key);
      if (order.dir !== dir) sortBy(key);
      const got = [...document.querySelectorAll("tr.row")].map(tr => ok[+tr.dataset.i][key]);
      for (let i = 1; i < got.length; ++i) {
        const [x, y] = [got[i - 1], got[i]];
        if (y === null) continue;
        if (x === null || (typeof x === "string" ? dir * x.localeCompare(y) > 0 : dir * (x - y) > 0)) {
          fail(`sorted by ${key} ${dir > 0 ? "up" : "down"}: ${x} before ${y}`);
          break;
        }
      }
      if (got.length !== ok.length) fail(`sorted by ${key}: ${got.length} rows of ${ok.length}`);
    }
  }
  out.push(`sorted ${ok.length} rows ${2 * (KEYS.length + 2)} times in ` +
           `${Math.round(performance.now() - t0)} ms`);
  order = { key: "seg", dir: -1 };
  sortBy("seg");
  // A page of thousands opens its first rows only: players are made as rows are opened.
  const boxes = [...document.querySelectorAll("tr.row")].slice(0, 20).map(open).filter(b => b);
  const audios = boxes.flatMap(b => [...b.querySelectorAll("audio")]);
  await Promise.all(audios.map(a => a.readyState >= 1 ? null : new Promise(done => {
    a.addEventListener("loadedmetadata", done);
    a.addEventListener("error", done);
  })));
  for (const a of audios) {
    const want = a.dataset.samples / a.dataset.rate;
    if (!(Math.abs(a.duration - want) < 1e-3)) {
      fail(`${decodeURIComponent(a.src)}: ${a.duration} s, its file holds ${want} s`);
    }
  }
  out.push(`${audios.length} players checked`);
  // Playing needs the browser's leave: by default Chromium lets a page play only after a click
  // on it. Where it says no, the self-test says so rather than blame the switch.
  let blocked = false;
  const box = boxes[0];
  if (box) {
    const [a, b] = [box.querySelector("audio.src"), box.querySelector("audio.dec")];
    a.muted = b.muted = true;
    const at = Math.min(0.75, a.duration / 2);
    // Paused, the switch carries the position over and starts nothing.
    a.currentTime = at;
    ab(box);
    if (!a.paused || !b.paused || box.dataset.on !== "dec" || Math.abs(b.currentTime - at) > 0.05) {
      fail(`A/B paused to decoded: source ${a.paused ? "paused" : "playing"}, decoded ` +
           `${b.paused ? "paused" : "playing"} at ${b.currentTime} s, not ${at} s`);
    }
    b.currentTime = at / 2;
    ab(box);
    if (box.dataset.on !== "src" || Math.abs(a.currentTime - at / 2) > 0.05) {
      fail(`A/B paused back to source: at ${a.currentTime} s, not ${at / 2} s`);
    }
    // play() refuses at once where the browser does not allow it: the source stays paused.
    const started = a.play();
    let refused = null;
    if (a.paused) {
      try {
        await started;
      } catch (e) {
        refused = e;
      }
    } else {
      started.catch(() => {});
    }
    if (refused && refused.name === "NotAllowedError") {
      blocked = true;
      out.push("A/B while playing not checked: the browser would not play without a click on " +
               "the page (NotAllowedError). Click \"check again, playing\" above, or open the " +
               "page in a browser that may play without one (chromium " +
               "--autoplay-policy=no-user-gesture-required).");
    } else if (refused || a.paused) {
      fail(`the source does not play: ${refused}`);
    } else {
      ab(box);
      const from = a.currentTime;  // where the switch paused the source
      if (!a.paused || b.paused || box.dataset.on !== "dec" || Math.abs(b.currentTime - from) > 0.05) {
        fail(`A/B playing to decoded: source ${a.paused ? "paused" : "playing"}, decoded ` +
             `${b.paused ? "paused" : "playing"} at ${b.currentTime} s, not ${from} s`);
      }
      b.currentTime = at / 2;
      ab(box);
      if (a.paused || !b.paused || box.dataset.on !== "src" || Math.abs(a.currentTime - at / 2) > 0.05) {
        fail(`A/B playing back to source: at ${a.currentTime} s, not ${at / 2} s`);
      }
      a.pause();
    }
    out.push(blocked ? "A/B checked paused" : "A/B checked paused and playing");
  }
  // The table, its sparklines too, within a window 1,280 px wide (the test's window).
  const right = document.querySelector("table").getBoundingClientRect().right;
  if (innerWidth >= 1280 && right > innerWidth) fail(`the table ends at ${right} px, past ${innerWidth}`);
  for (const p of problems) fail(p);
  out.push(out.some(l => l.startsWith("FAIL")) ? "SELFTEST FAILED"
           : blocked ? "SELFTEST INCOMPLETE: playing not checked (the browser's leave, above)"
           : "SELFTEST PASSED");
  document.getElementById("selftest").textContent = out.join("\n");
}
if (location.hash === "#selftest") {
  const run = () => selftest().catch(e => {
    document.getElementById("selftest").textContent = "FAIL " + e + "\nSELFTEST FAILED";
  });
  // A click on it is the leave to play that the browser may want.
  const again = document.createElement("button");
  again.id = "selftest-again";
  again.textContent = "check again, playing";
  again.addEventListener("click", () => {
    document.getElementById("selftest").textContent = "";
    run();
  });
  document.getElementById("selftest").before(again);
  run();
}
</script>
</body>
</html>
)html";

}  // namespace

// Builds the whole page in memory as head, rows, totals and tail. The entries keep the order they
// are given in, which sets the order of the list of failures; the table is sorted by the page
// itself.
std::string page(std::span<const Entry> entries, const std::string& totals) {
  std::string text = kHead;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += row(entries[i]);
    // The comma stands between rows only. Without entries the loop adds nothing and the array is
    // closed empty, for which the page reports 0 sources and hides its list of failures.
    text += i + 1 < entries.size() ? ",\n" : "\n";
  }
  // TOTALS has to be declared before kTail, whose code reads it while it runs. Empty totals become
  // null, not an empty string, because the page tests for null to decide whether to sum its rows
  // instead; other text is escaped like a name, as it too lands inside the script.
  return text + "];\nconst TOTALS = " + (totals.empty() ? "null" : literal(totals)) + ";\n" + kTail;
}

}  // namespace adptool::report
