#include "adptool/index.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <variant>

#include "common/text.h"

namespace adptool::index {

namespace {

bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = common::text::utf8_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string hex(std::string_view s) {
  std::string out;
  for (const char c : s) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", static_cast<unsigned char>(c));
    out += t;
  }
  return out;
}

// "name": "text", and where the bytes are not UTF-8 (where the text stands U+FFFD for each
// byte that is not), "name_bytes": "their hex", which gives them back exactly.
std::string text_field(const char* name, const std::string& value) {
  std::string out = std::string("\"") + name + "\": " + common::text::json_string(value);
  if (!utf8(value)) out += std::string(", \"") + name + "_bytes\": \"" + hex(value) + "\"";
  return out;
}

std::string decimal(double v, int digits) {
  char t[48];
  std::snprintf(t, sizeof t, "%.*f", digits, v);
  return t;
}

// An SNR: null where it has no finite value (no error at all, or no signal), as compare --json.
std::string db(double v) {
  return std::isfinite(v) ? decimal(v, 4) : "null";
}

// A small JSON reader, for index.json as json() writes it (and as anything that keeps to JSON
// rewrites it).
struct Value;
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  std::optional<Value> document(std::string& why) {
    std::optional<Value> v = value(0);
    space();
    if (v && at_ != t_.size()) fail("text after the end");
    if (!error_.empty()) {
      why = error_ + " at byte " + std::to_string(at_);
      return std::nullopt;
    }
    return v;
  }

 private:
  static constexpr int kDeepest = 64;

  std::optional<Value> fail(const std::string& what) {
    if (error_.empty()) error_ = what;
    return std::nullopt;
  }
  void space() {
    while (at_ < t_.size() &&
           (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) {
      ++at_;
    }
  }
  bool word(std::string_view w) {
    if (t_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  std::optional<Value> value(int depth) {
    if (depth > kDeepest) return fail("nested too deep");
    space();
    if (at_ >= t_.size()) return fail("unexpected end");
    const char c = t_[at_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      std::optional<std::string> s = string();
      if (!s) return std::nullopt;
      return Value{std::move(*s)};
    }
    if (word("null")) return Value{nullptr};
    if (word("true")) return Value{true};
    if (word("false")) return Value{false};
    return number();
  }

  std::optional<Value> number() {
    const std::size_t from = at_;
    if (at_ < t_.size() && t_[at_] == '-') ++at_;
    while (at_ < t_.size() &&
           (std::isdigit(static_cast<unsigned char>(t_[at_])) || t_[at_] == '.' || t_[at_] == 'e' ||
            t_[at_] == 'E' || t_[at_] == '+' || t_[at_] == '-')) {
      ++at_;
    }
    const std::string digits(t_.substr(from, at_ - from));
    if (digits.empty() || digits == "-") return fail("not a JSON value");
    char* end = nullptr;
    const double v = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) return fail("bad number");
    return Value{v};
  }

  std::optional<unsigned> hex4() {
    if (at_ + 4 > t_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::string> string() {
    ++at_;  // the opening quote
    std::string out;
    while (at_ < t_.size()) {
      const char c = t_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("a control byte in a string");
        return std::nullopt;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= t_.size()) break;
      const char e = t_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<unsigned> cp = hex4();
          if (cp && *cp >= 0xD800 && *cp < 0xDC00 && word("\\u")) {
            const std::optional<unsigned> low = hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) cp.reset();
            if (cp) cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (cp && *cp >= 0xD800 && *cp < 0xE000) {
            cp.reset();  // a lone surrogate
          }
          if (!cp) {
            fail("bad \\u escape");
            return std::nullopt;
          }
          put_utf8(out, *cp);
          break;
        }
        default:
          fail("bad escape");
          return std::nullopt;
      }
    }
    fail("unterminated string");
    return std::nullopt;
  }

  std::optional<Value> array(int depth) {
    ++at_;
    auto items = std::make_shared<Array>();
    space();
    if (word("]")) return Value{items};
    for (;;) {
      std::optional<Value> v = value(depth + 1);
      if (!v) return std::nullopt;
      items->push_back(std::move(*v));
      space();
      if (word("]")) return Value{items};
      if (!word(",")) return fail("expected , or ]");
    }
  }

  std::optional<Value> object(int depth) {
    ++at_;
    auto fields = std::make_shared<Object>();
    space();
    if (word("}")) return Value{fields};
    for (;;) {
      space();
      if (at_ >= t_.size() || t_[at_] != '"') return fail("expected a field name");
      std::optional<std::string> name = string();
      if (!name) return std::nullopt;
      space();
      if (!word(":")) return fail("expected :");
      std::optional<Value> v = value(depth + 1);
      if (!v) return std::nullopt;
      (*fields)[*name] = std::move(*v);
      space();
      if (word("}")) return Value{fields};
      if (!word(",")) return fail("expected , or }");
    }
  }

  std::string_view t_;
  std::size_t at_ = 0;
  std::string error_;
};

const Value* field(const Object& o, std::string_view name) {
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

const Object* object_of(const Value* v) {
  const auto* o = v ? std::get_if<std::shared_ptr<Object>>(&v->v) : nullptr;
  return o ? o->get() : nullptr;
}

// A text field, from its _bytes form where there is one.
std::optional<std::string> text_of(const Object& o, const std::string& name) {
  if (const Value* b = field(o, name + "_bytes")) {
    const auto* h = std::get_if<std::string>(&b->v);
    if (!h || h->size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < h->size(); i += 2) {
      char* end = nullptr;
      const std::string two = h->substr(i, 2);
      const long v = std::strtol(two.c_str(), &end, 16);
      if (end != two.c_str() + 2) return std::nullopt;
      out += static_cast<char>(v);
    }
    return out;
  }
  const Value* v = field(o, name);
  const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// A whole number up to 2^53, which a double holds exactly.
std::optional<std::uint64_t> count_of(const Object& o, std::string_view name) {
  const Value* v = field(o, name);
  const auto* d = v ? std::get_if<double>(&v->v) : nullptr;
  if (!d || *d < 0 || *d > 9007199254740992.0 || std::floor(*d) != *d) return std::nullopt;
  return static_cast<std::uint64_t>(*d);
}

std::optional<double> figure_of(const Object* o, std::string_view name) {
  const Value* v = o ? field(*o, name) : nullptr;
  if (!v) return std::nullopt;
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  return INFINITY;  // null: measured, with no finite value
}

// A C string literal of any bytes: printable ASCII as it is, the rest in octal (which, unlike
// \x, cannot run on into the next character), and '?' escaped so no trigraph forms in C99.
std::string c_literal(const std::string& raw) {
  std::string out = "\"";
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char t[8];
      std::snprintf(t, sizeof t, "\\%03o", u);
      out += t;
    }
  }
  return out + "\"";
}

}  // namespace

std::string json(std::span<const Entry> entries) {
  std::string out = "{\"format\": 1, \"files\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Settings& s = e.settings;
    out += i ? ",\n  {" : "\n  {";
    out += text_field("path", e.path) + ", " + text_field("tag", e.tag) + ", " +
           text_field("source", e.source);
    out += ", \"coded_bytes\": " + std::to_string(e.codedBytes) +
           ", \"samples\": " + std::to_string(e.samples) + ", \"seconds\": " +
           (e.rate ? decimal(static_cast<double>(e.samples) / e.rate, 6) : "null") +
           ", \"rate\": " + std::to_string(e.rate);
    if (!s.known) {
      out += ", \"settings\": null";
    } else {
      out += ", \"settings\": {\"rate\": " + (s.rate ? std::to_string(s.rate) : "\"source\"") +
             ", \"gain_db\": " + decimal(s.gainDb, 4) +
             ", \"normalize\": " + (s.normalize ? "true" : "false") +
             ", \"channel\": " + std::to_string(s.channel) +
             ", \"raw\": " + (s.raw ? "true" : "false") +
             ", \"search\": " + (s.search ? std::to_string(*s.search) : "\"exact\"") +
             ", \"shape\": " + common::text::json_string(s.shape) +
             ", \"version\": " + common::text::json_string(s.version) + "}";
    }
    std::string figures;
    const auto add = [&](const char* name, const std::optional<double>& v, bool isDb) {
      if (!v) return;
      figures += std::string(figures.empty() ? "" : ", ") + "\"" + name +
                 "\": " + (isDb ? db(*v) : decimal(*v, 6));
    };
    add("steady_snr_db", e.steadyDb, true);
    add("segmental_snr_db", e.segmentalDb, true);
    add("weighted_segmental_snr_db", e.weightedDb, true);
    add("worst_frame_s", e.worstAt, false);
    add("worst_frame_snr_db", e.worstDb, true);
    if (!figures.empty()) out += ", \"figures\": {" + figures + "}";
    out += "}";
  }
  return out + "\n]}\n";
}

std::optional<std::vector<Entry>> parse(std::string_view text, std::string& why) {
  std::optional<Value> doc = Reader(text).document(why);
  if (!doc) return std::nullopt;
  const Object* top = object_of(&*doc);
  const Value* files = top ? field(*top, "files") : nullptr;
  const auto* list = files ? std::get_if<std::shared_ptr<Array>>(&files->v) : nullptr;
  if (!list) {
    why = "not an index: no \"files\" list";
    return std::nullopt;
  }
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const Object* o = object_of(&(**list)[i]);
    const auto bad = [&](const char* what) {
      why = "file " + std::to_string(i + 1) + " of the index: " + what;
      return std::nullopt;
    };
    if (!o) return bad("not an object");
    Entry e;
    std::optional<std::string> path = text_of(*o, "path"), tag = text_of(*o, "tag"),
                               source = text_of(*o, "source");
    if (!path || !tag || !source) return bad("no path, tag or source");
    const std::optional<std::uint64_t> bytes = count_of(*o, "coded_bytes"),
                                       samples = count_of(*o, "samples"),
                                       rate = count_of(*o, "rate");
    if (!bytes || !samples || !rate || *rate > UINT32_MAX) {
      return bad("no coded_bytes, samples or rate");
    }
    e.path = *path;
    e.tag = *tag;
    e.source = *source;
    e.codedBytes = *bytes;
    e.samples = *samples;
    e.rate = static_cast<std::uint32_t>(*rate);
    if (const Object* s = object_of(field(*o, "settings"))) {
      const std::optional<std::uint64_t> r = count_of(*s, "rate");
      e.settings.rate = r && *r <= UINT32_MAX ? static_cast<std::uint32_t>(*r) : 0;
      if (const std::optional<double> g = figure_of(s, "gain_db"); g && std::isfinite(*g)) {
        e.settings.gainDb = *g;
      }
      const Value* n = field(*s, "normalize");
      e.settings.normalize = n && std::get_if<bool>(&n->v) && std::get<bool>(n->v);
      const Value* raw = field(*s, "raw");
      e.settings.raw = raw && std::get_if<bool>(&raw->v) && std::get<bool>(raw->v);
      const std::optional<std::uint64_t> c = count_of(*s, "channel");
      e.settings.channel = c && *c <= 65535 ? static_cast<unsigned>(*c) : 0;
      if (const std::optional<std::uint64_t> w = count_of(*s, "search")) {
        e.settings.search = static_cast<std::size_t>(*w);
      }
      e.settings.shape = text_of(*s, "shape").value_or("none");
      e.settings.version = text_of(*s, "version").value_or("");
    } else {
      e.settings.known = false;
    }
    const Object* f = object_of(field(*o, "figures"));
    e.steadyDb = figure_of(f, "steady_snr_db");
    e.segmentalDb = figure_of(f, "segmental_snr_db");
    e.weightedDb = figure_of(f, "weighted_segmental_snr_db");
    e.worstAt = figure_of(f, "worst_frame_s");
    e.worstDb = figure_of(f, "worst_frame_snr_db");
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string c_header(std::span<const Entry> entries, const std::string& file) {
  std::string base =
      file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
  std::string guard = "ADP_";
  for (const char c : base) {
    guard += std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80
                 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : '_';
  }
  if (base.empty()) guard += "SOUNDS_H";
  std::string out =
      "/* The coded sounds, written by adptool: name (the coded file's path without .dat), the\n"
      "   coded file's path, its bytes and the samples it holds. Do not edit. */\n"
      "#ifndef " +
      guard + "\n#define " + guard +
      "\n\n"
      "struct adp_sound {\n"
      "  const char *name;\n"
      "  const char *file;\n"
      "  unsigned long coded_bytes;\n"
      "  unsigned long samples;\n"
      "};\n\n"
      "#define ADP_SOUND_COUNT " +
      std::to_string(entries.size()) +
      "\n\n"
      "/* ADP_SOUND_COUNT entries, then one of zeros, so that the table is never empty. */\n"
      "static const struct adp_sound adp_sounds[ADP_SOUND_COUNT + 1] = {\n";
  for (const Entry& e : entries) {
    std::string name = e.path;
    if (name.ends_with(".dat")) name.resize(name.size() - 4);
    out += "  {" + c_literal(name) + ", " + c_literal(e.path) + ", " +
           std::to_string(e.codedBytes) + "UL, " + std::to_string(e.samples) + "UL},\n";
  }
  return out + "  {0, 0, 0UL, 0UL}\n};\n\n#endif\n";
}

std::string line(const Totals& t) {
  char taken[32];
  std::snprintf(taken, sizeof taken, "%.2f s", t.taken);
  return std::to_string(t.coded) + (t.coded == 1 ? " file" : " files") + " coded, " +
         std::to_string(t.upToDate) + " up to date, " + std::to_string(t.failed) + " failed; " +
         decimal(t.seconds, 3) + " s of sound, " + common::text::with_commas(t.codedBytes) +
         " coded bytes; " + taken;
}

std::string under(const std::string& dir, const std::string& path) {
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  return path.starts_with(folder) ? path.substr(folder.size()) : path;
}

}  // namespace adptool::index
