// adptool compare: how close a coded file comes to its source.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "adptool/cli.h"
#include "adptool/diagnosis.h"
#include "adptool/guards.h"
#include "adptool/input.h"
#include "adptool/plot.h"
#include "common/platform.h"
#include "common/text.h"

namespace adptool {

namespace {

// Formats a figure for the printed table, two decimals at most. The infinity test comes before the
// formatting so that its spelling does not depend on printf: nothing gives "n/a", an infinity
// "inf" or "-inf", and 38.456 gives "38.46".
std::string text_db(const std::optional<double>& db) {
  if (!db) return "n/a";
  if (std::isinf(*db)) return *db > 0 ? "inf" : "-inf";
  char t[32];
  std::snprintf(t, sizeof t, "%.2f", *db);
  return t;
}

// JSON has no way to write an infinity, so a missing and an infinite figure both become null; a
// reader of the JSON tells them apart by other fields, such as the peak error. The result goes
// into the object unquoted, so it must stay a bare number or null.
std::string json_db(const std::optional<double>& db) {
  if (!db || std::isinf(*db)) return "null";
  char t[32];
  std::snprintf(t, sizeof t, "%.4f", *db);
  return t;
}

// A band's mean power in dB, nothing for none.
std::optional<double> power_db(double power) {
  if (!(power > 0)) return std::nullopt;
  return 10 * std::log10(power);
}

// What compare measures of a coded file against its source.
struct Measures {
  // Every frame may be among the worst: compare shows the start-up climb too.
  explicit Measures(std::uint32_t r) : rate(r), measure(adp::frame_length(r), 0, r) {}
  std::uint32_t rate;  // of the samples compared
  // Where it hurts: 20 ms frames at the samples' rate.
  adp::Measure measure;
  std::uint64_t clamped = 0;
  std::uint64_t wrapped = 0;
};

// Decodes `codes` against the source's samples, recording the picture too when asked.
void measure(std::span<const std::byte> data, std::span<const std::uint8_t> codes, Measures& m,
             std::optional<plot::Recorder>& picture) {
  const std::size_t samples = data.size() / 2;
  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  adp::UpdateEvents events[2 * kBlock];
  std::uint8_t steps[2 * kBlock];
  std::int16_t sourceBlock[2 * kBlock];
  std::int16_t decodedBlock[2 * kBlock];
  for (std::size_t first = 0; first < samples; first += 2 * kBlock) {
    const std::size_t bytes = std::min(kBlock, (samples - first + 1) / 2);
    const std::size_t n =
        adp::decode(decoder, codes.subspan(first / 2, bytes), levels, events, steps);
    for (std::size_t i = 0; i < n && first + i < samples; ++i) {
      const std::size_t at = first + i;
      const std::int64_t s = adp::sample_at(data, at);
      const std::int64_t d = adp::sample_of(levels[i]);
      m.clamped += events[i].clamped;
      m.wrapped += events[i].wrapped;
      if (m.measure.add(s, d) && picture) {
        picture->frame(m.measure.segmental().last(), m.measure.segmental().frame_length());
      }
      sourceBlock[i] = static_cast<std::int16_t>(s);
      decodedBlock[i] = static_cast<std::int16_t>(d);
    }
    if (picture) picture->add(first, sourceBlock, decodedBlock, {events, n}, {steps, n});
  }
}

// The gain of the decoded stream against the source, in dB, from the fit; nothing for silence.
std::optional<double> fitted_gain_db(const Measures& m) {
  const auto squares = static_cast<double>(m.measure.steady().signal);
  const auto cross = static_cast<double>(m.measure.steady_cross());
  if (squares <= 0 || cross <= 0) return std::nullopt;
  return 20 * std::log10(cross / squares);
}

// A decoded stream that is steadily this much louder or softer than the source was coded from
// other samples: the coding itself keeps the level within a few hundredths of a dB. The fit
// must also explain the error: with the gain taken out, the noise falls by at least 1 dB.
constexpr double kGainHintDb = 0.25;

std::string gain_hint(const Measures& m, const ReadOptions& options, std::uint32_t sourcePeak) {
  const std::optional<double> gainDb = fitted_gain_db(m);
  const adp::Sums& steady = m.measure.steady();
  if (!gainDb || std::fabs(*gainDb) < kGainHintDb || steady.noise == 0) return "";
  const auto squares = static_cast<double>(steady.signal);
  const auto cross = static_cast<double>(m.measure.steady_cross());
  const double g = cross / squares;
  // The noise against the source with the fitted gain taken out of the decoded stream:
  // sum (d/g - s)^2 = (sum d^2 - 2 g sum sd + g^2 sum s^2) / g^2, with sum d^2 from the plain
  // noise sum (s - d)^2 = sum s^2 - 2 sum sd + sum d^2.
  const double dd = static_cast<double>(steady.noise) - squares + 2 * cross;
  const double fitted = (dd - 2 * g * cross + g * g * squares) / (g * g);
  if (!(fitted * 1.2589 <= static_cast<double>(steady.noise))) return "";
  char t[320];
  const char* way = *gainDb > 0 ? "louder" : "softer";
  // --normalize would have brought the source's peak to -1 dBFS, before the gain.
  const double normalizing =
      sourcePeak > 0 ? kNormalPeakDb - 20 * std::log10(sourcePeak / 32768.0) : 0;
  if (!options.normalize && sourcePeak > 0 && std::fabs(*gainDb - normalizing) < 0.3) {
    std::snprintf(t, sizeof t,
                  "the decoded sound is steadily %.2f dB %s than the source: it was likely coded "
                  "with --normalize; compare takes the same options as encode",
                  std::fabs(*gainDb), way);
  } else {
    std::snprintf(t, sizeof t,
                  "the decoded sound is steadily %.2f dB %s than the source: it was likely coded "
                  "with another --gain%s (about %+.1f dB more); compare takes the same options as "
                  "encode",
                  std::fabs(*gainDb), way, options.normalize ? "" : " or --normalize", *gainDb);
  }
  return t;
}

// Rates a sound is commonly at, beside the source's own.
constexpr std::uint32_t kCommonRates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                                          44100, 48000, 88200, 96000, 176400, 192000};

// Where the coded file's length is not that of the source at the rate compared but fits it at
// another, the --rate it was likely coded with.
std::string rate_hint(const Samples& source, std::uint64_t codedLength) {
  // Needs the source's own frame count and rate, so a source without a `reading` gets no hint.
  if (!source.reading || !source.reading->sourceFrames || *source.reading->sourceFrames == 0 ||
      codedLength < 11) {
    return "";
  }
  const Reading& r = *source.reading;
  const double seconds = static_cast<double>(*r.sourceFrames) / r.sourceRate;
  // A coded file of L bytes holds the samples of a canonical WAVE file of about 4 (L - 10).
  const double held = 2.0 * static_cast<double>(codedLength) - 42;
  // The first rate that fits is the one reported, and the source's own is tried first.
  std::vector<std::uint32_t> rates = {r.sourceRate};
  rates.insert(rates.end(), std::begin(kCommonRates), std::end(kCommonRates));
  for (const std::uint32_t rate : rates) {
    if (rate == source.rate) continue;
    const double want = seconds * rate;
    // Ten seconds of a 44100 Hz source, compared at 22050 Hz, against a coded file of 220521
    // bytes: held = 441042 - 42 = 441000, which is 10 * 44100, so the hint is "--rate source". The
    // tolerance of 0.2% is far narrower than the gap between neighbouring common rates (44100 and
    // 48000 differ by almost 9%).
    if (std::fabs(held - want) <= std::max(4.0, want * 0.002)) {
      const std::string option =
          rate == r.sourceRate ? "--rate source" : "--rate " + std::to_string(rate);
      return "the coded file's length fits the source at " + std::to_string(rate) +
             " Hz, not the " + std::to_string(source.rate) +
             " Hz compared: it was likely coded with " + option + "; compare takes the same --rate";
    }
  }
  return "";
}

void print_json(const std::string& sourcePath, const std::string& codedPath, const Measures& m,
                const std::string& hint) {
  std::string worst;
  for (const adp::FrameSnr& f : m.measure.segmental().worst()) {
    char t[96];
    std::snprintf(t, sizeof t, "%s{\"start_s\": %.6f, \"snr_db\": %s}", worst.empty() ? "" : ", ",
                  static_cast<double>(f.start) / m.rate, json_db(f.db).c_str());
    worst += t;
  }
  std::string bands;
  for (const auto& b : m.measure.weighted().bands()) {
    char t[160];
    std::snprintf(
        t, sizeof t, "%s{\"low_hz\": %.0f, \"high_hz\": %.0f, \"source_db\": %s, \"noise_db\": %s}",
        bands.empty() ? "" : ", ", b.low, b.high, json_db(power_db(b.sourcePower)).c_str(),
        json_db(power_db(b.noisePower)).c_str());
    bands += t;
  }
  const std::optional<double> gainDb = fitted_gain_db(m);
  std::printf(
      "{\"source\": %s, \"coded\": %s, \"samples\": %" PRIu64
      ", \"snr_db\": %s, "
      "\"peak_abs_error\": %" PRIu64
      ", \"peak_at\": %zu, \"steady_from\": %zu, "
      "\"steady_samples\": %" PRIu64
      ", \"steady_snr_db\": %s, \"steady_peak_abs_error\": %s, "
      "\"clamped\": %" PRIu64 ", \"wrapped\": %" PRIu64 ", \"rate\": %" PRIu32
      ", \"frame_samples\": %zu, \"frames\": %" PRIu64 ", \"frames_counted\": %" PRIu64
      ", \"segmental_snr_db\": %s, \"worst_frames\": [%s], \"weighted_frames_counted\": %" PRIu64
      ", \"weighted_segmental_snr_db\": %s, \"bands\": [%s], \"gain_db\": %s, \"hint\": %s}\n",
      common::text::json_string(sourcePath).c_str(), common::text::json_string(codedPath).c_str(),
      m.measure.all().samples, json_db(m.measure.all_db()).c_str(), m.measure.peak().error,
      m.measure.peak().at, adp::kSteadyFrom, m.measure.steady().samples,
      json_db(m.measure.steady_db()).c_str(),
      m.measure.steady().samples ? std::to_string(m.measure.steady_peak().error).c_str() : "null",
      m.clamped, m.wrapped, m.rate, m.measure.segmental().frame_length(),
      m.measure.segmental().frames(), m.measure.segmental().counted(),
      json_db(m.measure.segmental().mean_db()).c_str(), worst.c_str(),
      m.measure.weighted().counted(), json_db(m.measure.weighted().mean_db()).c_str(),
      bands.c_str(), json_db(gainDb).c_str(),
      hint.empty() ? "null" : common::text::json_string(hint).c_str());
}

void print_text(const std::string& sourcePath, const std::string& codedPath, const Samples& source,
                const Measures& m, const std::string& hint) {
  const std::string read =
      source.reading ? describe(*source.reading) : "from byte " + std::to_string(adp::kHeaderBytes);
  std::printf("%s (%" PRIu64 " samples, %s) against %s decoded:\n", shown(sourcePath).c_str(),
              m.measure.all().samples, read.c_str(), shown(codedPath).c_str());
  std::printf("                        all samples   steady part\n");
  std::printf("  SNR                   %8s dB   %8s dB\n", text_db(m.measure.all_db()).c_str(),
              text_db(m.measure.steady_db()).c_str());
  std::printf(
      "  peak absolute error   %11" PRIu64 "   %11s\n", m.measure.peak().error,
      m.measure.steady().samples ? std::to_string(m.measure.steady_peak().error).c_str() : "n/a");
  std::printf("  prediction clamped    %11" PRIu64 "   (samples held at level 0 or 511)\n",
              m.clamped);
  std::printf("  increment wrapped     %11" PRIu64
              "   (samples whose 8-bit increment overflowed)\n",
              m.wrapped);
  std::printf("  segmental SNR         %8s dB   (mean over %" PRIu64 " of %" PRIu64
              " frames of 20 ms)\n",
              text_db(m.measure.segmental().mean_db()).c_str(), m.measure.segmental().counted(),
              m.measure.segmental().frames());
  for (std::size_t k = 0; k < m.measure.segmental().worst().size(); ++k) {
    const adp::FrameSnr& f = m.measure.segmental().worst()[k];
    std::printf("  %-20s %9.3f s   %8s dB\n", k == 0 ? "worst frames at" : "",
                static_cast<double>(f.start) / m.rate, text_db(f.db).c_str());
  }
  std::printf("  weighted segmental    %8s dB   (fwSNRseg: mean over %" PRIu64 " of %" PRIu64
              " frames of 30 ms every 7.5 ms)\n",
              text_db(m.measure.weighted().mean_db()).c_str(), m.measure.weighted().counted(),
              m.measure.weighted().frames());
  if (!hint.empty()) std::printf("hint: %s\n", hint.c_str());
  std::printf(
      "SNR = 10 log10(sum of source^2 / sum of (source - decoded)^2). The steady part leaves out\n"
      "the first %zu samples (%zu of each coder state), where every stream climbs from the bottom\n"
      "of the level range to the signal. Segmental SNR is the mean of the SNRs of the 20 ms\n"
      "frames (%zu samples at %" PRIu32
      " Hz), each held within %.0f to %.0f dB, leaving out frames\n"
      "quieter than -60 dBFS. The weighted segmental SNR (fwSNRseg) takes each frame's band SNRs\n"
      "in the critical bands up to half the rate, 10 log10(C^2 / (C - P)^2) from the source's and\n"
      "the decoded stream's summed magnitudes C and P, held within the same bounds and weighted "
      "by\n"
      "C^0.2: where the noise stands above a weak band, it counts.\n",
      adp::kSteadyFrom, adp::kSteadyFromPerState, m.measure.segmental().frame_length(), m.rate,
      adp::kFrameDbLow, adp::kFrameDbHigh);
}

// A usage error where the source looks like a coded file and the coded one like a sound file.
void refuse_swapped(const Args& args, const ReadOptions& reading, const std::string& sourcePath,
                    const std::string& codedPath) {
  if (reading.raw || sourcePath == "-" || !plainly_sound(codedPath)) return;
  // The first byte tells a coded file: read nothing else, and of a regular file only.
  std::array<std::byte, 1> head{};
  common::platform::FileStatus st;
  const int fd =
      common::platform::status_of(sourcePath, st) && st.type == common::platform::FileType::regular
          ? common::platform::open_file(sourcePath, O_RDONLY)
          : -1;
  const bool coded =
      fd >= 0 && common::platform::read_at(fd, head, 0) == 1 && looks_coded(head, sourcePath);
  if (fd >= 0) ::close(fd);
  if (coded) {
    throw UsageError{shown(sourcePath) + " looks like a coded file and " + shown(codedPath) +
                         " is a sound file: the arguments look swapped (compare SRC IN.dat)",
                     args.command};
  }
}

// Whether the coded file can be measured against the source's samples: false after saying why
// not (no samples, or fewer codes than samples); a warning where its length is not the
// `expected` one, unless -q. `rateHint`: a rate at which the two would pair, or "".
bool pairs(const Args& args, const ReadOptions& reading, const Samples& source,
           const common::files::Contents& coded, std::size_t expected,
           const std::string& rateHint) {
  const std::string& sourcePath = args.operands[0];
  const std::string& codedPath = args.operands[1];
  const std::size_t samples = source.data.size() / 2;
  if (samples == 0) {
    error(shown(sourcePath) + ": no samples" +
          (reading.raw ? " after byte " + std::to_string(adp::kHeaderBytes) : std::string()) +
          " to compare");
    return false;
  }
  if (2 * coded.bytes.size() < samples) {
    error(shown(codedPath) + ": holds " + std::to_string(2 * coded.bytes.size()) +
          " samples, fewer than the " + std::to_string(samples) + " of " + shown(sourcePath) +
          (rateHint.empty() ? "" : ": " + rateHint));
    return false;
  }
  if (coded.length != expected && !args.has("-q")) {
    error(shown(codedPath) + ": warning: it is " + (coded.cut ? "more than " : "") +
          std::to_string(coded.cut ? expected : coded.length) + " bytes, but " +
          (reading.raw ? "adpenc codes " : "adptool encode codes ") + shown(sourcePath) + " into " +
          std::to_string(expected) + " bytes: are they a pair?" +
          (rateHint.empty() ? "" : " Perhaps: " + rateHint));
  }
  return true;
}

// The picture that --plot asks for, of the stretch --from and --to choose, into `picture`;
// usage errors for a stretch that is none, or for --from and --to without --plot.
void plan_picture(const Args& args, std::size_t samples, std::uint32_t rate,
                  std::optional<plot::Recorder>& picture) {
  if (!args.has("--plot")) {
    if (args.has("--from") || args.has("--to")) {
      throw UsageError{"--from and --to choose the stretch that --plot draws", args.command};
    }
    return;
  }
  std::string bad;
  const auto stretch = plot::stretch(args.value("--from"), args.value("--to"), samples, rate, bad);
  if (!stretch) throw UsageError{bad, args.command};
  picture.emplace(args.operands[0], args.operands[1], samples, rate, plot::kColumns, stretch);
}

// The largest magnitude of the source's samples, 32768 at most.
std::uint32_t peak_of(std::span<const std::byte> data) {
  std::uint32_t peak = 0;
  for (std::size_t i = 0; i < data.size() / 2; ++i) {
    const std::int64_t v = adp::sample_at(data, i);
    peak = std::max(peak, static_cast<std::uint32_t>(v < 0 ? -v : v));
  }
  return peak;
}

int run_compare(const Args& args) {
  const ReadOptions reading = reading_options(args);
  const std::string& sourcePath = args.operands[0];
  const std::string& codedPath = args.operands[1];
  refuse_two_stdins(args, args.operands);
  refuse_swapped(args, reading, sourcePath, codedPath);
  if (const std::string* plot = args.value("--plot"))
    refuse_own_input(args, args.operands, {plot, 1});
  std::string why;
  const auto source = read_samples(sourcePath, reading, {}, why);
  if (!source) {
    error(shown(sourcePath) + ": " + why);
    return 1;
  }
  const std::span<const std::byte> data = source->data;
  const std::size_t samples = data.size() / 2;
  const std::size_t expected = adp::layout_for(source->length).fileBytes;
  const auto coded =
      load(codedPath == "-" ? "/dev/stdin" : codedPath, std::max(expected, (samples + 1) / 2) + 1);
  if (!coded) return 1;
  const std::span<const std::uint8_t> codes{
      reinterpret_cast<const std::uint8_t*>(coded->bytes.data()), coded->bytes.size()};
  const std::string rateHint = samples > 0 && coded->length != expected && !coded->cut
                                   ? rate_hint(*source, coded->length)
                                   : "";
  if (!pairs(args, reading, *source, *coded, expected, rateHint)) return 1;

  Measures m(source->rate);
  std::optional<plot::Recorder> picture;
  plan_picture(args, samples, m.rate, picture);
  measure(data, codes, m, picture);
  if (picture) {
    plot::Data drawn = picture->finish(m.measure.all_db(), m.measure.segmental());
    const auto bands = m.measure.weighted().bands();
    drawn.bands.assign(bands.begin(), bands.end());
    const std::string text = plot::svg(drawn);
    if (!save(*args.value("--plot"), {std::as_bytes(std::span{text})})) return 1;
    // The picture has standard output to itself: the report goes to standard error.
    if (*args.value("--plot") == "-") common::platform::redirect(2, 1);
  }
  std::string hint = rateHint.empty() ? gain_hint(m, reading, peak_of(data)) : rateHint;
  if (args.has("-q")) return 0;  // nothing but errors: the picture alone, if one was asked for
  if (args.has("--json")) {
    print_json(sourcePath, codedPath, m, hint);
  } else {
    print_text(sourcePath, codedPath, *source, m, hint);
  }
  return 0;
}

}  // namespace

// Exactly two operands, which run_compare indexes without a check of its own.
const Command kCompare{"compare",
                       run_compare,
                       "compare [OPTION]... SRC IN.dat",
                       "measure a coded file against its source: SNR, peak error, clamps",
                       with_reading_options({
                           {.name = "--json", .help = "print the figures as one JSON object"},
                           {.name = "--plot",
                            .takesValue = true,
                            .invalid = plot::invalid_name,
                            .valueName = "FILE.svg",
                            .help = "draw the measures into FILE.svg (- for standard output)",
                            .completes = "@file.svg -"},
                           {.name = "--from",
                            .takesValue = true,
                            .invalid = plot::invalid_seconds,
                            .valueName = "S",
                            .help = "draw the picture from S seconds on"},
                           {.name = "--to",
                            .takesValue = true,
                            .invalid = plot::invalid_seconds,
                            .valueName = "S",
                            .help = "draw the picture up to S seconds"},
                       }),
                       2,
                       2,
                       {"@file -", "@file.dat"}};

}  // namespace adptool
