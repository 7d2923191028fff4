// Arbitrary bytes through the RIFF/WAVE chunk walk and check's diagnosis. The walk over the
// bytes in memory and the walk over them as a pipe serves them (front to back only) must
// agree; both stay within their bounds and within the file; every text meant for the user
// (problems, findings, escaped chunk ids, JSON) is valid UTF-8 with no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "adptool/diagnosis.h"
#include "common/text.h"
#include "common/wav.h"
#include "forward_bytes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Valid UTF-8 and, if `shown`, no C0, DEL or C1 control character.
bool clean(std::string_view s, bool shown) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = common::text::utf8_length(s.substr(i));
    if (n == 0) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    const auto next = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0u;
    if (b < 0x20 && !(b == '\n' && !shown)) return false;
    if (shown && (b == 0x7F || (b == 0xC2 && next < 0xA0))) return false;
    i += n;
  }
  return true;
}

bool same(const common::wav::Info& a, const common::wav::Info& b) {
  if (a.chunks.size() != b.chunks.size()) return false;
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    if (a.chunks[i].id != b.chunks[i].id || a.chunks[i].offset != b.chunks[i].offset ||
        a.chunks[i].size != b.chunks[i].size) {
      return false;
    }
  }
  return a.verdict == b.verdict && a.problem == b.problem && a.chunkCount == b.chunkCount &&
         a.afterData == b.afterData && a.walkStopped == b.walkStopped && a.tag == b.tag &&
         a.subtag == b.subtag && a.channels == b.channels && a.rate == b.rate &&
         a.blockAlign == b.blockAlign && a.bits == b.bits && a.validBits == b.validBits &&
         a.dataOffset == b.dataOffset && a.dataDeclared == b.dataDeclared &&
         a.dataPresent == b.dataPresent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto file = std::as_bytes(std::span(bytes, size));
  // Some lengths walk under a small bound, so that short inputs reach it too.
  const std::uint64_t bound = size % 3 == 0 ? 1 + size % 150 : common::wav::kWalkedChunks;
  const common::wav::Info info = common::wav::parse(file, bound);
  fixtures::Forward pipe(file);
  check(same(info, common::wav::parse(pipe, bound)));

  check(info.chunks.size() <= common::wav::kListedChunks && info.chunks.size() <= info.chunkCount);
  check(info.chunkCount <= bound && info.afterData <= info.chunkCount);
  check(!info.walkStopped || info.chunkCount == bound);
  std::uint64_t last = 0;
  for (const auto& c : info.chunks) {
    check(c.id.size() == 4 && c.offset >= 12 && c.offset + 8 <= size && c.offset >= last);
    last = c.offset + 8;
    check(clean(common::text::printable(c.id), true));
  }
  check(clean(info.problem, true));
  check((info.verdict == common::wav::Verdict::ok) == info.problem.empty());
  if (info.verdict == common::wav::Verdict::ok) {
    check(info.dataOffset + info.dataPresent <= size);
    check(info.unsized() ? info.dataOffset + info.dataPresent == size
                         : info.dataPresent <= info.dataDeclared);
    check(info.channels && info.rate && info.blockAlign && info.bits);
  }

  // As a whole file, and as a stream that goes on past these bytes.
  for (const bool goesOn : {false, true}) {
    const adptool::Diagnosis d = adptool::diagnose(info, size, "in put.wav", goesOn);
    // A fix, or why there is none, for every source with findings.
    check(d.findings.empty() == (d.fix.empty() && d.fixNote.empty()));
    for (const auto& f : d.findings) check(!f.text.empty() && clean(f.text, true));
    check(clean(d.fix, true) && clean(d.fixNote, true));
  }

  const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
  check(clean(common::text::json_string(raw), false));
  check(clean(common::text::printable(raw), true));
  return 0;
}
