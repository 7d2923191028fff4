// The report of a batch: for each source, the figures that find the ones that came out worst,
// its picture and three FLAC files to listen to (the samples the coder took, the decoded
// stream, the error alone), and one page, DIR/report.html, that lists them all.
//
// encode measures each source as it is coded (or, where the count of samples is not known
// before, once it has them all); `adptool report` does the same for coded files that are
// already there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adptool/batch.h"
#include "adptool/input.h"
#include "common/files.h"

namespace adptool::report {

// What the page shows of one source.
struct Entry {
  std::string source;   // as given
  std::string name;     // the coded NAME: DIR/NAME.dat, DIR/report/NAME.*
  std::string failure;  // why it has no figures; empty when measured
  // Why this run could not code or measure it again, where the figures are of the coded file
  // it still holds from before; else "".
  std::string failedNow;
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  std::uint64_t codedBytes = 0;
  std::optional<double> steadyDb;
  std::optional<double> segmentalDb;
  std::optional<double> weightedDb;  // the frequency-weighted segmental SNR
  std::optional<double> worstAt;     // the worst frame's start, in seconds
  std::optional<double> worstDb;
  std::vector<std::optional<float>> spark;  // the lowest frame SNR of each stretch of time
};

inline constexpr std::size_t kSparkPoints = 48;

// Where a source's report files go: DIR/report/NAME.src.flac, .dec.flac, .err.flac and .svg,
// NAME its place in the tree ("sfx/hit").
std::string files_dir(const std::string& dir);
inline constexpr const char* kFileSuffixes[] = {".src.flac", ".dec.flac", ".err.flac", ".svg"};

// The report files of the coded file NAME in `filesDir` (files_dir's).
std::vector<std::string> files_of(const std::string& filesDir, const std::string& name);

// DIR/report.html.
std::string page_path(const std::string& dir);

// Every file the report of `jobs` into `dir` writes: the page and each source's files.
std::vector<std::string> outputs(const std::string& dir, std::span<const Job> jobs);

// One pass over a source's samples (16-bit little-endian, as the coder took them) and its
// codes (at least a byte per two samples): the figures, and the FLAC files and picture written
// into `files`, all of them or (after a failure) none. Returns the entry, its failure set if a
// file could not be written.
Entry measure(const common::files::Folder& files, const std::string& source,
              const std::string& coded, std::span<const std::byte> samples, std::uint32_t rate,
              std::span<const std::uint8_t> codes, std::uint64_t codedBytes);

// measure() as the samples and the codes come, for a source whose count of samples is known
// before they do: in memory that does not grow with the source. Its files are written only if
// finish() gives the entry.
class Stream {
 public:
  Stream(const common::files::Folder& files, const std::string& source, const std::string& coded,
         std::uint64_t samples, std::uint32_t rate);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next samples the coder took (16-bit little-endian, in any pieces).
  void take(std::span<const std::byte> samples);
  // The next coded bytes.
  void put(std::span<const std::uint8_t> codes);
  // The entry once all have come; nothing if they were not the count given (then measure()
  // the whole).
  std::optional<Entry> finish(std::uint64_t codedBytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The page's text for the entries, in any order (the page puts the worst first), with the
// batch's totals line where there is one.
std::string page(std::span<const Entry> entries, const std::string& totals = "");

// A batch's report as its jobs end, on any thread; written once all have.
class Batch {
 public:
  // DIR and DIR/report, made where missing and held open, reached through no link that
  // someone else could have planted (common::files::Folder); DIR/report must be ours or root's
  // and not writable by others, since its files are written by name. Nothing (and `why`, the
  // folder refused and the reason) if either will not do.
  static std::unique_ptr<Batch> open(const std::string& dir, std::span<const Job> jobs,
                                     std::string& why);

  // The folder of a job's files: DIR/report, or the folder of its name beneath it.
  const common::files::Folder& files(std::size_t job) const { return *folderOf_[job]; }
  // The job's entry; its files are in place.
  void measured(std::size_t job, Entry e);
  // The job failed: its entry says why, and the files it placed are removed.
  void failed(std::size_t job, const std::string& why);
  // A job's entry as it stands: measured, failed, or "not coded".
  Entry entry(std::size_t job) const;
  // DIR/report.html of this batch's entries; false after reporting why not.
  // The batch's totals line, for the page's summary.
  void totals(std::string line);
  bool write() const;
  // DIR/report.html of `rows` (the folder's, record.h); false after reporting why not.
  bool write(std::span<const Entry> rows) const;

 private:
  Batch(common::files::Folder dir, common::files::Folder files, std::span<const Job> jobs);

  common::files::Folder dir_;
  common::files::Folder files_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<bool> placed_;
  // The folders of the tree beneath DIR/report, held open as it is; for each job its folder.
  std::map<std::string, common::files::Folder> tree_;
  std::vector<const common::files::Folder*> folderOf_;
  std::string totals_;
};

// DIR/NAME.dat of `job` measured against its source, read with `reading`, into the batch's
// entry `index`; what went wrong, or nothing.
std::optional<std::string> measure_coded(Batch& batch, std::size_t index, const Job& job,
                                         const ReadOptions& reading);

}  // namespace adptool::report
