#include "adptool/guards.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "adptool/frames.h"
#include "adptool/input.h"
#include "common/platform.h"
#include "common/text.h"

namespace adptool {

namespace {

// A regular file's identity, or nothing (no such file, or a pipe, a terminal, a device, which
// writing cannot overwrite).
std::optional<common::platform::FileStatus> regular(const std::string& path, int standard) {
  common::platform::FileStatus st;
  const bool got = path == "-" ? common::platform::status_of(standard, st)
                               : common::platform::status_of(path, st);
  if (!got || st.type != common::platform::FileType::regular) return std::nullopt;
  return st;
}

std::string shown(const std::string& path, const char* standard) {
  return path == "-" ? standard : common::text::printable(path);
}

}  // namespace

std::string shown(const std::string& path) {
  return common::text::printable(path);
}

void refuse_own_input(const Args& args, std::span<const std::string> inputs,
                      std::span<const std::string> outputs) {
  std::vector<std::pair<const std::string*, common::platform::FileId>> files;
  for (const std::string& input : inputs) {
    if (const auto in = regular(input, 0)) files.emplace_back(&input, in->id);
  }
  if (files.empty()) return;
  for (const std::string& output : outputs) {
    const auto out = regular(output, 1);
    if (!out) continue;
    for (const auto& [input, in] : files) {
      if (in == out->id) {
        throw UsageError{shown(output, "standard output") + " is the same file as the input " +
                             shown(*input, "standard input") +
                             ": writing it would destroy that input; name another output",
                         args.command};
      }
    }
  }
}

void refuse_two_stdins(const Args& args, std::span<const std::string> inputs) {
  int stdins = 0;
  for (const std::string& input : inputs) stdins += input == "-";
  if (stdins > 1) {
    throw UsageError{"standard input (-) can be only one of the inputs", args.command};
  }
}

namespace {

// Bytes from `offset` on, as many as there are up to `n`.
std::vector<std::byte> read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::vector<std::byte> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    const std::ptrdiff_t r =
        common::platform::read_at(fd, std::span(bytes).subspan(got), offset + got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

// How far past a leading ID3v2 tag the first frame may start: some writers pad after the tag.
constexpr std::size_t kAfterTag = 64 * 1024;

// Where `fd` is plainly MPEG audio or ADTS frames: two frames in a row at the start, or,
// after ID3v2 tags (which only sound files begin with), near them.
std::string frames_in(int fd) {
  std::uint64_t offset = 0;
  for (int tags = 0; tags < 8; ++tags) {
    const std::uint64_t size = frames::id3v2_size(read_at(fd, offset, 10));
    if (size == 0) break;
    offset += size;
  }
  const std::vector<std::byte> bytes =
      read_at(fd, offset, (offset > 0 ? kAfterTag : 1) + frames::kLongestLook);
  const std::size_t starts = offset > 0 ? std::min(kAfterTag, bytes.size()) : 1;
  for (std::size_t i = 0; i < starts; ++i) {
    if (bytes[i] != std::byte{0xFF}) continue;
    const auto from = std::span(bytes).subspan(i);
    if (!frames::two_frames(from)) continue;
    return frames::mpeg_frame(from) ? "MPEG audio (such as MP3)" : "AAC audio (ADTS)";
  }
  return "";
}

}  // namespace

std::string plain_sound(const std::string& path) {
  // Only a regular file: opening a FIFO to look would take the writer's bytes, or its end.
  if (!regular(path, 0)) return "";
  const std::string name = path == "-" ? "/dev/stdin" : path;
  const int fd = common::platform::open_file(name, O_RDONLY | common::platform::kNoWait);
  if (fd < 0) return "";
  std::array<char, 4> head{};
  const std::ptrdiff_t n =
      common::platform::read_at(fd, std::as_writable_bytes(std::span(head)), 0);
  std::string frames = n >= 4 ? frames_in(fd) : "";
  ::close(fd);
  if (!frames.empty()) return frames;
  if (n < 3) return "";
  const std::string_view start(head.data(), static_cast<std::size_t>(n));
  bool signed_ = start.starts_with("ID3");
  for (const char* sig : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", "caff", ".snd"}) {
    signed_ = signed_ || start == sig;
  }
  if (!signed_) return "";
  SF_INFO info{};
  SNDFILE* file = nullptr;
  {
    const std::lock_guard<std::mutex> lock(sndfile_lock());
    file = sf_open(name.c_str(), SFM_READ, &info);
  }
  if (!file) return "";
  sf_close(file);
  return "sound";
}

bool plainly_sound(const std::string& path) {
  return !plain_sound(path).empty();
}

}  // namespace adptool
