// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/platform.h"

namespace common::platform {

unsigned processor_count() noexcept {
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
      const std::string group = root + path;
      take(number_in(group + max), number_in(group + current));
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

std::uint64_t thread_stack_bytes() noexcept {
  rlimit st{};
  // A thread's stack is the stack limit's size, or 8 MiB where that is unlimited.
  if (::getrlimit(RLIMIT_STACK, &st) == 0 && st.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::uint64_t>(st.rlim_cur);
  }
  return std::uint64_t{8} << 20;
}

void keep_running_past_file_size_limit() noexcept {
  std::signal(SIGXFSZ, SIG_IGN);
}

void binary_stdio() noexcept {}  // bytes already

std::vector<std::string> arguments(int argc, char** argv) {
  return {argv, argv + (argc > 0 ? argc : 0)};
}

int open_file(const std::string& path, int flags, int mode) noexcept {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::ptrdiff_t read_at(int fd, std::span<std::byte> into, std::uint64_t offset) noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::ptrdiff_t write_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept {
  for (;;) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::ptrdiff_t read(int fd, std::span<std::byte> into) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool replace_file(const std::string& from, const std::string& to, int& error) noexcept {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction before[std::size(kInterrupts)];
std::atomic<Cleanup> current{nullptr};

extern "C" void interrupted(int sig) {
  if (const Cleanup cleanup = current.load()) cleanup();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked until the handler returns, then it ends the process as it would have.
  ::raise(sig);
}

}  // namespace

void on_interrupt(Cleanup cleanup) noexcept {
  const Cleanup was = current.exchange(cleanup);
  if (cleanup != nullptr && was == nullptr) {
    struct sigaction act {};
    act.sa_handler = interrupted;
    sigemptyset(&act.sa_mask);
    for (const int sig : kInterrupts) sigaddset(&act.sa_mask, sig);
    for (std::size_t s = 0; s < std::size(kInterrupts); ++s) {
      ::sigaction(kInterrupts[s], nullptr, &before[s]);
      if (before[s].sa_handler != SIG_IGN) ::sigaction(kInterrupts[s], &act, nullptr);
    }
  } else if (cleanup == nullptr && was != nullptr) {
    for (std::size_t s = 0; s < std::size(kInterrupts); ++s) {
      if (before[s].sa_handler != SIG_IGN) ::sigaction(kInterrupts[s], &before[s], nullptr);
    }
  }
}

}  // namespace common::platform
