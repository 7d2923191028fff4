#include "job.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adpcm.h"
#include "files.h"

namespace adp {

unsigned coder_threads(std::size_t dataBytes, const char* cap, unsigned hardware) noexcept {
  if (dataBytes < kParallelBytes) return 1;
  unsigned threads = std::max(hardware, 1u);
  if (cap != nullptr && *cap >= '0' && *cap <= '9') {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(cap, &end, 10);
    if (*end == '\0' && errno == 0 && value >= 1)
      threads = static_cast<unsigned>(std::min<unsigned long>(threads, value));
  }
  return threads;
}

namespace {

// The processors this process may run on: under taskset or a CPU set that is fewer than the
// machine has, and more threads than that only queue behind each other.
unsigned usable_cpus() noexcept {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned coder_threads(std::size_t dataBytes) noexcept {
  return coder_threads(dataBytes, std::getenv("ADPENC_THREADS"), usable_cpus());
}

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

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                 unsigned threads) noexcept {
  convert_with(file, data, [threads](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
    encode_parallel(dst, src, threads);
  });
}

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data) noexcept {
  adp_convert(file, data, coder_threads(data.size()));
}

void adp_convert(std::span<std::uint8_t> file, std::span<const std::byte> data,
                 const Coder& coder) {
  convert_with(file, data, coder);
}

std::span<const std::byte> source_data(std::span<const std::byte> source) noexcept {
  return source.subspan(std::min<std::size_t>(source.size(), kHeaderBytes),
                        layout_for(source.size()).dataBytes);
}

std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source) {
  std::vector<std::uint8_t> file(layout_for(source.size()).fileBytes);
  adp_convert(file, source_data(source));
  return file;
}

std::vector<std::uint8_t> adp_convert_source(std::span<const std::byte> source,
                                             const Coder& coder) {
  std::vector<std::uint8_t> file(layout_for(source.size()).fileBytes);
  adp_convert(file, source_data(source), coder);
  return file;
}

namespace {

// Working areas are not zero-filled by us: the read overwrites the data area and the coder
// every byte of the coded one. Large areas come straight from the kernel and ask for huge
// pages, since faulting a few hundred megabytes in 4 KB pages costs more than coding them.
struct AreaFree {
  void* base = nullptr;  // the mapping, or null for an area from new[]
  std::size_t length = 0;
  void operator()(std::byte* p) const noexcept {
#if defined(__linux__)
    if (base != nullptr) {
      ::munmap(base, length);
      return;
    }
#endif
    delete[] p;
  }
};
using Area = std::unique_ptr<std::byte[], AreaFree>;

Area new_area(std::size_t size) {
#if defined(__linux__)
  constexpr std::size_t kHuge = 2 << 20;
  if (size >= kHuge) {
    const std::size_t length = (size + 2 * kHuge - 1) / kHuge * kHuge;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base != MAP_FAILED) {
      const auto at = (reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge;
      auto* start = reinterpret_cast<std::byte*>(at);
      ::madvise(start, length - (at - reinterpret_cast<std::uintptr_t>(base)), MADV_HUGEPAGE);
      return Area(start, AreaFree{base, length});
    }
  }
#endif
  return Area(new (std::nothrow) std::byte[size]);
}

struct Buffer {
  Area bytes;
  std::size_t size = 0;
  std::span<const std::byte> view() const { return {bytes.get(), size}; }
};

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
  const Area file = new_area(layout.fileBytes);
  if (!file) return fail("can't write", tag);
  const std::span<std::uint8_t> coded{reinterpret_cast<std::uint8_t*>(file.get()),
                                      layout.fileBytes};
  adp_convert(coded, data.view());

  const std::string name = std::string(tag) + ".dat";
  const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail("can't open", tag);
  const bool written = files::write_all(out, std::as_bytes(coded));
  if (::close(out) != 0 || !written) {
    ::unlink(name.c_str());
    return fail("can't write", tag);
  }
  return 0;
}

}  // namespace adp
