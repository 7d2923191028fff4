/*
 * Settles a thread count from the amount of data, the processors, a cap from the environment and
 * the memory left. The shorter overloads gather this process's figures and pass them to the longer
 * ones, which work from their arguments alone. Either way the answer is at least 1.
 */
#include "common/threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/platform.h"

namespace common {

unsigned usable_cpus() noexcept {
  return platform::processor_count();
}

unsigned coder_threads(std::size_t dataBytes, const char* cap, unsigned hardware) noexcept {
  if (dataBytes < kParallelBytes) return 1;
  unsigned threads = std::max(hardware, 1u);
  // The digit test keeps out the spaces and signs that strtoul would accept; it would wrap "-1" to
  // a huge value.
  if (cap != nullptr && *cap >= '0' && *cap <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(cap, &end, 10);
    // "4x", "0" and an overflowing number leave the count alone, and the cap can only lower it: 16
    // on 8 processors stays 8.
    if (*end == '\0' && errno == 0 && value >= 1)
      threads = static_cast<unsigned>(std::min<unsigned long>(threads, value));
  }
  return threads;
}

unsigned coder_threads(std::size_t dataBytes) noexcept {
  return coder_threads(dataBytes, std::getenv("ADPENC_THREADS"), usable_cpus());
}

MemoryRoom memory_room() noexcept {
  return platform::memory_room();
}

unsigned threads_memory_allows(unsigned wanted, std::uint64_t resident, const MemoryRoom& room,
                               std::uint64_t stack) noexcept {
  std::uint64_t fit = std::max(wanted, 1u);
  // glibc reserves 64 MiB of address space for each thread's heap arena.
  constexpr std::uint64_t kArena = std::uint64_t{64} << 20;
  // With 4 GiB of address space, an 8 MiB stack and 56 MiB in use per thread, 2 GiB / 128 MiB
  // allows 16.
  if (room.address != 0) fit = std::min(fit, room.address / 2 / (stack + kArena + resident));
  if (room.resident != 0 && resident != 0) fit = std::min(fit, room.resident / 2 / resident);
  return static_cast<unsigned>(std::max<std::uint64_t>(fit, 1));
}

unsigned threads_memory_allows(unsigned wanted, std::uint64_t resident) noexcept {
  return threads_memory_allows(wanted, resident, memory_room(), platform::thread_stack_bytes());
}

}  // namespace common
