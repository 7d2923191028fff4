// search_long: the searching coder on one long source, as a program would run it: the source
// is mapped rather than copied, the coded file is written into a mapped output file, and the
// figures are the wall time, the times real time for 22050 Hz audio, the greedy coder's time
// on the same mapping, and the memory: the peak resident set (what /usr/bin/time -f %M
// reports, mapped source and output pages included) and the peak of the anonymous part alone,
// which is the search's own memory.
//
//   search_long [--search N] [--threads N] SRC.wav OUT.dat
#include <adp/adpcm.h>
#include <adp/file.h>
#include <adp/search.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// A field of /proc/self/status in KiB (VmHWM, RssAnon).
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

void* map_file(const char* path, std::size_t size, bool write) {
  const int fd = write ? open(path, O_RDWR | O_CREAT | O_TRUNC, 0644) : open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  if (write && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, size, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

int main(int argc, char** argv) {
  adp::SearchOptions options;
  options.threads = std::thread::hardware_concurrency();
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (std::strcmp(argv[first], "--search") == 0) {
      options.width = std::strtoul(argv[first + 1], nullptr, 10);
    } else if (std::strcmp(argv[first], "--threads") == 0) {
      options.threads = static_cast<unsigned>(std::strtoul(argv[first + 1], nullptr, 10));
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: search_long [--search N] [--threads N] SRC.wav OUT.dat\n");
    return 2;
  }
  struct stat st {};
  if (stat(argv[first], &st) != 0) {
    std::perror(argv[first]);
    return 1;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  const adp::Layout layout = adp::layout_for(length);
  const auto* source = static_cast<const std::byte*>(map_file(argv[first], length, false));
  auto* file = static_cast<std::uint8_t*>(map_file(argv[first + 1], layout.fileBytes, true));
  if (source == nullptr || file == nullptr) {
    std::perror("search_long: mmap");
    return 1;
  }
  const std::span<const std::byte> whole(source, length);
  const auto data =
      whole.subspan(std::min<std::size_t>(length, adp::kHeaderBytes), layout.dataBytes);
  const std::span<std::uint8_t> out(file, layout.fileBytes);

  // The anonymous part of the resident set, sampled while the search runs.
  std::atomic<bool> done{false};
  std::atomic<long> peakAnon{status_kib("RssAnon")};
  std::thread watch([&] {
    while (!done) {
      const long now = status_kib("RssAnon");
      if (now > peakAnon) peakAnon = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  adp::convert(out, data, 1);
  const auto t1 = Clock::now();
  adp::SearchReport report;
  adp::convert(out, data, [&](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
    report = adp::search_encode(dst, src, options);
  });
  const auto t2 = Clock::now();
  done = true;
  watch.join();

  const double greedy = std::chrono::duration<double>(t1 - t0).count();
  const double search = std::chrono::duration<double>(t2 - t1).count();
  const double audio = static_cast<double>(data.size() / 2) / 22050.0;
  std::printf(
      "%zu bytes, %u threads, width %zu: search %.2f s (%.0f x real time, %.0f x the greedy "
      "coder's one-thread "
      "%.3f s); peak resident %ld KiB, peak anonymous %ld KiB; forced fixes %zu, full tails %zu, "
      "repaired segments %zu, greedy states %zu\n",
      length, options.threads, options.width, search, audio / search, search / greedy, greedy,
      status_kib("VmHWM"), peakAnon.load(), report.forcedFixes, report.fullTails,
      report.repairedSegments, report.greedyStates);
  return 0;
}
