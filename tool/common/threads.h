// How many threads the programs code with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform.h"

namespace common {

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

// What memory allows of this process, as platform.h measures it: the address space left under
// its limit, and the memory it can still take in use. 0 where unknown or unbounded.
using MemoryRoom = platform::MemoryRoom;
MemoryRoom memory_room() noexcept;

// Of `wanted` threads, as many as fit in half the room, each taking `resident` bytes in use and,
// where the address space is limited, its stack and a heap arena of address space besides: at
// least 1. The threads that cannot have their share of memory would only fail the work.
unsigned threads_memory_allows(unsigned wanted, std::uint64_t resident, const MemoryRoom& room,
                               std::uint64_t stack) noexcept;

// The same for this process: its memory_room() and its stack limit.
unsigned threads_memory_allows(unsigned wanted, std::uint64_t resident) noexcept;

}  // namespace common
