// Parallel coding that stays exact. A state's path forgets where it started: from two
// different states, the paths through the same samples soon meet, and from there on they are
// one. So chunks are coded at once from guessed states and then repaired in order, each from
// the true end states of the one before, only until the true path meets the guessed one.
#include <adp/adpcm.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"

namespace adp {
namespace internal {
namespace {

struct Pair {
  CoderState a;
  CoderState b;
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Chunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  Pair guessed;  // the states the chunk was coded from
  Pair last;     // the states after its last byte, on the guessed path
};

// Codes the bytes [begin, end) of the stream into scratch space, only for the states.
void advance(Pair& s, std::span<const std::byte> src, std::size_t begin, std::size_t end) {
  std::uint8_t scratch[4096];
  while (begin < end) {
    const std::size_t n = std::min(sizeof scratch, end - begin);
    encode_from(std::span(scratch, n), src, begin, s.a, s.b);
    begin += n;
  }
}

void guess(Chunk& c, std::span<const std::byte> src, const ChunkPlan& plan) {
  if (c.begin <= plan.warmupBytes) {
    // Close enough to the start to know the states exactly.
    c.guessed = {};
    advance(c.guessed, src, 0, c.begin);
  } else {
    c.guessed = {plan.guess, plan.guess};
    advance(c.guessed, src, c.begin - plan.warmupBytes, c.begin);
  }
}

// Codes a chunk, or two at once, from their guessed states.
void code_chunks(Chunk& c, Chunk* d, std::span<std::uint8_t> dst, std::span<const std::byte> src,
                 const ChunkPlan& plan) {
  guess(c, src, plan);
  Stretch x{dst.subspan(c.begin, c.end - c.begin), c.begin, c.guessed.a, c.guessed.b};
  if (d == nullptr) {
    encode_from(x.dst, src, x.first, x.a, x.b);
  } else {
    guess(*d, src, plan);
    Stretch y{dst.subspan(d->begin, d->end - d->begin), d->begin, d->guessed.a, d->guessed.b};
    encode_two(x, y, src);
    d->last = {y.a, y.b};
  }
  c.last = {x.a, x.b};
}

// Re-codes a chunk from its true start states `s` until they meet the guessed path; returns
// the true end states.
Pair repair(const Chunk& c, Pair s, std::span<std::uint8_t> dst, std::span<const std::byte> src,
            RepairCount& count) {
  if (s == c.guessed) return c.last;
  ++count.repaired;
  Pair guess = c.guessed;
  std::size_t at = c.begin;
  std::size_t block = 256;
  // Paths on real audio meet within a few hundred samples; past this, stop following the
  // guessed path and just re-code.
  constexpr std::size_t kFollow = 1 << 16;
  while (at < c.end) {
    if (s == guess) return c.last;
    const std::size_t n = std::min(block, c.end - at);
    encode_from(dst.subspan(at, n), src, at, s.a, s.b);
    count.recoded += n;
    if (at - c.begin < kFollow) {
      advance(guess, src, at, at + n);
    } else {
      guess = {};  // a fresh state is never met by a settled one
    }
    at += n;
    block = std::min<std::size_t>(block * 2, 1 << 16);
  }
  if (s != guess) ++count.unmet;
  return s;
}

}  // namespace

RepairCount encode_chunks(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                          unsigned threads, const ChunkPlan& plan) noexcept {
  RepairCount count;
  const std::size_t size = dst.size();
  if (size == 0) return count;
  threads = std::max(threads, 1u);
  std::size_t chunkBytes = plan.chunkBytes;
  if (chunkBytes == 0) chunkBytes = (size + 2 * threads - 1) / (2 * threads);
  chunkBytes = std::max<std::size_t>(chunkBytes, 1);
  std::vector<Chunk> chunks;
  try {
    chunks.reserve((size + chunkBytes - 1) / chunkBytes);
  } catch (const std::bad_alloc&) {
    CoderState a;
    CoderState b;
    encode_from(dst, src, 0, a, b);
    count.chunks = 1;
    return count;
  }
  for (std::size_t at = 0; at < size; at += chunkBytes) {
    chunks.push_back({at, std::min(size, at + chunkBytes), {}, {}});
  }

  std::atomic<std::size_t> nextPair{0};
  auto work = [&] {
    for (std::size_t i; (i = 2 * nextPair.fetch_add(1)) < chunks.size();) {
      code_chunks(chunks[i], i + 1 < chunks.size() ? &chunks[i + 1] : nullptr, dst, src, plan);
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t pairs = (chunks.size() + 1) / 2;
  const std::size_t wanted = std::min<std::size_t>(threads, pairs) - 1;
  try {
    helpers.reserve(wanted);
    while (helpers.size() < wanted) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those that started and this one share the chunks.
  } catch (const std::bad_alloc&) {
  }
  work();
  for (std::thread& t : helpers) t.join();

  count.chunks = chunks.size();
  Pair truth = chunks.front().last;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    truth = repair(chunks[i], truth, dst, src, count);
  }
  return count;
}

}  // namespace internal

void encode_parallel(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                     unsigned threads) noexcept {
  if (threads <= 1 || dst.size() < 2) {
    encode(dst, src);
    return;
  }
  internal::encode_chunks(dst, src, threads);
}

}  // namespace adp
