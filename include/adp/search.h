// A searching coder for the same stream: any code sequence is valid for the decoder, so instead
// of taking the code nearest to each sample it searches for the sequence whose decoded samples
// come closest to the source.
//
// No files, no console; spans and sizes only. Every function checks the sizes of the spans it
// is given and never reads or writes outside them.
#pragma once

#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/export.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

ADP_BEGIN_NAMESPACE

// The search setting when the caller does not choose (bench/searchsnr, bench/search_bench).
inline constexpr std::size_t kDefaultSearch = 12;
// The largest setting; the time grows with the setting.
inline constexpr std::size_t kMaxSearch = 4096;
// Samples of one coder state per segment of a long source. Fixed, so that where the stream is
// split depends on its length alone and never on the number of threads.
inline constexpr std::size_t kSegmentSamples = std::size_t{1} << 16;
// The shaped search's segments, shorter: each is a few seconds of sound searched on one thread.
inline constexpr std::size_t kShapedSegmentSamples = std::size_t{1} << 14;

// Squared difference between a source sample and what the decoder plays for `level`.
constexpr std::uint64_t sample_error(std::int16_t sample, std::int32_t level) noexcept {
  const std::int64_t e = std::int64_t{sample} - sample_of(level);
  return static_cast<std::uint64_t>(e * e);
}

// Sum of sample_error over samples[from, to) when `codes` are played from `start`, i.e. what a
// decoder of this state's codes would get wrong. Only the first min(codes.size(),
// samples.size()) samples are played: `to` is cut to that.
ADP_API std::uint64_t state_error(std::span<const std::uint8_t> codes,
                                  std::span<const std::int16_t> samples, std::size_t from,
                                  std::size_t to, CoderState start = {}) noexcept;

// Called with the work done so far and the whole work (both in samples searched), from the
// search's threads but never two calls at once, at most about ten times a second, and once at
// the end with done == total.
using SearchProgress = std::function<void(std::size_t done, std::size_t total)>;

// Where the search puts its noise. The plain search minimises the squared error, which leaves
// the noise nearly white: above the signal in quiet passages and in the weak upper bands. A
// shaped search minimises the squared error through a weighting filter W instead (the filter's
// memory carried along each kept path), which leaves the noise's spectrum about 1 / |W|^2.
enum class Shape : std::uint8_t {
  kNone,     // the plain squared error: the search's bytes as they always were
  kStatic,   // W(z) = 1 + 0.5 z^-1: the noise tilted up, out of the many narrow low critical
             // bands where most sound is strong
  kDynamic,  // W(z) = (1 + 0.3 z^-1) A(z / 0.6) / A(z / 0.8), A from the source's
             // short-time LPC (order 12, 512-sample windows every 256): the noise moved out of
             // the source's strong bands into its weak ones, after the source's own spectrum
};

// The weighted squared error that a search with `shape` minimises and its never-worse guard
// compares: coded.size() pairs decoded (both states fresh) against src's samples (those past
// its end count as silence), the error through the shape's filter, at the stream's rate. With
// kNone the plain squared error.
ADP_API double shaped_error(std::span<const std::uint8_t> coded, std::span<const std::byte> src,
                            Shape shape);

struct SearchOptions {
  // How hard to search: states are kept while their cost lies within a margin of the best
  // one's that grows with this. 0 is exactly encode (no search at all); past kMaxSearch is
  // refused (std::invalid_argument).
  std::size_t width = kDefaultSearch;
  // Search every decoder state at every sample: the least squared error there is. Slow; for
  // short sources and as the reference the other settings are measured against.
  bool exact = false;
  // Threads to search on, the caller's included (0 counts as 1). The bytes do not depend on it.
  unsigned threads = 1;
  // Samples of one state per segment (kSegmentSamples; 0 is one segment per state). Part of
  // the result: segments are joined in states fixed by the source alone. The shaped search
  // cuts segments of its own, of at most kShapedSegmentSamples.
  std::size_t segment = kSegmentSamples;
  // Other than kNone: the search minimises the weighted error (not with exact, which is
  // refused then). The plain search runs first, as the data come, and guides it: each segment
  // of the shaped search starts and ends in the plain search's decoder states there, both on
  // the same `threads` threads; the guard compares the weighted error. Not for search_state.
  Shape shape = Shape::kNone;
  SearchProgress progress;
};

// What a search did, for tests and reports. A shaped search reports its plain search's
// fixes, tails and repairs, and its own guard's states.
struct SearchReport {
  // Codes fixed along the best path before every kept state's path agreed on them (only when
  // the paths stay apart for thousands of samples); 0 means the traceback lost nothing.
  std::size_t forcedFixes = 0;
  // Segments whose last samples were searched again keeping every state, because the pruned
  // search had dropped the state where the next segment starts.
  std::size_t fullTails = 0;
  // Segments searched a second time because the one before did not end in its joining state.
  std::size_t repairedSegments = 0;
  // Coder states (of 2) that kept the greedy codes because the search was not closer.
  std::size_t greedyStates = 0;
};

// Chooses codes[k] for samples[k], the samples of one coder state (every other sample of the
// stream), starting fresh, as search_encode does with one segment: a dynamic program over the
// decoder states (prediction, step index) scored by the squared error of the decoded samples.
// Throws std::invalid_argument unless codes.size() == samples.size(), width >= 1 or exact, and
// width <= kMaxSearch.
ADP_API SearchReport search_state(std::span<std::uint8_t> codes,
                                  std::span<const std::int16_t> samples,
                                  const SearchOptions& options);

// The contract of encode(dst, src) (dst.size() coded bytes, samples past src's end coding as
// silence), with each state's codes searched. A state keeps its greedy codes unless the search
// is at least as close to the source's whole samples both overall and after the state's first
// 16 samples, so the result is never worse than encode's. Width 0 (and not exact) is exactly
// encode. Throws std::invalid_argument for a width past kMaxSearch.
ADP_API SearchReport search_encode(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                                   const SearchOptions& options);

// convert (adp/file.h) with search_encode as its coder, as the data comes: the same bytes
// for any thread count, in memory that does not grow with the source. Each segment is searched
// once the samples it and its joins need have come, on options.threads threads of its own, at
// most a few segments per thread ahead of the oldest unfinished one (take waits for them).
//
// The never-worse guard compares whole states, which only the end decides, so two streams come
// out, each the whole coded file in order: the searched codes through `searched` and adpenc's
// own codes through `greedy`. The coded file is finish's mask applied: each byte's bits in the
// mask from the greedy stream, the others from the searched one. options.progress is not
// called: the caller knows how far its reading has got.
class SearchStream {
 public:
  // Takes the next bytes of a stream; false stops the conversion (take and finish then return
  // false).
  using Put = std::function<bool(std::span<const std::uint8_t>)>;
  static constexpr std::size_t kBufferBytes = 128 << 10;

  // Throws std::invalid_argument for no search (width 0, not exact) or a width past kMaxSearch.
  ADP_API SearchStream(const SearchOptions& options, Put searched, Put greedy);
  ADP_API ~SearchStream();
  SearchStream(const SearchStream&) = delete;
  SearchStream& operator=(const SearchStream&) = delete;

  // The next bytes of the data after the header, in any pieces; those past kSourceCap are not
  // coded. Rethrows what a search thread threw.
  ADP_API bool take(std::span<const std::byte> data);

  struct Result {
    bool complete = false;        // false where put refused or the data were not that source's
    std::uint8_t greedyMask = 0;  // 0x0F: state 0 keeps the greedy codes; 0xF0: state 1
    SearchReport report;
  };
  // The rest of both streams for a source of `fileLength` bytes (header included) whose data
  // are what was taken (layout_for(fileLength).dataBytes of them).
  ADP_API Result finish(std::uint64_t fileLength);

  ADP_API std::uint64_t taken() const noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

ADP_END_NAMESPACE
