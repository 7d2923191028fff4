// The coded file (.dat): how a source file maps onto it and the conversion with no I/O, so
// that any program linking the coder writes exactly adpenc's bytes. layout_for, coded_bytes,
// tail_bytes and data_room are the one copy of the file's length, of the bytes that code samples,
// of the 0x00 tail and of the cap: every coder and reader here uses them.
//
// No files, no console: the caller reads the source and writes what is handed back.
#pragma once

#include <adp/adpcm.h>
#include <adp/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

ADP_BEGIN_NAMESPACE

// The source's first 44 bytes (a canonical WAVE header) are skipped unread.
inline constexpr std::uint64_t kHeaderBytes = 44;
// Longer sources count as this long; at most this many bytes after the header are coded.
inline constexpr std::uint64_t kSourceCap = 209'715'200;
// So no reader needs more of a source than its first kReadBytes.
inline constexpr std::uint64_t kReadBytes = kHeaderBytes + kSourceCap;
// Bytes of one 16-bit sample in the source; at most this many samples are coded.
inline constexpr std::uint64_t kSampleBytes = 2;
inline constexpr std::uint64_t kMaxSamples = kSourceCap / kSampleBytes;
// The rate a coded file plays at where nothing else says: its samples are counted at it.
inline constexpr std::uint32_t kPlayRate = 22050;

// The coded file's length follows from the source's length alone.
struct Layout {
  std::uint64_t sourceLength;  // the file's length, capped
  std::size_t dataBytes;       // bytes after the header that are read and coded
  std::size_t fileBytes;       // bytes of the coded file: sourceLength / 4 + 10
};

constexpr Layout layout_for(std::uint64_t fileLength) noexcept {
  const std::uint64_t capped = fileLength < kSourceCap ? fileLength : kSourceCap;
  const std::uint64_t after = fileLength > kHeaderBytes ? fileLength - kHeaderBytes : 0;
  const std::uint64_t data = after < kSourceCap ? after : kSourceCap;
  return {capped, static_cast<std::size_t>(data), static_cast<std::size_t>(capped / 4 + 10)};
}

// The bytes of the coded file that code samples: one per sample of the data (a lone last byte
// counting as one, paired with silence), or the whole file where that is fewer. Past the data's
// own pairs they code silence.
constexpr std::size_t coded_bytes(const Layout& layout) noexcept {
  const std::size_t samples = layout.dataBytes / 2 + layout.dataBytes % 2;
  return samples < layout.fileBytes ? samples : layout.fileBytes;
}

// The 0x00 bytes that end the coded file after the coded ones.
constexpr std::size_t tail_bytes(const Layout& layout) noexcept {
  return layout.fileBytes - coded_bytes(layout);
}

// Of the data after the header, how many more bytes are read and coded once `taken` have come:
// none past the cap.
constexpr std::uint64_t data_room(std::uint64_t taken, std::uint64_t cap = kSourceCap) noexcept {
  return taken < cap ? cap - taken : 0;
}

// Fills every byte of `file` (the coded file, of layout_for(...).fileBytes) from `data` (the
// bytes after the header), on up to `threads` threads. Pairs of samples that the file has room
// for are coded, samples past the data coding as silence; where the data gives fewer pairs than
// the file has bytes, the rest of the file is 0x00. The bytes are the same for any thread count.
ADP_API void convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                     unsigned threads) noexcept;

// Something that fills coded bytes with the contract of encode(dst, src).
using Coder = std::function<void(std::span<std::uint8_t> dst, std::span<const std::byte> src)>;

// convert with another coder in place of encode: the same layout, other codes.
ADP_API void convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                     const Coder& coder);

// The part of a whole source (header included) that is read and coded: from byte 44 on, as
// far as the cap allows.
ADP_API std::span<const std::byte> source_data(std::span<const std::byte> source) noexcept;

// The coded file of a whole source held in memory, header included.
ADP_API std::vector<std::uint8_t> convert_source(std::span<const std::byte> source,
                                                 unsigned threads = 1);
ADP_API std::vector<std::uint8_t> convert_source(std::span<const std::byte> source,
                                                 const Coder& coder);

// convert as the data comes, for a source whose length is known only at its end: the coded
// bytes are handed out in order as they are made, a buffer at a time, so that memory does not
// grow with the source. The greedy coder alone: each byte needs only the states before it.
class StreamConvert {
 public:
  // Takes the next coded bytes; false stops the conversion (take and finish then return false).
  using Put = std::function<bool(std::span<const std::uint8_t>)>;
  static constexpr std::size_t kBufferBytes = 128 << 10;

  ADP_API explicit StreamConvert(Put put, std::size_t bufferBytes = kBufferBytes);
  ADP_API ~StreamConvert();
  ADP_API StreamConvert(StreamConvert&& other) noexcept;
  ADP_API StreamConvert& operator=(StreamConvert&& other) noexcept;

  // The next bytes of the data after the header, in any pieces; those past kSourceCap are not
  // coded, as convert of source_data would not see them.
  ADP_API bool take(std::span<const std::byte> data);
  // The rest of the coded file of a source of `fileLength` bytes (header included), whose data
  // are what was taken: a last lone sample paired with silence, silence coded on, the 0x00 tail.
  // False, with nothing more put, where put refused or the data taken are not that source's
  // (layout_for(fileLength).dataBytes).
  ADP_API bool finish(std::uint64_t fileLength);

  // The data bytes taken (up to kSourceCap).
  ADP_API std::uint64_t taken() const noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;  // a private implementation, so that it can change
};

ADP_END_NAMESPACE
