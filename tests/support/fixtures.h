// Test audio made on the spot: music with a sharp passage, and RIFF/WAVE files of any shape built
// byte by byte (independently of tool/wav.*), so that readers can be tried on what other
// programs write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signals.h"

namespace fixtures {

// Music-like audio with a loud, sharp passage in the middle (a full-scale square wave) that
// drives the coder to its clamps and wraps.
inline std::vector<std::int16_t> song(std::size_t n, std::uint32_t seed) {
  std::vector<std::int16_t> out = signals::music(n, seed);
  for (std::size_t i = n / 2; i < n && i < n / 2 + 2000; ++i) {
    out[i] = static_cast<std::int16_t>(i / 7 % 2 ? 32000 : -32000);
  }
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
