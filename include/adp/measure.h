// How close a decoded stream comes to its source: the sums behind the SNR and the peak error,
// and where the steady part of a stream starts. Shared by adptool compare, the searching coder,
// the benchmarks and the tests, so that all of them measure the same thing.
#pragma once

#include <adp/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace adp {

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

// Takes the samples one pair at a time, in order.
class SegmentalSnr {
 public:
  static constexpr std::size_t kWorst = 3;

  explicit SegmentalSnr(std::size_t frameLength) noexcept
      : length_(frameLength > 0 ? frameLength : 1) {}

  // Adds the next pair; true when it completes a frame, which last() then describes.
  bool add(std::int64_t source, std::int64_t decoded) noexcept {
    frame_.add(source, decoded);
    if (frame_.samples < length_) return false;
    end_frame();
    return true;
  }

  std::size_t frame_length() const noexcept { return length_; }
  const FrameSnr& last() const noexcept { return last_; }
  std::uint64_t frames() const noexcept { return frames_; }    // whole frames seen
  std::uint64_t counted() const noexcept { return counted_; }  // of them, above the floor
  // The mean over the counted frames; nothing when there are none.
  ADP_API std::optional<double> mean_db() const noexcept;
  // Up to kWorst counted frames, lowest SNR first, the earlier first among equals.
  std::span<const FrameSnr> worst() const noexcept { return {worst_.data(), worstCount_}; }

 private:
  ADP_API void end_frame() noexcept;  // called from add(), inline

  std::size_t length_;
  Sums frame_;
  FrameSnr last_;
  std::uint64_t frames_ = 0;
  std::uint64_t counted_ = 0;
  double sum_ = 0;
  std::array<FrameSnr, kWorst> worst_{};
  std::size_t worstCount_ = 0;
};

}  // namespace adp
