// The searching coder over data in memory: search_encode and search_state are the streaming
// search (encoder/search_stream.cpp: segments, joins, repairs, threads and the never-worse
// guard) fed the whole data at once, with its progress told as it goes; encoder/search_run.*
// is one run of the dynamic program, encoder/search_kernels.h its kernels.
#include <adp/measure.h>
#include <adp/search.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "search_run.h"
#include "search_stream.h"

ADP_BEGIN_NAMESPACE

namespace {

using namespace search_detail;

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

// The work of a search of `states` states of `pairs` samples each, in samples searched: each
// state's samples, and the joins either side of each boundary between its segments.
std::size_t work_of(std::size_t pairs, std::size_t states, std::size_t segment) {
  if (pairs == 0) return 0;
  const std::size_t segments = segment == 0 ? 1 : (pairs - 1) / segment + 1;
  return states * (pairs + (segments - 1) * (kJoinBefore + kJoinAfter));
}

// The streaming search over data in memory: `pairs` searched coded bytes into dst, the data
// taken whole and its samples past the end coding as silence, progress told as it goes.
SearchStream::Result search_in_memory(std::span<std::uint8_t> dst, std::span<const std::byte> data,
                                      const SearchOptions& options, bool bothStates) {
  const std::size_t pairs = dst.size();
  // The shaped search searches each state once more after the plain search that guides it.
  const std::size_t shaped = options.shape == Shape::kNone ? 0 : 2 * pairs;
  Ticker ticker(options.progress, work_of(pairs, bothStates ? 2 : 1, options.segment) + shaped);
  StreamPlan plan;
  plan.cap = std::numeric_limits<std::uint64_t>::max();
  plan.pairs = pairs;
  plan.bothStates = bothStates;
  if (options.progress) plan.tick = [&ticker](std::size_t n) { ticker.add(n); };
  std::size_t at = 0;
  const auto impl = make_stream(
      options,
      [&](std::span<const std::uint8_t> b) {
        std::copy(b.begin(), b.end(), dst.begin() + static_cast<std::ptrdiff_t>(at));
        at += b.size();
        return true;
      },
      [](std::span<const std::uint8_t>) { return true; }, std::move(plan));
  // No sample past 2 * pairs is coded.
  impl->take(data.first(pairs <= data.size() / 4 ? 4 * pairs : data.size()));
  const SearchStream::Result result = impl->finish_pairs();
  ticker.finish();
  return result;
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

ADP_END_NAMESPACE

ADP_BEGIN_NAMESPACE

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
  // The samples as state 0's of a stream whose state 1 is silent and not searched.
  std::vector<std::byte> data(4 * samples.size(), std::byte{0});
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const auto u = static_cast<std::uint16_t>(samples[k]);
    data[4 * k] = static_cast<std::byte>(u & 0xFF);
    data[4 * k + 1] = static_cast<std::byte>(u >> 8);
  }
  SearchReport report = search_in_memory(codes, data, options, false).report;
  for (std::uint8_t& c : codes) c &= 15;
  report.greedyStates = 0;  // no guard for one state
  return report;
}

SearchReport search_encode(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                           const SearchOptions& options) {
  if (options.width > kMaxSearch) {
    throw std::invalid_argument("search_encode: width past kMaxSearch");
  }
  if (options.width == 0 && !options.exact) {
    encode(dst, src);
    return {};
  }
  const SearchStream::Result result = search_in_memory(dst, src, options, true);
  // The states whose greedy codes the guard keeps.
  for (std::size_t parity = 0; parity < 2; ++parity) {
    const auto mine = static_cast<std::uint8_t>(parity == 0 ? 0x0F : 0xF0);
    if ((result.greedyMask & mine) == 0) continue;
    CoderState s;
    const unsigned shift = parity == 0 ? 0 : 4;
    for (std::size_t k = 0; k < dst.size(); ++k) {
      const std::uint8_t code = encode_sample(s, sample_at(src, 2 * k + parity));
      dst[k] = static_cast<std::uint8_t>((dst[k] & ~mine) | code << shift);
    }
  }
  return result.report;
}

ADP_END_NAMESPACE
