// adptool check: what adpenc will make of a source, and a fix where it would code it wrongly.
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "diagnosis.h"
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

int run_check(const Args& args) {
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

}  // namespace

const Command kCheck{
    "check",
    run_check,
    "check SRC.wav",
    "show what adpenc will make of a source; fail, with a fix, where it will code it wrongly",
    {},
    1};

}  // namespace adptool
