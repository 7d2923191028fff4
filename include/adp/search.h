// A searching coder for the same stream: any code sequence is valid for the decoder, so instead
// of taking the code nearest to each sample it searches for the sequence whose decoded samples
// come closest to the source, a few hundred samples at a time.
//
// No files, no console; spans and sizes only.
#pragma once

#include <adp/adpcm.h>
#include <adp/decode.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace adp {

// Survivors per sample when the caller does not choose: keeps one core above ten times real
// time on 22050 Hz audio (bench/search_bench).
inline constexpr std::size_t kDefaultSearch = 12;
// Time grows about linearly with the width, and the traceback window takes 4 KiB per survivor.
inline constexpr std::size_t kMaxSearch = 4096;

// Squared difference between a source sample and what the decoder plays for `level`.
constexpr std::uint64_t sample_error(std::int16_t sample, std::int32_t level) noexcept {
  const std::int64_t e = std::int64_t{sample} - sample_of(level);
  return static_cast<std::uint64_t>(e * e);
}

// Sum of sample_error over samples[from, to) when `codes` are played from a fresh state, i.e.
// what a decoder of this state's codes would get wrong. REQUIRES: codes.size() >= to.
std::uint64_t state_error(std::span<const std::uint8_t> codes,
                          std::span<const std::int16_t> samples, std::size_t from,
                          std::size_t to) noexcept;

// Chooses codes[k] for samples[k], the samples of one coder state (every other sample of the
// stream), starting fresh: a beam search over decoder states (prediction, step index) scored by
// the accumulated squared error of the decoded samples. From each of `width` survivors it tries
// all 16 codes, merges paths that reach the same state into the cheapest, and keeps the
// cheapest quarter of the beam plus the cheapest path into each of the other nearby groups of
// states, so that the beam does not fill with near-copies of one path. A code is fixed once the
// search is a few hundred samples past it. REQUIRES: codes.size() == samples.size(),
// 1 <= width <= kMaxSearch.
void search_state(std::span<std::uint8_t> codes, std::span<const std::int16_t> samples,
                  std::size_t width);

// The contract of encode(dst, src), with each state's codes chosen by search_state with `width`
// survivors. A state keeps its greedy codes unless the search is at least as close to the
// source's whole samples both overall and after each state's first 16 samples, so the result is
// never worse than encode's. Width 0 is exactly encode. With `parallel`, the two states are
// searched on two threads.
void search_encode(std::span<std::uint8_t> dst, std::span<const std::byte> src, std::size_t width,
                   bool parallel = true);

}  // namespace adp
