// A dynamic program over decoder states. Every transition is update()'s, so the cost of a path
// is exactly the error of what the decoder will play, wraps and clamps included.
//
// Layout: a state is (step index, prediction); the costs of one sample are 38 rows of 512
// predictions. For one step index and one code the move is the same shift of the prediction in
// every lane (up to the clamp at 0 or 511) into one destination row, so a sample is a few
// hundred shifted element-wise minimums, which vectorise. Equal moves (codes that give the same
// increment and step-index change) are tried once. Kept states are those within a margin of the
// cheapest; rows hold them in blocks of eight predictions. A move is only made into the
// predictions whose error against the sample alone is within that margin of what the best
// state reaches, so far moves cost nothing. The exact search keeps every state.
//
// The margin looks ahead as well as back: before a sudden rise out of quiet, the best codes
// climb the step index a few samples early and pay for it in error, far more than the quiet
// before would allow a path to be behind.
//
// Traceback: each sample's parents (the state each kept state came from) are kept until the
// paths of all kept states pass through one state; the codes up to there are then fixed, as
// every continuation shares them. Memory stays bounded by a window; should the paths stay
// apart for all of it, the codes are fixed along the best path (counted in the report).
#include <adp/measure.h>
#include <adp/search.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace adp {

namespace {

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
std::uint8_t code_between(std::uint16_t from, std::uint16_t to) noexcept {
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
bool has_avx2() noexcept {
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

// Where a run starts: fresh (a stream's start), in one given state, or free (every settled
// state at no cost, to find where good paths run through a stretch).
struct Start {
  enum Kind { kFreshStart, kState, kFree } kind = kFreshStart;
  std::uint16_t key = kFresh;
};

// How a run prunes.
struct Pruning {
  bool exact = false;
  std::int64_t width = 0;  // the margin grows with it
};

// Samples a run keeps parents for before it must fix codes, and how often it looks for a
// state that every kept path runs through.
constexpr std::size_t kCheckEvery = 64;
constexpr std::size_t kWindowPruned = 4096;
constexpr std::size_t kWindowExact = 512;
// Samples ahead whose differences widen the margin.
constexpr std::size_t kLookAhead = 8;

// The predictions whose error against `sample` alone is within `margin` of what the best
// state's nearest move reaches: no state outside [lo, hi] can be kept.
template <class T>
void window_of(std::uint16_t best, std::int32_t sample, std::int64_t margin, int& lo, int& hi) {
  std::int64_t reach = std::numeric_limits<std::int64_t>::max();
  for (std::uint8_t code = 0; code < 16; ++code) {
    const int q = (best == kFresh ? key_of_fresh(code) : move_key(best, code)) % kLevels;
    reach = std::min<std::int64_t>(reach, Costs<T>::error(sample - sample_of(q)));
  }
  // error(e) <= limit exactly when e^2 < (limit + 1) << shift.
  const std::int64_t limit = reach + margin;
  const std::int64_t square = ((limit + 1) << Costs<T>::kShift) - 1;
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(square)));
  while (r * r > square) --r;
  while ((r + 1) * (r + 1) <= square) ++r;
  // |sample - sample_of(q)| <= r, where sample_of(q) = sample_of(0) + (q << kLevelShift).
  const std::int64_t centre = std::int64_t{sample} - sample_of(0);
  constexpr std::int64_t kRoundUp = (std::int64_t{1} << kLevelShift) - 1;
  lo = static_cast<int>(
      std::clamp<std::int64_t>((centre - r + kRoundUp) >> kLevelShift, 0, kMaxLevel));
  hi = static_cast<int>(std::clamp<std::int64_t>((centre + r) >> kLevelShift, 0, kMaxLevel));
}

// The key of a state that costs `best` (the first in key order).
template <class T>
std::uint16_t key_of_best(const Layer<T>& layer, T best) {
  for (int row = 0; row < kRows; ++row) {
    if (layer.rowBest[row] != best) continue;
    for (std::uint64_t blocks = layer.mask[row]; blocks != 0; blocks &= blocks - 1) {
      const int q0 = std::countr_zero(blocks) * kBlock;
      for (int q = q0; q < q0 + kBlock; ++q) {
        if (layer.cost[row][q] == best) return static_cast<std::uint16_t>(row * kLevels + q);
      }
    }
  }
  return 0;  // not reached: add_errors found `best` in some row
}

// One run of the search over a stretch of one state's samples.
template <class T>
class Run {
 public:
  explicit Run(const Pruning& pruning) : pruning_(pruning), stamp_(kStates + 1, 0) {
    layers_.resize(3);
  }

  // Runs whose tail was searched again keeping every state.
  std::size_t fullTails = 0;

  // Codes for samples (codes[k] for samples[k]); keys[k], when keys is not empty, receives the
  // state after sample k. The last `tail` samples keep every state, and the path ends in
  // `target` when it can (returns whether it did), else in the cheapest state.
  bool run(std::span<const std::int16_t> samples, Start start, std::span<std::uint8_t> codes,
           std::span<std::uint16_t> keys, std::size_t tail, std::optional<std::uint16_t> target,
           std::size_t& forcedFixes, const std::function<void(std::size_t)>& tick);

 private:
  struct Record {
    std::uint64_t mask[kRows];
    std::uint32_t offset[kRows];
  };

  std::uint16_t parent_of(std::size_t record, std::uint16_t key) const noexcept {
    const Record& r = records_[record];
    const int row = key / kLevels;
    const int q = key % kLevels;
    const int j = q / kBlock;
    const int before = bits_in(r.mask[row] & ((std::uint64_t{1} << j) - 1));
    return parents_[r.offset[row] + static_cast<std::uint32_t>(before * kBlock + q % kBlock)];
  }

  void record(const Layer<T>& layer) {
    Record& r = records_.emplace_back();
    const std::size_t base = parents_.size();
    std::size_t total = 0;
    for (int row = 0; row < kRows; ++row) {
      r.mask[row] = layer.mask[row];
      r.offset[row] = static_cast<std::uint32_t>(base + total);
      if (layer.mask[row] != 0)
        total += static_cast<std::size_t>(bits_in(layer.mask[row]) * kBlock);
    }
    parents_.resize(base + total);
    std::uint16_t* out = parents_.data() + base;
    for (int row = 0; row < kRows; ++row) {
      for (std::uint64_t blocks = layer.mask[row]; blocks != 0; blocks &= blocks - 1) {
        const T* in = layer.parent[row] + std::countr_zero(blocks) * kBlock;
        for (int k = 0; k < kBlock; ++k) out[k] = static_cast<std::uint16_t>(in[k]);
        out += kBlock;
      }
    }
  }

  // Writes the codes (and keys) of records [0, upto] along the path that is in state `key`
  // at record `upto`, then forgets those records.
  void emit(std::size_t upto, std::uint16_t key) {
    for (std::size_t r = upto + 1; r-- > 0;) {
      const std::uint16_t from = parent_of(r, key);
      codes_[first_ + r] = code_between(from, key);
      if (!keys_.empty()) keys_[first_ + r] = key;
      key = from;
    }
    const std::size_t drop = upto + 1;
    if (drop == records_.size()) {
      records_.clear();
      parents_.clear();
    } else {
      const std::uint32_t base = records_[drop].offset[0];
      parents_.erase(parents_.begin(), parents_.begin() + static_cast<std::ptrdiff_t>(base));
      records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
      for (Record& r : records_) {
        for (std::uint32_t& o : r.offset) o -= base;
      }
    }
    first_ += drop;
  }

  std::vector<std::uint16_t> live_keys(const Layer<T>& layer) const {
    std::vector<std::uint16_t> out;
    for (int row = 0; row < kRows; ++row) {
      for (std::uint64_t blocks = layer.mask[row]; blocks != 0; blocks &= blocks - 1) {
        const int q0 = std::countr_zero(blocks) * kBlock;
        for (int q = q0; q < q0 + kBlock; ++q) {
          if (layer.cost[row][q] < Costs<T>::kDead) {
            out.push_back(static_cast<std::uint16_t>(row * kLevels + q));
          }
        }
      }
    }
    return out;
  }

  // Fixes the codes up to the newest state that every kept path runs through, if any lies in
  // the window; when the window is full and none does, fixes half of it along the best path
  // and drops the states that branched off it.
  void fix(Layer<T>& layer, std::size_t window, std::size_t& forcedFixes);

  Pruning pruning_;
  std::vector<Layer<T>> layers_;
  std::vector<Record> records_;
  std::vector<std::uint16_t> parents_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::size_t first_ = 0;  // sample of records_[0]
  std::span<std::uint8_t> codes_;
  std::span<std::uint16_t> keys_;
};

template <class T>
void Run<T>::fix(Layer<T>& layer, std::size_t window, std::size_t& forcedFixes) {
  std::vector<std::uint16_t> set = live_keys(layer);
  std::vector<std::uint16_t> next;
  for (std::size_t r = records_.size() - 1; r > 0; --r) {
    ++generation_;
    next.clear();
    for (const std::uint16_t key : set) {
      const std::uint16_t p = parent_of(r, key);
      if (stamp_[p] != generation_) {
        stamp_[p] = generation_;
        next.push_back(p);
      }
    }
    set.swap(next);
    if (set.size() == 1) {
      emit(r - 1, set[0]);
      return;
    }
  }
  if (records_.size() < window) return;

  // Forced: keep the paths that share the best one's state half way back.
  ++forcedFixes;
  std::vector<std::uint16_t> live = live_keys(layer);
  std::uint16_t best = live[0];
  for (const std::uint16_t key : live) {
    if (layer.cost[key / kLevels][key % kLevels] < layer.cost[best / kLevels][best % kLevels]) {
      best = key;
    }
  }
  const std::size_t half = records_.size() / 2;
  auto ancestor = [&](std::uint16_t key) {
    for (std::size_t r = records_.size() - 1; r > half; --r) key = parent_of(r, key);
    return key;
  };
  const std::uint16_t root = ancestor(best);
  for (const std::uint16_t key : live) {
    if (ancestor(key) != root) layer.cost[key / kLevels][key % kLevels] = Costs<T>::kDead;
  }
  emit(half, root);
}

template <class T>
bool Run<T>::run(std::span<const std::int16_t> samples, Start start, std::span<std::uint8_t> codes,
                 std::span<std::uint16_t> keys, std::size_t tail,
                 std::optional<std::uint16_t> target, std::size_t& forcedFixes,
                 const std::function<void(std::size_t)>& tick) {
  const std::size_t n = samples.size();
  codes_ = codes;
  keys_ = keys;
  first_ = 0;
  records_.clear();
  parents_.clear();
  if (n == 0) return !target;

  Layer<T>* cur = &layers_[0];
  Layer<T>* next = &layers_[1];
  const std::size_t window = pruning_.exact ? kWindowExact : kWindowPruned;
  // The best path's recent cost per sample and the source's recent mean square, both over
  // about 64 samples and in 1/64ths, for the margin.
  std::int64_t recent = 0;
  std::int64_t power = 0;
  std::uint16_t bestKey = start.key;

  // One sample: every move from the kept states, then the states within the margin (or, with
  // keepAll, every state) kept.
  auto step = [&](std::size_t k, bool keepAll) {
    const std::int32_t sample = samples[k];
    std::int64_t margin = 0;
    if (!keepAll) {
      power += std::int64_t{sample} * sample - power / 64;
      // The largest squared difference between neighbouring samples just ahead: before a
      // sudden rise the best paths climb the step index early and pay for it in error.
      std::int64_t ahead = 0;
      for (std::size_t j = k + 1; j < std::min(n, k + 1 + kLookAhead); ++j) {
        const std::int64_t d = std::int64_t{samples[j]} - samples[j - 1];
        ahead = std::max(ahead, d * d);
      }
      // Per unit of width, a path stays while it lies within 1/256 of the source's recent mean
      // square, 1/8 of the best path's recent error per sample, or 1/96 of that difference
      // ahead, whichever is most: behind by that much it can still come back.
      margin = std::min<std::int64_t>(
          Costs<T>::kMaxMargin,
          pruning_.width * std::max({(power / (64 * 256)) >> Costs<T>::kShift, recent / (64 * 8),
                                     (ahead / 96) >> Costs<T>::kShift}));
    }
    if (k == 0 && start.kind != Start::kState) {
      next->clear();
      if (start.kind == Start::kFreshStart) {
        // From step 0 every code keeps the prediction at 0 and only moves the step index.
        for (std::uint8_t code = 0; code < 16; ++code) {
          CoderState s;
          update(s, code);
          const auto row = static_cast<std::size_t>(s.stepIndex);
          if (next->mask[row] == 0) cover(*next, static_cast<int>(row), 0, 0);
          next->cost[row][0] = 0;
          next->parent[row][0] = kFresh;
        }
      } else {
        for (std::size_t row = 0; row < kRows; ++row) {
          next->mask[row] = ~std::uint64_t{0};
          for (int q = 0; q < kLevels; ++q) {
            next->cost[row][static_cast<std::size_t>(q)] = 0;
            next->parent[row][static_cast<std::size_t>(q)] =
                static_cast<T>(row * kLevels + static_cast<std::size_t>(q));
          }
        }
      }
    } else {
      if (k == 0) {
        cur->clear();
        const auto row = static_cast<std::size_t>(start.key / kLevels);
        const int q = start.key % kLevels;
        cover(*cur, static_cast<int>(row), q, q);
        cur->cost[row][static_cast<std::size_t>(q)] = 0;
      }
      int lo = 0;
      int hi = kMaxLevel;
      if (!keepAll) window_of<T>(bestKey, sample, margin, lo, hi);
      expand(*cur, *next, lo, hi);
    }
    const T best = add_errors(*next, sample);
    T limit = Costs<T>::kDead - 1;
    if (!keepAll) {
      limit = static_cast<T>(static_cast<std::int64_t>(best) + margin);
      recent += static_cast<std::int64_t>(best) - recent / 64;
    }
    bestKey = key_of_best(*next, best);
    prune(*next, best, limit, !keepAll);
    std::swap(cur, next);
    record(*cur);
  };

  // With a target, the last `tail` samples are searched as the rest; should the target not be
  // among the kept states at the end, they are searched again keeping every state, from a copy
  // of the states before them (no codes are fixed in the tail, so its records can be dropped).
  const std::size_t tailFrom = target && tail > 0 ? n - std::min(n, tail) : n;
  Layer<T>& saved = layers_[2];
  std::size_t savedRecords = 0;
  std::size_t savedParents = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == tailFrom && k > 0) {
      saved = *cur;
      savedRecords = records_.size();
      savedParents = parents_.size();
    }
    step(k, pruning_.exact || (k >= tailFrom && tailFrom == 0));
    if (k + 1 < tailFrom && records_.size() % kCheckEvery == 0) fix(*cur, window, forcedFixes);
    if (tick && (k + 1) % 4096 == 0) tick(4096);
  }
  if (tick) tick(n % 4096);
  auto holds = [&](std::uint16_t key) {
    return key != kFresh && cur->holds(key / kLevels, key % kLevels);
  };
  if (target && tailFrom > 0 && tailFrom < n && !pruning_.exact && !holds(*target)) {
    ++fullTails;
    *cur = saved;
    records_.resize(savedRecords);
    parents_.resize(savedParents);
    for (std::size_t k = tailFrom; k < n; ++k) step(k, true);
  }

  // The end: the target if it was reached, else the cheapest state (the lowest key on a tie).
  std::uint16_t end = 0;
  bool reached = false;
  if (target && *target != kFresh) {
    const auto row = static_cast<std::size_t>(*target / kLevels);
    const int q = *target % kLevels;
    reached = cur->holds(static_cast<int>(row), q);
    end = *target;
  }
  if (!reached) {
    T best = Costs<T>::kDead;
    for (int row = 0; row < kRows; ++row) {
      for (int q = 0; q < kLevels; ++q) {
        if (cur->holds(row, q) && cur->cost[row][q] < best) {
          best = cur->cost[row][q];
          end = static_cast<std::uint16_t>(row * kLevels + q);
        }
      }
    }
  }
  emit(records_.size() - 1, end);
  return reached || !target;
}

// Samples around a segment boundary searched, from a free start, to find the state the stream
// passes through there; the segment before must end in it, the one after starts from it.
constexpr std::size_t kJoinBefore = 1024;
constexpr std::size_t kJoinAfter = 1024;
// Samples at a segment's end searched over every state, so that it can reach its joining state.
constexpr std::size_t kTail = 64;

// Reports progress at a bounded rate, one call at a time.
class Ticker {
 public:
  Ticker(const SearchProgress& progress, std::size_t total) : progress_(progress), total_(total) {}
  void add(std::size_t samples) {
    if (!progress_) return;
    const std::size_t done = std::min(total_, done_.fetch_add(samples) + samples);
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || now - last_ < std::chrono::milliseconds(100) || done <= reported_) {
      return;
    }
    last_ = now;
    reported_ = done;
    progress_(done, total_);
  }
  void finish() {
    if (!progress_) return;
    std::lock_guard lock(mutex_);
    progress_(total_, total_);
  }

 private:
  const SearchProgress& progress_;
  std::size_t total_;
  std::atomic<std::size_t> done_{0};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  std::size_t reported_ = 0;
};

// Runs job(i, w) for every i < count on up to `threads` threads (the caller's included), w
// being the thread's own number below `threads`; the first failure reaches the caller once
// every thread has stopped.
template <class Job>
void parallel_for(std::size_t count, unsigned threads, const Job& job) {
  std::atomic<std::size_t> nextJob{0};
  std::exception_ptr failed;
  std::mutex failedMutex;
  auto work = [&](std::size_t w) {
    for (;;) {
      const std::size_t i = nextJob.fetch_add(1);
      if (i >= count) return;
      try {
        job(i, w);
      } catch (...) {
        std::lock_guard lock(failedMutex);
        if (!failed) failed = std::current_exception();
        nextJob.store(count);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    const std::size_t extra = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, count);
    for (std::size_t t = 0; t < extra; ++t) {
      try {
        pool.emplace_back(work, t + 1);
      } catch (const std::system_error&) {
        break;  // fewer threads: the same work, the same bytes
      }
    }
    work(0);
  }
  if (failed) std::rethrow_exception(failed);
}

// One coder state's samples, read on demand: fill(first, out) copies samples first, first + 1,
// ... into out.
struct StateSamples {
  std::size_t count = 0;
  std::function<void(std::size_t first, std::span<std::int16_t> out)> fill;
};

Pruning pruning_for(const SearchOptions& o) {
  Pruning p;
  p.exact = o.exact;
  p.width = static_cast<std::int64_t>(o.width);
  return p;
}

// Searches each of the given states segment by segment, calling write(state, first, codes,
// start) with the codes of samples first, first + 1, ... of that state, played from `start`
// (a segment searched again is written again).
template <class T, class Write>
void search_states(std::span<const StateSamples> states, const SearchOptions& options,
                   const Write& write, SearchReport& report) {
  const Pruning pruning = pruning_for(options);
  const std::size_t length = options.segment;
  std::size_t segmentsOf[2] = {0, 0};
  std::size_t total = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    const std::size_t n = states[s].count;
    segmentsOf[s] = n == 0 ? 0 : length == 0 ? 1 : (n + length - 1) / length;
    total += n + (segmentsOf[s] > 0 ? segmentsOf[s] - 1 : 0) * (kJoinBefore + kJoinAfter);
  }
  Ticker ticker(options.progress, total);
  const std::function<void(std::size_t)> tick = [&](std::size_t n) { ticker.add(n); };
  auto bounds = [&](std::size_t s, std::size_t j) {
    const std::size_t n = states[s].count;
    if (length == 0) return std::pair<std::size_t, std::size_t>{0, n};
    return std::pair<std::size_t, std::size_t>{j * length, std::min(n, (j + 1) * length)};
  };

  // Jobs are (state, segment) pairs, state 0's first.
  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  for (std::size_t s = 0; s < states.size(); ++s) {
    for (std::size_t j = 0; j < segmentsOf[s]; ++j) jobs.emplace_back(s, j);
  }
  std::vector<std::uint16_t> join(jobs.size(), kFresh);  // start state of each job's segment
  std::mutex reportMutex;

  // Each thread's run and buffers, made once and kept from job to job, so that memory stays
  // what one job needs per thread.
  struct Worker {
    std::optional<Run<T>> run;
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> keys;
  };
  std::vector<Worker> workers(std::min<std::size_t>(std::max(options.threads, 1u), jobs.size()) +
                              1);
  auto worker = [&](std::size_t w, std::size_t s, std::size_t from, std::size_t to) -> Worker& {
    Worker& x = workers[w];
    if (!x.run) x.run.emplace(pruning);
    x.samples.resize(to - from);
    states[s].fill(from, x.samples);
    x.codes.resize(to - from);
    x.keys.resize(to - from);
    return x;
  };

  // Where the stream passes each boundary.
  parallel_for(jobs.size(), options.threads, [&](std::size_t i, std::size_t w) {
    const auto [s, j] = jobs[i];
    if (j == 0) return;
    const std::size_t at = bounds(s, j).first;
    const std::size_t from = at > kJoinBefore ? at - kJoinBefore : 0;
    const std::size_t to = std::min(states[s].count, at + kJoinAfter);
    Worker& x = worker(w, s, from, to);
    std::size_t forced = 0;
    x.run->run(x.samples, {from == 0 ? Start::kFreshStart : Start::kFree, kFresh}, x.codes, x.keys,
               0, std::nullopt, forced, tick);
    join[i] = x.keys[at - 1 - from];
    std::lock_guard lock(reportMutex);
    report.forcedFixes += forced;
  });

  // The segments, each from its joining state towards the next one's.
  std::vector<std::uint16_t> endKey(jobs.size(), kFresh);
  std::vector<char> reached(jobs.size(), 1);
  auto search_segment = [&](std::size_t i, std::uint16_t startKey, std::size_t w) {
    const auto [s, j] = jobs[i];
    const auto [from, to] = bounds(s, j);
    Worker& x = worker(w, s, from, to);
    const bool last = j + 1 == segmentsOf[s];
    std::optional<std::uint16_t> target;
    if (!last) target = join[i + 1];
    std::size_t forced = 0;
    reached[i] =
        x.run->run(x.samples, {startKey == kFresh ? Start::kFreshStart : Start::kState, startKey},
                   x.codes, x.keys, last ? 0 : kTail, target, forced, tick)
            ? 1
            : 0;
    endKey[i] = x.keys.empty() ? startKey : x.keys.back();
    write(s, from, std::span<const std::uint8_t>(x.codes), state_of(startKey));
    std::lock_guard lock(reportMutex);
    report.forcedFixes += forced;
  };
  parallel_for(jobs.size(), options.threads,
               [&](std::size_t i, std::size_t w) { search_segment(i, join[i], w); });
  // A segment that could not end in its joining state hands the next one its true end.
  for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
    if (jobs[i + 1].second == 0 || (reached[i] && endKey[i] == join[i + 1])) continue;
    ++report.repairedSegments;
    join[i + 1] = endKey[i];
    search_segment(i + 1, join[i + 1], 0);
  }
  for (const Worker& x : workers) {
    if (x.run) report.fullTails += x.run->fullTails;
  }
  ticker.finish();
}

template <class Write>
void search_any(std::span<const StateSamples> states, const SearchOptions& options,
                const Write& write, SearchReport& report) {
  if (options.exact) {
    search_states<std::int64_t>(states, options, write, report);
  } else {
    search_states<std::int32_t>(states, options, write, report);
  }
}

}  // namespace

std::uint64_t state_error(std::span<const std::uint8_t> codes,
                          std::span<const std::int16_t> samples, std::size_t from, std::size_t to,
                          CoderState start) noexcept {
  to = std::min({to, codes.size(), samples.size()});
  CoderState s = start;
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < to; ++k) {
    update(s, static_cast<std::uint8_t>(codes[k] & 15));
    if (k >= from) sum += sample_error(samples[k], s.prediction);
  }
  return sum;
}

}  // namespace adp

namespace adp {

SearchReport search_state(std::span<std::uint8_t> codes, std::span<const std::int16_t> samples,
                          const SearchOptions& options) {
  if (codes.size() != samples.size()) {
    throw std::invalid_argument("search_state: one code per sample");
  }
  if (options.width == 0 && !options.exact) {
    throw std::invalid_argument("search_state: width 0 is no search");
  }
  if (options.width > kMaxSearch)
    throw std::invalid_argument("search_state: width past kMaxSearch");
  SearchReport report;
  const StateSamples state{
      samples.size(), [samples](std::size_t first, std::span<std::int16_t> out) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
      }};
  search_any(
      std::span(&state, 1), options,
      [codes](std::size_t, std::size_t first, std::span<const std::uint8_t> c, CoderState) {
        std::copy(c.begin(), c.end(), codes.begin() + static_cast<std::ptrdiff_t>(first));
      },
      report);
  return report;
}

SearchReport search_encode(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                           const SearchOptions& options) {
  if (options.width > kMaxSearch) {
    throw std::invalid_argument("search_encode: width past kMaxSearch");
  }
  SearchReport report;
  if (options.width == 0 && !options.exact) {
    encode(dst, src);
    return report;
  }
  const std::size_t pairs = dst.size();
  const std::size_t whole = src.size() / 2;  // the source's own samples; the rest is silence
  StateSamples states[2];
  for (std::size_t parity = 0; parity < 2; ++parity) {
    states[parity] = {pairs, [src, parity](std::size_t first, std::span<std::int16_t> out) {
                        for (std::size_t k = 0; k < out.size(); ++k) {
                          out[k] = sample_at(src, 2 * (first + k) + parity);
                        }
                      }};
  }
  // Samples of each state that lie in the source, and from where its steady part counts.
  std::size_t own[2];
  std::size_t steady[2];
  for (std::size_t parity = 0; parity < 2; ++parity) {
    own[parity] = std::min(pairs, (whole + 1 - parity) / 2);
    steady[parity] = std::min(kSteadyFromPerState, own[parity]);
  }
  // Errors of the searched codes per state, overall and steady, summed as segments finish.
  std::atomic<std::uint64_t> searchedAll[2] = {0, 0};
  std::atomic<std::uint64_t> searchedSteady[2] = {0, 0};
  std::vector<std::uint64_t> segmentAll[2];
  std::vector<std::uint64_t> segmentSteady[2];
  const std::size_t length =
      options.segment == 0 ? std::max<std::size_t>(pairs, 1) : options.segment;
  for (std::size_t parity = 0; parity < 2; ++parity) {
    segmentAll[parity].assign(pairs / length + 1, 0);
    segmentSteady[parity].assign(pairs / length + 1, 0);
  }
  // The two states are searched on different threads at once, so they never share a byte:
  // state 0's codes go straight to dst (its high nibbles left 0), state 1's to a buffer of
  // their own, and the two are packed once every thread has stopped. That buffer holds two
  // codes a byte where every segment starts at an even sample, so that segments on different
  // threads never share one of its bytes either; else one a byte.
  const bool twoPerByte = options.segment % 2 == 0;
  std::vector<std::uint8_t> high(twoPerByte ? (pairs + 1) / 2 : pairs);
  auto write = [&](std::size_t parity, std::size_t first, std::span<const std::uint8_t> codes,
                   CoderState start) {
    for (std::size_t k = 0; k < codes.size(); ++k) {
      const auto code = static_cast<std::uint8_t>(codes[k] & 15);
      const std::size_t at = first + k;
      if (parity == 0) {
        dst[at] = code;
      } else if (!twoPerByte) {
        high[at] = code;
      } else {
        std::uint8_t& two = high[at / 2];
        two =
            static_cast<std::uint8_t>(at % 2 == 0 ? (two & 0xF0) | code : (two & 0x0F) | code << 4);
      }
    }
    // The errors of these codes against the samples that are the source's own.
    CoderState s = start;
    std::uint64_t all = 0;
    std::uint64_t st = 0;
    for (std::size_t k = 0; k < codes.size() && first + k < own[parity]; ++k) {
      update(s, codes[k]);
      const std::uint64_t e = sample_error(sample_at(src, 2 * (first + k) + parity), s.prediction);
      all += e;
      if (first + k >= steady[parity]) st += e;
    }
    // A repaired segment replaces its first figures.
    const std::size_t j = first / length;
    searchedAll[parity] += all - segmentAll[parity][j];
    searchedSteady[parity] += st - segmentSteady[parity][j];
    segmentAll[parity][j] = all;
    segmentSteady[parity][j] = st;
  };
  search_any(std::span<const StateSamples>(states), options, write, report);
  for (std::size_t k = 0; k < pairs; ++k) {
    const unsigned code = twoPerByte ? high[k / 2] >> (k % 2 == 0 ? 0 : 4) & 15 : high[k];
    dst[k] = static_cast<std::uint8_t>(dst[k] | code << 4);
  }
  high = {};

  // The never-worse guard, state by state, against the greedy codes.
  for (std::size_t parity = 0; parity < 2; ++parity) {
    CoderState g;
    std::uint64_t greedyAll = 0;
    std::uint64_t greedySteady = 0;
    for (std::size_t k = 0; k < own[parity]; ++k) {
      const std::int16_t sample = sample_at(src, 2 * k + parity);
      encode_sample(g, sample);
      const std::uint64_t e = sample_error(sample, g.prediction);
      greedyAll += e;
      if (k >= steady[parity]) greedySteady += e;
    }
    if (searchedAll[parity] <= greedyAll && searchedSteady[parity] <= greedySteady) continue;
    ++report.greedyStates;
    CoderState s;
    const unsigned shift = parity == 0 ? 0 : 4;
    const auto keepMask = static_cast<std::uint8_t>(parity == 0 ? 0xF0 : 0x0F);
    for (std::size_t k = 0; k < pairs; ++k) {
      const std::uint8_t code = encode_sample(s, sample_at(src, 2 * k + parity));
      dst[k] = static_cast<std::uint8_t>((dst[k] & keepMask) | code << shift);
    }
  }
  return report;
}

}  // namespace adp
