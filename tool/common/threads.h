// How many threads the programs code with.
#pragma once

#include <cstddef>

namespace adp {

// Sources with at least this much data are coded on several threads.
inline constexpr std::size_t kParallelBytes = 4 << 20;

// The processors this process may run on (fewer than the machine has under taskset or a CPU
// set; more threads than that only queue behind each other). At least 1.
unsigned usable_cpus() noexcept;

// The number of threads to code `dataBytes` of data with: one below kParallelBytes, else the
// hardware's count (`hardware`, 0 if unknown), capped by `cap`, the value of ADPENC_THREADS
// (a whole number from 1 on; unset, empty or anything else puts no cap).
unsigned coder_threads(std::size_t dataBytes, const char* cap, unsigned hardware) noexcept;

// The same for this process: reads ADPENC_THREADS and usable_cpus().
unsigned coder_threads(std::size_t dataBytes) noexcept;

}  // namespace adp
