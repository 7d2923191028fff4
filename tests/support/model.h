// A plain, step-by-step model of the coder, written from docs/format.md and kept
// deliberately naive (no shared code with encoder/), so that the real coder can be checked
// against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

inline constexpr int kIndex[16] = {-1, -1, -1, -1, 1, 1, 2, 4, -1, -1, -1, -1, 1, 1, 2, 4};
inline constexpr int kStep[38] = {7,  8,  8,   9,   10,  11,  12,  13,  14,  15,  16,  18, 20,
                                  22, 24, 28,  30,  32,  36,  40,  44,  48,  46,  60,  64, 72,
                                  88, 96, 104, 116, 124, 140, 156, 172, 192, 208, 232, 252};

struct State {
  int prediction = 0;
  int stepIndex = 0;
  int step = 0;
};

// Codes one sample, literally as described: the step halves in place and the 8-bit increment
// wraps after every addition.
inline int code_one(State& s, int sample) {
  const int level = (sample + 32768) >> 7;
  int diff = level - s.prediction;
  int sign = 0;
  if (diff < 0) {
    sign = 8;
    diff = -diff;
  }
  int code = 0;
  unsigned char increment = static_cast<unsigned char>(s.step >> 3);
  if (diff >= s.step) {
    code = 4;
    diff -= s.step;
    increment = static_cast<unsigned char>(increment + s.step);
  }
  s.step >>= 1;
  if (diff >= s.step) {
    code |= 2;
    diff -= s.step;
    increment = static_cast<unsigned char>(increment + s.step);
  }
  s.step >>= 1;
  if (diff >= s.step) {
    code |= 1;
    increment = static_cast<unsigned char>(increment + s.step);
  }
  short p = static_cast<short>(sign ? s.prediction - increment : s.prediction + increment);
  if (p > 511) {
    p = 511;
  } else if (p < 0) {
    p = 0;
  }
  s.prediction = p;
  code |= sign;
  s.stepIndex += kIndex[code];
  if (s.stepIndex < 0) s.stepIndex = 0;
  if (s.stepIndex > 37) s.stepIndex = 37;
  s.step = kStep[s.stepIndex];
  return code & 0x0F;
}

// The model's loop over a sample area: `count` bytes were read, and ceil(count / 2) coded
// bytes come out, each from four bytes of the area (zero beyond what it holds).
inline std::vector<std::uint8_t> encode_area(const std::vector<std::uint8_t>& area, int count) {
  auto byte_at = [&](std::size_t i) -> unsigned { return i < area.size() ? area[i] : 0u; };
  auto sample = [&](std::size_t n) {
    return static_cast<int>(static_cast<short>(byte_at(2 * n) | byte_at(2 * n + 1) << 8));
  };
  State a, b;
  std::vector<std::uint8_t> out;
  for (int i = 0, k = 0; i < count; i += 2, ++k) {
    const int lo = code_one(a, sample(2 * static_cast<std::size_t>(k)));
    const int hi = code_one(b, sample(2 * static_cast<std::size_t>(k) + 1));
    out.push_back(static_cast<std::uint8_t>(((hi << 4) & 0xF0) | (lo & 0x0F)));
  }
  return out;
}

// The model's coded file for a source held in memory, as docs/format.md describes it: the
// length is measured and capped, up to that many bytes are read from byte 44 on, and the first
// length / 4 + 10 bytes of the code area (zero where nothing was coded) are written.
inline std::vector<std::uint8_t> model_file(const std::vector<std::uint8_t>& source) {
  const std::size_t cap = 209'715'200;
  const std::size_t length = source.size() < cap ? source.size() : cap;
  std::size_t count = source.size() > 44 ? source.size() - 44 : 0;
  if (count > length) count = length;
  const std::vector<std::uint8_t> area(
      source.begin() + (count ? 44 : 0),
      source.begin() + (count ? 44 : 0) + static_cast<std::ptrdiff_t>(count));
  const std::vector<std::uint8_t> coded = encode_area(area, static_cast<int>(count));
  std::vector<std::uint8_t> file(length / 4 + 10, 0);
  for (std::size_t i = 0; i < file.size() && i < coded.size(); ++i) file[i] = coded[i];
  return file;
}

}  // namespace model
