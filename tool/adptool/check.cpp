// adptool check: what adpenc will make of a source, and a fix where it would code it wrongly.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cli.h"
#include "diagnosis.h"
#include "input.h"
#include "text.h"
#include "wav.h"

namespace adptool {

namespace {

// Of a stream, check reads a byte past what adpenc reads, to tell whether it goes on.
constexpr std::uint64_t kStreamLimit = adp::kHeaderBytes + adp::kSourceCap + 1;

// The chunk walk's view of the file: a regular file by position, reading only the chunk headers
// and the fmt chunk; a stream front to back up to kStreamLimit, dropping all else it passes.
class Walk final : public adp::wav::Bytes {
 public:
  explicit Walk(adp::files::Reader& reader)
      : reader_(reader), end_(reader.positioned() ? reader.length() : kStreamLimit) {}
  std::size_t read(std::uint64_t at, std::span<std::byte> into) override {
    if (at >= end_) return 0;
    return reader_.read(at, into.first(std::min<std::uint64_t>(into.size(), end_ - at)));
  }
  std::uint64_t reach(std::uint64_t to) override { return reader_.reach(std::min(to, end_)); }

 private:
  adp::files::Reader& reader_;
  std::uint64_t end_;
};

void print_report(const std::string& path, const adp::wav::Info& info, bool dataGoesOn) {
  if (info.verdict != adp::wav::Verdict::ok) {
    std::printf("%s: %s\n", adp::text::printable(path).c_str(),
                info.verdict == adp::wav::Verdict::notWave ? "not a RIFF/WAVE file"
                                                           : "a damaged RIFF/WAVE file");
    return;
  }
  const std::uint64_t frames = info.dataPresent / info.blockAlign;
  std::string formatText = adp::wav::format_name(info.format());
  if (info.tag == adp::wav::kExtensible) formatText += " (extensible fmt chunk)";
  std::printf("%s: RIFF/WAVE\n", adp::text::printable(path).c_str());
  std::printf("  format:      %s\n", formatText.c_str());
  std::printf("  channels:    %u\n", info.channels);
  if (info.validBits != info.bits) {
    std::printf("  bits:        %u (%u of them used)\n", info.bits, info.validBits);
  } else {
    std::printf("  bits:        %u\n", info.bits);
  }
  std::printf("  rate:        %" PRIu32 " Hz\n", info.rate);
  const char* atLeast = dataGoesOn ? "at least " : "";
  std::printf("  duration:    %s%.3f s (%" PRIu64 " samples per channel)\n", atLeast,
              static_cast<double>(frames) / info.rate, frames);
  std::printf("  audio data:  starts at byte %" PRIu64 ", %s%" PRIu64 " bytes%s%s\n",
              info.dataOffset, atLeast, info.dataPresent,
              info.unsized() ? " (its chunk gives no length: to the end of the file)" : "",
              dataGoesOn ? " (the stream goes on past what adpenc reads)" : "");
  std::printf("  chunks:     ");
  for (std::size_t i = 0; i < info.chunks.size(); ++i) {
    const auto& c = info.chunks[i];
    std::printf("%s '%s' at %" PRIu64 " (%" PRIu32 " bytes)", i ? "," : "",
                adp::text::printable(c.id).c_str(), c.offset, c.size);
  }
  if (info.chunkCount > info.chunks.size() || info.walkStopped) {
    std::printf(", and %s%s more", info.walkStopped ? "at least " : "",
                with_commas(info.chunkCount - info.chunks.size()).c_str());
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
      path, options,
      [&](std::span<const std::int16_t> b) {
        samples += b.size();
        return true;
      },
      {}, why);
  if (!r) {
    std::printf("  encode:      %s\n", why.c_str());
    return;
  }
  const adp::Layout layout = adp::layout_for(canonical_length(r->samples));
  char peak[32] = "silent";
  if (r->peak > 0) std::snprintf(peak, sizeof peak, "%.2f dBFS", 20 * std::log10(r->peak));
  std::printf("  encode:      %s\n", describe(*r).c_str());
  std::printf("  player rate: %" PRIu32 " Hz, %s\n", r->rate,
              r->resampled() ? ("resampled from " + std::to_string(r->sourceRate) + " Hz").c_str()
                             : "the source's own: not resampled");
  std::printf("               %" PRIu64
              " samples (%.3f s), peak %s, %s clipped, into a %zu-byte file\n",
              r->samples, static_cast<double>(r->samples) / r->rate, peak,
              r->clipped ? with_commas(r->clipped).c_str() : "none", layout.fileBytes);
  for (const std::string& w : reading_warnings(*r)) std::printf("               %s\n", w.c_str());
}

int run_check(const Args& args) {
  const ReadOptions options = reading_options(args);
  const std::string& path = args.operands[0];
  // A stream is read once, for the walk and for encode's view: its first kStreamLimit bytes
  // are copied to a temporary file first.
  bool streamGoesOn = false;
  std::string why;
  const std::optional<std::string> file = stream_copy(path, kStreamLimit, streamGoesOn, why);
  if (!file) {
    error(adp::text::printable(path) + ": " + why);
    return 1;
  }
  const auto reader = open_reader(*file);
  if (!reader) return 1;
  Walk walk(*reader);
  const adp::wav::Info info = adp::wav::parse(walk);
  const std::uint64_t length =
      reader->positioned() ? reader->length() : reader->reach(kStreamLimit);
  const bool goesOn = streamGoesOn || (!reader->positioned() && length == kStreamLimit);
  const Diagnosis d = diagnose(info, length, path, goesOn);

  // -q: the problems alone, and the status.
  const bool quiet = args.has("-q");
  if (!quiet) {
    print_report(path, info, goesOn && info.dataOffset + info.dataPresent >= length);
    std::printf("  adpenc:      codes %zu bytes from byte %" PRIu64
                " as %zu samples into a %zu-byte file\n",
                d.layout.dataBytes, adp::kHeaderBytes, d.layout.dataBytes / 2, d.layout.fileBytes);
    print_encode_view(*file, options);
  }
  if (d.findings.empty()) {
    if (!quiet) std::printf("ok: adpenc will code this source as it is\n");
    return 0;
  }
  for (const Finding& f : d.findings) {
    std::fprintf(stderr, "adptool: %s: warning: %s\n  fix: %s\n",
                 adp::text::printable(path).c_str(), f.text.c_str(), d.fix.c_str());
  }
  std::fprintf(stderr, "adptool: %s: %zu problem%s for adpenc\n",
               adp::text::printable(path).c_str(), d.findings.size(),
               d.findings.size() == 1 ? "" : "s");
  return 1;
}

}  // namespace

const Command kCheck{"check",
                     run_check,
                     "check [OPTION]... SRC",
                     "tell what adpenc will make of a source, with a fix if needed",
                     with_reading_options({}),
                     1,
                     1,
                     {"@file -"}};

}  // namespace adptool
