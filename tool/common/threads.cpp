#include "common/threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace common {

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
  if (cap != nullptr && *cap >= '0' && *cap <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(cap, &end, 10);
    if (*end == '\0' && errno == 0 && value >= 1)
      threads = static_cast<unsigned>(std::min<unsigned long>(threads, value));
  }
  return threads;
}

unsigned coder_threads(std::size_t dataBytes) noexcept {
  return coder_threads(dataBytes, std::getenv("ADPENC_THREADS"), usable_cpus());
}

namespace {

// The first whole number of a file (such as cgroup's memory.max); none for "max" or no file.
std::optional<std::uint64_t> number_in(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  if (!(in >> n)) return std::nullopt;
  return n;
}

// The number after `key` in /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::istringstream fields(line.substr(key.size()));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// What the control groups' memory limits leave, from this process's group up to the root (v2,
// and v1's memory controller); none where no limit is set.
std::optional<std::uint64_t> cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  std::optional<std::uint64_t> least;
  const auto take = [&](const std::optional<std::uint64_t>& limit,
                        const std::optional<std::uint64_t>& used) {
    // v1 gives "no limit" as a number near 2^63.
    if (!limit || *limit >= (std::uint64_t{1} << 62)) return;
    const std::uint64_t room = used && *used < *limit ? *limit - *used : 0;
    if (!least || room < *least) least = room;
  };
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const bool v2 = controllers.empty();
    if (!v2 && controllers != "memory") continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const std::string max = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const std::string current = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    // Inside a container the group's path may not be there: its own root stands for it.
    std::string path = line.substr(b + 1);
    for (;;) {
      while (path.ends_with('/')) path.pop_back();
      take(number_in(root + path + max), number_in(root + path + current));
      if (path.empty()) break;
      path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    }
  }
  return least;
}

}  // namespace

MemoryRoom memory_room() noexcept {
  MemoryRoom room;
  try {
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
      // What is mapped now: statm's first field, in pages.
      const std::optional<std::uint64_t> pages = number_in("/proc/self/statm");
      const long page = ::sysconf(_SC_PAGESIZE);
      const std::uint64_t mapped =
          pages && page > 0 ? *pages * static_cast<std::uint64_t>(page) : 0;
      const auto limit = static_cast<std::uint64_t>(as.rlim_cur);
      room.address = limit > mapped ? limit - mapped : 1;
    }
    std::optional<std::uint64_t> resident = meminfo("MemAvailable:");
    if (const std::optional<std::uint64_t> group = cgroup_room()) {
      resident = resident ? std::min(*resident, *group) : *group;
    }
    if (resident) room.resident = std::max<std::uint64_t>(*resident, 1);
  } catch (...) {  // no memory for the reading itself: no bound known
  }
  return room;
}

unsigned threads_memory_allows(unsigned wanted, std::uint64_t resident, const MemoryRoom& room,
                               std::uint64_t stack) noexcept {
  std::uint64_t fit = std::max(wanted, 1u);
  // glibc reserves 64 MiB of address space for each thread's heap arena.
  constexpr std::uint64_t kArena = std::uint64_t{64} << 20;
  if (room.address != 0) fit = std::min(fit, room.address / 2 / (stack + kArena + resident));
  if (room.resident != 0 && resident != 0) fit = std::min(fit, room.resident / 2 / resident);
  return static_cast<unsigned>(std::max<std::uint64_t>(fit, 1));
}

unsigned threads_memory_allows(unsigned wanted, std::uint64_t resident) noexcept {
  rlimit st{};
  // A thread's stack is the stack limit's size, or 8 MiB where that is unlimited.
  std::uint64_t stack = std::uint64_t{8} << 20;
  if (::getrlimit(RLIMIT_STACK, &st) == 0 && st.rlim_cur != RLIM_INFINITY) {
    stack = static_cast<std::uint64_t>(st.rlim_cur);
  }
  return threads_memory_allows(wanted, resident, memory_room(), stack);
}

}  // namespace common
