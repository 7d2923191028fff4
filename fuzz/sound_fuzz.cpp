// Arbitrary bytes through encode's reading of a sound file (read_sound: libsndfile, the mix or
// the channel taken, libsoxr, the gain, the rounding to 16 bits), from a file in memory. The
// last byte also picks the reading options. The reading must end in a Reading or a reason,
// never a crash; what it hands over must agree with what it counts.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "adptool/input.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// One file in memory for every run, rewritten each time: read_sound opens it by its name.
int memory_file() {
  static const int fd = ::memfd_create("sound", MFD_CLOEXEC);
  check(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const int fd = memory_file();
  check(::ftruncate(fd, 0) == 0);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, bytes + at, size - at, static_cast<off_t>(at));
    check(n > 0);
    at += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  const unsigned pick = size ? bytes[size - 1] : 0;
  adptool::ReadOptions options;
  static constexpr std::uint32_t kRates[] = {0, 0, 8000, 22050};
  options.rate = kRates[pick & 3];
  options.channel = pick >> 2 & 3;  // 3 is past most sources' channels: a refusal
  options.normalize = (pick & 0x10) != 0;
  options.gainDb = (pick & 0x20) ? 12 : 0;
  const std::uint64_t stopAfter = (pick & 0x40) ? 3 : ~std::uint64_t{0};

  std::uint64_t delivered = 0;
  std::uint64_t blocks = 0;
  const adptool::Sink sink = [&](std::span<const std::int16_t> block) {
    check(!block.empty());
    delivered += block.size();
    return ++blocks < stopAfter;
  };
  std::string why;
  const auto r = adptool::read_sound(path, options, sink, {}, why);
  if (!r) {
    check(!why.empty());
    return 0;
  }
  check(r->samples == delivered && r->samples <= adptool::kMaxSamples);
  check(r->clipped <= r->samples);
  check(r->peak >= 0 && r->peak <= 1);
  check(r->channels >= 1 && r->sourceRate >= 1);
  check(options.rate == 0 || r->rate == options.rate);
  check(std::isfinite(r->gainDb));
  check(!adptool::describe(*r).empty());
  return 0;
}
