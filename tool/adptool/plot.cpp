#include "adptool/plot.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "adptool/cli.h"
#include "common/text.h"

namespace adptool::plot {

Recorder::Recorder(std::string source, std::string coded, std::uint64_t samples, std::uint32_t rate,
                   std::size_t columns, std::optional<Stretch> shown) {
  data_.source = std::move(source);
  data_.coded = std::move(coded);
  data_.rate = rate > 0 ? rate : 1;
  data_.samples = samples;
  data_.shown = shown.value_or(Stretch{0, samples});
  data_.shown.end = std::min(data_.shown.end, samples);
  data_.shown.first = std::min(data_.shown.first, data_.shown.end);
  const bool any = data_.shown.end > data_.shown.first;
  data_.columns.resize(any ? std::max<std::size_t>(columns, 1) : 0);
  worstIn_.assign(data_.columns.size(), adp::FrameSnr{});
  filled_.resize(data_.columns.size());
  nextColumnAt_ = data_.shown.first;
  data_.startSource.reserve(kStartSamples);
  data_.startDecoded.reserve(kStartSamples);
}

// Column c holds the samples x of the stretch with floor((x - first) * columns / length) == c.
std::size_t Recorder::column_of(std::uint64_t sample) const noexcept {
  // The sample must lie within a stretch that is not empty: the subtraction is unsigned and the
  // length is the divisor.
  return static_cast<std::size_t>((sample - data_.shown.first) * data_.columns.size() /
                                  (data_.shown.end - data_.shown.first));
}

// Opens the column that holds this sample and works out where the next one begins, so that add()
// divides once per column and not once per sample.
void Recorder::next_column(std::size_t at) noexcept {
  column_ = column_of(at);
  filled_[column_] = true;
  const std::uint64_t columns = data_.columns.size();
  const std::uint64_t length = data_.shown.end - data_.shown.first;
  // The first sample of column c + 1 is (c + 1) * length / columns rounded up. For 10 samples in 4
  // columns, column 0 ends before ceil(10 / 4) = 3: sample 2 gives 2 * 4 / 10 = 0, sample 3 gives
  // 12 / 10 = 1.
  nextColumnAt_ = data_.shown.first + ((column_ + 1) * length + columns - 1) / columns;
}

void Recorder::add(std::size_t first, std::span<const std::int16_t> source,
                   std::span<const std::int16_t> decoded, std::span<const adp::UpdateEvents> events,
                   std::span<const std::uint8_t> steps) noexcept {
  if (first >= data_.samples) return;
  const std::size_t n = std::min({source.size(), decoded.size(), events.size(), steps.size(),
                                  static_cast<std::size_t>(data_.samples - first)});
  for (std::size_t i = 0; i < n && first + i < kStartSamples; ++i) {
    data_.startSource.push_back(source[i]);
    data_.startDecoded.push_back(decoded[i]);
  }
  constexpr std::size_t kPart = 4096;
  for (std::size_t part = 0; part < n; part += kPart) {
    const std::size_t m = std::min(kPart, n - part);
    const std::size_t at = first + part;
    // The counts are the whole stream's, the columns take only the samples of the stretch.
    unsigned clampedHere = 0, wrappedHere = 0;
    for (std::size_t k = 0; k < m; ++k) {
      clampedHere += events[part + k].clamped;
      wrappedHere += events[part + k].wrapped;
    }
    data_.clamped += clampedHere;
    data_.wrapped += wrappedHere;
    const std::uint64_t lo = std::max<std::uint64_t>(at, data_.shown.first);
    const std::uint64_t hi = std::min<std::uint64_t>(at + m, data_.shown.end);
    if (lo >= hi) continue;
    const auto stop = static_cast<std::size_t>(hi - at);
    const std::int16_t* sv = source.data() + part;
    const std::int16_t* dv = decoded.data() + part;
    const adp::UpdateEvents* ev = events.data() + part;
    const std::uint8_t* st = steps.data() + part;
    for (std::size_t i = static_cast<std::size_t>(lo - at); i < stop;) {
      if (at + i >= nextColumnAt_) next_column(at + i);
      const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(stop, nextColumnAt_ - at));
      Column& c = data_.columns[column_];
      // A loop for each figure, each of which the compiler turns into vector code.
      std::int16_t sMin = c.sourceMin, sMax = c.sourceMax, dMin = c.decodedMin, dMax = c.decodedMax;
      std::int32_t eMin = c.errorMin, eMax = c.errorMax;
      for (std::size_t k = i; k < end; ++k) {
        sMin = std::min(sMin, sv[k]);
        sMax = std::max(sMax, sv[k]);
      }
      for (std::size_t k = i; k < end; ++k) {
        dMin = std::min(dMin, dv[k]);
        dMax = std::max(dMax, dv[k]);
      }
      for (std::size_t k = i; k < end; ++k) {
        const std::int32_t e = std::int32_t{sv[k]} - dv[k];
        eMin = std::min(eMin, e);
        eMax = std::max(eMax, e);
      }
      unsigned clamped = 0, wrapped = 0;
      for (std::size_t k = i; k < end; ++k) {
        clamped |= ev[k].clamped;
        wrapped |= ev[k].wrapped;
      }
      // Each state's samples, every other one from the first of that state.
      for (std::size_t state = 0; state < 2; ++state) {
        std::size_t k = i + ((first + part + i + state) & 1);
        std::uint8_t lowest = c.stepMin[state], highest = c.stepMax[state];
        for (; k < end; k += 2) {
          lowest = std::min(lowest, st[k]);
          highest = std::max(highest, st[k]);
        }
        c.stepMin[state] = lowest;
        c.stepMax[state] = highest;
      }
      c.sourceMin = sMin;
      c.sourceMax = sMax;
      c.decodedMin = dMin;
      c.decodedMax = dMax;
      c.errorMin = eMin;
      c.errorMax = eMax;
      c.clamped = c.clamped || clamped > 0;
      c.wrapped = c.wrapped || wrapped > 0;
      i = end;
    }
  }
}

// Takes one frame's SNR. Frames without a value, of no length or reaching past the stream's end
// are dropped, and so count neither for the sound's extent nor for the worst frames.
void Recorder::frame(const adp::FrameSnr& f, std::size_t length) noexcept {
  if (!f.db || length == 0 || f.start + length > data_.samples) return;
  data_.frameLength = length;
  // The sound runs from the first frame with a value to the end of the latest one, with any quiet
  // frames between them included. This and the choice among equals need frames in stream order.
  if (!data_.sound) data_.sound = Stretch{f.start, f.start};
  data_.sound->end = f.start + length;
  const std::uint64_t lo = std::max<std::uint64_t>(f.start, data_.shown.first);
  const std::uint64_t hi = std::min<std::uint64_t>(f.start + length, data_.shown.end);
  if (lo >= hi) return;
  const auto db = static_cast<float>(*f.db);
  // Taken from the last sample inside, since hi itself may be the end of the stretch, for which
  // column_of() would give one column too many.
  const std::size_t last = column_of(hi - 1);
  for (std::size_t c = column_of(lo); c <= last; ++c) {
    data_.columns[c].snrMin = std::min(data_.columns[c].snrMin, db);
    data_.columns[c].snrMax = std::max(data_.columns[c].snrMax, db);
  }
  // Frames come in order, so the earlier one stays among equals.
  const std::uint64_t middle = f.start + length / 2;
  if (middle < data_.shown.first || middle >= data_.shown.end) return;
  adp::FrameSnr& w = worstIn_[column_of(middle)];
  if (!w.db || *f.db < *w.db) w = f;
}

// Ends the recording. The Data is moved out, so the recorder is of no use afterwards and finish()
// is to be called once, after the last add() and frame().
Data Recorder::finish(std::optional<double> snrDb, const adp::SegmentalSnr& segmental) {
  for (std::size_t c = 1; c < data_.columns.size(); ++c) {
    // With fewer samples than columns some columns receive none, and each takes over its left
    // neighbour. For 3 samples in 10 columns the samples land in columns 0, 3 and 6; going from
    // left to right lets column 1 fill column 2 in turn.
    if (!filled_[c]) data_.columns[c] = data_.columns[c - 1];
  }
  data_.snrDb = snrDb;
  data_.segmentalDb = segmental.mean_db();
  // The worst frame, then the worst of those far enough from every one taken, and so on.
  const std::size_t apart = worst_apart(data_.columns.size());
  std::vector<std::size_t> taken;
  while (taken.size() < adp::SegmentalSnr::kWorst) {
    std::optional<std::size_t> best;
    for (std::size_t c = 0; c < worstIn_.size(); ++c) {
      // Only a value strictly below the best so far replaces it, so the leftmost of equals wins.
      // The distance test comes after this one and is made just for columns that would win.
      if (!worstIn_[c].db || (best && *worstIn_[c].db >= *worstIn_[*best].db)) continue;
      const bool near = std::any_of(taken.begin(), taken.end(),
                                    [&](std::size_t t) { return (c > t ? c - t : t - c) < apart; });
      if (!near) best = c;
    }
    // No column left that is far enough away: the list then stays shorter than kWorst, or empty if
    // no frame had a value.
    if (!best) break;
    taken.push_back(*best);
    data_.worst.push_back(worstIn_[*best]);
  }
  return std::move(data_);
}

namespace {

// The rest of the picture's geometry, in pixels.
constexpr double kWidth = 1000;
constexpr double kInsetTop = kEventTop + 2 * kEventRow + 70, kInsetHeight = 170, kInsetWidth = 440;
constexpr double kLegendLeft = 580;
// Where the noise lies: the bands' powers, below the inset and the legend.
constexpr double kBandTop = kInsetTop + kInsetHeight + 84, kBandHeight = 170;
constexpr double kHeight = kBandTop + kBandHeight + 48;

constexpr const char* kSourceColour = "#3465a4";
constexpr const char* kDecodedColour = "#e66100";
constexpr const char* kErrorColour = "#c0002a";
constexpr const char* kStateColour[2] = {"#1b9e77", "#7570b3"};
constexpr const char* kClampColour = "#d62728";
constexpr const char* kWrapColour = "#8c564b";
constexpr const char* kSnrColour = "#333333";
constexpr const char* kGridColour = "#e3e3e3";
constexpr const char* kLimitColour = "#9a9a9a";
constexpr const char* kFrameColour = "#8a8a8a";
constexpr const char* kTextColour = "#222222";
// Text over data: a white outline keeps it legible.
constexpr const char* kHalo = " stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\"";

// Collects the markup in one string. Numbers passed to it are written as doubles to one decimal,
// so whatever needs more digits must be formatted to text first.
class Out {
 public:
  Out& operator<<(const std::string& s) {
    text_ += s;
    return *this;
  }
  Out& operator<<(const char* s) {
    text_ += s;
    return *this;
  }
  // A coordinate or a figure, to a tenth.
  Out& operator<<(double v) {
    // As "%.1f" prints it, without the locale's cost: the picture prints tens of thousands.
    char t[32];
    const auto [end, ec] =
        std::to_chars(t, t + sizeof t, std::abs(v) < 0.05 ? 0.0 : v, std::chars_format::fixed, 1);
    std::string_view s(t, ec == std::errc{} ? static_cast<std::size_t>(end - t) : 0);
    if (s.ends_with(".0")) s.remove_suffix(2);
    text_ += s;
    return *this;
  }
  // Moves the text out, so it is the last call on an Out.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The format must use exactly one double. Results longer than 63 characters are cut off.
std::string format(const char* fmt, double v) {
  char t[64];
  std::snprintf(t, sizeof t, fmt, v);
  return t;
}

using common::text::xml_text;

// Covers the values that a plain number format would show badly: no value at all, and an infinite
// ratio, which is written without a unit.
std::string db_text(const std::optional<double>& db) {
  if (!db) return "n/a";
  if (std::isinf(*db)) return *db > 0 ? "inf" : "-inf";
  return format("%.2f dB", *db);
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into at most about `most` parts,
// and the decimals its labels need.
std::pair<double, int> tick_step(double span, double most) {
  // The span must be above zero for the logarithm. A span of 37 in at most 10 parts gives raw =
  // 3.7 and p = 1; 1 and 2 are too small, so the step is 5. A span of 0.8 gives raw = 0.08 and p =
  // 0.01, and the step becomes 10 * 0.01 = 0.1.
  const double raw = span / most;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) {
      p *= m;
      break;
    }
  }
  // A step of 0.02 gives 1.7, rounded up to 2 decimals. The small amount taken off keeps rounding
  // noise in the logarithm from adding a decimal when the step is an exact power of ten.
  const int decimals = p >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(p) - 1e-9));
  return {p, decimals};
}

// The string goes out as it is, so text that may hold markup characters must pass through
// xml_text() first. Extra attributes must start with a space.
void text(Out& o, double x, double y, const std::string& s, const char* anchor = "start",
          const char* extra = "") {
  o << "<text x=\"" << x << "\" y=\"" << y << "\" text-anchor=\"" << anchor << "\"" << extra << ">"
    << s << "</text>\n";
}

void line(Out& o, double x1, double y1, double x2, double y2, const char* colour,
          const char* extra = "") {
  o << "<line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2 << "\" y2=\"" << y2
    << "\" stroke=\"" << colour << "\"" << extra << "/>\n";
}

void frame_rect(Out& o, double x, double y, double w, double h) {
  o << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
    << "\" fill=\"none\" stroke=\"" << kFrameColour << "\"/>\n";
}

void side_title(Out& o, double mid, const char* title) {
  o << "<text x=\"16\" y=\"" << mid << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " << mid
    << ")\">" << title << "</text>\n";
}

// Maps values to pixels. SVG's y grows downwards, so hi lies at top and lo at top + height: with
// top 100, height 50 and a range of 0 to 10, the value 10 gives 100 and 0 gives 150. The range
// must not be empty, as its length is the divisor.
struct Axis {
  double top, height, lo, hi;
  // Values beyond the axis (an error of more than full scale) are drawn at its end.
  double y(double v) const {
    return top + height - (std::clamp(v, lo, hi) - lo) / (hi - lo) * height;
  }
};

// A y axis: grid lines and labels for the values, a title turned on its side.
void y_axis(Out& o, const Axis& a, double left, double width,
            std::initializer_list<std::pair<double, const char*>> ticks, const char* title) {
  for (const auto& [v, label] : ticks) {
    line(o, left, a.y(v), left + width, a.y(v), kGridColour);
    text(o, left - 6, a.y(v) + 4, label, "end");
  }
  // An empty title writes nothing, which lets step_panels() share one title between its two axes.
  if (*title != '\0') side_title(o, a.top + a.height / 2, title);
}

// One vertical stroke per column from lo to hi, at least a pixel long so that a flat column
// still shows.
template <class Range>
void column_path(Out& o, std::size_t columns, const char* colour, const char* extra,
                 Range&& range) {
  o << "<path fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1\"" << extra << " d=\"";
  for (std::size_t c = 0; c < columns; ++c) {
    const auto r = range(c);
    // A column without a range leaves a gap in the path.
    if (!r) continue;
    auto [y1, y2] = *r;  // y1 above y2
    // A range from 50 to 50 becomes 49.5 to 50.5, widened about its middle so that the trace does
    // not shift.
    if (y2 - y1 < 1) {
      const double mid = (y1 + y2) / 2;
      y1 = mid - 0.5;
      y2 = mid + 0.5;
    }
    // Half a pixel to the right, so that a stroke one pixel wide fills its pixel column exactly
    // instead of straddling two.
    o << "M" << kLeft + static_cast<double>(c) + 0.5 << " " << y1 << "V" << y2;
  }
  o << "\"/>\n";
}

// What the panels over time share: the columns and the stretch of time they cover.
struct View {
  const Data& d;
  std::size_t columns;
  double width;    // pixels
  double from;     // seconds
  double seconds;  // the stretch's length

  // Keeps a reference, so the Data must outlive the View. The members are initialised in the order
  // they are declared, and width needs columns to come before it.
  explicit View(const Data& data)
      : d(data),
        columns(data.columns.size()),
        width(static_cast<double>(columns)),
        from(static_cast<double>(data.shown.first) / data.rate),
        seconds(static_cast<double>(data.shown.end - data.shown.first) / data.rate) {}

  // The pixel column where sample `x` of the stream lies (samples of the stretch only).
  double x(double sample) const {
    return kLeft + (sample - static_cast<double>(d.shown.first)) /
                       static_cast<double>(d.shown.end - d.shown.first) * width;
  }
  // To be checked before x() or a division by seconds: with an empty stretch both would divide by
  // zero.
  bool drawn() const { return columns > 0 && d.shown.end > d.shown.first; }
};

std::string seconds_text(double s) {
  return format("%.3f s", s);
}

// A name's characters, each whole: a UTF-8 sequence, or a byte that is none (which xml_text
// makes one character too).
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n =
        static_cast<unsigned char>(s[i]) < 0x80 ? 1 : common::text::utf8_length(s.substr(i));
    out.push_back(s.substr(i, std::max<std::size_t>(n, 1)));
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

// How wide a character of the bold 14 px title is, in pixels, a little wider than DejaVu Sans
// Bold draws it, so that a title measured to fit does.
double title_width(std::string_view c) {
  constexpr double em = 14;
  if (c.size() > 1) return 1.15 * em;  // beyond ASCII: wide letters and symbols, CJK
  const char k = c[0];
  if (std::string_view("mwMW@%").find(k) != std::string_view::npos) return 1.08 * em;
  if (std::string_view("ijlt.,:;'!|/\\()[]{}frI -").find(k) != std::string_view::npos) {
    return 0.52 * em;
  }
  if (k >= 'A' && k <= 'Z') return 0.86 * em;
  return 0.74 * em;
}

double title_width(const std::vector<std::string_view>& cs) {
  double w = 0;
  for (const std::string_view c : cs) w += title_width(c);
  return w;
}

// `name` within `room` pixels: whole, or its start and its end with an ellipsis between, which
// keeps the folder it begins with and the file it names.
std::string fitted(const std::string& name, double room) {
  const std::vector<std::string_view> cs = characters(name);
  if (title_width(cs) <= room) return name;
  const std::string_view ellipsis = "\xE2\x80\xA6";
  double left = room - title_width(ellipsis);
  // Characters from the end and from the start in turn, two from the end for one from the
  // start, while they fit.
  std::size_t head = 0;
  std::size_t tail = 0;
  for (bool fits = true; fits && head + tail < cs.size();) {
    const bool fromEnd = tail < 2 * head + 2;
    const std::string_view c = fromEnd ? cs[cs.size() - 1 - tail] : cs[head];
    fits = title_width(c) <= left;
    if (!fits) break;
    left -= title_width(c);
    (fromEnd ? tail : head) += 1;
  }
  std::string out;
  for (std::size_t i = 0; i < head; ++i) out += cs[i];
  out += ellipsis;
  for (std::size_t i = cs.size() - tail; i < cs.size(); ++i) out += cs[i];
  return out;
}

// The title within `room` pixels: each name whole where they fit together, else the longer one
// shortened in its middle first, then both to half the room each.
std::string title_text(const std::string& source, const std::string& coded, double room) {
  const std::string against = " against ";
  const std::string decoded = " decoded";
  const double names = room - title_width(characters(against)) - title_width(characters(decoded));
  const double a = title_width(characters(source));
  const double b = title_width(characters(coded));
  std::string s = source;
  std::string c = coded;
  if (a + b > names) {
    if (a <= names / 2) {
      c = fitted(coded, names - a);
    } else if (b <= names / 2) {
      s = fitted(source, names - b);
    } else {
      s = fitted(source, names / 2);
      c = fitted(coded, names / 2);
    }
  }
  return xml_text(s) + against + xml_text(c) + decoded;
}

// The title, the report's figures, what is drawn and the worst frames marked. A title too long
// for the picture is shortened in the middle of its names; the whole stands in the picture's
// <title>.
void header(Out& o, const View& v, double scale, double width) {
  const Data& d = v.d;
  o << "<title>" << xml_text(d.source) << " against " << xml_text(d.coded) << " decoded</title>\n";
  o << "<text x=\"" << kLeft << "\" y=\"20\" font-size=\"14\" font-weight=\"bold\">"
    << title_text(d.source, d.coded, width - kLeft - 20) << "</text>\n";
  const double total = static_cast<double>(d.samples) / d.rate;
  text(o, kLeft, 38,
       std::to_string(d.samples) + " samples, " + format("%.3f", total) + " s at " +
           std::to_string(d.rate) + " Hz; whole file: SNR " + db_text(d.snrDb) +
           ", segmental SNR " + db_text(d.segmentalDb) + "; prediction clamped " +
           std::to_string(d.clamped) + " times, increment wrapped " + std::to_string(d.wrapped) +
           " times");
  std::string drawn = "drawn: ";
  if (!v.drawn()) {
    drawn += "nothing";
  } else {
    const bool whole = d.shown.first == 0 && d.shown.end == d.samples;
    drawn += format("%.3f", v.from) + " to " + seconds_text(v.from + v.seconds) +
             (whole ? " (the whole file)" : " of " + seconds_text(total));
    drawn += ", amplitude to \xC2\xB1" + format("%g", scale) + " of full scale";
    const double peak = amplitude_peak(d);
    drawn += peak > 0
                 ? " (the source's peak there: " + format("%.1f dBFS", 20 * std::log10(peak)) + ")"
                 : " (the source is silent there)";
  }
  text(o, kLeft, 54, drawn);
  std::string worst = d.sound
                          ? "sound above -60 dBFS: " +
                                format("%.3f", static_cast<double>(d.sound->first) / d.rate) +
                                " to " + seconds_text(static_cast<double>(d.sound->end) / d.rate)
                          : std::string("no sound above -60 dBFS");
  worst += "; worst frames drawn:";
  if (d.worst.empty()) worst += " none";
  for (std::size_t k = 0; k < d.worst.size(); ++k) {
    worst += (k ? ", " : " ") + std::to_string(k + 1) + " at " +
             seconds_text(static_cast<double>(d.worst[k].start) / d.rate) + " (" +
             db_text(d.worst[k].db) + ")";
  }
  text(o, kLeft, 70, worst);
}

// The time grid through every panel over time, labelled in seconds of the stream under the
// last.
void time_grid(Out& o, const View& v) {
  if (!v.drawn()) return;
  const auto [step, decimals] = tick_step(v.seconds, 10);
  const std::string fmt = "%." + std::to_string(decimals) + "f";
  const double end = v.from + v.seconds;
  // Each time is i * step and not a running sum, so errors do not build up along the axis. A
  // stretch from 12.3 s with a step of 1 gets its first line at 13. The tiny factors keep a line
  // that falls exactly on either end of the stretch from being lost to rounding.
  for (double i = std::ceil(v.from / step * (1 - 1e-12)), t = i * step; t <= end * (1 + 1e-12);
       t = ++i * step) {
    const double x = kLeft + (t - v.from) / v.seconds * v.width;
    for (const auto& [top, h] :
         {std::pair{kWaveTop, kWaveHeight}, std::pair{kSnrTop, kSnrHeight},
          std::pair{kStepTop, 2 * kStepHeight + kStepGap}, std::pair{kEventTop, 2 * kEventRow}}) {
      line(o, x, top, x, top + h, kGridColour);
    }
    text(o, x, kEventTop + 2 * kEventRow + 14, format(fmt.c_str(), t), "middle");
  }
  text(o, kLeft + v.width / 2, kEventTop + 2 * kEventRow + 30, "time (s)", "middle");
}

using Range = std::optional<std::pair<double, double>>;  // least, greatest

// Each column's range of values (from range(column), if any) in pixels on the axis, stretched
// to reach the range of the column before: with fewer samples than columns, or a fast swing,
// the trace stays joined.
template <class Of>
auto joined(const Data& d, const Axis& axis, Of range) {
  // The returned function holds references to the data and the axis and must be used while both
  // exist, as the callers do by passing it straight to column_path().
  return [&d, &axis, range](std::size_t c) -> Range {
    Range r = range(d.columns[c]);
    if (!r) return r;
    auto [lo, hi] = *r;
    if (const Range before = c > 0 ? range(d.columns[c - 1]) : Range{}) {
      // After a column of 0 to 10, one of 20 to 30 is drawn from 10 to 30; after one of 40 to 50,
      // it is drawn from 20 to 40. Ranges that overlap already are left unchanged. The column
      // before counts with its own range, not its stretched one, so stretching does not spread.
      lo = std::min(lo, before->second);
      hi = std::max(hi, before->first);
    }
    // The greater value comes first, because it is the upper end in pixels and column_path()
    // expects that end first.
    return std::pair{axis.y(hi), axis.y(lo)};
  };
}

// The waveforms on a scale fitted to the source: the decoded stream's range as two lines, the
// source's range over them, and the error's range on top, so that each stays visible where
// they differ.
void wave_panel(Out& o, const View& v, double scale) {
  const Data& d = v.d;
  const double full = 32768 * scale;
  const Axis wave{kWaveTop, kWaveHeight, -full, full};
  // The labels are kept in named strings because y_axis() receives bare pointers into them. A
  // scale of 0.5 gives +0.5 and +0.25 above zero, and the same values with a minus below.
  const std::string top = format("%+g", scale), half = format("%+g", scale / 2);
  const std::string low = format("%g", -scale), lowHalf = format("%g", -scale / 2);
  y_axis(o, wave, kLeft, v.width,
         {{full, top.c_str()},
          {full / 2, half.c_str()},
          {0, "0"},
          {-full / 2, lowHalf.c_str()},
          {-full, low.c_str()}},
         "amplitude (full scale)");
  for (const bool upper : {true, false}) {
    o << "<path fill=\"none\" stroke=\"" << kDecodedColour << "\" stroke-width=\"1\" d=\"";
    for (std::size_t c = 0; c < v.columns; ++c) {
      const Column& k = d.columns[c];
      // One line through all columns: the first point moves the pen, the others draw to it.
      o << (c ? "L" : "M") << kLeft + static_cast<double>(c) + 0.5 << " "
        << wave.y(upper ? k.decodedMax : k.decodedMin);
    }
    o << "\"/>\n";
  }
  column_path(o, v.columns, kSourceColour, "", joined(d, wave, [](const Column& k) {
                return Range{std::pair<double, double>{k.sourceMin, k.sourceMax}};
              }));
  column_path(o, v.columns, kErrorColour, "", joined(d, wave, [](const Column& k) {
                return Range{std::pair<double, double>{k.errorMin, k.errorMax}};
              }));
  frame_rect(o, kLeft, kWaveTop, v.width, kWaveHeight);
}

// Each frame's SNR between the limits it is held within (dashed), with room beyond them, the
// whole file's mean, and the worst frames marked.
void snr_panel(Out& o, const View& v) {
  const Data& d = v.d;
  const Axis snr{kSnrTop, kSnrHeight, kSnrLow, kSnrHigh};
  y_axis(o, snr, kLeft, v.width, {{0, "0"}, {10, "10"}, {20, "20"}, {30, "30"}}, "frame SNR (dB)");
  for (const double limit : {adp::kFrameDbLow, adp::kFrameDbHigh}) {
    line(o, kLeft, snr.y(limit), kLeft + v.width, snr.y(limit), kLimitColour,
         " stroke-dasharray=\"2 3\"");
    text(o, kLeft - 6, snr.y(limit) + 4, format("%g", limit), "end");
  }
  column_path(o, v.columns, kSnrColour, "", [&](std::size_t c) {
    const Column& k = d.columns[c];
    using R = std::optional<std::pair<double, double>>;
    // A minimum above the maximum marks a column that no frame with a value has touched, and
    // nothing is drawn there.
    return k.snrMin > k.snrMax ? R{} : R{std::pair{snr.y(k.snrMax), snr.y(k.snrMin)}};
  });
  if (d.segmentalDb && v.drawn()) {
    const double y = snr.y(*d.segmentalDb);
    line(o, kLeft, y, kLeft + v.width, y, kSourceColour, " stroke-dasharray=\"6 4\"");
    // Above the line, or under it where above would touch the panel's top border.
    const double below = y - 16 < kSnrTop ? 16 : 0;
    text(o, kLeft + v.width - 4, y - 4 + below, "segmental (whole file) " + db_text(d.segmentalDb),
         "end", kHalo);
  }
  for (std::size_t k = 0; k < d.worst.size() && v.drawn(); ++k) {
    // The frame's middle, the same sample that frame() ranked it by, so the circle falls in the
    // column that won. It assumes one length for all frames, as Data keeps a single frameLength.
    const double x = v.x(static_cast<double>(d.worst[k].start + d.frameLength / 2) + 0.5);
    const double y = snr.y(d.worst[k].db.value_or(adp::kFrameDbLow));
    o << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"5\" fill=\"none\" stroke=\""
      << kClampColour << "\" stroke-width=\"1.5\"/>\n";
    // The fill repeats the value of kClampColour as text, so a change of that colour has to be
    // made here too.
    text(o, x + 7, y - 4, std::to_string(k + 1), "start",
         " fill=\"#d62728\" stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\"");
  }
  frame_rect(o, kLeft, kSnrTop, v.width, kSnrHeight);
}

// Each state's step index, one panel each: the two mostly move together.
void step_panels(Out& o, const View& v) {
  // One title for both panels, centred on the gap between them.
  side_title(o, kStepTop + kStepHeight + kStepGap / 2, "step index");
  for (const std::size_t state : {0u, 1u}) {
    const double top = kStepTop + static_cast<double>(state) * (kStepHeight + kStepGap);
    const Axis steps{top, kStepHeight, 0, adp::kMaxStepIndex};
    y_axis(o, steps, kLeft, v.width, {{0, "0"}, {20, "20"}, {37, "37"}}, "");
    column_path(o, v.columns, kStateColour[state], "", joined(v.d, steps, [state](const Column& k) {
                  return k.stepMin[state] > k.stepMax[state]
                             ? Range{}
                             : Range{std::pair<double, double>{k.stepMin[state], k.stepMax[state]}};
                }));
    text(o, kLeft + 6, top + 13, state == 0 ? "state A (even samples)" : "state B (odd samples)",
         "start", kHalo);
    frame_rect(o, kLeft, top, v.width, kStepHeight);
  }
}

// Where the prediction clamped and where the increment wrapped.
void event_panel(Out& o, const View& v) {
  text(o, kLeft - 6, kEventTop + kEventRow - 4, "clamped", "end");
  text(o, kLeft - 6, kEventTop + 2 * kEventRow - 4, "wrapped", "end");
  using R = std::optional<std::pair<double, double>>;
  // The bar has the same height however many samples in the column clamped: the column keeps a
  // flag and not a count. Each bar stops 2 pixels short of its row's edges, which keeps the two
  // rows apart.
  column_path(o, v.columns, kClampColour, "", [&](std::size_t c) {
    return v.d.columns[c].clamped ? R{std::pair{kEventTop + 2, kEventTop + kEventRow - 2}} : R{};
  });
  column_path(o, v.columns, kWrapColour, "", [&](std::size_t c) {
    return v.d.columns[c].wrapped
               ? R{std::pair{kEventTop + kEventRow + 2, kEventTop + 2 * kEventRow - 2}}
               : R{};
  });
  frame_rect(o, kLeft, kEventTop, v.width, 2 * kEventRow);
}

// The start-up climb of the stream, sample by sample: each state starts at level 0.
void start_inset(Out& o, const Data& d) {
  const std::size_t n = d.startSource.size();
  const Axis inset{kInsetTop, kInsetHeight, -32768, 32768};
  // n samples have n - 1 gaps between them, so 101 samples lie 4.4 pixels apart. Taking at least 2
  // keeps the divisor at 1 or more when there are no samples or just one.
  const double insetStep = kInsetWidth / static_cast<double>(std::max<std::size_t>(n, 2) - 1);
  const auto ix = [&](std::size_t k) { return kLeft + static_cast<double>(k) * insetStep; };
  text(o, kLeft, kInsetTop - 8,
       "start-up: the first " + std::to_string(n) + " samples (" +
           format("%.1f", 1000.0 * static_cast<double>(n) / d.rate) +
           " ms); each state climbs from level 0",
       "start", " font-weight=\"bold\"");
  for (const auto& [v, label] :
       {std::pair{32768.0, "+1"}, std::pair{0.0, "0"}, std::pair{-32768.0, "-1"}}) {
    line(o, kLeft, inset.y(v), kLeft + kInsetWidth, inset.y(v), kGridColour);
    text(o, kLeft - 6, inset.y(v) + 4, label, "end");
  }
  if (n > 0) {
    // The axis ends at the last sample, not one sample period after it: 80 samples at 8000 Hz are
    // 10.0 ms in the heading, but the axis runs to 9.875 ms.
    const double ms = 1000.0 * static_cast<double>(n - 1) / d.rate;
    const auto [step, decimals] = tick_step(std::max(ms, 1e-3), 6);
    const std::string fmt = "%." + std::to_string(decimals) + "f";
    // With a single sample ms is 0: tick_step() then gets a small positive span, the division is
    // kept from 0 / 0, and only the line at 0 is drawn.
    for (double i = 0, t = 0; t <= ms * (1 + 1e-12); t = ++i * step) {
      const double x = kLeft + t / std::max(ms, 1e-9) * kInsetWidth;
      line(o, x, kInsetTop, x, kInsetTop + kInsetHeight, kGridColour);
      text(o, x, kInsetTop + kInsetHeight + 14, format(fmt.c_str(), t), "middle");
    }
    text(o, kLeft + kInsetWidth / 2, kInsetTop + kInsetHeight + 30, "time (ms)", "middle");
    o << "<polyline fill=\"none\" stroke=\"" << kSourceColour
      << "\" stroke-width=\"1.5\" points=\"";
    for (std::size_t k = 0; k < n; ++k)
      o << (k ? " " : "") << ix(k) << "," << inset.y(d.startSource[k]);
    o << "\"/>\n";
    for (const std::size_t state : {0u, 1u}) {
      o << "<polyline fill=\"none\" stroke=\"" << kStateColour[state]
        << "\" stroke-width=\"1.5\" points=\"";
      // Each state gets its own line through every second sample, since the two climb
      // independently and one line through both would zigzag between them. The first point has k
      // equal to 0 or 1, hence no space before it.
      for (std::size_t k = state; k < n; k += 2) {
        o << (k > 1 ? " " : "") << ix(k) << "," << inset.y(d.startDecoded[k]);
      }
      o << "\"/>\n";
      for (std::size_t k = state; k < n; k += 2) {
        o << "<circle cx=\"" << ix(k) << "\" cy=\"" << inset.y(d.startDecoded[k])
          << "\" r=\"2\" fill=\"" << kStateColour[state] << "\"/>\n";
      }
    }
  }
  frame_rect(o, kLeft, kInsetTop, kInsetWidth, kInsetHeight);
}

// The source's and the noise's power in each critical band, in dB, the bands side by side at
// equal widths (so about as the ear spreads them), averaged over the whole stream.
void band_panel(Out& o, const Data& d) {
  const double width = 880;
  text(o, kLeft, kBandTop - 8,
       "where the noise lies: each critical band's mean power over the whole file, the "
       "source's against the noise's (source - decoded)",
       "start", " font-weight=\"bold\"");
  std::vector<std::pair<double, double>> db;  // source, noise; -inf for none
  double top = -std::numeric_limits<double>::infinity();
  for (const adp::WeightedSnr::Band& b : d.bands) {
    const auto in_db = [](double p) {
      return p > 0 ? 10 * std::log10(p) : -std::numeric_limits<double>::infinity();
    };
    db.emplace_back(in_db(b.sourcePower), in_db(b.noisePower));
    top = std::max({top, db.back().first, db.back().second});
  }
  if (db.empty() || !std::isfinite(top)) {
    text(o, kLeft, kBandTop + 20, "no frame above -60 dBFS: nothing to show");
    return;
  }
  top = 10 * std::ceil(top / 10);
  const Axis a{kBandTop, kBandHeight, top - 100, top};
  for (double v = top - 100; v <= top; v += 20) {
    line(o, kLeft, a.y(v), kLeft + width, a.y(v), kGridColour);
    text(o, kLeft - 6, a.y(v) + 4, format("%.0f", v), "end");
  }
  text(o, kLeft - 44, kBandTop + kBandHeight / 2, "dB", "middle");  // of a fixed reference
  const double step = width / static_cast<double>(db.size());
  for (std::size_t b = 0; b < db.size(); ++b) {
    const double x = kLeft + step * static_cast<double>(b);
    if ((b % 2 == 0 || db.size() <= 12) && x < kLeft + width - 60) {
      text(o, x, kBandTop + kBandHeight + 14, format("%.0f", d.bands[b].low), "middle");
    }
    for (const bool noise : {false, true}) {
      const double v = noise ? db[b].second : db[b].first;
      if (!std::isfinite(v)) continue;
      const double left = x + step * (noise ? 0.5 : 0.1), w = step * 0.4;
      o << "<rect x=\"" << left << "\" y=\"" << a.y(v) << "\" width=\"" << w << "\" height=\""
        << kBandTop + kBandHeight - a.y(v) << "\" fill=\"" << (noise ? kErrorColour : kSourceColour)
        << "\" fill-opacity=\"0.8\"/>\n";
    }
  }
  text(o, kLeft + width, kBandTop + kBandHeight + 14, format("%.0f Hz", d.bands.back().high),
       "end");
  text(o, kLeft + width / 2, kBandTop + kBandHeight + 30,
       "critical band (its low edge, Hz): blue the source, red the noise", "middle");
  frame_rect(o, kLeft, kBandTop, width, kBandHeight);
}

// The labels repeat limits from elsewhere as plain text (20 ms, -60 dBFS, 1/20 of the width,
// levels 0 and 511), so they must be changed by hand along with the code that sets those.
void legend(Out& o) {
  struct Key {
    const char* colour;
    const char* label;
    const char* extra;
  };
  const Key keys[] = {
      {kSourceColour, "source (drawn over the decoded range)", ""},
      {kDecodedColour, "decoded (its range: the lines above and below)", ""},
      {kErrorColour, "error: source - decoded (both cut at the panel's edges)", ""},
      {kSnrColour, "SNR of each 20 ms frame (frames below -60 dBFS left out)", ""},
      {kLimitColour, "the limits each frame's SNR is held within", " stroke-dasharray=\"2 3\""},
      {kSourceColour, "segmental SNR: the mean of the frames' SNRs", " stroke-dasharray=\"6 4\""},
      {kClampColour, "worst frames, at least 1/20 of the width apart", ""},
      {kStateColour[0], "coder state A: even samples (step index; start-up levels)", ""},
      {kStateColour[1], "coder state B: odd samples", ""},
      {kClampColour, "prediction clamped at level 0 or 511", ""},
      {kWrapColour, "8-bit increment wrapped", ""},
  };
  double y = kInsetTop - 12;
  for (const Key& k : keys) {
    line(o, kLegendLeft, y, kLegendLeft + 24, y, k.colour,
         (std::string(" stroke-width=\"3\"") + k.extra).c_str());
    text(o, kLegendLeft + 32, y + 4, k.label);
    // Eleven rows of 19 pixels put the last 178 below the inset's top, and the picture ends 218
    // below it. There is room for one more row before kHeight has to grow.
    y += 19;
  }
}

}  // namespace

// The source's greatest magnitude over the columns, as a share of full scale from 0 to 1. The ends
// of each column's range suffice, since the value furthest from zero is one of them.
double amplitude_peak(const Data& d) {
  int peak = 0;
  for (const Column& k : d.columns) {
    if (k.sourceMin > k.sourceMax) continue;
    // Widened to int before taking the magnitude, as 32768 does not fit in 16 bits; a sample of
    // -32768 gives exactly 1.
    peak = std::max({peak, std::abs(int{k.sourceMin}), std::abs(int{k.sourceMax})});
  }
  return peak / 32768.0;
}

// Picks the smallest of 1, 0.5, 0.2, 0.1, 0.05 and so on that still holds the source's peak. For a
// peak of 0.3, 1 and 0.5 are accepted in turn, then 0.2 is too small and 0.5 is returned.
double amplitude_scale(const Data& d) {
  const double peak = amplitude_peak(d);
  if (peak <= 0) return 1;  // silence: the decoded stream's own range, at full scale
  double scale = 1;
  // The last decade tried is 0.001, so the scale goes no lower than 0.0002. The bound sits a
  // little under 0.001 because repeated division by 10 need not land on it exactly.
  for (double decade = 1; decade > 0.9e-3; decade /= 10) {
    for (const double m : {1.0, 0.5, 0.2}) {
      if (decade * m < peak) return scale;
      scale = decade * m;
    }
  }
  return scale;
}

std::string svg(const Data& d) {
  Out o;
  const View v(d);
  const double scale = amplitude_scale(d);
  const double width = std::max(kWidth, kLeft + v.width + 20);
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << kHeight
    << "\" viewBox=\"0 0 " << width << " " << kHeight
    << "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"11\" fill=\"" << kTextColour
    << "\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  header(o, v, scale, width);
  time_grid(o, v);
  wave_panel(o, v, scale);
  snr_panel(o, v);
  step_panels(o, v);
  event_panel(o, v);
  start_inset(o, d);
  legend(o);
  band_panel(o, d);
  o << "</svg>\n";
  return o.take();
}

// Returns an empty string for a name that can be used, or else the message to show. The ending is
// compared in lower case, so "A.SVG" passes.
std::string invalid_name(const std::string& name) {
  if (name == "-") return "";
  std::string end = name.size() >= 4 ? name.substr(name.size() - 4) : "";
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 can be
  // as plain char.
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (end == ".svg") return "";
  return "--plot draws SVG: its file name must end in .svg (or be - for standard output), not '" +
         name + "'";
}

namespace {

// Seconds in the number syntax every option shares, up to some 30 years.
std::optional<double> seconds_of(const std::string& text) {
  return decimal_number(text, false, 0, 1e9);
}

}  // namespace

// Like invalid_name(): empty if the text can be read as seconds, the message otherwise.
std::string invalid_seconds(const std::string& text) {
  if (seconds_of(text)) return "";
  return "--from and --to take seconds, such as 12 or 1.5, not '" + text + "'";
}

// A null from or to stands for an option not given: the start defaults to 0 and the end to the
// stream's last sample. On failure nothing is returned and why holds the message; on success why
// is left alone.
std::optional<Stretch> stretch(const std::string* from, const std::string* to,
                               std::uint64_t samples, std::uint32_t rate, std::string& why) {
  const std::optional<double> a = from ? seconds_of(*from) : 0.0;
  const std::optional<double> b = to ? seconds_of(*to) : std::nullopt;
  // A missing --to and an unreadable one both leave b empty, so the pointer tells them apart. A
  // missing --from yields 0, so an empty a means that *from exists and can be quoted.
  if (!a || (to && !b)) {
    why = invalid_seconds(!a ? *from : *to);
    return std::nullopt;
  }
  const double end = static_cast<double>(samples) / rate;
  // Compared in seconds as given, before rounding, so equal times are refused even if they are
  // both past the end.
  if (b && *a >= *b) {
    why = "--from " + (from ? *from : std::string("0")) + " must come before --to " + *to;
    return std::nullopt;
  }
  // Rounds to the nearest sample: 1.5 s at 8000 Hz is sample 12000. Times at or past the end give
  // samples before the conversion to an integer, so a huge number cannot overflow it, and a --to
  // beyond the end simply means the end.
  const auto at = [&](double s) {
    const double x = s * rate;
    return x >= static_cast<double>(samples) ? samples
                                             : static_cast<std::uint64_t>(std::llround(x));
  };
  Stretch s{at(*a), b ? at(*b) : samples};
  if (s.first >= samples) {
    why = "--from " + *from + " is not before the end, at " + format("%.3f", end) + " s";
    return std::nullopt;
  }
  // Two different times can round to the same sample: at 8000 Hz, 1 and 1.00001 are both sample
  // 8000. The end then becomes 8001, so that the stretch holds at least one sample.
  s.end = std::max(s.end, s.first + 1);
  return s;
}

}  // namespace adptool::plot
