/*
 * Gives bytes by offset, both from inputs that can be read at a position and from streams that
 * only run forward, and loads whole inputs into memory. Opening settles the kind through
 * extent_of. Small reads are then served from a window that fetch refills, while large ones go
 * from fetch straight to the caller. On a stream, streamAt_ counts the bytes taken from the
 * descriptor, so reads must move forward, except for bytes still in the window.
 */
#include "common/reader.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"

namespace common::files {

namespace {

constexpr std::size_t kWindow = std::size_t{64} << 10;
// Large reads go in slices of this much, so that the kernel fills the buffer's huge pages as
// it copies.
constexpr std::size_t kSlice = std::size_t{8} << 20;

// Memory for a large file's bytes: huge pages where the system gives them, which the kernel
// provides several times faster than 4 KiB ones for a file of hundreds of megabytes.
std::shared_ptr<std::byte[]> buffer_for(std::size_t size) {
#if defined(__linux__)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (size >= kHuge) {
    // Rounds up to whole huge pages and adds one, as mmap aligns only to ordinary pages: 3 MiB
    // maps 6 MiB, so a start moved up by less than 2 MiB still has room for all 3.
    const std::size_t length = (size + 2 * kHuge - 1) / kHuge * kHuge;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    // Aligned by stepping from base, not by casting a number back into a pointer.
    const auto from = reinterpret_cast<std::uintptr_t>(base);
    auto* start = static_cast<std::byte*>(base) + ((from + kHuge - 1) / kHuge * kHuge - from);
    ::madvise(start, size, MADV_HUGEPAGE);
    // The deleter keeps base and length, because start may lie past base and munmap must be given
    // the whole mapping.
    return {start, [base, length](std::byte*) { ::munmap(base, length); }};
  }
#endif
  return std::shared_ptr<std::byte[]>(new std::byte[size]);
}

}  // namespace

ReadError::ReadError(const std::string& path, const std::string& reason)
    : std::runtime_error(text::printable(path) + ": " + reason), reason_(reason) {}

std::unique_ptr<Reader> Reader::open(const std::string& path, std::string& error) {
  const int fd = platform::open_file(path, O_RDONLY);
  if (fd < 0) {
    // Windows opens no folder as a file (EISDIR), where POSIX systems open one to read.
    error = errno == EISDIR ? "is a directory" : reason(errno);
    return nullptr;
  }
  platform::FileStatus st;
  Extent extent;
  if (!platform::status_of(fd, st) || st.type == platform::FileType::directory ||
      !extent_of(fd, extent)) {
    // The reason is taken before close, which may change errno.
    error = st.type == platform::FileType::directory ? "is a directory" : reason(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Reader>(new Reader(fd, path, extent.positioned, extent.length));
}

bool extent_of(int fd, Extent& extent) {
  platform::FileStatus st;
  if (!platform::status_of(fd, st)) return false;
  extent = {};
  // A regular file of size 0 keeps the default extent: files under Linux's /proc report 0 and
  // still have bytes to read.
  if (st.type == platform::FileType::regular && st.size > 0) {
    extent = {true, st.size};
  } else if (st.type == platform::FileType::block) {
    // A block device's size is where its end lies.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
    extent = {true, static_cast<std::uint64_t>(end)};
  }
  return true;
}

Reader::Reader(int fd, std::string path, bool positioned, std::uint64_t length)
    : fd_(fd), path_(std::move(path)), positioned_(positioned), length_(length), window_(kWindow) {}

Reader::~Reader() {
  ::close(fd_);
}

void Reader::fail() const {
  throw ReadError(path_, reason(errno));
}

std::size_t Reader::read(std::uint64_t at, std::span<std::byte> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::uint64_t from = at + done;
    const std::span<std::byte> rest = into.subspan(done);
    // The first test keeps the unsigned subtraction from wrapping. With 65536 bytes held from 0, a
    // read of 10 at 65530 takes 6 here and the other 4 after a refill.
    if (from >= windowAt_ && from - windowAt_ < windowBytes_) {
      const auto offset = static_cast<std::size_t>(from - windowAt_);
      const std::size_t n = std::min(rest.size(), windowBytes_ - offset);
      std::memcpy(rest.data(), window_.data() + offset, n);
      done += n;
      continue;
    }
    // Large reads go straight to the caller; short ones through the window.
    if (rest.size() >= window_.size()) {
      const std::size_t n = fetch(from, rest, rest.size());
      done += n;
      if (n < rest.size()) break;
      continue;
    }
    // Emptied first: fetch overwrites the window and may throw, and the old range must not then
    // stand for the new bytes.
    windowBytes_ = 0;
    windowBytes_ = fetch(from, window_, rest.size());
    windowAt_ = from;
    if (windowBytes_ == 0) break;
  }
  return done;
}

// A positioned input answers from its length without reading. A stream is read and dropped up to
// `to`, so a result below `to` means that it ended there.
std::uint64_t Reader::reach(std::uint64_t to) {
  if (positioned_) return std::min(to, length_);
  skip_to(to);
  return std::min(to, streamAt_);
}

// Fills `into` as far as the input goes; `need` is how much of it the caller asked for. If a file
// of 70000 bytes is cut to 500, a window fill from 0 that needs 100 returns 500, but one that
// needs 600 throws.
std::size_t Reader::fetch(std::uint64_t at, std::span<std::byte> into, std::size_t need) {
  std::size_t done = 0;
  if (positioned_) {
    if (at >= length_) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), length_ - at));
    while (done < want) {
      const std::ptrdiff_t n = platform::read_at(fd_, into.subspan(done, want - done), at + done);
      if (n < 0) fail();
      // Reading ahead past where a shrunk file now ends is no error until those bytes are
      // asked for.
      if (n == 0 && done >= need) break;
      if (n == 0) throw ReadError(path_, "it became shorter while it was being read");
      done += static_cast<std::size_t>(n);
      test_stop_after(at + done);
    }
    return done;
  }
  if (at < streamAt_) {
    throw std::logic_error(path_ + ": a stream was asked for bytes it has passed");
  }
  skip_to(at);
  while (done < into.size() && !ended_) {
    const std::ptrdiff_t n = platform::read(fd_, into.subspan(done));
    if (n < 0) fail();
    if (n == 0) ended_ = true;
    done += static_cast<std::size_t>(n);
    streamAt_ += static_cast<std::size_t>(n);
  }
  return done;
}

void Reader::skip_to(std::uint64_t at) {
  // Returning before the window is emptied keeps passed bytes that it still holds readable.
  if (streamAt_ >= at || ended_) return;
  // The window is the scratch space for what is passed over.
  windowBytes_ = 0;
  while (streamAt_ < at && !ended_) {
    // Stops exactly at `at`, since the bytes from there on belong to the next read.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), at - streamAt_));
    const std::ptrdiff_t n = platform::read(fd_, std::span(window_).first(want));
    if (n < 0) fail();
    if (n == 0) ended_ = true;
    streamAt_ += static_cast<std::size_t>(n);
  }
}

Contents read_all(Reader& reader, std::uint64_t limit) {
  if (reader.positioned()) {
    const auto size = static_cast<std::size_t>(std::min(reader.length(), limit));
    const std::shared_ptr<std::byte[]> bytes = buffer_for(size);
    const std::span<std::byte> all(bytes.get(), size);
    for (std::size_t at = 0; at < size;) {
      const std::size_t n = reader.read(at, all.subspan(at, std::min(kSlice, size - at)));
      if (n == 0) break;
      at += n;
    }
    // The full length is handed on even when the limit cut the bytes short.
    return Contents{bytes, all, reader.length(), false};
  }
  auto buffer = std::make_shared<std::vector<std::byte>>();
  std::uint64_t used = 0;
  while (used < limit) {
    // Doubles from 64 KiB up to the limit: a limit of 100000 gives 65536, then 100000.
    if (used == buffer->size()) {
      buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(
          limit, std::max<std::uint64_t>(std::uint64_t{1} << 16, 2 * used))));
    }
    const std::size_t want = buffer->size() - static_cast<std::size_t>(used);
    const std::size_t got =
        reader.read(used, {buffer->data() + static_cast<std::size_t>(used), want});
    used += got;
    if (got < want) break;
  }
  // The last value tells that the limit was reached, also when the stream ends exactly there.
  return Contents{buffer, {buffer->data(), static_cast<std::size_t>(used)}, used, used == limit};
}

std::optional<Contents> load(const std::string& path, std::string& error, std::uint64_t limit) {
  const std::unique_ptr<Reader> reader = Reader::open(path, error);
  if (!reader) return std::nullopt;
  try {
    return read_all(*reader, limit);
  } catch (const ReadError& e) {
    // The bare reason, without the path that what() puts in front.
    error = e.reason();
  } catch (const std::bad_alloc&) {
    error = "not enough memory to read it";
  }
  return std::nullopt;
}

}  // namespace common::files
