// adptool compare: how close a coded file comes to its source.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/measure.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "layout.h"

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

std::string json_string(const std::string& s) {
  std::string j = "\"";
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      j += '\\';
      j += ch;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      j += esc;
    } else {
      j += ch;
    }
  }
  return j + "\"";
}

int run_compare(const Args& args) {
  const std::string& sourcePath = args.operands[0];
  const std::string& codedPath = args.operands[1];
  const auto source = load(sourcePath);
  if (!source) return 1;
  const auto coded = load(codedPath);
  if (!coded) return 1;

  const std::span<const std::byte> data = adp::source_data(source->bytes);
  const std::size_t samples = data.size() / 2;
  const std::span<const std::uint8_t> codes{
      reinterpret_cast<const std::uint8_t*>(coded->bytes.data()), coded->bytes.size()};
  if (samples == 0) {
    error(sourcePath + ": no samples after byte " + std::to_string(adp::kHeaderBytes) +
          " to compare");
    return 1;
  }
  if (2 * codes.size() < samples) {
    error(codedPath + ": holds " + std::to_string(2 * codes.size()) + " samples, fewer than the " +
          std::to_string(samples) + " of " + sourcePath);
    return 1;
  }
  const std::size_t expected = adp::layout_for(source->bytes.size()).fileBytes;
  if (codes.size() != expected) {
    error(codedPath + ": warning: it is " + std::to_string(codes.size()) +
          " bytes, but adpenc codes " + sourcePath + " into " + std::to_string(expected) +
          " bytes: are they a pair?");
  }

  adp::Sums all;
  adp::Sums steady;
  adp::Peak peak;
  adp::Peak steadyPeak;
  std::uint64_t clamped = 0;
  std::uint64_t wrapped = 0;
  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  adp::UpdateEvents events[2 * kBlock];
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
    }
  }

  const auto allDb = adp::snr_db(all);
  const auto steadyDb = steady.samples ? adp::snr_db(steady) : std::nullopt;
  if (args.has("--json")) {
    std::printf("{\"source\": %s, \"coded\": %s, \"samples\": %" PRIu64
                ", \"snr_db\": %s, "
                "\"peak_abs_error\": %" PRIu64
                ", \"peak_at\": %zu, \"steady_from\": %zu, "
                "\"steady_samples\": %" PRIu64
                ", \"steady_snr_db\": %s, \"steady_peak_abs_error\": %s, "
                "\"clamped\": %" PRIu64 ", \"wrapped\": %" PRIu64 "}\n",
                json_string(sourcePath).c_str(), json_string(codedPath).c_str(), all.samples,
                json_db(allDb).c_str(), peak.error, peak.at, adp::kSteadyFrom, steady.samples,
                json_db(steadyDb).c_str(),
                steady.samples ? std::to_string(steadyPeak.error).c_str() : "null", clamped,
                wrapped);
    return 0;
  }
  std::printf("%s (%zu samples from byte %" PRIu64 ") against %s decoded:\n", sourcePath.c_str(),
              samples, adp::kHeaderBytes, codedPath.c_str());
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
  std::printf(
      "SNR = 10 log10(sum of source^2 / sum of (source - decoded)^2). The steady part leaves out\n"
      "the first %zu samples (%zu of each coder state), where every stream climbs from the bottom\n"
      "of the level range to the signal.\n",
      adp::kSteadyFrom, adp::kSteadyFromPerState);
  return 0;
}

}  // namespace

const Command kCompare{
    "compare",
    run_compare,
    "compare [--json] SRC.wav IN.dat",
    "report SNR, peak error, clamps and wraps of a coded file against its source",
    {{"--json", false}},
    2};

}  // namespace adptool
