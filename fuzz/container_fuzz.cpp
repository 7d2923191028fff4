// Arbitrary bytes through the reading of a container's promise (Ogg pages, FLAC's STREAMINFO,
// an MP3's tags and Xing header, WAVE and AIFF chunks), from memory. Every read must lie within
// the file, and the promise must hold together: no count for a cut Ogg stream or a kind unknown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "adptool/container.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t read = 0;
  const adptool::container::ReadAt at = [&](std::uint64_t offset, std::span<std::byte> out) {
    check(offset < size && out.size() <= size - offset);
    read += out.size();
    std::memcpy(out.data(), bytes + offset, out.size());
    return out.size();
  };
  const auto p = adptool::container::promise(at, size);
  using adptool::container::Kind;
  check(p.kind != Kind::unknown || (!p.frames && !p.endMissing && p.audioStreams == 0));
  check(!(p.endMissing && p.frames));
  check(p.kind == Kind::ogg || (!p.endMissing && p.audioStreams == 0 && !p.sideBySide));
  check(p.rate == 0 || p.rate == 48000);
  // Headers alone: never more than a few hundred bytes a page, a chunk or a tag, and the MP3
  // window.
  check(read <= 64 * 1024 + 400 * (size / 27 + 1));
  return 0;
}
