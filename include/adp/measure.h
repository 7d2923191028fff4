// How close a decoded stream comes to its source: the sums behind the SNR and the peak error,
// and where the steady part of a stream starts. Shared by adptool compare, the searching coder,
// the benchmarks and the tests, so that all of them measure the same thing.
#pragma once

#include <adp/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

ADP_BEGIN_NAMESPACE

// Every stream starts at the bottom of the level range and climbs to the signal in about
// sixteen samples per coder state, whatever the encoder: the steady part of a stream leaves out
// its first kSteadyFrom samples, kSteadyFromPerState of each state.
inline constexpr std::size_t kSteadyFromPerState = 16;
inline constexpr std::size_t kSteadyFrom = 2 * kSteadyFromPerState;

// Exact: 104,857,600 samples of squares below 2^32 stay far below 2^64.
struct Sums {
  std::uint64_t samples = 0;
  std::uint64_t signal = 0;  // sum of squared source samples
  std::uint64_t noise = 0;   // sum of squared differences

  constexpr void add(std::int64_t source, std::int64_t decoded) noexcept {
    ++samples;
    signal += static_cast<std::uint64_t>(source * source);
    noise += static_cast<std::uint64_t>((source - decoded) * (source - decoded));
  }
};

struct Peak {
  std::uint64_t error = 0;
  std::size_t at = 0;  // the first sample with that error

  constexpr void add(std::int64_t source, std::int64_t decoded, std::size_t sample) noexcept {
    const auto e =
        static_cast<std::uint64_t>(source > decoded ? source - decoded : decoded - source);
    if (e > error) {
      error = e;
      at = sample;
    }
  }
};

// 10 log10(signal / noise) in dB; +infinity for a perfect match, -infinity for a silent source
// with errors, nothing when both are zero.
ADP_API std::optional<double> snr_db(const Sums& s) noexcept;

// Segmental SNR: the mean of the SNRs of short frames, so that a quiet passage counts as much as
// a loud one. Frames are 20 ms long and start at sample 0; a last, partial frame is left out.
// Each frame's SNR is clamped to [kFrameDbLow, kFrameDbHigh], so that one perfect or one
// hopeless frame cannot rule the mean, and frames whose source is quieter than -60 dBFS (a mean
// square below (32768 * 10^-3)^2) are left out: they are silence, whatever the coder does.
inline constexpr double kFrameDbLow = -10.0;
inline constexpr double kFrameDbHigh = 35.0;
inline constexpr double kFrameFloor = 32.768 * 32.768;

// Samples in a 20 ms frame at `rate` Hz, to the nearest, at least one.
constexpr std::size_t frame_length(std::uint32_t rate) noexcept {
  const std::size_t n = (std::size_t{rate} + 25) / 50;
  return n > 0 ? n : 1;
}

struct FrameSnr {
  std::size_t start = 0;     // the frame's first sample
  std::optional<double> db;  // clamped; nothing for a frame below the floor
};

// Takes the samples one pair at a time, in order. `worstFrom`: frames that start before this
// sample count in the mean but are never among the worst (the report passes kSteadyFrom, so
// that the start-up climb of the first frame does not hide the frames a listener hears; compare
// passes 0 and shows every frame).
class SegmentalSnr {
 public:
  static constexpr std::size_t kWorst = 3;

  ADP_API explicit SegmentalSnr(std::size_t frameLength, std::size_t worstFrom = 0);
  ADP_API ~SegmentalSnr();
  ADP_API SegmentalSnr(SegmentalSnr&&) noexcept;
  ADP_API SegmentalSnr& operator=(SegmentalSnr&&) noexcept;

  // Adds the next pair; true when it completes a frame, which last() then describes.
  ADP_API bool add(std::int64_t source, std::int64_t decoded) noexcept;

  ADP_API std::size_t frame_length() const noexcept;
  ADP_API std::size_t worst_from() const noexcept;
  ADP_API const FrameSnr& last() const noexcept;
  ADP_API std::uint64_t frames() const noexcept;   // whole frames seen
  ADP_API std::uint64_t counted() const noexcept;  // of them, above the floor
  // The mean over the counted frames; nothing when there are none.
  ADP_API std::optional<double> mean_db() const noexcept;
  // Up to kWorst counted frames, lowest SNR first, the earlier first among equals.
  ADP_API std::span<const FrameSnr> worst() const noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;  // private, so that the measure can change without the ABI
};

// Frequency-weighted segmental SNR (fwSNRseg, after Hu and Loizou, 2008): where in the spectrum
// the noise lies, as the plain segmental SNR cannot tell. Frames of 30 ms (4 hops) start every
// 7.5 ms (a hop: rate * 3 / 400 samples, to the nearest, at least one) from sample 0; a last,
// partial frame is left out, and so is a frame whose source is below the segmental SNR's floor
// (kFrameFloor). Each frame is Hann-windowed, zero-padded to the power of two at least twice its
// length and transformed; the magnitudes of the bins below half the rate are summed in the
// critical bands of kBandEdges (the last one cut at half the rate), the source's into C and the
// decoded stream's into P. The frame's figure is the mean of the band SNRs 10 log10(C^2 /
// (C - P)^2), each clamped to [kFrameDbLow, kFrameDbHigh], weighted by C^kBandWeight (a band
// the source leaves empty weighs nothing); the measure is the mean over the frames counted.
inline constexpr double kBandWeight = 0.2;
// Critical band edges in Hz (Zwicker's Bark scale).
inline constexpr std::array<double, 25> kBandEdges = {
    0,    100,  200,  300,  400,  510,  630,  770,  920,  1080, 1270,  1480, 1720,
    2000, 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500};

constexpr std::size_t weighted_hop(std::uint32_t rate) noexcept {
  const std::size_t n = (std::size_t{rate} * 3 + 200) / 400;
  return n > 0 ? n : 1;
}

class WeightedSnr {
 public:
  // The bands carried at `rate` (those below half of it) and the figures averaged over the
  // counted frames: the source's and the noise's (source - decoded) power in each band, as the
  // report and compare's picture draw them.
  struct Band {
    double low = 0;          // Hz
    double high = 0;         // Hz, at most half the rate
    double sourcePower = 0;  // mean over counted frames of the band's summed squared magnitudes
    double noisePower = 0;
  };

  // Rate 0 measures nothing: mean_db() stays empty.
  ADP_API explicit WeightedSnr(std::uint32_t rate);
  ADP_API ~WeightedSnr();
  ADP_API WeightedSnr(WeightedSnr&&) noexcept;
  ADP_API WeightedSnr& operator=(WeightedSnr&&) noexcept;

  // Takes the samples one pair at a time, in order.
  ADP_API void add(std::int64_t source, std::int64_t decoded) noexcept;

  ADP_API std::uint64_t frames() const noexcept;   // whole frames seen
  ADP_API std::uint64_t counted() const noexcept;  // of them, above the floor
  // The mean over the counted frames; nothing when there are none.
  ADP_API std::optional<double> mean_db() const noexcept;
  ADP_API std::span<const Band> bands() const noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Everything adptool tells of a decoded stream against its source, in one place so that
// compare, encode -v and the report cannot disagree: the SNR of all samples and of the steady
// part (from kSteadyFrom on), the peak errors of both, the segmental SNR and its worst frames,
// and the sums of the steady part's least-squares fit decoded = g * source. Takes the pairs in
// order from sample 0. With a rate, also the frequency-weighted segmental SNR.
class Measure {
 public:
  // `worstFrom` as SegmentalSnr takes it; `rate` as WeightedSnr takes it (0: no weighted
  // figure).
  ADP_API explicit Measure(std::size_t frameLength, std::size_t worstFrom = 0,
                           std::uint32_t rate = 0);
  ADP_API ~Measure();
  ADP_API Measure(Measure&&) noexcept;
  ADP_API Measure& operator=(Measure&&) noexcept;

  // Adds the next pair; true when it completes a frame, which segmental().last() describes.
  ADP_API bool add(std::int64_t source, std::int64_t decoded) noexcept;

  ADP_API const Sums& all() const noexcept;
  ADP_API const Sums& steady() const noexcept;  // nothing before kSteadyFrom
  ADP_API const Peak& peak() const noexcept;
  ADP_API const Peak& steady_peak() const noexcept;
  ADP_API const SegmentalSnr& segmental() const noexcept;
  ADP_API const WeightedSnr& weighted() const noexcept;
  // The sum of source * decoded over the steady part (its sum of source^2 is steady().signal).
  ADP_API std::int64_t steady_cross() const noexcept;

  std::optional<double> all_db() const noexcept { return snr_db(all()); }
  // Nothing for a stream too short to have a steady part.
  std::optional<double> steady_db() const noexcept {
    return steady().samples ? snr_db(steady()) : std::nullopt;
  }

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

ADP_END_NAMESPACE
