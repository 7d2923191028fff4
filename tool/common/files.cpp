#include "common/files.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/reader.h"

namespace common::files {

// What a signal ending the process deals with first: temporary files, which it removes, and
// files being written in place, which it empties once their old bytes are gone (as discard
// does). The handler reads the records with nothing but atomic loads.
struct PendingRecord {
  std::atomic<int> dir{-1};  // the folder; -1: a free record
  std::atomic<int> fd{-1};   // written in place: the file; -1 for a temporary file
  std::atomic<bool> touched{false};
  char name[NAME_MAX + 1] = {};
};

namespace {

using Pending = PendingRecord;

// The records come in chunks, linked as they are added and never freed, so that the handler can
// walk them while other threads add more: as many files as are written at once, with no cap.
struct Chunk {
  static constexpr std::size_t kRecords = 64;
  Pending records[kRecords];
  std::atomic<Chunk*> next{nullptr};
};
Chunk first;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
std::mutex registry;  // guards the records' use and the handlers
int inUse = 0;

// Once a signal is ending the process, no recorded file comes, goes or is written in place any
// more; the handler waits for those on their way (`busy`, each on a thread that holds the
// signals off) so that what it deals with is the whole set, and no write lands after it.
std::atomic<bool> dying{false};
std::atomic<int> busy{0};

void remove_pending() noexcept {
  dying.store(true);
  while (busy.load() != 0) {
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  for (const Chunk* c = &first; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (const Pending& p : c->records) {
      const int dir = p.dir.load(std::memory_order_acquire);
      if (dir < 0) continue;
      const int fd = p.fd.load();
      if (fd < 0) {
        ::unlinkat(dir, p.name, 0);
      } else if (p.touched.load()) {
        // Not left half written: emptied, and removed where the folder allows.
        if (::ftruncate(fd, 0) != 0) {
        }
        ::unlinkat(dir, p.name, 0);
      }
    }
  }
}

sigset_t cleanup_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kCleanupSignals) sigaddset(&set, sig);
  return set;
}

// Where a recorded file is made, renamed, removed or written in place, together with its
// record: the cleanup signals are held off this thread, and a handler running on another waits
// until it is over. After such a signal the thread goes no further: the process is about to
// end, and a file it made now would be left behind, a byte it wrote now would land after the
// file was emptied, or an error it met now (its file gone) would be reported.
class Changing {
 public:
  Changing() {
    const sigset_t set = cleanup_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    busy.fetch_add(1);
    if (dying.load()) {
      busy.fetch_sub(1);
      for (;;) ::pause();
    }
  }
  ~Changing() {
    busy.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;

 private:
  sigset_t old_;
};

// Records a file for the handler: a temporary file to remove (fd -1), or one written in place
// through fd. Null where no record can be had (no memory for another chunk, a name too long).
// Called while Changing.
Pending* record_pending(int dir, const std::string& name, int fd) {
  if (name.size() > NAME_MAX) return nullptr;
  const std::lock_guard lock(registry);
  Pending* spare = nullptr;
  Chunk* last = &first;
  for (Chunk* c = &first; c != nullptr && spare == nullptr; c = c->next.load()) {
    last = c;
    for (Pending& p : c->records) {
      if (p.dir.load() < 0) {
        spare = &p;
        break;
      }
    }
  }
  if (spare == nullptr) {
    Chunk* more = new (std::nothrow) Chunk;
    if (more == nullptr) return nullptr;
    spare = &more->records[0];
    last->next.store(more, std::memory_order_release);
  }
  std::memcpy(spare->name, name.c_str(), name.size() + 1);
  spare->fd.store(fd);
  spare->touched.store(false);
  spare->dir.store(dir, std::memory_order_release);
  // The handler (platform.h) removes them, then lets the signal end the process.
  if (inUse++ == 0) platform::on_interrupt(remove_pending);
  return spare;
}

// Called while Changing.
void forget_pending(Pending* record) {
  if (record == nullptr) return;
  const std::lock_guard lock(registry);
  record->dir.store(-1, std::memory_order_release);
  if (--inUse == 0) platform::on_interrupt(nullptr);
}

// Six letters or digits, different on every call.
std::string random_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = 0;
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    x = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
        static_cast<std::uint64_t>(::getpid()) << 40;
  }
  // splitmix64, so that a fallback seed and the counter spread over every letter.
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

// Whether the kernel, with fs.protected_symlinks on, would follow the link `st` in `folder`: not
// where anyone may plant a link (a sticky folder that all may write), unless the link belongs
// to the folder's owner or to us. Checked here whatever the setting, since the writer follows
// the links itself.
bool may_follow(const struct stat& link, const struct stat& dir) {
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == dir.st_uid || link.st_uid == ::geteuid();
}

bool may_follow(const struct stat& link, const std::string& folder) {
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return true;  // opening the folder fails in its turn
  return may_follow(link, dir);
}

// `path` after the symbolic links that its last part goes through, so that the file they lead
// to is written rather than the link replaced; a link to nothing leads to the file to create.
// False, with `error` set, for a link that may not be followed.
bool through_links(std::string& path, int& error) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (!may_follow(st, folder)) {
      error = kForeignLink;
      return false;
    }
    std::vector<char> to(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return true;
    const std::string link(to.data(), static_cast<std::size_t>(n));
    path = link[0] == '/' || slash == std::string::npos ? link : folder + link;
  }
  return true;  // a loop: opening it fails as it should
}

}  // namespace

bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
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
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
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
  out->resolved_ = path;
  if (!through_links(out->resolved_, error)) return nullptr;
  const std::string& target = out->resolved_;
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  out->base_ = slash == std::string::npos ? target : target.substr(slash + 1);
  if (out->base_.empty()) {
    error = EISDIR;
    return nullptr;
  }
  // The folder is held open, so that the temporary file is made, renamed and removed there
  // whatever the length of its path; it is reached as Folder reaches it, so that no folder on
  // the way is a link someone else planted in a sticky folder.
  std::string where;
  const std::optional<Folder> held = Folder::open(nullptr, folder, false, false, error, where);
  if (!held) return nullptr;
  out->dir_ = ::fcntl(held->fd(), F_DUPFD_CLOEXEC, 0);
  if (out->dir_ < 0) {
    error = errno;
    return nullptr;
  }
  return out->open_named(options, true, error) ? std::move(out) : nullptr;
}

std::unique_ptr<Output> Output::open_in(int dir, const std::string& name, const Options& options,
                                        int& error) {
  std::unique_ptr<Output> out(new (std::nothrow) Output);
  if (!out) {
    error = ENOMEM;
    return nullptr;
  }
  if (name.empty() || name.find('/') != std::string::npos) {
    error = EINVAL;
    return nullptr;
  }
  out->base_ = name;
  out->dir_ = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (out->dir_ < 0) {
    error = errno;
    return nullptr;
  }
  return out->open_named(options, false, error) ? std::move(out) : nullptr;
}

bool Output::open_named(const Options& options, bool follow, int& error) {
  const char* base = base_.c_str();
  struct stat st {};
  bool exists = ::fstatat(dir_, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
    error = errno;  // a name too long, a folder that cannot be searched
    return false;
  }
  if (exists && S_ISLNK(st.st_mode)) {
    if (follow) {
      error = ELOOP;  // a loop of links, or a link made since they were followed
      return false;
    }
    // The link itself is replaced, as a file that was not there.
    exists = false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    error = EISDIR;
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) return open_direct(error);
  // As writing in place would, a file that may not be written is not replaced.
  if (exists && ::faccessat(dir_, base, W_OK, AT_EACCESS) != 0) {
    error = errno;
    return false;
  }
  int tempError = 0;
  if (open_replace(exists ? &st : nullptr, options, tempError)) return true;
  // No temporary file here (a folder that may not be written, say): in place, if there is a
  // file to write.
  if (fd_ >= 0 || !exists) {
    error = tempError;
    return false;
  }
  return open_in_place(options, error);
}

bool Output::open_standard(int& error) {
  fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error = errno;
    return false;
  }
  // A regular file (not opened to append) is written by position from where it stands; a pipe
  // or a terminal in order.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (S_ISREG(st.st_mode) && at >= 0 && flags >= 0 && (flags & O_APPEND) == 0) {
    start_ = static_cast<std::uint64_t>(at);
    mode_ = Mode::standard;
  } else {
    mode_ = Mode::direct;
  }
  return true;
}

bool Output::open_direct(int& error) {
  fd_ = ::openat(dir_, base_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    error = errno;
    return false;
  }
  mode_ = Mode::direct;
  return true;
}

bool Output::open_replace(const struct stat* old, const Options& options, int& error) {
  // "." + name + "." + six letters, or a short name where that would be too long for the folder.
  long nameMax = ::fpathconf(dir_, _PC_NAME_MAX);
  if (nameMax <= 0 || nameMax > NAME_MAX) nameMax = NAME_MAX;
  bool shortName = base_.size() + 8 > static_cast<std::size_t>(nameMax);
  for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
    const std::string name =
        (shortName ? std::string(".adp") : "." + base_) + "." + random_suffix();
    const Changing changing;
    Pending* const record = record_pending(dir_, name, -1);
    if (record == nullptr) {
      error = name.size() > NAME_MAX ? ENAMETOOLONG : ENOMEM;
      return false;
    }
    const int fd =
        ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = name;
      record_ = record;
      break;
    }
    error = errno;
    forget_pending(record);
    if (error == ENAMETOOLONG && !shortName) {
      shortName = true;
    } else if (error != EEXIST) {
      return false;
    }
  }
  if (fd_ < 0) return false;
  mode_ = Mode::replace;
  if (old) {
    // Only root may give a file away; anyone may keep their own group. Where neither is
    // allowed the new file stays ours, which is no reason to fail.
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
        ::fchown(fd_, old->st_uid, old->st_gid) != 0) {
    }
    if (::fchmod(fd_, old->st_mode & 07777) != 0) {
      error = errno;
      return false;  // fd_ is set: no going on in place
    }
  }
  if (options.size > 0 && ::fallocate(fd_, 0, 0, static_cast<off_t>(options.size)) != 0 &&
      platform::out_of_room(errno)) {
    error_ = errno;  // the first write fails with it
  }
  return true;
}

bool Output::open_in_place(const Options& options, int& error) {
  fd_ = ::openat(dir_, base_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat now {};
  if (fd_ < 0 || ::fstat(fd_, &now) != 0) {
    error = errno;
    return false;
  }
  {
    // A signal empties the file once its old bytes are gone, as discard does.
    const Changing changing;
    record_ = record_pending(dir_, base_, fd_);
  }
  if (record_ == nullptr) {
    error = base_.size() > NAME_MAX ? ENAMETOOLONG : ENOMEM;
    return false;
  }
  const bool kept = options.keep != nullptr && options.keep->st_dev == now.st_dev &&
                    options.keep->st_ino == now.st_ino;
  if (kept && options.size > 0) {
    held_.reset(new (std::nothrow) std::byte[options.size]);
    if (!held_) {
      error = ENOMEM;
      return false;
    }
    heldSize_ = options.size;
    mode_ = Mode::held;
  } else {
    mode_ = Mode::in_place;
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
    case Mode::held:
      if (offset > heldSize_ || bytes.size() > heldSize_ - offset) return failed(EFBIG);
      std::memcpy(held_.get() + offset, bytes.data(), bytes.size());
      return true;
    case Mode::direct:
      if (offset != end_) return failed(ESPIPE);
      if (!write_all(fd_, bytes)) return failed(errno);
      end_ += bytes.size();
      return true;
    case Mode::in_place: {
      // The old bytes past the new end are cut off at commit; from the first write on, there
      // is no going back.
      std::uint64_t end = written_.load();
      while (end < offset + bytes.size() &&
             !written_.compare_exchange_weak(end, offset + bytes.size())) {
      }
      const Changing changing;  // no byte lands after a signal has emptied the file
      touch();
      if (!write_all_at(fd_, offset, bytes)) return failed(errno);
      return true;
    }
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
  }
  return false;
}

void Output::touch() noexcept {
  touched_.store(true);
  if (record_ != nullptr) record_->touched.store(true);
}

bool Output::commit(int& error) noexcept {
  if (done_) {
    error = EBADF;
    return false;
  }
  int err = error_.load();
  if (mode_ == Mode::held || mode_ == Mode::in_place) {
    // Whole, or else emptied: a signal comes before this or after it.
    const Changing changing;
    if (err == 0 && mode_ == Mode::held) {
      touch();
      if (!write_all_at(fd_, 0, {held_.get(), heldSize_}) ||
          ::ftruncate(fd_, static_cast<off_t>(heldSize_)) != 0) {
        err = errno;
      }
    }
    if (err == 0 && mode_ == Mode::in_place &&
        ::ftruncate(fd_, static_cast<off_t>(written_.load())) != 0) {
      err = errno;
    }
    if (err == 0) {
      forget_pending(record_);
      record_ = nullptr;
    }
  }
  // What follows on standard output goes after this file's bytes.
  if (err == 0 && mode_ == Mode::standard &&
      ::lseek(fd_, static_cast<off_t>(start_ + written_.load()), SEEK_SET) < 0) {
    err = errno;
  }
  if (err == 0 && fd_ >= 0) {
    if (::close(fd_) != 0) err = errno;
    fd_ = -1;
  }
  if (err == 0 && mode_ == Mode::replace) {
    test_stop_at("commit");
    {
      const Changing changing;
      if (::renameat(dir_, temp_.c_str(), dir_, base_.c_str()) != 0) {
        err = errno;
      } else {
        forget_pending(record_);
        record_ = nullptr;
        temp_.clear();
      }
    }
    if (err == 0) test_stop_at("committed");
  }
  if (err != 0) {
    discard();
    error = err;
    return false;
  }
  done_ = true;
  ::close(dir_);
  dir_ = -1;
  return true;
}

void Output::discard() noexcept {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0 && record_ != nullptr && temp_.empty()) {
    // Written in place: emptied where the old bytes are gone, and only then forgotten, so that
    // a signal meanwhile does the same; the record goes before the descriptor is closed and its
    // number can be another file's. Where emptying fails there is nothing more to be done here.
    const Changing changing;
    if (touched_.load() && ::ftruncate(fd_, 0) != 0) {
    }
    forget_pending(record_);
    record_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    const Changing changing;
    ::unlinkat(dir_, temp_.c_str(), 0);
    forget_pending(record_);
    record_ = nullptr;
    temp_.clear();
  }
  // A file written in place is not left half written: removed, or else emptied.
  if (touched_.load()) ::unlinkat(dir_, base_.c_str(), 0);
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
  held_.reset();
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
  if (fd_ >= 0) ::close(fd_);
}

bool Folder::remove(const std::string& name) const noexcept {
  return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

namespace {

// The parts of `p` between its slashes onto `parts`, to be walked from the back: the first last.
void push_parts(std::vector<std::string>& parts, const std::string& p) {
  std::vector<std::string> more;
  for (std::size_t i = 0; i <= p.size();) {
    const std::size_t slash = std::min(p.find('/', i), p.size());
    if (slash > i) more.push_back(p.substr(i, slash - i));
    i = slash + 1;
  }
  parts.insert(parts.end(), more.rbegin(), more.rend());
}

// The target of the link `name` in the folder `dir` into `link`; 0, or why not.
int link_target(int dir, const std::string& name, std::string& link) {
  std::vector<char> to(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(dir, name.c_str(), to.data(), to.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return n < 0 ? errno : ENAMETOOLONG;
  link.assign(to.data(), static_cast<std::size_t>(n));
  return 0;
}

// 0 where the folder open as `fd` is this user's (or root's) and not writable by others, else
// why not.
int not_own(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0) {
    return kForeignFolder;
  }
  return 0;
}

}  // namespace

std::optional<Folder> Folder::open(const Folder* at, const std::string& path, bool make, bool own,
                                   int& error, std::string& where) {
  Folder f;
  const std::string from = at ? at->path() : "";
  f.path_ = from + path;
  if (!f.path_.ends_with('/')) f.path_ += '/';
  const auto fail = [&](int err, const std::string& part) {
    error = err;
    where = part;
    return std::nullopt;
  };
  const auto start = [&](bool root) {
    if (f.fd_ >= 0) ::close(f.fd_);
    f.fd_ = root ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
            : at ? ::fcntl(at->fd(), F_DUPFD_CLOEXEC, 0)
                 : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return f.fd_ >= 0;
  };
  // The parts still to walk, the next one last; `shown` the way walked so far, as the user
  // would write it (a link's target in place of the link).
  std::vector<std::string> parts;
  std::string shown = from;
  if (!start(!path.empty() && path[0] == '/')) return fail(errno, shown.empty() ? "." : shown);
  if (!path.empty() && path[0] == '/') shown.assign(1, '/');
  push_parts(parts, path);
  int hops = 0;
  std::string made;  // the last folder made, as `here` named it
  while (!parts.empty()) {
    const std::string name = parts.back();
    parts.pop_back();
    const std::string here = shown + name;
    if (name == ".") continue;
    const int next = ::openat(f.fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      ::close(f.fd_);
      f.fd_ = next;
      shown = here + "/";
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (::fstatat(f.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Made once already and gone again: someone is removing it as it is made.
      if (errno != ENOENT || !make || made == here) return fail(errno, here);
      // A folder that must be our own is made so whatever the umask: not writable by others.
      if (::mkdirat(f.fd_, name.c_str(), own ? 0775 : 0777) != 0 && errno != EEXIST) {
        return fail(errno, here);
      }
      made = here;
      parts.push_back(name);  // made (or made meanwhile): opened in its turn
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return fail(err, here);
    struct stat dir {};
    if (::fstat(f.fd_, &dir) != 0) return fail(errno, here);
    if (!may_follow(st, dir)) return fail(kForeignLink, here);
    if (++hops > 40) return fail(ELOOP, here);
    std::string link;
    if (const int e = link_target(f.fd_, name, link)) return fail(e, here);
    if (link[0] == '/') {
      if (!start(true)) return fail(errno, here);
      shown.assign(1, '/');
    }
    push_parts(parts, link);
  }
  if (own) {
    if (const int e = not_own(f.fd_)) return fail(e, f.path_);
  }
  return f;
}

namespace {

// The GNU strerror_r returns the text, which may or may not be in buf.
[[maybe_unused]] std::string strerror_text(const char* text, const char*, int) {
  return text;
}

// The POSIX one fills buf and returns 0, or an error value for an unknown error.
[[maybe_unused]] std::string strerror_text(int failed, const char* buf, int error) {
  return failed == 0 ? std::string(buf) : "Unknown error " + std::to_string(error);
}

}  // namespace

std::string reason(int error) {
  if (error == kForeignLink) {
    return "a symbolic link in a sticky folder that anyone may write, owned by neither the "
           "folder's owner nor you: not followed";
  }
  if (error == kForeignFolder) {
    return "a folder that belongs to someone else or that others may write: not written in";
  }
  // strerror's buffer is shared by every thread, and readers, batch workers and the search's
  // writers each describe their own failures: strerror_r, in either of its forms.
  char buf[256] = {};
  return strerror_text(::strerror_r(error, buf, sizeof buf), buf, error);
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

}  // namespace common::files
