/*
 * Writes whole buffers to a descriptor and replaces files in one step. write_atomically resolves a
 * symbolic link, then either writes straight into a target that isn't a regular file or fills a
 * temporary file beside it and renames that over the target. Around the second path it installs
 * signal handlers, which find the temporary file through pendingTemp, and puts the earlier ones
 * back at the end.
 */
#include "files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace adp::files {

namespace {

std::string reason() {
  return std::strerror(errno);
}

// The temporary file being written, removed if a signal ends the program first.
const char* volatile pendingTemp = nullptr;

// Uses only calls allowed in a signal handler. Raising the signal again under its default action
// makes the program end by that signal, which its parent can see.
extern "C" void remove_pending_and_die(int sig) {
  if (const char* temp = pendingTemp) ::unlink(temp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and write_atomically builds its message from errno.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_atomically(const std::string& path,
                      std::initializer_list<std::span<const std::byte>> parts, std::string& error) {
  // Through a symbolic link, replace what it points to rather than the link.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (const auto part : parts) ok = ok && write_all(fd, part);
    if (!ok) error = reason();
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      error = reason();
      ok = false;
    }
    return ok;
  }

  const std::size_t slash = target.rfind('/');
  // The same folder keeps both names on one file system, which rename needs; "out/a.dat" gets
  // "out/.a.dat.XXXXXX".
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = folder + "." + base + ".XXXXXX";
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is changed and put straight back; 022 gives mode
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }

  using Handler = void (*)(int);
  Handler before[std::size(kCleanupSignals)];
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    // A signal the caller chose to ignore stays ignored.
    before[i] = std::signal(kCleanupSignals[i], remove_pending_and_die);
    if (before[i] == SIG_IGN) std::signal(kCleanupSignals[i], SIG_IGN);
  }
  // Set before the file exists so that no signal finds it unrecorded. mkostemp fills in the X's in
  // place, so the pointer stays good.
  pendingTemp = temp.c_str();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  bool ok = fd >= 0;
  if (!ok) pendingTemp = nullptr;
  // mkostemp creates the file with mode 0600, so the wanted mode is set here.
  ok = ok && ::fchmod(fd, mode) == 0;
  for (const auto part : parts) ok = ok && write_all(fd, part);
  if (!ok) error = reason();
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    error = reason();
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = reason();
    ok = false;
  }
  if (!ok && fd >= 0) ::unlink(temp.c_str());
  pendingTemp = nullptr;
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    std::signal(kCleanupSignals[i], before[i]);
  }
  return ok;
}

}  // namespace adp::files
