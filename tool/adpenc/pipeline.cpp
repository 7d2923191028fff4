#include "pipeline.h"

#include <adp/file.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"

namespace adp {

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

// A slice of data, and the coded bytes of several slices: the file system takes large writes
// much faster than many small ones at scattered offsets.
struct Lane {
  std::byte* data = nullptr;
  std::uint8_t* coded = nullptr;
};

// Coded bytes held for each write: those of this many slices.
constexpr std::size_t kSlicesPerWrite = 4;

// Each thread's two lanes, side by side in one block.
struct Buffers {
  std::unique_ptr<std::byte[]> block;
  std::size_t slice = 0;
  std::size_t lane_bytes() const { return slice + slice / 4 * kSlicesPerWrite; }
  Lane lane(unsigned thread, unsigned which) const {
    std::byte* at = block.get() + (2 * thread + which) * lane_bytes();
    return {at, reinterpret_cast<std::uint8_t*>(at + slice)};
  }
  bool make(unsigned threads, std::size_t sliceBytes) {
    slice = sliceBytes;
    block.reset(new (std::nothrow) std::byte[2 * threads * lane_bytes()]);
    return block != nullptr;
  }
};

constexpr std::uint8_t kZeros[64] = {};

// From twice this many coded bytes on, the file is coded in parts side by side, none smaller
// than this, so that their warm-ups stay a small fraction of the work.
constexpr std::size_t kPartBytes = 1 << 16;
// Pairs of parts per thread: threads take them as they go, so that one slowed down by other
// work on its processor holds up the others less.
constexpr std::size_t kPairsPerThread = 16;
// Paths on real audio meet within a few hundred samples; past this far into a part, the repair
// stops following the guessed path and just codes again.
constexpr std::size_t kFollow = 1 << 16;

class FilePipeline {
 public:
  FilePipeline(std::uint64_t length, DataSource& data, CodedSink& sink, const StreamPlan& plan)
      : data_(data), sink_(sink), plan_(plan) {
    const Layout layout = layout_for(length);
    dataBytes_ = layout.dataBytes;
    fileBytes_ = layout.fileBytes;
    coded_ = std::min(fileBytes_, dataBytes_ / 2 + dataBytes_ % 2);
    slice_ = std::max<std::size_t>(4, plan.sliceBytes / 4 * 4);
  }

  Failure run(StreamCount* count);

 private:
  bool fail(Failure f) {
    int none = 0;
    failure_.compare_exchange_strong(none, static_cast<int>(f));
    return false;
  }
  bool stopped() const { return failure_.load(std::memory_order_relaxed) != 0; }
  Failure failure() const { return static_cast<Failure>(failure_.load()); }

  // Reads the data behind coded bytes [at, at + n) into `into`; `src` gets what the data holds
  // of it, cut at the data's end, past which samples code as silence.
  bool read(std::size_t at, std::size_t n, std::byte* into, std::span<const std::byte>& src) {
    const std::size_t from = std::min(4 * at, dataBytes_);
    const std::size_t to = std::min(4 * (at + n), dataBytes_);
    src = {into, to - from};
    if (to > from && !data_.read_at(from, {into, to - from})) return fail(Failure::read);
    return true;
  }

  bool write(std::size_t at, std::span<const std::uint8_t> bytes) {
    if (!sink_.write_at(at, bytes)) return fail(Failure::write);
    return true;
  }

  // Codes coded bytes [from, to) only for the states they end in.
  bool advance(States& s, std::size_t from, std::size_t to, Lane lane) {
    while (from < to) {
      const std::size_t n = std::min(slice_ / 4, to - from);
      std::span<const std::byte> src;
      if (!read(from, n, lane.data, src)) return false;
      encode_from({lane.coded, n}, src, 0, s.a, s.b);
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

  void code_pair(std::size_t pair, Lane x, Lane y, bool preloaded);
  void work(unsigned thread) {
    for (std::size_t i; (i = nextPair_.fetch_add(1)) < pairs_ && !stopped();) {
      code_pair(i, buffers_.lane(thread, 0), buffers_.lane(thread, 1), false);
    }
  }
  bool repair(StreamCount& count);

  DataSource& data_;
  CodedSink& sink_;
  StreamPlan plan_;
  std::size_t dataBytes_ = 0;
  std::size_t fileBytes_ = 0;
  std::size_t coded_ = 0;  // bytes that code samples; the rest of the file is 0x00
  std::size_t slice_ = 0;
  Buffers buffers_;
  std::vector<Part> parts_;
  std::size_t pairs_ = 0;
  std::atomic<std::size_t> nextPair_{1};
  std::atomic<int> failure_{0};
};

// Streams parts 2 * pair and 2 * pair + 1 side by side, slice by slice, from their guessed
// states. With `preloaded`, lane x already holds the data's first slice.
void FilePipeline::code_pair(std::size_t pair, Lane x, Lane y, bool preloaded) {
  Part& px = parts_[2 * pair];
  Part* py = 2 * pair + 1 < parts_.size() ? &parts_[2 * pair + 1] : nullptr;
  if (!guess(px, x) || (py != nullptr && !guess(*py, y))) return;
  // Where each lane has got to, and the coded bytes it holds from `held*` on.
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
  const std::size_t step = slice_ / 4;
  // Writes what a lane holds.
  auto flush = [&](Progress& l) {
    const std::size_t n = l.at - l.held;
    l.held = l.at;
    return n == 0 || write(l.at - n, {l.lane.coded, n});
  };
  while (!stopped()) {
    bool any = false;
    for (std::size_t i = 0; i < used; ++i) {
      Progress& l = lanes[i];
      l.n = std::min(step, l.part->end - l.at);
      if (l.n == 0) continue;
      any = true;
      if (preloaded && i == 0) {
        l.src = {l.lane.data, std::min(4 * l.n, dataBytes_)};
        preloaded = false;
      } else if (!read(l.at, l.n, l.lane.data, l.src)) {
        return;
      }
    }
    if (!any) break;
    Progress& p = lanes[0];
    Progress& q = lanes[1];
    std::uint8_t* outP = p.lane.coded + (p.at - p.held);
    std::uint8_t* outQ = q.lane.coded + (q.at - q.held);
    if (p.n > 0 && q.n > 0) {
      internal::StreamPart partP{{outP, p.n}, p.src, 0, p.s.a, p.s.b};
      internal::StreamPart partQ{{outQ, q.n}, q.src, 0, q.s.a, q.s.b};
      internal::encode_from_two(partP, partQ);
      p.s = {partP.a, partP.b};
      q.s = {partQ.a, partQ.b};
    } else if (p.n > 0) {
      encode_from({outP, p.n}, p.src, 0, p.s.a, p.s.b);
    } else {
      encode_from({outQ, q.n}, q.src, 0, q.s.a, q.s.b);
    }
    for (std::size_t i = 0; i < used; ++i) {
      Progress& l = lanes[i];
      l.at += l.n;
      const bool full = l.at - l.held + step > step * kSlicesPerWrite;
      if ((full || l.at == l.part->end) && !flush(l)) return;
    }
  }
  px.last = lanes[0].s;
  if (py != nullptr) py->last = lanes[1].s;
}

// In order, each part from the true end states of the one before, until they meet the path it
// was coded on.
bool FilePipeline::repair(StreamCount& count) {
  const Lane truthLane = buffers_.lane(0, 0);
  const Lane guessLane = buffers_.lane(0, 1);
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
      if (!read(at, n, truthLane.data, src)) return false;
      encode_from({truthLane.coded, n}, src, 0, truth.a, truth.b);
      if (at - part.begin < kFollow) {
        encode_from({guessLane.coded, n}, src, 0, guess.a, guess.b);
      } else {
        guess = {};  // a fresh state is never met by a settled one
      }
      if (!write(at, {truthLane.coded, n})) return false;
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

Failure FilePipeline::run(StreamCount* count) {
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
  if (!buffers_.make(threads, slice_)) {
    threads = 1;
    if (!buffers_.make(threads, slice_)) return Failure::read;
  }
  std::vector<std::thread> helpers;
  try {
    parts_.resize(parts);
    helpers.reserve(threads - 1);
  } catch (const std::bad_alloc&) {
    return Failure::read;
  }

  // The coded file is made only once the source has given its first slice.
  const std::size_t first = std::min(slice_, dataBytes_);
  if (first > 0 && !data_.read_at(0, {buffers_.lane(0, 0).data, first})) return Failure::read;
  if (const Failure f = sink_.open(); f != Failure::none) return f;
  if (!sink_.positioned()) {
    parts = 1;
    threads = 1;
    parts_.resize(1);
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
  code_pair(0, buffers_.lane(0, 0), buffers_.lane(0, 1), true);
  work(0);
  for (std::thread& t : helpers) t.join();
  if (stopped()) return failure();

  StreamCount c;
  c.parts = parts;
  if (!repair(c)) return failure();
  for (std::size_t at = coded_; at < fileBytes_;) {
    const std::size_t n = std::min(sizeof kZeros, fileBytes_ - at);
    if (!write(at, {kZeros, n})) return failure();
    at += n;
  }
  if (count != nullptr) *count = c;
  return Failure::none;
}

// Reads until `into` is full or the stream ends: how many bytes, or -1 on an error.
std::ptrdiff_t fill(DataStream& in, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const std::ptrdiff_t n = in.read(into.subspan(got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

Failure stream_file(std::uint64_t length, DataSource& data, CodedSink& sink, const StreamPlan& plan,
                    StreamCount* count) {
  FilePipeline pipeline(length, data, sink, plan);
  return pipeline.run(count);
}

Failure stream_pipe(DataStream& source, CodedSink& sink, std::size_t sliceBytes,
                    std::uint64_t& length) {
  const std::size_t slice = std::max<std::size_t>(4, sliceBytes / 4 * 4);
  const std::unique_ptr<std::byte[]> data(new (std::nothrow) std::byte[slice]);
  if (!data) return Failure::read;

  std::byte header[kHeaderBytes];
  const std::ptrdiff_t headerBytes = fill(source, header);
  if (headerBytes < 0) return Failure::read;
  const bool whole = headerBytes == static_cast<std::ptrdiff_t>(kHeaderBytes);
  std::uint64_t total = 0;  // data bytes read
  auto next = [&]() -> std::ptrdiff_t {
    if (!whole) return 0;
    const std::ptrdiff_t got = fill(
        source,
        {data.get(), static_cast<std::size_t>(std::min<std::uint64_t>(slice, kSourceCap - total))});
    if (got > 0) total += static_cast<std::uint64_t>(got);
    return got;
  };
  std::ptrdiff_t got = next();
  if (got < 0) return Failure::read;
  if (const Failure f = sink.open(); f != Failure::none) return f;

  // The library's converter codes the data in order and writes the silence and the tail; the
  // sink takes its bytes in order.
  std::uint64_t at = 0;
  StreamConvert convert(
      [&](std::span<const std::uint8_t> bytes) {
        const bool ok = sink.write_at(at, bytes);
        at += bytes.size();
        return ok;
      },
      slice / 4 * kSlicesPerWrite);
  // A full slice may have more after it; the last one is short (or empty).
  for (;;) {
    if (!convert.take({data.get(), static_cast<std::size_t>(got)})) return Failure::write;
    if (static_cast<std::size_t>(got) < slice) break;
    got = next();
    if (got < 0) return Failure::read;
  }
  length = whole ? kHeaderBytes + total : static_cast<std::uint64_t>(headerBytes);
  return convert.finish(length) ? Failure::none : Failure::write;
}

std::size_t slice_bytes_for(unsigned threads) noexcept {
  // Each thread holds two slices and the coded bytes of kSlicesPerWrite slices for each: four
  // slices' worth.
  constexpr std::size_t kBudget = 8 << 20;
  constexpr std::size_t kUnit = 16 << 10;
  const std::size_t perThread = 2 * (1 + kSlicesPerWrite / 4);
  const std::size_t fit = kBudget / (perThread * std::max(threads, 1u)) / kUnit * kUnit;
  return std::clamp<std::size_t>(fit, kUnit, 128 << 10);
}

}  // namespace adp
