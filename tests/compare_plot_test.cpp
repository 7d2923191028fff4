// Whole-program runs of adptool compare's segmental SNR and picture: the figures against a
// plain computation from the naive decoder, and the picture rendered by a real SVG renderer
// (rsvg-convert), read back pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "adptool/plot.h"
#include "decoder_model.h"
#include "fixtures.h"
#include "programs.h"
#include "workdir.h"

namespace fs = std::filesystem;
namespace plot = adptool::plot;

namespace {

using namespace programs;

// Reads a PNG file as rsvg-convert writes it (8-bit RGB or RGBA, not interlaced) with
// Python's zlib, and writes it as a binary PPM file over a white ground.
constexpr const char* kPngToPpm = R"(import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
if data[:8] != b'\x89PNG\r\n\x1a\n':
    sys.exit('not a PNG file')
pos, idat = 8, b''
while pos < len(data):
    size, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + size]
    pos += 12 + size
    if kind == b'IHDR':
        width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT':
        idat += body
if depth != 8 or colour not in (2, 6) or interlace:
    sys.exit('not 8-bit RGB or RGBA without interlace')
bpp = 4 if colour == 6 else 3
stride = width * bpp
raw = zlib.decompress(idat)
prev = bytearray(stride)
rgb = bytearray()
for y in range(height):
    kind = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    if kind == 1:
        for i in range(bpp, stride):
            line[i] = (line[i] + line[i - bpp]) & 255
    elif kind == 2:
        line = bytearray((a + b) & 255 for a, b in zip(line, prev))
    elif kind == 3:
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            line[i] = (line[i] + (left + prev[i]) // 2) & 255
    elif kind == 4:
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    elif kind != 0:
        sys.exit('unknown filter')
    prev = line
    if bpp == 3:
        rgb += line
    else:
        for x in range(0, stride, 4):
            alpha = line[x + 3]
            rgb += bytes((v * alpha + 255 * (255 - alpha)) // 255 for v in line[x:x + 3])
sys.stdout.buffer.write(b'P6\n%d %d\n255\n' % (width, height) + bytes(rgb))
)";

struct Image {
  int width = 0, height = 0;
  std::string rgb;
  struct Pixel {
    int r, g, b;
  };
  Pixel at(int x, int y) const {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x));
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
  // Ink of the data: the grid and the ground are light.
  bool dark(int x, int y) const {
    const Pixel p = at(x, y);
    return p.r + p.g + p.b < 3 * 160;
  }
  bool red(int x, int y) const {
    const Pixel p = at(x, y);
    return p.r > 170 && p.g < 90 && p.b < 90;
  }
  // The source's blue.
  bool blue(int x, int y) const {
    const Pixel p = at(x, y);
    return p.b > 130 && p.r < 110 && p.b - p.r > 60;
  }
  // The frame SNR trace's near black, not the grey of frames and limits.
  bool trace(int x, int y) const {
    const Pixel p = at(x, y);
    return p.r < 90 && p.g < 90 && p.b < 90 && std::abs(p.r - p.b) < 20;
  }
};

// Where the picture draws the panels over time: column x of the stretch from `from` to `to`
// seconds; value v (full scale 1) in the waveform panel drawn to +-scale.
int column_at(double seconds, double from, double to) {
  return static_cast<int>(plot::kLeft) +
         static_cast<int>((seconds - from) / (to - from) * static_cast<double>(plot::kColumns));
}
int wave_y(double v, double scale) {
  return static_cast<int>(plot::kWaveTop + plot::kWaveHeight / 2 * (1 - v / scale));
}

// A sine at 441 Hz (50 samples a period at 22050 Hz) of `peak` (in samples), `seconds` long.
std::vector<std::int16_t> sine(double seconds, double peak, std::uint32_t rate = 22050,
                               double hz = 441) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(
        std::lround(peak * std::sin(6.283185307179586 * hz * static_cast<double>(i) / rate)));
  }
  return out;
}

// In the waveform panel's columns from x0 to x1: how many show the source, and the highest
// pixel row where it shows.
struct SourceInk {
  int columns = 0, top = 1 << 20;
};
SourceInk source_ink(const Image& img, int x0, int x1) {
  SourceInk ink;
  for (int x = x0; x < x1; ++x) {
    bool any = false;
    for (int y = static_cast<int>(plot::kWaveTop) + 1;
         y < static_cast<int>(plot::kWaveTop + plot::kWaveHeight) - 1; ++y) {
      if (!img.blue(x, y)) continue;
      any = true;
      ink.top = std::min(ink.top, y);
    }
    ink.columns += any;
  }
  return ink;
}

Image read_ppm(const std::string& bytes) {
  Image img;
  std::istringstream in(bytes);
  std::string magic;
  int maxval = 0;
  in >> magic >> img.width >> img.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255) return {};
  img.rgb = bytes.substr(static_cast<std::size_t>(in.tellg()));
  if (img.rgb.size() !=
      3 * static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height))
    return {};
  return img;
}

// The flat JSON object's fields, one `key=value` a line, through Python's own JSON reader; the
// worst frames as `worst=START_S,SNR_DB`.
constexpr const char* kJsonFields =
    "import json, sys\n"
    "d = json.load(sys.stdin)\n"
    "for k, v in d.items():\n"
    "    if k == 'worst_frames':\n"
    "        for f in v: print('worst=%r,%r' % (f['start_s'], f['snr_db']))\n"
    "    else: print('%s=%s' % (k, v))\n";

class ComparePlot : public programs::Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    for (const char* program : {"python3", "rsvg-convert"}) {
      if (have(program)) continue;
      // CI installs both (librsvg2-bin for rsvg-convert): there a missing one is a failure.
      if (std::getenv("CI")) FAIL() << program << " is not installed";
      GTEST_SKIP() << program << " is not installed";
    }
    spit(dir_ / "png_to_ppm.py", kPngToPpm);
    spit(dir_ / "fields.py", kJsonFields);
  }

  // compare --plot's picture of `args` as rsvg-convert renders it, its SVG text in `text`.
  Image draw(const std::string& args, std::string* text = nullptr) {
    const Result r = tool("compare --plot pic.svg " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (text) *text = slurp(dir_ / "pic.svg");
    const Result render =
        sh("rsvg-convert -o pic.png pic.svg && python3 png_to_ppm.py pic.png >pic.ppm");
    EXPECT_EQ(render.status, 0) << render.err;
    return read_ppm(slurp(dir_ / "pic.ppm"));
  }

  // A source coded by adpenc into NAME.dat.
  void code(const std::string& name, const std::vector<std::int16_t>& samples) {
    spit(dir_ / (name + ".wav"), fixtures::plain_wav(samples));
    ASSERT_EQ(adpenc(name + ".wav " + name).status, 0);
  }

  // compare --json's fields as key -> value text, and the worst frames in order.
  std::vector<std::pair<std::string, std::string>> fields(const std::string& args) {
    const Result r = sh("'" + kTool + "' compare --json " + args + " | python3 fields.py");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
  }
};

std::string field(const std::vector<std::pair<std::string, std::string>>& f,
                  const std::string& key) {
  for (const auto& [k, v] : f) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no " << key;
  return "";
}

TEST_F(ComparePlot, SegmentalSnrAndTheWorstFramesAtTheRate) {
  // Music with a full-scale passage that the coder handles badly, and a silent stretch that
  // has no SNR worth counting.
  std::vector<std::int16_t> samples = fixtures::song(60001, 21);
  std::fill(samples.begin() + 5000, samples.begin() + 12000, std::int16_t{0});
  spit(dir_ / "song.wav", fixtures::plain_wav(samples));
  ASSERT_EQ(adpenc("song.wav song").status, 0);
  const std::string coded = slurp(dir_ / "song.dat");
  const model::Decoded d =
      model::decode_bytes(std::vector<std::uint8_t>(coded.begin(), coded.end()));

  for (const std::uint32_t rate : {22050u, 8000u, 44100u}) {
    SCOPED_TRACE(rate);
    const std::size_t length = rate / 50;
    struct Frame {
      std::size_t start;
      double db;
    };
    std::vector<Frame> counted;
    double sum = 0;
    std::size_t frames = 0;
    for (std::size_t f = 0; (f + 1) * length <= samples.size(); ++f, ++frames) {
      double signal = 0, noise = 0;
      for (std::size_t i = f * length; i < (f + 1) * length; ++i) {
        const double e = samples[i] - (d.levels[i] * 128 - 32704);
        signal += static_cast<double>(samples[i]) * samples[i];
        noise += e * e;
      }
      if (signal / static_cast<double>(length) < 32.768 * 32.768) continue;
      const double db = std::clamp(10 * std::log10(signal / noise), -10.0, 35.0);
      counted.push_back({f * length, db});
      sum += db;
    }
    ASSERT_LT(counted.size(), frames);  // the silence is left out
    std::stable_sort(counted.begin(), counted.end(),
                     [](const Frame& a, const Frame& b) { return a.db < b.db; });

    // The samples as adpenc reads them, taken to be at `rate`.
    const std::string option = rate == 22050 ? "" : "--raw --rate " + std::to_string(rate) + " ";
    const auto f = fields(option + "song.wav song.dat");
    EXPECT_EQ(field(f, "rate"), std::to_string(rate));
    EXPECT_EQ(field(f, "frame_samples"), std::to_string(length));
    EXPECT_EQ(field(f, "frames"), std::to_string(frames));
    EXPECT_EQ(field(f, "frames_counted"), std::to_string(counted.size()));
    EXPECT_NEAR(std::stod(field(f, "segmental_snr_db")), sum / static_cast<double>(counted.size()),
                1e-4);
    std::vector<std::string> worst;
    for (const auto& [k, v] : f) {
      if (k == "worst") worst.push_back(v);
    }
    ASSERT_EQ(worst.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t comma = worst[k].find(',');
      EXPECT_NEAR(std::stod(worst[k].substr(0, comma)),
                  static_cast<double>(counted[k].start) / rate, 1e-6);
      EXPECT_NEAR(std::stod(worst[k].substr(comma + 1)), counted[k].db, 1e-4);
    }
    // The whole-file figures do not depend on the frames.
    EXPECT_EQ(field(f, "samples"), "60001");

    // The text report says the same.
    const Result text = tool("compare " + option + "song.wav song.dat");
    ASSERT_EQ(text.status, 0);
    char want[128];
    std::snprintf(want, sizeof want, "  segmental SNR         %8.2f dB   (mean over %zu of %zu",
                  sum / static_cast<double>(counted.size()), counted.size(), frames);
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
    std::snprintf(want, sizeof want, "  worst frames at      %9.3f s   %8.2f dB\n",
                  static_cast<double>(counted[0].start) / rate, counted[0].db);
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }

  // Nothing to average: no frame (a source shorter than 20 ms) or only silence.
  spit(dir_ / "short.wav", fixtures::plain_wav(fixtures::song(300, 2)));
  spit(dir_ / "quiet.wav", fixtures::plain_wav(std::vector<std::int16_t>(5000, 3)));
  ASSERT_EQ(sh("'" + kEncoder + "' short.wav short && '" + kEncoder + "' quiet.wav quiet").status,
            0);
  for (const char* name : {"short", "quiet"}) {
    SCOPED_TRACE(name);
    const auto f = fields(std::string(name) + ".wav " + name + ".dat");
    EXPECT_EQ(field(f, "segmental_snr_db"), "None");
    EXPECT_EQ(field(f, "frames_counted"), "0");
    const Result text = tool(std::string("compare ") + name + ".wav " + name + ".dat");
    EXPECT_NE(text.out.find("  segmental SNR              n/a dB"), std::string::npos) << text.out;
  }
}

TEST_F(ComparePlot, ThePictureShowsTheDataWhereItHappened) {
  // Three seconds of silence with a sine at 0.75 of full scale from 1.0 to 1.2 s, and a
  // full-scale square wave from 2.0 to 2.1 s that drives the prediction into its clamps. The
  // name holds markup and a byte that is not UTF-8.
  const std::uint32_t rate = 22050;
  std::vector<std::int16_t> samples(3 * rate, 0);
  for (std::size_t i = rate; i < rate * 6 / 5; ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(24576 * std::sin(6.283185307179586 * 441 * static_cast<double>(i) / rate)));
  }
  for (std::size_t i = 2 * rate; i < rate * 21 / 10; ++i) {
    samples[i] = static_cast<std::int16_t>(i / 7 % 2 ? 32000 : -32000);
  }
  const std::string name = "a&b<c>\xFF";
  spit(dir_ / (name + ".wav"), fixtures::plain_wav(samples));
  ASSERT_EQ(sh("'" + kEncoder + "' '" + name + ".wav' burst").status, 0);

  const Result plain = tool("compare '" + name + ".wav' burst.dat");
  const Result r = tool("compare --plot burst.svg '" + name + ".wav' burst.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, plain.out);  // drawing changes no figure
  EXPECT_LT(fs::file_size(dir_ / "burst.svg"), 2u << 20);

  // Well-formed XML, escaped name and all, that a real renderer draws.
  const Result xml =
      sh("python3 -c 'import sys, xml.dom.minidom; "
         "print(xml.dom.minidom.parse(sys.argv[1]).documentElement.tagName)' burst.svg");
  EXPECT_EQ(xml.status, 0) << xml.err;
  EXPECT_EQ(xml.out, "svg\n");
  EXPECT_NE(slurp(dir_ / "burst.svg").find("a&amp;b&lt;c&gt;\xEF\xBF\xBD.wav against burst.dat"),
            std::string::npos);
  const Result render =
      sh("rsvg-convert -o burst.png burst.svg && python3 png_to_ppm.py burst.png >burst.ppm");
  ASSERT_EQ(render.status, 0) << render.err;
  const Image img = read_ppm(slurp(dir_ / "burst.ppm"));
  ASSERT_EQ(img.width, static_cast<int>(plot::kLeft) + static_cast<int>(plot::kColumns) + 20);
  ASSERT_GT(img.height, static_cast<int>(plot::kEventTop));

  const auto x_of = [&](double seconds) {
    return static_cast<int>(plot::kLeft) +
           static_cast<int>(seconds * rate * plot::kColumns / static_cast<double>(samples.size()));
  };
  const auto y_of = [](double fullScale) {
    return static_cast<int>(plot::kWaveTop + plot::kWaveHeight / 2 * (1 - fullScale));
  };
  const auto in_burst = [&](int x) {
    return (x >= x_of(0.98) && x <= x_of(1.22)) || (x >= x_of(1.98) && x <= x_of(2.12));
  };
  int ink = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) ink += img.dark(x, y);
  }
  EXPECT_GT(ink, 20000);  // not blank

  // In the sine's columns the waveform reaches up and down to its peaks, 0.75 of full scale,
  // and no further.
  for (const double t : {1.02, 1.1, 1.18}) {
    SCOPED_TRACE(t);
    const int x = x_of(t);
    EXPECT_TRUE(img.dark(x, y_of(0.6)));
    EXPECT_TRUE(img.dark(x, y_of(-0.6)));
    int top = y_of(0.95);
    while (top < y_of(0) && !img.dark(x, top)) ++top;
    EXPECT_GE(top, y_of(0.79));
    EXPECT_LE(top, y_of(0.72));
  }
  // Everywhere else the waveform stays at silence: no ink far from the middle line. (The very
  // first columns hold the start-up climb from level 0.)
  int stray = 0;
  for (int x = x_of(0.02); x < static_cast<int>(plot::kLeft + plot::kColumns) - 2; ++x) {
    if (in_burst(x)) continue;
    for (int y = static_cast<int>(plot::kWaveTop) + 2; y < y_of(0.3); ++y) stray += img.dark(x, y);
    for (int y = y_of(-0.3); y < static_cast<int>(plot::kWaveTop + plot::kWaveHeight) - 2; ++y) {
      stray += img.dark(x, y);
    }
  }
  EXPECT_EQ(stray, 0);

  // The prediction clamps in the square wave's columns only.
  const int clampRow = static_cast<int>(plot::kEventTop + plot::kEventRow / 2);
  int marks = 0;
  for (int x = static_cast<int>(plot::kLeft) + 2;
       x < static_cast<int>(plot::kLeft + plot::kColumns) - 2; ++x) {
    if (!img.red(x, clampRow)) continue;
    ++marks;
    EXPECT_GE(x, x_of(2.0) - 1);
    EXPECT_LE(x, x_of(2.1) + 1);
  }
  EXPECT_GT(marks, 10);
}

TEST_F(ComparePlot, ShortAndQuietSoundsFillTheWaveformPanelAndShowTheSource) {
  // A tenth of a second at 0.75 of full scale, and two seconds at -40 dBFS: the scale is
  // fitted to the peak and stated, and the source shows over the decoded range in nearly
  // every column.
  struct Case {
    const char* name;
    double seconds, peak, scale;
    const char* stated;
  };
  const Case cases[] = {
      {"short", 0.1, 24576, 1,
       "amplitude to \xC2\xB1"
       "1 of full scale (the source's peak there: -2.5 dBFS)"},
      {"quiet", 2, 320, 0.01,
       "amplitude to \xC2\xB1"
       "0.01 of full scale (the source's peak there: -40.2 dBFS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int16_t> samples = sine(c.seconds, c.peak);
    code(c.name, samples);
    std::string text;
    const Image img = draw(std::string(c.name) + ".wav " + c.name + ".dat", &text);
    ASSERT_EQ(img.width, static_cast<int>(plot::kLeft) + static_cast<int>(plot::kColumns) + 20);
    EXPECT_NE(text.find(c.stated), std::string::npos);
    // Past the start-up climb (64 samples), to the end.
    const int x0 = column_at(128.0 / 22050, 0, c.seconds);
    const int x1 = column_at(c.seconds, 0, c.seconds);
    const SourceInk ink = source_ink(img, x0, x1);
    EXPECT_GE(ink.columns, (x1 - x0) * 95 / 100);
    const double peak = c.peak * std::sin(6.283185307179586 * 12 / 50) / 32768;
    EXPECT_NEAR(ink.top, wave_y(peak, c.scale), 3);
  }
}

TEST_F(ComparePlot, TheFrameSnrHasRoomAboveItsLimit) {
  // A slow sine codes to more than 35 dB in every frame after the first: the trace runs
  // along the 35 dB limit, clear of the panel's top border, with nothing above it.
  code("slow", sine(1, 16000, 22050, 100));
  const auto f = fields("slow.wav slow.dat");
  ASSERT_GT(std::stod(field(f, "segmental_snr_db")), 34);
  const Image img = draw("slow.wav slow.dat");
  const int top = static_cast<int>(plot::kSnrTop);
  const double limit = plot::kSnrTop + plot::kSnrHeight * (plot::kSnrHigh - adp::kFrameDbHigh) /
                                           (plot::kSnrHigh - plot::kSnrLow);
  ASSERT_GE(limit - plot::kSnrTop, 8);
  int along = 0;
  for (int x = column_at(0.05, 0, 1); x < column_at(1, 0, 1) - 2; ++x) {
    int highest = -1;
    for (int y = top + 1; y < top + static_cast<int>(plot::kSnrHeight) / 2 && highest < 0; ++y) {
      if (img.trace(x, y)) highest = y;
    }
    along += highest >= limit - 2 && highest <= limit + 2;
    for (int y = top + 1; y < limit - 2; ++y) EXPECT_FALSE(img.trace(x, y)) << x << "," << y;
  }
  EXPECT_GE(along, (column_at(1, 0, 1) - column_at(0.05, 0, 1)) * 9 / 10);
}

TEST_F(ComparePlot, TheWorstFramesMarkedLieApart) {
  // A slow sine with a noisy passage from 1.0 to 1.1 s and a fast sine from 2.3 to 2.34 s:
  // the report's worst frames after the start-up are neighbours in the noise, while the
  // picture's marks stand apart, the third in the fast sine, their labels unstacked.
  std::vector<std::int16_t> samples = sine(3, 12000, 22050, 100);
  std::uint32_t x = 1;
  for (std::size_t i = 22050; i < 24255; ++i) {
    x = x * 1103515245 + 12345;
    samples[i] = static_cast<std::int16_t>(static_cast<int>(x >> 16 & 0x7FFF) - 16384);
  }
  const std::vector<std::int16_t> fast = sine(3, 12000, 22050, 3000);
  std::copy(fast.begin() + 50715, fast.begin() + 51597, samples.begin() + 50715);
  code("noisy", samples);
  std::vector<double> worst;
  for (const auto& [k, v] : fields("noisy.wav noisy.dat")) {
    if (k == "worst") worst.push_back(std::stod(v.substr(0, v.find(','))));
  }
  ASSERT_EQ(worst.size(), 3u);
  std::sort(worst.begin(), worst.end());
  EXPECT_GE(worst[1], 1.0);
  EXPECT_LE(worst[2], 1.1);

  const Image img = draw("noisy.wav noisy.dat");
  // Runs of pixel columns with red in the frame SNR panel: the circles and their numbers.
  std::vector<std::pair<int, int>> marks;
  for (int col = static_cast<int>(plot::kLeft); col < img.width; ++col) {
    bool any = false;
    for (int y = static_cast<int>(plot::kSnrTop) + 1;
         y < static_cast<int>(plot::kSnrTop + plot::kSnrHeight) - 1; ++y) {
      any = any || img.red(col, y);
    }
    if (!any) continue;
    if (!marks.empty() && col - marks.back().second <= 6) {
      marks.back().second = col;
    } else {
      marks.emplace_back(col, col);
    }
  }
  ASSERT_EQ(marks.size(), 3u);
  for (std::size_t k = 0; k < marks.size(); ++k) {
    EXPECT_LE(marks[k].second - marks[k].first, 22) << k;  // a circle and one number
    if (k > 0) {
      EXPECT_GE(marks[k].first - marks[k - 1].first, 45) << k;  // 1/20 of the width
    }
  }
  EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), [](const auto& m) {
    return m.first >= column_at(2.28, 0, 3) && m.first <= column_at(2.36, 0, 3);
  }));
}

TEST_F(ComparePlot, AShortSoundInALongFileShowsAndCanBeDrawnAlone) {
  // A minute of silence with half a second of sine at -10.4 dBFS from 30 s.
  std::vector<std::int16_t> samples(60 * 22050, 0);
  const std::vector<std::int16_t> sound = sine(0.5, 9830);
  std::copy(sound.begin(), sound.end(), samples.begin() + 30 * 22050);
  code("long", samples);
  const double peak = 9830 * std::sin(6.283185307179586 * 12 / 50) / 32768;

  // The whole minute: the sound's few columns reach up to its peak on a scale of 0.5.
  std::string text;
  Image img = draw("long.wav long.dat", &text);
  EXPECT_NE(text.find("drawn: 0.000 to 60.000 s (the whole file), amplitude to \xC2\xB1"
                      "0.5"),
            std::string::npos);
  EXPECT_NE(text.find("sound above -60 dBFS: 30.000 to 30.500 s"), std::string::npos);
  SourceInk ink = source_ink(img, column_at(30.03, 0, 60), column_at(30.47, 0, 60));
  EXPECT_EQ(ink.columns, column_at(30.47, 0, 60) - column_at(30.03, 0, 60));
  EXPECT_NEAR(ink.top, wave_y(peak, 0.5), 3);

  // From 29.9 to 30.6 s: the sound across most of the width, silence on either side; the
  // figures are still the whole file's.
  const Result plain = tool("compare long.wav long.dat");
  const Result r = tool("compare --plot near.svg --from 29.9 --to=30.6 long.wav long.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(fields("--plot near.svg --from 29.9 --to 30.6 long.wav long.dat"),
            fields("long.wav long.dat"));
  img = draw("--from 29.9 --to 30.6 long.wav long.dat", &text);
  EXPECT_NE(text.find("drawn: 29.900 to 30.600 s of 60.000 s"), std::string::npos);
  EXPECT_NE(text.find("whole file: SNR"), std::string::npos);
  const int x0 = column_at(30.01, 29.9, 30.6), x1 = column_at(30.49, 29.9, 30.6);
  ink = source_ink(img, x0, x1);
  EXPECT_GE(ink.columns, (x1 - x0) * 98 / 100);
  EXPECT_NEAR(ink.top, wave_y(peak, 0.5), 3);
  for (const auto& [a, b] : {std::pair{29.9, 29.99}, std::pair{30.51, 30.6}}) {
    SCOPED_TRACE(a);
    const int s0 = column_at(a, 29.9, 30.6) + 1, s1 = column_at(b, 29.9, 30.6);
    EXPECT_GE(source_ink(img, s0, s1).top, wave_y(0, 0.5) - 1);  // silence: the middle line
  }

  // A --to past the end is cut at the end.
  draw("--from 59.5 --to 1000 long.wav long.dat", &text);
  EXPECT_NE(text.find("drawn: 59.500 to 60.000 s of 60.000 s"), std::string::npos);
}

// A title of long paths is shortened in the middle of each name so that, drawn, it ends before
// the picture's right margin; it keeps where each path starts and the file it ends in, and the
// picture's <title> holds the whole. Short names stay whole.
TEST_F(ComparePlot, ALongTitleFitsThePicture) {
  const std::string folder = "recordings/" + std::string(120, 'W') + "/" + std::string(90, 'm') +
                             "/\xE6\xBC\xA2\xE5\xAD\x97 Session Mix";
  ASSERT_EQ(sh("mkdir -p '" + folder + "'").status, 0);
  const std::string source = folder + "/final take.wav";
  const std::string coded = folder + "/final take.dat";
  spit(dir_ / source, fixtures::plain_wav(fixtures::song(4000, 5)));
  ASSERT_EQ(adpenc("'" + source + "' '" + folder + "/final take'").status, 0);
  // The whole file, and a stretch of it (whose picture is as wide).
  const std::string cases[] = {"'" + source + "' '" + coded + "'",
                               "--from 0.01 --to 0.1 '" + source + "' '" + coded + "'"};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    std::string text;
    const Image img = draw(c, &text);
    ASSERT_GT(img.width, 40);
    // No ink in the right margin along the title; some near it: the room is used.
    int margin = 0;
    int near = 0;
    for (int y = 0; y < 27; ++y) {
      for (int x = img.width - 20; x < img.width; ++x) margin += img.dark(x, y);
      for (int x = img.width - 220; x < img.width - 20; ++x) near += img.dark(x, y);
    }
    EXPECT_EQ(margin, 0);
    EXPECT_GT(near, 0);
    const std::size_t at = text.find("font-weight=\"bold\">");
    ASSERT_NE(at, std::string::npos);
    const std::string title = text.substr(at + 19, text.find("</text>", at) - at - 19);
    EXPECT_TRUE(title.starts_with("recordings/W")) << title;
    EXPECT_TRUE(title.ends_with("final take.dat decoded")) << title;
    EXPECT_NE(title.find("/final take.wav against recordings/W"), std::string::npos) << title;
    // An ellipsis in each name.
    const std::size_t first = title.find("\xE2\x80\xA6");
    EXPECT_LT(first, title.find(" against "));
    EXPECT_GT(title.rfind("\xE2\x80\xA6"), title.find(" against ")) << title;
    EXPECT_NE(text.find("<title>" + source + " against " + coded + " decoded</title>"),
              std::string::npos);
  }
  // Short names: whole.
  code("song", fixtures::song(4000, 6));
  std::string text;
  draw("song.wav song.dat", &text);
  EXPECT_NE(text.find("font-weight=\"bold\">song.wav against song.dat decoded</text>"),
            std::string::npos);
}

TEST_F(ComparePlot, APictureThatCannotBeWrittenIsAFailure) {
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(3000, 4)));
  ASSERT_EQ(adpenc("song.wav song").status, 0);
  Result r = tool("compare --plot missing/song.svg song.wav song.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("adptool: missing/song.svg: "), std::string::npos) << r.err;
  // A file-size limit stops the write: an older picture stays as it was.
  spit(dir_ / "old.svg", "old");
  r = sh("ulimit -f 1; '" + kTool + "' compare --plot old.svg song.wav song.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(dir_ / "old.svg"), "old");
  EXPECT_EQ(sh("ls -A").out, "fields.py\nold.svg\npng_to_ppm.py\nsong.dat\nsong.wav\n");

  struct Case {
    std::string args, message;
  };
  const Case usage[] = {
      {"compare --rate 0 song.wav song.dat", "adptool: --rate must be"},
      {"compare --rate 8.0001k song.wav song.dat", "adptool: --rate must be"},
      {"compare song.wav song.dat --plot", "adptool: --plot needs a value"},
      {"compare --plot x.svg song.wav", "adptool: compare takes 2 files, not 1"},
      {"compare --plot x.png song.wav song.dat", "adptool: --plot draws SVG: its file name must"},
      {"compare --plot x song.wav song.dat", "adptool: --plot draws SVG"},
      {"compare --plot x.svg --from 0.1 --to 0.05 song.wav song.dat",
       "adptool: --from 0.1 must come before --to 0.05"},
      {"compare --plot x.svg --from 1,5 song.wav song.dat", "adptool: --from and --to take"},
      {"compare --plot x.svg --to -1 song.wav song.dat", "adptool: --from and --to take"},
      {"compare --plot x.svg --from 0.5 song.wav song.dat",
       "adptool: --from 0.5 is not before the end, at 0.136 s"},
      {"compare --from 0.05 song.wav song.dat", "adptool: --from and --to choose the stretch"},
  };
  for (const Case& c : usage) {
    SCOPED_TRACE(c.args);
    r = tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.svg"));
}

}  // namespace
