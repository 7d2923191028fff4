#include "job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "adpcm.h"

namespace adp {

namespace {

// The one copy of the layout rule; `coder` is encode or anything with its contract.
template <class CoderFn>
void convert_with(std::span<std::uint8_t> file, std::span<const std::byte> data, CoderFn&& coder) {
  const std::size_t pairs = data.size() / 2 + data.size() % 2;
  const std::size_t coded = std::min(file.size(), pairs);
  coder(file.first(coded), data);
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(coded), file.end(), std::uint8_t{0});
}

}  // namespace

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data) noexcept {
  convert_with(file, data, [](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
    encode(dst, src);
  });
}

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                 const Coder& coder) {
  convert_with(file, data, coder);
}

std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source) {
  return adp_convert_source(source, [](std::span<std::uint8_t> dst,
                                       std::span<const std::byte> src) { encode(dst, src); });
}

std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source,
                                             const Coder& coder) {
  const Layout layout = layout_for(source.size());
  std::vector<std::uint8_t> file(layout.fileBytes);
  adp_convert(file,
              source.subspan(std::min<std::size_t>(source.size(), kHeaderBytes), layout.dataBytes),
              coder);
  return file;
}

namespace {

// A buffer that is not zero-filled: the read overwrites it, so its pages are touched once.
struct Buffer {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
  std::span<const std::byte> view() const { return {bytes.get(), size}; }
};

// Reads the data after the header of a source that can be positioned. Returns its length and
// the data, or nothing on a read error. A file that shrinks while it is read yields less data.
std::optional<std::pair<std::uint64_t, Buffer>> read_positioned(int fd, std::uint64_t length) {
  const Layout layout = layout_for(length);
  Buffer data{std::unique_ptr<std::byte[]>(new std::byte[layout.dataBytes]), 0};
  while (data.size < layout.dataBytes) {
    const ssize_t n = ::pread(fd, data.bytes.get() + data.size, layout.dataBytes - data.size,
                              static_cast<off_t>(kHeaderBytes + data.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.size += static_cast<std::size_t>(n);
  }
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
      std::unique_ptr<std::byte[]> bigger(new std::byte[grown]);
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

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

int fail(const char* what, const char* name) {
  std::printf("%s %s\n", what, name);
  return -1;
}

}  // namespace

int adp_encode(const char* source, const char* tag) {
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("can't open", source);

  std::optional<std::pair<std::uint64_t, Buffer>> read;
  struct stat st {};
  if (::fstat(in, &st) == 0 && !S_ISDIR(st.st_mode)) {
    const off_t end = ::lseek(in, 0, SEEK_END);
    if (end >= 0) {
      read = read_positioned(in, static_cast<std::uint64_t>(end));
    } else if (errno == ESPIPE) {
      read = read_stream(in);
    }
  }
  ::close(in);
  if (!read) return fail("can't read", source);

  const auto& [length, data] = *read;
  const Layout layout = layout_for(length);
  std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[layout.fileBytes]);
  const std::span<std::uint8_t> coded{file.get(), layout.fileBytes};
  adp_convert(coded, data.view());

  const std::string name = std::string(tag) + ".dat";
  const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail("can't open", tag);
  const bool written = write_all(out, coded);
  if (::close(out) != 0 || !written) {
    ::unlink(name.c_str());
    return fail("can't write", tag);
  }
  return 0;
}

}  // namespace adp
