// How close a decoded stream comes to its source: the sums behind the SNR and the peak error,
// and where the steady part of a stream starts. Shared by adptool compare, the searching coder,
// the benchmarks and the tests, so that all of them measure the same thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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
std::optional<double> snr_db(const Sums& s) noexcept;

}  // namespace adp
