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
#include "search_run.h"

#include <algorithm>
#include <cmath>

namespace adp::search_detail {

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

// One call of run(): the samples, where the path starts, and the figures the margin follows,
// stepped through a sample at a time.
template <class T>
struct Run<T>::Pass {
  Run& run;
  std::span<const std::int16_t> samples;
  Start start;
  Layer<T>* cur;
  Layer<T>* next;
  // The best path's recent cost per sample and the source's recent mean square, both over
  // about 64 samples and in 1/64ths, for the margin.
  std::int64_t recent = 0;
  std::int64_t power = 0;
  std::uint16_t bestKey;

  // How far behind the best state a state may be after sample k and stay kept.
  std::int64_t margin(std::size_t k) {
    const std::int32_t sample = samples[k];
    const std::size_t n = samples.size();
    power += std::int64_t{sample} * sample - power / 64;
    // The largest squared difference between neighbouring samples just ahead: before a sudden
    // rise the best paths climb the step index early and pay for it in error.
    std::int64_t ahead = 0;
    for (std::size_t j = k + 1; j < std::min(n, k + 1 + kLookAhead); ++j) {
      const std::int64_t d = std::int64_t{samples[j]} - samples[j - 1];
      ahead = std::max(ahead, d * d);
    }
    // Per unit of width, a path stays while it lies within 1/256 of the source's recent mean
    // square, 1/8 of the best path's recent error per sample, or 1/96 of that difference ahead,
    // whichever is most: behind by that much it can still come back.
    return std::min<std::int64_t>(
        Costs<T>::kMaxMargin,
        run.pruning_.width * std::max({(power / (64 * 256)) >> Costs<T>::kShift, recent / (64 * 8),
                                       (ahead / 96) >> Costs<T>::kShift}));
  }

  // The states after the first sample where the path starts fresh (from step 0 every code keeps
  // the prediction at 0 and only moves the step index) or anywhere.
  void first_states() {
    next->clear();
    if (start.kind == Start::kFreshStart) {
      for (std::uint8_t code = 0; code < 16; ++code) {
        CoderState s;
        update(s, code);
        const auto row = static_cast<std::size_t>(s.stepIndex);
        if (next->mask[row] == 0) cover(*next, static_cast<int>(row), 0, 0);
        next->cost[row][0] = 0;
        next->parent[row][0] = kFresh;
      }
      return;
    }
    for (std::size_t row = 0; row < kRows; ++row) {
      next->mask[row] = ~std::uint64_t{0};
      for (int q = 0; q < kLevels; ++q) {
        next->cost[row][static_cast<std::size_t>(q)] = 0;
        next->parent[row][static_cast<std::size_t>(q)] =
            static_cast<T>(row * kLevels + static_cast<std::size_t>(q));
      }
    }
  }

  // One sample: every move from the kept states, then the states within the margin (or, with
  // keepAll, every state) kept.
  void step(std::size_t k, bool keepAll) {
    const std::int32_t sample = samples[k];
    const std::int64_t margin = keepAll ? 0 : this->margin(k);
    if (k == 0 && start.kind != Start::kState) {
      first_states();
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
    run.record(*cur);
  }

  // Where the path ends: the target if it was reached (`reached`), else the cheapest state (the
  // lowest key on a tie).
  std::uint16_t end(std::optional<std::uint16_t> target, bool& reached) const {
    reached = false;
    if (target && *target != kFresh) {
      reached = cur->holds(*target / kLevels, *target % kLevels);
      if (reached) return *target;
    }
    std::uint16_t key = target && *target != kFresh ? *target : 0;
    T best = Costs<T>::kDead;
    for (int row = 0; row < kRows; ++row) {
      for (int q = 0; q < kLevels; ++q) {
        if (cur->holds(row, q) && cur->cost[row][q] < best) {
          best = cur->cost[row][q];
          key = static_cast<std::uint16_t>(row * kLevels + q);
        }
      }
    }
    return key;
  }
};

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

  Pass pass{.run = *this,
            .samples = samples,
            .start = start,
            .cur = &layers_[0],
            .next = &layers_[1],
            .bestKey = start.key};
  const std::size_t window = pruning_.exact ? kWindowExact : kWindowPruned;
  // With a target, the last `tail` samples are searched as the rest; should the target not be
  // among the kept states at the end, they are searched again keeping every state, from a copy
  // of the states before them (no codes are fixed in the tail, so its records can be dropped).
  const std::size_t tailFrom = target && tail > 0 ? n - std::min(n, tail) : n;
  Layer<T>& saved = layers_[2];
  std::size_t savedRecords = 0;
  std::size_t savedParents = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == tailFrom && k > 0) {
      saved = *pass.cur;
      savedRecords = records_.size();
      savedParents = parents_.size();
    }
    pass.step(k, pruning_.exact || (k >= tailFrom && tailFrom == 0));
    if (k + 1 < tailFrom && records_.size() % kCheckEvery == 0) {
      fix(*pass.cur, window, forcedFixes);
    }
    if (tick && (k + 1) % 4096 == 0) tick(4096);
  }
  if (tick) tick(n % 4096);
  const auto holds = [&](std::uint16_t key) {
    return key != kFresh && pass.cur->holds(key / kLevels, key % kLevels);
  };
  if (target && tailFrom > 0 && tailFrom < n && !pruning_.exact && !holds(*target)) {
    ++fullTails;
    *pass.cur = saved;
    records_.resize(savedRecords);
    parents_.resize(savedParents);
    for (std::size_t k = tailFrom; k < n; ++k) pass.step(k, true);
  }
  bool reached = false;
  emit(records_.size() - 1, pass.end(target, reached));
  return reached || !target;
}

template class Run<std::int32_t>;
template class Run<std::int64_t>;

}  // namespace adp::search_detail
