/*
 * Turns source data into coded bytes in memory. Each adp_convert overload supplies a coder to
 * convert_with, which decides how many bytes that coder fills and zeroes the rest; the
 * adp_convert_source overloads first size the file and cut the data out of a whole source.
 */
#include "layout.h"

#include <adp/adpcm.h>

#include <algorithm>

namespace adp {

namespace {

// `coder` is encode or anything with its contract.
template <class CoderFn>
void convert_with(std::span<std::uint8_t> file, std::span<const std::byte> data, CoderFn&& coder) {
  // Half the data bytes, rounded up without a sum that could overflow. A 50-byte source has 6 data
  // bytes and a 22-byte file: 3 bytes are coded and 19 zeroed.
  const std::size_t pairs = data.size() / 2 + data.size() % 2;
  const std::size_t coded = std::min(file.size(), pairs);
  coder(file.first(coded), data);
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(coded), file.end(), std::uint8_t{0});
}

}  // namespace

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                 unsigned threads) noexcept {
  convert_with(file, data, [threads](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
    encode_parallel(dst, src, threads);
  });
}

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                 const Coder& coder) {
  convert_with(file, data, coder);
}

std::span<const std::byte> source_data(std::span<const std::byte> source) noexcept {
  // A source shorter than the header, say 30 bytes, gives an empty span at its end instead of an
  // offset out of range.
  return source.subspan(std::min<std::size_t>(source.size(), kHeaderBytes),
                        layout_for(source.size()).dataBytes);
}

std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source, unsigned threads) {
  std::vector<std::uint8_t> file(layout_for(source.size()).fileBytes);
  adp_convert(file, source_data(source), threads);
  return file;
}

std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source,
                                             const Coder& coder) {
  std::vector<std::uint8_t> file(layout_for(source.size()).fileBytes);
  adp_convert(file, source_data(source), coder);
  return file;
}

}  // namespace adp
