// Beam search over decoder states. Every transition is update()'s, so the cost of a path is
// exactly the error of what the decoder will play, wraps and clamps included.
#include <adp/search.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace adp {

namespace {

// A decoder state once the first code has set its step is its (step index, prediction):
// key = stepIndex * 512 + prediction. The fresh state, with step 0, has a key of its own.
constexpr std::size_t kLevels = kMaxLevel + 1;
constexpr std::size_t kStates = kLevels * (kMaxStepIndex + 1);
constexpr std::uint16_t kFresh = kStates;
// Survivors are spread over buckets of 8 neighbouring predictions with the same step index.
constexpr std::size_t kBucketLevels = 8;
constexpr std::size_t kBuckets = kStates / kBucketLevels;
// Samples the search runs ahead of the codes it fixes. Paths of a beam share their ancestors
// well within this, so fixing them costs nothing measurable, and memory stays bounded.
constexpr std::size_t kDelay = 512;

struct Survivor {
  std::uint64_t cost;
  std::uint16_t key;
};

struct Candidate {
  std::uint64_t cost;
  std::uint16_t key;
  std::uint16_t parent;  // survivor it came from
  std::uint8_t code;
};

// One step of a path: the survivor of the previous sample it extends, and the code taken.
struct Node {
  std::uint16_t parent;
  std::uint8_t code;
};

constexpr std::uint16_t key_of(const CoderState& s) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::size_t>(s.stepIndex) * kLevels +
                                    static_cast<std::size_t>(s.prediction));
}

constexpr std::size_t bucket_of(std::uint16_t key) noexcept {
  return key / kBucketLevels;
}

constexpr CoderState state_of(std::uint16_t key) noexcept {
  if (key == kFresh) return CoderState{};
  const auto index = static_cast<std::int32_t>(key / kLevels);
  return {static_cast<std::int16_t>(key % kLevels), index, stepsizeTable[index]};
}

}  // namespace

std::uint64_t state_error(std::span<const std::uint8_t> codes,
                          std::span<const std::int16_t> samples, std::size_t from,
                          std::size_t to) noexcept {
  CoderState s;
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < to; ++k) {
    update(s, codes[k]);
    if (k >= from) sum += sample_error(samples[k], s.prediction);
  }
  return sum;
}

void search_state(std::span<std::uint8_t> codes, std::span<const std::int16_t> samples,
                  std::size_t width) {
  const std::size_t n = samples.size();
  if (n == 0) return;

  // moves[16 * key + code]: the key that `code` leads to from state `key`. These are update()'s
  // own results, each worked out the first time the search needs it and then looked up.
  constexpr std::uint16_t kUnknown = 0xFFFF;
  std::vector<std::uint16_t> moves(16 * (kStates + 1), kUnknown);
  auto moves_from = [&](std::uint16_t key) {
    std::uint16_t* row = &moves[16 * std::size_t{key}];
    if (row[0] == kUnknown) {
      for (std::uint8_t code = 0; code < 16; ++code) {
        CoderState s = state_of(key);
        update(s, code);
        row[code] = key_of(s);
      }
    }
    return row;
  };

  // near[b] is generation << 32 | i when candidates[i] is the cheapest of bucket b picked so
  // far, and generation << 32 | kTaken when a bucket holds one of the cheapest survivors.
  constexpr std::uint64_t kTaken = 0xFFFFFFFF;
  std::vector<std::uint64_t> near(kBuckets, 0);
  std::uint64_t nearGeneration = 0;
  std::vector<Survivor> survivors{{0, kFresh}};
  survivors.reserve(width);
  std::vector<Candidate> candidates;
  candidates.reserve(16 * width);
  // seen[key] is generation << 32 | i when the state was reached at this sample, as
  // candidates[i].
  std::vector<std::uint64_t> seen(kStates, 0);
  std::uint64_t generation = 0;

  // history[level * width + j]: how survivor j of that level was reached. Levels count from
  // `base`, the first sample whose code is not fixed yet.
  std::vector<Node> history(2 * kDelay * width);
  std::size_t base = 0;
  std::size_t depth = 0;

  // Walks survivor j of the newest level back to `level`, returning its index there.
  auto ancestor = [&](std::size_t j, std::size_t level) {
    for (std::size_t l = depth - 1; l > level; --l) j = history[l * width + j].parent;
    return j;
  };
  // Fixes the codes of levels [0, count) along survivor j's path.
  auto fix = [&](std::size_t j, std::size_t count) {
    for (std::size_t l = depth; l-- > 0;) {
      const Node node = history[l * width + j];
      if (l < count) codes[base + l] = node.code;
      j = node.parent;
    }
  };
  auto by_cost = [](const auto& a, const auto& b) { return a.cost < b.cost; };

  // Offers every successor that costs less than `limit` as a candidate, merging those that
  // reach the same state into the cheapest.
  auto expand = [&](std::int16_t sample, std::uint64_t limit) {
    candidates.clear();
    ++generation;
    for (std::size_t j = 0; j < survivors.size(); ++j) {
      const Survivor from = survivors[j];
      // Survivors come cheapest first and no code lowers a cost: the rest cost too much.
      if (from.cost >= limit) break;
      const std::uint16_t* to = moves_from(from.key);
      for (std::uint8_t code = 0; code < 16; ++code) {
        const std::uint16_t key = to[code];
        const std::uint64_t cost =
            from.cost + sample_error(sample, static_cast<std::int32_t>(key % kLevels));
        if (cost >= limit) continue;
        const auto parent = static_cast<std::uint16_t>(j);
        if (seen[key] >> 32 != generation) {
          seen[key] = generation << 32 | candidates.size();
          candidates.push_back({cost, key, parent, code});
        } else if (Candidate& c = candidates[seen[key] & 0xFFFFFFFF]; cost < c.cost) {
          c = {cost, key, parent, code};
        }
      }
    }
  };

  // Chooses the survivors among the candidates: the cheapest quarter of the beam as they come,
  // then the cheapest candidate of each bucket that holds none of those. Left to cost alone,
  // a beam fills with states a level or two apart that share one future; spread over buckets,
  // the same width holds other step sizes and predictions. Cheapest first.
  auto pick = [&] {
    const std::size_t exact = std::min(width / 4, candidates.size());
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(exact),
                     candidates.end(), by_cost);
    ++nearGeneration;
    for (std::size_t i = 0; i < exact; ++i) {
      near[bucket_of(candidates[i].key)] = nearGeneration << 32 | kTaken;
    }
    std::size_t kept = exact;
    for (std::size_t i = exact; i < candidates.size(); ++i) {
      std::uint64_t& mark = near[bucket_of(candidates[i].key)];
      if (mark >> 32 != nearGeneration) {
        mark = nearGeneration << 32 | kept;
        candidates[kept++] = candidates[i];
      } else if ((mark & kTaken) != kTaken && candidates[i].cost < candidates[mark & kTaken].cost) {
        candidates[mark & kTaken] = candidates[i];
      }
    }
    candidates.resize(kept);
    if (kept > width) {
      std::nth_element(candidates.begin() + static_cast<std::ptrdiff_t>(exact),
                       candidates.begin() + static_cast<std::ptrdiff_t>(width), candidates.end(),
                       by_cost);
      candidates.resize(width);
    }
    std::sort(candidates.begin(), candidates.end(), by_cost);
  };

  // How far above the cheapest survivor the dearest lay at the last sample. Most successors are
  // far dearer than that, so only those under twice that spread are looked at; if they do not
  // fill the beam, the sample is expanded again with no limit.
  std::uint64_t spread = UINT64_MAX / 4;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int16_t sample = samples[k];
    const std::uint64_t floor = survivors.front().cost;
    expand(sample, floor + 2 * spread);
    pick();
    if (candidates.size() < width) {
      expand(sample, UINT64_MAX);
      pick();
    }
    spread = candidates.back().cost - floor;
    survivors.clear();
    for (std::size_t j = 0; j < candidates.size(); ++j) {
      const Candidate& c = candidates[j];
      survivors.push_back({c.cost, c.key});
      history[depth * width + j] = {c.parent, c.code};
    }
    ++depth;

    if (depth == 2 * kDelay) {
      // Fix the older half along the best path; survivors that branched off it before the
      // newer half began are dropped, since their older codes differ from the fixed ones.
      fix(0, kDelay);
      const std::size_t root = ancestor(0, kDelay - 1);
      std::vector<Node> newest(history.begin() + static_cast<std::ptrdiff_t>((depth - 1) * width),
                               history.begin() + static_cast<std::ptrdiff_t>(depth * width));
      std::size_t kept = 0;
      for (std::size_t j = 0; j < survivors.size(); ++j) {
        if (ancestor(j, kDelay - 1) != root) continue;
        survivors[kept] = survivors[j];
        newest[kept] = newest[j];
        ++kept;
      }
      survivors.resize(kept);
      std::copy_n(history.begin() + static_cast<std::ptrdiff_t>(kDelay * width),
                  (kDelay - 1) * width, history.begin());
      std::copy_n(newest.begin(), kept,
                  history.begin() + static_cast<std::ptrdiff_t>((kDelay - 1) * width));
      base += kDelay;
      depth = kDelay;
    }
  }
  fix(0, depth);
}

void search_encode(std::span<std::uint8_t> dst, std::span<const std::byte> src, std::size_t width,
                   bool parallel) {
  if (width == 0) {
    encode(dst, src);
    return;
  }
  const std::size_t pairs = dst.size();
  const std::size_t whole = src.size() / 2;  // the source's own samples; the rest is silence
  std::vector<std::uint8_t> codes[2];

  auto code_state = [&](std::size_t parity) {
    std::vector<std::int16_t> samples(pairs);
    for (std::size_t k = 0; k < pairs; ++k) samples[k] = sample_at(src, 2 * k + parity);
    std::vector<std::uint8_t>& searched = codes[parity];
    searched.resize(pairs);
    search_state(searched, samples, width);

    std::vector<std::uint8_t> greedy(pairs);
    CoderState g;
    for (std::size_t k = 0; k < pairs; ++k) greedy[k] = encode_sample(g, samples[k]);
    // Samples of this state that lie in the source, and those past its first 16.
    const std::size_t own = std::min(pairs, (whole + 1 - parity) / 2);
    const std::size_t steady = std::min<std::size_t>(16, own);
    if (state_error(searched, samples, 0, own) > state_error(greedy, samples, 0, own) ||
        state_error(searched, samples, steady, own) > state_error(greedy, samples, steady, own)) {
      searched = std::move(greedy);
    }
  };

  // A failure on the second thread (out of memory) reaches the caller as on the first.
  std::exception_ptr failed;
  auto code_odd = [&] {
    try {
      code_state(1);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  if (parallel && pairs >= 4096) {
    std::jthread other;
    try {
      other = std::jthread(code_odd);
    } catch (const std::system_error&) {
      code_odd();
    }
    code_state(0);
  } else {
    code_state(0);
    code_odd();
  }
  if (failed) std::rethrow_exception(failed);
  for (std::size_t k = 0; k < pairs; ++k) {
    dst[k] = static_cast<std::uint8_t>(codes[1][k] << 4 | codes[0][k]);
  }
}

}  // namespace adp
