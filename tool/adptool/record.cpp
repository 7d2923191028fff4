/*
 * Keeps an output folder's record as text and as entries in memory, and tells by fingerprint
 * whether a file is still the one recorded. Record::load splits the text into lines, entry_of
 * turns each into an Entry, and put files it by name; save does the reverse through line_of, so
 * those two must agree on every key and its escaping. Lookups are binary searches, so the entries
 * stay sorted by name at all times. matches works from the cheapest check to the dearest, and
 * delete_others relies on it before it removes a coded file. rows_of turns the entries into what
 * the report's page shows.
 */
#include "adptool/record.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>

#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"

namespace adptool::record {

namespace {

// Compared whole with the first line on loading: with another text here, records already written
// load as empty, with a warning.
constexpr const char* kHeader = "adptool-record 1";

// `r` must be from 1 to 63: at 0 the right shift would be by 64, which is undefined for a 64-bit
// word.
std::uint64_t rotl(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

// Both are odd, so multiplying by them modulo 2^64 can be undone; the lanes' steps are bijections
// only because of that.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;

// Four lanes of 64-bit words, each step a bijection of its lane, so that no word can make a
// lane forget what came before; the lanes and the length mixed at the end.
class Hasher {
 public:
  // The result does not depend on how the bytes are cut into calls. 40 bytes make one block and
  // leave 8 held; 30 more fill it with 24, make a second block and leave 6.
  void add(const unsigned char* p, std::size_t n) {
    total_ += n;
    if (held_ > 0) {
      const std::size_t take = std::min(n, sizeof buf_ - held_);
      std::memcpy(buf_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      // Still short of a block, so all of the input has been taken and there is nothing left for
      // the loop below.
      if (held_ < sizeof buf_) return;
      block(buf_);
      held_ = 0;
    }
    for (; n >= sizeof buf_; p += sizeof buf_, n -= sizeof buf_) block(p);
    std::memcpy(buf_, p, n);
    held_ = n;
  }

  // To be called once, last: it pads and mixes the held bytes into the lanes. The zero padding
  // alone would make "a" and "a" with a zero byte after it equal; the total length tells them
  // apart.
  std::uint64_t finish() {
    std::memset(buf_ + held_, 0, sizeof buf_ - held_);
    if (held_ > 0) block(buf_);
    std::uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) +
                      rotl(lane_[3], 18) + total_ * kP2;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP1;
    h ^= h >> 32;
    return h;
  }

 private:
  void block(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t w = 0;
      // The word is put together from its bytes, lowest first, so a hash in a record does not
      // depend on the machine's byte order.
      for (int b = 7; b >= 0; --b) w = (w << 8) | p[8 * i + b];
      lane_[i] = rotl((lane_[i] ^ w) * kP1, 31) * kP2;
    }
  }

  std::uint64_t lane_[4] = {kP1, kP2, ~kP1, ~kP2};
  unsigned char buf_[32] = {};
  std::size_t held_ = 0;
  std::uint64_t total_ = 0;
};

// A value as the record writes it: '%', tab, newline and carriage return escaped.
std::string escaped(const std::string& raw) {
  std::string out;
  for (const char c : raw) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      // Room for exactly '%', two hex digits and the terminating zero: a tab becomes "%09".
      char t[4];
      std::snprintf(t, sizeof t, "%%%02X", static_cast<unsigned char>(c));
      out += t;
    } else {
      out += c;
    }
  }
  return out;
}

// The reverse of escaped. A '%' with fewer than two characters after it is kept as it stands.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// 17 significant digits bring a double back exactly, so a gain or figure read from the record
// equals the one written. Infinities get fixed spellings, which number_of looks for.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char t[40];
  std::snprintf(t, sizeof t, "%.17g", v);
  return t;
}

// No value is written as empty text, which number_of reads back as no value.
std::string optional_number(const std::optional<double>& v) {
  return v ? number(*v) : "";
}

// The whole text must be a number: "1.5x", "nan" and an overflowing "1e999" all give no value.
// Only the two spellings above give an infinity.
std::optional<double> number_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text == "inf") return INFINITY;
  if (text == "-inf") return -INFINITY;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Lenient, unlike number_of: empty text gives 0, which is what a field absent from an older line
// comes to.
std::uint64_t whole_of(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

std::int64_t signed_of(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

void put_print(std::string& line, const char* key, const Print& p) {
  // The longest key used, "source.print", takes 14 characters with its tab and '='; four numbers
  // of up to 20, 16 hex digits and four commas make 100 more. With the terminating zero that is
  // 115.
  char t[128];
  std::snprintf(t, sizeof t, "\t%s=%llu,%lld,%lld,%llu,%016llx", key,
                static_cast<unsigned long long>(p.size), static_cast<long long>(p.mtimeNs),
                static_cast<long long>(p.ctimeNs), static_cast<unsigned long long>(p.inode),
                static_cast<unsigned long long>(p.hash));
  line += t;
}

// Empty parts are kept: "a,,b" gives three, and empty text gives one empty part, so the result is
// never empty.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = text.find(by, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

Print print_from(const std::string& text) {
  Print p;
  const std::vector<std::string> f = split(text, ',');
  // A malformed print stays all zero. Its size of 0 keeps it from matching any file that has
  // bytes.
  if (f.size() != 5) return p;
  p.size = whole_of(f[0]);
  p.mtimeNs = signed_of(f[1]);
  p.ctimeNs = signed_of(f[2]);
  p.inode = whole_of(f[3]);
  p.hash = std::strtoull(f[4].c_str(), nullptr, 16);
  return p;
}

// Fields of a part the entry lacks are left out. The figures' own source and name are not written,
// since entry_of takes them from the entry.
std::string line_of(const Entry& e) {
  std::string line = "name=" + escaped(e.name) + "\tsource=" + escaped(e.source);
  if (e.coded) {
    line += "\tcoded=1";
    put_print(line, "source.print", e.sourcePrint);
    put_print(line, "coded.print", e.codedPrint);
    line += "\tcoding=" + escaped(e.coding.text());
    line += "\tsamples=" + std::to_string(e.samples) + "\trate=" + std::to_string(e.rate) +
            "\tbytes=" + std::to_string(e.codedBytes);
  }
  if (e.figures) {
    const report::Entry& f = *e.figures;
    // "spark=" is written even with no points: its presence is how entry_of knows that the entry
    // has figures.
    line += "\tsteady=" + optional_number(f.steadyDb) +
            "\tsegmental=" + optional_number(f.segmentalDb) +
            "\tweighted=" + optional_number(f.weightedDb) +
            "\tworst.at=" + optional_number(f.worstAt) + "\tworst=" + optional_number(f.worstDb) +
            "\tspark=";
    for (std::size_t i = 0; i < f.spark.size(); ++i) {
      if (i > 0) line += ',';
      // A point without a value still takes its place, as "n", so that the later points keep their
      // positions: 12, none, 9.5 becomes "12,n,9.5".
      line += f.spark[i] ? number(static_cast<double>(*f.spark[i])) : "n";
    }
    // Prefixed, because "samples", "rate" and "bytes" above are the coded part's, and a line may
    // have either part without the other.
    line += "\tfigures.samples=" + std::to_string(f.samples) +
            "\tfigures.rate=" + std::to_string(f.rate) +
            "\tfigures.bytes=" + std::to_string(f.codedBytes);
  }
  if (!e.failure.empty()) line += "\tfailure=" + escaped(e.failure);
  return line + "\n";
}

// Lines are cut at tabs before values are unescaped, so an escaped tab cannot split a field. Only
// the first '=' separates, so "name=a=b" names "a=b". A key given twice keeps its last value.
std::optional<Entry> entry_of(const std::string& line) {
  std::map<std::string, std::string> f;
  for (const std::string& field : split(line, '\t')) {
    const std::size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    f[field.substr(0, eq)] = unescaped(field.substr(eq + 1));
  }
  if (!f.contains("name") || f["name"].empty()) return std::nullopt;
  Entry e;
  e.name = f["name"];
  // Here and below, looking up an absent key gives empty text, and so zero, false or no value.
  e.source = f["source"];
  e.coded = f["coded"] == "1";
  if (e.coded) {
    e.sourcePrint = print_from(f["source.print"]);
    e.codedPrint = print_from(f["coded.print"]);
    // Settings are compared as text: the parsed form is for those that read them.
    const std::vector<std::string> parts = split(f["coding"], ' ');
    // A setting the text lacks keeps Coding's default: without "known" it is true, without "shape"
    // it is empty.
    Coding& c = e.coding;
    for (const std::string& part : parts) {
      const std::size_t eq = part.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
      if (key == "rate") c.rate = static_cast<std::uint32_t>(whole_of(value));
      if (key == "gain") c.gainDb = number_of(value).value_or(0);
      if (key == "normalize") c.normalize = value == "1";
      if (key == "channel") c.channel = static_cast<unsigned>(whole_of(value));
      if (key == "search") c.search = value;
      if (key == "shape") c.shape = value;
      if (key == "raw") c.raw = value == "1";
      if (key == "coder") c.coder = value;
      if (key == "known") c.known = value == "1";
    }
    e.samples = whole_of(f["samples"]);
    e.rate = static_cast<std::uint32_t>(whole_of(f["rate"]));
    e.codedBytes = whole_of(f["bytes"]);
  }
  // Has to be asked before any f["spark"], which would itself add the key.
  if (f.contains("spark")) {
    report::Entry r;
    r.source = e.source;
    r.name = e.name;
    r.samples = whole_of(f["figures.samples"]);
    r.rate = static_cast<std::uint32_t>(whole_of(f["figures.rate"]));
    r.codedBytes = whole_of(f["figures.bytes"]);
    r.steadyDb = number_of(f["steady"]);
    r.segmentalDb = number_of(f["segmental"]);
    r.weightedDb = number_of(f["weighted"]);
    r.worstAt = number_of(f["worst.at"]);
    r.worstDb = number_of(f["worst"]);
    if (!f["spark"].empty()) {
      for (const std::string& point : split(f["spark"], ',')) {
        const std::optional<double> v = number_of(point);
        // "n" is no number, so it comes back as a point without a value.
        r.spark.push_back(v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt);
      }
    }
    e.figures = std::move(r);
  }
  e.failure = f["failure"];
  return e;
}

}  // namespace

// The order is fixed and the gain exact, so texts are equal just when the settings are. The shape
// is added only when set, which keeps the text equal to that of records made before it. A value
// must hold no space, as entry_of splits there.
std::string Coding::text() const {
  return "known=" + std::string(known ? "1" : "0") + " rate=" + std::to_string(rate) +
         " gain=" + number(gainDb) + " normalize=" + (normalize ? "1" : "0") +
         " channel=" + std::to_string(channel) + " search=" + search + " raw=" + (raw ? "1" : "0") +
         " coder=" + coder + (shape.empty() ? "" : " shape=" + shape);
}

// The hash is left 0, so this print serves same_stat, not a comparison of hashes.
std::optional<Print> stat_of(const std::string& path) {
  common::platform::FileStamp st;
  if (!common::platform::stamp_of(path, st) ||
      st.status.type != common::platform::FileType::regular) {
    return std::nullopt;
  }
  Print p;
  p.size = st.status.size;
  p.mtimeNs = st.modifiedNs;
  p.ctimeNs = st.changedNs;
  p.inode = st.status.id.index;
  return p;
}

std::uint64_t hash_bytes(const void* data, std::size_t size) {
  Hasher h;
  h.add(static_cast<const unsigned char*>(data), size);
  return h.finish();
}

std::optional<std::uint64_t> hash_of(const std::string& path) {
  const int fd = common::platform::open_file(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  Hasher h;
  // 128 KB, a multiple of the hasher's 32-byte block, so full reads are hashed in place with
  // nothing carried over.
  std::vector<unsigned char> buf(std::size_t{1} << 17);
  for (;;) {
    const std::ptrdiff_t n = common::platform::read(fd, std::as_writable_bytes(std::span(buf)));
    // A failed read gives no hash at all: one of the bytes so far would pass for that of a shorter
    // file.
    if (n < 0) {
      common::platform::close_file(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.add(buf.data(), static_cast<std::size_t>(n));
  }
  common::platform::close_file(fd);
  return h.finish();
}

std::optional<Print> print_of(const std::string& path) {
  std::optional<Print> before = stat_of(path);
  if (!before) return std::nullopt;
  const std::optional<std::uint64_t> hash = hash_of(path);
  const std::optional<Print> after = stat_of(path);
  // The path is looked up anew each time, so a file replaced during the hashing shows as well, by
  // its inode.
  if (!hash || !after || !after->same_stat(*before)) return std::nullopt;
  before->hash = *hash;
  return before;
}

// A file merely touched has the recorded size but another time: it is read whole, its hash agrees,
// and `now` holds the new stat with the same hash.
bool matches(const std::string& path, const Print& recorded, Print& now) {
  const std::optional<Print> st = stat_of(path);
  if (!st) return false;
  if (st->same_stat(recorded)) {
    now = recorded;
    return true;
  }
  // Another size means other bytes, so the file need not be read.
  if (st->size != recorded.size) return false;
  const std::optional<Print> whole = print_of(path);
  if (!whole) return false;
  // Set before the hashes are compared: a file with other bytes leaves its print here too, while
  // the earlier false returns leave `now` alone.
  now = *whole;
  return whole->hash == recorded.hash;
}

std::string path_in(const std::string& dir) {
  // "out" and "out/" both give "out/.adptool-record".
  return (dir.ends_with('/') ? dir : dir + "/") + kFileName;
}

Record Record::load(const std::string& dir, std::string& why) {
  Record r;
  // Set before the early returns, so that an empty record can still be saved to its folder.
  r.dir_ = dir;
  const std::string path = path_in(dir);
  common::platform::FileStatus st;
  // Only a missing file is passed over in silence. Any other failure goes on to the load below,
  // which says why.
  if (!common::platform::status_of(path, st, false) && errno == ENOENT) return r;
  std::string error;
  const std::optional<common::files::Contents> c = common::files::load(path, error, 64 << 20);
  if (!c) {
    why = common::text::printable(path) + ": " + error;
    return r;
  }
  const std::string text(reinterpret_cast<const char*>(c->bytes.data()), c->bytes.size());
  const std::vector<std::string> lines = split(text, '\n');
  if (lines.empty() || lines[0] != kHeader) {
    why = common::text::printable(path) + ": not a record this adptool reads";
    return r;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // put sorts the entries whatever the order of the lines, and the later of two lines with one
    // name wins.
    if (std::optional<Entry> e = entry_of(lines[i])) r.put(std::move(*e));
  }
  return r;
}

// Entries are written in order of name, so equal records give equal files.
bool Record::save(std::string& why) const {
  std::string text = std::string(kHeader) + "\n";
  for (const Entry& e : entries_) text += line_of(e);
  return common::files::write_atomically(path_in(dir_), {std::as_bytes(std::span(text))}, why);
}

// The pointer is into the vector: the next put or erase may invalidate it. The name must not be
// changed through it, or the order the search needs is lost.
Entry* Record::find(const std::string& name) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, const std::string& n) { return e.name < n; });
  return at != entries_.end() && at->name == name ? &*at : nullptr;
}

void Record::put(Entry e) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), e.name,
                                   [](const Entry& x, const std::string& n) { return x.name < n; });
  if (at != entries_.end() && at->name == e.name) {
    *at = std::move(e);
  } else {
    // Inserted at the lower bound, which keeps the names sorted and unique.
    entries_.insert(at, std::move(e));
  }
}

void Record::erase(const std::string& name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

namespace {

// Removes `path` if it is there; false after adding why not to `said`.
bool remove_file(const std::string& path, std::vector<std::string>& said) {
  // A file already gone counts as removed.
  if (common::platform::remove_file(path) || errno == ENOENT) return true;
  said.push_back(common::text::printable(path) + ": " + common::files::reason(errno));
  return false;
}

// The folders of `name` under `root` that are left empty, deepest first; `root` itself stays.
void remove_empty_parents(const std::string& root, const std::string& name) {
  // For "a/b/c" this tries "a/b", then "a". The test for a slash at 0 keeps `slash - 1` from
  // wrapping round. `root` must end in '/', as the two are simply joined.
  for (std::size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    // A folder that stays keeps its parents from being empty, so there is no use in going on.
    if (!common::platform::remove_folder(root + name.substr(0, slash))) return;
  }
}

}  // namespace

// `ok` is only ever set to false here, so the caller sets it to true first.
std::vector<std::string> delete_others(Record& r, const std::string& dir,
                                       const std::set<std::string>& given, bool& ok,
                                       std::vector<std::string>& removed) {
  std::vector<std::string> said;
  const std::string root = dir.ends_with('/') ? dir : dir + "/";
  const std::string filesDir = report::files_dir(dir);
  // Collected first and erased after the loop, since erasing would invalidate the iteration over
  // the entries.
  std::vector<std::string> gone;
  for (const Entry& e : r.entries()) {
    if (given.contains(e.name)) continue;
    gone.push_back(e.name);
    const std::string coded = root + e.name + ".dat";
    Print now;
    // An entry that was measured but not coded here leaves its .dat file alone and says nothing of
    // it.
    if (e.coded && matches(coded, e.codedPrint, now)) {
      if (remove_file(coded, said)) {
        removed.push_back(coded);
      } else {
        ok = false;
      }
    } else if (e.coded && stat_of(coded)) {
      said.push_back(common::text::printable(coded) + ": changed since it was coded: kept");
    }
    // The removal stands before `&& ok`, so an earlier failure does not skip the files that
    // remain.
    for (const std::string& f : report::files_of(filesDir, e.name)) ok = remove_file(f, said) && ok;
    // After the files, as only then can their folders be empty.
    remove_empty_parents(root, e.name);
    remove_empty_parents(filesDir, e.name);
  }
  for (const std::string& name : gone) r.erase(name);
  return said;
}

std::vector<report::Entry> rows_of(const Record& r) {
  std::vector<report::Entry> rows;
  for (const Entry& e : r.entries()) {
    report::Entry row;
    if (e.figures) {
      // The last figures stay in the row, and the failure goes beside them rather than in their
      // place.
      row = *e.figures;
      row.failedNow = e.failure;
    } else {
      row.failure = e.failure.empty() ? "not measured: coded without --report" : e.failure;
    }
    // Set last, over the copied figures, so that the entry's own source and name hold.
    row.source = e.source;
    row.name = e.name;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace adptool::record
