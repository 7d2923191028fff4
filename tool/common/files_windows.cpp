// files.h on Windows, over the platform layer: a coded file is written as a temporary file in
// its folder and put in place by platform::replace_file at commit; on a failure, on discard and
// on an interruption (platform::on_interrupt) the temporary file is removed and the old file
// stays as it was. A Folder is held open as a descriptor of its folder, and a file written in
// it goes to where the folder is when it is opened. What Windows has no use for is left out:
// symbolic links in sticky folders, owners and permission bits to check or carry over, and a
// file written in place where its folder takes no new file (the open fails instead).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/platform.h"
#include "common/platform_windows.h"
#include "common/reader.h"

namespace common::files {

// A temporary file that an interruption removes, by its full name.
struct PendingRecord {
  std::wstring name;
};

namespace {

// The interruption's handler runs on a thread of its own: it takes the lock, so that no
// temporary file is made, put in place or forgotten while it removes them, and none after.
std::mutex registry;
std::vector<PendingRecord*> pending;
bool dying = false;

void remove_pending() noexcept {
  const std::lock_guard lock(registry);
  dying = true;
  // Each was made shared for deleting: removed even while it is open.
  for (const PendingRecord* p : pending) ::DeleteFileW(p->name.c_str());
}

// Null where there is no memory for it. After an interruption the calling thread goes no
// further: the process is ending.
PendingRecord* record_pending(std::wstring name) {
  auto* record = new (std::nothrow) PendingRecord;
  if (record == nullptr) return nullptr;
  const std::lock_guard lock(registry);
  if (dying) ::Sleep(INFINITE);
  try {
    record->name = std::move(name);
    pending.push_back(record);
  } catch (...) {
    delete record;
    return nullptr;
  }
  if (pending.size() == 1) platform::on_interrupt(remove_pending);
  return record;
}

void forget_pending(PendingRecord* record) noexcept {
  if (record == nullptr) return;
  {
    const std::lock_guard lock(registry);
    std::erase(pending, record);
    if (pending.empty()) platform::on_interrupt(nullptr);
  }
  delete record;
}

// Six letters or digits, different on every call.
std::string random_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                    static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40;
  // splitmix64, so that the seed and the counter spread over every letter.
  x += (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(6, ' ');
  for (char& c : s) {
    c = kLetters[x % (sizeof kLetters - 1)];
    x /= sizeof kLetters - 1;
  }
  return s;
}

// Whether a new file may take the place of `path`: not a folder, and (as writing in place
// would have it) not a file that may not be written. False with `error` set.
bool replaceable(const std::string& path, int& error) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  try {
    attributes = ::GetFileAttributesW(platform::widen(path).c_str());
  } catch (...) {
    error = ENOMEM;
    return false;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = EISDIR;
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    error = EACCES;
    return false;
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const int n = ::_write(fd, bytes.data(),
                           static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30)));
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = platform::write_at(fd, bytes, offset);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::unique_ptr<Output> Output::open(const std::string& path, const Options& options, int& error) {
  std::unique_ptr<Output> out(new (std::nothrow) Output);
  if (!out) {
    error = ENOMEM;
    return nullptr;
  }
  if (path == "-") return out->open_standard(error) ? std::move(out) : nullptr;
  const std::size_t slash = path.find_last_of("/\\");
  out->resolved_ = path;
  out->base_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out->base_.empty()) {
    error = EISDIR;
    return nullptr;
  }
  if (!replaceable(path, error)) return nullptr;
  return out->open_replace(nullptr, options, error) ? std::move(out) : nullptr;
}

std::unique_ptr<Output> Output::open_in(int dir, const std::string& name, const Options& options,
                                        int& error) {
  std::unique_ptr<Output> out(new (std::nothrow) Output);
  if (!out) {
    error = ENOMEM;
    return nullptr;
  }
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    error = EINVAL;
    return nullptr;
  }
  // The folder by the name it has now: where it went, if it was moved since it was opened.
  std::string folder;
  try {
    folder = platform::narrow(platform::path_of(dir));
  } catch (...) {
    error = ENOMEM;
    return nullptr;
  }
  if (folder.empty()) {
    error = errno;
    return nullptr;
  }
  out->base_ = name;
  out->resolved_ = folder + "\\" + name;
  if (!replaceable(out->resolved_, error)) return nullptr;
  return out->open_replace(nullptr, options, error) ? std::move(out) : nullptr;
}

bool Output::open_standard(int& error) {
  fd_ = ::_dup(1);
  if (fd_ < 0) {
    error = errno;
    return false;
  }
  // A file is written by position from where it stands; a pipe or a console in order.
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  const long long at = ::_lseeki64(fd_, 0, SEEK_CUR);
  if (::GetFileType(h) == FILE_TYPE_DISK && at >= 0) {
    start_ = static_cast<std::uint64_t>(at);
    mode_ = Mode::standard;
  } else {
    mode_ = Mode::direct;
  }
  return true;
}

bool Output::open_replace(const struct stat*, const Options& options, int& error) {
  const std::string folder = resolved_.substr(0, resolved_.size() - base_.size());
  for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
    const std::string name = "." + base_ + "." + random_suffix();
    std::wstring wide;
    try {
      wide = platform::widen(folder + name);
    } catch (...) {
      error = ENOMEM;
      return false;
    }
    PendingRecord* const record = record_pending(wide);
    if (record == nullptr) {
      error = ENOMEM;
      return false;
    }
    // Shared for deleting, so that an interruption can remove it while it is open.
    const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = platform::errno_of(::GetLastError());
      forget_pending(record);
      if (error != EEXIST) return false;
      continue;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
      error = errno;
      ::CloseHandle(h);
      ::DeleteFileW(wide.c_str());
      forget_pending(record);
      return false;
    }
    temp_ = folder + name;
    record_ = record;
  }
  if (fd_ < 0) return false;
  mode_ = Mode::replace;
  // The room reserved at once: a full disk shows before anything is written.
  if (options.size > 0) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(options.size);
    if (!::SetFilePointerEx(h, size, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
      const int err = platform::errno_of(::GetLastError());
      if (platform::out_of_room(err)) error_ = err;  // the first write fails with it
    }
    size.QuadPart = 0;
    ::SetFilePointerEx(h, size, nullptr, FILE_BEGIN);
  }
  return true;
}

Output::~Output() {
  discard();
}

bool Output::failed(int err) noexcept {
  int none = 0;
  error_.compare_exchange_strong(none, err);
  return false;
}

bool Output::write(std::span<const std::byte> bytes) noexcept {
  const std::uint64_t at = end_;
  if (mode_ != Mode::direct) end_ += bytes.size();
  return write_at(at, bytes);
}

bool Output::write_at(std::uint64_t offset, std::span<const std::byte> bytes) noexcept {
  if (error_.load() != 0 || done_) return false;
  switch (mode_) {
    case Mode::direct:
      if (offset != end_) return failed(ESPIPE);
      if (!write_all(fd_, bytes)) return failed(errno);
      end_ += bytes.size();
      return true;
    case Mode::replace:
      if (!write_all_at(fd_, offset, bytes)) return failed(errno);
      return true;
    case Mode::standard: {
      std::uint64_t end = written_.load();
      while (end < offset + bytes.size() &&
             !written_.compare_exchange_weak(end, offset + bytes.size())) {
      }
      if (!write_all_at(fd_, start_ + offset, bytes)) return failed(errno);
      return true;
    }
    case Mode::in_place:
    case Mode::held:
      break;  // not on Windows
  }
  return failed(EINVAL);
}

bool Output::commit(int& error) noexcept {
  if (done_) {
    error = EBADF;
    return false;
  }
  int err = error_.load();
  // What follows on standard output goes after this file's bytes.
  if (err == 0 && mode_ == Mode::standard &&
      ::_lseeki64(fd_, static_cast<long long>(start_ + written_.load()), SEEK_SET) < 0) {
    err = errno;
  }
  if (err == 0 && fd_ >= 0) {
    if (::_close(fd_) != 0) err = errno;
    fd_ = -1;
  }
  if (err == 0 && mode_ == Mode::replace) {
    // Under the lock: an interruption comes before (and removes the temporary file) or after.
    const std::lock_guard lock(registry);
    if (!platform::replace_file(temp_, resolved_, err)) {
      if (err == 0) err = EIO;
    } else {
      std::erase(pending, record_);
      if (pending.empty()) platform::on_interrupt(nullptr);
      delete record_;
      record_ = nullptr;
      temp_.clear();
    }
  }
  if (err != 0) {
    discard();
    error = err;
    return false;
  }
  done_ = true;
  return true;
}

void Output::discard() noexcept {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    try {
      ::DeleteFileW(platform::widen(temp_).c_str());
    } catch (...) {  // no memory for the name: the interruption's record still has it
    }
    forget_pending(record_);
    record_ = nullptr;
    temp_.clear();
  }
}

Folder::Folder(Folder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

Folder& Folder::operator=(Folder&& o) noexcept {
  std::swap(fd_, o.fd_);
  std::swap(path_, o.path_);
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::_close(fd_);
}

bool Folder::remove(const std::string& name) const noexcept {
  try {
    const std::wstring folder = platform::path_of(fd_);
    if (folder.empty()) return false;
    if (::DeleteFileW((folder + L"\\" + platform::widen(name)).c_str())) return true;
    errno = platform::errno_of(::GetLastError());
  } catch (...) {
    errno = ENOMEM;
  }
  return false;
}

namespace {

bool separator(char c) {
  return c == '/' || c == '\\';
}

// A path that does not start from the working folder: from a drive's root or another
// computer's share ("\\server\share"), or from a drive ("C:").
bool absolute(const std::string& path) {
  return (!path.empty() && separator(path[0])) || (path.size() >= 2 && path[1] == ':');
}

}  // namespace

// Windows has no links planted in sticky folders to refuse and no owner with permission bits
// to check: `own` asks nothing more there. Each folder on the way is looked at by its name
// and made where it is missing; the last is held open.
std::optional<Folder> Folder::open(const Folder* at, const std::string& path, bool make, bool,
                                   int& error, std::string& where) {
  Folder f;
  try {
    const std::string from = at && !absolute(path) ? at->path() : "";
    const std::string full = from + path;
    f.path_ = full;
    if (f.path_.empty() || !separator(f.path_.back())) f.path_ += '/';
    const auto fail = [&](int err, const std::string& part) {
      error = err;
      where = part;
      return std::nullopt;
    };
    // Each part from the first that `path` adds; a drive ("C:") or a share (\\server\share)
    // is where the walk starts.
    std::size_t begin = from.size();
    if (full.size() >= 2 && full[1] == ':') begin = std::max<std::size_t>(begin, 2);
    if (full.size() >= 2 && separator(full[0]) && separator(full[1])) {
      const std::size_t server = std::min(full.find_first_of("/\\", 2), full.size());
      begin = std::min(full.find_first_of("/\\", std::min(server + 1, full.size())), full.size());
    }
    std::size_t partBegin = begin;
    for (std::size_t i = begin; i <= full.size(); ++i) {
      if (i < full.size() && !separator(full[i])) continue;
      const std::string part = full.substr(partBegin, i - partBegin);
      partBegin = i + 1;
      if (part.empty() || part == ".") continue;
      const std::string here = full.substr(0, i);
      const std::wstring wide = platform::widen(here);
      const DWORD attributes = ::GetFileAttributesW(wide.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        if (!missing || !make) return fail(platform::errno_of(code), here);
        if (!::CreateDirectoryW(wide.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
          return fail(platform::errno_of(::GetLastError()), here);
        }
      } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return fail(ENOTDIR, here);
      }
    }
    f.fd_ = platform::open_folder(full.empty() ? "." : full);
    if (f.fd_ < 0) return fail(errno, full.empty() ? "." : full);
  } catch (...) {
    error = ENOMEM;
    where = path;
    return std::nullopt;
  }
  return f;
}

std::string reason(int error) {
  if (error == kForeignLink || error == kForeignFolder) return "not written in";  // POSIX only
  return std::strerror(error);
}

bool write_atomically(const std::string& path,
                      std::initializer_list<std::span<const std::byte>> parts, std::string& error) {
  std::uint64_t size = 0;
  for (const auto part : parts) size += part.size();
  int err = 0;
  const std::unique_ptr<Output> out = Output::open(path, {size, nullptr}, err);
  if (out) {
    for (const auto part : parts) {
      if (!out->write(part)) break;
    }
    if (out->commit(err)) return true;
  }
  error = reason(err);
  return false;
}

// The test hooks stop the process with SIGSTOP, which Windows does not have: the tests that
// use them run on POSIX systems only.
void test_stop_after(std::uint64_t) {}
void test_stop_at(const char*) noexcept {}

}  // namespace common::files
