// Reading files without trusting them: a regular file by position, never mapped, so that one
// that shrinks under the reader is a read error and not a signal; anything else (a pipe, a
// terminal, a device such as /dev/zero whose length says nothing) front to back as a stream,
// and only as far as the caller asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.h"

namespace common::files {

// A file that cannot be read on: a read error, or a regular file that became shorter than it
// was when it was opened. what() is "PATH: REASON", the path shown as text::printable shows it.
class ReadError : public std::runtime_error {
 public:
  ReadError(const std::string& path, const std::string& reason);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// How both programs read an open source: by position up to `length` where the file tells its
// length (a regular file that reports one, a block device), else front to back as a stream (a
// pipe, a terminal, a character device such as /dev/zero, a file under /proc that reports 0 yet
// gives bytes). An empty regular file reads the same either way. False, with errno set, where
// the descriptor cannot be looked at.
struct Extent {
  bool positioned = false;
  std::uint64_t length = 0;  // of a positioned source
};
bool extent_of(int fd, Extent& extent);

class Reader {
 public:
  // Opens `path`; nothing, with `error` set to the reason, if it cannot be opened or is a
  // folder.
  static std::unique_ptr<Reader> open(const std::string& path, std::string& error);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& path() const noexcept { return path_; }
  // A regular file with a length: read by position up to length(), its length when opened
  // (what it grows by after is not read). Anything else is a stream, whose length is known
  // only once read to its end.
  bool positioned() const noexcept { return positioned_; }
  std::uint64_t length() const noexcept { return length_; }

  // Copies the bytes from `at` into `into`; returns how many there are, fewer only at the end.
  // A stream is read forward to `at` (the bytes passed over are dropped), so that `at` must not
  // lie before the last read's start. Throws ReadError.
  std::size_t read(std::uint64_t at, std::span<std::byte> into);
  // `to`, or the file's length if it ends before: a stream is read (and dropped) up to there.
  // Throws ReadError.
  std::uint64_t reach(std::uint64_t to);

 private:
  Reader(int fd, std::string path, bool positioned, std::uint64_t length);
  // Reads from `at` until `into` is full or the file ends; a positioned file must give at
  // least `need` bytes (as far as its length) or it has shrunk.
  std::size_t fetch(std::uint64_t at, std::span<std::byte> into, std::size_t need);
  void skip_to(std::uint64_t at);
  [[noreturn]] void fail() const;

  int fd_;
  std::string path_;
  bool positioned_;
  std::uint64_t length_;
  // The bytes last fetched for short reads, so that a chunk walk reads large slices.
  std::vector<std::byte> window_;
  std::uint64_t windowAt_ = 0;
  std::size_t windowBytes_ = 0;
  // Of a stream: where its next byte lies, and whether it has ended there.
  std::uint64_t streamAt_ = 0;
  bool ended_ = false;
};

// A test hook, so that a test can change a file at a known point of its reading however fast
// the machine: with ADP_TEST_STOP_AFTER=BYTES in the environment, the first call that is told
// a reading of a regular file has reached BYTES into it stops the process (SIGSTOP) until the
// test sends SIGCONT. With ADP_TEST_STOP_READERS=N as well, the readings of N threads wait
// there for each other, and the last to come stops the process: a batch held with N sources
// open. Every reading of a regular file, in both programs, calls it; without the variable it
// does nothing.
void test_stop_after(std::uint64_t bytesRead);

// A test hook for the steps of putting an output in place, so that a test can send a signal at a
// known step however fast the machine: with ADP_TEST_STOP_AT=STEP:N in the environment (N 1 if
// left out), the N-th time, counted over every thread, that an output reaches STEP stops the
// process (SIGSTOP). After the test's SIGCONT that thread goes no further: it waits for the
// signal that the test sent before the SIGCONT to end the process, so that the signal lands at
// the step whichever thread takes it. The steps of Output::commit: "commit", a temporary file
// written whole and closed, before its rename over the path; "committed", just after the rename.
// Without the variable it does nothing.
void test_stop_at(const char* step) noexcept;

// The reader's first `limit` bytes read into memory (of a stream, as far as it goes): what
// load() gives for an open file. Throws ReadError, or std::bad_alloc.
Contents read_all(Reader& reader, std::uint64_t limit);

}  // namespace common::files
