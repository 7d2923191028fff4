// The parallel coder that stays exact, for a stream in memory or one read and written in
// slices. A state's path forgets where it started: from two different states, the paths
// through the same samples soon meet, and from there on they are one. So parts of the stream
// are coded at once from guessed states and then repaired in order, each from the true end
// states of the one before, only until the true path meets the guessed one.
//
// Not installed: encode_parallel and adpenc's pipeline are its callers.
#pragma once

#include <adp/adpcm.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace adp::internal {

// How the stream is split. The defaults are for speed; tests use the others to make the
// in-order repair run.
struct PartPlan {
  unsigned threads = 1;
  // Parts coded side by side, two on each thread; 0 picks by the stream's length and the
  // threads. One part is coded in order.
  std::size_t parts = 0;
  // Data bytes read at a time for each part (a multiple of 4, at least 4; rounded down).
  std::size_t sliceBytes = 128 << 10;
  // Start states of each part but the first are guessed by coding this many bytes before it
  // from `guess`; the in-order repair then puts right what the guess got wrong.
  std::size_t warmupBytes = 1024;
  CoderState guess{256, 16, 36};  // never fresh: step > 0
};

// What the in-order repair had to do.
struct PartCount {
  std::size_t parts = 0;
  std::size_t repaired = 0;  // parts whose guessed start states were wrong
  std::size_t unmet = 0;     // of those, parts whose paths never met
  std::size_t recoded = 0;   // bytes coded again
};

// Coded bytes each lane holds for a write: those of this many slices. The file system takes
// large writes much faster than many small ones at scattered offsets.
inline constexpr std::size_t kSlicesPerWrite = 4;

// The caller's side: where the data come from and where the coded bytes go. Reads and writes
// come from the coding threads at once, each for its own stretch.
class PartIo {
 public:
  virtual ~PartIo() = default;
  // The data bytes from `offset` on, at least into.size() of them (never past the data's end,
  // never none): read into `into`, or a view of them where they are held (it may reach further).
  // Empty on a failure.
  virtual std::span<const std::byte> read(std::size_t offset, std::span<std::byte> into) = 0;
  // Whether read needs `into`: if not, the engine has no slice buffers.
  virtual bool reads_into() const { return true; }
  // Called once, after the first slice has been read and before any write: whether writes may
  // come at any offset and from several threads (else they come in order from one), or a
  // failure.
  enum class Order { any, in_order, failed };
  virtual Order begin() { return Order::any; }
  // All coded bytes, where they are coded in place (then write is never called); else empty.
  virtual std::span<std::uint8_t> coded_in_place() { return {}; }
  // Coded bytes at `at`; false on a failure.
  virtual bool write(std::size_t at, std::span<const std::uint8_t> bytes) = 0;
};

enum class PartsDone { ok, read_failed, begin_failed, write_failed, no_memory };

// Codes bytes [0, codedBytes) of the stream over data of `dataBytes` bytes (samples past them
// code as silence), as encode_from from fresh states would. A failure stops all threads.
PartsDone code_parts(std::size_t codedBytes, std::size_t dataBytes, PartIo& io,
                     const PartPlan& plan, PartCount* count = nullptr);

// The same for a stream in memory, coded in place. With threads == 1 the calling thread codes
// the parts, still two at once.
PartCount code_parts(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                     const PartPlan& plan) noexcept;

// The plan of encode_parallel and encode: two parts per thread, each coded in one go.
PartPlan whole_parts(unsigned threads) noexcept;

}  // namespace adp::internal
