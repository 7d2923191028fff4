// The conversion as the data comes (adp::StreamConvert) against the whole conversion in memory
// (convert_source), for every kind of length and any way the data is cut into pieces.
#include <adp/file.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "signals.h"
#include "workdir.h"

namespace {

using adp::StreamConvert;

struct Streamed {
  std::vector<std::uint8_t> file;
  std::size_t puts = 0;
  std::size_t largest = 0;
  bool ok = true;
};

// The source's data taken in pieces of the sizes in `cuts` (over and over; 0 for random sizes
// up to 9000), then the end.
Streamed stream(std::span<const std::byte> source, std::size_t buffer,
                const std::vector<std::size_t>& cuts, std::uint32_t seed = 1) {
  Streamed s;
  StreamConvert convert(
      [&](std::span<const std::uint8_t> bytes) {
        EXPECT_FALSE(bytes.empty());
        s.file.insert(s.file.end(), bytes.begin(), bytes.end());
        ++s.puts;
        s.largest = std::max(s.largest, bytes.size());
        return true;
      },
      buffer);
  std::mt19937 random(seed);
  std::span<const std::byte> data = adp::source_data(source);
  for (std::size_t i = 0; !data.empty(); ++i) {
    std::size_t n = cuts[i % cuts.size()];
    if (n == 0) n = random() % 9001;
    n = std::min(n, data.size());
    s.ok = s.ok && convert.take(data.first(n));
    data = data.subspan(n);
  }
  s.ok = s.ok && convert.finish(source.size());
  return s;
}

std::vector<std::byte> bytes_of(const std::vector<std::uint8_t>& v) {
  std::vector<std::byte> b(v.size());
  std::transform(v.begin(), v.end(), b.begin(), [](std::uint8_t x) { return std::byte{x}; });
  return b;
}

// Canonical files: the 44-byte header, then N 16-bit samples.
std::vector<std::byte> canonical(std::size_t samples, std::uint32_t seed) {
  std::vector<std::byte> file(44, std::byte{0});
  const std::vector<std::uint8_t> data = signals::to_bytes(signals::music(samples, seed, 20000));
  const std::vector<std::byte> b = bytes_of(data);
  file.insert(file.end(), b.begin(), b.end());
  return file;
}

const std::vector<std::vector<std::size_t>> kCuts = {
    {1}, {2}, {3}, {4}, {5, 7, 1}, {8192}, {0},
};

// Every source length from 0 to 400 bytes (odd data included, as adpenc reads any file), each
// cut into pieces every way in kCuts, with buffers smaller and larger than the file.
TEST(StreamConvert, GivesTheWholeConversionForEveryShortLength) {
  for (std::size_t length = 0; length <= 400; ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::byte> source =
        bytes_of(signals::random_bytes(length, static_cast<std::uint32_t>(length)));
    const std::vector<std::uint8_t> want = adp::convert_source(source);
    for (const std::size_t buffer : {1u, 7u, 16u, 4096u}) {
      for (const auto& cuts : kCuts) {
        const Streamed s = stream(source, buffer, cuts, static_cast<std::uint32_t>(length));
        ASSERT_TRUE(s.ok);
        ASSERT_TRUE(s.file == want) << "buffer " << buffer << ", cut " << cuts[0];
        EXPECT_LE(s.largest, buffer);
      }
    }
  }
}

// Canonical files whose coded length falls around the default buffer, and whose data ends on
// either side of a buffer's worth of pairs: the buffer's edges change nothing.
TEST(StreamConvert, GivesTheWholeConversionAroundTheBuffersEdges) {
  constexpr std::size_t pairs = StreamConvert::kBufferBytes;
  // (44 + 2N) / 4 + 10 is the buffer's size for N = 2 * pairs - 42 and - 41.
  for (const std::size_t n : {2 * pairs - 43, 2 * pairs - 42, 2 * pairs - 41, 2 * pairs - 1,
                              2 * pairs, 2 * pairs + 1, 2 * pairs + 2, 4 * pairs + 3}) {
    SCOPED_TRACE(n);
    const std::vector<std::byte> source = canonical(n, static_cast<std::uint32_t>(n));
    const std::vector<std::uint8_t> want = adp::convert_source(source);
    for (const auto& cuts : {std::vector<std::size_t>{8192}, std::vector<std::size_t>{0},
                             std::vector<std::size_t>{3, 8190}}) {
      const Streamed s = stream(source, StreamConvert::kBufferBytes, cuts);
      ASSERT_TRUE(s.ok);
      EXPECT_TRUE(s.file == want) << "cut " << cuts[0];
      EXPECT_EQ(s.puts, (want.size() + pairs - 1) / pairs);
    }
  }
}

// At adpenc's cap: data past it is not coded, and the file has the capped length, for a source
// longer than the cap but with less data than that, and one with more.
TEST(StreamConvert, CutsAtTheCapAsTheWholeConversionDoes) {
  // Zeros: the coder still climbs from level 0 to silence at the start.
  const std::vector<std::byte> source(adp::kHeaderBytes + adp::kSourceCap + 3);
  // Each length codes 200 MB twice: under the sanitizer, many times slower, only the longer.
  std::vector<std::uint64_t> lengths = {adp::kSourceCap + adp::kHeaderBytes + 3};
  if (!workdir::kAsan) lengths.push_back(adp::kSourceCap + 20);
  for (const std::uint64_t length : lengths) {
    SCOPED_TRACE(length);
    const std::span<const std::byte> whole =
        std::span(source).first(static_cast<std::size_t>(length));
    const std::vector<std::uint8_t> want = adp::convert_source(whole);
    std::vector<std::uint8_t> got;
    StreamConvert convert([&](std::span<const std::uint8_t> b) {
      got.insert(got.end(), b.begin(), b.end());
      return true;
    });
    // All the bytes after the header, those beyond the cap included.
    std::span<const std::byte> rest = whole.subspan(adp::kHeaderBytes);
    for (; !rest.empty(); rest = rest.subspan(std::min<std::size_t>(rest.size(), 1 << 20))) {
      ASSERT_TRUE(convert.take(rest.first(std::min<std::size_t>(rest.size(), 1 << 20))));
    }
    EXPECT_EQ(convert.taken(), adp::layout_for(length).dataBytes);
    ASSERT_TRUE(convert.finish(length));
    EXPECT_EQ(got.size(), adp::layout_for(length).fileBytes);
    EXPECT_TRUE(got == want);
  }
}

// A refused put stops everything: nothing is put after it, and take and finish say so. A length
// that is not the data's is refused too.
TEST(StreamConvert, StopsWhenPutRefusesOrTheLengthIsWrong) {
  const std::vector<std::byte> source = canonical(3000, 5);
  const std::span<const std::byte> data = adp::source_data(source);
  for (const std::size_t refuse : {1u, 2u, 5u}) {
    SCOPED_TRACE(refuse);
    std::size_t puts = 0;
    StreamConvert convert(
        [&](std::span<const std::uint8_t>) {
          ++puts;
          return puts < refuse;
        },
        256);
    bool ok = true;
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      ok = convert.take(data.subspan(at, std::min<std::size_t>(1000, data.size() - at))) && ok;
    }
    ok = convert.finish(source.size()) && ok;
    EXPECT_FALSE(ok);
    EXPECT_EQ(puts, refuse);
  }
  for (const std::uint64_t wrong : {source.size() - 2, source.size() + 2, std::size_t{0}}) {
    std::size_t puts = 0;
    StreamConvert convert([&](std::span<const std::uint8_t>) { return ++puts, true; }, 1 << 20);
    ASSERT_TRUE(convert.take(data));
    EXPECT_FALSE(convert.finish(wrong)) << wrong;
    EXPECT_EQ(puts, 0u);
    EXPECT_FALSE(convert.finish(source.size()));
  }
}

}  // namespace
