// The stream: each 16-bit sample is cut to a 9-bit level and coded as a 4-bit difference
// (a sign bit and three magnitude bits) against a running prediction, with a step size that
// adapts through a 38-entry table. Two independent states alternate, one for even samples
// and one for odd, and each byte packs one code of each, even sample in the low nibble. The
// coder tracks exactly what the decoder will reconstruct, so the prediction never drifts.
//
// Speed: a state is a strict chain from one sample to the next, so the coder is bound by the
// chain's latency. Once a state has coded its first sample (step no longer 0), what it does
// with a sample depends only on its step index and on the difference between the sample's
// level and its prediction. A table indexed by both gives the code, the next step index and
// the prediction's error against the level, which shortens the chain to one load and one add.
#include "adpcm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace adp {
namespace {

// A settled state, as seen from the level of the sample it is about to code:
// t = stepIndex * kRow + (level - prediction + kCentre). The difference lies in -511..511, so
// t never leaves the table. Rows are padded by half a cache line's worth of entries so that
// the busy middles of the 38 rows do not all fall into the same few cache sets.
constexpr std::int32_t kRow = 1024 + 32;
constexpr std::int32_t kCentre = 512;
constexpr std::size_t kEntries = static_cast<std::size_t>(kRow) * (kMaxStepIndex + 1);

struct Tables {
  // The next state's row and centred error: stepIndex' * kRow + kCentre - error, where
  // error = prediction' - level before the clamp. Adding the next level minus this level
  // gives the next t directly. Kept apart and small: it is on the chain.
  std::array<std::uint16_t, kEntries> next{};
  std::array<std::uint8_t, kEntries> code{};
  // The error itself, to apply the clamp near the ends of the level range.
  std::array<std::int16_t, kEntries> error{};
};

constexpr Tables make_tables() {
  Tables t;
  for (std::int32_t index = 0; index <= kMaxStepIndex; ++index) {
    for (std::int32_t diff = -kMaxLevel; diff <= kMaxLevel; ++diff) {
      // A prediction and level with this difference whose update cannot clamp, so that the
      // update's result gives the unclamped error.
      const std::int32_t prediction = diff >= 0 ? 0 : kMaxLevel;
      const std::int32_t level = prediction + diff;
      CoderState s{static_cast<std::int16_t>(prediction), index, stepsizeTable[index]};
      const std::uint8_t code = choose_code(s, level);
      update(s, code);
      const std::int32_t error = s.prediction - level;
      const auto at = static_cast<std::size_t>(index * kRow + diff + kCentre);
      t.next[at] = static_cast<std::uint16_t>(s.stepIndex * kRow + kCentre - error);
      t.code[at] = code;
      t.error[at] = static_cast<std::int16_t>(error);
    }
  }
  return t;
}

constexpr Tables kTables = make_tables();

// The prediction moves by at most the magnitude bits taken (never more than the difference)
// plus step / 8 (at most 31), so it can only be clamped where the level lies within 31 of
// either end: below sample -28800 or from 28800 on.
constexpr std::int16_t kNoClampLow = 31 * 128 - 32768;
constexpr std::int16_t kNoClampHigh = 481 * 128 - 32768 - 1;

// Samples are prepared a block at a time, in loops the compiler can vectorise.
constexpr std::size_t kBlockBytes = 2048;

struct Block {
  std::int16_t sample[2 * kBlockBytes + 2];  // the block's samples and the next pair
  std::uint32_t rise[2 * kBlockBytes];       // level of sample n + 2 minus that of sample n
  bool inner = false;                        // no level is within reach of a clamp
};

// Loads 2 * bytes + 2 samples from firstSample on.
void load_block(Block& b, std::span<const std::byte> src, std::size_t firstSample,
                std::size_t bytes) noexcept {
  const std::size_t count = 2 * bytes + 2;
  const std::size_t firstByte = 2 * firstSample;
  std::size_t inside = 0;  // samples lying wholly inside src
  if (firstByte < src.size()) inside = std::min(count, (src.size() - firstByte) / 2);
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (inside > 0) std::memcpy(b.sample, src.data() + firstByte, 2 * inside);
    i = inside;
  }
  for (; i < count; ++i) b.sample[i] = sample_at(src, firstSample + i);
  std::int16_t low = 0;
  std::int16_t high = 0;
  for (i = 0; i < 2 * bytes; ++i) {
    low = std::min(low, b.sample[i]);
    high = std::max(high, b.sample[i]);
    b.rise[i] = static_cast<std::uint32_t>(level_of(b.sample[i + 2]) - level_of(b.sample[i]));
  }
  b.inner = low >= kNoClampLow && high <= kNoClampHigh;
}

std::uint32_t settled_t(const CoderState& s, std::int32_t level) noexcept {
  return static_cast<std::uint32_t>(s.stepIndex * kRow + level - s.prediction + kCentre);
}

CoderState state_of(std::uint32_t t, std::int32_t level) noexcept {
  const auto index = static_cast<std::int32_t>(t / kRow);
  const std::int32_t prediction = level - (static_cast<std::int32_t>(t % kRow) - kCentre);
  return {static_cast<std::int16_t>(prediction), index, stepsizeTable[index]};
}

// The index stays unsigned so that it needs no widening on the chain; the level rise wraps in
// the addition and the sum is back in range.
inline void step_inner(std::uint32_t& t, std::uint32_t rise) noexcept {
  t = kTables.next[t] + rise;
}

// The same where the prediction may have to be held at 0 or 511.
inline void step_edge(std::uint32_t& t, std::int32_t level, std::int32_t nextLevel) noexcept {
  const std::uint32_t next = kTables.next[t];
  const std::int32_t prediction = level + kTables.error[t];
  t = next + static_cast<std::uint32_t>(nextLevel - level);
  if (static_cast<std::uint32_t>(prediction) > static_cast<std::uint32_t>(kMaxLevel)) {
    const std::int32_t held = prediction < 0 ? 0 : kMaxLevel;
    t = next / kRow * kRow + static_cast<std::uint32_t>(kCentre + nextLevel - held);
  }
}

}  // namespace

void encode_from(std::span<std::uint8_t> dst, std::span<const std::byte> src, std::size_t first,
                 CoderState& a, CoderState& b) noexcept {
  std::size_t k = 0;
  // A fresh state's first code does not follow the table: code it the plain way.
  while (k < dst.size() && (a.step == 0 || b.step == 0)) {
    const std::uint8_t lo = encode_sample(a, sample_at(src, 2 * (first + k)));
    const std::uint8_t hi = encode_sample(b, sample_at(src, 2 * (first + k) + 1));
    dst[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (k == dst.size()) return;

  Block block;
  std::uint32_t ta = settled_t(a, level_of(sample_at(src, 2 * (first + k))));
  std::uint32_t tb = settled_t(b, level_of(sample_at(src, 2 * (first + k) + 1)));
  std::int32_t lastA = 0;
  std::int32_t lastB = 0;
  while (k < dst.size()) {
    const std::size_t n = std::min(kBlockBytes, dst.size() - k);
    load_block(block, src, 2 * (first + k), n);
    std::uint8_t* out = dst.data() + k;
    if (block.inner) {
      for (std::size_t j = 0; j < n; ++j) {
        out[j] = static_cast<std::uint8_t>(kTables.code[ta] | kTables.code[tb] << 4);
        step_inner(ta, block.rise[2 * j]);
        step_inner(tb, block.rise[2 * j + 1]);
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        out[j] = static_cast<std::uint8_t>(kTables.code[ta] | kTables.code[tb] << 4);
        const std::int16_t* l = block.sample + 2 * j;
        step_edge(ta, level_of(l[0]), level_of(l[2]));
        step_edge(tb, level_of(l[1]), level_of(l[3]));
      }
    }
    k += n;
    lastA = level_of(block.sample[2 * n]);
    lastB = level_of(block.sample[2 * n + 1]);
  }
  a = state_of(ta, lastA);
  b = state_of(tb, lastB);
}

void encode(std::span<std::uint8_t> dst, std::span<const std::byte> src) noexcept {
  CoderState a;
  CoderState b;
  encode_from(dst, src, 0, a, b);
}

}  // namespace adp
