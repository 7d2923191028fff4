/*
 * Writes coded bytes out file by file, then settles what a batch leaves in its output folder.
 * CodedFileInOrder takes bytes through put and finishes with commit; its error_ carries a failure
 * from one call to the next. write_folder runs the batch's closing steps over one shared record:
 * job outcomes go into it first, then deletions, and only then are the record, the index, the
 * extras and the page written from it. A failed step turns the result false but does not stop the
 * later ones.
 */
#include "adptool/encode_output.h"

#include <adp/search.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>

#include "adptool/guards.h"
#include "common/platform.h"

namespace adptool {

// The first call opens the output, and later calls find out_ set. A failed write leaves its reason
// in error_, which makes a later commit fail instead of putting a partial file in place.
bool CodedFileInOrder::put(std::span<const std::uint8_t> bytes) {
  if (!out_ && !hold_ && !open()) return false;
  if (hold_) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (out_->write(std::as_bytes(bytes))) return true;
  error_ = out_->error();
  return false;
}

// With no put before it, commit opens the output itself, so a source that gave no bytes still
// yields an empty file. Each step runs only while error_ is zero; since open sets error_ whenever
// out_ stays null, that test also guards the uses of out_.
std::optional<std::string> CodedFileInOrder::commit() {
  if (!error_ && !out_) open();
  // Held bytes are written only here, once the caller has read its source to the end.
  if (!error_ && !held_.empty() && !out_->write(std::as_bytes(std::span(held_)))) {
    error_ = out_->error();
  }
  if (!error_ && !out_->commit(error_) && !error_) error_ = EIO;
  if (error_) return failure();
  return std::nullopt;
}

std::string CodedFileInOrder::failure() const {
  return shown(path_) + ": " + common::files::reason(error_ ? error_ : EIO);
}

// Keeps two rules the callers lean on: a false return leaves error_ nonzero, and hold_ is set only
// when out_ exists.
bool CodedFileInOrder::open() {
  out_ = common::files::Output::open(path_, {}, error_);
  if (!out_) {
    if (!error_) error_ = EIO;
    return false;
  }
  if (!out_->replaces()) hold_ = true;
  return true;
}

index::Entry index_entry(const record::Entry& r) {
  index::Entry e;
  e.path = r.name + ".dat";
  // The tag is the last part of the name: "sfx/door" gives "door", while "door" has no slash and
  // is taken whole from 0.
  e.tag = r.name.substr(
      r.name.find_last_of('/') == std::string::npos ? 0 : r.name.find_last_of('/') + 1);
  e.source = r.source;
  e.codedBytes = r.codedBytes;
  e.samples = r.samples;
  e.rate = r.rate;
  index::Settings& t = e.settings;
  t.known = r.coding.known;
  t.rate = r.coding.rate;
  t.gainDb = r.coding.gainDb;
  t.normalize = r.coding.normalize;
  t.channel = r.coding.channel;
  t.raw = r.coding.raw;
  // For "exact", or text that whole_number does not accept within 0 to adp::kMaxSearch, t.search
  // keeps its default.
  if (r.coding.search != "exact") {
    if (const std::optional<std::uint64_t> w = whole_number(r.coding.search, 0, adp::kMaxSearch)) {
      t.search = static_cast<std::size_t>(*w);
    }
  }
  t.shape = r.coding.shape.empty() ? "none" : r.coding.shape;
  t.version = r.coding.coder;
  if (r.figures) {
    e.steadyDb = r.figures->steadyDb;
    e.segmentalDb = r.figures->segmentalDb;
    e.weightedDb = r.figures->weightedDb;
    e.worstAt = r.figures->worstAt;
    e.worstDb = r.figures->worstDb;
  }
  return e;
}

bool write_extras(const Args& args, const std::vector<index::Entry>& entries) {
  bool written = true;
  for (const auto& [option, header] : {std::pair{"--index", false}, {"--c-header", true}}) {
    const std::string* path = args.value(option);
    if (!path) continue;
    const std::string text = header ? index::c_header(entries, *path) : index::json(entries);
    // save stands left of && so that the second file is still tried after the first has failed.
    written = save(*path, {std::as_bytes(std::span(text))}) && written;
  }
  return written;
}

namespace {

// A whole file in the folder, never through a link; false after saying why not.
bool write_in(const common::files::Folder& folder, const std::string& name,
              const std::string& text) {
  int err = 0;
  const std::unique_ptr<common::files::Output> out =
      common::files::Output::open_in(folder.fd(), name, {text.size(), nullptr}, err);
  if (out && out->write(std::as_bytes(std::span(text))) && out->commit(err)) return true;
  // A failed write does not touch err, so its reason is fetched from the output; EIO stands in
  // where no step gave one.
  if (out && err == 0) err = out->error();
  error(shown(folder.path() + name) + ": " + common::files::reason(err ? err : EIO));
  return false;
}

// Each job's entry put in the record, a failed one's last state kept; the names given.
std::set<std::string> put_entries(record::Record& held, std::span<const Job> jobs,
                                  const Outcome& outcome, report::Batch* report) {
  std::set<std::string> given;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Job& j = jobs[k];
    // A job with a problem is neither recorded nor counted as given. One that failed in coding is
    // given, so --delete does not take its source for gone.
    if (!j.problem.empty()) continue;
    given.insert(j.name);
    const record::Entry* old = held.find(j.name);
    record::Entry e = outcome.results[k];
    const std::optional<report::Entry> row =
        report ? report->entry(k) : std::optional<report::Entry>();
    if (!outcome.failures[k].empty()) {  // the last state kept, and why it stands
      // Nothing to fetch here: e, copied from the results, already describes the file that is up
      // to date.
      if (outcome.upToDate[k]) {
      } else if (old) {
        e = *old;
      } else {
        e.name = j.name;
      }
      e.source = j.source;
      e.failure = outcome.failures[k];
    } else if (report && row && row->failure.empty()) {
      e.figures = *row;
    } else if (!outcome.upToDate[k]) {
      e.figures.reset();  // of an older coded file
    }
    held.put(std::move(e));
  }
  return given;
}

// --delete: the coded files of sources not given go; false where not all could go.
bool delete_others(record::Record& held, const std::string& dir, std::span<const Job> jobs,
                   const std::set<std::string>& given, bool verbose, Progress& progress) {
  // As rsync: what could not be listed is not known to be gone.
  const bool unlisted =
      std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return !j.problem.empty(); });
  if (unlisted) {
    progress.say("adptool: --delete not done: a folder could not be read");
    return false;
  }
  bool ok = true;
  std::vector<std::string> removed;
  // One call does the deleting: it returns the lines to say, and fills ok and removed through its
  // references.
  for (const std::string& line : record::delete_others(held, dir, given, ok, removed)) {
    progress.say("adptool: " + line);
  }
  if (verbose) {
    for (const std::string& path : removed) progress.say("adptool: " + shown(path) + ": removed");
  }
  return ok;
}

// The index covers every coded file the record holds that is still as it was coded, with -v's
// figures where the report has none.
std::vector<index::Entry> folder_entries(const record::Record& held, const std::string& dir,
                                         std::span<const Job> jobs, const Outcome& outcome) {
  std::vector<index::Entry> entries;
  std::map<std::string, std::size_t> jobOf;
  // Where two jobs share a name, the later number stands.
  for (std::size_t k = 0; k < jobs.size(); ++k) jobOf[jobs[k].name] = k;
  for (const record::Entry& r : held.entries()) {
    record::Print now;
    // Entries never coded, or whose file no longer matches the print taken at coding, are left out
    // of the index.
    if (!r.coded || !record::matches(dir + "/" + r.name + ".dat", r.codedPrint, now)) continue;
    index::Entry& e = entries.emplace_back(index_entry(r));
    const auto k = jobOf.find(r.name);
    if (!r.figures && k != jobOf.end() && outcome.failures[k->second].empty()) {
      // The order must be that of Heard: its three members have the same type, so a swap would
      // compile unnoticed.
      std::tie(e.steadyDb, e.segmentalDb, e.weightedDb) = outcome.heard[k->second];
    }
  }
  return entries;
}

// DIR/index.json of `entries`; false after saying why not.
bool write_folder_index(const std::string& dir, const std::vector<index::Entry>& entries) {
  int err = 0;
  std::string where;
  const std::optional<common::files::Folder> folder =
      common::files::Folder::open(nullptr, dir, false, false, err, where);
  if (!folder) {
    error(shown(where) + ": " + common::files::reason(err));
    return false;
  }
  // An index already there is rewritten even with no entries, so it does not go on listing files
  // that have left the record.
  if (!entries.empty() || common::platform::holds(folder->fd(), "index.json")) {
    // A batch that coded nothing into a folder with no index leaves none.
    return write_in(*folder, "index.json", index::json(entries));
  }
  return true;
}

// The page covers every file the record holds: kept true where there is one, --report or not.
bool write_page(const std::string& dir, const record::Record& held, report::Batch* report,
                const index::Totals& totals) {
  if (report) {
    report->totals(index::line(totals));
    return report->write(record::rows_of(held));
  }
  // Without a report, only a page that already exists is brought up to date; none is created.
  if (!record::stat_of(report::page_path(dir))) return true;
  std::string pageWhy;
  const std::unique_ptr<report::Batch> page = report::Batch::open(dir, {}, pageWhy);
  if (!page) error(pageWhy);
  return page && page->write(record::rows_of(held));
}

}  // namespace

bool write_folder(const Args& args, const std::string& dir, std::span<const Job> jobs,
                  const Outcome& outcome, record::Record& held, report::Batch* report,
                  index::Totals totals, std::chrono::steady_clock::time_point started, bool verbose,
                  Progress& progress) {
  // This comes first: the deletion needs the names given, and all later steps read the updated
  // record.
  const std::set<std::string> given = put_entries(held, jobs, outcome, report);
  bool ok = true;
  if (args.has("--delete")) ok = delete_others(held, dir, jobs, given, verbose, progress);
  bool anyCoded = false;
  for (const record::Entry& e : held.entries()) anyCoded = anyCoded || e.coded;
  std::string why;
  // A batch that coded nothing into a folder without a record leaves none, but an existing record
  // is saved again to take in failures and deletions.
  if ((anyCoded || record::stat_of(record::path_in(dir))) && !held.save(why)) {
    error(why);
    ok = false;
  }
  const std::vector<index::Entry> entries = folder_entries(held, dir, jobs, outcome);
  ok = write_folder_index(dir, entries) && ok;
  ok = write_extras(args, entries) && ok;
  // Set before the totals line is made, for -v and for the page alike. The count is in seconds
  // with a fraction: 1500 ms gives 1.5.
  totals.taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (verbose) progress.say("adptool: " + index::line(totals));
  return write_page(dir, held, report, totals) && ok;
}

}  // namespace adptool
