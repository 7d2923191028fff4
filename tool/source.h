// adpenc's reading of a source: its length, and the data after the 44-byte header as far as the
// cap allows, from a file (positioned reads, in slices on several threads when large) or from a
// stream (a pipe, a terminal: read to its end and taken as a file of that length).
#pragma once

#include <cstdint>
#include <optional>

#include "area.h"

namespace adp {

struct Source {
  std::uint64_t length = 0;  // the file's length, or the bytes a stream gave
  Buffer data;               // the bytes after the header, capped
};

// Reads the open source `fd`; nothing for a folder, a read error or when memory for the data
// cannot be had. A file that shrinks while it is read yields less data.
std::optional<Source> read_source(int fd);

}  // namespace adp
