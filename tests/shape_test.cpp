// The shaped search: its weighted measure against a plain model, the never-worse guard by that
// measure, the streamed and in-memory searches agreeing, and the settings it refuses.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/search.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals.h"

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

// Where the search finds nothing better, the guard keeps adpenc's codes: a search of width 1
// on a source that the greedy coder follows well (a slow sine) still never loses to it.
TEST(Shape, GuardKeepsTheGreedyStatesWhereTheyAreCloser) {
  std::vector<std::int16_t> s(8000);
  for (std::size_t n = 0; n < s.size(); ++n) {
    s[n] = static_cast<std::int16_t>(3000 * std::sin(static_cast<double>(n) / 300));
  }
  const std::vector<std::uint8_t> data = signals::to_bytes(s);
  std::vector<std::uint8_t> greedy(data.size() / 4);
  adp::encode(greedy, as_bytes(data));
  for (const adp::Shape shape : {adp::Shape::kStatic, adp::Shape::kDynamic}) {
    std::vector<std::uint8_t> out(greedy.size());
    adp::SearchOptions o;
    o.width = 1;
    o.shape = shape;
    const adp::SearchReport r = adp::search_encode(out, as_bytes(data), o);
    EXPECT_LE(adp::shaped_error(out, as_bytes(data), shape),
              adp::shaped_error(greedy, as_bytes(data), shape));
    // The states the guard kept are adpenc's, nibble for nibble.
    std::size_t same[2] = {0, 0};
    for (std::size_t k = 0; k < out.size(); ++k) {
      same[0] += (out[k] & 15) == (greedy[k] & 15);
      same[1] += (out[k] >> 4) == (greedy[k] >> 4);
    }
    EXPECT_EQ(r.greedyStates,
              (same[0] == out.size() ? 1u : 0u) + (same[1] == out.size() ? 1u : 0u));
  }
}

// The file as SearchStream writes it from pieces, on any thread count, is search_encode's with
// adpenc's layout: the greedy stream beside it, the mask choosing, the 0x00 tail.
TEST(Shape, StreamedFileIsTheInMemoryOne) {
  const std::vector<std::uint8_t> data = signals::to_bytes(signals::music(20001, 4));
  const std::uint64_t fileLength = adp::kHeaderBytes + data.size();
  const adp::Layout layout = adp::layout_for(fileLength);
  for (const unsigned threads : {1u, 3u}) {
    std::vector<std::uint8_t> searched, greedy;
    adp::SearchOptions o;
    o.shape = adp::Shape::kDynamic;
    o.threads = threads;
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
    for (std::size_t at = 0; at < data.size(); at += 777) {
      ASSERT_TRUE(
          stream.take(as_bytes(data).subspan(at, std::min<std::size_t>(777, data.size() - at))));
    }
    const adp::SearchStream::Result r = stream.finish(fileLength);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(searched.size(), layout.fileBytes);
    ASSERT_EQ(greedy.size(), layout.fileBytes);
    std::vector<std::uint8_t> file(layout.fileBytes);
    for (std::size_t k = 0; k < file.size(); ++k) {
      file[k] =
          static_cast<std::uint8_t>((greedy[k] & r.greedyMask) | (searched[k] & ~r.greedyMask));
    }
    std::vector<std::uint8_t> adpenc(layout.fileBytes);
    adp::convert(adpenc, as_bytes(data), 1);
    EXPECT_EQ(greedy, adpenc);
    const std::size_t pairs = std::min(layout.fileBytes, (data.size() + 1) / 2);
    std::vector<std::uint8_t> memory(pairs);
    o.threads = 1;
    adp::search_encode(memory, as_bytes(data), o);
    EXPECT_EQ(
        std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pairs)),
        memory);
  }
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
