// The decoder against the coder's own predictions and against a naive decoder.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder_model.h"
#include "fixtures.h"
#include "model.h"
#include "signals.h"

namespace {

// The view points into the local vector, so the bytes are copied out before it goes away.
std::vector<std::byte> bytes_of(const std::vector<std::int16_t>& samples) {
  const std::vector<std::uint8_t> b = signals::to_bytes(samples);
  const auto view = std::as_bytes(std::span(b));
  return {view.begin(), view.end()};
}

// Takes two random bytes a sample, low byte first: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives
// -1 through the cast to signed.
std::vector<std::int16_t> random_samples(std::size_t n, std::uint32_t seed) {
  const std::vector<std::uint8_t> b = signals::random_bytes(2 * n, seed);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8));
  }
  return out;
}

TEST(Decode, EachLevelBecomesTheMiddleOfItsSamples) {
  EXPECT_EQ(adp::sample_of(0), -32704);
  EXPECT_EQ(adp::sample_of(256), 64);
  EXPECT_EQ(adp::sample_of(511), 32704);
  for (std::int32_t level = 0; level <= 511; ++level) {
    SCOPED_TRACE(level);
    // Level 256 gives 64, the middle of 0 to 127. Over all levels the ends tested below run from
    // -32768 to 32767, so the casts to 16 bits lose nothing.
    const std::int32_t s = adp::sample_of(level);
    // The samples that map to `level` run from level*128 - 32768 to 127 above that.
    EXPECT_EQ(s - 64, level * 128 - 32768);
    EXPECT_EQ(adp::level_of(static_cast<std::int16_t>(s)), level);
    EXPECT_EQ(adp::level_of(static_cast<std::int16_t>(s - 64)), level);
    EXPECT_EQ(adp::level_of(static_cast<std::int16_t>(s + 63)), level);
  }
}

// What the decoder reconstructs is, sample by sample, what the coder predicted while coding.
TEST(Decode, ReconstructsTheCodersOwnPredictions) {
  struct Case {
    std::string name;
    std::vector<std::int16_t> samples;
  };
  std::vector<Case> cases = {
      {"song", fixtures::song(60000, 1)},
      {"song, odd length", fixtures::song(12345, 2)},
      {"quiet music", signals::music(20000, 9, 2000)},
      {"random", random_samples(20000, 3)},
      {"silence", std::vector<std::int16_t>(500, 0)},
      {"constant 32767", std::vector<std::int16_t>(500, 32767)},
      {"constant -32768", std::vector<std::int16_t>(500, -32768)},
  };
  std::vector<std::int16_t> swings;
  // Two samples high, then two low: even samples go to one state and odd ones to the other, so
  // each state sees the sign flip at every sample of its own. Flipping at every sample would give
  // each state a constant.
  for (int i = 0; i < 400; ++i) swings.push_back(i % 4 < 2 ? 32767 : -32768);
  cases.push_back({"full swings", swings});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An odd length still fills its last byte: 12345 samples make 6173 pairs, and the model below
    // takes 0 for the missing second sample.
    const std::size_t pairs = (c.samples.size() + 1) / 2;
    std::vector<std::uint8_t> coded(pairs);
    adp::encode(coded, bytes_of(c.samples));

    // Two independent states, taking turns by sample. The prediction is recorded after the sample
    // is coded, which is the value the decoder must arrive at from the code alone.
    model::State a, b;
    std::vector<int> predicted;
    for (std::size_t i = 0; i < 2 * pairs; ++i) {
      const int s = i < c.samples.size() ? c.samples[i] : 0;
      model::State& state = i % 2 ? b : a;
      model::code_one(state, s);
      predicted.push_back(state.prediction);
    }

    const std::vector<std::int16_t> levels = adp::decode(coded);
    ASSERT_EQ(levels.size(), predicted.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      ASSERT_EQ(levels[i], predicted[i]) << "sample " << i;
    }
  }
}

// Any byte stream decodes, including codes a greedy coder never picks; levels, events and step
// indices agree with the naive decoder everywhere.
TEST(Decode, LevelsAndEventsMatchANaiveDecoder) {
  std::mt19937 rng(7);
  // Drawn as int because the standard does not allow an 8-bit type for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> arbitrary(30000);
  for (auto& x : arbitrary) x = static_cast<std::uint8_t>(byte(rng));
  // All 0x77 climbs to the top step at once: wraps and clamps at 511 all the way.
  const std::vector<std::uint8_t> climbing(200, 0x77);
  // One byte holds two samples, so 30000 bytes take the song's 60000.
  std::vector<std::uint8_t> fromMusic(30000);
  const auto music = fixtures::song(60000, 4);
  adp::encode(fromMusic, bytes_of(music));

  for (const auto& [name, codes] :
       {std::pair{"arbitrary", arbitrary}, std::pair{"0x77 only", climbing},
        std::pair{"coded music", fromMusic}}) {
    SCOPED_TRACE(name);
    const model::Decoded want = model::decode_bytes(codes);
    // All three outputs have room for two entries a byte; a shorter one would cut the decoding
    // short.
    std::vector<std::int16_t> levels(2 * codes.size());
    std::vector<adp::UpdateEvents> events(2 * codes.size());
    std::vector<std::uint8_t> steps(2 * codes.size());
    adp::Decoder d;
    ASSERT_EQ(adp::decode(d, codes, levels, events, steps), levels.size());
    // Counted for each stream apart, so that agreement cannot come merely from events that never
    // happen.
    std::size_t wraps = 0;
    std::size_t clamps = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      ASSERT_EQ(levels[i], want.levels[i]) << "sample " << i;
      ASSERT_EQ(events[i].wrapped, want.wrapped[i]) << "sample " << i;
      ASSERT_EQ(events[i].clamped, want.clamped[i]) << "sample " << i;
      ASSERT_EQ(steps[i], want.steps[i]) << "sample " << i;
      wraps += events[i].wrapped;
      clamps += events[i].clamped;
    }
    // The streams are chosen to exercise both events.
    EXPECT_GT(wraps, 0u);
    EXPECT_GT(clamps, 0u);
  }
}

// The silence vector of docs/format.md, played.
TEST(Decode, SilenceClimbsAsInTheFormat) {
  // Both halves of each byte are equal, so the two states follow the same path. The six bytes 0x77
  // give the twelve levels of the climb, six for each state.
  const std::vector<std::uint8_t> silence = {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x22, 0x88,
                                             0x00, 0x00, 0x88, 0x00, 0x88, 0x88, 0x00, 0x00};
  const auto levels = adp::decode(silence);
  const int stateA[] = {0, 18, 43, 80, 135, 217};
  for (std::size_t k = 0; k < std::size(stateA); ++k) {
    EXPECT_EQ(levels[2 * k], stateA[k]) << "state A sample " << k;
    EXPECT_EQ(levels[2 * k + 1], stateA[k]) << "state B sample " << k;
  }
  // Then both states hover about silence, level 256.
  for (std::size_t i = 12; i < levels.size(); ++i) EXPECT_NEAR(levels[i], 256, 40) << i;
}

TEST(Decode, BlocksCarryTheStateAndStayInsideTheSpans) {
  std::vector<std::uint8_t> codes(5000);
  adp::encode(codes, bytes_of(fixtures::song(10000, 5)));
  const auto whole = adp::decode(codes);

  adp::Decoder d;
  std::vector<std::int16_t> pieces;
  std::size_t at = 0;
  // Blocks of 1, 4, 13, 40, 121, 364, 1093 and 3280 bytes, then the 84 left over. One decoder goes
  // through them all, so a state lost between calls would show as a difference from the whole.
  for (std::size_t size = 1; at < codes.size(); size = size * 3 + 1) {
    const std::size_t n = std::min(size, codes.size() - at);
    std::vector<std::int16_t> block(2 * n);
    ASSERT_EQ(adp::decode(d, std::span(codes).subspan(at, n), block), 2 * n);
    pieces.insert(pieces.end(), block.begin(), block.end());
    at += n;
  }
  EXPECT_EQ(pieces, whole);

  // The shortest span decides how many bytes are decoded; nothing past it is touched.
  std::vector<std::int16_t> levels(9, -1);
  // Ten bytes could give 20 samples and nine levels have room for four bytes, but six events allow
  // only three bytes, hence 6. The filler -1 is no level, so an entry written past the end would
  // show.
  std::vector<adp::UpdateEvents> events(6);
  // A new decoder for each call, since the levels are compared with the start of the stream.
  adp::Decoder fresh;
  EXPECT_EQ(adp::decode(fresh, std::span(codes).first(10), levels, events), 6u);
  EXPECT_EQ(std::vector<std::int16_t>(levels.begin(), levels.begin() + 6),
            std::vector<std::int16_t>(whole.begin(), whole.begin() + 6));
  EXPECT_EQ(levels[6], -1);
  // Four step entries are now the shortest: two bytes, 4 samples.
  std::vector<std::uint8_t> steps(4, 99);
  adp::Decoder fresh3;
  EXPECT_EQ(adp::decode(fresh3, std::span(codes).first(10), levels, events, steps), 4u);
  adp::Decoder fresh2;
  // Here the codes run out first: three bytes give 6 samples although nine levels would fit.
  EXPECT_EQ(adp::decode(fresh2, std::span(codes).first(3), levels), 6u);
  EXPECT_EQ(levels[6], -1);
}

}  // namespace
