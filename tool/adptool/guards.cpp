/*
 * These checks look at the files behind the names rather than at the names alone. The two refuse
 * functions throw a UsageError carrying the command, and return silently when nothing is wrong;
 * plainly_sound only answers yes or no. Both refuse_own_input and plainly_sound rely on regular(),
 * so pipes, devices and missing files drop out before any comparison or opening.
 */
#include "guards.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "text.h"

namespace adptool {

namespace {

// A regular file's identity, or nothing (no such file, or a pipe, a terminal, a device, which
// writing cannot overwrite).
std::optional<struct stat> regular(const std::string& path, int standard) {
  struct stat st {};
  // For "-" the descriptor itself is examined, so with `- -` under `< a.wav > a.wav` both sides
  // give one inode. stat() follows symbolic links, so a link compares as its target.
  const int got = path == "-" ? ::fstat(standard, &st) : ::stat(path.c_str(), &st);
  if (got != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::string shown(const std::string& path, const char* standard) {
  return path == "-" ? standard : adp::text::printable(path);
}

}  // namespace

std::string shown(const std::string& path) {
  return adp::text::printable(path);
}

void refuse_own_input(const Args& args, std::span<const std::string> inputs,
                      std::span<const std::string> outputs) {
  std::vector<std::pair<const std::string*, struct stat>> files;
  for (const std::string& input : inputs) {
    // The stored pointer refers into `inputs`, which outlives this call; it keeps the name for the
    // message.
    if (const std::optional<struct stat> in = regular(input, 0)) files.emplace_back(&input, *in);
  }
  if (files.empty()) return;
  for (const std::string& output : outputs) {
    const std::optional<struct stat> out = regular(output, 1);
    if (!out) continue;
    for (const auto& [input, in] : files) {
      if (in.st_dev == out->st_dev && in.st_ino == out->st_ino) {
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

bool plainly_sound(const std::string& path) {
  // Only a regular file: opening a FIFO to look would take the writer's bytes, or its end.
  if (!regular(path, 0)) return false;
  const std::string name = path == "-" ? "/dev/stdin" : path;
  // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO since the
  // check above.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, 4> head{};
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // Three bytes suffice for "ID3"; the other signatures must equal all of `start`, so a three-byte
  // read cannot match them.
  if (n < 3) return false;
  const std::string_view start(head.data(), static_cast<std::size_t>(n));
  bool signed_ = start.starts_with("ID3");
  for (const char* sig : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", "caff", ".snd"}) {
    signed_ = signed_ || start == sig;
  }
  if (!signed_) return false;
  SF_INFO info{};
  // A signature alone is not enough: a text beginning with "FORM" passes the test above and is
  // turned down here.
  SNDFILE* file = sf_open(name.c_str(), SFM_READ, &info);
  if (!file) return false;
  sf_close(file);
  return true;
}

}  // namespace adptool
