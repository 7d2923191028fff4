/*
 * Reads a source through its open descriptor: a file at offsets, repeating short reads until the
 * span is full, or a stream with one read per call.
 */
#include "adpenc/source_data.h"

#include <adp/file.h>

#include "common/platform.h"
#include "common/reader.h"

namespace adpenc {

bool FileData::read_at(std::uint64_t offset, std::span<std::byte> into) {
  while (!into.empty()) {
    // Offsets count from the data, so offset 0 is read at kHeaderBytes.
    const std::ptrdiff_t n = common::platform::read_at(fd_, into, adp::kHeaderBytes + offset);
    if (n <= 0) return false;  // an error, or the file ended before its measured length
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    common::files::test_stop_after(adp::kHeaderBytes + offset);
  }
  return true;
}

std::ptrdiff_t StreamData::read(std::span<std::byte> into) {
  return common::platform::read(fd_, into);
}

}  // namespace adpenc
