// The report of a batch: for each source, the figures that find the ones that came out worst,
// its picture and three WAVE files to listen to (the samples the coder took, the decoded
// stream, the error alone), and one page, DIR/report.html, that lists them all.
//
// encode measures each source while it has the samples and the codes in hand; `adptool report`
// does the same for coded files that are already there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch.h"

namespace adptool::report {

// What the page shows of one source.
struct Entry {
  std::string source;   // as given
  std::string name;     // the coded NAME: DIR/NAME.dat, DIR/report/NAME.*
  std::string failure;  // why it has no figures; empty when measured
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  std::uint64_t codedBytes = 0;
  std::optional<double> steadyDb;
  std::optional<double> segmentalDb;
  std::optional<double> worstAt;  // the worst frame's start, in seconds
  std::optional<double> worstDb;
  std::vector<std::optional<float>> spark;  // the lowest frame SNR of each stretch of time
};

inline constexpr std::size_t kSparkPoints = 48;

// Where a source's report files go: DIR/report/NAME.src.wav, .dec.wav, .err.wav and .svg.
std::string files_dir(const std::string& dir);

// One pass over a source's samples (16-bit little-endian, as the coder took them) and its
// codes (at least a byte per two samples): the figures, and the WAVE files and picture written
// into `filesDir`. Returns the entry, its failure set if a file could not be written.
Entry measure(const std::string& filesDir, const std::string& source, const std::string& coded,
              std::span<const std::byte> samples, std::uint32_t rate,
              std::span<const std::uint8_t> codes, std::uint64_t codedBytes);

// The page's text for the entries, in any order (the page puts the worst first).
std::string page(std::span<const Entry> entries);

// A batch's report as its jobs end, on any thread; written once all have.
class Batch {
 public:
  Batch(std::string dir, std::span<const Job> jobs);

  const std::string& files() const { return files_; }
  void measured(std::size_t job, Entry e);
  void failed(std::size_t job, const std::string& why);
  // DIR/report.html; false after reporting why not.
  bool write() const;

 private:
  std::string dir_;
  std::string files_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace adptool::report
