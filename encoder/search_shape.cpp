// The shaped search: codes chosen to minimise the squared error through a weighting filter, so
// that the noise lies where the filter is weak. The weighted error at a sample depends on the
// errors before it, of both coder states (they alternate sample by sample), so neither the
// plain search's layers nor its segments fit: each state is searched over the whole stream as a
// beam of the cheapest decoder states, each carrying its own filter memory (where two paths
// meet in one decoder state the cheaper one stays, with its memory). State 0 is searched first
// against state 1's greedy errors, then state 1 against state 0's searched ones. The source is
// held whole: the filter of the dynamic shape is fitted to each stretch of it.
#include "search_shape.h"

#include <adp/decode.h>
#include <adp/file.h>
#include <adp/search.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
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
  void push(double error, double weighted) noexcept {
    for (std::size_t k = kOrder - 1; k > 0; --k) {
      e[k] = e[k - 1];
      w[k] = w[k - 1];
    }
    e[0] = error;
    w[0] = weighted;
  }
};

// The weights for each block of the stream.
class Weighting {
 public:
  Weighting(std::span<const std::int16_t> x, Shape shape) {
    const std::size_t blocks = x.empty() ? 1 : (x.size() - 1) / kBlock + 1;
    blocks_.resize(blocks);
    if (shape == Shape::kStatic) {
      for (Weights& w : blocks_) w.b[0] = kTilt;
      return;
    }
    if (shape != Shape::kDynamic) return;
    std::array<double, kWindow> window{};
    for (std::size_t n = 0; n < kWindow; ++n) {
      window[n] = 0.5 * (1 - std::cos(2 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                      static_cast<double>(kWindow)));
    }
    std::array<double, kWindow> frame{};
    for (std::size_t j = 0; j < blocks; ++j) {
      // The window's centre is the block's.
      const auto from = static_cast<std::ptrdiff_t>(j * kBlock + kBlock / 2) -
                        static_cast<std::ptrdiff_t>(kWindow / 2);
      double square = 0;
      for (std::size_t n = 0; n < kWindow; ++n) {
        const std::ptrdiff_t i = from + static_cast<std::ptrdiff_t>(n);
        const double v = i >= 0 && static_cast<std::size_t>(i) < x.size()
                             ? static_cast<double>(x[static_cast<std::size_t>(i)])
                             : 0.0;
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

  const Weights& at(std::size_t n) const noexcept { return blocks_[n / kBlock]; }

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
// alike (at small steps, several) lead to the same state at the same cost.
struct Distinct {
  Move move[16]{};
  std::uint8_t code[16]{};
  int count = 0;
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
  }
  return t;
}
constexpr DistinctTable kDistinct = make_distinct();

// The beam search of one state's codes over the whole stream.
class Beam {
 public:
  explicit Beam(std::size_t width) : width_(width), slot_(kStates + 1, 0), stamp_(kStates + 1, 0) {}

  // codes[k] for sample 2k + parity of x; e holds the other state's errors at its samples.
  void run(std::span<const std::int16_t> x, std::span<const std::int32_t> e, std::size_t parity,
           const Weighting& weighting, std::span<const std::uint8_t> guide,
           std::span<std::uint8_t> codes, const std::function<void(std::size_t)>& tick) {
    codes_ = codes;
    first_ = 0;
    steps_ = 0;
    parents_.clear();
    moves_.clear();
    counts_.clear();
    alive_.assign(1, Path{});
    CoderState guided;
    std::size_t ticked = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
      if (n % 2 != parity) {
        const Weights& q = weighting.at(n);
        for (Path& p : alive_) {
          const auto error = static_cast<double>(e[n]);
          const double ew = error + p.memory.carry(q);
          p.cost += ew * ew;
          p.memory.push(error, ew);
        }
        continue;
      }
      update(guided, guide[steps_]);
      step(static_cast<double>(x[n]), weighting.at(n), key_of(guided));
      if (tick && ++ticked == 4096) {
        tick(ticked);
        ticked = 0;
      }
      if (steps_ - first_ >= kDelay + kFixEvery) fix(steps_ - kDelay);
    }
    if (tick && ticked) tick(ticked);
    // The best path's codes for what is left.
    std::size_t best = 0;
    for (std::size_t i = 1; i < alive_.size(); ++i) {
      if (alive_[i].cost < alive_[best].cost) best = i;
    }
    trace(best, steps_, first_);
  }

 private:
  struct Path {
    std::uint16_t key = kFresh;
    double cost = 0;
    Memory memory;
  };
  struct Candidate {
    double cost;
    double error;
    double weighted;
    std::uint32_t parent;
    std::uint16_t key;
    std::uint8_t code;
    bool rowBest = false;
  };

  // Steps kept before codes are fixed along the best path, and how many are fixed at a time.
  static constexpr std::size_t kDelay = 1024;
  static constexpr std::size_t kFixEvery = 512;
  // Step indices above the guide's whose cheapest path stays.
  static constexpr std::size_t kClimb = 4;

  // `guide`: the key the plain search's path is in after this sample, kept whatever it costs,
  // so that the beam can always follow that path and do better where it finds a way.
  void step(double sample, const Weights& q, std::uint16_t guide) {
    ++generation_;
    candidates_.clear();
    for (std::uint32_t i = 0; i < alive_.size(); ++i) {
      const Path& p = alive_[i];
      const double carry = p.memory.carry(q);
      const bool fresh = p.key == kFresh;
      const Distinct& row = kDistinct.rows[fresh ? 0 : p.key / kLevels];
      const int moves = fresh ? 16 : row.count;
      for (int j = 0; j < moves; ++j) {
        const std::uint8_t code = fresh ? static_cast<std::uint8_t>(j) : row.code[j];
        std::uint16_t key;
        if (fresh) {
          key = key_of_fresh(code);
        } else {
          const int level = std::clamp(p.key % kLevels + row.move[j].shift, 0, kMaxLevel);
          key = static_cast<std::uint16_t>(row.move[j].dest * kLevels + level);
        }
        const double error = sample - sample_of(key % kLevels);
        const double weighted = error + carry;
        const double cost = p.cost + weighted * weighted;
        if (stamp_[key] != generation_) {
          stamp_[key] = generation_;
          slot_[key] = static_cast<std::uint32_t>(candidates_.size());
          candidates_.push_back({cost, error, weighted, i, key, code, false});
        } else if (cost < candidates_[slot_[key]].cost) {
          candidates_[slot_[key]] = {cost, error, weighted, i, key, code, false};
        }
      }
    }
    if (candidates_.size() > width_ + kClimb + 2) {
      const auto cheaper = [](const Candidate& a, const Candidate& b) {
        return a.cost != b.cost ? a.cost < b.cost : a.key < b.key;
      };
      // The cheapest path of each step index stays too: before a sudden rise out of quiet the
      // best codes climb the step index early and pay for it, more than the beam would let a
      // path be behind.
      std::array<std::uint32_t, kRows> rowBest;
      rowBest.fill(std::numeric_limits<std::uint32_t>::max());
      for (std::uint32_t j = 0; j < candidates_.size(); ++j) {
        std::uint32_t& b = rowBest[static_cast<std::size_t>(candidates_[j].key / kLevels)];
        if (b == std::numeric_limits<std::uint32_t>::max() ||
            cheaper(candidates_[j], candidates_[b]))
          b = j;
      }
      // Rows from the guide's up to kClimb above it: the climbs that may pay later.
      const std::size_t low = guide == kFresh ? 0 : std::size_t{guide} / kLevels;
      for (std::size_t row = low; row < std::min<std::size_t>(kRows, low + kClimb + 1); ++row) {
        const std::uint32_t b = rowBest[row];
        if (b != std::numeric_limits<std::uint32_t>::max()) candidates_[b].rowBest = true;
      }
      if (stamp_[guide] == generation_) candidates_[slot_[guide]].rowBest = true;
      const auto kept = std::partition(candidates_.begin(), candidates_.end(),
                                       [](const Candidate& c) { return c.rowBest; });
      std::nth_element(kept, kept + static_cast<std::ptrdiff_t>(width_) - 1, candidates_.end(),
                       cheaper);
      candidates_.erase(kept + static_cast<std::ptrdiff_t>(width_), candidates_.end());
    }
    next_.clear();
    for (const Candidate& c : candidates_) {
      Path p = alive_[c.parent];
      p.key = c.key;
      p.cost = c.cost;
      p.memory.push(c.error, c.weighted);
      next_.push_back(p);
      parents_.push_back(c.parent);
      moves_.push_back(c.code);
    }
    counts_.push_back(static_cast<std::uint32_t>(candidates_.size()));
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
  void fix(std::size_t at) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < alive_.size(); ++i) {
      if (alive_[i].cost < alive_[best].cost) best = i;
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
    const std::uint32_t mine = root[best];
    // The codes up to `at` are those of the best path's entry there.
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
  std::vector<Candidate> candidates_;
  std::vector<std::uint32_t> slot_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> parents_;
  std::vector<std::uint8_t> moves_;
  std::vector<std::uint32_t> counts_;  // entries of each step from first_
  std::size_t first_ = 0;              // the oldest step whose records are kept
  std::size_t steps_ = 0;
};

// The greedy codes of one state over x.
std::vector<std::uint8_t> greedy_codes(std::span<const std::int16_t> x, std::size_t pairs,
                                       std::size_t parity) {
  std::vector<std::uint8_t> codes(pairs);
  CoderState s;
  for (std::size_t k = 0; k < pairs; ++k) codes[k] = encode_sample(s, x[2 * k + parity]);
  return codes;
}

class ShapedStream final : public SearchStream::Impl {
 public:
  ShapedStream(const SearchOptions& options, SearchStream::Put searched, SearchStream::Put greedy,
               StreamPlan plan)
      : plan_(std::move(plan)),
        options_(options),
        shape_(options.shape),
        // The beam grows with the search setting; 12, the default, keeps 12 decoder states besides
        // the guide's and the climbs.
        width_(std::clamp<std::size_t>(options.width / 2, 4, 4096)) {
    puts_[0] = std::move(searched);
    puts_[1] = std::move(greedy);
  }

  std::uint64_t taken() const noexcept override { return taken_; }

  bool take(std::span<const std::byte> data) override {
    if (stopped_) return false;
    data = data.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(data.size(), data_room(taken_, plan_.cap))));
    data_.insert(data_.end(), data.begin(), data.end());
    taken_ += data.size();
    return true;
  }

  SearchStream::Result finish(std::uint64_t fileLength) override {
    const Layout layout = layout_for(fileLength);
    if (stopped_ || plan_.pairs || taken_ != layout.dataBytes) {
      stopped_ = true;
      return {};
    }
    return end(coded_bytes(layout), layout.fileBytes);
  }

  SearchStream::Result finish_pairs() override {
    if (stopped_ || !plan_.pairs) {
      stopped_ = true;
      return {};
    }
    return end(*plan_.pairs, *plan_.pairs);
  }

 private:
  SearchStream::Result end(std::size_t pairs, std::size_t fileBytes) {
    SearchStream::Result result;
    stopped_ = true;
    std::vector<std::int16_t> x(2 * pairs);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = sample_at(data_, n);
    // The plain search's codes stand in for state 1's while state 0 is searched: close to
    // what state 1 will be, as adpenc's far larger errors are not.
    std::vector<std::uint8_t> plain[2] = {std::vector<std::uint8_t>(pairs),
                                          std::vector<std::uint8_t>(pairs)};
    {
      SearchOptions o = options_;
      o.shape = Shape::kNone;
      o.progress = {};
      search_encode(plain[1], data_, o);
      for (std::size_t k = 0; k < pairs; ++k) {
        plain[0][k] = static_cast<std::uint8_t>(plain[1][k] & 15);
        plain[1][k] = static_cast<std::uint8_t>(plain[1][k] >> 4);
      }
    }
    data_.clear();
    data_.shrink_to_fit();
    const Weighting weighting(x, shape_);
    std::vector<std::uint8_t> greedy[2] = {greedy_codes(x, pairs, 0), greedy_codes(x, pairs, 1)};
    std::vector<std::uint8_t> searched[2] = {std::vector<std::uint8_t>(pairs),
                                             std::vector<std::uint8_t>(pairs)};
    // State 0 against state 1's greedy errors, then state 1 against state 0's searched ones.
    std::vector<std::int32_t> e(x.size(), 0);
    errors_of(plain[1], 1, x, e);
    Beam beam(width_);
    beam.run(x, e, 0, weighting, plain[0], searched[0], plan_.tick);
    errors_of(searched[0], 0, x, e);
    beam.run(x, e, 1, weighting, plain[1], searched[1], plan_.tick);
    // The guard: of the four ways to take each state's codes from either stream, the one of
    // least weighted error (the searched codes where it ties), so never worse than greedy.
    double cost[2][2];
    for (int a = 0; a < 2; ++a) {
      errors_of(a ? greedy[0] : searched[0], 0, x, e);
      for (int b = 0; b < 2; ++b) {
        errors_of(b ? greedy[1] : searched[1], 1, x, e);
        cost[a][b] = weighted_sum(e, weighting);
      }
    }
    int bestA = 0, bestB = 0;
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        if (cost[a][b] < cost[bestA][bestB]) {
          bestA = a;
          bestB = b;
        }
      }
    }
    for (int p = 0; p < 2; ++p) {
      std::vector<std::uint8_t> bytes;
      bytes.reserve(SearchStream::kBufferBytes);
      const auto& c = p == 0 ? searched : greedy;
      for (std::size_t k = 0; k < fileBytes; ++k) {
        bytes.push_back(k < pairs ? static_cast<std::uint8_t>(c[0][k] | c[1][k] << 4) : 0);
        if (bytes.size() == SearchStream::kBufferBytes || k + 1 == fileBytes) {
          if (!puts_[p](bytes)) return result;
          bytes.clear();
        }
      }
    }
    result.greedyMask = static_cast<std::uint8_t>((bestA ? 0x0F : 0) | (bestB ? 0xF0 : 0));
    result.report.greedyStates = static_cast<std::size_t>(bestA + bestB);
    result.complete = true;
    return result;
  }

  StreamPlan plan_;
  SearchOptions options_;
  Shape shape_;
  std::size_t width_;
  SearchStream::Put puts_[2];
  std::vector<std::byte> data_;
  std::uint64_t taken_ = 0;
  bool stopped_ = false;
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
