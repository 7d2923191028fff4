// What an output folder holds: DIR/.adptool-record, one line for each coded file, so that a
// run codes again only what changed, --delete finds the files of sources no longer given, and
// the report and the index cover every file the folder holds.
//
// The file: a first line "adptool-record 1", then one line for each entry, its fields
// separated by tabs, each "key=value" with '%', tab, newline and carriage return in the value
// written as %25, %09, %0A and %0D. Keys not known are ignored, so that newer fields can be
// added; an entry without "name" is dropped. It is replaced whole at the end of each run, as
// the coded files are (never left half written).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adptool/report.h"

namespace adptool::record {

inline constexpr const char* kFileName = ".adptool-record";

// A file's fingerprint: what stat says of it, and a 64-bit hash of its bytes. The stat fields
// are the cheap check; the hash is taken only where they differ from those recorded.
struct Print {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;  // a modification time set back on purpose still moves this
  std::uint64_t inode = 0;
  std::uint64_t hash = 0;

  bool same_stat(const Print& o) const {
    return size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && inode == o.inode;
  }
};

// The stat part of a regular file's print, or nothing (no such file, not a regular file).
std::optional<Print> stat_of(const std::string& path);
// The hash of a file's bytes, or nothing if it cannot be read whole.
std::optional<std::uint64_t> hash_of(const std::string& path);
// The hash of bytes, as hash_of takes it.
std::uint64_t hash_bytes(const void* data, std::size_t size);
// The whole print of a file, or nothing; the stat taken before and after the hash must agree
// (a file that changes while it is read has no print).
std::optional<Print> print_of(const std::string& path);
// Whether the file at `path` is the one `recorded` prints: the same stat, or else the same
// bytes. `now` gets the file's print as it stands (the hash carried over where the stat
// agreed).
bool matches(const std::string& path, const Print& recorded, Print& now);

// Every setting that changes a coded file's bytes.
struct Coding {
  bool known = true;       // false for a file measured by `adptool report`, not coded by encode
  std::uint32_t rate = 0;  // the player's rate; 0: the source's own
  double gainDb = 0;
  bool normalize = false;
  unsigned channel = 0;  // 0: the mix
  std::string search;    // "12", "0", "exact"
  std::string shape;     // "static", "dynamic"; empty: none (and so in records made before it)
  bool raw = false;
  std::string coder;  // the coder library's version

  // One line of text, equal for equal settings.
  std::string text() const;
};

// One coded file of the folder.
struct Entry {
  std::string name;    // under the folder without ".dat": "sfx/hit" for DIR/sfx/hit.dat
  std::string source;  // as it was given when it was last coded or measured
  bool coded = false;  // the prints below are of a coded file and its source
  Print sourcePrint;
  Print codedPrint;
  Coding coding;
  std::uint64_t samples = 0;  // coded, at the player's rate
  std::uint32_t rate = 0;     // of the samples
  std::uint64_t codedBytes = 0;
  // The report's figures of the coded file as it stands, where measured (report::Entry's
  // failure empty).
  std::optional<report::Entry> figures;
  // Why the last run that was given this source could not code or measure it, or "".
  std::string failure;
};

class Record {
 public:
  // The record of `dir`; empty where there is none. A record that cannot be read or parsed
  // gives an empty one and `why` (a warning: everything is then coded again).
  static Record load(const std::string& dir, std::string& why);

  // Replaces DIR/.adptool-record; false after setting `why`.
  bool save(std::string& why) const;

  Entry* find(const std::string& name);
  // Adds `e`, or replaces the entry of its name.
  void put(Entry e);
  void erase(const std::string& name);
  // By name.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string dir_;
  std::vector<Entry> entries_;
};

// The record's file in `dir`.
std::string path_in(const std::string& dir);

// --delete: every entry whose name is not `given` goes, and with it its coded file (where it is
// still the one coded, else it is kept and said so) and its report files; folders left empty
// by that go too. What it says, a line each ("adptool: " to come before); a file that could not
// be removed sets `ok` false. The coded files removed are added to `removed`.
std::vector<std::string> delete_others(Record& r, const std::string& dir,
                                       const std::set<std::string>& given, bool& ok,
                                       std::vector<std::string>& removed);

// The record's entries as the report's rows: the figures where measured, else a failure; a
// row that failed now keeps its last figures and says why (report::Entry::failedNow).
std::vector<report::Entry> rows_of(const Record& r);

}  // namespace adptool::record
