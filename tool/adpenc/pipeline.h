// adpenc's pipeline: files over the library's parallel engine. The data after the header are
// read in bounded slices at offsets, coded and written at offsets as they come, reusing the
// same few buffers, on one thread or several; a pipe is read in order through the library's
// adp::StreamConvert. The coded file is the same byte for byte as convert's over the whole
// source, whatever the slices, parts and threads.
#pragma once

#include <adp/adpcm.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine.h"

namespace adpenc {

enum class Failure { none, read, open, write };

// A source that can be read at any offset (a file).
class DataSource {
 public:
  virtual ~DataSource() = default;
  // Fills all of `into` with the data bytes (those after the header) from `offset` on; false on
  // a read error, or when the data ends first (a file that shrank).
  virtual bool read_at(std::uint64_t offset, std::span<std::byte> into) = 0;
};

// A source read in order (a pipe): the whole source, header included.
class DataStream {
 public:
  virtual ~DataStream() = default;
  // Reads up to into.size() bytes: how many it read, 0 at the end, -1 on an error.
  virtual std::ptrdiff_t read(std::span<std::byte> into) = 0;
};

// Where the coded file goes.
class CodedSink {
 public:
  virtual ~CodedSink() = default;
  // Called once, after the first slice of data has been read and before any write.
  virtual Failure open() = 0;
  // Whether writes may come at any offset, from several threads at once; if not, they come in
  // order from one thread. Asked after open.
  virtual bool positioned() const = 0;
  // Writes bytes of the coded file at `offset`.
  virtual bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

// Codes the data of a source of `length` bytes (header included) that `data` reads at offsets,
// into its whole coded file (adp::layout_for(length).fileBytes bytes), through the library's
// parallel engine (engine.h) as `plan` splits it, then writes the 0x00 tail. A failure stops
// all threads.
Failure stream_file(std::uint64_t length, DataSource& data, CodedSink& sink,
                    const adp::internal::PartPlan& plan, adp::internal::PartCount* count = nullptr);

// Codes a source read in order to its end (or as far as the cap reaches), taken as a file of
// the length it gave, in one part; sets `length` to that length.
Failure stream_pipe(DataStream& source, CodedSink& sink, std::size_t sliceBytes,
                    std::uint64_t& length);

// The slice size for a pipeline on `threads` threads: a few megabytes in all.
std::size_t slice_bytes_for(unsigned threads) noexcept;

}  // namespace adpenc
