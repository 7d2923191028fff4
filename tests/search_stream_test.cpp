// The searching coder as the data comes (adp::SearchStream) against adp_convert with
// search_encode as its coder over the whole source in memory: the same file, byte for byte, for
// any piece size, thread count, segment length, width and source length.
#include <adp/adpcm.h>
#include <adp/file.h>
#include <adp/search.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals.h"

namespace {

// A source file: 44 header bytes then the data.
std::vector<std::uint8_t> source_of(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> s(adp::kHeaderBytes + data.size(), 0x5A);
  std::copy(data.begin(), data.end(), s.begin() + adp::kHeaderBytes);
  return s;
}

std::vector<std::uint8_t> in_memory(const std::vector<std::uint8_t>& source,
                                    const adp::SearchOptions& o, adp::SearchReport& report) {
  return adp::adp_convert_source(std::as_bytes(std::span(source)),
                                 [&](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                                   report = adp::search_encode(dst, src, o);
                                 });
}

// The file through a SearchStream fed `piece` bytes at a time, the greedy stream's nibbles
// taken where finish says.
std::vector<std::uint8_t> streamed(const std::vector<std::uint8_t>& source,
                                   const adp::SearchOptions& o, std::size_t piece,
                                   adp::SearchStream::Result& result) {
  std::vector<std::uint8_t> searched;
  std::vector<std::uint8_t> greedy;
  adp::SearchStream stream(
      o,
      [&](std::span<const std::uint8_t> b) {
        searched.insert(searched.end(), b.begin(), b.end());
        return true;
      },
      [&](std::span<const std::uint8_t> b) {
        greedy.insert(greedy.end(), b.begin(), b.end());
        return true;
      });
  const auto data = adp::source_data(std::as_bytes(std::span(source)));
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(stream.take(data.subspan(at, std::min(piece, data.size() - at))));
  }
  result = stream.finish(source.size());
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(searched.size(), greedy.size());
  for (std::size_t k = 0; k < searched.size() && k < greedy.size(); ++k) {
    searched[k] = static_cast<std::uint8_t>((searched[k] & ~result.greedyMask) |
                                            (greedy[k] & result.greedyMask));
  }
  return searched;
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> data;
};

std::vector<Case> cases() {
  std::vector<Case> t;
  t.push_back({"music", signals::to_bytes(signals::music(12011, 7))});
  t.push_back({"loud music", signals::to_bytes(signals::music(8000, 8, 30000))});
  t.push_back({"random bytes", signals::random_bytes(9001, 11)});
  t.push_back({"silence", std::vector<std::uint8_t>(6000, 0)});
  t.push_back({"one sample", {0x34, 0x12}});
  t.push_back({"one byte", {0x80}});
  t.push_back({"three bytes", {0x80, 0x7F, 0x11}});
  t.push_back({"no data", {}});
  return t;
}

// A few loud samples, then quiet: on short sources the search's codes can be the closer
// overall yet not after the first samples, where the guard keeps the greedy codes.
std::vector<std::uint8_t> loud_start(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int16_t> x(20 + rng() % 60);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const int v =
        i < 8 ? static_cast<int>(rng() % 65536) - 32768 : static_cast<int>(rng() % 200) - 100;
    x[i] = static_cast<std::int16_t>(v);
  }
  return signals::to_bytes(x);
}

// Tallies of what the stream met, so that the table is known to reach the guard's greedy
// codes and the repairs.
struct Seen {
  std::size_t greedyMasks = 0;
  std::size_t repairs = 0;
};

void expect_same(const std::vector<std::uint8_t>& source, const adp::SearchOptions& o, Seen& seen) {
  adp::SearchReport report;
  const std::vector<std::uint8_t> want = in_memory(source, o, report);
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{3}}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    adp::SearchStream::Result r;
    const std::vector<std::uint8_t> got = streamed(source, o, piece, r);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(r.report.greedyStates, report.greedyStates);
    EXPECT_EQ(r.report.repairedSegments, report.repairedSegments);
    EXPECT_EQ(r.report.fullTails, report.fullTails);
    EXPECT_EQ(r.report.forcedFixes, report.forcedFixes);
    if (r.greedyMask) ++seen.greedyMasks;
    seen.repairs += r.report.repairedSegments;
  }
}

TEST(SearchStream, SameFileAsTheSearchInMemory) {
  Seen seen;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> source = source_of(c.data);
    for (const std::size_t segment : {std::size_t{1000}, std::size_t{999}, std::size_t{0}}) {
      for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE("segment " + std::to_string(segment) + " threads " + std::to_string(threads));
        adp::SearchOptions o;
        o.segment = segment;
        o.threads = threads;
        expect_same(source, o, seen);
      }
    }
  }
}

TEST(SearchStream, SameFileWhereSegmentsAreRepaired) {
  // Segments of 10 at width 1 on random bytes falling silent: some miss their joining state, so
  // that the next is searched again from where they did end.
  Seen seen;
  adp::SearchOptions o;
  o.segment = 10;
  o.width = 1;
  o.threads = 3;
  std::vector<std::uint8_t> data = signals::random_bytes(8000, 1);
  data.resize(16000, 0);
  expect_same(source_of(data), o, seen);
  EXPECT_GT(seen.repairs, 0u);
}

TEST(SearchStream, SameFileWhereTheGuardKeepsGreedyCodes) {
  Seen seen;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    for (const std::size_t width : {1u, 2u, 3u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " width " + std::to_string(width));
      adp::SearchOptions o;
      o.width = width;
      o.threads = 2;
      expect_same(source_of(loud_start(seed)), o, seen);
    }
  }
  EXPECT_GT(seen.greedyMasks, 0u);
}

TEST(SearchStream, SameFileAtLengthsAroundSegmentEnds) {
  // Where a segment ends, whether another follows and how far the last join reaches depend on
  // the length alone: lengths whose pair counts fall just either side of segment ends.
  Seen seen;
  constexpr std::size_t kSegment = 1500;
  const auto music = signals::to_bytes(signals::music(3 * 2 * kSegment + 4000, 5));
  for (const std::size_t pairs : {kSegment, 2 * kSegment, 3 * kSegment}) {
    for (int d = -9; d <= 9; d += 3) {
      // The file has length / 4 + 10 bytes, all coded while the data reach that far.
      const std::size_t length = static_cast<std::size_t>(4 * (static_cast<int>(pairs) - 10) + d);
      SCOPED_TRACE(length);
      const std::vector<std::uint8_t> data(
          music.begin(), music.begin() + static_cast<std::ptrdiff_t>(length - adp::kHeaderBytes));
      for (const unsigned threads : {1u, 3u}) {
        adp::SearchOptions o;
        o.segment = kSegment;
        o.width = 4;
        o.threads = threads;
        expect_same(source_of(data), o, seen);
      }
    }
  }
}

TEST(SearchStream, ExactSearchTheSameAsInMemory) {
  Seen seen;
  const auto data = signals::to_bytes(signals::music(2501, 3));
  adp::SearchOptions o;
  o.exact = true;
  o.segment = 700;
  o.threads = 3;
  expect_same(source_of(data), o, seen);
}

TEST(SearchStream, StopsWhereThePutRefusesAndRefusesNoSearch) {
  const auto source = source_of(signals::to_bytes(signals::music(20000, 1)));
  adp::SearchOptions o;
  o.segment = 1000;
  o.threads = 2;
  std::size_t calls = 0;
  adp::SearchStream stream(
      o,
      [&](std::span<const std::uint8_t>) {
        ++calls;
        return false;
      },
      [](std::span<const std::uint8_t>) { return true; });
  const auto data = adp::source_data(std::as_bytes(std::span(source)));
  bool taken = true;
  for (std::size_t at = 0; at < data.size() && taken; at += 1000) {
    taken = stream.take(data.subspan(at, std::min<std::size_t>(1000, data.size() - at)));
  }
  EXPECT_FALSE(stream.finish(source.size()).complete);
  EXPECT_EQ(calls, 1u);
  // The data taken must be the source's that finish is told of.
  adp::SearchStream other(
      o, [](std::span<const std::uint8_t>) { return true; },
      [](std::span<const std::uint8_t>) { return true; });
  EXPECT_TRUE(other.take(data.first(100)));
  EXPECT_FALSE(other.finish(source.size()).complete);

  o.width = 0;
  EXPECT_THROW(adp::SearchStream(o, nullptr, nullptr), std::invalid_argument);
  o.width = adp::kMaxSearch + 1;
  EXPECT_THROW(adp::SearchStream(o, nullptr, nullptr), std::invalid_argument);
}

}  // namespace
