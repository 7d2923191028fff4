// The shaped search: its weighted measure against a plain model, the never-worse guard by that
// measure, the same bytes on any thread count streamed or in memory, memory that does not grow
// with the source, and the settings it refuses.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/search.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals.h"
#include "streamed.h"

// Every allocation of this program counted: the bytes live and the most live at once since the
// test last asked, so that a test sees what the search holds.
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t kHeader = 16;  // keeps malloc's alignment
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = liveBytes.fetch_add(n) + n;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  liveBytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

std::vector<std::uint8_t> coded(const std::vector<std::uint8_t>& data, adp::Shape shape,
                                std::size_t width = adp::kDefaultSearch) {
  std::vector<std::uint8_t> out(data.size() / 4);
  adp::SearchOptions o;
  o.width = width;
  o.shape = shape;
  adp::search_encode(out, as_bytes(data), o);
  return out;
}

// The static shape's measure written out: the decoded stream's errors e, e[n] + 0.5 e[n - 1]
// squared and summed.
double plain_static(const std::vector<std::uint8_t>& stream,
                    const std::vector<std::uint8_t>& data) {
  const std::vector<std::int16_t> levels = adp::decode(stream);
  double sum = 0, before = 0;
  for (std::size_t n = 0; n < 2 * stream.size(); ++n) {
    const double e = adp::sample_at(as_bytes(data), n) - adp::sample_of(levels[n]);
    sum += (e + 0.5 * before) * (e + 0.5 * before);
    before = e;
  }
  return sum;
}

double plain_error(const std::vector<std::uint8_t>& stream, const std::vector<std::uint8_t>& data) {
  const std::vector<std::int16_t> levels = adp::decode(stream);
  double sum = 0;
  for (std::size_t n = 0; n < 2 * stream.size(); ++n) {
    const double e = adp::sample_at(as_bytes(data), n) - adp::sample_of(levels[n]);
    sum += e * e;
  }
  return sum;
}

TEST(Shape, MeasureMatchesAPlainModel) {
  const std::vector<std::uint8_t> data = signals::to_bytes(signals::music(6000, 3));
  std::vector<std::uint8_t> greedy(data.size() / 4 + 7);  // past the data: silence
  adp::encode(greedy, as_bytes(data));
  for (const auto& stream : {greedy, coded(data, adp::Shape::kNone)}) {
    EXPECT_NEAR(adp::shaped_error(stream, as_bytes(data), adp::Shape::kStatic),
                plain_static(stream, data), 1e-9 * plain_static(stream, data));
    EXPECT_EQ(adp::shaped_error(stream, as_bytes(data), adp::Shape::kNone),
              plain_error(stream, data));
  }
}

// Each shape's stream is a whole stream of the right length, never worse than adpenc's by the
// shape's own measure, and better than the plain search's by it (what the shaping is for),
// while no shape's stream is the plain search's.
TEST(Shape, NeverWorseThanGreedyAndBetterThanThePlainSearchByItsMeasure) {
  const std::vector<std::uint8_t> cases[] = {
      signals::to_bytes(signals::music(60000, 7)),
      signals::to_bytes(signals::music(30000, 11, 2000)),
  };
  for (const auto& data : cases) {
    std::vector<std::uint8_t> greedy(data.size() / 4);
    adp::encode(greedy, as_bytes(data));
    const std::vector<std::uint8_t> plain = coded(data, adp::Shape::kNone);
    for (const adp::Shape shape : {adp::Shape::kStatic, adp::Shape::kDynamic}) {
      SCOPED_TRACE(static_cast<int>(shape));
      const std::vector<std::uint8_t> shaped = coded(data, shape);
      ASSERT_EQ(shaped.size(), greedy.size());
      EXPECT_EQ(adp::decode(shaped).size(), 2 * shaped.size());
      EXPECT_NE(shaped, plain);
      const double mine = adp::shaped_error(shaped, as_bytes(data), shape);
      EXPECT_LE(mine, adp::shaped_error(greedy, as_bytes(data), shape));
      EXPECT_LT(mine, adp::shaped_error(plain, as_bytes(data), shape));
    }
  }
}

using fixtures::Streamed;

// The file through a SearchStream fed `piece` bytes at a time.
Streamed streamed(const std::vector<std::uint8_t>& data, const adp::SearchOptions& o,
                  std::size_t piece) {
  return fixtures::streamed(as_bytes(data), adp::kHeaderBytes + data.size(), o, piece);
}

// The coded pairs of a file of `data` (the rest is the 0x00 tail).
std::size_t pairs_of(const std::vector<std::uint8_t>& data) {
  return adp::coded_bytes(adp::layout_for(adp::kHeaderBytes + data.size()));
}

// The guard weighs the whole stream, per state: of the four ways to take each state's codes
// from the shaped stream or adpenc's, the file is the one of least weighted error by
// shaped_error (the shaped codes where they tie), so never worse than adpenc's. Where the
// shaped search loses (a fading full-scale square at half the rate, weighted by its own LPC),
// it keeps adpenc's codes for that state; the table reaches both.
TEST(Shape, GuardTakesTheLeastWeightedOfTheFourWaysPerState) {
  // A full-scale square at half the rate fading to silence.
  std::vector<std::int16_t> square(4000), sine(8000);
  for (std::size_t n = 0; n < square.size(); ++n) {
    const double fade = 1 - static_cast<double>(n) / static_cast<double>(square.size());
    square[n] = static_cast<std::int16_t>(std::lround((n % 2 ? 32767 : -32768) * fade));
  }
  for (std::size_t n = 0; n < sine.size(); ++n) {
    sine[n] = static_cast<std::int16_t>(3000 * std::sin(static_cast<double>(n) / 300));
  }
  const struct {
    std::string name;
    std::vector<std::uint8_t> data;
    adp::Shape shape;
    std::size_t width, segment;
  } cases[] = {
      {"square", signals::to_bytes(square), adp::Shape::kDynamic, 12, adp::kSegmentSamples},
      {"square static", signals::to_bytes(square), adp::Shape::kStatic, 12, adp::kSegmentSamples},
      {"slow sine, width 1", signals::to_bytes(sine), adp::Shape::kDynamic, 1,
       adp::kSegmentSamples},
      {"music in segments", signals::to_bytes(signals::music(24000, 5)), adp::Shape::kDynamic, 12,
       1500},
      {"random bytes", signals::random_bytes(6001, 3), adp::Shape::kStatic, 4, 1000},
  };
  std::size_t greedyStates = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adp::SearchOptions o;
    o.shape = c.shape;
    o.width = c.width;
    o.segment = c.segment;
    o.threads = 2;
    const Streamed r = streamed(c.data, o, 1000);
    const std::size_t pairs = pairs_of(c.data);
    std::vector<std::uint8_t> greedy(r.greedy.size());
    adp::convert(greedy, as_bytes(c.data), 1);
    ASSERT_TRUE(r.greedy == greedy);
    for (std::size_t k = pairs; k < r.file.size(); ++k) ASSERT_EQ(r.file[k], 0);
    const std::span<const std::uint8_t> coded = std::span(r.searched).first(pairs);
    double cost[2][2];
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        std::vector<std::uint8_t> way(coded.begin(), coded.end());
        for (std::size_t k = 0; k < pairs; ++k) {
          way[k] = static_cast<std::uint8_t>(((a ? greedy[k] : way[k]) & 0x0F) |
                                             ((b ? greedy[k] : way[k]) & 0xF0));
        }
        cost[a][b] = adp::shaped_error(way, as_bytes(c.data), c.shape);
      }
    }
    const int a = r.result.greedyMask & 0x0F ? 1 : 0;
    const int b = r.result.greedyMask & 0xF0 ? 1 : 0;
    EXPECT_EQ(r.result.greedyMask & ~0xFF, 0);
    EXPECT_EQ(r.result.report.greedyStates, static_cast<std::size_t>(a + b));
    for (const double other : {cost[0][0], cost[0][1], cost[1][0], cost[1][1]}) {
      EXPECT_LE(cost[a][b], other);
    }
    if (a + b > 0) {
      EXPECT_LT(cost[a][b], cost[0][0]);
    }
    EXPECT_LE(adp::shaped_error(std::span(r.file).first(pairs), as_bytes(c.data), c.shape),
              cost[1][1]);
    greedyStates += static_cast<std::size_t>(a + b);
  }
  EXPECT_GT(greedyStates, 0u);
}

// The bytes depend on the source and the options alone: SearchStream fed in pieces on 1, 2, 4
// and 15 threads writes search_encode's file with adpenc's layout, for one segment, for
// several of the default length, and for many short ones.
TEST(Shape, TheSameFileOnAnyThreadsStreamedOrInMemory) {
  const struct {
    std::string name;
    std::vector<std::uint8_t> data;
    adp::Shape shape;
    std::size_t segment;
  } cases[] = {
      {"one segment", signals::to_bytes(signals::music(20001, 4)), adp::Shape::kDynamic,
       adp::kSegmentSamples},
      // Pairs past two whole segments of the default length.
      {"three segments",
       signals::to_bytes(signals::music(4 * adp::kShapedSegmentSamples + 3001, 6)),
       adp::Shape::kDynamic, adp::kSegmentSamples},
      {"short segments", signals::to_bytes(signals::music(30001, 8)), adp::Shape::kStatic, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adp::SearchOptions o;
    o.shape = c.shape;
    o.segment = c.segment;
    std::vector<std::uint8_t> memory(pairs_of(c.data));
    adp::search_encode(memory, as_bytes(c.data), o);
    for (const unsigned threads : {1u, 2u, 4u, 15u}) {
      SCOPED_TRACE(threads);
      o.threads = threads;
      const Streamed r = streamed(c.data, o, threads == 2 ? c.data.size() : 777);
      std::vector<std::uint8_t> file(memory);
      file.resize(r.file.size(), 0);
      EXPECT_TRUE(r.file == file);
    }
    o.threads = 15;
    std::vector<std::uint8_t> again(memory.size());
    adp::search_encode(again, as_bytes(c.data), o);
    EXPECT_TRUE(again == memory);
  }
}

// A source made as it is taken, so that the test holds none of it.
class Tune {
 public:
  std::span<const std::byte> next(std::size_t samples) {
    bytes_.resize(2 * samples);
    for (std::size_t i = 0; i < samples; ++i, ++n_) {
      const auto t = static_cast<double>(n_);
      const auto v = static_cast<std::int16_t>(8000 * std::sin(t * 0.05) +
                                               3000 * std::sin(t * 0.71 + std::sin(t * 0.001)));
      bytes_[2 * i] = static_cast<std::byte>(static_cast<std::uint16_t>(v) & 0xFF);
      bytes_[2 * i + 1] = static_cast<std::byte>(static_cast<std::uint16_t>(v) >> 8);
    }
    return bytes_;
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t n_ = 0;
};

// The shaped search holds no more of a long source than of its start: past the windows of
// segments in flight, the most bytes allocated at once while the next 300,000 samples are coded
// (and the stream ends) are within a quarter of a byte a sample of the most while the first
// 100,000 were, where holding those samples alone would take two bytes each. On one thread,
// whose buffers are all in use by then; more threads each add a worker's, which do not grow
// with the source either.
TEST(Shape, MemoryDoesNotGrowWithTheSource) {
  constexpr std::size_t kFirst = 100'000;
  constexpr std::size_t kSamples = 4 * kFirst;
  adp::SearchOptions o;
  o.shape = adp::Shape::kDynamic;
  o.segment = 1024;
  o.threads = 1;
  std::size_t coded = 0;
  std::size_t first = 0;
  const std::size_t before = liveBytes.load();
  peakBytes = before;
  {
    adp::SearchStream stream(
        o,
        [&](std::span<const std::uint8_t> b) {
          coded += b.size();
          return true;
        },
        [](std::span<const std::uint8_t>) { return true; });
    Tune tune;
    for (std::size_t at = 0; at < kSamples; at += 2000) {
      if (at == kFirst) {
        first = peakBytes.load() - before;
        peakBytes = liveBytes.load();
      }
      ASSERT_TRUE(stream.take(tune.next(2000)));
    }
    const adp::SearchStream::Result r = stream.finish(adp::kHeaderBytes + 2 * kSamples);
    EXPECT_TRUE(r.complete);
    // No full tail, whose buffers the plain search takes for a while.
    EXPECT_EQ(r.report.fullTails, 0u);
  }
  const std::size_t rest = peakBytes.load() - before;
  EXPECT_EQ(coded, adp::layout_for(adp::kHeaderBytes + 2 * kSamples).fileBytes);
  EXPECT_GT(first, 0u);
  EXPECT_LT(rest, first + (kSamples - kFirst) / 4) << first;
}

TEST(Shape, RefusesTheExactSearchAndOneState) {
  const std::vector<std::uint8_t> data = signals::to_bytes(signals::music(2000, 1));
  std::vector<std::uint8_t> out(data.size() / 4);
  adp::SearchOptions o;
  o.shape = adp::Shape::kStatic;
  o.exact = true;
  EXPECT_THROW(adp::search_encode(out, as_bytes(data), o), std::invalid_argument);
  o.exact = false;
  std::vector<std::int16_t> samples(100, 5);
  std::vector<std::uint8_t> codes(100);
  EXPECT_THROW(adp::search_state(codes, samples, o), std::invalid_argument);
  // Width 0 is adpenc's stream, shaped or not.
  o.width = 0;
  std::vector<std::uint8_t> greedy(out.size());
  adp::encode(greedy, as_bytes(data));
  adp::search_encode(out, as_bytes(data), o);
  EXPECT_EQ(out, greedy);
}

}  // namespace
