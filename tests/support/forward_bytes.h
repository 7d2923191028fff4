// A file in memory served as a pipe serves it, to the RIFF/WAVE walk: front to back only, so a
// read or reach behind the last one's start is a fault of the walk (std::logic_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "common/wav.h"

namespace fixtures {

class Forward final : public common::wav::SpanBytes {
 public:
  using SpanBytes::SpanBytes;
  std::size_t read(std::uint64_t at, std::span<std::byte> into) override {
    step(at);
    return SpanBytes::read(at, into);
  }
  std::uint64_t reach(std::uint64_t to) override {
    step(to);
    return SpanBytes::reach(to);
  }

 private:
  void step(std::uint64_t at) {
    if (at < last_) throw std::logic_error("read behind the stream");
    last_ = at;
  }
  std::uint64_t last_ = 0;
};

}  // namespace fixtures
