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

// A stretch of the stream to code: bytes first, first + 1, ... into dst, from states a and b,
// which are left as they are after its last byte.
struct Stretch {
  std::span<std::uint8_t> dst;
  std::size_t first = 0;
  CoderState a;
  CoderState b;
};

// Codes two stretches at once, as encode_from would code each: their chains interleave, so two
// take little longer than one.
void encode_two(Stretch& x, Stretch& y, std::span<const std::byte> src) noexcept;

// How the stream is split into chunks. The defaults are for speed; tests use the others to make
// the in-order repair run.
struct ChunkPlan {
  std::size_t chunkBytes = 0;      // coded bytes per chunk; 0 gives two chunks per thread
  std::size_t warmupBytes = 1024;  // bytes coded before a chunk to guess its start states
  CoderState guess{256, 16, 36};   // where a warm-up starts (never fresh: step > 0)
};

// What the in-order repair had to do.
struct RepairCount {
  std::size_t chunks = 0;    // chunks the stream was split into
  std::size_t repaired = 0;  // chunks whose guessed start states were wrong
  std::size_t unmet = 0;     // of those, chunks whose paths never met
  std::size_t recoded = 0;   // bytes coded again
};

// encode_parallel with a chosen plan, two chunks at a time on each of up to `threads` threads;
// with threads == 1 the calling thread codes them, still two at once.
RepairCount encode_chunks(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                          unsigned threads, const ChunkPlan& plan = {}) noexcept;

}  // namespace adp::internal
