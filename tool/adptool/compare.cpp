// adptool compare: how close a coded file comes to its source.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "input.h"
#include "plot.h"
#include "text.h"

namespace adptool {

namespace {

std::string text_db(const std::optional<double>& db) {
  if (!db) return "n/a";
  if (std::isinf(*db)) return *db > 0 ? "inf" : "-inf";
  char t[32];
  std::snprintf(t, sizeof t, "%.2f", *db);
  return t;
}

std::string json_db(const std::optional<double>& db) {
  if (!db || std::isinf(*db)) return "null";
  char t[32];
  std::snprintf(t, sizeof t, "%.4f", *db);
  return t;
}

int run_compare(const Args& args) {
  const ReadOptions reading = reading_options(args);
  const std::string& sourcePath = args.operands[0];
  const std::string& codedPath = args.operands[1];
  std::string why;
  const auto source = read_samples(sourcePath, reading, {}, why);
  if (!source) {
    error(sourcePath + ": " + why);
    return 1;
  }
  const std::span<const std::byte> data = source->data;
  const std::size_t samples = data.size() / 2;
  const std::size_t expected = adp::layout_for(source->length).fileBytes;
  const auto coded = load(codedPath, std::max(expected, (samples + 1) / 2) + 1);
  if (!coded) return 1;

  const std::span<const std::uint8_t> codes{
      reinterpret_cast<const std::uint8_t*>(coded->bytes.data()), coded->bytes.size()};
  if (samples == 0) {
    error(sourcePath + ": no samples" +
          (reading.raw ? " after byte " + std::to_string(adp::kHeaderBytes) : std::string()) +
          " to compare");
    return 1;
  }
  if (2 * codes.size() < samples) {
    error(codedPath + ": holds " + std::to_string(2 * codes.size()) + " samples, fewer than the " +
          std::to_string(samples) + " of " + sourcePath);
    return 1;
  }
  if (coded->length != expected) {
    error(codedPath + ": warning: it is " + (coded->cut ? "more than " : "") +
          std::to_string(coded->cut ? expected : coded->length) + " bytes, but " +
          (reading.raw ? "adpenc codes " : "adptool encode codes ") + sourcePath + " into " +
          std::to_string(expected) + " bytes: are they a pair?");
  }

  adp::Sums all;
  adp::Sums steady;
  adp::Peak peak;
  adp::Peak steadyPeak;
  std::uint64_t clamped = 0;
  std::uint64_t wrapped = 0;
  // Where it hurts: 20 ms frames at the source's rate, and the picture.
  const std::uint32_t rate = source->rate;
  adp::SegmentalSnr segmental(adp::frame_length(rate));
  std::optional<plot::Recorder> picture;
  if (args.has("--plot")) picture.emplace(sourcePath, codedPath, samples, rate, codes);

  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  adp::UpdateEvents events[2 * kBlock];
  std::int16_t sourceBlock[2 * kBlock];
  std::int16_t decodedBlock[2 * kBlock];
  for (std::size_t first = 0; first < samples; first += 2 * kBlock) {
    const std::size_t bytes = std::min(kBlock, (samples - first + 1) / 2);
    const std::size_t n = adp::decode(decoder, codes.subspan(first / 2, bytes), levels, events);
    for (std::size_t i = 0; i < n && first + i < samples; ++i) {
      const std::size_t at = first + i;
      const std::int64_t s = adp::sample_at(data, at);
      const std::int64_t d = adp::sample_of(levels[i]);
      all.add(s, d);
      peak.add(s, d, at);
      if (at >= adp::kSteadyFrom) {
        steady.add(s, d);
        steadyPeak.add(s, d, at);
      }
      clamped += events[i].clamped;
      wrapped += events[i].wrapped;
      if (segmental.add(s, d) && picture) {
        picture->frame(segmental.last(), segmental.frame_length());
      }
      sourceBlock[i] = static_cast<std::int16_t>(s);
      decodedBlock[i] = static_cast<std::int16_t>(d);
    }
    if (picture) picture->add(first, sourceBlock, decodedBlock, {events, n});
  }

  const auto allDb = adp::snr_db(all);
  const auto steadyDb = steady.samples ? adp::snr_db(steady) : std::nullopt;
  if (picture) {
    const std::string text = plot::svg(picture->finish(allDb, segmental));
    if (!save(*args.value("--plot"), {std::as_bytes(std::span{text})})) return 1;
  }
  std::string worst;
  for (const adp::FrameSnr& f : segmental.worst()) {
    char t[96];
    std::snprintf(t, sizeof t, "%s{\"start_s\": %.6f, \"snr_db\": %s}", worst.empty() ? "" : ", ",
                  static_cast<double>(f.start) / rate, json_db(f.db).c_str());
    worst += t;
  }
  if (args.has("--json")) {
    std::printf("{\"source\": %s, \"coded\": %s, \"samples\": %" PRIu64
                ", \"snr_db\": %s, "
                "\"peak_abs_error\": %" PRIu64
                ", \"peak_at\": %zu, \"steady_from\": %zu, "
                "\"steady_samples\": %" PRIu64
                ", \"steady_snr_db\": %s, \"steady_peak_abs_error\": %s, "
                "\"clamped\": %" PRIu64 ", \"wrapped\": %" PRIu64 ", \"rate\": %" PRIu32
                ", \"frame_samples\": %zu, \"frames\": %" PRIu64 ", \"frames_counted\": %" PRIu64
                ", \"segmental_snr_db\": %s, \"worst_frames\": [%s]}\n",
                adp::text::json_string(sourcePath).c_str(),
                adp::text::json_string(codedPath).c_str(), all.samples, json_db(allDb).c_str(),
                peak.error, peak.at, adp::kSteadyFrom, steady.samples, json_db(steadyDb).c_str(),
                steady.samples ? std::to_string(steadyPeak.error).c_str() : "null", clamped,
                wrapped, rate, segmental.frame_length(), segmental.frames(), segmental.counted(),
                json_db(segmental.mean_db()).c_str(), worst.c_str());
    return 0;
  }
  const std::string read = source->reading ? describe(*source->reading)
                                           : "from byte " + std::to_string(adp::kHeaderBytes);
  std::printf("%s (%zu samples, %s) against %s decoded:\n", sourcePath.c_str(), samples,
              read.c_str(), codedPath.c_str());
  std::printf("                        all samples   steady part\n");
  std::printf("  SNR                   %8s dB   %8s dB\n", text_db(allDb).c_str(),
              text_db(steadyDb).c_str());
  std::printf("  peak absolute error   %11" PRIu64 "   %11s\n", peak.error,
              steady.samples ? std::to_string(steadyPeak.error).c_str() : "n/a");
  std::printf("  prediction clamped    %11" PRIu64 "   (samples held at level 0 or 511)\n",
              clamped);
  std::printf("  increment wrapped     %11" PRIu64
              "   (samples whose 8-bit increment overflowed)\n",
              wrapped);
  std::printf("  segmental SNR         %8s dB   (mean over %" PRIu64 " of %" PRIu64
              " frames of 20 ms)\n",
              text_db(segmental.mean_db()).c_str(), segmental.counted(), segmental.frames());
  for (std::size_t k = 0; k < segmental.worst().size(); ++k) {
    const adp::FrameSnr& f = segmental.worst()[k];
    std::printf("  %-20s %9.3f s   %8s dB\n", k == 0 ? "worst frames at" : "",
                static_cast<double>(f.start) / rate, text_db(f.db).c_str());
  }
  std::printf(
      "SNR = 10 log10(sum of source^2 / sum of (source - decoded)^2). The steady part leaves out\n"
      "the first %zu samples (%zu of each coder state), where every stream climbs from the bottom\n"
      "of the level range to the signal. Segmental SNR is the mean of the SNRs of the 20 ms\n"
      "frames (%zu samples at %" PRIu32
      " Hz), each held within %.0f to %.0f dB, leaving out frames\n"
      "quieter than -60 dBFS.\n",
      adp::kSteadyFrom, adp::kSteadyFromPerState, segmental.frame_length(), rate, adp::kFrameDbLow,
      adp::kFrameDbHigh);
  return 0;
}

const std::string kCompareUsage =
    "compare [--json] [--plot FILE.svg] " + std::string(kReadingUsage) + " SRC IN.dat";

}  // namespace

const Command kCompare{
    "compare",
    run_compare,
    kCompareUsage,
    "report SNR, segmental SNR (20 ms frames), peak error, clamps and wraps against the source, "
    "read as encode reads it with the same options; draw them into FILE.svg",
    with_reading_options({{"--json", false}, {"--plot", true}}),
    2,
    2};

}  // namespace adptool
