// compare's picture as data: what each pixel column gathers, against a plain computation, and
// an SVG text of bounded size that any XML reader takes.
#include "plot.h"

#include <adp/decode.h>
#include <adp/measure.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

namespace plot = adptool::plot;

struct Stream {
  std::vector<std::int16_t> source, decoded;
  std::vector<adp::UpdateEvents> events;
  std::vector<std::uint8_t> codes;
  std::vector<int> steps;  // the step index after each sample
};

// Random codes decoded with the coder's own update (large codes often, so that the
// increment wraps and the prediction clamps), against a random source.
Stream random_stream(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Stream s;
  s.codes.resize((n + 1) / 2);
  for (auto& c : s.codes) c = static_cast<std::uint8_t>(rng() % 3 ? 0x77 ^ (rng() & 0x88) : rng());
  adp::CoderState st[2];
  for (std::size_t i = 0; i < n; ++i) {
    adp::CoderState& state = st[i % 2];
    s.events.push_back(
        adp::update(state, static_cast<std::uint8_t>(s.codes[i / 2] >> (4 * (i % 2)))));
    s.decoded.push_back(adp::sample_of(state.prediction));
    s.steps.push_back(state.stepIndex);
    s.source.push_back(static_cast<std::int16_t>(rng()));
  }
  return s;
}

// Feeds the stream in blocks of `block` samples, as compare does.
plot::Data record(const Stream& s, std::size_t columns, std::size_t block, std::size_t frame = 0) {
  plot::Recorder r("src.wav", "src.dat", s.source.size(), 22050, s.codes, columns);
  adp::SegmentalSnr seg(frame ? frame : 441);
  for (std::size_t first = 0; first < s.source.size(); first += block) {
    const std::size_t n = std::min(block, s.source.size() - first);
    for (std::size_t i = first; i < first + n; ++i) {
      if (seg.add(s.source[i], s.decoded[i]) && frame) r.frame(seg.last(), frame);
    }
    r.add(first, std::span(s.source).subspan(first, n), std::span(s.decoded).subspan(first, n),
          std::span(s.events).subspan(first, n));
  }
  return r.finish(std::nullopt, seg);
}

TEST(Plot, EachColumnGathersItsSamplesAsAPlainComputationDoes) {
  struct Case {
    std::size_t samples, columns, block;
  };
  // More samples than columns, fewer (a sample then spans several columns), one sample, and
  // blocks that end inside columns and at odd samples.
  const Case cases[] = {
      {20011, 900, 8192}, {2000, 900, 333}, {300, 900, 7}, {1, 900, 1}, {5000, 7, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.columns) +
                 " columns, blocks of " + std::to_string(c.block));
    const Stream s = random_stream(c.samples, static_cast<std::uint32_t>(c.samples));
    const plot::Data d = record(s, c.columns, c.block, 10);
    ASSERT_EQ(d.columns.size(), c.columns);
    EXPECT_EQ(d.samples, c.samples);

    // Plainly: sample x lies in column x * columns / samples; a column with no sample shows
    // the sample before it.
    std::vector<std::vector<std::size_t>> in(c.columns);
    for (std::size_t x = 0; x < c.samples; ++x) in[x * c.columns / c.samples].push_back(x);
    for (std::size_t col = 1; col < c.columns; ++col) {
      if (in[col].empty()) in[col] = {in[col - 1].back()};
    }
    std::uint64_t clamped = 0, wrapped = 0;
    for (std::size_t x = 0; x < c.samples; ++x) {
      clamped += s.events[x].clamped;
      wrapped += s.events[x].wrapped;
    }
    EXPECT_EQ(d.clamped, clamped);
    EXPECT_EQ(d.wrapped, wrapped);
    if (c.samples >= 1000) {
      ASSERT_GT(clamped, 0u);
      ASSERT_GT(wrapped, 0u);
    }
    for (std::size_t col = 0; col < c.columns; ++col) {
      SCOPED_TRACE(col);
      int sMin = 99999, sMax = -99999, dMin = 99999, dMax = -99999, eMin = 99999, eMax = -99999;
      int stepMin[2] = {99, 99}, stepMax[2] = {-1, -1};
      bool clamp = false, wrap = false;
      for (const std::size_t x : in[col]) {
        sMin = std::min<int>(sMin, s.source[x]);
        sMax = std::max<int>(sMax, s.source[x]);
        dMin = std::min<int>(dMin, s.decoded[x]);
        dMax = std::max<int>(dMax, s.decoded[x]);
        eMin = std::min(eMin, s.source[x] - s.decoded[x]);
        eMax = std::max(eMax, s.source[x] - s.decoded[x]);
        stepMin[x % 2] = std::min(stepMin[x % 2], s.steps[x]);
        stepMax[x % 2] = std::max(stepMax[x % 2], s.steps[x]);
        clamp = clamp || s.events[x].clamped;
        wrap = wrap || s.events[x].wrapped;
      }
      const plot::Column& k = d.columns[col];
      EXPECT_EQ(k.sourceMin, sMin);
      EXPECT_EQ(k.sourceMax, sMax);
      EXPECT_EQ(k.decodedMin, dMin);
      EXPECT_EQ(k.decodedMax, dMax);
      EXPECT_EQ(k.errorMin, eMin);
      EXPECT_EQ(k.errorMax, eMax);
      for (const std::size_t state : {0u, 1u}) {
        if (stepMax[state] < 0) {
          EXPECT_GT(k.stepMin[state], k.stepMax[state]);  // this state has no sample here
        } else {
          EXPECT_EQ(k.stepMin[state], stepMin[state]);
          EXPECT_EQ(k.stepMax[state], stepMax[state]);
        }
      }
      EXPECT_EQ(k.clamped, clamp);
      EXPECT_EQ(k.wrapped, wrap);
    }

    // The start-up inset holds the first samples as they are.
    const auto start = static_cast<std::ptrdiff_t>(std::min(c.samples, plot::kStartSamples));
    EXPECT_EQ(d.startSource, std::vector<std::int16_t>(s.source.begin(), s.source.begin() + start));
    EXPECT_EQ(d.startDecoded,
              std::vector<std::int16_t>(s.decoded.begin(), s.decoded.begin() + start));
  }
}

TEST(Plot, EachFrameSnrLandsInTheColumnsOfItsSamples) {
  // Frames of 10 samples over 2000 samples and 900 columns: frame f covers the columns of
  // samples 10f to 10f + 9. Each frame's error is its own, so each frame's SNR differs.
  Stream s;
  std::vector<double> frameDb;
  for (std::size_t f = 0; f < 200; ++f) {
    for (std::size_t i = 0; i < 10; ++i) {
      s.source.push_back(10000);
      s.decoded.push_back(static_cast<std::int16_t>(10000 - 30 * (f % 40 + 1)));
      s.events.push_back({});
    }
    frameDb.push_back(20 * std::log10(10000.0 / (30.0 * static_cast<double>(f % 40 + 1))));
  }
  s.codes.assign(1000, 0x77);
  const plot::Data d = record(s, 900, 64, 10);
  for (std::size_t col = 0; col < 900; ++col) {
    double lo = 1e9, hi = -1e9;
    for (std::size_t f = 0; f < 200; ++f) {
      if (10 * f * 900 / 2000 <= col && col <= (10 * f + 9) * 900 / 2000) {
        lo = std::min(lo, std::clamp(frameDb[f], -10.0, 35.0));
        hi = std::max(hi, std::clamp(frameDb[f], -10.0, 35.0));
      }
    }
    EXPECT_NEAR(d.columns[col].snrMin, lo, 1e-4) << col;
    EXPECT_NEAR(d.columns[col].snrMax, hi, 1e-4) << col;
  }
  ASSERT_EQ(d.worst.size(), 3u);
  EXPECT_EQ(d.worst[0].start, 390u);  // the largest error, first reached by frame 39
  EXPECT_EQ(d.worst[1].start, 790u);
  EXPECT_EQ(d.worst[2].start, 1190u);
}

// The greatest SVG there can be: every column at its widest, marks everywhere, three worst
// frames, hours of samples and long names full of markup.
TEST(Plot, TheTextIsBoundedWhateverTheLength) {
  plot::Data d;
  d.source = std::string(4096, '&');
  d.coded = std::string(4096, '<');
  d.rate = 8000;
  d.samples = std::uint64_t{1} << 40;
  d.snrDb = -123.456;
  d.segmentalDb = 12.345;
  for (std::size_t k = 0; k < 3; ++k) d.worst.push_back({(k + 1) << 36, -10.0});
  d.columns.resize(plot::kColumns);
  for (std::size_t c = 0; c < d.columns.size(); ++c) {
    plot::Column& k = d.columns[c];
    k.sourceMin = k.decodedMin = -32768;
    k.sourceMax = k.decodedMax = c % 2 ? 32767 : -32767;
    k.errorMin = -65535;
    k.errorMax = 65535;
    k.stepMin = {0, 0};
    k.stepMax = {37, 37};
    k.snrMin = -10;
    k.snrMax = 35;
    k.clamped = k.wrapped = true;
  }
  for (int i = 0; i < 64; ++i) {
    d.startSource.push_back(static_cast<std::int16_t>(i % 2 ? 32767 : -32768));
    d.startDecoded.push_back(static_cast<std::int16_t>(i % 2 ? -32768 : 32767));
  }
  const std::string worst = plot::svg(d);
  EXPECT_LT(worst.size(), 2u << 20);
  EXPECT_NE(worst.find("&amp;&amp;&amp;"), std::string::npos);
  EXPECT_EQ(worst.find("&&"), std::string::npos);
  EXPECT_EQ(worst.find("<<"), std::string::npos);

  // Recorded streams of very different lengths make texts of about one size.
  const std::string shortText = plot::svg(record(random_stream(20000, 1), plot::kColumns, 8192));
  const std::string longText = plot::svg(record(random_stream(2'000'000, 2), plot::kColumns, 8192));
  EXPECT_LT(longText.size(), worst.size());
  EXPECT_LT(longText.size(), shortText.size() * 11 / 10);
}

TEST(Plot, NamesBecomeWellFormedText) {
  plot::Data d;
  d.source = "a&b<c>\"d\x01\te\xFF\xC0\xAF\xED\xA0\x80 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  d.coded = "x\xE2\x82";  // a sequence cut short at the end
  d.samples = 0;
  const std::string text = plot::svg(d);
  EXPECT_NE(text.find("a&amp;b&lt;c&gt;&quot;d\xEF\xBF\xBD\xEF\xBF\xBD"
                      "e"
                      "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                      " caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
            std::string::npos)
      << text.substr(0, 400);
  EXPECT_NE(text.find("x\xEF\xBF\xBD\xEF\xBF\xBD decoded"), std::string::npos);
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    EXPECT_TRUE(u >= 0x20 || u == '\n') << static_cast<int>(u);
  }
}

}  // namespace
