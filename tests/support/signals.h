// Test signals, made at test time: random bytes, music-like tones, and the extremes.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace signals {

// Little-endian bytes of a run of samples.
inline std::vector<std::uint8_t> to_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (const std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Decaying harmonic notes over soft noise, at 22050 Hz: what a short recording looks like.
inline std::vector<std::int16_t> music(std::size_t n, std::uint32_t seed, double gain = 8000) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 60.0);
  std::uniform_real_distribution<double> pitch(80.0, 1200.0);
  std::vector<std::int16_t> out(n);
  double f = pitch(rng);
  double phase = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i - start > 4000 && rng() % 3000 == 0) {
      f = pitch(rng);
      start = i;
    }
    const double t = static_cast<double>(i - start) / 22050.0;
    phase += 6.283185307179586 * f / 22050.0;
    const double v =
        gain * std::exp(-4.0 * t) *
            (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)) +
        noise(rng);
    out[i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return out;
}

}  // namespace signals
