// One run of the searching coder over a stretch of one state's samples: the dynamic program
// sample by sample over the kernels, the margin, and the traceback that fixes codes once every
// kept path agrees on them. Private to encoder/search*.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "search_kernels.h"

namespace adp::search_detail {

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

// Samples around a segment boundary searched, from a free start, to find the state the stream
// passes through there; the segment before must end in it, the one after starts from it.
constexpr std::size_t kJoinBefore = 1024;
constexpr std::size_t kJoinAfter = 1024;
// Samples at a segment's end searched over every state, so that it can reach its joining state.
constexpr std::size_t kTail = 64;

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
  struct Pass;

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

extern template class Run<std::int32_t>;
extern template class Run<std::int64_t>;

}  // namespace adp::search_detail
