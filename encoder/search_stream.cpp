// The searching coder: each state's segments, their joins, repairs and the never-worse guard,
// with each segment searched once its samples are here and handed out once the one before it is
// fixed, in a window of segments that does not grow with the source. search_encode and
// search_state run it over data in memory.
#include "search_stream.h"

#include <adp/file.h>
#include <adp/measure.h>
#include <adp/search.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "search_run.h"
#include "search_shape.h"

namespace adp {

namespace {

using namespace search_detail;

// Bytes of data taken at a time, so that memory stays bounded however large the caller's
// pieces are.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// One segment of both states: the samples its search and its two joins read, then its codes.
struct Segment {
  std::size_t index = 0;
  std::size_t from = 0;  // the state samples it codes, [from, to)
  std::size_t to = 0;
  std::size_t lo = 0;  // the state samples held, [lo, hi): the join before to the join after
  std::size_t hi = 0;
  bool last = false;
  std::vector<std::int16_t> samples[2];
  std::vector<std::uint8_t> codes[2];
  std::uint16_t startKey[2] = {kFresh, kFresh};
  std::optional<std::uint16_t> target[2];
  std::uint16_t endKey[2] = {kFresh, kFresh};
  bool reached[2] = {true, true};
  bool done[2] = {false, false};
};

template <class T>
class Stream final : public PlainStream {
 public:
  Stream(const SearchOptions& options, SearchStream::Put searched, SearchStream::Put greedy,
         StreamPlan plan)
      : plan_(std::move(plan)),
        states_(plan_.bothStates ? 2 : 1),
        pruning_{options.exact, static_cast<std::int64_t>(options.width)},
        length_(options.segment == 0 ? std::numeric_limits<std::size_t>::max() / 4
                                     : options.segment),
        window_(2 * std::max(options.threads, 1u) + 2),
        mine_(pruning_),
        puts_{{std::move(searched), {}}, {std::move(greedy), {}}} {
    for (Buffer& b : puts_) b.bytes.reserve(plan_.putBytes);
    const unsigned threads = std::max(options.threads, 1u);
    // Fewer threads, or none (the caller's then searches each segment as it launches it): the
    // same work, the same bytes.
    try {
      pool_.reserve(threads);
      for (unsigned t = 0; t < threads; ++t) pool_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }

  ~Stream() override {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : pool_) t.join();
  }

  std::uint64_t taken() const noexcept override { return taken_; }

  void post(std::function<void()> task) override {
    if (pool_.empty()) {
      task();
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back({nullptr, 0, std::move(task)});
    }
    wake_.notify_one();
  }

  bool take(std::span<const std::byte> data) override {
    if (stopped_) return false;
    data = data.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(data.size(), data_room(taken_, plan_.cap))));
    while (!data.empty()) {
      const std::size_t n = std::min(kPiece, data.size());
      data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      taken_ += n;
      data = data.subspan(n);
      pairs_ = pairs_at_least();
      greedy_until(std::min<std::size_t>(pairs_, full_samples() / 2));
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
  // The last segments, the greedy codes to the end and the 0x00 tail up to fileBytes, and the
  // guard's choice.
  SearchStream::Result end(std::size_t pairs, std::size_t fileBytes) {
    SearchStream::Result result;
    pairs_ = pairs;
    const std::size_t whole = static_cast<std::size_t>(taken_ / 2);
    for (std::size_t p = 0; p < 2; ++p) own_[p] = std::min(pairs_, (whole + 1 - p) / 2);
    finished_ = true;
    launch_ready();
    settle(true);
    greedy_until(pairs_);
    for (std::size_t k = pairs_; k < fileBytes && !stopped_; ++k) {
      for (Buffer& b : puts_) add(b, 0);
    }
    for (Buffer& b : puts_) flush(b);
    if (stopped_) return result;
    stopped_ = true;
    for (std::size_t p = 0; p < states_; ++p) {
      if (searchedAll_[p] <= greedyAll_[p] && searchedSteady_[p] <= greedySteady_[p]) continue;
      ++report_.greedyStates;
      result.greedyMask = static_cast<std::uint8_t>(result.greedyMask | (p == 0 ? 0x0F : 0xF0));
    }
    report_.fullTails = mine_.run.fullTails;
    {
      const std::lock_guard lock(mutex_);
      report_.fullTails += poolTails_;
      report_.forcedFixes += poolForced_;
    }
    result.report = report_;
    result.complete = true;
    return result;
  }

  struct Buffer {
    SearchStream::Put put;
    std::vector<std::uint8_t> bytes;
  };
  // A state of a segment, or the caller's task.
  struct Job {
    Segment* segment;
    std::size_t state;
    std::function<void()> task;
  };
  // A worker's run and buffers, kept from job to job.
  struct Worker {
    explicit Worker(const Pruning& p) : run(p) {}
    Run<T> run;
    std::size_t tailsCounted = 0;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> keys;
  };

  // The fewest pairs a source that begins with the data taken can have: the layout grows with
  // the source's length, which is at least the data and the header.
  std::size_t pairs_at_least() const {
    if (plan_.pairs) return *plan_.pairs;
    return coded_bytes(layout_for(taken_ + kHeaderBytes));
  }
  // Whole samples taken so far.
  std::size_t full_samples() const { return static_cast<std::size_t>(taken_ / 2); }

  // Sample n of the data (past its end, silence; a lone last byte as the low one).
  std::int16_t sample(std::size_t n) const {
    return sample_at(std::span(data_), n - dataBase_ / kSampleBytes);
  }

  void add(Buffer& b, std::uint8_t byte) {
    b.bytes.push_back(byte);
    if (b.bytes.size() >= plan_.putBytes) flush(b);
  }
  void flush(Buffer& b) {
    if (!b.bytes.empty() && !stopped_ && !b.put(b.bytes)) stopped_ = true;
    b.bytes.clear();
  }

  // adpenc's codes of pairs [greedyNext_, end), and their errors where the samples are the
  // source's own.
  void greedy_until(std::size_t end) {
    for (; greedyNext_ < end; ++greedyNext_) {
      const std::size_t k = greedyNext_;
      unsigned byte = 0;
      for (std::size_t p = 0; p < 2; ++p) {
        const std::int16_t s = sample(2 * k + p);
        const std::uint8_t code = encode_sample(greedyState_[p], s);
        byte |= unsigned{code} << (4 * p);
        if (finished_ && k >= own_[p]) continue;
        const std::uint64_t e = sample_error(s, greedyState_[p].prediction);
        greedyAll_[p] += e;
        if (k >= kSteadyFromPerState) greedySteady_[p] += e;
      }
      add(puts_[1], static_cast<std::uint8_t>(byte));
    }
  }

  std::size_t segments() const {
    if (!finished_) return std::numeric_limits<std::size_t>::max();
    return pairs_ == 0 ? 0 : (pairs_ - 1) / length_ + 1;
  }

  // Whether segment j can be searched yet: every sample it and its joins read has come, and
  // more are known to follow where it does not end the stream.
  bool ready(std::size_t j) const {
    if (j >= segments()) return false;
    if (finished_) return true;
    const std::size_t end = (j + 1) * length_ + kJoinAfter;
    return end <= pairs_ && 2 * end <= full_samples();
  }

  void launch_ready() {
    for (;;) {
      settle(false);
      if (stopped_ || !ready(next_)) return;
      if (segments_.size() >= window_) {
        settle_front();
        continue;
      }
      launch(next_++);
    }
  }

  void launch(std::size_t j) {
    auto seg = std::make_unique<Segment>();
    seg->index = j;
    seg->from = j * length_;
    seg->last = j + 1 == segments();
    seg->to = seg->last ? pairs_ : (j + 1) * length_;
    seg->lo = seg->from > kJoinBefore ? seg->from - kJoinBefore : 0;
    seg->hi = seg->last ? pairs_ : std::min(pairs_, seg->to + kJoinAfter);
    for (std::size_t p = 0; p < states_; ++p) {
      std::vector<std::int16_t>& out = seg->samples[p];
      out.resize(seg->hi - seg->lo);
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = sample(2 * (seg->lo + k) + p);
    }
    if (states_ == 1) {
      seg->codes[1].assign(seg->to - seg->from, 0);
      seg->done[1] = true;
    }
    Segment* s = seg.get();
    {
      const std::lock_guard lock(mutex_);
      segments_.push_back(std::move(seg));
      if (!pool_.empty()) {
        for (std::size_t p = 0; p < states_; ++p) queue_.push_back({s, p, {}});
      }
    }
    if (pool_.empty()) {
      for (std::size_t p = 0; p < states_; ++p) run_job(mine_, {s, p, {}});
      const std::lock_guard lock(mutex_);
      s->done[0] = s->done[1] = true;
      return;
    }
    wake_.notify_all();
  }

  // Drops the data no segment and no greedy code still reads.
  void trim() {
    const std::size_t keep =
        std::min(greedyNext_, next_ * length_ > kJoinBefore ? next_ * length_ - kJoinBefore : 0);
    const std::size_t byte = std::min<std::size_t>(4 * keep, static_cast<std::size_t>(taken_));
    const std::size_t drop = byte - dataBase_;
    if (drop < data_.size() / 2 || drop == 0) return;
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(drop));
    dataBase_ = byte;
  }

  // The joining state where the stream passes state sample `at`, from a segment's samples.
  std::uint16_t join_of(Worker& w, const Segment& seg, std::size_t p, std::size_t at,
                        std::size_t& forced) {
    const std::size_t from = at > kJoinBefore ? at - kJoinBefore : 0;
    const std::size_t to = std::min(seg.hi, at + kJoinAfter);
    const std::span<const std::int16_t> samples =
        std::span(seg.samples[p]).subspan(from - seg.lo, to - from);
    w.codes.resize(samples.size());
    w.keys.resize(samples.size());
    w.run.run(samples, {from == 0 ? Start::kFreshStart : Start::kFree, kFresh}, w.codes, w.keys, 0,
              std::nullopt, forced, plan_.tick);
    return w.keys[at - 1 - from];
  }

  // The join at boundary b of state p: found once, by whichever segment beside it comes first
  // (both find the same state).
  std::uint16_t join(Worker& w, const Segment& seg, std::size_t p, std::size_t b) {
    {
      const std::lock_guard lock(mutex_);
      if (auto it = joins_.find({p, b}); it != joins_.end()) return it->second;
    }
    std::size_t forced = 0;
    const std::uint16_t key = join_of(w, seg, p, b * length_, forced);
    const std::lock_guard lock(mutex_);
    if (joins_.emplace(std::pair{p, b}, key).second) poolForced_ += forced;
    return key;
  }

  // Searches state p of a segment from `start` towards its target.
  void search(Worker& w, Segment& seg, std::size_t p, std::uint16_t start, std::size_t& forced) {
    const std::span<const std::int16_t> samples =
        std::span(seg.samples[p]).subspan(seg.from - seg.lo, seg.to - seg.from);
    seg.codes[p].resize(samples.size());
    w.keys.resize(samples.size());
    seg.startKey[p] = start;
    seg.reached[p] =
        w.run.run(samples, {start == kFresh ? Start::kFreshStart : Start::kState, start},
                  seg.codes[p], w.keys, seg.last ? 0 : kTail, seg.target[p], forced, plan_.tick);
    seg.endKey[p] = w.keys.empty() ? start : w.keys.back();
  }

  void run_job(Worker& w, const Job& job) {
    Segment& seg = *job.segment;
    const std::size_t p = job.state;
    // The join this segment ends in first: the next segment's job looks for it too.
    if (!seg.last) seg.target[p] = join(w, seg, p, seg.index + 1);
    const std::uint16_t start = seg.index == 0 ? kFresh : join(w, seg, p, seg.index);
    std::size_t forced = 0;
    search(w, seg, p, start, forced);
    const std::lock_guard lock(mutex_);
    poolForced_ += forced;
  }

  // The first failure of any thread, for the caller's thread to rethrow.
  void keep_failure() {
    const std::lock_guard lock(mutex_);
    if (!failed_) failed_ = std::current_exception();
  }

  void work() {
    // A worker's buffers may not fit where memory is short: the stream then fails, as a job
    // that runs out of it would, rather than ending the process.
    std::optional<Worker> mine;
    try {
      mine.emplace(pruning_);
    } catch (...) {
      keep_failure();
      doneCv_.notify_all();
      return;
    }
    Worker& w = *mine;
    for (;;) {
      Job job{};
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (job.task) {
        job.task();
        continue;
      }
      try {
        run_job(w, job);
      } catch (...) {
        keep_failure();
      }
      {
        const std::lock_guard lock(mutex_);
        job.segment->done[job.state] = true;
        poolTails_ += w.run.fullTails - w.tailsCounted;
        w.tailsCounted = w.run.fullTails;
      }
      doneCv_.notify_all();
    }
  }

  // Hands out every finished segment at the front; with `all`, waits for the rest too.
  void settle(bool all) {
    for (;;) {
      Segment* front = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (all && !segments_.empty()) {
          doneCv_.wait(lock, [this] {
            return failed_ || (segments_.front()->done[0] && segments_.front()->done[1]);
          });
        }
        if (failed_) std::rethrow_exception(failed_);
        if (segments_.empty() || !segments_.front()->done[0] || !segments_.front()->done[1]) {
          return;
        }
        front = segments_.front().get();
      }
      fix(*front);
      const std::lock_guard lock(mutex_);
      segments_.pop_front();
    }
  }

  // Waits for the oldest segment and hands it out.
  void settle_front() {
    {
      std::unique_lock lock(mutex_);
      doneCv_.wait(lock, [this] {
        return failed_ || segments_.empty() ||
               (segments_.front()->done[0] && segments_.front()->done[1]);
      });
    }
    settle(false);
  }

  // The segment's codes made final in order: searched again where the one before missed the
  // state it was to end in, its errors summed for the guard, and its bytes handed out.
  void fix(Segment& seg) {
    for (std::size_t p = 0; p < states_; ++p) {
      if (seg.index > 0 && !(prevReached_[p] && prevEnd_[p] == seg.startKey[p])) {
        ++report_.repairedSegments;
        std::size_t forced = 0;
        search(mine_, seg, p, prevEnd_[p], forced);
        report_.forcedFixes += forced;
      }
      prevReached_[p] = seg.reached[p];
      prevEnd_[p] = seg.endKey[p];
      // The errors of these codes against the samples that are the source's own: before the
      // end, every sample a segment codes is one.
      const std::size_t own = finished_ ? own_[p] : std::numeric_limits<std::size_t>::max();
      CoderState s = state_of(seg.startKey[p]);
      for (std::size_t k = seg.from; k < seg.to && k < own; ++k) {
        update(s, seg.codes[p][k - seg.from]);
        const std::uint64_t e = sample_error(seg.samples[p][k - seg.lo], s.prediction);
        searchedAll_[p] += e;
        if (k >= kSteadyFromPerState) searchedSteady_[p] += e;
      }
    }
    for (std::size_t k = 0; k < seg.to - seg.from; ++k) {
      add(puts_[0],
          static_cast<std::uint8_t>((seg.codes[0][k] & 15) | (seg.codes[1][k] & 15) << 4));
    }
    const std::lock_guard lock(mutex_);
    joins_.erase(joins_.begin(), joins_.lower_bound({0, seg.index + 1}));
    joins_.erase(joins_.lower_bound({1, 0}), joins_.lower_bound({1, seg.index + 1}));
  }

  const StreamPlan plan_;
  const std::size_t states_;  // searched: 2, or state 0 alone
  const Pruning pruning_;
  const std::size_t length_;  // state samples per segment
  const std::size_t window_;  // segments in flight at most
  Worker mine_;               // the caller's, for repairs

  std::vector<std::byte> data_;  // the data from byte dataBase_ on
  std::size_t dataBase_ = 0;
  std::uint64_t taken_ = 0;
  std::size_t pairs_ = 0;  // at least this many before finish, exactly this many after
  std::size_t own_[2] = {0, 0};
  bool finished_ = false;
  bool stopped_ = false;
  std::size_t next_ = 0;  // the next segment to launch

  CoderState greedyState_[2];
  std::size_t greedyNext_ = 0;
  std::uint64_t greedyAll_[2] = {0, 0};
  std::uint64_t greedySteady_[2] = {0, 0};
  std::uint64_t searchedAll_[2] = {0, 0};
  std::uint64_t searchedSteady_[2] = {0, 0};
  bool prevReached_[2] = {true, true};
  std::uint16_t prevEnd_[2] = {kFresh, kFresh};
  Buffer puts_[2];  // searched, greedy
  SearchReport report_;

  std::mutex mutex_;  // guards what follows, and each segment's done flags
  std::condition_variable wake_;
  std::condition_variable doneCv_;
  std::deque<std::unique_ptr<Segment>> segments_;
  std::deque<Job> queue_;
  std::map<std::pair<std::size_t, std::size_t>, std::uint16_t> joins_;
  std::exception_ptr failed_;
  std::size_t poolForced_ = 0;
  std::size_t poolTails_ = 0;
  bool stop_ = false;
  std::vector<std::thread> pool_;  // last: joined before the rest goes
};

}  // namespace

std::unique_ptr<PlainStream> search_detail::make_plain_stream(const SearchOptions& options,
                                                              SearchStream::Put searched,
                                                              SearchStream::Put greedy,
                                                              StreamPlan plan) {
  if (options.width > kMaxSearch) {
    throw std::invalid_argument("SearchStream: width past kMaxSearch");
  }
  if (options.width == 0 && !options.exact) {
    throw std::invalid_argument("SearchStream: width 0 is no search");
  }
  if (options.exact) {
    return std::make_unique<Stream<std::int64_t>>(options, std::move(searched), std::move(greedy),
                                                  std::move(plan));
  }
  return std::make_unique<Stream<std::int32_t>>(options, std::move(searched), std::move(greedy),
                                                std::move(plan));
}

std::unique_ptr<SearchStream::Impl> search_detail::make_stream(const SearchOptions& options,
                                                               SearchStream::Put searched,
                                                               SearchStream::Put greedy,
                                                               StreamPlan plan) {
  if (options.shape != Shape::kNone) {
    if (options.width > kMaxSearch) {
      throw std::invalid_argument("SearchStream: width past kMaxSearch");
    }
    if (options.width == 0) throw std::invalid_argument("SearchStream: width 0 is no search");
    return make_shaped_stream(options, std::move(searched), std::move(greedy), std::move(plan));
  }
  return make_plain_stream(options, std::move(searched), std::move(greedy), std::move(plan));
}

SearchStream::SearchStream(const SearchOptions& options, Put searched, Put greedy)
    : impl_(search_detail::make_stream(options, std::move(searched), std::move(greedy), {})) {}

SearchStream::~SearchStream() = default;

bool SearchStream::take(std::span<const std::byte> data) {
  return impl_->take(data);
}

SearchStream::Result SearchStream::finish(std::uint64_t fileLength) {
  return impl_->finish(fileLength);
}

std::uint64_t SearchStream::taken() const noexcept {
  return impl_->taken();
}

}  // namespace adp
