// Test audio made on the spot: real-looking signals, and RIFF/WAVE files of any shape built
// byte by byte (independently of tool/wav.*), so that readers can be tried on what other
// programs write.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fixtures {

// Decaying harmonic notes over soft noise, with a loud, sharp passage in the middle that drives
// the coder to its clamps and wraps.
inline std::vector<std::int16_t> music(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  const double notes[] = {220.0, 277.2, 329.6, 440.0, 554.4, 659.3};
  std::vector<std::int16_t> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t note = (i / 3000 + seed) % 6;
    const double t = static_cast<double>(i % 3000) / 22050.0;
    phase += 6.283185307179586 * notes[note] / 22050.0;
    double v = 9000.0 * std::exp(-4.0 * t) * (std::sin(phase) + 0.5 * std::sin(3 * phase));
    if (i > n / 2 && i < n / 2 + 2000) v = (i / 7 % 2 ? 32000.0 : -32000.0);  // a square burst
    v += noise(rng);
    out[i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}

// Uniformly random samples: sharp everywhere.
inline std::vector<std::int16_t> random_samples(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(any(rng));
  return out;
}

inline void put(std::string& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
}

inline std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id;
  put(c, body.size(), 4);
  c += body;
  if (body.size() % 2) c += '\0';
  return c;
}

struct Format {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t channels = 1;
  std::uint32_t rate = 22050;
  std::uint16_t bits = 16;
  std::uint16_t subtag = 1;  // for extensible
};

inline std::string fmt_chunk(const Format& f) {
  std::string b;
  const std::uint16_t align = static_cast<std::uint16_t>(f.channels * f.bits / 8);
  put(b, f.tag, 2);
  put(b, f.channels, 2);
  put(b, f.rate, 4);
  put(b, std::uint64_t{f.rate} * align, 4);
  put(b, align, 2);
  put(b, f.bits, 2);
  if (f.tag == 0xFFFE) {
    put(b, 22, 2);
    put(b, f.bits, 2);                   // valid bits
    put(b, f.channels == 1 ? 4 : 3, 4);  // channel mask
    put(b, f.subtag, 2);                 // the sub-format GUID
    b += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return chunk("fmt ", b);
}

// A RIFF/WAVE file of the given chunks, its RIFF size set to match.
inline std::string riff(const std::vector<std::string>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) body += c;
  std::string f = "RIFF";
  put(f, body.size(), 4);
  return f + body;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string b;
  for (const auto s : samples) put(b, static_cast<std::uint16_t>(s), 2);
  return b;
}

// The plain 44-byte-header file that adpenc expects.
inline std::string plain_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate = 22050) {
  Format f;
  f.rate = rate;
  return riff({fmt_chunk(f), chunk("data", pcm16(samples))});
}

}  // namespace fixtures
