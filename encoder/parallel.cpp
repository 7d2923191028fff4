// Parallel coding that stays exact. A state's path forgets where it started: from two
// different states, the paths through the same samples soon meet, and from there on they are
// one. So chunks are coded at once from guessed states and then repaired in order, each from
// the true end states of the one before, only until the true path meets the guessed one.
#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "adpcm.h"

namespace adp {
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

void code_chunk(Chunk& c, std::span<std::uint8_t> dst, std::span<const std::byte> src,
                const ChunkPlan& plan) {
  if (c.begin <= plan.warmupBytes) {
    // Close enough to the start to know the states exactly.
    c.guessed = {};
    advance(c.guessed, src, 0, c.begin);
  } else {
    c.guessed = {plan.guess, plan.guess};
    advance(c.guessed, src, c.begin - plan.warmupBytes, c.begin);
  }
  c.last = c.guessed;
  encode_from(dst.subspan(c.begin, c.end - c.begin), src, c.begin, c.last.a, c.last.b);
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

RepairCount encode_parallel(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                            unsigned threads, const ChunkPlan& plan) noexcept {
  RepairCount count;
  if (threads <= 1 || dst.size() < 2) {
    encode(dst, src);
    count.chunks = 1;
    return count;
  }
  const std::size_t size = dst.size();
  std::size_t chunkBytes = plan.chunkBytes;
  if (chunkBytes == 0) chunkBytes = (size + threads - 1) / threads;
  chunkBytes = std::max<std::size_t>(chunkBytes, 1);
  std::vector<Chunk> chunks;
  try {
    chunks.reserve((size + chunkBytes - 1) / chunkBytes);
  } catch (const std::bad_alloc&) {
    encode(dst, src);
    count.chunks = 1;
    return count;
  }
  for (std::size_t at = 0; at < size; at += chunkBytes) {
    chunks.push_back({at, std::min(size, at + chunkBytes), {}, {}});
  }

  std::atomic<std::size_t> nextChunk{0};
  auto work = [&] {
    for (std::size_t i; (i = nextChunk.fetch_add(1)) < chunks.size();) {
      code_chunk(chunks[i], dst, src, plan);
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(threads, chunks.size()) - 1;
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

}  // namespace adp
