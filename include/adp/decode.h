// The decoder of the coded stream: what a player reconstructs from the codes alone. It applies
// the coder's own state update, so coder and decoder cannot drift apart.
//
// No file or console I/O; spans in, spans out.
#pragma once

#include <adp/adpcm.h>
#include <adp/export.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

ADP_BEGIN_NAMESPACE

// The sample in the middle of the range of samples that map to a level, so that
// level_of(sample_of(L)) == L for every level 0..511.
constexpr std::int16_t sample_of(std::int32_t level) noexcept {
  return static_cast<std::int16_t>((level << kLevelShift) - 32768 + (1 << (kLevelShift - 1)));
}
static_assert(sample_of(0) == -32704 && sample_of(kMaxLevel) == 32704);

// The two interleaved states of a decoder, carried from one block of codes to the next. A fresh
// value is the start of a stream.
struct Decoder {
  CoderState a;  // even samples, low nibbles
  CoderState b;  // odd samples, high nibbles
};

// Decodes the next n = min(codes.size(), levels.size() / 2) coded bytes: byte k gives level 2k
// from its low nibble with state A and level 2k+1 from its high nibble with state B. When
// `events` is not empty, n is also at most events.size() / 2 and events[i] receives what the
// update for level i did. Returns the number of levels written, 2n.
ADP_API std::size_t decode(Decoder& d, std::span<const std::uint8_t> codes,
                           std::span<std::int16_t> levels,
                           std::span<UpdateEvents> events = {}) noexcept;

// decode that also tells each level's step index: steps[i] receives the step index (0..37) of
// the state that decoded level i, after its update. n is also at most steps.size() / 2. What a
// picture of the coder's adaptation draws, without deriving it again.
ADP_API std::size_t decode(Decoder& d, std::span<const std::uint8_t> codes,
                           std::span<std::int16_t> levels, std::span<UpdateEvents> events,
                           std::span<std::uint8_t> steps) noexcept;

// Decodes a whole stream from fresh states: two levels per coded byte.
ADP_API std::vector<std::int16_t> decode(std::span<const std::uint8_t> codes);

ADP_END_NAMESPACE
