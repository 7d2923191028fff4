// The searching coder's segments and threads: each state's samples split into segments joined
// in states found from the source alone, searched on a pool of threads (encoder/search_run.*
// for one run, encoder/search_kernels.h for the dynamic program's kernels), repaired in order
// where a segment missed its joining state, and the never-worse guard against the greedy codes.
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

#include "search_run.h"

namespace adp {

namespace {

using namespace search_detail;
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
    const unsigned code =
        twoPerByte ? static_cast<unsigned>(high[k / 2] >> (k % 2 == 0 ? 0 : 4) & 15) : high[k];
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
