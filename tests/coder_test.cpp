// The coder and the conversion job against the vectors of docs/format.md and against the naive
// model.
#include <adp/adpcm.h>
#include <adp/file.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model.h"
#include "signals.h"

namespace {

std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

// encode() with the model's loop's contract: `count` bytes read, ceil(count / 2) coded.
std::vector<std::uint8_t> encode_count(const std::vector<std::uint8_t>& area, std::size_t count) {
  std::vector<std::uint8_t> out((count + 1) / 2);
  adp::encode(out, as_bytes(area).first(std::min(count, area.size())));
  return out;
}

std::vector<std::uint8_t> model_count(const std::vector<std::uint8_t>& area, std::size_t count) {
  return model::encode_area(area, static_cast<int>(count));
}

std::string hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  const char* digits = "0123456789abcdef";
  for (const auto b : v) {
    if (!s.empty()) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<std::int16_t> repeat(std::int16_t s, std::size_t n) {
  return std::vector<std::int16_t>(n, s);
}

// The vectors of docs/format.md.
TEST(Encode, VectorsOfTheFormat) {
  const std::vector<std::int16_t> twenty = {-32768, 0, 32767,  0, 32767, 0, -32768, 0, 32767,  0,
                                            32767,  0, -32768, 0, 32767, 0, 32767,  0, -32768, 0};
  std::vector<std::int16_t> swapped = twenty;
  for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> area;
    std::string bytes;  // the first coded bytes
  };
  const Case cases[] = {
      // Both states climb from prediction 0 towards silence (level 256) and hover there.
      {"silence", signals::to_bytes(repeat(0, 32)),
       "77 77 77 77 77 77 22 88 00 00 88 00 88 88 00 00"},
      // State A's ninth sample: step 156, the increment 292 wraps to 36.
      {"twenty samples", signals::to_bytes(twenty), "77 77 77 7f 77 77 2f 87 07 0c"},
      {"twenty swapped", signals::to_bytes(swapped), "77 77 77 f7 77 77 f2 78 70 c0"},
      // A count of 1: sample 0 takes the zero that follows it as its high byte.
      {"one byte", {0x55}, "77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = encode_count(c.area, c.area.size());
    got.resize(std::min(got.size(), (c.bytes.size() + 1) / 3));
    EXPECT_EQ(hex(got), c.bytes);
  }
}

TEST(Encode, ConstantFullScaleSettles) {
  // Every position holds 32767, also the ones the model's loop reads past the count.
  const auto area = signals::to_bytes(repeat(32767, 200));
  std::vector<std::uint8_t> got(100);
  adp::encode(got, as_bytes(area));
  for (std::size_t k = 8; k < got.size(); ++k) ASSERT_EQ(got[k], 0) << "byte " << k;

  adp::CoderState s;
  for (int n = 1; n <= 60; ++n) {
    adp::encode_sample(s, 32767);
    SCOPED_TRACE(n);
    if (n == 8) {
      EXPECT_EQ(s.prediction, 506);
    }
    if (n == 9) {
      EXPECT_EQ(s.prediction, 511);
    }
    // Once the prediction sits at the top, each code 0 lowers the index by one, down to 0.
    if (n >= 10) {
      EXPECT_EQ(s.stepIndex, std::max(0, 38 - n));
    }
  }
}

TEST(Encode, SilenceTraceOfOneState) {
  adp::CoderState s;
  const int predictions[] = {0, 18, 43, 80, 135, 217};
  const int indices[] = {4, 8, 12, 16, 20, 24};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(adp::encode_sample(s, 0), 7);
    EXPECT_EQ(s.prediction, predictions[i]);
    EXPECT_EQ(s.stepIndex, indices[i]);
    EXPECT_EQ(s.step, adp::stepsizeTable[indices[i]]);
  }
}

TEST(Encode, IncrementWrapsAtEightBits) {
  struct Case {
    std::int32_t stepIndex;
    std::int16_t expectedPrediction;  // after a full-magnitude code up from 0
  };
  const Case cases[] = {
      {33, 66},   // step 172: 21 + 172 + 86 + 43 = 322, wraps to 66
      {37, 216},  // step 252: 31 + 252 + 126 + 63 = 472, wraps to 216
      {31, 6},    // step 140: 17 + 140 + 70 + 35 = 262, wraps to 6
      {30, 232},  // step 124: 15 + 124 + 62 + 31 = 232, no wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stepIndex);
    adp::CoderState s{0, c.stepIndex, adp::stepsizeTable[c.stepIndex]};
    EXPECT_EQ(adp::choose_code(s, 511), 7);
    const adp::UpdateEvents ev = adp::update(s, 7);
    EXPECT_EQ(s.prediction, c.expectedPrediction);
    EXPECT_EQ(ev.wrapped, c.stepIndex != 30);
  }
}

TEST(Encode, StepIndexWalksToTheTopAndAlternates) {
  adp::CoderState s;
  for (int n = 1; n <= 60; ++n) {
    adp::encode_sample(s, n % 2 ? 32767 : -32768);
    SCOPED_TRACE(n);
    if (n < 15) {
      EXPECT_LT(s.stepIndex, 37);
    }
    if (n == 15) {
      EXPECT_EQ(s.stepIndex, 37);
    }
    if (n > 15) {
      EXPECT_EQ(s.stepIndex, n % 2 ? 37 : 36);
    }
  }
}

TEST(Encode, StateStaysInRange) {
  const auto area = signals::random_bytes(1 << 16, 7);
  adp::CoderState s;
  for (std::size_t n = 0; n < area.size() / 2; ++n) {
    adp::encode_sample(s, adp::sample_at(as_bytes(area), n));
    ASSERT_GE(s.prediction, 0);
    ASSERT_LE(s.prediction, 511);
    ASSERT_GE(s.stepIndex, 0);
    ASSERT_LE(s.stepIndex, 37);
    ASSERT_EQ(s.step, adp::stepsizeTable[s.stepIndex]);
  }
}

TEST(Encode, MatchesModel) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> area;
  };
  const Case cases[] = {
      {"random bytes", signals::random_bytes(100'001, 1)},
      {"music", signals::to_bytes(signals::music(80'000, 2))},
      {"loud music", signals::to_bytes(signals::music(80'000, 3, 60'000))},
      {"quiet music", signals::to_bytes(signals::music(80'000, 4, 300))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_count(c.area, c.area.size()), model_count(c.area, c.area.size()));
  }
  // Every short count, odd and even, with the samples beyond the count taken as zero.
  const auto area = signals::random_bytes(300, 9);
  for (std::size_t count = 0; count <= area.size(); ++count) {
    SCOPED_TRACE(count);
    const std::vector<std::uint8_t> head(area.begin(),
                                         area.begin() + static_cast<std::ptrdiff_t>(count));
    ASSERT_EQ(encode_count(area, count), model_count(head, count));
  }
}

TEST(Encode, WritesOnlyItsDestination) {
  const auto area = signals::random_bytes(64, 5);
  std::vector<std::uint8_t> out(40, 0xAB);
  adp::encode(std::span(out).subspan(4, 32), as_bytes(area));
  EXPECT_EQ(std::count(out.begin(), out.begin() + 4, 0xAB), 4);
  EXPECT_EQ(std::count(out.end() - 4, out.end(), 0xAB), 4);
  EXPECT_EQ(out[4], 0x77);
}

TEST(Layout, LengthsAndCap) {
  struct Case {
    std::uint64_t fileLength, sourceLength, dataBytes, fileBytes;
  };
  const std::uint64_t cap = 209'715'200;
  const Case cases[] = {
      {0, 0, 0, 10},
      {43, 43, 0, 20},
      {44, 44, 0, 21},
      {45, 45, 1, 21},
      {1000, 1000, 956, 260},
      {cap, cap, cap - 44, 52'428'810},
      {cap + 20, cap, cap - 24, 52'428'810},  // past the cap, still short of cap bytes of data
      {cap + 44, cap, cap, 52'428'810},
      {4'294'967'296, cap, cap, 52'428'810},  // 4 GiB must not wrap to an empty source
      {5'000'000'000'000, cap, cap, 52'428'810},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileLength);
    const adp::Layout l = adp::layout_for(c.fileLength);
    EXPECT_EQ(l.sourceLength, c.sourceLength);
    EXPECT_EQ(l.dataBytes, c.dataBytes);
    EXPECT_EQ(l.fileBytes, c.fileBytes);
  }
}

TEST(Convert, MatchesLiteralProgramAcrossShortSources) {
  // The short-source boundaries: below 125 bytes the data cannot fill the whole file.
  const std::size_t sizes[] = {0,   1,   43,  44,  45,  46,  47,  48,   49,   100,  121,
                               122, 123, 124, 125, 126, 127, 128, 1000, 1001, 4099, 65'536};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto source = signals::random_bytes(size, static_cast<std::uint32_t>(size));
    const auto got = adp::convert_source(as_bytes(source));
    ASSERT_EQ(got, model::model_file(source));
    ASSERT_EQ(got.size(), size / 4 + 10);
  }
  // Spot checks of what the boundaries mean.
  std::string first77(std::string("77"));
  for (int i = 0; i < 20; ++i) first77 += " 00";
  EXPECT_EQ(hex(adp::convert_source(as_bytes(signals::random_bytes(45, 1)))), first77);
  const auto at122 = adp::convert_source(as_bytes(signals::random_bytes(122, 1)));
  const auto at124 = adp::convert_source(as_bytes(signals::random_bytes(124, 1)));
  EXPECT_EQ(at122.back(), 0);  // 39 coded bytes, 40 in the file
  EXPECT_EQ(at124.back(), 0);  // 40 coded bytes, 41 in the file
}

TEST(Convert, CodesOnlyWhatTheFileHolds) {
  const auto data = signals::to_bytes(signals::music(4000, 11));
  std::vector<std::uint8_t> file(500, 0xCD);
  adp::convert(file, as_bytes(data), 1);
  auto whole = encode_count(data, data.size());
  whole.resize(500);
  EXPECT_EQ(file, whole);
  // Samples past the data code as silence, exactly as zero bytes would.
  std::vector<std::uint8_t> longer(3000);
  adp::convert(longer, as_bytes(data), 1);
  auto padded = data;
  padded.resize(12'000, 0);
  EXPECT_EQ(longer, model_count(padded, 6000));
}

}  // namespace
