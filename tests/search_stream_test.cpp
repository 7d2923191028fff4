// The searching coder (adp::SearchStream; search_encode runs the same search over data in
// memory) checked by what its file must be rather than against another coder: adpenc's layout
// and greedy codes from the plain model (tests/support/model.h), the never-worse guard decided
// by the plain decoder's errors, a segment's codes fixed by its own samples and joins alone (so
// by neither where the source ends nor what lies beyond them), and the same bytes for any
// thread count and piece size, in memory or streamed.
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

#include "decoder_model.h"
#include "model.h"
#include "signals.h"
#include "streamed.h"

namespace {

// Samples of one state either side of a segment boundary whose search fixes the state the
// stream passes there (docs/search.md).
constexpr std::size_t kJoin = 1024;

// A source file: 44 header bytes then the data.
std::vector<std::uint8_t> source_of(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> s(adp::kHeaderBytes + data.size(), 0x5A);
  std::copy(data.begin(), data.end(), s.begin() + adp::kHeaderBytes);
  return s;
}

using fixtures::Streamed;

// The file through a SearchStream fed `piece` bytes at a time.
Streamed streamed(const std::vector<std::uint8_t>& source, const adp::SearchOptions& o,
                  std::size_t piece) {
  return fixtures::streamed(adp::source_data(std::as_bytes(std::span(source))), source.size(), o,
                            piece);
}

std::vector<std::uint8_t> in_memory(const std::vector<std::uint8_t>& source,
                                    const adp::SearchOptions& o, adp::SearchReport& report) {
  return adp::convert_source(std::as_bytes(std::span(source)),
                             [&](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                               report = adp::search_encode(dst, src, o);
                             });
}

// Squared error of each state's playback, by the plain decoder, against the source's whole
// samples: over all of them and from the state's 17th sample on.
struct Errors {
  std::uint64_t all[2] = {0, 0};
  std::uint64_t steady[2] = {0, 0};
};

Errors errors_of(const std::vector<std::uint8_t>& codes, const std::vector<std::uint8_t>& data) {
  Errors e;
  const model::Decoded d = model::decode_bytes(codes);
  const std::size_t whole = std::min(data.size() / 2, d.levels.size());
  for (std::size_t n = 0; n < whole; ++n) {
    const int source = static_cast<short>(data[2 * n] | data[2 * n + 1] << 8);
    const std::int64_t miss = source - (d.levels[n] * 128 - 32704);
    e.all[n % 2] += static_cast<std::uint64_t>(miss * miss);
    if (n / 2 >= 16) e.steady[n % 2] += static_cast<std::uint64_t>(miss * miss);
  }
  return e;
}

std::uint8_t nibble(std::uint8_t byte, std::size_t state) {
  return static_cast<std::uint8_t>(state == 0 ? byte & 15 : byte >> 4);
}

// Tallies of what the cases met, so that a table is known to reach the guard's greedy codes
// and the repairs.
struct Seen {
  std::size_t greedyStates = 0;
  std::size_t repairs = 0;
};

// What the file of `source` must be, whatever the search found, and the same file on other
// thread counts and piece sizes, and from search_encode in memory.
void expect_properties(const std::vector<std::uint8_t>& source, adp::SearchOptions o, Seen& seen) {
  const Streamed r = streamed(source, o, std::size_t{1} << 20);
  const std::vector<std::uint8_t> data(
      source.begin() +
          static_cast<std::ptrdiff_t>(std::min<std::size_t>(source.size(), adp::kHeaderBytes)),
      source.end());
  // adpenc's file, from the model: the greedy stream is it, and the file has its length and
  // its 0x00 tail past the coded pairs.
  const std::vector<std::uint8_t> model = model::model_file(source);
  ASSERT_EQ(r.file.size(), model.size());
  EXPECT_TRUE(r.greedy == model);
  const std::size_t coded = std::min(model.size(), (data.size() + 1) / 2);
  for (std::size_t k = coded; k < r.file.size(); ++k) ASSERT_EQ(r.file[k], 0) << k;
  // Each state: its searched codes where they are at least as close to the source overall and
  // in the steady part, else adpenc's, and so never worse.
  const Errors searched = errors_of(r.searched, data);
  const Errors greedy = errors_of(model, data);
  const Errors file = errors_of(r.file, data);
  for (std::size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE("state " + std::to_string(p));
    const bool keep = searched.all[p] <= greedy.all[p] && searched.steady[p] <= greedy.steady[p];
    const auto bits = static_cast<std::uint8_t>(p == 0 ? 0x0F : 0xF0);
    EXPECT_EQ((r.result.greedyMask & bits) == 0, keep);
    for (std::size_t k = 0; k < r.file.size(); ++k) {
      ASSERT_EQ(nibble(r.file[k], p), nibble(keep ? r.searched[k] : model[k], p)) << k;
    }
    EXPECT_LE(file.all[p], greedy.all[p]);
    EXPECT_LE(file.steady[p], greedy.steady[p]);
    if (!keep) ++seen.greedyStates;
  }
  EXPECT_EQ(r.result.report.greedyStates, static_cast<std::size_t>(!!(r.result.greedyMask & 0x0F)) +
                                              !!(r.result.greedyMask & 0xF0));
  seen.repairs += r.result.report.repairedSegments;
  // The bytes and what the search did depend on the source and the options alone.
  const auto same = [&](const std::vector<std::uint8_t>& got, const adp::SearchReport& report) {
    EXPECT_TRUE(got == r.file);
    EXPECT_EQ(report.repairedSegments, r.result.report.repairedSegments);
    EXPECT_EQ(report.fullTails, r.result.report.fullTails);
    EXPECT_EQ(report.forcedFixes, r.result.report.forcedFixes);
    EXPECT_EQ(report.greedyStates, r.result.report.greedyStates);
  };
  const unsigned threads = o.threads;
  for (const unsigned t : {1u, 3u, 8u}) {
    if (t == threads) continue;
    SCOPED_TRACE("threads " + std::to_string(t));
    o.threads = t;
    for (const std::size_t piece : {std::size_t{4093}, std::size_t{3}}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      const Streamed again = streamed(source, o, piece);
      same(again.file, again.result.report);
    }
    adp::SearchReport report;
    const std::vector<std::uint8_t> memory = in_memory(source, o, report);
    same(memory, report);
  }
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

TEST(SearchStream, AdpencsLayoutNeverWorseAndTheSameOnAnyThreads) {
  Seen seen;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> source = source_of(c.data);
    for (const std::size_t segment : {std::size_t{1000}, std::size_t{999}, std::size_t{0}}) {
      SCOPED_TRACE("segment " + std::to_string(segment));
      adp::SearchOptions o;
      o.segment = segment;
      o.threads = 2;
      expect_properties(source, o, seen);
    }
  }
}

TEST(SearchStream, PropertiesHoldWhereSegmentsAreRepaired) {
  // Segments of 10 at width 1 on random bytes falling silent: some miss their joining state, so
  // that the next is searched again from where they did end.
  Seen seen;
  adp::SearchOptions o;
  o.segment = 10;
  o.width = 1;
  o.threads = 3;
  std::vector<std::uint8_t> data = signals::random_bytes(8000, 1);
  data.resize(16000, 0);
  expect_properties(source_of(data), o, seen);
  EXPECT_GT(seen.repairs, 0u);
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

TEST(SearchStream, TheGuardKeepsGreedyCodesExactlyWhereTheSearchIsWorse) {
  Seen seen;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    for (const std::size_t width : {1u, 2u, 3u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " width " + std::to_string(width));
      adp::SearchOptions o;
      o.width = width;
      o.threads = 2;
      expect_properties(source_of(loud_start(seed)), o, seen);
    }
  }
  EXPECT_GT(seen.greedyStates, 0u);
}

TEST(SearchStream, PropertiesHoldAtLengthsAroundSegmentEnds) {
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
      adp::SearchOptions o;
      o.segment = kSegment;
      o.width = 4;
      o.threads = 3;
      expect_properties(source_of(data), o, seen);
    }
  }
}

TEST(SearchStream, ExactSearchPropertiesHold) {
  Seen seen;
  const auto data = signals::to_bytes(signals::music(2501, 3));
  adp::SearchOptions o;
  o.exact = true;
  o.segment = 700;
  o.threads = 3;
  expect_properties(source_of(data), o, seen);
}

// A segment's codes follow from the samples it codes and the two joins' alone: other samples
// elsewhere, and where the source ends past its last join, change none of them (while no
// segment before had to be repaired).
TEST(SearchStream, ASegmentsCodesDependOnItsSamplesAndJoinsAlone) {
  constexpr std::size_t kSegment = 3000;
  adp::SearchOptions o;
  o.segment = kSegment;
  o.width = 6;
  o.threads = 3;
  // Pairs of state samples: pair k is data bytes 4k to 4k + 3.
  const std::vector<std::uint8_t> base = signals::to_bytes(signals::music(2 * 6 * kSegment, 21));
  const std::vector<std::uint8_t> other = signals::to_bytes(signals::music(2 * 6 * kSegment, 22));
  const Streamed ref = streamed(source_of(base), o, std::size_t{1} << 20);
  ASSERT_EQ(ref.result.report.repairedSegments, 0u);
  for (const std::size_t j : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE("segment " + std::to_string(j));
    const std::size_t from = j * kSegment;
    const std::size_t to = (j + 1) * kSegment;
    const std::size_t lo = from > kJoin ? from - kJoin : 0;
    const std::size_t hi = to + kJoin;
    // Everything but the segment and its joins from another piece of music.
    std::vector<std::uint8_t> mixed = other;
    std::copy(base.begin() + static_cast<std::ptrdiff_t>(4 * lo),
              base.begin() + static_cast<std::ptrdiff_t>(4 * hi),
              mixed.begin() + static_cast<std::ptrdiff_t>(4 * lo));
    const Streamed r = streamed(source_of(mixed), o, std::size_t{1} << 20);
    ASSERT_EQ(r.result.report.repairedSegments, 0u);
    std::size_t differ = 0;
    for (std::size_t k = 0; k < r.searched.size(); ++k) differ += r.searched[k] != ref.searched[k];
    EXPECT_GT(differ, 0u);  // the rest did change
    for (std::size_t k = from; k < to; ++k) ASSERT_EQ(r.searched[k], ref.searched[k]) << k;
    // The source cut just past the segment's end join: the last segment is another.
    const std::vector<std::uint8_t> cut(base.begin(),
                                        base.begin() + static_cast<std::ptrdiff_t>(4 * hi + 2));
    const Streamed shorter = streamed(source_of(cut), o, 4093);
    for (std::size_t k = 0; k < to; ++k) ASSERT_EQ(shorter.searched[k], ref.searched[k]) << k;
  }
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
