// The searching coder's state space and its vector kernels: decoder states as keys, the
// distinct moves of each step-index row, costs in 32 or 64 bits, and a sample's expansion,
// errors and pruning over a layer of 38 rows of 512 predictions (AVX2 where the processor has
// it, the same code in plain vectors otherwise). Private to encoder/search*.cpp.
#pragma once

#include <adp/search.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace adp::search_detail {

constexpr int kLevels = kMaxLevel + 1;
constexpr int kRows = kMaxStepIndex + 1;
constexpr int kStates = kLevels * kRows;
// The fresh state, with step 0, before a stream's first code.
constexpr std::uint16_t kFresh = kStates;

constexpr std::uint16_t key_of(const CoderState& s) noexcept {
  return static_cast<std::uint16_t>(s.stepIndex * kLevels + s.prediction);
}

constexpr CoderState state_of(std::uint16_t key) noexcept {
  if (key == kFresh) return CoderState{};
  const int index = key / kLevels;
  return {static_cast<std::int16_t>(key % kLevels), index, stepsizeTable[index]};
}

// One distinct move from a step-index row: the prediction moves by `shift` (clamped into
// 0..511), the step index to row `dest`.
struct Move {
  std::int16_t shift;
  std::uint8_t dest;
};

// Every code's move from each row, in code order.
struct CodeMoves {
  Move moves[kRows][16]{};
};

constexpr CodeMoves make_code_moves() {
  CodeMoves t;
  for (int row = 0; row < kRows; ++row) {
    for (std::uint8_t code = 0; code < 16; ++code) {
      // Away from the clamps, the shift and the destination row are those of update().
      CoderState s{256, row, stepsizeTable[row]};
      update(s, code);
      t.moves[row][code] = {static_cast<std::int16_t>(s.prediction - 256),
                            static_cast<std::uint8_t>(s.stepIndex)};
    }
  }
  return t;
}

constexpr CodeMoves kCodeMoves = make_code_moves();

struct MoveTable {
  Move moves[kRows][16]{};
  int count[kRows]{};
};

// The distinct moves of each row, in the order their first codes come.
constexpr MoveTable make_moves() {
  MoveTable t;
  for (int row = 0; row < kRows; ++row) {
    for (const Move& m : kCodeMoves.moves[row]) {
      bool seen = false;
      for (int i = 0; i < t.count[row]; ++i) {
        seen = seen || (t.moves[row][i].shift == m.shift && t.moves[row][i].dest == m.dest);
      }
      if (!seen) t.moves[row][t.count[row]++] = m;
    }
  }
  return t;
}

constexpr MoveTable kMoves = make_moves();

// Where `code` takes a settled state (not the fresh one).
constexpr std::uint16_t move_key(std::uint16_t key, std::uint8_t code) noexcept {
  const Move m = kCodeMoves.moves[key / kLevels][code];
  const int q = std::clamp(key % kLevels + m.shift, 0, kMaxLevel);
  return static_cast<std::uint16_t>(m.dest * kLevels + q);
}

// Where `code` takes the fresh state.
constexpr std::uint16_t key_of_fresh(std::uint8_t code) noexcept {
  CoderState s;
  update(s, code);
  return key_of(s);
}

// The code that takes state `from` to state `to` (the lowest, where several do).
inline std::uint8_t code_between(std::uint16_t from, std::uint16_t to) noexcept {
  for (std::uint8_t code = 0; code < 16; ++code) {
    if (from == kFresh ? key_of_fresh(code) == to : move_key(from, code) == to) return code;
  }
  return 0;  // not reached: parents come from update() itself
}

// Costs in 32 bits for the pruned search, in units of 8: an error (below 2^32) is then below
// 2^29 and kept costs stay below a margin of 2^26 above the cheapest, so no sum overflows and
// dead states (2^30 and up) stay above every limit. The exact search counts in 64 bits.
template <class T>
struct Costs;
template <>
struct Costs<std::int32_t> {
  static constexpr int kShift = 3;
  static constexpr std::int32_t kDead = std::int32_t{1} << 30;
  static constexpr std::int32_t kMaxMargin = std::int32_t{1} << 26;
  static constexpr std::int32_t error(std::int32_t e) noexcept {
    const auto a = static_cast<std::uint32_t>(e < 0 ? -e : e);
    return static_cast<std::int32_t>((a * a) >> kShift);
  }
};
template <>
struct Costs<std::int64_t> {
  static constexpr int kShift = 0;
  static constexpr std::int64_t kDead = std::int64_t{1} << 62;
  static constexpr std::int64_t kMaxMargin = std::int64_t{1} << 60;
  static constexpr std::int64_t error(std::int32_t e) noexcept {
    return std::int64_t{e} * std::int64_t{e};
  }
};

constexpr int kBlock = 8;

// Set bits of x, inline: without a popcount instruction in the target, std::popcount is a
// library call, and the traceback counts bits for every state it follows.
constexpr int bits_in(std::uint64_t x) noexcept {
#ifdef __POPCNT__
  return std::popcount(x);
#else
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
#endif
}

template <class T>
struct Layer {
  // Each row has a block's width of spare lanes past prediction 511, so that a run of any
  // length can be read and written in whole vectors (the lanes past its end are left as they
  // are).
  static constexpr int kStride = kLevels + kBlock;
  alignas(64) T cost[kRows][kStride];
  alignas(64) T parent[kRows][kStride];
  // Bit j of a row's mask: predictions 8j..8j+7 hold costs (dead or not). Moves spread a few
  // kept states far apart, so work follows these blocks rather than one range per row.
  std::uint64_t mask[kRows];
  // Each row's cheapest cost, as add_errors leaves it.
  T rowBest[kRows];

  void clear() noexcept { std::fill(std::begin(mask), std::end(mask), 0); }
  bool holds(int row, int q) const noexcept {
    return (mask[row] >> (q / kBlock) & 1) != 0 && cost[row][q] < Costs<T>::kDead;
  }
};

// Costs in a 32-byte vector: eight of 32 bits, four of 64.
template <class T>
struct Lanes;
template <>
struct Lanes<std::int32_t> {
  typedef std::int32_t V __attribute__((vector_size(32)));
};
template <>
struct Lanes<std::int64_t> {
  typedef std::int64_t V __attribute__((vector_size(32)));
};

// The shifted minimum: dst[k] = min(dst[k], src[k]), remembering key + k where src wins, for
// k < n, in whole vectors: up to kBlock - 1 lanes past n are read and written back unchanged.
template <class T>
[[gnu::always_inline]] inline void relax(const T* src, T* dst, T* parent, int n, T key) noexcept {
  using V = typename Lanes<T>::V;
  constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(T));
  static_assert(kWidth <= kBlock);
  V lane{};
  for (int i = 0; i < kWidth; ++i) lane[i] = static_cast<T>(i);
  const V end = V{} + static_cast<T>(n);
  const V keys = lane + key;
  for (int k = 0; k < n; k += kWidth) {
    V c;
    V d;
    V p;
    std::memcpy(&c, src + k, sizeof c);
    std::memcpy(&d, dst + k, sizeof d);
    std::memcpy(&p, parent + k, sizeof p);
    const V at = lane + static_cast<T>(k);
    const V less = (c < d) & (at < end);
    d = (c & less) | (d & ~less);
    p = ((keys + static_cast<T>(k)) & less) | (p & ~less);
    std::memcpy(dst + k, &d, sizeof d);
    std::memcpy(parent + k, &p, sizeof p);
  }
}

// Makes dst's row `row` cover [a, b], filling the blocks that are new with dead states.
template <class T>
[[gnu::always_inline]] inline void cover(Layer<T>& next, int row, int a, int b) noexcept {
  const int ja = a / kBlock;
  const int jb = b / kBlock;
  const std::uint64_t need = (jb == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (jb + 1)) - 1) &
                             ~((std::uint64_t{1} << ja) - 1);
  std::uint64_t fresh = need & ~next.mask[row];
  next.mask[row] |= need;
  while (fresh != 0) {
    const int j = std::countr_zero(fresh);
    fresh &= fresh - 1;
    T* c = next.cost[row] + j * kBlock;
    for (int k = 0; k < kBlock; ++k) c[k] = Costs<T>::kDead;
  }
}

// The cheapest of src[a..b] into dst's single state `q`.
template <class T>
[[gnu::always_inline]] inline void relax_clamped(const Layer<T>& cur, Layer<T>& next, int row,
                                                 int a, int b, int dest, int q) noexcept {
  const T* src = cur.cost[row];
  int best = a;
  for (int p = a + 1; p <= b; ++p) best = src[p] < src[best] ? p : best;
  cover(next, dest, q, q);
  if (src[best] < next.cost[dest][q]) {
    next.cost[dest][q] = src[best];
    next.parent[dest][q] = static_cast<T>(row * kLevels + best);
  }
}

// Every move from every kept state of `cur` into `next` that lands on a prediction in
// [lo, hi]: the others cannot be kept, their error alone is over the limit.
template <class T>
[[gnu::always_inline]] inline void expand_body(const Layer<T>& cur, Layer<T>& next, int lo,
                                               int hi) noexcept {
  next.clear();
  for (int row = 0; row < kRows; ++row) {
    std::uint64_t blocks = cur.mask[row];
    const T* src = cur.cost[row];
    // Each run of consecutive blocks as one range.
    while (blocks != 0) {
      const int j0 = std::countr_zero(blocks);
      const int j1 = j0 + std::countr_one(blocks >> j0);
      blocks &= j1 == 64 ? 0 : ~std::uint64_t{0} << j1;
      const int a = j0 * kBlock;
      const int b = j1 * kBlock - 1;
      for (int i = 0; i < kMoves.count[row]; ++i) {
        const Move m = kMoves.moves[row][i];
        const int d = m.shift;
        const int dest = m.dest;
        // Lanes that move freely, then those that the clamp holds at 511 or 0.
        const int sa = std::max(a, lo - d);
        const int sb = std::min(b, hi - d);
        if (sa <= sb) {
          cover(next, dest, sa + d, sb + d);
          relax(src + sa, next.cost[dest] + sa + d, next.parent[dest] + sa + d, sb - sa + 1,
                static_cast<T>(row * kLevels + sa));
        }
        if (d > 0 && hi == kMaxLevel && std::max(a, kLevels - d) <= b) {
          relax_clamped(cur, next, row, std::max(a, kLevels - d), b, dest, kMaxLevel);
        }
        if (d < 0 && lo == 0 && a <= std::min(b, -d - 1)) {
          relax_clamped(cur, next, row, a, std::min(b, -d - 1), dest, 0);
        }
      }
    }
  }
}

// Adds each level's error against `sample`; returns the cheapest cost.
template <class T>
[[gnu::always_inline]] inline T add_errors_body(Layer<T>& next, std::int32_t sample) noexcept {
  T best = Costs<T>::kDead;
  for (int row = 0; row < kRows; ++row) {
    T* cost = next.cost[row];
    T rowBest = Costs<T>::kDead;
    for (std::uint64_t blocks = next.mask[row]; blocks != 0; blocks &= blocks - 1) {
      const int q0 = std::countr_zero(blocks) * kBlock;
      for (int q = q0; q < q0 + kBlock; ++q) {
        const T c = cost[q] + Costs<T>::error(sample - sample_of(q));
        cost[q] = c;
        rowBest = std::min(rowBest, c);
      }
    }
    next.rowBest[row] = rowBest;
    best = std::min(best, rowBest);
  }
  return best;
}

// Subtracts the cheapest cost and drops the states above `limit`; with `shrink`, each row's
// range is narrowed to its kept states.
template <class T>
[[gnu::always_inline]] inline int prune_body(Layer<T>& next, T best, T limit,
                                             bool shrink) noexcept {
  int live = 0;
  for (int row = 0; row < kRows; ++row) {
    T* cost = next.cost[row];
    for (std::uint64_t blocks = next.mask[row]; blocks != 0; blocks &= blocks - 1) {
      const int j = std::countr_zero(blocks);
      int kept = 0;
      for (int q = j * kBlock; q < (j + 1) * kBlock; ++q) {
        const T c = cost[q];
        kept += c > limit ? 0 : 1;
        cost[q] = c > limit ? Costs<T>::kDead : c - best;
      }
      live += kept;
      if (shrink && kept == 0) next.mask[row] &= ~(std::uint64_t{1} << j);
    }
  }
  return live;
}

template <class T>
void expand_plain(const Layer<T>& cur, Layer<T>& next, int lo, int hi) noexcept {
  expand_body(cur, next, lo, hi);
}
template <class T>
T add_errors_plain(Layer<T>& next, std::int32_t sample) noexcept {
  return add_errors_body(next, sample);
}
template <class T>
int prune_plain(Layer<T>& next, T best, T limit, bool shrink) noexcept {
  return prune_body(next, best, limit, shrink);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ADP_SEARCH_AVX2 1
template <class T>
[[gnu::target("avx2")]] void expand_avx2(const Layer<T>& cur, Layer<T>& next, int lo,
                                         int hi) noexcept {
  expand_body(cur, next, lo, hi);
}
template <class T>
[[gnu::target("avx2")]] T add_errors_avx2(Layer<T>& next, std::int32_t sample) noexcept {
  return add_errors_body(next, sample);
}
template <class T>
[[gnu::target("avx2")]] int prune_avx2(Layer<T>& next, T best, T limit, bool shrink) noexcept {
  return prune_body(next, best, limit, shrink);
}
inline bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

template <class T>
void expand(const Layer<T>& cur, Layer<T>& next, int lo = 0, int hi = kMaxLevel) noexcept {
#ifdef ADP_SEARCH_AVX2
  if (has_avx2()) return expand_avx2(cur, next, lo, hi);
#endif
  expand_plain(cur, next, lo, hi);
}
template <class T>
T add_errors(Layer<T>& next, std::int32_t sample) noexcept {
#ifdef ADP_SEARCH_AVX2
  if (has_avx2()) return add_errors_avx2(next, sample);
#endif
  return add_errors_plain(next, sample);
}
template <class T>
int prune(Layer<T>& next, T best, T limit, bool shrink) noexcept {
#ifdef ADP_SEARCH_AVX2
  if (has_avx2()) return prune_avx2(next, best, limit, shrink);
#endif
  return prune_plain(next, best, limit, shrink);
}

}  // namespace adp::search_detail
