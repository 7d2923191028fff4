/*
 * Hands out uninitialised memory, on Linux from 2 MB up as a mapping aligned for huge pages,
 * otherwise or if mapping fails from new[]; the deleter carries what is needed to release either
 * kind.
 */
#include "area.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace adp {

void AreaFree::operator()(std::byte* p) const noexcept {
#if defined(__linux__)
  // The pointer was moved up to a 2 MB boundary, so the mapping is released by its own start and
  // length.
  if (base != nullptr) {
    ::munmap(base, length);
    return;
  }
#endif
  delete[] p;
}

Area new_area(std::size_t size) noexcept {
#if defined(__linux__)
  constexpr std::size_t kHuge = 2 << 20;
  if (size >= kHuge) {
    // Leaves room for that move: 3 MB maps 6 MB, of which at least 4 MB follow the aligned start.
    const std::size_t length = (size + 2 * kHuge - 1) / kHuge * kHuge;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      const auto at = (reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge;
      auto* start = reinterpret_cast<std::byte*>(at);
      ::madvise(start, length - (at - reinterpret_cast<std::uintptr_t>(base)), MADV_HUGEPAGE);
      return Area(start, AreaFree{base, length});
    }
  }
#endif
  return Area(new (std::nothrow) std::byte[size]);
}

}  // namespace adp
