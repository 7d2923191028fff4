// adpenc's reading of a source: a file at offsets (so that several threads can read their parts
// of it at once), or a stream (a pipe, a terminal) in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "adpenc/pipeline.h"

namespace adpenc {

// The data after the header of an open file, read with pread: a file that shrinks or fails
// while it is read is a read error, never a signal.
class FileData final : public DataSource {
 public:
  explicit FileData(int fd) : fd_(fd) {}
  bool read_at(std::uint64_t offset, std::span<std::byte> into) override;

 private:
  int fd_;
};

// An open stream, read in order.
class StreamData final : public DataStream {
 public:
  explicit StreamData(int fd) : fd_(fd) {}
  std::ptrdiff_t read(std::span<std::byte> into) override;

 private:
  int fd_;
};

}  // namespace adpenc
