// How adptool reads a source: any sound file that libsndfile reads, made 16-bit mono at the
// rate asked for, or (--raw) the bytes after the 44-byte header as adpenc reads them. encode,
// compare and check share it, so that all three see the same samples for the same options.
#pragma once

#include <adp/file.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adptool/cli.h"
#include "adptool/reading_options.h"

namespace adptool {

// The converted samples beyond adpenc's cap are cut: the coded file has no room for them.
inline constexpr std::uint64_t kMaxSamples = adp::kMaxSamples;
// A stream that libsndfile cannot read from a pipe is copied to a temporary file, at most as far
// as its samples up to kMaxSamples can take, and never past this.
inline constexpr std::uint64_t kSpoolCap = std::uint64_t{4} << 30;

// While one lives with `quiet` (encode -q), what the libraries write to standard error by
// themselves (libmpg123's "Warning: Xing stream size off ...") goes nowhere, and adptool's own
// lines (error() among them) reach standard error through diagnostics().
class LibrariesQuiet {
 public:
  explicit LibrariesQuiet(bool quiet);
  ~LibrariesQuiet();
  LibrariesQuiet(const LibrariesQuiet&) = delete;
  LibrariesQuiet& operator=(const LibrariesQuiet&) = delete;

 private:
  int saved_ = -1;
};

// libsndfile keeps the reason an open failed in one place for the whole process, and any open
// may change it: every call made without a file (every sf_open*, with the sf_strerror(nullptr)
// that may follow it, and sf_command(nullptr, ...)) holds this.
std::mutex& sndfile_lock();

// What reading a sound file did.
struct Reading {
  std::string container;         // libsndfile's names, such as "FLAC (Free Lossless Audio Codec)"
  std::string encoding;          // and "Signed 16 bit PCM"
  unsigned channels = 0;         // of the source
  unsigned channel = 0;          // the one taken, or 0 for the average of all
  std::uint32_t sourceRate = 0;  // of the source
  std::uint32_t rate = 0;        // of the samples delivered
  std::optional<std::uint64_t> sourceFrames;  // when the file tells
  std::uint64_t samples = 0;                  // delivered, at most kMaxSamples
  bool cut = false;                           // there was more than kMaxSamples
  std::uint64_t clipped = 0;                  // samples held at -32768 or 32767 after rounding
  double clipLoss = 0;                        // the most a clipped sample lost, in 16-bit steps
  double clipOverDb = 0;                      // how far above full scale the level went, in dB
  bool clipInfinite = false;                  // of them, some were infinite (a float source)
  std::uint64_t notANumber = 0;               // samples that were NaN (a float source): silence
  double gainDb = 0;                          // applied in all (the normalization's included)
  double peak = 0;                            // largest magnitude delivered, 1 for 32768
  // --normalize wanted more gain than kMaxGainDb: the peak stays short of kNormalPeakDb.
  bool normalizeHeld = false;
  // The container promised more than it holds: the frames it lacks, or (an Ogg stream with no
  // end mark) that its end is missing with no count. A problem for check to count.
  std::uint64_t missingFrames = 0;
  bool endMissing = false;
  // The Ogg audio streams in the source (chained, or side by side): libsndfile reads the first
  // alone, so that more than one is a problem too.
  unsigned oggStreams = 0;
  bool oggSideBySide = false;

  bool resampled() const { return rate != sourceRate; }
  bool incomplete() const { return missingFrames > 0 || endMissing; }
  bool firstStreamAlone() const { return oggStreams > 1; }
};

// Takes the converted samples, a block at a time; false stops the reading there (read_sound
// then returns what it read, its counts up to that block).
using Sink = std::function<bool(std::span<const std::int16_t>)>;
// Hears how far the reading got, when the source's length is known: the fraction read, the
// source's duration in seconds and about how many samples it will deliver. Called once before
// the first sample, then after each block.
using Advance = std::function<void(double fraction, double seconds, std::uint64_t samples)>;

// Reads `path` ("-" for standard input) through libsndfile, mixes or picks the channel,
// resamples with libsoxr at its very high quality, applies the gain and rounds to 16 bits,
// handing the samples to `sink` as they come, in memory that does not grow with the source.
// Returns nothing after setting `why` (a missing file, not a sound file with libsndfile's
// reason, a read error); the sink may have had samples by then. options.raw is not looked at.
std::optional<Reading> read_sound(const std::string& path, const ReadOptions& options,
                                  const Sink& sink, const Advance& advance, std::string& why);

// A file without a name in TMPDIR (or /tmp) that goes when it is closed, open for reading and
// writing, written at its end whatever the offset, which reading moves; -1 (errno set) if none
// can be made.
int anonymous_file();

// Whether the file system of the temporary file `fd` has room for `bytes` more and still keeps
// its reserve free for others: a twentieth of it, at most 64 MiB. True where it cannot tell.
bool temporary_room(int fd, std::uint64_t bytes);

// A source's samples held in memory as the coder takes them.
struct Samples {
  std::shared_ptr<const void> owner;
  std::span<const std::byte> data;  // 16-bit little-endian, at most adpenc's cap
  std::uint64_t length = 0;         // of the file that adpenc reads: the source itself for
                                    // raw reading, else the canonical WAVE file, 44 + 2N
  std::uint32_t rate = 0;           // of the samples
  std::optional<Reading> reading;   // nothing for raw reading
};

// read_sound into memory, or for raw reading the source's bytes after its header.
std::optional<Samples> read_samples(const std::string& path, const ReadOptions& options,
                                    const Advance& advance, std::string& why);

// For a command that reads a source once by its own means (check): `path` itself for a
// regular file, else a name for a nameless temporary copy of its first `limit` bytes, which
// stays until the process ends; `goesOn` tells whether the stream went on past them. Nothing,
// with `why` set, if it cannot be opened or copied.
std::optional<std::string> stream_copy(const std::string& path, std::uint64_t limit, bool& goesOn,
                                       std::string& why);

// The length of the canonical WAVE file of `samples` 16-bit mono samples.
constexpr std::uint64_t canonical_length(std::uint64_t samples) noexcept {
  return adp::kHeaderBytes + adp::kSampleBytes * samples;
}

// "FLAC (Free Lossless Audio Codec), Signed 16 bit PCM, 2 channels mixed, 44100 Hz resampled to
// 22050 Hz": what was read and how, on one line.
std::string describe(const Reading& r);

// The warnings that encode gives after reading (clipping, a container short of what it promised,
// --normalize held back, the cut), one sentence each. Clipping advises lowering the level only
// where a sample lost more than a whole 16-bit step.
std::vector<std::string> reading_warnings(const Reading& r);

}  // namespace adptool
