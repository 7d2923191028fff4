// The shaped search: codes chosen to minimise the squared error through a weighting filter, so
// that the noise lies where the filter is weak. The weighted error at a sample depends on the
// errors before it, of both coder states (they alternate sample by sample), so the plain
// search's layers do not fit: each state is searched as a beam of the cheapest decoder states,
// each carrying its own filter memory (where two paths meet in one decoder state the cheaper
// one stays, with its memory). The plain search, streamed first, guides it and fixes the
// joins: each segment starts and ends in the plain search's decoder states there, its filter's
// memory started from the plain search's errors just before it (the filter forgets within a
// hundred samples), so segments are searched apart on any thread and join as they are. In a
// segment state 0 is searched first against state 1's plain errors, then state 1 against state
// 0's shaped ones.
#include "search_shape.h"

#include <adp/decode.h>
#include <adp/file.h>
#include <adp/search.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "search_kernels.h"

namespace adp {

namespace search_detail {

namespace {

// The dynamic shape's analysis: an LPC of this order over a Hann window of kWindow samples
// centred on each block of kBlock, the weights A(z / kNear) / A(z / kFar). Order 12 follows
// the formants and the tilt at the player's 22,050 Hz; the block is 11.6 ms there. With
// kNear < kFar the noise goes against the source's spectral envelope, a little: out of the
// strong low partials, where the critical bands are narrow and many, into the weak upper bands,
// where they are few and wide. Of the settings tried on six of the table's recordings (in
// docs/search.md), this one raised the frequency-weighted segmental SNR on every one for
// about 1 dB of plain SNR; the perceptual weighting of speech coders (kNear 0.9, kFar 0.5,
// the noise after the envelope) lowered it on every one. The tilt below (0.3 of 0, 0.3 and 0.5
// tried) gains 0.4 to 0.7 dB more of it on those six for 0.2 to 0.6 dB more plain SNR.
constexpr std::size_t kLpc = 12;
// The filter's order: the LPC's, and one more for the dynamic shape's tilt.
constexpr std::size_t kOrder = kLpc + 1;
constexpr std::size_t kBlock = 256;
constexpr std::size_t kWindow = 512;
constexpr double kNear = 0.6;
constexpr double kFar = 0.8;
// The static shape: 1 + kTilt z^-1.
constexpr double kTilt = 0.5;
// The dynamic shape's own tilt, 1 + kDynamicTilt z^-1 times the LPC's weights: the noise a
// little further up, as the static shape puts it.
constexpr double kDynamicTilt = 0.3;
// A block quieter than this mean square (-60 dBFS) keeps the plain error: there is nothing to
// hide the noise under, and its LPC would be of rounding.
constexpr double kQuiet = 32.768 * 32.768;

// ew[n] = e[n] + sum b[k] e[n-1-k] - sum c[k] ew[n-1-k]: W(z) = B(z) / C(z).
struct Weights {
  std::array<double, kOrder> b{};
  std::array<double, kOrder> c{};
};

// The filter's memory: the last kOrder errors and weighted errors, newest first.
struct Memory {
  std::array<double, kOrder> e{};
  std::array<double, kOrder> w{};

  // What the memory adds to the next sample's error.
  double carry(const Weights& q) const noexcept {
    double r = 0;
    for (std::size_t k = 0; k < kOrder; ++k) r += q.b[k] * e[k] - q.c[k] * w[k];
    return r;
  }
  // The same in another order of sums, four at a time: the search's own estimate, which need
  // not round as the measure does.
  double carry_fast(const Weights& q) const noexcept {
    double r[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k + 4 <= kOrder; k += 4) {
      for (std::size_t l = 0; l < 4; ++l) r[l] += q.b[k + l] * e[k + l] - q.c[k + l] * w[k + l];
    }
    for (std::size_t k = kOrder / 4 * 4; k < kOrder; ++k) r[0] += q.b[k] * e[k] - q.c[k] * w[k];
    return (r[0] + r[1]) + (r[2] + r[3]);
  }
  // This memory: `from`'s with the next sample's errors pushed.
  void pushed_from(const Memory& from, double error, double weighted) noexcept {
    e[0] = error;
    w[0] = weighted;
    for (std::size_t k = 1; k < kOrder; ++k) {
      e[k] = from.e[k - 1];
      w[k] = from.w[k - 1];
    }
  }
  void push(double error, double weighted) noexcept {
    for (std::size_t k = kOrder - 1; k > 0; --k) {
      e[k] = e[k - 1];
      w[k] = w[k - 1];
    }
    e[0] = error;
    w[0] = weighted;
  }
};

// The weights of blocks of the stream, each fitted to the samples around it alone.
class Weighting {
 public:
  // The whole stream x.
  Weighting(std::span<const std::int16_t> x, Shape shape)
      : Weighting(x, 0, x.size(), 0, x.empty() ? 1 : (x.size() - 1) / kBlock + 1, shape) {}

  // Blocks [first, first + count) of a stream of `total` samples (silence past them) whose
  // samples from `base` on are x: x holds each block's window, kWindow / 2 - kBlock / 2 samples
  // either side of it, where the window lies in the stream.
  Weighting(std::span<const std::int16_t> x, std::size_t base, std::size_t total, std::size_t first,
            std::size_t count, Shape shape)
      : first_(first), blocks_(count) {
    if (shape == Shape::kStatic) {
      for (Weights& w : blocks_) w.b[0] = kTilt;
      return;
    }
    if (shape != Shape::kDynamic) return;
    static const std::array<double, kWindow> window = [] {
      std::array<double, kWindow> w{};
      for (std::size_t n = 0; n < kWindow; ++n) {
        w[n] = 0.5 * (1 - std::cos(2 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                   static_cast<double>(kWindow)));
      }
      return w;
    }();
    std::array<double, kWindow> frame{};
    for (std::size_t j = 0; j < count; ++j) {
      // The window's centre is the block's.
      const auto from = static_cast<std::ptrdiff_t>((first + j) * kBlock + kBlock / 2) -
                        static_cast<std::ptrdiff_t>(kWindow / 2);
      double square = 0;
      for (std::size_t n = 0; n < kWindow; ++n) {
        const std::ptrdiff_t i = from + static_cast<std::ptrdiff_t>(n);
        double v = 0;
        if (i >= 0 && static_cast<std::size_t>(i) < total && static_cast<std::size_t>(i) >= base &&
            static_cast<std::size_t>(i) - base < x.size()) {
          v = static_cast<double>(x[static_cast<std::size_t>(i) - base]);
        }
        square += v * v;
        frame[n] = v * window[n];
      }
      if (square < kQuiet * static_cast<double>(kWindow)) continue;
      std::array<double, kLpc + 1> r{};
      for (std::size_t k = 0; k <= kLpc; ++k) {
        double sum = 0;
        for (std::size_t n = k; n < kWindow; ++n) sum += frame[n] * frame[n - k];
        // A lag window (60 Hz at 22,050 Hz) and a noise floor 40 dB down keep the fit from
        // sharp peaks that a 4-bit coder could not follow.
        const double lag = 2 * std::numbers::pi * 60.0 / 22050.0 * static_cast<double>(k);
        r[k] = sum * std::exp(-0.5 * lag * lag);
      }
      r[0] *= 1.0001;
      const std::array<double, kLpc> a = levinson(r);
      Weights& w = blocks_[j];
      double near = 1, far = 1;
      std::array<double, kOrder> b{};
      for (std::size_t k = 0; k < kLpc; ++k) {
        near *= kNear;
        far *= kFar;
        b[k] = a[k] * near;
        w.c[k] = a[k] * far;
      }
      // Times the tilt 1 + kDynamicTilt z^-1.
      for (std::size_t k = 0; k < kOrder; ++k) {
        w.b[k] = b[k] + kDynamicTilt * (k == 0 ? 1 : b[k - 1]);
      }
    }
  }

  // The weights at stream sample n (within the blocks).
  const Weights& at(std::size_t n) const noexcept { return blocks_[n / kBlock - first_]; }

 private:
  // a[k] of A(z) = 1 + sum a[k] z^-(k+1) from the autocorrelation r (r[0] > 0).
  static std::array<double, kLpc> levinson(const std::array<double, kLpc + 1>& r) {
    std::array<double, kLpc> a{};
    std::array<double, kLpc> next{};
    double error = r[0];
    for (std::size_t i = 0; i < kLpc; ++i) {
      double acc = r[i + 1];
      for (std::size_t k = 0; k < i; ++k) acc += a[k] * r[i - k];
      const double reflection = -acc / error;
      next = a;
      for (std::size_t k = 0; k < i; ++k) next[k] += reflection * a[i - 1 - k];
      next[i] = reflection;
      a = next;
      error *= 1 - reflection * reflection;
      if (!(error > 0)) break;
    }
    return a;
  }

  std::size_t first_;
  std::vector<Weights> blocks_;
};

// The weighted error of the whole stream whose errors are e (n < e.size()).
double weighted_sum(std::span<const std::int32_t> e, const Weighting& weighting) {
  Memory m;
  double sum = 0;
  for (std::size_t n = 0; n < e.size(); ++n) {
    const auto error = static_cast<double>(e[n]);
    const double ew = error + m.carry(weighting.at(n));
    sum += ew * ew;
    m.push(error, ew);
  }
  return sum;
}

// One state's errors into e (its samples n = 2k + parity) when `codes` are played.
void errors_of(std::span<const std::uint8_t> codes, std::size_t parity,
               std::span<const std::int16_t> x, std::span<std::int32_t> e) {
  CoderState s;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t n = 2 * k + parity;
    if (n >= x.size()) break;
    update(s, codes[k]);
    e[n] = std::int32_t{x[n]} - sample_of(s.prediction);
  }
}

// Each step index's distinct moves, each with the lowest code that makes it: codes that move
// alike (at small steps, several) lead to the same state at the same cost. The moves to one
// step index form a group: from each the beam takes the move nearest its target, and from a
// group of more than two (the step index down, the prediction by up to a step either way) the
// nearest on the other side too; the others lie further from the target, so cost more now.
struct Distinct {
  Move move[16]{};
  std::uint8_t code[16]{};
  std::uint8_t keep[16]{};         // of each group, how many moves the beam takes
  std::uint8_t dest[16]{};         // of each group, the step index it moves to
  std::uint8_t members[16][16]{};  // of each group, its moves
  std::uint8_t size[16]{};
  int count = 0;
  int groups = 0;
};
struct DistinctTable {
  Distinct rows[kRows];
};
constexpr DistinctTable make_distinct() {
  DistinctTable t;
  for (int r = 0; r < kRows; ++r) {
    Distinct& d = t.rows[r];
    for (std::uint8_t code = 0; code < 16; ++code) {
      const Move m = kCodeMoves.moves[r][code];
      bool seen = false;
      for (int i = 0; i < d.count; ++i) {
        seen = seen || (d.move[i].shift == m.shift && d.move[i].dest == m.dest);
      }
      if (seen) continue;
      d.move[d.count] = m;
      d.code[d.count++] = code;
    }
    for (int i = 0; i < d.count; ++i) {
      int g = 0;
      while (g < d.groups && d.dest[g] != d.move[i].dest) ++g;
      if (g == d.groups) d.dest[d.groups++] = d.move[i].dest;
      d.members[g][d.size[g]++] = static_cast<std::uint8_t>(i);
    }
    for (int g = 0; g < d.groups; ++g) d.keep[g] = d.size[g] > 2 ? 2 : 1;
  }
  return t;
}
constexpr DistinctTable kDistinct = make_distinct();

// The beam search of one state's codes over a stretch of the stream.
class Beam {
 public:
  explicit Beam(std::size_t width) : width_(width) {
    top_.reserve(width + kClimb + 3);
    picks_.reserve(2 * width + 2 * kClimb + 4);
    // The most records the traceback keeps, taken at once: what a beam holds does not then
    // depend on the sound.
    const std::size_t records = std::min<std::size_t>(
        (kDelay + kFixEvery + 1) * (width + kClimb + 2), std::size_t{1} << 20);
    parents_.reserve(records);
    moves_.reserve(records);
    counts_.reserve(kDelay + kFixEvery + 1);
  }

  // codes[k] for stream sample base + 2k + parity (base even), from decoder state `start` with
  // the filter's memory `memory` before sample base: x holds the stream's samples and e the
  // other state's errors from base on, guide[k] the plain search's key after step k, which
  // `start` is in before step 0. With `join`, the codes end where the guide does.
  void run(std::span<const std::int16_t> x, std::span<const std::int32_t> e, std::size_t base,
           std::size_t parity, const Weighting& weighting, std::span<const std::uint16_t> guide,
           std::uint16_t start, const Memory& memory, bool join, std::span<std::uint8_t> codes,
           const std::function<void(std::size_t)>& tick) {
    codes_ = codes;
    first_ = 0;
    steps_ = 0;
    parents_.clear();
    moves_.clear();
    counts_.clear();
    alive_.assign(1, Path{start, 0, memory});
    std::size_t ticked = 0;
    for (std::size_t i = 0; i < 2 * codes.size(); ++i) {
      const std::size_t n = base + i;
      if (i % 2 != parity) {
        const Weights& q = weighting.at(n);
        for (Path& p : alive_) {
          const auto error = static_cast<double>(e[i]);
          const double ew = error + p.memory.carry_fast(q);
          p.cost += ew * ew;
          p.memory.push(error, ew);
        }
        continue;
      }
      step(static_cast<double>(x[i]), weighting.at(n), guide[steps_]);
      if (tick && ++ticked == 4096) {
        tick(ticked);
        ticked = 0;
      }
      if (steps_ - first_ >= kDelay + kFixEvery) fix(steps_ - kDelay, guide[steps_ - 1]);
    }
    if (tick && ticked) tick(ticked);
    if (codes.empty()) return;
    // The best path's codes for what is left; with `join`, the one in the guide's state, which
    // every step and fix keeps.
    std::size_t best = alive_.size();
    for (std::size_t i = 0; i < alive_.size(); ++i) {
      if (join && alive_[i].key != guide.back()) continue;
      if (best == alive_.size() || alive_[i].cost < alive_[best].cost) best = i;
    }
    if (best == alive_.size()) throw std::logic_error("shaped search: the guide's path was lost");
    trace(best, steps_, first_);
  }

 private:
  struct Path {
    std::uint16_t key = kFresh;
    double cost = 0;
    Memory memory;
  };

  // Steps kept before codes are fixed along the best path, and how many are fixed at a time.
  static constexpr std::size_t kDelay = 1024;
  static constexpr std::size_t kFixEvery = 512;
  // Step indices above the guide's whose cheapest path stays.
  static constexpr std::size_t kClimb = 2;

  // A candidate kept: the path it extends and its code, the state it reaches and its cost.
  struct Pick {
    double cost = std::numeric_limits<double>::infinity();
    std::uint16_t key = kFresh;
    std::uint32_t parent = 0;
    std::uint8_t code = 0;
  };
  static bool cheaper(double cost, std::uint16_t key, const Pick& than) noexcept {
    return cost != than.cost ? cost < than.cost : key < than.key;
  }

  // Into top_, the cheapest `size` distinct states so far in order, each at its cheapest.
  void offer(const Pick& c, std::size_t size) {
    std::size_t at = 0;
    while (at < top_.size() && top_[at].key != c.key) ++at;
    if (at < top_.size()) {
      if (!cheaper(c.cost, c.key, top_[at])) return;
      top_.erase(top_.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (top_.size() == size) {
      if (!cheaper(c.cost, c.key, top_.back())) return;
      top_.pop_back();
    }
    at = top_.size();
    while (at > 0 && cheaper(c.cost, c.key, top_[at - 1])) --at;
    top_.insert(top_.begin() + static_cast<std::ptrdiff_t>(at), c);
  }

  // `guide`: the key the plain search's path is in after this sample, kept whatever it costs,
  // so that the beam can always follow that path and do better where it finds a way. Kept
  // too: the cheapest path of each step index from the guide's up kClimb (before a sudden rise
  // out of quiet the best codes climb the step index early and pay for it, more than the beam
  // would let a path be behind), and the width_ cheapest states. A candidate that can be none
  // of these is dropped as soon as its cost is known: the list of the cheapest fills from the
  // cheapest path first, so most are.
  void step(double sample, const Weights& q, std::uint16_t guide) {
    const std::size_t size = width_;
    const int low = guide / kLevels;
    top_.clear();
    std::array<Pick, kClimb + 1> climb{};
    Pick guided;
    carry_.resize(alive_.size());
    double worst = std::numeric_limits<double>::infinity();
    for (std::uint32_t i = 0; i < alive_.size(); ++i) {
      const Path& p = alive_[i];
      const bool fresh = p.key == kFresh;
      const Distinct& row = kDistinct.rows[fresh ? 0 : p.key / kLevels];
      // The groups whose moves can be kept: cheap enough for the list, or in a row whose
      // cheapest so far costs more than this path, or the guide's. A path none of whose groups
      // can is not looked at further: no candidate costs less than the path.
      unsigned open = fresh ? 1u : 0u;
      for (int g = 0; g < row.groups && !fresh; ++g) {
        const int r = row.dest[g] - low;
        const bool climbs = r >= 0 && r <= static_cast<int>(kClimb) &&
                            p.cost < climb[static_cast<std::size_t>(r)].cost;
        if (p.cost <= worst || climbs || row.dest[g] == low) open |= 1u << g;
      }
      if (open == 0) continue;
      const double carry = p.memory.carry_fast(q);
      carry_[i] = carry;
      std::array<std::uint16_t, 16> keys;
      std::array<double, 16> weighted;
      // The moves the beam looks at: each open group's nearest, and the guide's (all 16 from
      // the fresh state).
      std::array<int, 20> looked;
      int count = 0;
      if (fresh) {
        for (int j = 0; j < 16; ++j) {
          const std::uint16_t key = key_of_fresh(static_cast<std::uint8_t>(j));
          keys[static_cast<std::size_t>(j)] = key;
          weighted[static_cast<std::size_t>(j)] = (sample - sample_of(key % kLevels)) + carry;
          looked[static_cast<std::size_t>(count++)] = j;
        }
      }
      const int level = p.key % kLevels;
      for (int g = 0; g < row.groups && !fresh; ++g) {
        if (!(open >> g & 1u)) continue;
        const auto gi = static_cast<std::size_t>(g);
        const int dest = row.dest[gi];
        int at1 = -1, at2 = -1;
        double near1 = std::numeric_limits<double>::infinity(), near2 = near1;
        for (int m = 0; m < row.size[gi]; ++m) {
          const int j = row.members[gi][m];
          const auto ju = static_cast<std::size_t>(j);
          const int to = std::clamp(level + row.move[j].shift, 0, kMaxLevel);
          keys[ju] = static_cast<std::uint16_t>(dest * kLevels + to);
          const double w = (sample - sample_of(to)) + carry;
          weighted[ju] = w;
          const double a = w * w;
          if (a < near1) {
            near2 = near1;
            at2 = at1;
            near1 = a;
            at1 = j;
          } else if (a < near2) {
            near2 = a;
            at2 = j;
          }
        }
        looked[static_cast<std::size_t>(count++)] = at1;
        if (row.keep[gi] == 2 && at2 >= 0) looked[static_cast<std::size_t>(count++)] = at2;
        if (dest != low) continue;
        for (int m = 0; m < row.size[gi]; ++m) {
          const int j = row.members[gi][m];
          if (keys[static_cast<std::size_t>(j)] == guide && j != at1 &&
              (row.keep[gi] != 2 || j != at2)) {
            looked[static_cast<std::size_t>(count++)] = j;
          }
        }
      }
      for (int m = 0; m < count; ++m) {
        const auto j = static_cast<std::size_t>(looked[static_cast<std::size_t>(m)]);
        const std::uint16_t key = keys[j];
        const double cost = p.cost + weighted[j] * weighted[j];
        const int r = key / kLevels - low;
        const bool climbs = r >= 0 && r <= static_cast<int>(kClimb);
        if (cost > worst && !climbs && key != guide) continue;
        const Pick c{cost, key, i, fresh ? static_cast<std::uint8_t>(j) : row.code[j]};
        if (key == guide && cheaper(cost, key, guided)) guided = c;
        if (climbs && cheaper(cost, key, climb[static_cast<std::size_t>(r)])) {
          climb[static_cast<std::size_t>(r)] = c;
        }
        if (cost <= worst) {
          offer(c, size);
          if (top_.size() == size) worst = top_.back().cost;
        }
      }
    }
    picks_.clear();
    const auto taken = [this](std::uint16_t key, std::size_t upto) {
      for (std::size_t k = 0; k < upto; ++k) {
        if (picks_[k].key == key) return true;
      }
      return false;
    };
    for (const Pick& c : climb) {
      if (c.key != kFresh && !taken(c.key, picks_.size())) picks_.push_back(c);
    }
    if (guided.key != kFresh && !taken(guided.key, picks_.size())) picks_.push_back(guided);
    const std::size_t flagged = picks_.size();
    for (std::size_t k = 0, added = 0; k < top_.size() && added < width_; ++k) {
      if (taken(top_[k].key, flagged)) continue;
      picks_.push_back(top_[k]);
      ++added;
    }
    // Cheapest first, so that the next step's list fills from the cheapest path.
    std::sort(picks_.begin(), picks_.end(),
              [](const Pick& a, const Pick& b) { return cheaper(a.cost, a.key, b); });
    next_.resize(picks_.size());
    for (std::size_t k = 0; k < picks_.size(); ++k) {
      const Pick& c = picks_[k];
      Path& n = next_[k];
      n.key = c.key;
      n.cost = c.cost;
      const double error = sample - sample_of(c.key % kLevels);
      n.memory.pushed_from(alive_[c.parent].memory, error, error + carry_[c.parent]);
      parents_.push_back(c.parent);
      moves_.push_back(c.code);
    }
    counts_.push_back(static_cast<std::uint32_t>(picks_.size()));
    std::swap(alive_, next_);
    ++steps_;
  }

  // Where step `at`'s records begin in parents_ and moves_ (at within [first_, steps_]).
  std::size_t offset(std::size_t at) const {
    std::size_t o = 0;
    for (std::size_t t = first_; t < at; ++t) o += counts_[t - first_];
    return o;
  }

  // Writes the codes of steps [from, upto) along the path of entry i of step upto - 1.
  void trace(std::size_t i, std::size_t upto, std::size_t from) {
    std::size_t end = offset(upto);
    for (std::size_t t = upto; t-- > from;) {
      const std::size_t begin = end - counts_[t - first_];
      codes_[t] = moves_[begin + i];
      i = parents_[begin + i];
      end = begin;
    }
  }

  // Fixes the codes before step `at` along the best path, dropping the paths that left it.
  // The path in the guide's state `guide` stays, so that a segment can always end where the
  // plain search's path runs: where it branched off the best path before `at`, the codes are
  // fixed along it instead.
  void fix(std::size_t at, std::uint16_t guide) {
    std::size_t best = 0;
    std::size_t guided = alive_.size();
    for (std::size_t i = 0; i < alive_.size(); ++i) {
      if (alive_[i].cost < alive_[best].cost) best = i;
      if (alive_[i].key == guide) guided = i;
    }
    // Each living path's entry at step at - 1.
    std::vector<std::uint32_t> root(alive_.size());
    for (std::uint32_t i = 0; i < root.size(); ++i) root[i] = i;
    std::size_t end = offset(steps_);
    for (std::size_t t = steps_; t-- > at;) {
      const std::size_t begin = end - counts_[t - first_];
      for (std::uint32_t& r : root) r = parents_[begin + r];
      end = begin;
    }
    const std::uint32_t mine = root[guided < alive_.size() ? guided : best];
    // The codes up to `at` are those of the kept paths' entry there.
    trace(mine, at, first_);
    // Paths that branched off before `at` go; the newest step's records are renumbered.
    std::vector<std::uint32_t> keep;
    for (std::uint32_t i = 0; i < alive_.size(); ++i) {
      if (root[i] == mine) keep.push_back(i);
    }
    const std::size_t last = offset(steps_ - 1);
    std::vector<Path> kept;
    for (std::size_t j = 0; j < keep.size(); ++j) {
      kept.push_back(alive_[keep[j]]);
      parents_[last + j] = parents_[last + keep[j]];
      moves_[last + j] = moves_[last + keep[j]];
    }
    parents_.resize(last + keep.size());
    moves_.resize(last + keep.size());
    counts_.back() = static_cast<std::uint32_t>(keep.size());
    alive_ = std::move(kept);
    // The records before `at` are no longer needed; step at's parents are all `mine`'s now, of
    // a step that is gone, so only its moves are read from here on.
    const std::size_t drop = offset(at);
    parents_.erase(parents_.begin(), parents_.begin() + static_cast<std::ptrdiff_t>(drop));
    moves_.erase(moves_.begin(), moves_.begin() + static_cast<std::ptrdiff_t>(drop));
    counts_.erase(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(at - first_));
    first_ = at;
    // Step first_'s parents point into the dropped step: all at mine; trace stops before it.
  }

  std::size_t width_;
  std::span<std::uint8_t> codes_;
  std::vector<Path> alive_, next_;
  std::vector<double> carry_;  // each living path's carry into this step
  std::vector<Pick> top_, picks_;
  std::vector<std::uint32_t> parents_;
  std::vector<std::uint8_t> moves_;
  std::vector<std::uint32_t> counts_;  // entries of each step from first_
  std::size_t first_ = 0;              // the oldest step whose records are kept
  std::size_t steps_ = 0;
};

// The most decoder states the beam keeps besides the guide's and the climbs: its list of the
// cheapest is kept in order by insertion, which a wide beam would make slow.
constexpr std::size_t kMaxBeam = 64;
// Pairs before a segment whose plain-search errors start its filter's memory: the filter's
// poles lie within 0.8 of the unit circle, so what came before them is forgotten.
constexpr std::size_t kWarm = 64;
// Stream samples a segment holds before its first block and after its last one's start: a
// block's window.
constexpr std::size_t kBefore = kWindow / 2 - kBlock / 2;
constexpr std::size_t kAfter = kWindow / 2 + kBlock / 2;

// One segment of both states: what its search reads, then its codes.
struct Piece {
  std::size_t index = 0;
  std::size_t from = 0;  // the pairs it codes, [from, to)
  std::size_t to = 0;
  std::size_t warm = 0;  // the first pair whose plain-search errors start the filter's memory
  bool last = false;
  std::size_t total = 0;  // the stream's samples, where known (else more than any read)
  std::size_t lo = 0;     // the stream sample of x[0]
  std::vector<std::int16_t> x;
  std::vector<std::uint8_t> guide;  // the plain search's bytes of pairs [warm, to)
  CoderState guideStart[2];         // its states before pair warm
  std::optional<Weighting> weighting;
  std::vector<std::uint8_t> codes[2];
  bool done = false;
};

// The shaped search as the data come: the plain search's stream first, whose codes guide each
// segment and whose threads search it; each segment starting and ending in the plain search's
// states there, so that they join as they are; the guard's weighted errors summed as the
// segments are handed out in order.
class ShapedStream final : public SearchStream::Impl {
 public:
  ShapedStream(const SearchOptions& options, SearchStream::Put searched, SearchStream::Put greedy,
               StreamPlan plan)
      : plan_(std::move(plan)),
        shape_(options.shape),
        // The beam grows with the search setting; 12, the default, keeps 4 decoder states besides
        // the guide's and the climbs.
        width_(std::clamp<std::size_t>(options.width / 3, 4, kMaxBeam)),
        length_(options.segment == 0 ? std::numeric_limits<std::size_t>::max() / 4
                                     : std::min(options.segment, kShapedSegmentSamples)),
        window_(2 * std::max(options.threads, 1u) + 2),
        puts_{{std::move(searched), {}}, {std::move(greedy), {}}} {
    for (Buffer& b : puts_) b.bytes.reserve(SearchStream::kBufferBytes);
    SearchOptions plain = options;
    plain.shape = Shape::kNone;
    plain.progress = {};
    StreamPlan inner = plan_;
    inner.cap = std::numeric_limits<std::uint64_t>::max();  // taken here, under our cap
    // Its codes as each of its segments is done, so that few samples wait here for them.
    inner.putBytes = kGuideBytes;
    // The plain search's codes before its guard: those of its own path, which it always keeps.
    inner_ = make_plain_stream(
        plain,
        [this](std::span<const std::uint8_t> b) {
          guide_.insert(guide_.end(), b.begin(), b.end());
          guideEnd_ += b.size();
          return true;
        },
        [](std::span<const std::uint8_t>) { return true; }, std::move(inner));
  }

  ~ShapedStream() override {
    // The tasks still running on the plain search's threads read this stream's segments.
    inner_.reset();
  }

  std::uint64_t taken() const noexcept override { return taken_; }

  bool take(std::span<const std::byte> data) override {
    if (stopped_) return false;
    data = data.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(data.size(), data_room(taken_, plan_.cap))));
    while (!data.empty()) {
      const std::size_t n = std::min(kPiece, data.size());
      data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      taken_ += n;
      if (!inner_->take(data.first(n))) stopped_ = true;
      data = data.subspan(n);
      pairs_ = pairs_at_least();
      launch_ready();
      trim();
      if (stopped_) return false;
    }
    return true;
  }

  SearchStream::Result finish(std::uint64_t fileLength) override {
    const Layout layout = layout_for(fileLength);
    if (stopped_ || plan_.pairs || taken_ != layout.dataBytes) {
      stopped_ = true;
      return {};
    }
    const SearchStream::Result plain = inner_->finish(fileLength);
    if (!plain.complete) {
      stopped_ = true;
      return {};
    }
    return end(coded_bytes(layout), layout.fileBytes, plain.report);
  }

  SearchStream::Result finish_pairs() override {
    if (stopped_ || !plan_.pairs) {
      stopped_ = true;
      return {};
    }
    const SearchStream::Result plain = inner_->finish_pairs();
    if (!plain.complete) {
      stopped_ = true;
      return {};
    }
    return end(*plan_.pairs, *plan_.pairs, plain.report);
  }

 private:
  // Bytes of data taken at a time, so that memory stays bounded however large the pieces are.
  static constexpr std::size_t kPiece = std::size_t{64} << 10;
  static constexpr std::size_t kGuideBytes = std::size_t{4} << 10;

  struct Buffer {
    SearchStream::Put put;
    std::vector<std::uint8_t> bytes;
  };

  // The last segments, the 0x00 tail up to fileBytes, and the guard's choice: of the four ways
  // to take each state's codes from the shaped stream or adpenc's, the one of least weighted
  // error (the shaped one where they tie), so never worse than adpenc's by that measure. The
  // report is the plain search's but for the guard's states.
  SearchStream::Result end(std::size_t pairs, std::size_t fileBytes, const SearchReport& plain) {
    SearchStream::Result result;
    pairs_ = pairs;
    finished_ = true;
    launch_ready();
    settle(true);
    for (std::size_t k = pairs_; k < fileBytes && !stopped_; ++k) {
      for (Buffer& b : puts_) add(b, 0);
    }
    for (Buffer& b : puts_) flush(b);
    if (stopped_) return result;
    stopped_ = true;
    int bestA = 0, bestB = 0;
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        if (cost_[a][b] < cost_[bestA][bestB]) {
          bestA = a;
          bestB = b;
        }
      }
    }
    result.greedyMask = static_cast<std::uint8_t>((bestA ? 0x0F : 0) | (bestB ? 0xF0 : 0));
    result.report = plain;
    result.report.greedyStates = static_cast<std::size_t>(bestA + bestB);
    result.complete = true;
    return result;
  }

  // The fewest pairs a source that begins with the data taken can have.
  std::size_t pairs_at_least() const {
    if (plan_.pairs) return *plan_.pairs;
    return coded_bytes(layout_for(taken_ + kHeaderBytes));
  }
  std::size_t full_samples() const { return static_cast<std::size_t>(taken_ / 2); }
  // Stream sample n of the data (past its end, silence; a lone last byte as the low one).
  std::int16_t sample(std::size_t n) const {
    return sample_at(std::span(data_), n - dataBase_ / kSampleBytes);
  }

  void add(Buffer& b, std::uint8_t byte) {
    b.bytes.push_back(byte);
    if (b.bytes.size() >= SearchStream::kBufferBytes) flush(b);
  }
  void flush(Buffer& b) {
    if (!b.bytes.empty() && !stopped_ && !b.put(b.bytes)) stopped_ = true;
    b.bytes.clear();
  }

  std::size_t segments() const {
    if (!finished_) return std::numeric_limits<std::size_t>::max();
    return pairs_ == 0 ? 0 : (pairs_ - 1) / length_ + 1;
  }
  static std::size_t warm_of(std::size_t from) { return from > kWarm ? from - kWarm : 0; }
  // The stream samples segment [warm, to)'s blocks read: [lo, hi) of a stream of `total`.
  static std::size_t lo_of(std::size_t warm) {
    const std::size_t first = 2 * warm / kBlock * kBlock;
    return first > kBefore ? first - kBefore : 0;
  }
  static std::size_t hi_of(std::size_t to) { return (2 * to - 1) / kBlock * kBlock + kAfter; }

  // Whether segment j can be searched yet: the plain search's codes of it have come, and every
  // sample its blocks read, and more are known to follow where it does not end the stream.
  bool ready(std::size_t j) const {
    if (j >= segments()) return false;
    if (finished_) return true;
    const std::size_t to = (j + 1) * length_;
    const std::size_t hi = hi_of(to);
    return guideEnd_ >= to && hi <= full_samples() && hi <= 2 * pairs_;
  }

  void launch_ready() {
    for (;;) {
      settle(false);
      if (stopped_ || !ready(next_)) return;
      if (pieces_.size() >= window_) {
        settle_front();
        continue;
      }
      launch(next_++);
    }
  }

  // The plain search's states before pair k (guideBase_ <= k <= guideEnd_).
  void guide_to(std::size_t k) {
    for (; guideBase_ < k; ++guideBase_) {
      const std::uint8_t byte = guide_[guideBase_ - guideFirst_];
      update(guideState_[0], static_cast<std::uint8_t>(byte & 15));
      update(guideState_[1], static_cast<std::uint8_t>(byte >> 4));
    }
  }

  void launch(std::size_t j) {
    auto piece = std::make_unique<Piece>();
    Piece& s = *piece;
    s.index = j;
    s.from = j * length_;
    s.last = j + 1 == segments();
    s.to = s.last ? pairs_ : (j + 1) * length_;
    s.warm = warm_of(s.from);
    s.total = finished_ ? 2 * pairs_ : std::numeric_limits<std::size_t>::max();
    s.lo = lo_of(s.warm);
    const std::size_t hi = std::min(s.total, hi_of(s.to));
    s.x.resize(hi - s.lo);
    for (std::size_t i = 0; i < s.x.size(); ++i) s.x[i] = sample(s.lo + i);
    guide_to(s.warm);
    s.guideStart[0] = guideState_[0];
    s.guideStart[1] = guideState_[1];
    const auto at = guide_.begin() + static_cast<std::ptrdiff_t>(s.warm - guideFirst_);
    s.guide.assign(at, at + static_cast<std::ptrdiff_t>(s.to - s.warm));
    Piece* p = piece.get();
    {
      const std::lock_guard lock(mutex_);
      pieces_.push_back(std::move(piece));
    }
    inner_->post([this, p] {
      try {
        search(*p);
      } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!failed_) failed_ = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        p->done = true;
      }
      doneCv_.notify_all();
    });
  }

  // Drops the data and the plain search's codes no segment still to come reads.
  void trim() {
    const std::size_t warm = warm_of(next_ * length_);
    const std::size_t byte =
        std::min<std::size_t>(kSampleBytes * lo_of(warm), data_.size() + dataBase_);
    if (byte > dataBase_ && byte - dataBase_ >= data_.size() / 2) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(byte - dataBase_));
      dataBase_ = byte;
    }
    const std::size_t pair = std::min(warm, guideEnd_);
    guide_to(std::max(guideBase_, pair));
    if (guideBase_ > guideFirst_ && guideBase_ - guideFirst_ >= guide_.size() / 2) {
      guide_.erase(guide_.begin(),
                   guide_.begin() + static_cast<std::ptrdiff_t>(guideBase_ - guideFirst_));
      guideFirst_ = guideBase_;
    }
  }

  // Searches both states of a segment from the plain search's states at its start, with the
  // filter's memory of the plain search's errors before it, to its states at the end (the
  // last segment's end is free). State 0 against state 1's plain errors, then state 1
  // against state 0's shaped ones.
  void search(Piece& s) {
    const std::size_t first = 2 * s.warm / kBlock;
    s.weighting.emplace(s.x, s.lo, s.total, first, (2 * s.to - 1) / kBlock - first + 1, shape_);
    const Weighting& w = *s.weighting;
    const std::size_t span = s.to - s.warm;
    // The plain search's keys after each pair and errors at each sample, from pair warm on.
    std::vector<std::uint16_t> keys[2] = {std::vector<std::uint16_t>(span),
                                          std::vector<std::uint16_t>(span)};
    std::vector<std::int32_t> e(2 * span);
    CoderState g[2] = {s.guideStart[0], s.guideStart[1]};
    for (std::size_t k = 0; k < span; ++k) {
      for (std::size_t p = 0; p < 2; ++p) {
        update(g[p], static_cast<std::uint8_t>(p == 0 ? s.guide[k] & 15 : s.guide[k] >> 4));
        keys[p][k] = key_of(g[p]);
        e[2 * k + p] = std::int32_t{s.x[2 * (s.warm + k) + p - s.lo]} - sample_of(g[p].prediction);
      }
    }
    const std::size_t skip = s.from - s.warm;
    Memory m;
    for (std::size_t i = 0; i < 2 * skip; ++i) {
      const auto error = static_cast<double>(e[i]);
      const double ew = error + m.carry(w.at(2 * s.warm + i));
      m.push(error, ew);
    }
    const std::span<const std::int16_t> x =
        std::span(s.x).subspan(2 * s.from - s.lo, 2 * (s.to - s.from));
    const std::span<std::int32_t> errors = std::span(e).subspan(2 * skip);
    Beam beam(width_);
    for (std::size_t p = 0; p < 2; ++p) {
      const std::uint16_t start = s.from == 0 ? kFresh : keys[p][skip - 1];
      s.codes[p].resize(s.to - s.from);
      beam.run(x, errors, 2 * s.from, p, w, std::span(keys[p]).subspan(skip), start, m, !s.last,
               s.codes[p], plan_.tick);
      if (p == 1) break;
      // State 0's shaped errors, for state 1's search.
      CoderState c = state_of(start);
      for (std::size_t k = 0; k < s.codes[0].size(); ++k) {
        update(c, s.codes[0][k]);
        errors[2 * k] = std::int32_t{x[2 * k]} - sample_of(c.prediction);
      }
    }
  }

  // Hands out every finished segment at the front; with `all`, waits for the rest too.
  void settle(bool all) {
    for (;;) {
      Piece* front = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (all && !pieces_.empty()) {
          doneCv_.wait(lock, [this] { return failed_ || pieces_.front()->done; });
        }
        if (failed_) std::rethrow_exception(failed_);
        if (pieces_.empty() || !pieces_.front()->done) return;
        front = pieces_.front().get();
      }
      fix(*front);
      const std::lock_guard lock(mutex_);
      pieces_.pop_front();
    }
  }

  void settle_front() {
    {
      std::unique_lock lock(mutex_);
      doneCv_.wait(lock, [this] { return failed_ || pieces_.empty() || pieces_.front()->done; });
    }
    settle(false);
  }

  // The segment's codes handed out in order, adpenc's beside them, and each way of taking the
  // states' codes from either weighed.
  void fix(Piece& s) {
    const Weighting& w = *s.weighting;
    for (std::size_t k = s.from; k < s.to; ++k) {
      std::uint8_t greedyByte = 0;
      for (std::size_t p = 0; p < 2; ++p) {
        const std::size_t n = 2 * k + p;
        const std::int16_t v = s.x[n - s.lo];
        greedyByte =
            static_cast<std::uint8_t>(greedyByte | encode_sample(greedyState_[p], v) << (4 * p));
        update(searchedState_[p], s.codes[p][k - s.from]);
        const double error[2] = {
            static_cast<double>(std::int32_t{v} - sample_of(searchedState_[p].prediction)),
            static_cast<double>(std::int32_t{v} - sample_of(greedyState_[p].prediction))};
        const Weights& q = w.at(n);
        for (int a = 0; a < 2; ++a) {
          for (int b = 0; b < 2; ++b) {
            const double ei = error[p == 0 ? a : b];
            const double ew = ei + memory_[a][b].carry(q);
            cost_[a][b] += ew * ew;
            memory_[a][b].push(ei, ew);
          }
        }
      }
      add(puts_[0], static_cast<std::uint8_t>((s.codes[0][k - s.from] & 15) |
                                              (s.codes[1][k - s.from] & 15) << 4));
      add(puts_[1], greedyByte);
    }
  }

  const StreamPlan plan_;
  const Shape shape_;
  const std::size_t width_;
  const std::size_t length_;  // pairs per segment
  const std::size_t window_;  // segments in flight at most

  std::vector<std::byte> data_;  // the data from byte dataBase_ on
  std::size_t dataBase_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t pairs_ = 0;  // at least this many before the end, exactly this many after
  bool finished_ = false;
  bool stopped_ = false;
  std::size_t next_ = 0;  // the next segment to launch

  // The plain search's bytes from pair guideFirst_ up to guideEnd_; its states before
  // guideBase_.
  std::vector<std::uint8_t> guide_;
  std::size_t guideFirst_ = 0;
  std::size_t guideBase_ = 0;
  std::size_t guideEnd_ = 0;
  CoderState guideState_[2];

  CoderState greedyState_[2];
  CoderState searchedState_[2];
  // The filter's memory and weighted error so far with state 0's codes shaped (a = 0) or
  // adpenc's (a = 1) and state 1's shaped (b = 0) or adpenc's (b = 1).
  Memory memory_[2][2];
  double cost_[2][2] = {{0, 0}, {0, 0}};
  Buffer puts_[2];  // shaped, adpenc's

  std::mutex mutex_;  // guards what follows and each segment's done
  std::condition_variable doneCv_;
  std::deque<std::unique_ptr<Piece>> pieces_;
  std::exception_ptr failed_;
  std::unique_ptr<PlainStream> inner_;  // last: its threads stop before the rest goes
};

}  // namespace

std::unique_ptr<SearchStream::Impl> make_shaped_stream(const SearchOptions& options,
                                                       SearchStream::Put searched,
                                                       SearchStream::Put greedy, StreamPlan plan) {
  if (options.exact) throw std::invalid_argument("SearchStream: no shaped exact search");
  if (!plan.bothStates) throw std::invalid_argument("search_state: no shaped search of one state");
  return std::make_unique<ShapedStream>(options, std::move(searched), std::move(greedy),
                                        std::move(plan));
}

}  // namespace search_detail

}  // namespace adp

ADP_BEGIN_NAMESPACE

double shaped_error(std::span<const std::uint8_t> coded, std::span<const std::byte> src,
                    Shape shape) {
  std::vector<std::int16_t> x(2 * coded.size());
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = sample_at(src, n);
  std::vector<std::int32_t> e(x.size(), 0);
  std::vector<std::uint8_t> codes(coded.size());
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t k = 0; k < coded.size(); ++k) {
      codes[k] = static_cast<std::uint8_t>(p == 0 ? coded[k] & 15 : coded[k] >> 4);
    }
    search_detail::errors_of(codes, p, x, e);
  }
  return search_detail::weighted_sum(e, search_detail::Weighting(x, shape));
}

ADP_END_NAMESPACE
