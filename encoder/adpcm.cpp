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
// The level rises are worked out a block at a time beforehand, and two stretches of the
// stream can be coded at once (encode_from_two), so that four chains keep the processor busy.
#include <adp/adpcm.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "engine.h"
#include "internal.h"

ADP_BEGIN_NAMESPACE

namespace {

// A stretch of the stream to code: bytes first, first + 1, ... into dst, from states a and b,
// which are left as they are after its last byte.
struct Stretch {
  std::span<std::uint8_t> dst;
  std::size_t first = 0;
  CoderState a;
  CoderState b;
};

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
  std::int16_t rise[2 * kBlockBytes];        // level of sample n + 2 minus that of sample n
  bool inner = false;                        // no level is within reach of a clamp
  std::int16_t sample[2 * kBlockBytes + 2];  // the samples, filled only when not inner
};

// Little-endian samples at p, as the host holds them.
inline std::int16_t load_sample(const std::byte* p, std::size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::int16_t v;
    std::memcpy(&v, p + 2 * n, 2);
    return v;
  } else {
    return static_cast<std::int16_t>(std::to_integer<std::uint16_t>(p[2 * n]) |
                                     std::to_integer<std::uint16_t>(p[2 * n + 1]) << 8);
  }
}

// The rises and the clamp check for the 2 * bytes + 2 samples at p; true if inner. Levels
// stay in 16-bit lanes.
bool prepare(Block& b, const std::byte* p, std::size_t bytes) noexcept {
  std::int16_t low = 0;
  std::int16_t high = 0;
  for (std::size_t i = 0; i < 2 * bytes; ++i) {
    const std::int16_t s = load_sample(p, i);
    low = std::min(low, s);
    high = std::max(high, s);
    b.rise[i] = static_cast<std::int16_t>(level_of(load_sample(p, i + 2)) - level_of(s));
  }
  return low >= kNoClampLow && high <= kNoClampHigh;
}

// Prepares the bytes' 2 * bytes samples from firstSample on, and the pair after them.
void load_block(Block& b, std::span<const std::byte> src, std::size_t firstSample,
                std::size_t bytes) noexcept {
  const std::size_t count = 2 * bytes + 2;
  const std::size_t firstByte = 2 * firstSample;
  if (firstByte <= src.size() && src.size() - firstByte >= 2 * count) {
    const std::byte* p = src.data() + firstByte;
    b.inner = prepare(b, p, bytes);
    if (!b.inner) {
      for (std::size_t i = 0; i < count; ++i) b.sample[i] = load_sample(p, i);
    }
    return;
  }
  // The end of the data: samples past it are silence, at most one of them partly inside.
  std::size_t inside = 0;
  if (firstByte < src.size()) inside = std::min(count, (src.size() - firstByte) / 2);
  for (std::size_t i = 0; i < inside; ++i) b.sample[i] = load_sample(src.data() + firstByte, i);
  if (inside < count) {
    b.sample[inside] = sample_at(src, firstSample + inside);
    std::fill(b.sample + inside + 1, b.sample + count, std::int16_t{0});
  }
  b.inner = prepare(b, reinterpret_cast<const std::byte*>(b.sample), bytes);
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
inline void step_inner(std::uint32_t& t, std::int16_t rise) noexcept {
  t = kTables.next[t] + static_cast<std::uint32_t>(rise);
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

// One stretch being coded: the states as table indexes, and where it has got to.
struct Lane {
  Stretch& stretch;
  std::span<const std::byte> src;
  Block& block;       // the samples of the next bytes
  std::size_t k = 0;  // bytes done
  std::uint32_t ta = 0;
  std::uint32_t tb = 0;
  bool settled = false;  // the states are held in ta and tb

  std::size_t left() const noexcept { return stretch.dst.size() - k; }
  std::size_t sample(std::size_t j) const noexcept { return 2 * (stretch.first + k + j); }
};

// The tables are indexed by a state's step index and prediction: a state from outside the ranges
// that update keeps is brought into them first, so no caller's state reads past a table.
CoderState in_range(CoderState s) noexcept {
  s.prediction = std::clamp<std::int16_t>(s.prediction, 0, kMaxLevel);
  s.stepIndex = std::clamp(s.stepIndex, 0, kMaxStepIndex);
  if (s.step != 0) s.step = stepsizeTable[s.stepIndex];
  return s;
}

void start(Lane& l) noexcept {
  Stretch& s = l.stretch;
  // A fresh state's first code does not follow the table: code it the plain way.
  while (l.left() > 0 && (s.a.step == 0 || s.b.step == 0)) {
    const std::uint8_t lo = encode_sample(s.a, sample_at(l.src, l.sample(0)));
    const std::uint8_t hi = encode_sample(s.b, sample_at(l.src, l.sample(0) + 1));
    s.dst[l.k++] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (l.left() == 0) return;
  l.ta = settled_t(s.a, level_of(sample_at(l.src, l.sample(0))));
  l.tb = settled_t(s.b, level_of(sample_at(l.src, l.sample(0) + 1)));
  l.settled = true;
}

void finish(Lane& l) noexcept {
  if (!l.settled) return;
  l.stretch.a = state_of(l.ta, level_of(sample_at(l.src, l.sample(0))));
  l.stretch.b = state_of(l.tb, level_of(sample_at(l.src, l.sample(0) + 1)));
}

// Codes the next n bytes of a lane whose block is loaded.
void run(Lane& l, std::size_t n) noexcept {
  std::uint8_t* out = l.stretch.dst.data() + l.k;
  std::uint32_t ta = l.ta;
  std::uint32_t tb = l.tb;
  const Block& b = l.block;
  if (b.inner) {
    for (std::size_t j = 0; j < n; ++j) {
      out[j] = static_cast<std::uint8_t>(kTables.code[ta] | kTables.code[tb] << 4);
      step_inner(ta, b.rise[2 * j]);
      step_inner(tb, b.rise[2 * j + 1]);
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      out[j] = static_cast<std::uint8_t>(kTables.code[ta] | kTables.code[tb] << 4);
      const std::int16_t* s = b.sample + 2 * j;
      step_edge(ta, level_of(s[0]), level_of(s[2]));
      step_edge(tb, level_of(s[1]), level_of(s[3]));
    }
  }
  l.ta = ta;
  l.tb = tb;
  l.k += n;
}

// Two lanes at once: four independent chains keep the processor busier than two.
void run(Lane& p, Lane& q, std::size_t n) noexcept {
  if (!p.block.inner || !q.block.inner) {
    run(p, n);
    run(q, n);
    return;
  }
  std::uint8_t* outP = p.stretch.dst.data() + p.k;
  std::uint8_t* outQ = q.stretch.dst.data() + q.k;
  std::uint32_t pa = p.ta, pb = p.tb, qa = q.ta, qb = q.tb;
  for (std::size_t j = 0; j < n; ++j) {
    outP[j] = static_cast<std::uint8_t>(kTables.code[pa] | kTables.code[pb] << 4);
    outQ[j] = static_cast<std::uint8_t>(kTables.code[qa] | kTables.code[qb] << 4);
    step_inner(pa, p.block.rise[2 * j]);
    step_inner(pb, p.block.rise[2 * j + 1]);
    step_inner(qa, q.block.rise[2 * j]);
    step_inner(qb, q.block.rise[2 * j + 1]);
  }
  p.ta = pa;
  p.tb = pb;
  q.ta = qa;
  q.tb = qb;
  p.k += n;
  q.k += n;
}

void run_alone(Lane& l) noexcept {
  while (l.left() > 0) {
    const std::size_t n = std::min(kBlockBytes, l.left());
    load_block(l.block, l.src, l.sample(0), n);
    run(l, n);
  }
}

}  // namespace

// Below this, one stretch is coded straight through; above, two at once, joined as the parallel
// coder joins its chunks.
constexpr std::size_t kTwoStretchBytes = 1 << 16;

void encode(std::span<std::uint8_t> dst, std::span<const std::byte> src) noexcept {
  if (dst.size() < kTwoStretchBytes) {
    CoderState a;
    CoderState b;
    encode_from(dst, src, 0, a, b);
    return;
  }
  internal::code_parts(dst, src, internal::whole_parts(1));
}

void encode_from(std::span<std::uint8_t> dst, std::span<const std::byte> src, std::size_t first,
                 CoderState& a, CoderState& b) noexcept {
  Stretch s{dst, first, in_range(a), in_range(b)};
  Block block;
  Lane l{s, src, block};
  start(l);
  run_alone(l);
  finish(l);
  a = s.a;
  b = s.b;
}

namespace {

// Two stretches, each over its own source.
void code_two(Stretch& x, std::span<const std::byte> srcX, Stretch& y,
              std::span<const std::byte> srcY) noexcept {
  x.a = in_range(x.a);
  x.b = in_range(x.b);
  y.a = in_range(y.a);
  y.b = in_range(y.b);
  Block blocks[2];
  Lane p{x, srcX, blocks[0]};
  Lane q{y, srcY, blocks[1]};
  start(p);
  start(q);
  while (p.left() > 0 && q.left() > 0) {
    const std::size_t n = std::min({kBlockBytes, p.left(), q.left()});
    load_block(p.block, srcX, p.sample(0), n);
    load_block(q.block, srcY, q.sample(0), n);
    run(p, q, n);
  }
  run_alone(p);
  run_alone(q);
  finish(p);
  finish(q);
}

}  // namespace

ADP_END_NAMESPACE

namespace adp::internal {

void encode_from_two(StreamPart& x, StreamPart& y) noexcept {
  Stretch sx{x.dst, x.first, x.a, x.b};
  Stretch sy{y.dst, y.first, y.a, y.b};
  code_two(sx, x.src, sy, y.src);
  x.a = sx.a;
  x.b = sx.b;
  y.a = sy.a;
  y.b = sy.b;
}

}  // namespace adp::internal
