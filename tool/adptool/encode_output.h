// What adptool encode writes: each coded file, as it is coded and put in place only once it is
// complete, and what a batch into -o DIR leaves besides (the folder's record, its index.json,
// --index and --c-header, the report's page).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adptool/batch.h"
#include "adptool/cli.h"
#include "adptool/index.h"
#include "adptool/progress.h"
#include "adptool/record.h"
#include "adptool/report.h"
#include "common/files.h"

namespace adptool {

// A coded file written as it is coded. It is opened when the first coded bytes come, so that a
// source that cannot be read leaves it untouched, and replaces what was there only at commit.
// The bytes are held in memory instead (at most adpenc's 52 MB) where writing them before the
// source has been read could harm: into a pipe or a device, which cannot take them back if the
// source then fails, or in place over an older coded file (where the folder takes no temporary
// file).
class CodedFileInOrder {
 public:
  explicit CodedFileInOrder(std::string path) : path_(std::move(path)) {}

  bool put(std::span<const std::uint8_t> bytes);
  // Puts the file in place; what went wrong, or nothing.
  std::optional<std::string> commit();
  bool failed() const { return error_ != 0; }
  std::string failure() const;

 private:
  bool open();

  std::string path_;
  bool hold_ = false;
  int error_ = 0;
  std::vector<std::uint8_t> held_;
  std::unique_ptr<common::files::Output> out_;
};

// What a batch did with each of its jobs (by the job's number): for the record, the index and
// the totals.
// What -v measured of a file: its steady, segmental and frequency-weighted segmental SNR.
using Heard = std::tuple<std::optional<double>, std::optional<double>, std::optional<double>>;

struct Outcome {
  explicit Outcome(std::size_t jobs)
      : results(jobs), upToDate(jobs, 0), failures(jobs), counted(jobs), heard(jobs) {}

  // The record's entry of a job coded now or up to date.
  std::vector<record::Entry> results;
  std::vector<char> upToDate;
  std::vector<std::string> failures;  // why a job failed, or ""
  // The samples coded and their rate.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> counted;
  // With -v, the steady, segmental and frequency-weighted segmental SNR.
  std::vector<Heard> heard;
};

// The index's entry of a file the record holds, DIR/NAME.dat.
index::Entry index_entry(const record::Entry& r);

// --index FILE and --c-header FILE of `entries`, where asked; false after saying why one was
// not written.
bool write_extras(const Args& args, const std::vector<index::Entry>& entries);

// What a batch into -o DIR leaves besides its coded files, once they are coded: each job's
// entry put in `held` (a failed one's last state kept), --delete done, the record saved,
// DIR/index.json and the extras of every file the record holds that is still as it was coded,
// -v's totals line (`totals`, the time taken since `started`), and the report's page. False
// after saying why one of them was not done.
bool write_folder(const Args& args, const std::string& dir, std::span<const Job> jobs,
                  const Outcome& outcome, record::Record& held, report::Batch* report,
                  index::Totals totals, std::chrono::steady_clock::time_point started, bool verbose,
                  Progress& progress);

}  // namespace adptool
