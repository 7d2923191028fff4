// The table-driven coder against the naive model: extreme patterns that reach the clamps and
// every step index, blocks that switch between the clamped and unclamped loops, coding in
// pieces, and coding from arbitrary start states.
#include <adp/adpcm.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "model.h"
#include "signals.h"

namespace {

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

// The model's bytes first, first + 1, ... from states a and b, which it advances; samples past
// the area are zero.
std::vector<std::uint8_t> model_from(const std::vector<std::uint8_t>& area, std::size_t first,
                                     std::size_t bytes, model::State& a, model::State& b) {
  auto sample = [&](std::size_t n) {
    const unsigned lo = 2 * n < area.size() ? area[2 * n] : 0u;
    const unsigned hi = 2 * n + 1 < area.size() ? area[2 * n + 1] : 0u;
    return static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)));
  };
  std::vector<std::uint8_t> out;
  for (std::size_t k = first; k < first + bytes; ++k) {
    const int lo = model::code_one(a, sample(2 * k));
    const int hi = model::code_one(b, sample(2 * k + 1));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::uint8_t> fast(const std::vector<std::uint8_t>& area, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  adp::encode(out, as_bytes(area));
  return out;
}

struct Pattern {
  const char* what;
  std::vector<std::int16_t> samples;
};

// Patterns that push the state to its limits: the clamps at both ends, the increment's wrap,
// every step index up and down, and long settled runs.
std::vector<Pattern> patterns() {
  std::vector<Pattern> p;
  const std::size_t n = 40'000;  // several of the coder's blocks
  auto make = [&](const char* what, auto f) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(f(i));
    p.push_back({what, s});
  };
  make("alternating full scale", [](std::size_t i) { return i % 2 ? 32767 : -32768; });
  make("alternating full scale in each state",
       [](std::size_t i) { return i / 2 % 2 ? 32767 : -32768; });
  make("constant top", [](std::size_t) { return 32767; });
  make("constant bottom", [](std::size_t) { return -32768; });
  make("slow ramp up and down", [&](std::size_t i) {
    const double x = static_cast<double>(i % 20'000) / 20'000.0;
    return std::lround(-32768.0 + 65535.0 * (i < 20'000 ? x : 1.0 - x));
  });
  make("chirp swelling to full scale", [&](std::size_t i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    return std::lround(32767.0 * t * std::sin(0.5 * static_cast<double>(i) * t));
  });
  std::mt19937 rng(5);
  make("silence after loud",
       [&](std::size_t i) { return i < 6'000 ? static_cast<long>(rng() % 65536) - 32768 : 0; });
  // Levels just either side of where a clamp becomes possible, in runs that make some blocks
  // clamp-free and others not.
  make("near the clamp margins", [&](std::size_t i) {
    const long edge = (i / 3000) % 2 ? 28'800 : -28'800;
    const long wobble = static_cast<long>(rng() % 400) - 200;
    return (i / 7000) % 2 ? wobble * 40 : edge + wobble;
  });
  make("music", [&, m = signals::music(n, 3)](std::size_t i) { return m[i]; });
  make("loud music", [&, m = signals::music(n, 4, 90'000)](std::size_t i) { return m[i]; });
  return p;
}

TEST(Fast, MatchesModelOnExtremePatterns) {
  for (const Pattern& pat : patterns()) {
    SCOPED_TRACE(pat.what);
    const auto area = signals::to_bytes(pat.samples);
    // As the job calls it: every pair of the data and as many again of silence after it.
    EXPECT_EQ(fast(area, area.size() / 2), model::encode_area(area, static_cast<int>(area.size())));
  }
}

TEST(Fast, MatchesModelOnRandomBytes) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto area = signals::random_bytes(50'001 + seed, seed);
    EXPECT_EQ(fast(area, (area.size() + 1) / 2),
              model::encode_area(area, static_cast<int>(area.size())));
  }
}

TEST(Fast, EverySmallCountOddAndEven) {
  for (const auto& area :
       {signals::random_bytes(600, 21), signals::to_bytes(signals::music(300, 22, 40'000))}) {
    for (std::size_t count = 0; count <= area.size(); ++count) {
      SCOPED_TRACE(count);
      const std::vector<std::uint8_t> head(area.begin(),
                                           area.begin() + static_cast<std::ptrdiff_t>(count));
      ASSERT_EQ(fast(head, (count + 1) / 2), model::encode_area(head, static_cast<int>(count)));
    }
  }
}

TEST(Fast, PiecesJoinUp) {
  const auto area = signals::to_bytes(signals::music(30'000, 8, 30'000));
  const auto whole = fast(area, area.size() / 2);
  std::mt19937 rng(8);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::uint8_t> out(whole.size());
    adp::CoderState a;
    adp::CoderState b;
    for (std::size_t at = 0; at < out.size();) {
      // Pieces of one byte, of about a block, and of several blocks.
      const std::size_t sizes[] = {1, 2047, 2048, 2049, rng() % 9000};
      const std::size_t n = std::min(out.size() - at, sizes[rng() % 5]);
      adp::encode_from(std::span(out).subspan(at, n), as_bytes(area), at, a, b);
      at += n;
    }
    ASSERT_EQ(out, whole);
  }
}

TEST(Fast, FromAnyStateMatchesModel) {
  const auto area = signals::to_bytes(signals::music(20'000, 9, 50'000));
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto any_state = [&](bool fresh) {
      const auto index = static_cast<std::int32_t>(rng() % 38);
      return adp::CoderState{static_cast<std::int16_t>(rng() % 512), index,
                             fresh ? 0 : adp::stepsizeTable[index]};
    };
    adp::CoderState a = any_state(round % 7 == 0);
    adp::CoderState b = any_state(round % 5 == 0);
    model::State ma{a.prediction, a.stepIndex, a.step};
    model::State mb{b.prediction, b.stepIndex, b.step};
    const std::size_t first = rng() % 9000;
    const std::size_t bytes = rng() % 3000;
    std::vector<std::uint8_t> out(bytes);
    adp::encode_from(out, as_bytes(area), first, a, b);
    ASSERT_EQ(out, model_from(area, first, bytes, ma, mb));
    // And it leaves the states where the model does.
    for (const auto& [got, want] : {std::pair{a, ma}, std::pair{b, mb}}) {
      EXPECT_EQ(got.prediction, want.prediction);
      EXPECT_EQ(got.stepIndex, want.stepIndex);
      EXPECT_EQ(got.step, want.step);
    }
  }
}

TEST(Fast, StatesOutOfRangeAreClampedNotFollowedOffTheTables) {
  // A caller's state with a prediction or step index out of range codes as the state clamped
  // into range (under the address sanitizer, any read past a table fails here).
  const auto area = signals::to_bytes(signals::music(4'000, 3));
  const struct {
    adp::CoderState wild;
    adp::CoderState clamped;
  } cases[] = {
      {{-5, 40, 999}, {0, 37, adp::stepsizeTable[37]}},
      {{600, -3, 1}, {511, 0, adp::stepsizeTable[0]}},
      {{32767, 2'000'000, 0}, {511, 37, 0}},  // fresh, whatever its index
  };
  for (const auto& c : cases) {
    adp::CoderState a = c.wild;
    adp::CoderState b = c.wild;
    adp::CoderState ca = c.clamped;
    adp::CoderState cb = c.clamped;
    std::vector<std::uint8_t> got(1500);
    std::vector<std::uint8_t> want(1500);
    adp::encode_from(got, as_bytes(area), 100, a, b);
    adp::encode_from(want, as_bytes(area), 100, ca, cb);
    EXPECT_EQ(got, want);
    EXPECT_EQ(a, ca);
    EXPECT_EQ(b, cb);
  }
}

}  // namespace
