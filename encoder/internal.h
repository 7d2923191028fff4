// The coder's internals, shared by its sources and its tests; not installed.
#pragma once

#include <adp/adpcm.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace adp::internal {

// A stream can be coded slice by slice: each slice's bytes from a src holding just its samples
// (first = 0), and from the states the slice before left, give the bytes of one call over the
// whole. For two parts of a stream coded side by side on one thread:
struct StreamPart {
  std::span<std::uint8_t> dst;
  std::span<const std::byte> src;
  std::size_t first = 0;
  CoderState a;
  CoderState b;
};

// encode_from(x.dst, x.src, x.first, x.a, x.b) and the same for y, at once: the same bytes and
// end states as two calls, in little more time than one, since the four chains interleave.
void encode_from_two(StreamPart& x, StreamPart& y) noexcept;

}  // namespace adp::internal
