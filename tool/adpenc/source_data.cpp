/*
 * Reads a source through its file descriptor, at offsets for a file or in order for a stream, and
 * repeats a call that a signal interrupted.
 */
#include "source_data.h"

#include <adp/file.h>
#include <unistd.h>

#include <cerrno>

#include "reader.h"

namespace adp {

bool FileData::read_at(std::uint64_t offset, std::span<std::byte> into) {
  while (!into.empty()) {
    // pread leaves the descriptor's shared position alone, so threads can read different parts at
    // once.
    const ssize_t n =
        ::pread(fd_, into.data(), into.size(), static_cast<off_t>(kHeaderBytes + offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file ended before its measured length
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    files::test_stop_after(kHeaderBytes + offset);
  }
  return true;
}

std::ptrdiff_t StreamData::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace adp
