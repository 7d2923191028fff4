// The 4-bit ADPCM coder: 16-bit samples in, packed codes out.
//
// Nothing here touches files or the console. Every function works on spans and never reads or
// writes outside them, whatever their sizes.
//
// Errors, in every header of the library: a caller's broken contract (a setting out of range,
// spans whose sizes a function says must agree) throws std::invalid_argument before anything is
// written; data never throw: any bytes are a source and any codes a stream. A function marked
// noexcept has no contract to break: its comment says what it makes of any sizes and counts.
//
// Two byte types on purpose: a source is raw file bytes (std::span<const std::byte>, read two at
// a time as little-endian samples), while codes are numbers that the coder computes
// (std::uint8_t, two 4-bit codes per byte).
#pragma once

#include <adp/export.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

ADP_BEGIN_NAMESPACE

// Step-index adjustment per 4-bit code; the sign bit does not matter.
inline constexpr std::int32_t indexTable[] = {-1, -1, -1, -1, 1, 1, 2, 4,
                                              -1, -1, -1, -1, 1, 1, 2, 4};
static_assert(std::size(indexTable) == 16);

// The dip from 48 to 46 at indices 21 and 22 is part of the format: players use these values.
inline constexpr std::int32_t stepsizeTable[] = {
    7,  8,  8,  9,  10, 11, 12, 13, 14, 15,  16,  18,  20,  22,  24,  28,  30,  32,  36,
    40, 44, 48, 46, 60, 64, 72, 88, 96, 104, 116, 124, 140, 156, 172, 192, 208, 232, 252};
static_assert(std::size(stepsizeTable) == 38);

inline constexpr std::int32_t kMaxLevel = 511;
inline constexpr std::int32_t kMaxStepIndex = 37;

// One of the two interleaved coder states, exactly as a decoder tracks it. A fresh state has
// step 0 rather than stepsizeTable[0]: the first code of every stream is therefore 7, and
// players expect that.
struct CoderState {
  std::int16_t prediction = 0;  // level 0..511
  std::int32_t stepIndex = 0;   // 0..37
  std::int32_t step = 0;        // stepsizeTable[stepIndex], except 0 before the first code

  friend bool operator==(const CoderState&, const CoderState&) = default;
};

// What one state update did, for quality reports.
struct UpdateEvents {
  bool wrapped = false;  // the 8-bit increment overflowed and wrapped
  bool clamped = false;  // the prediction was held at 0 or 511
};

// A level covers 2^kLevelShift sample values: 16-bit samples to 9-bit levels.
inline constexpr int kLevelShift = 7;
static_assert(((kMaxLevel + 1) << kLevelShift) == 65536);

// Maps a sample to its 9-bit level, 0..511; silence (0) is 256.
constexpr std::int32_t level_of(std::int16_t sample) noexcept {
  return (static_cast<std::int32_t>(sample) + 32768) >> kLevelShift;
}

// Applies one code to a state, as the decoder does. This is the only copy of the state
// arithmetic: the coder, the decoder and the searching coder all call it.
// Only the low four bits of `code` count. REQUIRES: s within the ranges above.
constexpr UpdateEvents update(CoderState& s, std::uint8_t code) noexcept {
  code &= 0x0F;
  // The increment is 8 bits wide in the format: each addition wraps, so with steps of 140 and
  // above a full magnitude moves the prediction by much less than the step.
  unsigned sum = static_cast<unsigned>(s.step >> 3);
  if (code & 4) sum += static_cast<unsigned>(s.step);
  if (code & 2) sum += static_cast<unsigned>(s.step >> 1);
  if (code & 1) sum += static_cast<unsigned>(s.step >> 2);
  const auto increment = static_cast<std::uint8_t>(sum);
  UpdateEvents ev;
  ev.wrapped = sum > 0xFF;

  std::int32_t p = s.prediction;
  p = (code & 8) ? p - increment : p + increment;
  if (p > kMaxLevel) {
    p = kMaxLevel;
    ev.clamped = true;
  } else if (p < 0) {
    p = 0;
    ev.clamped = true;
  }
  s.prediction = static_cast<std::int16_t>(p);

  std::int32_t index = s.stepIndex + indexTable[code];
  if (index < 0) index = 0;
  if (index > kMaxStepIndex) index = kMaxStepIndex;
  s.stepIndex = index;
  s.step = stepsizeTable[index];
  return ev;
}

// The greedy choice: sign, then magnitude bits worth step, step/2 and step/4, each taken when
// what is left of the difference reaches it.
constexpr std::uint8_t choose_code(const CoderState& s, std::int32_t level) noexcept {
  std::int32_t diff = level - s.prediction;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  std::int32_t step = s.step;
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  step >>= 1;
  if (diff >= step) {
    code |= 2;
    diff -= step;
  }
  step >>= 1;
  if (diff >= step) code |= 1;
  return code;
}

// Codes one sample with one state and advances the state.
constexpr std::uint8_t encode_sample(CoderState& s, std::int16_t sample) noexcept {
  const std::uint8_t code = choose_code(s, level_of(sample));
  update(s, code);
  return code;
}

// Reads sample n of a little-endian byte area; bytes beyond the area read as zero.
constexpr std::int16_t sample_at(std::span<const std::byte> src, std::size_t n) noexcept {
  const std::size_t i = 2 * n;
  const auto lo = i < src.size() ? std::to_integer<unsigned>(src[i]) : 0u;
  const auto hi = i + 1 < src.size() ? std::to_integer<unsigned>(src[i + 1]) : 0u;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
}

// Fills every byte of dst with coded bytes: byte k holds state A's code for sample 2k in its
// low nibble and state B's code for sample 2k+1 in its high nibble. Samples are read from src
// (sample n at bytes 2n, 2n+1); samples past the end of src code as silence. Both states start
// fresh. Reads only src, writes only dst.
ADP_API void encode(std::span<std::uint8_t> dst, std::span<const std::byte> src) noexcept;

// The same for a stretch of the stream: fills dst with coded bytes first, first + 1, ... of
// the stream over src, starting from states a and b (fresh, or as update leaves them; a state
// outside those ranges is first clamped into them), and leaves a and b as they are after the
// last byte.
ADP_API void encode_from(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                         std::size_t first, CoderState& a, CoderState& b) noexcept;

// The same bytes as encode, coded on up to `threads` threads (the caller's one included):
// chunks are coded at once from guessed start states, then, in order, each is re-coded from the
// true end states of the one before until the two paths meet. With threads <= 1 this is encode.
ADP_API void encode_parallel(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                             unsigned threads) noexcept;

ADP_END_NAMESPACE
