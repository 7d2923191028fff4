// What a sound file's container says of its own length, read by adptool from the few headers
// and pages that tell it: whether a file holds less than it promises is decided from these and
// not from a decoder's estimate or log. Reads are bounded and at given offsets, so that memory
// stays the same whatever the file's size, and every field is checked against what was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace adptool::container {

// Copies up to out.size() bytes from `offset` into `out` and returns how many it copied: fewer
// only at the end or on an error.
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::byte> out)>;

enum class Kind { unknown, wave, aiff, ogg, flac, mpeg };

// The largest shortfall that is no loss, per codec: a decoder may trim up to a packet more or
// less at the ends than the container's count says.
inline constexpr std::uint64_t kOpusTolerance = 5760;  // 120 ms at 48 kHz, Opus's longest packet
inline constexpr std::uint64_t kMpegDecoderDelay = 529;

struct Promise {
  Kind kind = Kind::unknown;
  // The frames per channel that the whole file holds, at `rate` Hz (0: the rate it decodes at);
  // nothing where the container does not tell exactly.
  std::optional<std::uint64_t> frames;
  std::uint32_t rate = 0;
  // Frames (at `rate`) a decoder may give fewer of than `frames` for a whole file.
  std::uint64_t tolerance = 0;
  // Ogg: a logical stream has no end-of-stream page, or the last page is cut short.
  bool endMissing = false;
  // Ogg: the audio streams (Vorbis, Opus, FLAC, Speex) in it, one after another (chained) or
  // side by side (multiplexed).
  unsigned audioStreams = 0;
  bool sideBySide = false;
};

// What the file of `size` bytes that `read` reads promises. Never fails: what it cannot make out
// gives a promise of no count.
Promise promise(const ReadAt& read, std::uint64_t size);

// The same for an open file descriptor, read with pread; a pipe gives a promise of no count.
Promise promise_of_descriptor(int fd);

}  // namespace adptool::container
