// The platform layer on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/platform.h"

namespace common::platform {

// Counts the processors in the calling thread's affinity mask, so under "taskset -c 0,1" the
// answer is 2 on a machine of 16. Where the mask can't be had (it fails where the kernel's mask is
// larger than cpu_set_t) the standard library's figure serves, raised to 1 because
// hardware_concurrency may return 0 for "unknown".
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
  // "max" does not parse as a number and a file that did not open yields nothing, so both end here
  // and read as "no limit".
  if (!(in >> n)) return std::nullopt;
  return n;
}

// The number after `key` in /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The key is matched as a prefix, so callers pass the colon too ("MemAvailable:"). The figures
    // are in KiB: "MemAvailable: 2048 kB" gives 2097152.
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
  // Keeps the tightest room seen so far: a limit of 512 MiB with 200 MiB used leaves 312 MiB. A
  // limit whose usage is unknown or already reached counts as no room at all, not as no limit.
  const auto take = [&](const std::optional<std::uint64_t>& limit,
                        const std::optional<std::uint64_t>& used) {
    // v1 gives "no limit" as a number near 2^63.
    if (!limit || *limit >= (std::uint64_t{1} << 62)) return;
    const std::uint64_t room = used && *used < *limit ? *limit - *used : 0;
    if (!least || room < *least) least = room;
  };
  std::string line;
  while (std::getline(in, line)) {
    // Each line reads "id:controllers:path". The v2 line has no controllers ("0::/user/job"), so
    // two colons side by side mark it; a line with fewer than two colons is skipped.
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
    // A limit on any parent group binds its children too, so every level is asked: "/user/job" is
    // followed by "/user" and then by the empty path, which is the root itself. The test for the
    // empty path comes after take(), so the root is read before the loop ends.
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

// Works out the two bounds independently; one that can't be read stays 0, which callers take as
// "unknown or unbounded". A bound that is known but used up is therefore given as 1, never 0.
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
      // The system's available memory and the groups' room both bind, so the smaller counts;
      // either one stands alone where the other is unknown.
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

// With the signal ignored, a write past the limit fails with EFBIG, which out_of_room counts as a
// lack of room.
void keep_running_past_file_size_limit() noexcept {
  std::signal(SIGXFSZ, SIG_IGN);
}

void binary_stdio() noexcept {}  // bytes already

std::vector<std::string> arguments(int argc, char** argv) {
  // A negative argc is taken as 0, so that the range never ends before it begins.
  return {argv, argv + (argc > 0 ? argc : 0)};
}

// O_CLOEXEC is set in the open itself: set afterwards, a child started by another thread in
// between could inherit the descriptor. `mode` counts only where the flags create a file, and the
// umask is taken from it.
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
    // May write fewer bytes than asked; going on with the rest is left to the caller, as
    // write_all_at does.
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

// rename() swaps the name in one step, but only within one file system: across two it fails with
// EXDEV, so `from` has to be made on the file system of `to`.
bool replace_file(const std::string& from, const std::string& to, int& error) noexcept {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// What each signal did before the handlers went in, in the order of kInterrupts. Filled when a
// cleanup is first set and read when it is taken away.
struct sigaction before[std::size(kInterrupts)];
std::atomic<Cleanup> current{nullptr};

// Runs the cleanup, then restores the default action and raises the signal again, so that the
// parent sees a process ended by that signal and not by an ordinary exit. The cleanup may
// interrupt any code of the program, so it is limited to async-signal-safe calls.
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
  // Exchanged before any handler changes: a handler just installed already finds its cleanup, and
  // one still installed during removal finds null, skips the cleanup and still ends the process.
  // Replacing one cleanup by another changes only this pointer, so `before` never records our own
  // handler as the earlier one.
  const Cleanup was = current.exchange(cleanup);
  if (cleanup != nullptr && was == nullptr) {
    struct sigaction act {};
    act.sa_handler = interrupted;
    sigemptyset(&act.sa_mask);
    // All four signals are held back while the handler runs, so a SIGTERM that follows a SIGINT
    // can't start the cleanup a second time in the midst of the first on that thread.
    for (const int sig : kInterrupts) sigaddset(&act.sa_mask, sig);
    for (std::size_t s = 0; s < std::size(kInterrupts); ++s) {
      ::sigaction(kInterrupts[s], nullptr, &before[s]);
      // A signal that was ignored stays so (SIGHUP under nohup, say). The same test guards the
      // restoring below, which touches just the signals that were taken over.
      if (before[s].sa_handler != SIG_IGN) ::sigaction(kInterrupts[s], &act, nullptr);
    }
  } else if (cleanup == nullptr && was != nullptr) {
    for (std::size_t s = 0; s < std::size(kInterrupts); ++s) {
      if (before[s].sa_handler != SIG_IGN) ::sigaction(kInterrupts[s], &before[s], nullptr);
    }
  }
}

// ---- Reading ----

const int kNoWait = O_NONBLOCK;

namespace {

FileStatus status_from(const struct stat& st) {
  FileStatus s;
  s.type = S_ISREG(st.st_mode)    ? FileType::regular
           : S_ISDIR(st.st_mode)  ? FileType::directory
           : S_ISFIFO(st.st_mode) ? FileType::pipe
           : S_ISCHR(st.st_mode)  ? FileType::character
           : S_ISBLK(st.st_mode)  ? FileType::block
           : S_ISLNK(st.st_mode)  ? FileType::link
                                  : FileType::other;
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return s;
}

}  // namespace

bool status_of(int fd, FileStatus& status) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  status = status_from(st);
  return true;
}

bool status_of(const std::string& path, FileStatus& status, bool follow) noexcept {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  status = status_from(st);
  return true;
}

// O_DIRECTORY makes the open fail with ENOTDIR for anything but a folder, with no separate check
// that a rename could outdate.
int open_folder(const std::string& path) noexcept {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_folder_in(int dir, const std::string& name) noexcept {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool status_in(int dir, const std::string& name, FileStatus& status) noexcept {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) return false;
  status = status_from(st);
  return true;
}

// Appends to `names` without clearing it, and names read before a failure stay there. closedir()
// closes the duplicate, so `dir` remains open for the caller; but the two share one reading
// position, which is why the listing is rewound first and why two threads should not list the same
// descriptor at once.
bool list_folder(int dir, std::vector<std::string>& names) noexcept {
  // A descriptor of its own for the listing, from the folder's first name.
  const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int e = errno;
    ::close(own);
    errno = e;
    return false;
  }
  ::rewinddir(d);
  try {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is zeroed before each call, since adding a name may have left a value in it.
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
  } catch (...) {
    errno = ENOMEM;
  }
  // closedir() may overwrite errno, so the result of the listing is kept across it.
  const int e = errno;
  ::closedir(d);
  errno = e;
  return e == 0;
}

bool room_of(int fd, Room& room) noexcept {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return false;
  // f_bavail leaves out the blocks reserved for the superuser, and counts in units of f_frsize:
  // 1000 blocks of 4096 bytes are 4096000 bytes.
  room.available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  room.total = std::uint64_t{fs.f_blocks} * fs.f_frsize;
  return true;
}

int temporary_file() noexcept {
  try {
    const char* env = std::getenv("TMPDIR");
    const std::string folder = env && *env ? env : "/tmp";
#ifdef O_TMPFILE
    // O_TMPFILE makes a file that never has a name, so nothing is left behind however the process
    // ends. Not every file system supports it; on failure the named way below is tried.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = folder + "/adptool-XXXXXX";
    // mkostemp() writes the name it chose over the X's, so `name` is what to unlink. The file
    // lives on without a name until its descriptor is closed.
    const int named = ::mkostemp(name.data(), O_APPEND | O_CLOEXEC);
    if (named >= 0) ::unlink(name.c_str());
    return named;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

const char* temporary_folder_name() noexcept {
  return "TMPDIR";
}

std::ptrdiff_t peek(int fd, std::span<std::byte> into) noexcept {
  // tee() copies what the pipe holds into a pipe of our own, which is then read. Blocking:
  // tee() waits for the first bytes as reading would (into a pipe that does not block it
  // would not wait).
  int own[2];
  if (::pipe2(own, O_CLOEXEC) != 0) return -1;
  std::ptrdiff_t got = -1;
  for (;;) {
    // A return of 0 means the pipe has ended with nothing left in it. The copy may be shorter than
    // `into`, as it is bounded by what the pipe holds and by the room in our own.
    const ssize_t teed = ::tee(fd, own[1], into.size(), 0);
    if (teed < 0 && errno == EINTR) continue;
    if (teed <= 0) {
      got = teed;
      break;
    }
    // The bytes are already in our pipe, so this read doesn't wait, and `fd` still holds them.
    got = read(own[0], into.first(static_cast<std::size_t>(teed)));
    break;
  }
  const int e = errno;
  ::close(own[0]);
  ::close(own[1]);
  errno = e;
  return got;
}

// The copy made by dup2() does not carry close-on-exec, so child processes inherit `to`, unlike
// the descriptors from duplicate().
bool redirect(int from, int to) noexcept {
  return ::dup2(from, to) >= 0;
}

int duplicate(int fd, int least) noexcept {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, least);
}

// ---- Writing ----

namespace {

std::int64_t ns_of(const timespec& t) {
  // Widened before multiplying, so that a 32-bit time_t can't overflow: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool stamp_of(const std::string& path, FileStamp& stamp) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp.status = status_from(st);
  stamp.modifiedNs = ns_of(st.st_mtim);
  stamp.changedNs = ns_of(st.st_ctim);
  return true;
}

bool make_folder(const std::string& path) noexcept {
  return ::mkdir(path.c_str(), 0777) == 0;
}

bool remove_file(const std::string& path) noexcept {
  return ::unlink(path.c_str()) == 0;
}

bool remove_folder(const std::string& path) noexcept {
  return ::rmdir(path.c_str()) == 0;
}

bool holds(int dir, const std::string& name) noexcept {
  struct stat st {};
  // Any failure counts as "not there", a folder that may not be searched included.
  // AT_SYMLINK_NOFOLLOW lets a dangling link count as held.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool out_of_room(int error) noexcept {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

int close_file(int fd) noexcept {
  // Not tried again on EINTR, unlike the reads and writes: Linux has released the descriptor by
  // then, and a second close could hit one that another thread has just opened.
  return ::close(fd);
}

bool is_terminal(int fd) noexcept {
  return ::isatty(fd) == 1;
}

}  // namespace common::platform
