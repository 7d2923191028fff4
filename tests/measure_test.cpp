// The quality measures against plain re-computations on signals whose figures are known.
#include <adp/measure.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decoder_model.h"
#include "model.h"
#include "signals.h"

namespace {

struct Frame {
  std::size_t start;
  double db;
};

struct Plain {
  std::size_t frames = 0;
  std::vector<Frame> counted;  // in order
  std::optional<double> mean;
};

// Segmental SNR written out plainly: whole frames from sample 0, each frame's mean square
// against -60 dBFS, its SNR clamped to [-10, 35], the mean over the frames kept.
Plain plain_segmental(const std::vector<std::int16_t>& source,
                      const std::vector<std::int16_t>& decoded, std::size_t length) {
  Plain p;
  p.frames = source.size() / length;
  double sum = 0;
  for (std::size_t f = 0; f < p.frames; ++f) {
    double signal = 0, noise = 0;
    for (std::size_t i = f * length; i < (f + 1) * length; ++i) {
      const double s = source[i];
      const double e = s - decoded[i];
      signal += s * s;
      noise += e * e;
    }
    if (signal / static_cast<double>(length) < std::pow(32768 * 1e-3, 2)) continue;
    const double db = noise == 0 ? 35 : std::clamp(10 * std::log10(signal / noise), -10.0, 35.0);
    p.counted.push_back({f * length, db});
    sum += db;
  }
  if (!p.counted.empty()) p.mean = sum / static_cast<double>(p.counted.size());
  return p;
}

// A frame of a tone at `amplitude` decoded with an error of `error` times the tone added, so
// that its SNR is -20 log10(|error|) whatever the amplitude.
void append_frame(std::vector<std::int16_t>& source, std::vector<std::int16_t>& decoded,
                  std::size_t length, double amplitude, double error) {
  for (std::size_t i = 0; i < length; ++i) {
    const double s = amplitude * std::sin(0.3 * static_cast<double>(source.size()));
    source.push_back(static_cast<std::int16_t>(std::lround(s)));
    decoded.push_back(static_cast<std::int16_t>(std::lround(s * (1 + error))));
  }
}

// A frame of one value decoded as another: its SNR is exact, so equal frames tie exactly.
void append_constant(std::vector<std::int16_t>& source, std::vector<std::int16_t>& decoded,
                     std::size_t length, std::int16_t value, std::int16_t decodedValue) {
  source.insert(source.end(), length, value);
  decoded.insert(decoded.end(), length, decodedValue);
}

TEST(SegmentalSnr, FrameLengthIsTwentyMillisecondsOfTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t samples;
  };
  const Case cases[] = {{22050, 441}, {8000, 160}, {44100, 882}, {48000, 960},
                        {11025, 221}, {49, 1},     {1, 1},       {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(adp::frame_length(c.rate), c.samples) << c.rate;
}

TEST(SegmentalSnr, MatchesAPlainComputationOnKnownSignals) {
  struct Case {
    std::string name;
    std::size_t length;
    std::vector<std::int16_t> source, decoded;
    std::size_t frames, counted;
    std::optional<double> mean;            // the value designed into the signal, to +-0.05 dB
    std::vector<std::size_t> worstStarts;  // worst first
  };
  std::vector<Case> cases;
  {
    // Silent frames decode with errors that would give -inf; a frame at -60.1 dBFS (a constant
    // 32: mean square 1024) is left out too, one at -59.7 dBFS (33: 1089) is counted.
    Case c{"silence-only frames excluded", 100, {}, {}, 6, 3, {}, {}};
    append_frame(c.source, c.decoded, 100, 10000, 0.1);  // 20 dB
    append_constant(c.source, c.decoded, 100, 0, 700);
    append_constant(c.source, c.decoded, 100, 32, 0);
    append_constant(c.source, c.decoded, 100, 33, 0);    // 0 dB: the error is the signal
    append_frame(c.source, c.decoded, 100, 2000, 0.01);  // 40 dB, held at 35
    append_constant(c.source, c.decoded, 100, -20, 20);
    c.mean = (20 + 0 + 35) / 3.0;
    c.worstStarts = {300, 0, 400};
    cases.push_back(c);
  }
  {
    // A perfect frame and one at 60 dB hold at 35; frames at -20 dB and worse hold at -10.
    Case c{"clamped at both ends", 441, {}, {}, 5, 5, {}, {}};
    append_constant(c.source, c.decoded, 441, 12345, 12345);
    append_frame(c.source, c.decoded, 441, 20000, 0.001);  // 60 dB
    append_frame(c.source, c.decoded, 441, 3000, -10);     // -20 dB
    append_frame(c.source, c.decoded, 441, 3000, 9.9);     // -19.9 dB
    append_frame(c.source, c.decoded, 441, 16000, 0.5);    // 6 dB
    c.mean = (35 + 35 - 10 - 10 + 6.02) / 5.0;
    c.worstStarts = {882, 1323, 1764};
    cases.push_back(c);
  }
  {
    // What does not fill a whole frame counts for nothing, however bad.
    Case c{"partial last frame dropped", 200, {}, {}, 3, 3, {}, {}};
    for (int f = 0; f < 3; ++f) append_constant(c.source, c.decoded, 200, 8000, 7200);
    append_frame(c.source, c.decoded, 199, 8000, -3);
    c.mean = 20;
    c.worstStarts = {0, 200, 400};
    cases.push_back(c);
  }
  {
    // The three lowest, the earlier first between equals; silence is never among them.
    Case c{"the worst three", 50, {}, {}, 8, 7, {}, {}};
    // 20, 5, 40 (held at 35), 5, -3, 12 dB, silence, 30 dB.
    for (const int error : {900, 5061, 90, 5061, 12713, 2261, 0, 285}) {
      append_constant(c.source, c.decoded, 50, static_cast<std::int16_t>(error ? 9000 : 0),
                      static_cast<std::int16_t>(error ? 9000 + error : -900));
    }
    c.mean = (20 + 5 + 35 + 5 - 3 + 12 + 30) / 7.0;
    c.worstStarts = {200, 50, 150};
    cases.push_back(c);
  }
  {
    Case c{"fewer samples than a frame", 441, {}, {}, 0, 0, {}, {}};
    append_frame(c.source, c.decoded, 440, 8000, 0.1);
    cases.push_back(c);
  }
  {
    // Music with its own noise, at the default rate.
    Case c{"music", 441, signals::music(44100 + 300, 5), {}, 100, 100, {}, {}};
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 300);
    for (const std::int16_t s : c.source) {
      c.decoded.push_back(static_cast<std::int16_t>(std::clamp(s + noise(rng), -32768.0, 32767.0)));
    }
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.source.size(), c.decoded.size());
    adp::SegmentalSnr seg(c.length);
    std::size_t completed = 0;
    for (std::size_t i = 0; i < c.source.size(); ++i) {
      if (seg.add(c.source[i], c.decoded[i])) {
        EXPECT_EQ(i + 1, (completed + 1) * c.length);
        EXPECT_EQ(seg.last().start, completed * c.length);
        ++completed;
      }
    }
    const Plain want = plain_segmental(c.source, c.decoded, c.length);
    EXPECT_EQ(seg.frames(), want.frames);
    EXPECT_EQ(seg.frames(), c.frames);
    EXPECT_EQ(completed, c.frames);
    EXPECT_EQ(seg.counted(), want.counted.size());
    EXPECT_EQ(seg.counted(), c.counted);
    ASSERT_EQ(seg.mean_db().has_value(), want.mean.has_value());
    if (want.mean) {
      EXPECT_NEAR(*seg.mean_db(), *want.mean, 1e-9);
      if (c.mean) {
        EXPECT_NEAR(*seg.mean_db(), *c.mean, 0.05);
      }
    }

    std::vector<Frame> worst = want.counted;
    std::stable_sort(worst.begin(), worst.end(),
                     [](const Frame& a, const Frame& b) { return a.db < b.db; });
    worst.resize(std::min<std::size_t>(worst.size(), 3));
    ASSERT_EQ(seg.worst().size(), worst.size());
    for (std::size_t k = 0; k < worst.size(); ++k) {
      EXPECT_EQ(seg.worst()[k].start, worst[k].start) << k;
      ASSERT_TRUE(seg.worst()[k].db.has_value());
      EXPECT_NEAR(*seg.worst()[k].db, worst[k].db, 1e-9) << k;
    }
    if (!c.worstStarts.empty()) {
      ASSERT_EQ(seg.worst().size(), c.worstStarts.size());
      for (std::size_t k = 0; k < c.worstStarts.size(); ++k) {
        EXPECT_EQ(seg.worst()[k].start, c.worstStarts[k]) << k;
      }
    }
  }
}

// Each completed frame reports its own SNR, or nothing when it is below the floor.
TEST(SegmentalSnr, ReportsEachFrameAsItCompletes) {
  std::vector<std::int16_t> source, decoded;
  append_frame(source, decoded, 10, 10000, 0.1);
  source.insert(source.end(), 10, 5);
  decoded.insert(decoded.end(), 10, 5);
  append_frame(source, decoded, 10, 10000, 1.0);
  adp::SegmentalSnr seg(10);
  std::vector<std::optional<double>> seen;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (seg.add(source[i], decoded[i])) seen.push_back(seg.last().db);
  }
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(seen[0].has_value());
  EXPECT_NEAR(*seen[0], 20, 0.05);
  EXPECT_FALSE(seen[1].has_value());
  ASSERT_TRUE(seen[2].has_value());
  EXPECT_NEAR(*seen[2], 0, 0.05);
  EXPECT_NEAR(*seg.mean_db(), 10, 0.05);
}

// Every figure of adp::Measure written out plainly, for a source coded by the plain coder model
// and decoded by the plain decoder model: the steady part is of the samples from the 32nd on
// (sixteen for each of the two states), the peaks are the first of the largest errors, and
// the worst frames are the lowest of the counted frames that start at `worstFrom` or later,
// the earlier first among equals.
struct PlainMeasure {
  std::uint64_t samples = 0, signal = 0, noise = 0;
  std::uint64_t steadySamples = 0, steadySignal = 0, steadyNoise = 0;
  std::int64_t steadyCross = 0;
  std::uint64_t peak = 0, peakAt = 0, steadyPeak = 0;
  Plain segmental;
  std::vector<Frame> worst;
};

PlainMeasure plain_measure(const std::vector<std::int16_t>& source,
                           const std::vector<std::int16_t>& decoded, std::size_t length,
                           std::size_t worstFrom) {
  PlainMeasure p;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const std::int64_t s = source[i], d = decoded[i];
    const auto e = static_cast<std::uint64_t>(s > d ? s - d : d - s);
    ++p.samples;
    p.signal += static_cast<std::uint64_t>(s * s);
    p.noise += e * e;
    if (e > p.peak) {
      p.peak = e;
      p.peakAt = i;
    }
    if (i >= 32) {
      ++p.steadySamples;
      p.steadySignal += static_cast<std::uint64_t>(s * s);
      p.steadyNoise += e * e;
      p.steadyCross += s * d;
      p.steadyPeak = std::max(p.steadyPeak, e);
    }
  }
  p.segmental = plain_segmental(source, decoded, length);
  for (const Frame& f : p.segmental.counted) {
    if (f.start >= worstFrom) p.worst.push_back(f);
  }
  std::stable_sort(p.worst.begin(), p.worst.end(),
                   [](const Frame& a, const Frame& b) { return a.db < b.db; });
  if (p.worst.size() > adp::SegmentalSnr::kWorst) p.worst.resize(adp::SegmentalSnr::kWorst);
  return p;
}

// The source as the plain models code and decode it.
std::vector<std::int16_t> plain_decoded(const std::vector<std::int16_t>& source) {
  const std::vector<std::uint8_t> bytes = signals::to_bytes(source);
  const model::Decoded d =
      model::decode_bytes(model::encode_area(bytes, static_cast<int>(bytes.size())));
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    out.push_back(static_cast<std::int16_t>(d.levels[i] * 128 - 32704));
  }
  return out;
}

TEST(Measure, MatchesAPlainModelOfEveryFigure) {
  struct Case {
    std::string name;
    std::vector<std::int16_t> source;
    std::size_t length;
  };
  std::vector<Case> cases;
  cases.push_back({"music", signals::music(8000, 7), 160});
  cases.push_back({"loud music", signals::music(22050, 11, 30000), 441});
  cases.push_back({"empty", {}, 160});
  // About the steady part's boundary: no steady sample, one, two; and a frame that starts on
  // it (at 32, 8-sample frames).
  for (const std::size_t n : {31u, 32u, 33u, 34u, 40u}) {
    cases.push_back({"short " + std::to_string(n), signals::music(n, 3, 20000), 8});
  }
  {
    // Loud from sample 0, so that the start-up climb makes the first frame the worst by far.
    std::vector<std::int16_t> s(4000);
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i] =
          static_cast<std::int16_t>(std::lround(20000 * std::sin(0.05 * static_cast<double>(i))));
    }
    cases.push_back({"climb", s, 100});
  }
  {
    std::mt19937 rng(27);
    std::uniform_int_distribution<int> u(-32768, 32767);
    std::vector<std::int16_t> s(3000);
    for (auto& v : s) v = static_cast<std::int16_t>(u(rng));
    cases.push_back({"noise", s, 100});
  }
  for (const Case& c : cases) {
    const std::vector<std::int16_t> decoded = plain_decoded(c.source);
    for (const std::size_t worstFrom : {std::size_t{0}, adp::kSteadyFrom}) {
      SCOPED_TRACE(c.name + ", worst frames from sample " + std::to_string(worstFrom));
      const PlainMeasure p = plain_measure(c.source, decoded, c.length, worstFrom);
      adp::Measure m(c.length, worstFrom);
      std::size_t frames = 0;
      for (std::size_t i = 0; i < c.source.size(); ++i) {
        if (m.add(c.source[i], decoded[i])) {
          ++frames;
          EXPECT_EQ(m.segmental().last().start + c.length, i + 1);
        }
      }
      EXPECT_EQ(m.all().samples, p.samples);
      EXPECT_EQ(m.all().signal, p.signal);
      EXPECT_EQ(m.all().noise, p.noise);
      EXPECT_EQ(m.steady().samples, p.steadySamples);
      EXPECT_EQ(m.steady().signal, p.steadySignal);
      EXPECT_EQ(m.steady().noise, p.steadyNoise);
      EXPECT_EQ(m.steady_cross(), p.steadyCross);
      EXPECT_EQ(m.peak().error, p.peak);
      EXPECT_EQ(m.peak().at, p.peakAt);
      EXPECT_EQ(m.steady_peak().error, p.steadyPeak);
      EXPECT_EQ(m.steady_db().has_value(), p.steadySamples > 0);
      if (p.steadySamples > 0 && p.steadyNoise > 0 && p.steadySignal > 0) {
        EXPECT_NEAR(*m.steady_db(),
                    10 * std::log10(static_cast<double>(p.steadySignal) /
                                    static_cast<double>(p.steadyNoise)),
                    1e-9);
      }
      EXPECT_EQ(frames, p.segmental.frames);
      EXPECT_EQ(m.segmental().frames(), p.segmental.frames);
      EXPECT_EQ(m.segmental().counted(), p.segmental.counted.size());
      ASSERT_EQ(m.segmental().mean_db().has_value(), p.segmental.mean.has_value());
      if (p.segmental.mean) {
        EXPECT_NEAR(*m.segmental().mean_db(), *p.segmental.mean, 1e-9);
      }
      ASSERT_EQ(m.segmental().worst().size(), p.worst.size());
      for (std::size_t k = 0; k < p.worst.size(); ++k) {
        EXPECT_EQ(m.segmental().worst()[k].start, p.worst[k].start) << k;
        EXPECT_NEAR(*m.segmental().worst()[k].db, p.worst[k].db, 1e-9) << k;
      }
    }
  }
}

// The case the parameter is for: a stream whose first frame holds a climb far below the rest.
// With every frame, that frame is the worst; from kSteadyFrom on, it is never among them, and
// it still counts in the mean.
TEST(Measure, WorstFromLeavesTheStartUpFrameOutOfTheWorstOnly) {
  std::vector<std::int16_t> source(1000);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] =
        static_cast<std::int16_t>(std::lround(20000 * std::sin(0.05 * static_cast<double>(i))));
  }
  const std::vector<std::int16_t> decoded = plain_decoded(source);
  adp::Measure all(100), steady(100, adp::kSteadyFrom);
  for (std::size_t i = 0; i < source.size(); ++i) {
    all.add(source[i], decoded[i]);
    steady.add(source[i], decoded[i]);
  }
  ASSERT_FALSE(all.segmental().worst().empty());
  EXPECT_EQ(all.segmental().worst().front().start, 0u);
  for (const adp::FrameSnr& f : steady.segmental().worst()) EXPECT_GE(f.start, 100u);
  EXPECT_EQ(steady.segmental().worst().size(), adp::SegmentalSnr::kWorst);
  EXPECT_EQ(*all.segmental().mean_db(), *steady.segmental().mean_db());
}

// The frequency-weighted segmental SNR written out plainly: every 30 ms frame (4 hops of
// rate * 3 / 400) from sample 0, those below -60 dBFS left out, a Hann window, the plain DFT
// of the zero-padded frame, magnitudes summed over the bins of each critical band below half the
// rate, the band SNRs clamped to [-10, 35] and weighted by C^0.2, the mean over frames.
struct PlainWeighted {
  std::size_t frames = 0;
  std::size_t counted = 0;
  std::optional<double> mean;
  std::vector<double> sourcePower, noisePower;  // per band carried, mean over counted frames
};

PlainWeighted plain_weighted(const std::vector<std::int16_t>& source,
                             const std::vector<std::int16_t>& decoded, std::uint32_t rate) {
  const double pi = 3.14159265358979323846;
  const std::size_t hop = std::max<std::size_t>(1, (rate * 3 + 200) / 400);
  const std::size_t length = 4 * hop;
  std::size_t size = 1;
  while (size < 2 * length) size *= 2;
  const double edges[] = {0,    100,  200,  300,  400,  510,   630,  770,  920,
                          1080, 1270, 1480, 1720, 2000, 2320,  2700, 3150, 3700,
                          4400, 5300, 6400, 7700, 9500, 12000, 15500};
  std::vector<std::pair<double, double>> bands;
  for (std::size_t b = 0; b + 1 < std::size(edges) && edges[b] < rate / 2.0; ++b) {
    bands.push_back({edges[b], std::min(edges[b + 1], rate / 2.0)});
  }
  PlainWeighted p;
  p.sourcePower.assign(bands.size(), 0);
  p.noisePower.assign(bands.size(), 0);
  double sum = 0;
  for (std::size_t start = 0; start + length <= source.size(); start += hop) {
    ++p.frames;
    double square = 0;
    for (std::size_t n = 0; n < length; ++n)
      square += static_cast<double>(source[start + n]) * source[start + n];
    if (square < 32.768 * 32.768 * static_cast<double>(length)) continue;
    std::vector<double> c(bands.size()), q(bands.size()), sp(bands.size()), np(bands.size());
    for (std::size_t k = 0; k < size / 2; ++k) {
      const double f = static_cast<double>(k) * rate / static_cast<double>(size);
      std::size_t b = 0;
      while (b < bands.size() && !(f >= bands[b].first && f < bands[b].second)) ++b;
      if (b == bands.size()) continue;
      double xr = 0, xi = 0, yr = 0, yi = 0;
      for (std::size_t n = 0; n < length; ++n) {
        const double w =
            0.5 *
            (1 - std::cos(2 * pi * static_cast<double>(n + 1) / static_cast<double>(length + 1)));
        const double a = -2 * pi * static_cast<double>(k * n) / static_cast<double>(size);
        xr += w * source[start + n] * std::cos(a);
        xi += w * source[start + n] * std::sin(a);
        yr += w * decoded[start + n] * std::cos(a);
        yi += w * decoded[start + n] * std::sin(a);
      }
      c[b] += std::hypot(xr, xi);
      q[b] += std::hypot(yr, yi);
      sp[b] += xr * xr + xi * xi;
      np[b] += (xr - yr) * (xr - yr) + (xi - yi) * (xi - yi);
    }
    double weights = 0, weighted = 0;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      p.sourcePower[b] += sp[b];
      p.noisePower[b] += np[b];
      if (c[b] <= 0) continue;
      const double d = c[b] - q[b];
      double db = d == 0 ? 35 : 10 * std::log10(c[b] * c[b] / (d * d));
      db = std::clamp(db, -10.0, 35.0);
      weights += std::pow(c[b], 0.2);
      weighted += std::pow(c[b], 0.2) * db;
    }
    if (weights <= 0) continue;
    ++p.counted;
    sum += weighted / weights;
  }
  for (double& v : p.sourcePower) v = p.counted ? v / static_cast<double>(p.counted) : 0;
  for (double& v : p.noisePower) v = p.counted ? v / static_cast<double>(p.counted) : 0;
  if (p.counted) p.mean = sum / static_cast<double>(p.counted);
  return p;
}

std::vector<std::int16_t> tone(std::size_t n, double hz, double amplitude, std::uint32_t rate) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(6.283185307179586 * hz * static_cast<double>(i) / rate)));
  }
  return out;
}

std::vector<std::int16_t> plus_noise(std::vector<std::int16_t> s, double sigma,
                                     std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  for (std::int16_t& v : s) {
    v = static_cast<std::int16_t>(std::clamp(std::lround(v + noise(rng)), -32768L, 32767L));
  }
  return s;
}

// Noise of one band: white noise summed over sines of random phase between lo and hi Hz.
std::vector<std::int16_t> band_noise(std::size_t n, double lo, double hi, double amplitude,
                                     std::uint32_t rate, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0, 6.283185307179586);
  std::vector<double> v(n, 0);
  const int parts = 40;
  for (int j = 0; j < parts; ++j) {
    const double f = lo + (hi - lo) * (j + 0.5) / parts;
    const double ph = phase(rng);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] += std::sin(6.283185307179586 * f * static_cast<double>(i) / rate + ph);
    }
  }
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * v[i] / std::sqrt(parts / 2.0)));
  }
  return out;
}

std::vector<std::int16_t> added(const std::vector<std::int16_t>& a,
                                const std::vector<std::int16_t>& b) {
  std::vector<std::int16_t> out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::clamp(a[i] + b[i], -32768, 32767));
  }
  return out;
}

TEST(WeightedSnr, MatchesAPlainModel) {
  struct Case {
    std::string name;
    std::vector<std::int16_t> source, decoded;
    std::uint32_t rate;
  };
  std::vector<Case> cases;
  const std::vector<std::int16_t> t = tone(4000, 440, 8000, 8000);
  cases.push_back({"tone with white noise", t, plus_noise(t, 300, 5), 8000});
  const std::vector<std::int16_t> high = band_noise(4000, 2000, 3000, 400, 8000, 9);
  cases.push_back({"tone with noise in one band", t, added(t, high), 8000});
  cases.push_back({"band-limited noise, coded", band_noise(5000, 300, 1200, 5000, 11025, 3),
                   plain_decoded(band_noise(5000, 300, 1200, 5000, 11025, 3)), 11025});
  cases.push_back({"music at 22050, coded", signals::music(6000, 7),
                   plain_decoded(signals::music(6000, 7)), 22050});
  cases.push_back(
      {"silence", std::vector<std::int16_t>(4000, 0), std::vector<std::int16_t>(4000, 0), 8000});
  cases.push_back({"silence with errors", std::vector<std::int16_t>(4000, 0),
                   plus_noise(std::vector<std::int16_t>(4000, 0), 300, 2), 8000});
  cases.push_back({"shorter than a frame", std::vector<std::int16_t>(t.begin(), t.begin() + 239),
                   std::vector<std::int16_t>(t.begin(), t.begin() + 239), 8000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlainWeighted p = plain_weighted(c.source, c.decoded, c.rate);
    adp::WeightedSnr w(c.rate);
    for (std::size_t i = 0; i < c.source.size(); ++i) w.add(c.source[i], c.decoded[i]);
    EXPECT_EQ(w.frames(), p.frames);
    EXPECT_EQ(w.counted(), p.counted);
    ASSERT_EQ(w.mean_db().has_value(), p.mean.has_value());
    if (p.mean) {
      EXPECT_NEAR(*w.mean_db(), *p.mean, 1e-6);
    }
    ASSERT_EQ(w.bands().size(), p.sourcePower.size());
    for (std::size_t b = 0; b < p.sourcePower.size(); ++b) {
      EXPECT_NEAR(w.bands()[b].sourcePower, p.sourcePower[b], 1e-6 * (1 + p.sourcePower[b]));
      EXPECT_NEAR(w.bands()[b].noisePower, p.noisePower[b], 1e-6 * (1 + p.noisePower[b]));
    }
  }
}

// Figures known without a model: a perfect copy is at the clamp's top, a silent stream at 0 dB
// (C^2 / C^2), half the source at 10 log10 4; the silent source counts no frame.
TEST(WeightedSnr, KnownFigures) {
  std::vector<std::int16_t> s = band_noise(4000, 100, 3500, 3000, 8000, 4);
  for (std::int16_t& v : s) v = static_cast<std::int16_t>(v / 2 * 2);  // halves exactly
  std::vector<std::int16_t> half(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) half[i] = static_cast<std::int16_t>(s[i] / 2);
  struct Case {
    std::string name;
    std::vector<std::int16_t> decoded;
    double db;
    double within;
  };
  const Case cases[] = {{"the same", s, 35, 0},
                        {"silent", std::vector<std::int16_t>(s.size(), 0), 0, 1e-9},
                        {"half", half, 10 * std::log10(4.0), 1e-9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adp::WeightedSnr w(8000);
    for (std::size_t i = 0; i < s.size(); ++i) w.add(s[i], c.decoded[i]);
    ASSERT_TRUE(w.mean_db().has_value());
    EXPECT_NEAR(*w.mean_db(), c.db, c.within);
  }
  adp::WeightedSnr none(0);
  none.add(1000, 0);
  EXPECT_FALSE(none.mean_db().has_value());
}

// Measure carries the weighted figure at the rate it is given.
TEST(Measure, CarriesTheWeightedFigure) {
  const std::vector<std::int16_t> source = signals::music(8000, 5);
  const std::vector<std::int16_t> decoded = plain_decoded(source);
  adp::Measure m(adp::frame_length(22050), 0, 22050);
  adp::WeightedSnr w(22050);
  for (std::size_t i = 0; i < source.size(); ++i) {
    m.add(source[i], decoded[i]);
    w.add(source[i], decoded[i]);
  }
  ASSERT_TRUE(w.mean_db().has_value());
  EXPECT_EQ(*m.weighted().mean_db(), *w.mean_db());
  EXPECT_FALSE(adp::Measure(160).weighted().mean_db().has_value());
}

}  // namespace
