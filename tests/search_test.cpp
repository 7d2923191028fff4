// The searching coder: the exact search against an exhaustive one, the default search against the
// exact one, never worse than the greedy coder, the same bytes on any number of threads, and
// the same stream as adpenc's with no search at all.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>
#include <adp/search.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "model.h"
#include "signals.h"

namespace {

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

// Squared error of a coded stream's playback against the source's whole samples, for each coder
// state, over all of them and from each state's 17th sample on. The stream is played by the
// shared decoder, as a player plays it.
struct Errors {
  std::uint64_t all[2] = {0, 0};
  std::uint64_t steady[2] = {0, 0};
};

Errors errors_of(const std::vector<std::uint8_t>& coded, const std::vector<std::uint8_t>& data) {
  Errors e;
  const std::vector<std::int16_t> levels = adp::decode(coded);
  const std::size_t samples = std::min(data.size() / 2, levels.size());
  for (std::size_t n = 0; n < samples; ++n) {
    const std::int64_t src = adp::sample_at(as_bytes(data), n);
    const std::int64_t dec = adp::sample_of(levels[n]);
    const auto sq = static_cast<std::uint64_t>((src - dec) * (src - dec));
    e.all[n % 2] += sq;
    if (n >= adp::kSteadyFrom) e.steady[n % 2] += sq;
  }
  return e;
}

std::vector<std::uint8_t> searched(const std::vector<std::uint8_t>& data, std::size_t width,
                                   bool parallel = true) {
  std::vector<std::uint8_t> out((data.size() + 1) / 2);
  adp::SearchOptions o;
  o.width = width;
  o.threads = parallel ? 2 : 1;
  adp::search_encode(out, as_bytes(data), o);
  return out;
}

std::vector<std::int16_t> sweep(std::size_t n, double gain) {
  std::vector<std::int16_t> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    phase += 6.283185307179586 *
             (20.0 + 11000.0 * static_cast<double>(i) / static_cast<double>(n)) / 22050.0;
    out[i] = static_cast<std::int16_t>(std::lround(gain * std::sin(phase)));
  }
  return out;
}

std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed, double sigma) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, sigma);
  std::vector<std::int16_t> out(n);
  for (auto& s : out)
    s = static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, d(rng)))));
  return out;
}

// Near silence broken by loud tone bursts that start at full strength and die away, as in
// speech: the best codes climb the step index before each onset, at a cost in error that a
// margin taken from the quiet before it would not allow.
std::vector<std::int16_t> bursts(std::size_t n) {
  std::mt19937 rng(17);
  std::normal_distribution<double> quiet(0.0, 25.0);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = i % 500;
    const double t = static_cast<double>(at) - 300;
    const double v =
        at < 300 ? quiet(rng)
                 : 20000 * std::exp(-t / 120) * std::cos(6.283185307179586 * 1500 * t / 22050);
    out[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return out;
}

// Clicks: silence with single full-scale samples and steps, the hardest thing for the coder.
std::vector<std::int16_t> transients(std::size_t n) {
  std::vector<std::int16_t> out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 997 < 300) out[i] = 12000;
    if (i % 1499 == 0) out[i] = -32768;
    if (i % 2003 == 7) out[i] = 32767;
  }
  return out;
}

struct Signal {
  const char* name;
  std::vector<std::uint8_t> data;  // the bytes after the header
};

std::vector<Signal> signal_table() {
  std::vector<Signal> t;
  t.push_back({"silence", signals::to_bytes(std::vector<std::int16_t>(3000, 0))});
  t.push_back({"music", signals::to_bytes(signals::music(30000, 7))});
  t.push_back({"loud music", signals::to_bytes(signals::music(20000, 8, 30000))});
  t.push_back({"sweep", signals::to_bytes(sweep(20000, 12000))});
  t.push_back({"full-scale sweep", signals::to_bytes(sweep(12000, 32767))});
  t.push_back({"noise", signals::to_bytes(noise(20000, 3, 3000))});
  t.push_back({"transients", signals::to_bytes(transients(20000))});
  t.push_back({"random bytes", signals::random_bytes(9001, 11)});
  t.push_back({"one sample", {0x34, 0x12}});
  t.push_back({"one byte", {0x80}});
  return t;
}

TEST(Search, NeverWorseThanGreedyOverallOrSteady) {
  for (const Signal& s : signal_table()) {
    SCOPED_TRACE(s.name);
    std::vector<std::uint8_t> greedy((s.data.size() + 1) / 2);
    adp::encode(greedy, as_bytes(s.data));
    const Errors g = errors_of(greedy, s.data);
    for (const std::size_t width : {1u, 16u}) {
      SCOPED_TRACE(width);
      const Errors e = errors_of(searched(s.data, width), s.data);
      for (int parity = 0; parity < 2; ++parity) {
        EXPECT_LE(e.all[parity], g.all[parity]);
        EXPECT_LE(e.steady[parity], g.steady[parity]);
      }
    }
  }
}

TEST(Search, GainsClearlyOnRealLookingAudio) {
  // The point of searching: on music and noise the default beam cuts the steady error by far
  // more than a fluke would (3 dB is a factor of 2).
  const std::vector<std::uint8_t> cases[] = {signals::to_bytes(signals::music(40000, 21)),
                                             signals::to_bytes(noise(40000, 5, 2000))};
  for (const auto& data : cases) {
    std::vector<std::uint8_t> greedy((data.size() + 1) / 2);
    adp::encode(greedy, as_bytes(data));
    const Errors g = errors_of(greedy, data);
    const Errors e = errors_of(searched(data, adp::kDefaultSearch), data);
    EXPECT_LT(static_cast<double>(e.steady[0] + e.steady[1]),
              0.6 * static_cast<double>(g.steady[0] + g.steady[1]));
  }
}

TEST(Search, WidthZeroIsTheGreedyStreamByteForByte) {
  for (const Signal& s : signal_table()) {
    SCOPED_TRACE(s.name);
    const std::vector<std::uint8_t> expected =
        model::encode_area(s.data, static_cast<int>(s.data.size()));
    EXPECT_EQ(searched(s.data, 0), expected);
  }
}

TEST(Search, TwoThreadsGiveTheSameStreamAsOne) {
  const auto data = signals::to_bytes(signals::music(50000, 5));
  EXPECT_EQ(searched(data, 8, true), searched(data, 8, false));
}

// The least error over every sequence of codes for one state's samples, by enumeration.
std::uint64_t brute_force(const std::vector<std::int16_t>& samples) {
  const std::size_t n = samples.size();
  std::uint64_t best = UINT64_MAX;
  std::vector<std::uint8_t> codes(n);
  for (std::uint32_t seq = 0; seq < 1u << (4 * n); ++seq) {
    for (std::size_t k = 0; k < n; ++k) codes[k] = static_cast<std::uint8_t>(seq >> (4 * k) & 15);
    best = std::min(best, adp::state_error(codes, samples, 0, n));
  }
  return best;
}

adp::SearchOptions exact_options(unsigned threads = 1) {
  adp::SearchOptions o;
  o.exact = true;
  o.threads = threads;
  return o;
}

TEST(Search, ExactSearchFindsTheLeastErrorOfEverySequence) {
  // Random samples (errors up to 2^32 each, wraps and clamps everywhere) and quiet ones, of
  // one to five samples: the exact search must match an exhaustive one, and so must the
  // default search on these short runs, where its last samples keep every state.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = trial < 4 ? static_cast<std::size_t>(trial + 1) : trial % 2 ? 4u : 5u;
    std::vector<std::int16_t> samples(n);
    for (auto& s : samples) {
      s = static_cast<std::int16_t>(trial % 3 == 0 ? rng() % 2000 : rng());
    }
    const std::uint64_t best = brute_force(samples);
    std::vector<std::uint8_t> codes(n);
    adp::search_state(codes, samples, exact_options());
    EXPECT_EQ(adp::state_error(codes, samples, 0, n), best);
  }
}

TEST(Search, DefaultSearchComesCloseToTheOptimum) {
  // Short clips of music, a sweep, noise, tone bursts out of near silence and a full-scale
  // sweep (misses of half the range and more, which must weigh what they cost): the optimum
  // is never worse than the search or adpenc, and the default search stays within 0.5 dB (a
  // factor 1.122) of it in the steady part of every one.
  const std::vector<std::uint8_t> cases[] = {
      signals::to_bytes(signals::music(1500, 4)), signals::to_bytes(sweep(1500, 6000)),
      signals::to_bytes(noise(1500, 8, 1500)), signals::to_bytes(bursts(1500)),
      signals::to_bytes(sweep(1500, 32767))};
  for (const auto& data : cases) {
    std::vector<std::uint8_t> greedy((data.size() + 1) / 2);
    adp::encode(greedy, as_bytes(data));
    std::vector<std::uint8_t> best((data.size() + 1) / 2);
    adp::search_encode(best, as_bytes(data), exact_options(2));
    const Errors g = errors_of(greedy, data);
    const Errors o = errors_of(best, data);
    const Errors e = errors_of(searched(data, adp::kDefaultSearch), data);
    for (int parity = 0; parity < 2; ++parity) {
      EXPECT_LE(o.all[parity], e.all[parity]);
      EXPECT_LE(o.all[parity], g.all[parity]);
      EXPECT_LE(static_cast<double>(e.steady[parity]),
                1.122 * static_cast<double>(o.steady[parity]));
    }
  }
}

TEST(Search, BytesDoNotDependOnTheThreadCount) {
  // Short segments, so that this source is split into many, joined in states of its own; at
  // width 1 the pruned search often drops the joining state near a segment's end, so that
  // tails are searched again keeping every state, and the bytes must not change either.
  const auto data = signals::to_bytes(signals::music(24000, 9));
  std::vector<std::uint8_t> greedy((data.size() + 1) / 2);
  adp::encode(greedy, as_bytes(data));
  const Errors g = errors_of(greedy, data);
  for (const std::size_t width : {adp::kDefaultSearch, std::size_t{1}}) {
    SCOPED_TRACE(width);
    adp::SearchOptions o;
    o.segment = 1000;
    o.width = width;
    std::vector<std::uint8_t> one((data.size() + 1) / 2);
    o.threads = 1;
    const adp::SearchReport report = adp::search_encode(one, as_bytes(data), o);
    if (width == 1) {
      EXPECT_GT(report.fullTails, 0u);
    }
    for (const unsigned threads : {2u, 7u}) {
      std::vector<std::uint8_t> many((data.size() + 1) / 2);
      o.threads = threads;
      const adp::SearchReport again = adp::search_encode(many, as_bytes(data), o);
      EXPECT_EQ(many, one) << threads;
      EXPECT_EQ(again.fullTails, report.fullTails);
      EXPECT_EQ(again.repairedSegments, report.repairedSegments);
    }
    // Split or whole, the search is as close as the greedy coder or closer, by far.
    const Errors e = errors_of(one, data);
    EXPECT_LT(static_cast<double>(e.steady[0] + e.steady[1]),
              0.6 * static_cast<double>(g.steady[0] + g.steady[1]));
  }
}

TEST(Search, OddSegmentsGiveTheSameBytesOnAnyThreadCount) {
  // Segments that start at odd samples keep the second state's codes one to a byte; either
  // way each state's codes are those of its own search, whatever the threads.
  const auto data = signals::to_bytes(signals::music(6000, 4));
  for (const std::size_t segment : {std::size_t{999}, std::size_t{1000}}) {
    SCOPED_TRACE(segment);
    adp::SearchOptions o;
    o.segment = segment;
    o.width = 4;
    std::vector<std::uint8_t> one((data.size() + 1) / 2);
    adp::search_encode(one, as_bytes(data), o);
    o.threads = 5;
    std::vector<std::uint8_t> many(one.size());
    adp::search_encode(many, as_bytes(data), o);
    EXPECT_EQ(many, one);
    // Both states' codes arrived: each is closer to its samples than the greedy coder's.
    std::vector<std::uint8_t> greedy(one.size());
    adp::encode(greedy, as_bytes(data));
    const Errors g = errors_of(greedy, data);
    const Errors e = errors_of(one, data);
    for (int parity = 0; parity < 2; ++parity) EXPECT_LT(e.all[parity], g.all[parity]) << parity;
  }
}

TEST(Search, ReportsProgressUpToTheWholeWork) {
  const auto data = signals::to_bytes(signals::music(30000, 2));
  adp::SearchOptions o;
  o.segment = 2000;
  o.threads = 3;
  std::size_t calls = 0;
  std::size_t last = 0;
  std::size_t whole = 0;
  bool ordered = true;
  o.progress = [&](std::size_t done, std::size_t total) {
    ++calls;
    ordered = ordered && done >= last && done <= total && (whole == 0 || total == whole);
    last = done;
    whole = total;
  };
  std::vector<std::uint8_t> out((data.size() + 1) / 2);
  adp::search_encode(out, as_bytes(data), o);
  EXPECT_GE(calls, 1u);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, whole);
  EXPECT_GE(whole, data.size() / 2);
}

TEST(Search, KeepsToTheSpansItIsGiven) {
  const auto samples = signals::music(40, 3);
  // One code per sample or nothing: a short codes span is refused before anything is written.
  std::vector<std::uint8_t> room(samples.size() + 8, 0xEE);
  const std::span<std::uint8_t> shorter(room.data(), samples.size() - 1);
  adp::SearchOptions o;
  EXPECT_THROW(adp::search_state(shorter, samples, o), std::invalid_argument);
  o.exact = true;
  EXPECT_THROW(adp::search_state(shorter, samples, o), std::invalid_argument);
  for (const auto b : room) EXPECT_EQ(b, 0xEE);
  // state_error plays no further than both spans reach.
  std::vector<std::uint8_t> codes(samples.size());
  adp::search_state(codes, samples, o);
  const auto few = std::span<const std::uint8_t>(codes).first(10);
  EXPECT_EQ(adp::state_error(few, samples, 0, samples.size()),
            adp::state_error(few, samples, 0, 10));
  // The coded stream fills dst alone, whatever src holds.
  std::vector<std::uint8_t> dst(room.size(), 0xEE);
  const std::vector<std::uint8_t> src = signals::random_bytes(101, 5);
  adp::search_encode(std::span(dst).first(20), as_bytes(src), adp::SearchOptions{});
  for (std::size_t i = 20; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE);
}

TEST(Search, RefusesASettingOutOfRangeAndNeverTheData) {
  // A setting past the largest is the caller's mistake, refused before anything is written;
  // the largest itself and any bytes at all are coded.
  const std::vector<std::uint8_t> src = signals::random_bytes(61, 8);
  std::vector<std::uint8_t> dst(31, 0xEE);
  std::vector<std::int16_t> samples(dst.size());
  adp::SearchOptions o;
  o.width = adp::kMaxSearch + 1;
  EXPECT_THROW(adp::search_encode(dst, as_bytes(src), o), std::invalid_argument);
  EXPECT_THROW(adp::search_state(dst, samples, o), std::invalid_argument);
  for (const auto b : dst) EXPECT_EQ(b, 0xEE);
  o.width = adp::kMaxSearch;
  EXPECT_NO_THROW(adp::search_encode(dst, as_bytes(src), o));
  EXPECT_NO_THROW(adp::search_state(dst, samples, o));
}

TEST(Search, CodesLongRunsAcrossTheFixingWindow) {
  // Thousands of samples per state, so that codes are fixed many times along the way; the
  // beam's own path must still be the cheaper one on its state's samples.
  const auto samples = signals::music(9000, 13);
  // Filled with what no code can be, so that a code left unwritten shows.
  std::vector<std::uint8_t> codes(samples.size(), 0xFF);
  adp::SearchOptions options;
  options.width = 8;
  adp::search_state(codes, samples, options);
  std::vector<std::uint8_t> greedy(samples.size());
  adp::CoderState g;
  for (std::size_t k = 0; k < samples.size(); ++k) greedy[k] = adp::encode_sample(g, samples[k]);
  for (const auto c : codes) ASSERT_LT(c, 16);
  EXPECT_LT(adp::state_error(codes, samples, 0, samples.size()),
            adp::state_error(greedy, samples, 0, samples.size()));
}

TEST(Search, FileLayoutIsAdpencsForEveryCoder) {
  // The coded file of a searching run has adpenc's length and 0x00 tail at the short-source
  // boundaries, and with no search it is the model's file.
  for (const std::size_t length :
       {0u, 43u, 44u, 45u, 46u, 48u, 122u, 123u, 124u, 125u, 126u, 400u}) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> source = signals::random_bytes(length, 3);
    const adp::Layout layout = adp::layout_for(length);
    const auto data = as_bytes(source).subspan(std::min<std::size_t>(length, 44), layout.dataBytes);
    for (const std::size_t width : {0u, 16u}) {
      std::vector<std::uint8_t> file(layout.fileBytes, 0xAA);
      adp::convert(file, data,
                   [width](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                     adp::SearchOptions o;
                     o.width = width;
                     adp::search_encode(dst, src, o);
                   });
      const auto expected = model::model_file(source);
      ASSERT_EQ(file.size(), expected.size());
      if (width == 0) {
        EXPECT_EQ(file, expected);
      }
      const std::size_t coded = std::min(file.size(), (data.size() + 1) / 2);
      for (std::size_t i = coded; i < file.size(); ++i) EXPECT_EQ(file[i], 0) << i;
    }
  }
}

}  // namespace
