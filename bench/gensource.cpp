// gensource: writes a 16-bit mono WAVE file of a given size with music-like content (a few
// voices of decaying harmonic notes over soft noise), the same bytes on every run. Used for
// the demo, the benchmarks and tests that want audio without shipping any.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Low byte first whatever the host's byte order, as WAVE fields need.
void put32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BYTES OUT.wav\n", argc > 0 ? argv[0] : "gensource");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long total = std::strtoull(argv[1], &end, 10);
  // An empty argument leaves end where it began, and 10k leaves it on the k; 44 is the header's
  // size, so a total of 44 gives no samples.
  if (end == argv[1] || *end != '\0' || total < 44) {
    std::fprintf(stderr, "gensource: BYTES must be a whole number of at least 44\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const std::uint64_t data = total - 44;
  const std::uint32_t rate = 22050;
  std::vector<unsigned char> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out the file's first 8 bytes, hence data + 36; past 32 bits both size
  // fields stay at their maximum while the loop still runs to the full length.
  put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(data + 36, 0xFFFFFFFFu)));
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  put16(h, 1);
  put16(h, 1);
  put32(h, rate);
  put32(h, rate * 2);
  put16(h, 2);
  put16(h, 16);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(data, 0xFFFFFFFFu)));
  std::fwrite(h.data(), 1, h.size(), f);

  // Notes of a pentatonic scale, each voice changing note at its own pace.
  const double scale[] = {220.0, 246.9, 277.2, 329.6, 370.0, 440.0, 493.9, 554.4, 659.3};
  const double kTwoPi = 6.283185307179586;
  std::uint32_t noise = 12345;
  double phase[3] = {0, 0, 0};
  std::vector<unsigned char> out;
  out.reserve(1 << 16);
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < data; ++n) {
    double v = 0;
    for (std::uint64_t voice = 0; voice < 3; ++voice) {
      const std::uint64_t len = static_cast<std::uint64_t>(rate) * (voice + 2) / 4;
      const std::uint64_t note = n / len;
      const double t = static_cast<double>(n % len) / rate;
      // The steps through the scale are 5, 8 and 11, none sharing a factor with 9, so each voice
      // visits all nine notes before repeating: voice 0 takes 0, 5, 1, 6.
      const double freq = scale[(note * (voice * 3 + 5) + voice) % 9] / (voice == 2 ? 2.0 : 1.0);
      // Summed step by step, so that a new frequency does not make the phase jump.
      phase[voice] += kTwoPi * freq / rate;
      const double env = std::exp(-3.0 * t) * std::min(1.0, t * 200.0);
      v += env * (std::sin(phase[voice]) + 0.4 * std::sin(2 * phase[voice]) +
                  0.2 * std::sin(3 * phase[voice]));
    }
    // Unsigned wrap-around keeps the sequence repeatable; the top 16 bits, centred and scaled, add
    // at most about 328.
    noise = noise * 1664525u + 1013904223u;
    v = v * 6000.0 + (static_cast<double>(noise >> 16) - 32768.0) * 0.01;
    // The sum can't pass 3 * 1.6 * 6000 + 328 = 29128; the clamp protects the 16-bit cast should
    // voices or gains grow.
    const long s = std::lround(std::max(-32768.0, std::min(32767.0, v)));
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out.push_back(static_cast<unsigned char>(u & 0xFF));
    // An odd data size ends on a lone low byte: 3 bytes are one sample and half the next.
    if (++written < data) {
      out.push_back(static_cast<unsigned char>(u >> 8));
      ++written;
    }
    if (out.size() >= (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), f);
  if (std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
