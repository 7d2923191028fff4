// A file in memory served as a pipe serves it, to the RIFF/WAVE walk: front to back only, so a
// read or reach behind the last one's start is a fault of the walk (std::logic_error).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "wav.h"

namespace fixtures {

class Forward final : public adp::wav::Bytes {
 public:
  explicit Forward(std::span<const std::byte> file) : file_(file) {}
  std::size_t read(std::uint64_t at, std::span<std::byte> into) override {
    step(at);
    if (at >= file_.size()) return 0;
    const auto from = file_.subspan(static_cast<std::size_t>(at));
    const std::size_t n = std::min(into.size(), from.size());
    std::copy_n(from.begin(), n, into.begin());
    return n;
  }
  std::uint64_t reach(std::uint64_t to) override {
    step(to);
    return std::min<std::uint64_t>(to, file_.size());
  }

 private:
  void step(std::uint64_t at) {
    if (at < last_) throw std::logic_error("read behind the stream");
    last_ = at;
  }
  std::span<const std::byte> file_;
  std::uint64_t last_ = 0;
};

}  // namespace fixtures
