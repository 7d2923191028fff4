// RIFF/WAVE reading and writing as pure functions over bytes: no files, no console.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::wav {

inline constexpr std::uint16_t kPcm = 0x0001;
inline constexpr std::uint16_t kFloat = 0x0003;
inline constexpr std::uint16_t kAlaw = 0x0006;
inline constexpr std::uint16_t kMulaw = 0x0007;
inline constexpr std::uint16_t kExtensible = 0xFFFE;

// A data chunk size that programs writing to a pipe use for "up to the end of the file".
inline constexpr std::uint32_t kUnsized = 0xFFFFFFFF;

// The canonical header: RIFF and its form type, a 16-byte fmt chunk, then data's chunk header
// (the header adpenc skips, adp::kHeaderBytes).
inline constexpr std::size_t kCanonicalHeader = (8 + 4) + (8 + 16) + 8;

struct Chunk {
  std::string id;            // four bytes as they are in the file (text::printable to show them)
  std::uint64_t offset = 0;  // of the chunk's 8-byte header
  std::uint32_t size = 0;    // as declared, without the pad byte
};

// How many chunks Info lists; the rest are counted.
inline constexpr std::size_t kListedChunks = 100;
// How many chunks a walk reads at most: no real file comes near, and a crafted one (a sparse
// file of empty chunks costs nothing on disk) cannot make the walk last.
inline constexpr std::uint64_t kWalkedChunks = 1'000'000;

enum class Verdict {
  ok,         // a RIFF/WAVE file with a fmt and a data chunk
  notWave,    // does not start with RIFF....WAVE
  malformed,  // RIFF/WAVE, but the fmt or data chunk is missing, short or cut off
};

struct Info {
  Verdict verdict = Verdict::notWave;
  std::string problem;           // why the verdict is not ok (file text in it made printable)
  std::vector<Chunk> chunks;     // the first kListedChunks chunks in file order
  std::uint64_t chunkCount = 0;  // every chunk walked, listed or not
  std::uint64_t afterData = 0;   // of those, how many come after the data chunk
  bool walkStopped = false;      // the walk stopped after its chunks, short of the file's end
  std::uint16_t tag = 0;         // format tag of the fmt chunk (kExtensible for an extensible one)
  std::uint16_t subtag = 0;      // the format an extensible fmt stands for; else the same as tag
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bits = 0;          // bits per sample of the container
  std::uint16_t validBits = 0;     // of which meaningful (extensible only; else the same as bits)
  std::uint64_t dataOffset = 0;    // first byte of the audio data
  std::uint32_t dataDeclared = 0;  // the data chunk's declared size
  std::uint64_t dataPresent = 0;   // how much of it the bytes hold (all to the end if unsized)

  std::uint16_t format() const { return tag == kExtensible ? subtag : tag; }
  bool unsized() const { return dataDeclared == kUnsized; }
};

// A file's bytes as the walk asks for them: front to back, each read or reach starting at or
// after the end of the one before, so that a pipe can serve them, and only the chunk headers
// and the fmt chunk are read, so that a large file is not.
class Bytes {
 public:
  // Copies the bytes from `at` into `into`; returns how many there are, fewer only at the end
  // of the file. May throw to end the walk (a read error).
  virtual std::size_t read(std::uint64_t at, std::span<std::byte> into) = 0;
  // `to`, or the file's length if it ends before.
  virtual std::uint64_t reach(std::uint64_t to) = 0;

 protected:
  ~Bytes() = default;
};

// A file held in memory.
class SpanBytes : public Bytes {
 public:
  explicit SpanBytes(std::span<const std::byte> file) : file_(file) {}
  std::size_t read(std::uint64_t at, std::span<std::byte> into) override;
  std::uint64_t reach(std::uint64_t to) override;

 private:
  std::span<const std::byte> file_;
};

// Walks the chunks of a RIFF/WAVE file in any order, each padded to an even size, skipping all
// but fmt and the first data chunk, for at most `maxChunks` chunks. A data chunk of unknown
// size (kUnsized) runs to the end of the file.
Info parse(Bytes& file, std::uint64_t maxChunks = kWalkedChunks);
Info parse(std::span<const std::byte> file, std::uint64_t maxChunks = kWalkedChunks);

// A name for a format tag, such as "PCM" or "IEEE float".
std::string format_name(std::uint16_t tag);

// The 44-byte header of a 16-bit mono PCM file with `dataBytes` bytes of samples.
// REQUIRES: dataBytes <= 0xFFFFFFFF - 36.
std::array<std::byte, kCanonicalHeader> canonical_header(std::uint32_t rate,
                                                         std::uint32_t dataBytes) noexcept;

// A whole 16-bit mono PCM file.
std::vector<std::byte> mono16(std::span<const std::int16_t> samples, std::uint32_t rate);

}  // namespace common::wav
