// How a source maps onto its coded file, and the conversion with no I/O: the one copy of the
// length rule, shared by both programs, the tests, the benchmarks and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace adp {

// The source's first 44 bytes are a WAVE header that is skipped unread.
inline constexpr std::uint64_t kHeaderBytes = 44;
// Longer sources count as this long; at most this many bytes after the header are coded.
inline constexpr std::uint64_t kSourceCap = 209'715'200;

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

// Fills every byte of `file` (the coded file, of layout_for(...).fileBytes) from `data` (the
// bytes after the header), on up to `threads` threads. Pairs of samples that the file has room
// for are coded, samples past the data coding as silence; where the data gives fewer pairs than
// the file has bytes, the rest of the file is 0x00. The bytes are the same for any thread count.
void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                 unsigned threads) noexcept;

// Something that fills coded bytes with the contract of encode(dst, src).
using Coder = std::function<void(std::span<std::uint8_t> dst, std::span<const std::byte> src)>;

// adp_convert with another coder in place of encode: the same layout, other codes.
void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data, const Coder& coder);

// The part of a whole source (header included) that is read and coded: from byte 44 on, as
// far as the cap allows.
std::span<const std::byte> source_data(std::span<const std::byte> source) noexcept;

// The coded file of a whole source held in memory, header included.
std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source,
                                             unsigned threads = 1);
std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source, const Coder& coder);

}  // namespace adp
