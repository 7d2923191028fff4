// The index of a folder of coded files, for the scripts and the build that use them:
// DIR/index.json, which every encode -o DIR writes, and the C header that --c-header and
// `adptool header` write from the same entries. docs/adptool.md lists the JSON's fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace adptool::index {

// What changes the bytes of a coded file besides its source.
struct Settings {
  bool known = true;       // false for a file measured by `adptool report`, not coded by encode
  std::uint32_t rate = 0;  // 0: the source's own (--rate source)
  double gainDb = 0;
  bool normalize = false;
  unsigned channel = 0;  // 0: the channels mixed
  bool raw = false;
  std::optional<std::size_t> search;  // the search width; none: exact
  std::string shape = "none";         // where the search put its noise: "static", "dynamic"
  std::string version;                // the coder's, which coded them
};

// One coded file.
struct Entry {
  std::string path;    // the coded file: under DIR, '/' between folders; else as written
  std::string tag;     // the coded NAME: path without its folder and ".dat"
  std::string source;  // as given
  std::uint64_t codedBytes = 0;
  std::uint64_t samples = 0;  // the samples coded
  std::uint32_t rate = 0;     // theirs, in Hz
  Settings settings;
  // Where measured (encode -v, --report); weightedDb is the frequency-weighted segmental SNR.
  std::optional<double> steadyDb, segmentalDb, weightedDb, worstAt, worstDb;
};

// DIR/index.json's text for the entries, in their order.
std::string json(std::span<const Entry> entries);

// The entries of index.json text as json() writes it; nothing, with `why`, if it is not.
std::optional<std::vector<Entry>> parse(std::string_view text, std::string& why);

// A C header for the entries: a table of their names, coded bytes and samples, with an include
// guard made from `file`'s name. Valid C99 and C++ for any names.
std::string c_header(std::span<const Entry> entries, const std::string& file);

// A batch's totals: encode -v's last line and the report's summary.
struct Totals {
  std::size_t coded = 0, upToDate = 0, failed = 0;
  double seconds = 0;  // of sound coded (or up to date)
  std::uint64_t codedBytes = 0;
  double taken = 0;  // seconds the batch took
};

// "20 files coded, 0 up to date, 2 failed; 201.750 s of sound, 2,224,716 coded bytes; 2.41 s".
std::string line(const Totals& t);

// The coded file's path under `dir`, as index.json gives it.
std::string under(const std::string& dir, const std::string& path);

}  // namespace adptool::index
