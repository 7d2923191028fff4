// compare's picture: the source, the decoded stream and the error over time, each 20 ms frame's
// SNR, each coder state's step index, where the prediction clamped or the increment wrapped, and
// the start-up climb up close. Everything is gathered into a fixed number of pixel columns (the
// least and the greatest value of each), so that a source of any length draws into a picture
// of the same bounded size; a stretch of the stream may be drawn instead of the whole.
//
// No I/O: a Recorder takes compare's samples as they come, and svg() turns what it gathered
// into the SVG text.
#pragma once

#include <adp/adpcm.h>
#include <adp/measure.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace adptool::plot {

inline constexpr std::size_t kColumns = 900;      // pixel columns of the panels over time
inline constexpr std::size_t kStartSamples = 64;  // samples in the start-up inset

// Where the panels over time lie, in pixels from the picture's top left corner: data column c
// is the pixel column kLeft + c. The waveform panel runs from +scale at its top to -scale at its
// bottom, the scale fitted to the source's peak (amplitude_scale); the frame SNR panel from
// kSnrHigh to kSnrLow, a margin beyond the limits each frame's SNR is held within; the events
// strip holds a row of marks where the prediction clamped, then a row where the increment
// wrapped.
inline constexpr double kLeft = 80;
inline constexpr double kWaveTop = 82;
inline constexpr double kWaveHeight = 220;
inline constexpr double kSnrTop = kWaveTop + kWaveHeight + 16;
inline constexpr double kSnrHeight = 150;
inline constexpr double kSnrMargin = 5;  // dB
inline constexpr double kSnrLow = adp::kFrameDbLow - kSnrMargin;
inline constexpr double kSnrHigh = adp::kFrameDbHigh + kSnrMargin;
inline constexpr double kStepTop = kSnrTop + kSnrHeight + 16;
inline constexpr double kStepHeight = 56, kStepGap = 14;  // one panel per state
inline constexpr double kEventTop = kStepTop + 2 * kStepHeight + kStepGap + 16;
inline constexpr double kEventRow = 16;

// The worst frames marked are each at least this many columns from the others, so that one
// bad passage does not take every mark.
constexpr std::size_t worst_apart(std::size_t columns) noexcept {
  return columns / 20 > 0 ? columns / 20 : 1;
}

// The samples drawn: from `first` up to (not including) `end`.
struct Stretch {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// What one pixel column covers. A column without samples (a source shorter than the picture
// is wide) repeats the one before it.
struct Column {
  std::int16_t sourceMin = std::numeric_limits<std::int16_t>::max();
  std::int16_t sourceMax = std::numeric_limits<std::int16_t>::min();
  std::int16_t decodedMin = std::numeric_limits<std::int16_t>::max();
  std::int16_t decodedMax = std::numeric_limits<std::int16_t>::min();
  std::int32_t errorMin = std::numeric_limits<std::int32_t>::max();  // source - decoded
  std::int32_t errorMax = std::numeric_limits<std::int32_t>::min();
  std::array<std::uint8_t, 2> stepMin{255, 255};  // per state: A (even samples), B (odd)
  std::array<std::uint8_t, 2> stepMax{0, 0};
  float snrMin = std::numeric_limits<float>::infinity();   // of the counted frames it touches;
  float snrMax = -std::numeric_limits<float>::infinity();  // none when snrMin > snrMax
  bool clamped = false;
  bool wrapped = false;
};

// Everything the picture shows.
struct Data {
  std::string source;  // names for the title
  std::string coded;
  std::uint32_t rate = 22050;
  std::uint64_t samples = 0;  // in the whole stream
  Stretch shown;              // of them, what the columns hold
  std::size_t frameLength = 0;
  // From the first counted frame's start to the last one's end, in the whole stream.
  std::optional<Stretch> sound;
  std::vector<Column> columns;
  std::vector<std::int16_t> startSource;  // the first kStartSamples samples (or all, if fewer)
  std::vector<std::int16_t> startDecoded;
  std::optional<double> snrDb;
  std::optional<double> segmentalDb;
  // The worst counted frames in the stretch, lowest SNR first, each one's middle at least
  // worst_apart() columns from the others'.
  std::vector<adp::FrameSnr> worst;
  std::uint64_t clamped = 0;
  std::uint64_t wrapped = 0;
  // Each critical band's mean power over the whole stream, the source's and the noise's
  // (source - decoded), as the frequency-weighted segmental SNR takes them; none: no panel.
  std::vector<adp::WeightedSnr::Band> bands;
};

// Gathers a Data from compare's single pass over a stream of `samples` samples: add() takes
// blocks of samples in order from 0, frame() each frame that SegmentalSnr completes. The columns
// hold the stretch `shown` (the whole stream by default; it must lie within it and hold a
// sample).
class Recorder {
 public:
  Recorder(std::string source, std::string coded, std::uint64_t samples, std::uint32_t rate,
           std::size_t columns = kColumns, std::optional<Stretch> shown = std::nullopt);

  // The next samples of the stream from sample `first` on, in order: the source's, the decoded
  // ones, what each update did and the step index it left, as adp::decode tells them (as many
  // as the shortest of the four).
  void add(std::size_t first, std::span<const std::int16_t> source,
           std::span<const std::int16_t> decoded, std::span<const adp::UpdateEvents> events,
           std::span<const std::uint8_t> steps) noexcept;

  void frame(const adp::FrameSnr& f, std::size_t length) noexcept;

  // The gathered data with the report's figures.
  Data finish(std::optional<double> snrDb, const adp::SegmentalSnr& segmental);

 private:
  std::size_t column_of(std::uint64_t sample) const noexcept;
  void next_column(std::size_t at) noexcept;

  Data data_;
  std::vector<adp::FrameSnr> worstIn_;  // each column's worst frame, by the frame's middle
  std::size_t column_ = 0;
  std::uint64_t nextColumnAt_ = 0;
  std::vector<bool> filled_;
};

// The source's peak in the columns, in full-scale units (1 = 32768).
double amplitude_peak(const Data& d);

// The waveform panel's scale in full-scale units: the least of 1, 0.5, 0.2, 0.1, 0.05, ...
// (down to 0.0002) that holds the source's peak in the columns; 1 for silence.
double amplitude_scale(const Data& d);

// The picture as SVG text: well-formed XML (names escaped, invalid UTF-8 replaced), on a white
// ground, its size bounded by the number of columns alone.
std::string svg(const Data& d);

// Why a picture's name will not do (compare's --plot), or "": it is SVG, so its name ends in
// .svg, or is - for standard output.
std::string invalid_name(const std::string& name);

// Why a --from or --to value will not do, or "": seconds, written as decimal digits with an
// optional fraction.
std::string invalid_seconds(const std::string& text);

// The stretch from `from` seconds (0 if not given) to `to` seconds (the end if not given) of a
// stream of `samples` samples at `rate` Hz, each rounded to the nearest sample; a `to` past the
// end is cut at the end. Nothing, with the reason in `why`, when `from` is not before `to` or
// not before the end.
std::optional<Stretch> stretch(const std::string* from, const std::string* to,
                               std::uint64_t samples, std::uint32_t rate, std::string& why);

}  // namespace adptool::plot
