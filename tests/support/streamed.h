// A coded file made through adp::SearchStream as the data come, fed a piece at a time, with
// the guard's choice applied as a writer of the file applies it.
#pragma once

#include <adp/search.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fixtures {

struct Streamed {
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> searched;  // the stream before the guard's choice
  std::vector<std::uint8_t> greedy;
  adp::SearchStream::Result result;
};

// `data` are the bytes after the header, `length` the source's whole length (as finish takes
// it); the greedy stream's nibbles are taken where finish says.
inline Streamed streamed(std::span<const std::byte> data, std::uint64_t length,
                         const adp::SearchOptions& o, std::size_t piece) {
  Streamed r;
  adp::SearchStream stream(
      o,
      [&](std::span<const std::uint8_t> b) {
        r.searched.insert(r.searched.end(), b.begin(), b.end());
        return true;
      },
      [&](std::span<const std::uint8_t> b) {
        r.greedy.insert(r.greedy.end(), b.begin(), b.end());
        return true;
      });
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(stream.take(data.subspan(at, std::min(piece, data.size() - at))));
  }
  r.result = stream.finish(length);
  EXPECT_TRUE(r.result.complete);
  EXPECT_EQ(r.searched.size(), r.greedy.size());
  r.file = r.searched;
  const std::uint8_t mask = r.result.greedyMask;
  for (std::size_t k = 0; k < r.file.size() && k < r.greedy.size(); ++k) {
    r.file[k] = static_cast<std::uint8_t>((r.searched[k] & ~mask) | (r.greedy[k] & mask));
  }
  return r;
}

}  // namespace fixtures
