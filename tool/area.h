// Working areas for large data: not zero-filled (what is read or coded overwrites them), and
// large ones straight from the kernel with huge pages, since faulting a few hundred megabytes
// in 4 KB pages costs more than coding them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace adp {

struct AreaFree {
  void* base = nullptr;  // the mapping, or null for an area from new[]
  std::size_t length = 0;
  void operator()(std::byte* p) const noexcept;
};
using Area = std::unique_ptr<std::byte[], AreaFree>;

// An area of `size` bytes of unspecified content, or null when memory cannot be had.
Area new_area(std::size_t size) noexcept;

// An area and how much of it holds data.
struct Buffer {
  Area bytes;
  std::size_t size = 0;
  std::span<const std::byte> view() const { return {bytes.get(), size}; }
};

}  // namespace adp
