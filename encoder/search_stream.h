// The streaming search's core: SearchStream's, and search_encode's and search_state's over data
// in memory, so that one searching coder makes every searched byte. Private to
// encoder/search*.cpp.
#pragma once

#include <adp/file.h>
#include <adp/search.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace adp {

namespace search_detail {

// Where a search over data in memory differs from SearchStream's own use.
struct StreamPlan {
  // Data bytes taken at most; those past it are not coded.
  std::uint64_t cap = kSourceCap;
  // The coded bytes, where they are known before the data: finish_pairs() then ends the
  // stream with exactly these, samples past the data coding as silence.
  std::optional<std::size_t> pairs;
  // Whether state 1 is searched; else its codes are 0 and only state 0 counts (search_state).
  bool bothStates = true;
  // The bytes handed to each put at a time (the last ones fewer).
  std::size_t putBytes = SearchStream::kBufferBytes;
  // Hears the samples searched as the search's threads get through them (joins and repairs
  // included); may be empty.
  std::function<void(std::size_t)> tick;
};

}  // namespace search_detail

class SearchStream::Impl {
 public:
  virtual ~Impl() = default;
  virtual bool take(std::span<const std::byte> data) = 0;
  virtual Result finish(std::uint64_t fileLength) = 0;
  // The end where the plan knew the coded bytes.
  virtual Result finish_pairs() = 0;
  virtual std::uint64_t taken() const noexcept = 0;
};

namespace search_detail {

// The plain search's stream, whose threads also run other work of its caller's: the shaped
// search's segments share them, so that -j's threads are all the search's.
class PlainStream : public SearchStream::Impl {
 public:
  // Runs `task` on one of the stream's threads, in turn with the stream's own work, or now on
  // the caller's where the stream has none. The task must not throw.
  virtual void post(std::function<void()> task) = 0;
};

// Throws std::invalid_argument as make_stream does; options.shape is not looked at.
std::unique_ptr<PlainStream> make_plain_stream(const SearchOptions& options,
                                               SearchStream::Put searched, SearchStream::Put greedy,
                                               StreamPlan plan);

// Throws std::invalid_argument for no search (width 0, not exact) or a width past kMaxSearch.
std::unique_ptr<SearchStream::Impl> make_stream(const SearchOptions& options,
                                                SearchStream::Put searched,
                                                SearchStream::Put greedy, StreamPlan plan);

}  // namespace search_detail

}  // namespace adp
