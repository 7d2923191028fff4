/*
 * Turns coded bytes back into levels by stepping two states kept in the caller's Decoder, a on
 * each low nibble and b on each high one, so a stream can be decoded in successive pieces.
 */
#include <adp/decode.h>

#include <algorithm>

ADP_BEGIN_NAMESPACE

std::size_t decode(Decoder& d, std::span<const std::uint8_t> codes, std::span<std::int16_t> levels,
                   std::span<UpdateEvents> events, std::span<std::uint8_t> steps) noexcept {
  // The shortest buffer sets the byte count, so 10 codes with room for 7 levels decode 3 bytes and
  // leave the last slot untouched.
  std::size_t n = std::min(codes.size(), levels.size() / 2);
  if (!events.empty()) n = std::min(n, events.size() / 2);
  if (!steps.empty()) n = std::min(n, steps.size() / 2);
  for (std::size_t k = 0; k < n; ++k) {
    const UpdateEvents lo = update(d.a, static_cast<std::uint8_t>(codes[k] & 0x0F));
    const UpdateEvents hi = update(d.b, static_cast<std::uint8_t>(codes[k] >> 4));
    levels[2 * k] = d.a.prediction;
    levels[2 * k + 1] = d.b.prediction;
    if (!events.empty()) {
      events[2 * k] = lo;
      events[2 * k + 1] = hi;
    }
    if (!steps.empty()) {
      steps[2 * k] = static_cast<std::uint8_t>(d.a.stepIndex);
      steps[2 * k + 1] = static_cast<std::uint8_t>(d.b.stepIndex);
    }
  }
  // Counts levels, so the codes consumed are half of it.
  return 2 * n;
}

std::size_t decode(Decoder& d, std::span<const std::uint8_t> codes, std::span<std::int16_t> levels,
                   std::span<UpdateEvents> events) noexcept {
  return decode(d, codes, levels, events, {});
}

std::vector<std::int16_t> decode(std::span<const std::uint8_t> codes) {
  std::vector<std::int16_t> levels(2 * codes.size());
  Decoder d;
  // Two levels per code are allocated, so nothing is cut short and the count can be ignored.
  decode(d, codes, levels);
  return levels;
}

ADP_END_NAMESPACE
