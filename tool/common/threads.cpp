/*
 * Chooses a thread count from the data size, the processors open to this process and an optional
 * cap; the one-argument overload only gathers those inputs for the other.
 */
#include "threads.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace adp {

unsigned usable_cpus() noexcept {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::max(std::thread::hardware_concurrency(), 1u);
}

unsigned coder_threads(std::size_t dataBytes, const char* cap, unsigned hardware) noexcept {
  if (dataBytes < kParallelBytes) return 1;
  unsigned threads = std::max(hardware, 1u);
  // strtoul would skip blanks and accept a sign, so the first character must be a digit.
  if (cap != nullptr && *cap >= '0' && *cap <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(cap, &end, 10);
    // A tail as in "4x" or an overflow puts no cap; with 8 processors, "4" gives 4 and "16" gives
    // 8.
    if (*end == '\0' && errno == 0 && value >= 1)
      threads = static_cast<unsigned>(std::min<unsigned long>(threads, value));
  }
  return threads;
}

unsigned coder_threads(std::size_t dataBytes) noexcept {
  return coder_threads(dataBytes, std::getenv("ADPENC_THREADS"), usable_cpus());
}

}  // namespace adp
