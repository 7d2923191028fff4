// MPEG audio and ADTS frame headers as decode tells them, and how seldom coded bytes pass for
// two frames in a row: counted at every position of random bytes and of files coded here from
// many kinds of sound.
#include "adptool/frames.h"

#include <adp/adpcm.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "signals.h"

namespace {

using adptool::frames::adts_frame;
using adptool::frames::id3v2_size;
using adptool::frames::mpeg_frame;
using adptool::frames::two_frames;

std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (const unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(Frames, HeadersAndTheirLengths) {
  struct Case {
    std::vector<std::byte> header;
    std::optional<std::size_t> mpeg;
    std::optional<std::size_t> adts;
  };
  const std::optional<std::size_t> none;
  const Case cases[] = {
      // MPEG-1 layer III, 128 kbit/s, 44100 Hz: 144 * 128000 / 44100, and one more padded.
      {bytes({0xFF, 0xFB, 0x90, 0x64}), 417, none},
      {bytes({0xFF, 0xFB, 0x92, 0x64}), 418, none},
      // MPEG-2 layer III, 64 kbit/s, 22050 Hz: 72 * 64000 / 22050.
      {bytes({0xFF, 0xF3, 0x80, 0xC4}), 208, none},
      // MPEG-2.5 layer III, 8 kbit/s, 8000 Hz.
      {bytes({0xFF, 0xE3, 0x18, 0xC4}), 72, none},
      // MPEG-1 layer II, 192 kbit/s, 48000 Hz; layer I, 448 kbit/s, 32000 Hz (slots of 4).
      {bytes({0xFF, 0xFD, 0xA4, 0x04}), 576, none},
      {bytes({0xFF, 0xFF, 0xE8, 0x00}), 672, none},
      // MPEG-2.5 layer II, 160 kbit/s, 8000 Hz: 144 * 160000 / 8000, the longest.
      {bytes({0xFF, 0xE5, 0xE8, 0x00}), 2880, none},
      // Reserved version, reserved layer, free and bad bitrates, reserved rate and emphasis.
      {bytes({0xFF, 0xEB, 0x90, 0x64}), none, none},
      {bytes({0xFF, 0xF9, 0x90, 0x64}), none, none},
      {bytes({0xFF, 0xFB, 0x00, 0x64}), none, none},
      {bytes({0xFF, 0xFB, 0xF0, 0x64}), none, none},
      {bytes({0xFF, 0xFB, 0x9C, 0x64}), none, none},
      {bytes({0xFF, 0xFB, 0x90, 0x66}), none, none},
      {bytes({0xFE, 0xFB, 0x90, 0x64}), none, none},
      // ADTS: MPEG-4 AAC LC, 44100 Hz, stereo, 371 bytes, no CRC; with a CRC; shorter than their
      // own headers (6 bytes without a CRC, 8 with one).
      {bytes({0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}), none, 371},
      {bytes({0xFF, 0xF0, 0x50, 0x80, 0x2E, 0x7F, 0xFC}), none, 371},
      {bytes({0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC}), none, none},
      {bytes({0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC}), none, none},
      // A reserved rate.
      {bytes({0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}), none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    EXPECT_EQ(mpeg_frame(c.header), c.mpeg);
    EXPECT_EQ(adts_frame(c.header), c.adts);
  }
  EXPECT_EQ(mpeg_frame(bytes({0xFF, 0xFB, 0x90})), none);  // too short to tell
}

TEST(Frames, TwoInARowOfOneStream) {
  std::vector<std::byte> s(417 + 418 + 4);
  const auto put = [&](std::size_t at, std::initializer_list<unsigned> h) {
    for (const unsigned v : h) s[at++] = static_cast<std::byte>(v);
  };
  put(0, {0xFF, 0xFB, 0x90, 0x64});
  EXPECT_FALSE(two_frames(s));         // one header alone
  put(417, {0xFF, 0xFB, 0xB2, 0x64});  // another bitrate, padded: one stream
  EXPECT_TRUE(two_frames(s));
  EXPECT_FALSE(two_frames(std::span(s).first(417 + 3)));  // the second cut short
  put(417, {0xFF, 0xFB, 0xB6, 0x64});                     // another rate: not one stream
  EXPECT_FALSE(two_frames(s));
  put(417, {0xFF, 0xFD, 0xB2, 0x64});  // another layer
  EXPECT_FALSE(two_frames(s));
  put(417, {0, 0, 0, 0});
  put(416, {0xFF, 0xFB, 0xB2, 0x64});  // a byte early
  EXPECT_FALSE(two_frames(s));

  std::vector<std::byte> a(371 + 7);
  const auto adts = bytes({0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC});
  std::copy(adts.begin(), adts.end(), a.begin());
  std::copy(adts.begin(), adts.end(), a.begin() + 371);
  EXPECT_TRUE(two_frames(a));
  a[371 + 3] = std::byte{0x40};  // mono where the first said stereo
  EXPECT_FALSE(two_frames(a));
}

TEST(Frames, Id3v2Tags) {
  EXPECT_EQ(id3v2_size(bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 2, 1})), 10u + 257);
  EXPECT_EQ(id3v2_size(bytes({'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 5})), 10u + 5 + 10);
  EXPECT_EQ(id3v2_size(bytes({'I', 'D', '3', 4, 0, 0, 0, 0, 0x80, 1})), 0u);  // not 7-bit
  EXPECT_EQ(id3v2_size(bytes({'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 1})), 0u);
  EXPECT_EQ(id3v2_size(bytes({'I', 'D', '4', 4, 0, 0, 0, 0, 0, 1})), 0u);
  EXPECT_EQ(id3v2_size(bytes({'I', 'D', '3', 4, 0, 0, 0})), 0u);
}

// Positions of `data` where two frames in a row start, and where one MPEG header does.
struct Count {
  std::size_t positions = 0;
  std::size_t first = 0;
  std::size_t two = 0;
};

Count count(std::span<const std::byte> data) {
  Count c;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto from = data.subspan(i);
    ++c.positions;
    if (from[0] != std::byte{0xFF}) continue;
    c.first += mpeg_frame(from).has_value();
    c.two += two_frames(from);
  }
  return c;
}

// Random bytes: a header stands at a position with a chance of 1/2048 (the sync) times
// 3/4 * 3/4 * 14/16 * 3/4 * 3/4 (version, layer, bitrate, rate, emphasis), 1.35e-4; a second
// of the same stream where the first's length says, 1/2048 * 1/64 * 14/16 * 3/4 of that, so
// two in a row about 7e-10 (ADTS's: 2e-13). None in 64 Mi positions, and the first header as
// often as the count says.
TEST(Frames, RandomBytesAreNotFrames) {
  std::mt19937_64 rng(24);
  std::vector<std::byte> data(std::size_t{64} << 20);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8; ++k) data[i + k] = static_cast<std::byte>(r >> 8 * k);
  }
  const Count c = count(data);
  const double rate = static_cast<double>(c.first) / static_cast<double>(c.positions);
  std::printf("random: %zu positions, %zu with an MPEG header (%.3g), %zu with two frames\n",
              c.positions, c.first, rate, c.two);
  EXPECT_EQ(c.two, 0u);
  EXPECT_NEAR(rate, 1.35e-4, 0.1e-4);
}

// Coded bytes of many kinds of sound, from every position as if a file began there.
TEST(Frames, CodedSoundIsNotFrames) {
  std::vector<std::vector<std::int16_t>> sources;
  constexpr std::size_t n = 22050;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    for (const double gain : {300.0, 8000.0, 30000.0})
      sources.push_back(signals::music(n, seed, gain));
  }
  std::mt19937 rng(7);
  for (const double level : {10.0, 1000.0, 10000.0, 40000.0}) {
    std::normal_distribution<double> noise(0.0, level);
    std::vector<std::int16_t> s(n);
    for (auto& v : s)
      v = static_cast<std::int16_t>(std::fmax(-32768, std::fmin(32767, noise(rng))));
    sources.push_back(s);
  }
  for (const double f : {20.0, 55.0, 110.0, 440.0, 1000.0, 3000.0, 5512.5, 7350.0, 11025.0}) {
    for (const double amplitude : {100.0, 16000.0, 32767.0}) {
      std::vector<std::int16_t> sine(n);
      std::vector<std::int16_t> square(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double v = std::sin(6.283185307179586 * f * static_cast<double>(i) / 22050.0);
        sine[i] = static_cast<std::int16_t>(std::lround(amplitude * v));
        square[i] = static_cast<std::int16_t>(v >= 0 ? amplitude : -amplitude);
      }
      sources.push_back(sine);
      sources.push_back(square);
    }
  }
  for (const int value : {0, 1, -1, 32767, -32768}) {
    sources.emplace_back(n, static_cast<std::int16_t>(value));
  }
  Count all;
  std::size_t starts = 0;
  for (const auto& s : sources) {
    const std::vector<std::uint8_t> pcm = signals::to_bytes(s);
    std::vector<std::uint8_t> coded(s.size() / 2);
    adp::encode(coded, std::as_bytes(std::span(pcm)));
    const auto data = std::as_bytes(std::span(coded));
    starts += two_frames(data);
    const Count c = count(data);
    all.positions += c.positions;
    all.first += c.first;
    all.two += c.two;
  }
  std::printf(
      "coded: %zu sources, %zu refused at their start; %zu positions, %zu with an MPEG header, "
      "%zu with two frames\n",
      sources.size(), starts, all.positions, all.first, all.two);
  EXPECT_EQ(starts, 0u);
  EXPECT_EQ(all.two, 0u);
}

}  // namespace
