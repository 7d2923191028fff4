// The platform layer on Windows: names through the UTF-16 ("W") calls, converted from and to
// the programs' UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "common/platform.h"
#include "common/platform_windows.h"

namespace common::platform {

namespace {

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();  // the terminating zero
  return s;
}

}  // namespace

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

int errno_of(unsigned long code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

unsigned processor_count() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

MemoryRoom memory_room() noexcept {
  MemoryRoom room;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (::GlobalMemoryStatusEx(&status))
    room.resident = std::max<std::uint64_t>(status.ullAvailPhys, 1);
  // A job object's limit on the process's committed memory stands where RLIMIT_AS does on
  // POSIX systems; its limit on the job's stands where a control group's does.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                  nullptr)) {
    PROCESS_MEMORY_COUNTERS used{};
    used.cb = sizeof used;
    const std::uint64_t committed =
        ::GetProcessMemoryInfo(::GetCurrentProcess(), &used, sizeof used) ? used.PagefileUsage : 0;
    const auto left = [&](std::uint64_t limit) {
      return limit > committed ? limit - committed : 1;
    };
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) room.address = left(job.ProcessMemoryLimit);
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
      const std::uint64_t l = left(job.JobMemoryLimit);
      room.resident = room.resident != 0 ? std::min(room.resident, l) : l;
    }
  }
  return room;
}

std::uint64_t thread_stack_bytes() noexcept {
  // New threads reserve what the program's header asks for.
  const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfStackReserve;
}

void keep_running_past_file_size_limit() noexcept {}

void binary_stdio() noexcept {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + (argc > 0 ? argc : 0)};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

int open_file(const std::string& path, int flags, int mode) noexcept {
  try {
    return ::_wopen(widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

namespace {

// Windows reads and writes at most 4 GiB less one at once: larger asks are cut to a chunk.
DWORD chunk(std::size_t n) {
  return static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
}

// Positioned through an OVERLAPPED offset on the descriptor's handle: each call says where,
// so that threads do not share a position.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

std::ptrdiff_t read_at(int fd, std::span<std::byte> into, std::uint64_t offset) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED o = at(offset);
  DWORD got = 0;
  if (::ReadFile(h, into.data(), chunk(into.size()), &got, &o)) return got;
  const DWORD code = ::GetLastError();
  if (code == ERROR_HANDLE_EOF) return 0;
  errno = errno_of(code);
  return -1;
}

std::ptrdiff_t write_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED o = at(offset);
  DWORD put = 0;
  if (::WriteFile(h, bytes.data(), chunk(bytes.size()), &put, &o)) return put;
  errno = errno_of(::GetLastError());
  return -1;
}

std::ptrdiff_t read(int fd, std::span<std::byte> into) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD got = 0;
  if (::ReadFile(h, into.data(), chunk(into.size()), &got, nullptr)) return got;
  const DWORD code = ::GetLastError();
  // The writer of a pipe has closed it: its end.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  errno = errno_of(code);
  return -1;
}

bool replace_file(const std::string& from, const std::string& to, int& error) noexcept {
  try {
    if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    error = errno_of(::GetLastError());
  } catch (...) {
    error = ENOMEM;
  }
  return false;
}

namespace {

std::atomic<Cleanup> current{nullptr};

// Runs on a thread of its own; returning FALSE hands the event on to the default handler,
// which ends the process.
BOOL WINAPI interrupted(DWORD) {
  if (const Cleanup cleanup = current.load()) cleanup();
  return FALSE;
}

}  // namespace

void on_interrupt(Cleanup cleanup) noexcept {
  const Cleanup was = current.exchange(cleanup);
  if (cleanup != nullptr && was == nullptr) {
    ::SetConsoleCtrlHandler(interrupted, TRUE);
  } else if (cleanup == nullptr && was != nullptr) {
    ::SetConsoleCtrlHandler(interrupted, FALSE);
  }
}

}  // namespace common::platform
