// adptool check: what adpenc will make of a source, and a fix where it would code it wrongly.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cli.h"
#include "diagnosis.h"
#include "input.h"
#include "wav.h"

namespace adptool {

namespace {

void print_report(const std::string& path, const adp::wav::Info& info) {
  if (info.verdict != adp::wav::Verdict::ok) {
    std::printf("%s: %s\n", path.c_str(),
                info.verdict == adp::wav::Verdict::notWave ? "not a RIFF/WAVE file"
                                                           : "a damaged RIFF/WAVE file");
    return;
  }
  const std::uint64_t frames = info.dataPresent / info.blockAlign;
  std::string formatText = adp::wav::format_name(info.format());
  if (info.tag == adp::wav::kExtensible) formatText += " (extensible fmt chunk)";
  std::printf("%s: RIFF/WAVE\n", path.c_str());
  std::printf("  format:      %s\n", formatText.c_str());
  std::printf("  channels:    %u\n", info.channels);
  if (info.validBits != info.bits) {
    std::printf("  bits:        %u (%u of them used)\n", info.bits, info.validBits);
  } else {
    std::printf("  bits:        %u\n", info.bits);
  }
  std::printf("  rate:        %" PRIu32 " Hz\n", info.rate);
  std::printf("  duration:    %.3f s (%" PRIu64 " samples per channel)\n",
              static_cast<double>(frames) / info.rate, frames);
  std::printf("  audio data:  starts at byte %" PRIu64 ", %" PRIu64 " bytes%s\n", info.dataOffset,
              info.dataPresent,
              info.unsized() ? " (its chunk gives no length: to the end of the file)" : "");
  std::printf("  chunks:     ");
  for (std::size_t i = 0; i < info.chunks.size(); ++i) {
    const auto& c = info.chunks[i];
    std::printf("%s '%s' at %" PRIu64 " (%" PRIu32 " bytes)", i ? "," : "", c.id.c_str(), c.offset,
                c.size);
  }
  std::printf("\n");
}

// What adptool encode, with the same reading options, would do with the source.
void print_encode_view(const std::string& path, const ReadOptions& options) {
  if (options.raw) {
    std::printf("  encode:      --raw: codes it as adpenc does\n");
    return;
  }
  std::string why;
  std::uint64_t samples = 0;
  const std::optional<Reading> r = read_sound(
      path, options, [&](std::span<const std::int16_t> b) { samples += b.size(); }, {}, why);
  if (!r) {
    std::printf("  encode:      %s\n", why.c_str());
    return;
  }
  const adp::Layout layout = adp::layout_for(canonical_length(r->samples));
  char peak[32] = "silent";
  if (r->peak > 0) std::snprintf(peak, sizeof peak, "%.2f dBFS", 20 * std::log10(r->peak));
  std::printf("  encode:      %s\n", describe(*r).c_str());
  std::printf("               %" PRIu64
              " samples (%.3f s), peak %s, %s clipped, into a %zu-byte file\n",
              r->samples, static_cast<double>(r->samples) / r->rate, peak,
              r->clipped ? with_commas(r->clipped).c_str() : "none", layout.fileBytes);
  for (const std::string& w : reading_warnings(*r)) std::printf("               %s\n", w.c_str());
}

int run_check(const Args& args) {
  const ReadOptions options = reading_options(args);
  const std::string& path = args.operands[0];
  const auto contents = load(path);
  if (!contents) return 1;
  const std::span<const std::byte> file = contents->bytes;
  const adp::wav::Info info = adp::wav::parse(file);
  const Diagnosis d = diagnose(info, file.size(), path);

  print_report(path, info);
  std::printf("  adpenc:      codes %zu bytes from byte %" PRIu64
              " as %zu samples into a %zu-byte file\n",
              d.layout.dataBytes, adp::kHeaderBytes, d.layout.dataBytes / 2, d.layout.fileBytes);
  print_encode_view(path, options);
  if (d.findings.empty()) {
    std::printf("ok: adpenc will code this source as it is\n");
    return 0;
  }
  for (const Finding& f : d.findings) {
    std::fprintf(stderr, "adptool: %s: warning: %s\n  fix: %s\n", path.c_str(), f.text.c_str(),
                 d.fix.c_str());
  }
  std::fprintf(stderr, "adptool: %s: %zu problem%s for adpenc\n", path.c_str(), d.findings.size(),
               d.findings.size() == 1 ? "" : "s");
  return 1;
}

const std::string kCheckUsage = "check " + std::string(kReadingUsage) + " SRC";

}  // namespace

const Command kCheck{
    "check",
    run_check,
    kCheckUsage,
    "show what adpenc will make of a source, and what adptool encode will; fail, with a fix, "
    "where adpenc will code it wrongly",
    with_reading_options({}),
    1,
    1};

}  // namespace adptool
