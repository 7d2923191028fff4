#include "engine.h"

#include <adp/adpcm.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"

namespace adp::internal {
namespace {

struct States {
  CoderState a;
  CoderState b;
  friend bool operator==(const States&, const States&) = default;
};

struct Part {
  std::size_t begin = 0;
  std::size_t end = 0;
  States guessed;  // the states the part was coded from
  States last;     // the states after its last byte, on that path
};

// A slice of data, and the coded bytes of kSlicesPerWrite slices.
struct Lane {
  std::byte* data = nullptr;
  std::uint8_t* coded = nullptr;
};

// Each thread's two lanes, side by side in one block.
struct Buffers {
  std::unique_ptr<std::byte[]> block;
  std::size_t slice = 0;
  std::size_t dataBytes = 0;   // of a lane: the slice, where reads need it
  std::size_t codedBytes = 0;  // of a lane: where the bytes are not coded in place
  std::size_t lane_bytes() const { return dataBytes + codedBytes; }
  Lane lane(unsigned thread, unsigned which) const {
    if (!block) return {};
    std::byte* at = block.get() + (2 * thread + which) * lane_bytes();
    return {at, reinterpret_cast<std::uint8_t*>(at + dataBytes)};
  }
  bool make(unsigned threads, bool reads, bool writes) {
    dataBytes = reads ? slice : 0;
    codedBytes = writes ? slice / 4 * kSlicesPerWrite : 0;
    if (lane_bytes() == 0) return true;
    block.reset(new (std::nothrow) std::byte[2 * threads * lane_bytes()]);
    return block != nullptr;
  }
};

// From twice this many coded bytes on, the stream is coded in parts side by side, none smaller
// than this, so that their warm-ups stay a small fraction of the work.
constexpr std::size_t kPartBytes = 1 << 16;
// Pairs of parts per thread: threads take them as they go, so that one slowed down by other
// work on its processor holds up the others less.
constexpr std::size_t kPairsPerThread = 16;
// Paths on real audio meet within a few hundred samples; past this far into a part, the repair
// stops following the guessed path and just codes again.
constexpr std::size_t kFollow = 1 << 16;

// Codes `n` bytes over `src` (from its start) only for the states they end in.
void states_only(States& s, std::span<const std::byte> src, std::size_t n) {
  std::uint8_t scratch[4096];
  for (std::size_t k = 0; k < n;) {
    const std::size_t m = std::min(sizeof scratch, n - k);
    encode_from(std::span(scratch, m), src, k, s.a, s.b);
    k += m;
  }
}

class Engine {
 public:
  Engine(std::size_t codedBytes, std::size_t dataBytes, PartIo& io, const PartPlan& plan)
      : io_(io), plan_(plan), dataBytes_(dataBytes), coded_(codedBytes) {
    slice_ = std::max<std::size_t>(4, plan.sliceBytes / 4 * 4);
    buffers_.slice = slice_;
  }

  PartsDone run(PartCount* count);

 private:
  bool fail(PartsDone f) {
    int none = 0;
    failure_.compare_exchange_strong(none, static_cast<int>(f));
    return false;
  }
  bool stopped() const { return failure_.load(std::memory_order_relaxed) != 0; }
  PartsDone failure() const { return static_cast<PartsDone>(failure_.load()); }

  // The data behind coded bytes [at, at + n), read into `into` where they must be; `src` gets
  // them (or more), cut at the data's end, past which samples code as silence.
  bool read(std::size_t at, std::size_t n, std::byte* into, std::span<const std::byte>& src) {
    const std::size_t from = std::min(4 * at, dataBytes_);
    const std::size_t to = std::min(4 * (at + n), dataBytes_);
    src = {};
    if (to == from) return true;
    src = io_.read(from, {into, to - from});
    if (src.size() < to - from) return fail(PartsDone::read_failed);
    return true;
  }

  bool write(std::size_t at, std::span<const std::uint8_t> bytes) {
    if (!io_.write(at, bytes)) return fail(PartsDone::write_failed);
    return true;
  }

  // Codes coded bytes [from, to) only for the states they end in.
  bool advance(States& s, std::size_t from, std::size_t to, Lane lane) {
    while (from < to) {
      const std::size_t n = std::min(slice_ / 4, to - from);
      std::span<const std::byte> src;
      if (!read(from, n, lane.data, src)) return false;
      states_only(s, src, n);
      from += n;
    }
    return true;
  }

  bool guess(Part& p, Lane lane) {
    if (p.begin <= plan_.warmupBytes) {
      // Close enough to the start to know the states exactly.
      p.guessed = {};
      return advance(p.guessed, 0, p.begin, lane);
    }
    p.guessed = {plan_.guess, plan_.guess};
    return advance(p.guessed, p.begin - plan_.warmupBytes, p.begin, lane);
  }

  void code_pair(std::size_t pair, Lane x, Lane y, std::span<const std::byte> preloaded);
  void work(unsigned thread) {
    for (std::size_t i; (i = nextPair_.fetch_add(1)) < pairs_ && !stopped();) {
      code_pair(i, buffers_.lane(thread, 0), buffers_.lane(thread, 1), {});
    }
  }
  bool repair(PartCount& count);

  PartIo& io_;
  PartPlan plan_;
  std::size_t dataBytes_ = 0;
  std::size_t coded_ = 0;
  std::size_t slice_ = 0;
  std::span<std::uint8_t> inPlace_;  // all coded bytes, where they are coded in place
  Buffers buffers_;
  std::vector<Part> parts_;
  std::size_t pairs_ = 0;
  std::atomic<std::size_t> nextPair_{1};
  std::atomic<int> failure_{0};
};

// Codes parts 2 * pair and 2 * pair + 1 side by side, slice by slice, from their guessed
// states. `preloaded`, where not empty, is the data's first slice, for lane x.
void Engine::code_pair(std::size_t pair, Lane x, Lane y, std::span<const std::byte> preloaded) {
  Part& px = parts_[2 * pair];
  Part* py = 2 * pair + 1 < parts_.size() ? &parts_[2 * pair + 1] : nullptr;
  if (!guess(px, x) || (py != nullptr && !guess(*py, y))) return;
  // Where each lane has got to, and the coded bytes it holds from `held` on.
  struct Progress {
    Part* part;
    Lane lane;
    States s;
    std::size_t at;
    std::size_t held;
    std::size_t n = 0;  // coded bytes of the slice in hand
    std::span<const std::byte> src;
  };
  Progress lanes[2] = {{&px, x, px.guessed, px.begin, px.begin, 0, {}}, {py, y, {}, 0, 0, 0, {}}};
  const std::size_t used = py != nullptr ? 2 : 1;
  if (py != nullptr) lanes[1] = {py, y, py->guessed, py->begin, py->begin, 0, {}};
  const bool inPlace = !inPlace_.empty();
  const std::size_t step = slice_ / 4;
  // Writes what a lane holds.
  auto flush = [&](Progress& l) {
    const std::size_t n = l.at - l.held;
    l.held = l.at;
    return n == 0 || write(l.at - n, {l.lane.coded, n});
  };
  auto out = [&](const Progress& l) {
    return inPlace ? inPlace_.data() + l.at : l.lane.coded + (l.at - l.held);
  };
  bool first = !preloaded.empty();
  while (!stopped()) {
    bool any = false;
    for (std::size_t i = 0; i < used; ++i) {
      Progress& l = lanes[i];
      l.n = std::min(step, l.part->end - l.at);
      if (l.n == 0) continue;
      any = true;
      if (first && i == 0) {
        l.src = preloaded;
        first = false;
      } else if (!read(l.at, l.n, l.lane.data, l.src)) {
        return;
      }
    }
    if (!any) break;
    Progress& p = lanes[0];
    Progress& q = lanes[1];
    if (p.n > 0 && q.n > 0) {
      StreamPart partP{{out(p), p.n}, p.src, 0, p.s.a, p.s.b};
      StreamPart partQ{{out(q), q.n}, q.src, 0, q.s.a, q.s.b};
      encode_from_two(partP, partQ);
      p.s = {partP.a, partP.b};
      q.s = {partQ.a, partQ.b};
    } else if (p.n > 0) {
      encode_from({out(p), p.n}, p.src, 0, p.s.a, p.s.b);
    } else {
      encode_from({out(q), q.n}, q.src, 0, q.s.a, q.s.b);
    }
    for (std::size_t i = 0; i < used; ++i) {
      Progress& l = lanes[i];
      l.at += l.n;
      if (inPlace) continue;
      const bool full = l.at - l.held + step > step * kSlicesPerWrite;
      if ((full || l.at == l.part->end) && !flush(l)) return;
    }
  }
  px.last = lanes[0].s;
  if (py != nullptr) py->last = lanes[1].s;
}

// In order, each part from the true end states of the one before, until they meet the path it
// was coded on.
bool Engine::repair(PartCount& count) {
  const Lane lane = buffers_.lane(0, 0);
  States truth = parts_.front().last;
  for (std::size_t i = 1; i < parts_.size(); ++i) {
    const Part& part = parts_[i];
    if (truth == part.guessed) {
      truth = part.last;
      continue;
    }
    ++count.repaired;
    States guess = part.guessed;
    std::size_t at = part.begin;
    std::size_t block = 256;
    bool met = false;
    while (at < part.end) {
      if (truth == guess) {
        met = true;
        break;
      }
      const std::size_t n = std::min({block, part.end - at, slice_ / 4});
      std::span<const std::byte> src;
      if (!read(at, n, lane.data, src)) return false;
      std::uint8_t* out = inPlace_.empty() ? lane.coded : inPlace_.data() + at;
      encode_from({out, n}, src, 0, truth.a, truth.b);
      if (at - part.begin < kFollow) {
        states_only(guess, src, n);
      } else {
        guess = {};  // a fresh state is never met by a settled one
      }
      if (inPlace_.empty() && !write(at, {out, n})) return false;
      count.recoded += n;
      at += n;
      block = std::min<std::size_t>(block * 2, kFollow);
    }
    if (met) {
      truth = part.last;
    } else if (truth != guess) {
      ++count.unmet;
    }
  }
  return true;
}

PartsDone Engine::run(PartCount* count) {
  std::size_t parts = plan_.parts;
  if (parts == 0) {
    const std::size_t threads = std::max(plan_.threads, 1u);
    const std::size_t most = threads == 1 ? 1 : kPairsPerThread * threads;
    std::size_t pairs = std::clamp<std::size_t>(coded_ / (2 * kPartBytes), 1, most);
    // As many pairs for each thread, so that none has one more to code at the end.
    if (pairs > threads) pairs = pairs / threads * threads;
    parts = coded_ < 2 * kPartBytes ? 1 : 2 * pairs;
  }
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(coded_, 1));
  auto threads = static_cast<unsigned>(std::clamp<std::size_t>(plan_.threads, 1, (parts + 1) / 2));
  inPlace_ = io_.coded_in_place();
  const bool reads = io_.reads_into();
  if (!buffers_.make(threads, reads, inPlace_.empty())) {
    threads = 1;
    if (!buffers_.make(threads, reads, inPlace_.empty())) return PartsDone::no_memory;
  }
  std::vector<std::thread> helpers;
  try {
    parts_.resize(parts);
    helpers.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return PartsDone::no_memory;
  }

  // Writes may wait until the source has given its first slice.
  std::span<const std::byte> first;
  if (const std::size_t n = std::min(slice_, dataBytes_); n > 0) {
    first = io_.read(0, {buffers_.lane(0, 0).data, reads ? n : 0});
    if (first.size() < n) return PartsDone::read_failed;
  }
  switch (io_.begin()) {
    case PartIo::Order::any:
      break;
    case PartIo::Order::in_order:
      parts = 1;
      threads = 1;
      parts_.resize(1);
      break;
    case PartIo::Order::failed:
      return PartsDone::begin_failed;
  }
  for (std::size_t i = 0; i < parts; ++i) {
    parts_[i].begin = coded_ * i / parts;
    parts_[i].end = coded_ * (i + 1) / parts;
  }
  pairs_ = (parts + 1) / 2;

  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([this, t] { work(t); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for: those that started share the parts
    }
  }
  code_pair(0, buffers_.lane(0, 0), buffers_.lane(0, 1), first);
  work(0);
  for (std::thread& t : helpers) t.join();
  if (stopped()) return failure();

  PartCount c;
  c.parts = parts;
  if (!repair(c)) return failure();
  if (count != nullptr) *count = c;
  return PartsDone::ok;
}

// A stream in memory: views of the data, the bytes coded where they belong.
class MemoryParts final : public PartIo {
 public:
  MemoryParts(std::span<std::uint8_t> dst, std::span<const std::byte> data)
      : dst_(dst), data_(data) {}
  std::span<const std::byte> read(std::size_t offset, std::span<std::byte>) override {
    return data_.subspan(offset);
  }
  bool reads_into() const override { return false; }
  std::span<std::uint8_t> coded_in_place() override { return dst_; }
  bool write(std::size_t, std::span<const std::uint8_t>) override { return false; }

 private:
  std::span<std::uint8_t> dst_;
  std::span<const std::byte> data_;
};

}  // namespace

PartsDone code_parts(std::size_t codedBytes, std::size_t dataBytes, PartIo& io,
                     const PartPlan& plan, PartCount* count) {
  Engine engine(codedBytes, dataBytes, io, plan);
  return engine.run(count);
}

PartCount code_parts(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                     const PartPlan& plan) noexcept {
  PartCount count;
  if (dst.empty()) return count;
  // Samples past 4 * dst.size() bytes are never read.
  MemoryParts io(dst, src.first(std::min(src.size(), 4 * dst.size())));
  const PartsDone done =
      code_parts(dst.size(), std::min(src.size(), 4 * dst.size()), io, plan, &count);
  if (done != PartsDone::ok) {
    // No memory for the parts: one pass on this thread.
    CoderState a;
    CoderState b;
    encode_from(dst, src, 0, a, b);
    count = {1, 0, 0, 0};
  }
  return count;
}

// The plan encode_parallel and encode use: two parts per thread, each coded in one go.
PartPlan whole_parts(unsigned threads) noexcept {
  PartPlan plan;
  plan.threads = std::max(threads, 1u);
  plan.parts = 2 * static_cast<std::size_t>(plan.threads);
  plan.sliceBytes = std::size_t{1} << 24;
  return plan;
}

}  // namespace adp::internal

ADP_BEGIN_NAMESPACE

void encode_parallel(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                     unsigned threads) noexcept {
  if (threads <= 1 || dst.size() < 2) {
    encode(dst, src);
    return;
  }
  internal::code_parts(dst, src, internal::whole_parts(threads));
}

ADP_END_NAMESPACE
