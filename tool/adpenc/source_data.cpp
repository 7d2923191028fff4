#include "adpenc/source_data.h"

#include <adp/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/reader.h"

namespace adpenc {

bool FileData::read_at(std::uint64_t offset, std::span<std::byte> into) {
  while (!into.empty()) {
    const ssize_t n =
        ::pread(fd_, into.data(), into.size(), static_cast<off_t>(adp::kHeaderBytes + offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file ended before its measured length
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    common::files::test_stop_after(adp::kHeaderBytes + offset);
  }
  return true;
}

std::ptrdiff_t StreamData::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace adpenc
