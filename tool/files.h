// File helpers for the programs: whole writes, whole-file reads, and writes that never leave a
// partial output file behind.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace adp::files {

struct Contents {
  std::shared_ptr<const void> owner;  // keeps the bytes alive (a mapping or a buffer)
  std::span<const std::byte> bytes;
};

// Writes all of `bytes` to fd, going on after short writes and interrupts; false (errno
// set) on an error.
bool write_all(int fd, std::span<const std::byte> bytes);

// A file's bytes: a regular file is mapped, anything else (a pipe) read to its end. On failure
// returns nothing and sets `error` to the reason.
std::optional<Contents> load(const std::string& path, std::string& error);

// Writes the parts, one after another, as the file `path`. A regular file (or a new one) is
// written under a temporary name in the same folder and renamed over `path` only once
// everything is written and closed, so a failure or an interrupt leaves `path` as it was.
// Anything else (a terminal, a pipe, /dev/null) is written directly. On failure returns false
// and sets `error`.
bool write_atomically(const std::string& path,
                      std::initializer_list<std::span<const std::byte>> parts, std::string& error);

}  // namespace adp::files
