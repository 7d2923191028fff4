// compare's picture as data: what each pixel column gathers, against a plain computation, and
// an SVG text of bounded size that any XML reader takes.
#include "adptool/plot.h"

#include <adp/decode.h>
#include <adp/measure.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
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

// Feeds the stream in blocks of `block` samples, as compare does, with the step indices that
// adp::decode tells of the codes: decoded all at once, or with `pieces` block by block with the
// decoder carried from one to the next, as for a source measured as it is coded.
plot::Data record(const Stream& s, std::size_t columns, std::size_t block, std::size_t frame = 0,
                  std::optional<plot::Stretch> shown = std::nullopt, bool pieces = false) {
  plot::Recorder r("src.wav", "src.dat", s.source.size(), 22050, columns, shown);
  adp::SegmentalSnr seg(frame ? frame : 441);
  std::vector<std::int16_t> levels(2 * s.codes.size());
  std::vector<adp::UpdateEvents> events(2 * s.codes.size());
  std::vector<std::uint8_t> steps(2 * s.codes.size());
  adp::Decoder decoder;
  if (!pieces) adp::decode(decoder, s.codes, levels, events, steps);
  std::size_t decodedBytes = 0;
  for (std::size_t first = 0; first < s.source.size(); first += block) {
    const std::size_t n = std::min(block, s.source.size() - first);
    for (std::size_t i = first; i < first + n; ++i) {
      if (seg.add(s.source[i], s.decoded[i]) && frame) r.frame(seg.last(), frame);
    }
    // With pieces, the bytes this block reaches that are not decoded yet (odd blocks end inside
    // a byte, decoded with the block before).
    for (; pieces && decodedBytes < std::min(s.codes.size(), (first + n + 1) / 2); ++decodedBytes) {
      adp::decode(decoder, std::span(s.codes).subspan(decodedBytes, 1),
                  std::span(levels).subspan(2 * decodedBytes),
                  std::span(events).subspan(2 * decodedBytes),
                  std::span(steps).subspan(2 * decodedBytes));
    }
    r.add(first, std::span(s.source).subspan(first, n), std::span(s.decoded).subspan(first, n),
          std::span(s.events).subspan(first, n), std::span(steps).subspan(first, n));
  }
  return r.finish(std::nullopt, seg);
}

TEST(Plot, EachColumnGathersItsSamplesAsAPlainComputationDoes) {
  struct Case {
    std::size_t samples, columns, block;
    std::size_t first = 0, end = 0;  // the stretch drawn; the whole stream when end is 0
  };
  // More samples than columns, fewer (a sample then spans several columns), one sample, and
  // blocks that end inside columns and at odd samples; stretches that start and end inside
  // blocks, at odd samples, and hold fewer samples than columns.
  const Case cases[] = {{20011, 900, 8192},
                        {2000, 900, 333},
                        {300, 900, 7},
                        {1, 900, 1},
                        {5000, 7, 1000},
                        {20011, 900, 4096, 5001, 17777},
                        {20011, 900, 333, 9999, 10400},
                        {3000, 900, 64, 0, 1},
                        {3000, 50, 1000, 2999, 3000}};
  for (const Case& c : cases) {
    const std::size_t first = c.first, end = c.end ? c.end : c.samples;
    SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.columns) +
                 " columns, blocks of " + std::to_string(c.block) + ", drawn from " +
                 std::to_string(first) + " to " + std::to_string(end));
    const Stream s = random_stream(c.samples, static_cast<std::uint32_t>(c.samples));
    for (const bool pieces : {false, true}) {
      SCOPED_TRACE(pieces ? "decoded block by block" : "decoded at once");
      const plot::Data d =
          record(s, c.columns, c.block, 10,
                 c.end ? std::optional{plot::Stretch{first, end}} : std::nullopt, pieces);
      ASSERT_EQ(d.columns.size(), c.columns);
      EXPECT_EQ(d.samples, c.samples);
      EXPECT_EQ(d.shown.first, first);
      EXPECT_EQ(d.shown.end, end);

      // Plainly: sample x of the stretch lies in column (x - first) * columns / (end - first); a
      // column with no sample shows the sample before it. The step indices are those of the
      // whole stream.
      std::vector<std::vector<std::size_t>> in(c.columns);
      for (std::size_t x = first; x < end; ++x) {
        in[(x - first) * c.columns / (end - first)].push_back(x);
      }
      for (std::size_t col = 1; col < c.columns; ++col) {
        if (in[col].empty()) in[col] = {in[col - 1].back()};
      }
      std::uint64_t clamped = 0, wrapped = 0;
      for (std::size_t x = 0; x < c.samples; ++x) {  // the counts are the whole stream's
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
      EXPECT_EQ(d.startSource,
                std::vector<std::int16_t>(s.source.begin(), s.source.begin() + start));
      EXPECT_EQ(d.startDecoded,
                std::vector<std::int16_t>(s.decoded.begin(), s.decoded.begin() + start));
    }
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

TEST(Plot, TheWorstFramesMarkedLieApartAsAPlainSearchFindsThem) {
  // Random frames of 10 samples over 20000 samples and 900 columns, with two bad passages in
  // which neighbouring frames are the worst of all, and ties.
  constexpr std::size_t kLength = 10, kSamples = 20000;
  std::mt19937 rng(7);
  std::vector<adp::FrameSnr> frames;
  for (std::size_t start = 0; start + kLength <= kSamples; start += kLength) {
    double db = 10 + static_cast<double>(rng() % 200) / 10;
    if (start >= 4000 && start < 4200) db = static_cast<double>(rng() % 4);
    if (start >= 15000 && start < 15050) db = 3;
    frames.push_back({start, rng() % 10 ? std::optional{db} : std::nullopt});
  }
  struct Case {
    std::size_t columns, first, end;
  };
  const Case cases[] = {
      {900, 0, kSamples}, {900, 3000, 16000}, {900, 4100, 4300}, {60, 0, kSamples}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns from " + std::to_string(c.first) + " to " +
                 std::to_string(c.end));
    plot::Recorder r("a.wav", "a.dat", kSamples, 22050, c.columns, plot::Stretch{c.first, c.end});
    for (const adp::FrameSnr& f : frames) r.frame(f, kLength);
    const plot::Data d = r.finish(std::nullopt, adp::SegmentalSnr(kLength));

    // Plainly: the frames whose middle is drawn, lowest SNR first and the earlier among
    // equals, each taken unless its middle's column is near one taken.
    std::vector<adp::FrameSnr> order;
    for (const adp::FrameSnr& f : frames) {
      const std::size_t middle = f.start + kLength / 2;
      if (f.db && middle >= c.first && middle < c.end) order.push_back(f);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const adp::FrameSnr& a, const adp::FrameSnr& b) { return *a.db < *b.db; });
    const auto column = [&](const adp::FrameSnr& f) {
      return static_cast<long>((f.start + kLength / 2 - c.first) * c.columns / (c.end - c.first));
    };
    const long apart = static_cast<long>(c.columns / 20);  // 1/20 of the width
    std::vector<adp::FrameSnr> want;
    for (const adp::FrameSnr& f : order) {
      if (want.size() == 3) break;
      if (std::all_of(want.begin(), want.end(), [&](const adp::FrameSnr& w) {
            return std::abs(column(w) - column(f)) >= apart;
          })) {
        want.push_back(f);
      }
    }
    ASSERT_EQ(d.worst.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(d.worst[k].start, want[k].start) << k;
      EXPECT_EQ(d.worst[k].db, want[k].db) << k;
    }
    // The rule matters here: the three worst frames of all are neighbours, while the second
    // one marked is in the other bad passage.
    if (c.first == 0 && c.columns == 900) {
      ASSERT_EQ(d.worst.size(), 3u);
      EXPECT_LT(order[1].start - order[0].start, 300u);
      EXPECT_LT(order[2].start - order[0].start, 300u);
      EXPECT_GE(d.worst[1].start, 15000u);
    }
  }
}

TEST(Plot, TheScaleHoldsTheSourcesPeak) {
  struct Case {
    int peak;  // the source's greatest magnitude
    double scale;
  };
  const Case cases[] = {{32767, 1},  {-32768, 1}, {16385, 1},  {16384, 0.5}, {6554, 0.5},
                        {6553, 0.2}, {3277, 0.2}, {3276, 0.1}, {328, 0.02},  {327, 0.01},
                        {33, 0.002}, {32, 0.001}, {7, 0.0005}, {1, 0.0002},  {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak);
    plot::Data d;
    d.columns.resize(10);
    for (plot::Column& k : d.columns) k.sourceMin = k.sourceMax = 0;
    d.columns[3].sourceMin = static_cast<std::int16_t>(std::min(c.peak, 0));
    d.columns[6].sourceMax = static_cast<std::int16_t>(std::max(c.peak, 0));
    EXPECT_NEAR(plot::amplitude_scale(d), c.scale, c.scale * 1e-9);
    EXPECT_NEAR(plot::amplitude_peak(d), std::abs(c.peak) / 32768.0, 1e-12);
  }
}

TEST(Plot, PictureNamesAndStretchesOfTime) {
  for (const char* name : {"a.svg", "dir/My Song.SVG", "-", ".svg"}) {
    EXPECT_EQ(plot::invalid_name(name), "") << name;
  }
  for (const char* name : {"x.png", "svg", "x.svg.png", "", "x.svgz", "-.png"}) {
    EXPECT_NE(plot::invalid_name(name).find("must end in .svg"), std::string::npos) << name;
  }
  for (const char* text : {"0", "12", "1.5", "000003.250"}) {
    EXPECT_EQ(plot::invalid_seconds(text), "") << text;
  }
  for (const char* text : {"", ".", ".5", "2.", "-1", "+1", "1e3", "1,5", "1.5.2", " 1", "0x10",
                           "inf", "nan", "1234567890123"}) {
    EXPECT_NE(plot::invalid_seconds(text), "") << text;
  }

  // 10 s at 8000 Hz.
  struct Case {
    const char *from, *to;
    std::uint64_t first, end;  // or a part of the reason why not
    const char* why;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, 80000, ""},
      {"2.5", nullptr, 20000, 80000, ""},
      {nullptr, "0.25", 0, 2000, ""},
      {"1.00006", "1.00019", 8000, 8002, ""},  // to the nearest sample
      {"1", "1.00001", 8000, 8001, ""},        // at least one sample
      {"9", "3600", 72000, 80000, ""},         // cut at the end
      {"9.9999", nullptr, 79999, 80000, ""},
      {"3", "3", 0, 0, "--from 3 must come before --to 3"},
      {"4", "3.5", 0, 0, "--from 4 must come before --to 3.5"},
      {nullptr, "0", 0, 0, "--from 0 must come before --to 0"},
      {"10", nullptr, 0, 0, "--from 10 is not before the end, at 10.000 s"},
      {"99999999", "999999999", 0, 0, "--from 99999999 is not before the end"},
      {"x", nullptr, 0, 0, "not 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "-") + " to " + (c.to ? c.to : "-"));
    const std::string from = c.from ? c.from : "", to = c.to ? c.to : "";
    std::string why;
    const auto s = plot::stretch(c.from ? &from : nullptr, c.to ? &to : nullptr, 80000, 8000, why);
    if (*c.why == '\0') {
      ASSERT_TRUE(s) << why;
      EXPECT_EQ(s->first, c.first);
      EXPECT_EQ(s->end, c.end);
    } else {
      EXPECT_FALSE(s);
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

}  // namespace
