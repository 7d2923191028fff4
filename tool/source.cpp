#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "layout.h"
#include "threads.h"

namespace adp {

namespace {

// Reads bytes [from, to) of the data into `into`; returns how many it read before the end of
// the file, or -1 on a read error.
std::int64_t read_range(int fd, std::byte* into, std::size_t from, std::size_t to) {
  std::size_t at = from;
  while (at < to) {
    const ssize_t n = ::pread(fd, into + at, to - at, static_cast<off_t>(kHeaderBytes + at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(at - from);
}

// Reads the whole data in slices on several threads: copying out of the page cache, and the
// kernel clearing the fresh pages first, then run in parallel. False if any slice came up
// short or failed, and the data is then to be read again in one piece.
bool read_in_slices(int fd, std::byte* into, std::size_t size, unsigned threads) {
  const std::size_t slice = (size / threads + (1 << 21) - 1) / (1 << 21) * (1 << 21);
  std::atomic<bool> whole{true};
  auto read_slice = [&, fd, into](std::size_t from) {
    const std::size_t to = std::min(size, from + slice);
    if (read_range(fd, into, from, to) != static_cast<std::int64_t>(to - from)) whole = false;
  };
  std::vector<std::thread> helpers;
  std::size_t from = slice;
  try {
    for (; from < size; from += slice) helpers.emplace_back(read_slice, from);
  } catch (const std::system_error&) {
    for (; from < size; from += slice) read_slice(from);
  }
  read_slice(0);
  for (std::thread& t : helpers) t.join();
  return whole;
}

// Reads the data after the header of a source that can be positioned. Returns its length and
// the data, or nothing on a read error or when memory for the data cannot be had. A file that
// shrinks while it is read yields less data.
std::optional<std::pair<std::uint64_t, Buffer>> read_positioned(int fd, std::uint64_t length) {
  const Layout layout = layout_for(length);
  Buffer data{new_area(layout.dataBytes), 0};
  if (!data.bytes) return std::nullopt;
  const unsigned threads = coder_threads(layout.dataBytes);
  if (threads > 1 && read_in_slices(fd, data.bytes.get(), layout.dataBytes, threads)) {
    data.size = layout.dataBytes;
    return std::pair{length, std::move(data)};
  }
  const std::int64_t n = read_range(fd, data.bytes.get(), 0, layout.dataBytes);
  if (n < 0) return std::nullopt;
  data.size = static_cast<std::size_t>(n);
  return std::pair{length, std::move(data)};
}

// Reads one read's worth into `into`; returns the count, 0 at the end, -1 on an error.
ssize_t read_some(int fd, std::byte* into, std::size_t want) {
  for (;;) {
    const ssize_t n = ::read(fd, into, want);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads a stream (a pipe, a terminal) to its end, or until it is longer than the cap counts,
// and takes its length to be the number of bytes it gave, as for a file of that length.
std::optional<std::pair<std::uint64_t, Buffer>> read_stream(int fd) {
  std::byte header[kHeaderBytes];
  std::size_t headerBytes = 0;
  while (headerBytes < kHeaderBytes) {
    const ssize_t n = read_some(fd, header + headerBytes, kHeaderBytes - headerBytes);
    if (n < 0) return std::nullopt;
    if (n == 0) return std::pair{std::uint64_t{headerBytes}, Buffer{}};
    headerBytes += static_cast<std::size_t>(n);
  }
  Buffer data;
  std::size_t capacity = 0;
  for (;;) {
    if (data.size == capacity) {
      if (capacity == kSourceCap) break;
      const std::size_t grown =
          std::min<std::size_t>(kSourceCap, std::max<std::size_t>(capacity * 2, 1 << 20));
      Area bigger = new_area(grown);
      if (!bigger) return std::nullopt;
      std::copy_n(data.bytes.get(), data.size, bigger.get());
      data.bytes = std::move(bigger);
      capacity = grown;
    }
    const ssize_t n = read_some(fd, data.bytes.get() + data.size, capacity - data.size);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.size += static_cast<std::size_t>(n);
  }
  return std::pair{kHeaderBytes + data.size, std::move(data)};
}

}  // namespace

std::optional<Source> read_source(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  std::optional<std::pair<std::uint64_t, Buffer>> read;
  if (end >= 0) {
    read = read_positioned(fd, static_cast<std::uint64_t>(end));
  } else if (errno == ESPIPE) {
    read = read_stream(fd);
  }
  if (!read) return std::nullopt;
  return Source{read->first, std::move(read->second)};
}

}  // namespace adp
