// A plain model of the decoder, written from docs/format.md like model.h and sharing
// no code with encoder/: it replays each code into a state, literally, and notes when the 8-bit
// increment wrapped, when the prediction was clamped and where each step index went.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"

namespace model {

struct Decoded {
  std::vector<int> levels;  // the prediction after each sample
  std::vector<bool> wrapped;
  std::vector<bool> clamped;
  std::vector<int> steps;  // the step index of the state that decoded each sample, after it
};

inline int decode_one(State& s, int code, bool& wrapped, bool& clamped) {
  wrapped = false;
  unsigned char increment = static_cast<unsigned char>(s.step >> 3);
  auto add = [&](int part) {
    const int sum = increment + part;
    if (sum > 255) wrapped = true;
    increment = static_cast<unsigned char>(sum);
  };
  if (code & 4) add(s.step);
  if (code & 2) add(s.step >> 1);
  if (code & 1) add(s.step >> 2);
  int p = (code & 8) ? s.prediction - increment : s.prediction + increment;
  clamped = p > 511 || p < 0;
  s.prediction = p > 511 ? 511 : p < 0 ? 0 : p;
  s.stepIndex += kIndex[code];
  if (s.stepIndex < 0) s.stepIndex = 0;
  if (s.stepIndex > 37) s.stepIndex = 37;
  s.step = kStep[s.stepIndex];
  return s.prediction;
}

inline Decoded decode_bytes(const std::vector<std::uint8_t>& bytes) {
  Decoded d;
  State a, b;
  for (const std::uint8_t byte : bytes) {
    for (int half = 0; half < 2; ++half) {
      bool wrapped = false;
      bool clamped = false;
      const int code = half == 0 ? byte & 0x0F : byte >> 4;
      d.levels.push_back(decode_one(half == 0 ? a : b, code, wrapped, clamped));
      d.wrapped.push_back(wrapped);
      d.clamped.push_back(clamped);
      d.steps.push_back((half == 0 ? a : b).stepIndex);
    }
  }
  return d;
}

}  // namespace model
