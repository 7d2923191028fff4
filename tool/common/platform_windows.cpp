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
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

std::string narrow(const std::wstring& w) {
  return narrow(w.c_str());
}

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

namespace {

constexpr int kNullDevice = -2;

// The descriptor that a POSIX name of standard input (/dev/stdin) or of an open descriptor
// (/proc/self/fd/N) stands for, kNullDevice for /dev/null, -1 for any other name.
int special_name(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/null") return kNullDevice;
  constexpr std::string_view kDescriptor = "/proc/self/fd/";
  if (!path.starts_with(kDescriptor) || path.size() == kDescriptor.size() ||
      path.size() > kDescriptor.size() + 9) {
    return -1;
  }
  int fd = 0;
  for (const char c : path.substr(kDescriptor.size())) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

// The file open as `fd` opened again, as POSIX systems open /dev/stdin or /proc/self/fd/N: a
// file on a disk with a position of its own from its start; anything else (a pipe, a console)
// as a duplicate, which is all there is of it.
int reopen(int fd, int flags) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK) {
    const int how = flags & (_O_RDONLY | _O_WRONLY | _O_RDWR);
    const DWORD access = how == _O_WRONLY ? GENERIC_WRITE
                         : how == _O_RDWR ? GENERIC_READ | GENERIC_WRITE
                                          : GENERIC_READ;
    const HANDLE again =
        ::ReOpenFile(h, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (again != INVALID_HANDLE_VALUE) {
      const int copy = ::_open_osfhandle(reinterpret_cast<intptr_t>(again), how | _O_NOINHERIT);
      if (copy < 0) ::CloseHandle(again);
      return copy;
    }
  }
  return duplicate(fd);
}

}  // namespace

int open_file(const std::string& path, int flags, int mode) noexcept {
  try {
    const int special = special_name(path);
    if (special >= 0) return reopen(special, flags);
    const std::wstring name = special == kNullDevice ? L"NUL" : widen(path);
    const int fd = ::_wopen(name.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
    if (fd < 0 && errno == EACCES) {
      // A folder cannot be opened as a file: said so, as POSIX says it of writing one.
      const DWORD attributes = ::GetFileAttributesW(name.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
      }
    }
    return fd;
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

// ---- Reading ----

const int kNoWait = 0;

namespace {

bool status_of_handle(HANDLE h, FileStatus& status) {
  status = {};
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(h, &info)) {
        // Wine tells nothing more of a file that its standard input or output was given from
        // outside: a regular file of a length, whose identity is unknown and so equal to no
        // other.
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(h, &size)) {
          errno = errno_of(::GetLastError());
          return false;
        }
        static std::atomic<std::uint64_t> unknown{0};
        status.type = FileType::regular;
        status.size = static_cast<std::uint64_t>(size.QuadPart);
        status.id = {~std::uint64_t{0}, unknown.fetch_add(1)};
        return true;
      }
      status.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::directory
                                                                       : FileType::regular;
      if (status.type == FileType::regular) {
        status.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
      }
      status.id = {info.dwVolumeSerialNumber,
                   std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
      return true;
    }
    case FILE_TYPE_PIPE:
      status.type = FileType::pipe;
      return true;
    case FILE_TYPE_CHAR:
      status.type = FileType::character;
      return true;
    default:
      if (::GetLastError() != NO_ERROR) {
        errno = errno_of(::GetLastError());
        return false;
      }
      status.type = FileType::other;
      return true;
  }
}

// Opened to be looked at only (no reading or writing), so that a file that another program
// holds open without sharing can still be told; a folder too.
bool status_of_name(const std::wstring& name, FileStatus& status, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    return false;
  }
  bool ok = status_of_handle(h, status);
  if (ok && !follow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
      status.type = FileType::link;
    }
  }
  ::CloseHandle(h);
  return ok;
}

// A folder's name, opened as a descriptor: read-only, shared for everything, so that it does
// not keep others from working in it.
int open_folder_name(const std::wstring& name) {
  const HANDLE h = ::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    return -1;
  }
  FileStatus status;
  if (!status_of_handle(h, status) || status.type != FileType::directory) {
    if (status.type != FileType::directory) errno = ENOTDIR;
    ::CloseHandle(h);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

}  // namespace

std::wstring path_of(int fd) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      errno = errno_of(::GetLastError());
      return {};
    }
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

bool status_of(int fd, FileStatus& status) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return status_of_handle(h, status);
}

bool status_of(const std::string& path, FileStatus& status, bool follow) noexcept {
  try {
    const int special = special_name(path);
    if (special == kNullDevice) {
      status = {};
      status.type = FileType::character;
      return true;
    }
    if (special >= 0) return status_of(special, status);
    return status_of_name(widen(path), status, follow);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

int open_folder(const std::string& path) noexcept {
  try {
    return open_folder_name(widen(path));
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int open_folder_in(int dir, const std::string& name) noexcept {
  try {
    const std::wstring folder = path_of(dir);
    if (folder.empty()) return -1;
    return open_folder_name(folder + L"\\" + widen(name));
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

bool status_in(int dir, const std::string& name, FileStatus& status) noexcept {
  try {
    const std::wstring folder = path_of(dir);
    if (folder.empty()) return false;
    return status_of_name(folder + L"\\" + widen(name), status, true);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool list_folder(int dir, std::vector<std::string>& names) noexcept {
  try {
    const std::wstring folder = path_of(dir);
    if (folder.empty()) return false;
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                        FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      // A drive's root with nothing in it has not even "." and "..".
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
      errno = errno_of(::GetLastError());
      return false;
    }
    DWORD code = ERROR_NO_MORE_FILES;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (::FindNextFileW(h, &found) || (code = ::GetLastError()) != ERROR_NO_MORE_FILES);
    ::FindClose(h);
    if (code != ERROR_NO_MORE_FILES) {
      errno = errno_of(code);
      return false;
    }
    return true;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool room_of(int fd, Room& room) noexcept {
  try {
    const std::wstring path = path_of(fd);
    if (path.empty()) return false;
    std::wstring volume(path.size() + 1, L'\0');
    if (!::GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
      return false;
    }
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!::GetDiskFreeSpaceExW(volume.c_str(), &available, &total, nullptr)) return false;
    room.available = available.QuadPart;
    room.total = total.QuadPart;
    return true;
  } catch (...) {
    return false;
  }
}

int temporary_file() noexcept {
  wchar_t folder[MAX_PATH + 1] = {};
  wchar_t name[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  // GetTempFileName makes the file under a name of its own, unique in the folder.
  if (n == 0 || n > MAX_PATH || ::GetTempFileNameW(folder, L"adp", 0, name) == 0) {
    errno = errno_of(::GetLastError());
    return -1;
  }
  const HANDLE h = ::CreateFileW(
      name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    ::DeleteFileW(name);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_APPEND);
  if (fd < 0) ::CloseHandle(h);  // and with it the file
  return fd;
}

const char* temporary_folder_name() noexcept {
  return "TEMP";
}

std::ptrdiff_t peek(int fd, std::span<std::byte> into) noexcept {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (::GetFileType(h) != FILE_TYPE_PIPE) {
    errno = ESPIPE;
    return -1;
  }
  // PeekNamedPipe does not wait: it is asked again until the first byte is there.
  for (;;) {
    DWORD got = 0;
    DWORD waiting = 0;
    if (!::PeekNamedPipe(h, into.data(), chunk(into.size()), &got, &waiting, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return 0;
      errno = errno_of(code);
      return -1;
    }
    if (got > 0 || into.empty()) return got;
    ::Sleep(1);
  }
}

bool redirect(int from, int to) noexcept {
  return ::_dup2(from, to) == 0;
}

int duplicate(int fd, int least) noexcept {
  // The C runtime gives the lowest free number: those below `least` are taken meanwhile.
  std::vector<int> below;
  int copy = ::_dup(fd);
  while (copy >= 0 && copy < least) {
    try {
      below.push_back(copy);
    } catch (...) {
      ::_close(copy);
      copy = -1;
      errno = ENOMEM;
      break;
    }
    copy = ::_dup(fd);
  }
  const int e = errno;
  for (const int low : below) ::_close(low);
  errno = e;
  if (copy >= 0) ::SetHandleInformation(handle_of(copy), HANDLE_FLAG_INHERIT, 0);
  return copy;
}

// ---- Writing ----

namespace {

// 100-nanosecond steps since 1601 to nanoseconds since 1970.
std::int64_t ns_of(LARGE_INTEGER t) {
  return (t.QuadPart - 116444736000000000) * 100;
}

// False with errno set from the last error, for the calls below.
bool failed() noexcept {
  errno = errno_of(::GetLastError());
  return false;
}

}  // namespace

bool stamp_of(const std::string& path, FileStamp& stamp) noexcept {
  HANDLE h = INVALID_HANDLE_VALUE;
  try {
    // To be looked at only, as status_of opens it.
    h = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  if (h == INVALID_HANDLE_VALUE) return failed();
  bool ok = status_of_handle(h, stamp.status);
  FILE_BASIC_INFO basic{};
  if (ok && stamp.status.type != FileType::pipe && stamp.status.type != FileType::character) {
    ok = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || failed();
  }
  ::CloseHandle(h);
  if (!ok) return false;
  stamp.modifiedNs = basic.LastWriteTime.QuadPart != 0 ? ns_of(basic.LastWriteTime) : 0;
  stamp.changedNs = basic.ChangeTime.QuadPart != 0 ? ns_of(basic.ChangeTime) : 0;
  return true;
}

bool make_folder(const std::string& path) noexcept {
  try {
    return ::CreateDirectoryW(widen(path).c_str(), nullptr) || failed();
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool remove_file(const std::string& path) noexcept {
  try {
    return ::DeleteFileW(widen(path).c_str()) || failed();
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool remove_folder(const std::string& path) noexcept {
  try {
    return ::RemoveDirectoryW(widen(path).c_str()) || failed();
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool holds(int dir, const std::string& name) noexcept {
  try {
    // The folder by the name it has now, as Output::open_in finds it.
    const std::wstring folder = path_of(dir);
    return !folder.empty() &&
           ::GetFileAttributesW((folder + L"\\" + widen(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
  } catch (...) {
    return false;
  }
}

bool out_of_room(int error) noexcept {
  return error == ENOSPC || error == EFBIG;
}

int close_file(int fd) noexcept {
  return ::_close(fd);
}

bool is_terminal(int fd) noexcept {
  // A console: the NUL device, which _isatty also takes for a terminal, has no console mode.
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(fd), &mode) != 0;
}

}  // namespace common::platform
