// File helpers for the programs: whole writes, whole-file reads, and writes that never leave a
// partial output file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace adp::files {

struct Contents {
  std::shared_ptr<const void> owner;  // keeps the bytes alive
  std::span<const std::byte> bytes;   // the file's first bytes, as many as were asked for
  std::uint64_t length = 0;           // a regular file's length; a stream's bytes, as far as read
  bool cut = false;                   // a stream stopped at the limit: it may go on past length
};

// Writes all of `bytes` to fd, going on after short writes and interrupts; false (errno
// set) on an error.
bool write_all(int fd, std::span<const std::byte> bytes);

// A file's first `limit` bytes (all of them by default), read into memory: a regular file by
// position (reader.h), anything else (a pipe, a device) front to back up to its end or the
// limit. On failure (a read error, a file that shrinks while it is read, no memory) returns
// nothing and sets `error` to the reason.
std::optional<Contents> load(const std::string& path, std::string& error,
                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Writes the parts, one after another, as the file `path`. A regular file (or a new one) is
// written under a temporary name in the same folder and renamed over `path` only once
// everything is written and closed, so a failure or an interrupt leaves `path` as it was.
// Anything else (a terminal, a pipe, /dev/null) is written directly. On failure returns false
// and sets `error`.
bool write_atomically(const std::string& path,
                      std::initializer_list<std::span<const std::byte>> parts, std::string& error);

}  // namespace adp::files
