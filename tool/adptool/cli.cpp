/*
 * Turns the words typed after a command's name into an Args of checked options and operands, and
 * prints the help, completion data and error lines that go with them. One list of Option entries,
 * a command's own followed by the common ones, feeds the parser, the help text, the suggestions
 * and the completion spec. parse runs each option's `invalid` hook before storing its value, so
 * later readers such as jobs_option can convert the text again without handling failure. Bad usage
 * is thrown as UsageError, while file trouble goes through error() and comes back as an empty
 * result. The parser works on getopt_long's global state and so belongs to the main thread, before
 * other threads start.
 */
#include "adptool/cli.h"

#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "common/text.h"
#include "common/threads.h"

namespace adptool {

namespace {

constexpr std::size_t kWidth = 80;

// These follow a command's own options in every list built here, and find_option tries them last,
// so a command's entry of the same name or letter is found first.
const Option kCommon[] = {
    {.name = "--help", .letter = 'h', .help = "show this help and exit"},
    {.name = "--quiet", .letter = 'q', .help = "say nothing but errors"},
    {.name = "--verbose", .letter = 'v', .help = "say more of what is done"},
};

// The completion spec is split by tabs; a dot in place of an empty field keeps each field visible
// and in its position.
std::string_view text_of(std::string_view s) {
  return s.empty() ? "." : s;
}

// Optimal string alignment distance: edits, each an insertion, a deletion, a substitution or
// a swap of neighbours ("enocde" is one from "encode").
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row 0
  // and column 0 are pure insertions or deletions, and the answer ends up in the last cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap builds on the cell two back in both directions. For "enocde" against "encode", at i
      // = j = 4 the pair "oc" meets "co", giving d[2][2] + 1 = 1 where two substitutions would
      // give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The message comes back unchanged when closest finds nothing near enough.
std::string with_suggestion(std::string message, std::string_view typed,
                            std::span<const std::string_view> candidates) {
  const std::string_view best = closest(typed, candidates);
  if (!best.empty()) message += "; did you mean " + std::string(best) + "?";
  return message;
}

// The views point into the options' own names, so they hold only while those options live.
std::vector<std::string_view> long_names(const Command& c) {
  std::vector<std::string_view> names;
  for (const Option& o : c.options) names.push_back(o.name);
  for (const Option& o : common_options()) names.push_back(o.name);
  return names;
}

// "-j, --jobs=N" or "    --search=N|exact".
std::string names_of(const Option& o) {
  // Four blanks stand where "-j, " would, so long names line up whether or not an option has a
  // letter.
  std::string s(4, ' ');
  if (o.letter) {
    s[0] = '-';
    s[1] = o.letter;
    s[2] = ',';
  }
  s += o.name;
  if (o.takesValue) {
    s += '=';
    s += o.valueName.empty() ? std::string_view("VALUE") : o.valueName;
  }
  return s;
}

// Words wrapped to lines of at most kWidth columns, each starting with `indent`.
void print_wrapped(std::FILE* to, std::string_view text, std::size_t indent) {
  std::string line(indent, ' ');
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = text.find(' ', at);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view word = text.substr(at, next - at);
    // A line longer than `indent` already holds a word. Without that test, a word too wide for the
    // line would first print a blank one; as it is, such a word gets a line of its own, unbroken.
    if (line.size() > indent && line.size() + 1 + word.size() > kWidth) {
      std::fprintf(to, "%s\n", line.c_str());
      line.assign(indent, ' ');
    }
    if (line.size() > indent) line += ' ';
    line += word;
    at = next + 1;
  }
  if (line.size() > indent) std::fprintf(to, "%s\n", line.c_str());
}

// The text of the argument that held option `o`, as getopt_long left it behind.
std::string_view given_as(std::span<char* const> v, int optind_, const Option& o,
                          const char* value) {
  // optind is already past the option here. The pointers are compared, not the text: for "--rate
  // 8k" the value is the whole of v[i - 1], so the name is one before it; for "--rate=8k" the
  // value points inside v[i - 1], which is then the argument itself.
  const auto i = static_cast<std::size_t>(optind_);
  if (o.takesValue && i >= 2 && value == v[i - 1]) return v[i - 2];
  return i >= 1 ? std::string_view(v[i - 1]) : std::string_view();
}

}  // namespace

std::span<const Option> common_options() {
  return kCommon;
}

// Takes the full name with its dashes or the two-character short form, such as "-j"; null when
// neither list has it.
const Option* find_option(const Command& c, std::string_view name) {
  const auto matches = [&](const Option& o) {
    return o.name == name ||
           (o.letter && name.size() == 2 && name[0] == '-' && name[1] == o.letter);
  };
  for (const Option& o : c.options) {
    if (matches(o)) return &o;
  }
  for (const Option& o : common_options()) {
    if (matches(o)) return &o;
  }
  return nullptr;
}

const std::string* Args::value(std::string_view name) const {
  // parse stores options under their long names, so "-j" is first mapped to "--jobs". Where an
  // option was repeated, the last one wins. The pointer returned leads into this Args, and null
  // means the option was not given.
  const Option* o = command ? find_option(*command, name) : nullptr;
  const std::string_view key = o ? o->name : name;
  const std::string* last = nullptr;
  for (const auto& [n, v] : options) {
    if (n == key) last = &v;
  }
  return last;
}

void print_usage(std::FILE* to, const Command& c) {
  std::string_view usage = c.usage;
  const char* lead = "usage:";
  while (!usage.empty()) {
    // The usage text may hold several forms, one to a line; each gets the program's name, and
    // those after the first get blanks as wide as "usage:". Both uses of min cover the last line,
    // which has no newline: find then gives npos.
    const std::size_t end = std::min(usage.find('\n'), usage.size());
    std::fprintf(to, "%s adptool %.*s\n", lead, static_cast<int>(end), usage.data());
    usage.remove_prefix(std::min(end + 1, usage.size()));
    lead = "      ";
  }
}

void print_command_help(std::FILE* to, const Command& c) {
  print_usage(to, c);
  std::fprintf(to, "\n");
  print_wrapped(to, c.summary, 0);
  std::fprintf(to, "\noptions:\n");
  std::vector<const Option*> all;
  for (const Option& o : c.options) all.push_back(&o);
  for (const Option& o : common_options()) all.push_back(&o);
  std::size_t column = 0;
  for (const Option* o : all) column = std::max(column, names_of(*o).size());
  // One very long name must not push all the help to the right: names over 24 characters overrun
  // the column and shift just their own line.
  column = std::min<std::size_t>(column, 24);
  for (const Option* o : all) {
    const std::string names = names_of(*o);
    std::fprintf(to, "  %-*s  %.*s\n", static_cast<int>(column), names.c_str(),
                 static_cast<int>(o->help.size()), o->help.data());
  }
  std::fprintf(to,
               "\nNumbers are plain decimals; rates take a k suffix (22.05k). See adptool(1).\n");
}

std::string_view closest(std::string_view typed, std::span<const std::string_view> candidates) {
  // Whatever follows '=' is the option's value and would distort the comparison, so "--job=4" is
  // compared as "--job".
  const std::string_view bare = typed.substr(0, std::min(typed.find('='), typed.size()));
  std::string_view begun;
  std::size_t begins = 0;
  for (const std::string_view c : candidates) {
    // A beginning of a longer candidate counts from three characters, which for an option means
    // the dashes and at least one letter. It settles the matter only if a single candidate begins
    // so; otherwise the edit distance decides.
    if (bare.size() >= 3 && c.size() > bare.size() && c.starts_with(bare)) {
      begun = c;
      ++begins;
    }
  }
  if (begins == 1) return begun;
  std::string_view best;
  // The edits allowed grow with the length typed: 4 characters give max(1, 5 / 3) = 1, and 8 give
  // 9 / 3 = 3. The extra 1 turns this into an exclusive bound for the `<` below, which also lets
  // the earlier candidate win a tie.
  std::size_t bestDistance = std::max<std::size_t>(1, (bare.size() + 1) / 3) + 1;
  for (const std::string_view c : candidates) {
    const std::size_t d = distance(bare, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

namespace {

// getopt_long's tables for a command's options: a long option's code is 256 + its index in
// `all`, a short one's its letter.
struct GetoptTables {
  std::vector<const Option*> all;
  // The leading colon makes getopt_long return ':' for a missing value instead of '?', which
  // refuse needs to tell the two apart.
  std::string shorts = ":";
  std::vector<::option> longs;
  // The names as getopt_long wants them: without "--", NUL-terminated.
  std::vector<std::string> held;

  explicit GetoptTables(const Command& c) {
    for (const Option& o : c.options) all.push_back(&o);
    for (const Option& o : common_options()) all.push_back(&o);
    // `longs` keeps pointers to these strings' characters. If the vector grew by reallocating,
    // short strings stored inside their objects would move and leave those pointers dangling.
    held.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Option& o = *all[i];
      held.emplace_back(o.name.substr(std::min<std::size_t>(2, o.name.size())));
      // Codes from 256 up lie beyond any character, so a long option can't be mistaken for a
      // letter. The null flag pointer makes getopt_long return the code itself.
      longs.push_back({held.back().c_str(), o.takesValue ? required_argument : no_argument, nullptr,
                       static_cast<int>(256 + i)});
      if (o.letter) {
        shorts += o.letter;
        if (o.takesValue) shorts += ':';
      }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
  }

  // The option getopt_long's code `k` stands for, or null.
  const Option* option_of(int k) const {
    if (k >= 256 && static_cast<std::size_t>(k - 256) < all.size()) {
      return all[static_cast<std::size_t>(k - 256)];
    }
    for (const Option* o : all) {
      if (o->letter && o->letter == k) return o;
    }
    return nullptr;
  }
};

// The usage error for what getopt_long refused (`code` '?' or ':') in the argument `text`.
[[noreturn]] void refuse(const Command& c, const GetoptTables& t, int code, std::string_view text,
                         std::span<const std::string_view> names) {
  // optopt is 0 for a long name that getopt_long could not match, the letter for a short option,
  // and the table's code for a known long option whose value is missing or unwanted. The order of
  // the tests below relies on this.
  const Option* o = optopt ? t.option_of(optopt) : nullptr;
  // A missing value (':'); the getopt_long of BSD and mingw-w64 says ':' of a value given to
  // an option that takes none too.
  if (code == ':' && o && o->takesValue) {
    // A long option is named in full even if it was abbreviated; a short one is shown as typed,
    // with any letters grouped before it.
    throw UsageError{std::string(text.starts_with("--") ? o->name : text) + " needs a value", &c};
  }
  if (o && optopt >= 256) throw UsageError{std::string(o->name) + " takes no value", &c};
  if (optopt) {
    throw UsageError{"unknown option -" + std::string(1, static_cast<char>(optopt)), &c};
  }
  // Here the long name was unknown or matched several options, so the text itself is all there is
  // to report.
  const std::string_view bare = text.substr(0, std::min(text.find('='), text.size()));
  throw UsageError{with_suggestion("unknown option " + std::string(bare), bare, names), &c};
}

// A usage error unless the command takes `n` operands.
void check_operand_count(const Command& c, std::size_t n) {
  if (n >= c.minOperands && n <= c.maxOperands) return;
  // The bound that was missed is the one quoted: a command taking 1 or more files, given none,
  // says "at least 1 file, not 0". With equal bounds the number stands alone.
  const std::size_t want = n < c.minOperands ? c.minOperands : c.maxOperands;
  const char* bound = c.minOperands == c.maxOperands ? ""
                      : n < c.minOperands            ? "at least "
                                                     : "at most ";
  throw UsageError{std::string(c.name) + " takes " + bound + std::to_string(want) + " file" +
                       (want == 1 ? "" : "s") + ", not " + std::to_string(n),
                   &c};
}

}  // namespace

// An empty result means that help was printed and there is nothing left to run; bad usage leaves
// by exception. The Args returned keeps a pointer to `c`, so the command must outlive it.
std::optional<Args> parse(const Command& c, std::span<char* const> argv) {
  Args args;
  args.command = &c;
  const GetoptTables t(c);

  std::vector<char*> v;
  // getopt_long skips element 0 as the program's name, so one is made up here. The string must
  // live as long as `v`, which holds a pointer to its characters.
  std::string program = "adptool " + std::string(c.name);
  v.push_back(program.data());
  v.insert(v.end(), argv.begin(), argv.end());
  v.push_back(nullptr);
  // The closing null is part of the array, as in a real argv, but not of the count.
  const int argc = static_cast<int>(v.size() - 1);
  const std::vector<std::string_view> names = long_names(c);

  optind = 0;  // glibc: start over, as for a new argv
  // Silences getopt_long's own messages; refuse words them instead.
  opterr = 0;
  for (;;) {
    // getopt_long sets this for long options alone, so -1 afterwards means a short one, which
    // can't be abbreviated and skips the check below.
    int index = -1;
    // getopt_long keeps its place in globals: commands are parsed on the main thread, before
    // any thread of adptool's starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const int code = ::getopt_long(argc, v.data(), t.shorts.c_str(), t.longs.data(), &index);
    if (code == -1) break;
    if (code == '?' || code == ':') {
      refuse(c, t, code, v[static_cast<std::size_t>(optind - 1)], names);
    }
    const Option* o = t.option_of(code);
    if (!o) throw UsageError{"unknown option", &c};
    if (index >= 0) {
      // getopt_long takes any unambiguous abbreviation; only full names are taken here.
      const std::string_view text = given_as(v, optind, *o, optarg);
      const std::string_view bare = text.substr(0, std::min(text.find('='), text.size()));
      // "--quie", for instance, is accepted by getopt_long as "--quiet", but is refused here with
      // that name as the suggestion. Scripts then don't break when a new option makes an
      // abbreviation ambiguous.
      if (bare != o->name) {
        throw UsageError{with_suggestion("unknown option " + std::string(bare), bare, names), &c};
      }
    }
    // Help takes effect where it stands: a bad option before it still throws, while options and
    // operands after it are not looked at.
    if (o->name == "--help") {
      print_command_help(stdout, c);
      return std::nullopt;
    }
    std::string value = o->takesValue && optarg ? optarg : "";
    // The hook returns the complaint, or an empty string for a good value. Checking now means a
    // bad value is refused even if a later repeat of the option would replace it.
    if (o->invalid) {
      if (std::string why = o->invalid(value); !why.empty()) throw UsageError{why, &c};
    }
    args.options.emplace_back(o->name, std::move(value));
  }
  // Everything from optind on is an operand, including words with a leading dash that followed
  // "--".
  for (int i = optind; i < argc; ++i) args.operands.emplace_back(v[static_cast<std::size_t>(i)]);
  check_operand_count(c, args.operands.size());
  return args;
}

// Writes tab-separated records: for each command a "command" line, then its "option" lines, then
// its "operand" lines. Words such as "@file" pass through for the reader of the spec to interpret;
// "@jobs" alone is expanded here.
void print_complete_spec(std::FILE* to, std::span<const Command* const> commands) {
  const auto completes = [](std::string_view words) {
    if (words != "@jobs") return std::string(text_of(words));
    // Thread counts: powers of two up to the processors at hand, and their number.
    const unsigned cpus = std::max(1u, common::usable_cpus());
    std::string s;
    // Stopping below `cpus` avoids naming it twice: 8 processors give "1 2 4 8", and 6 give "1 2 4
    // 6".
    for (unsigned n = 1; n < cpus; n *= 2) s += std::to_string(n) + " ";
    return s + std::to_string(cpus);
  };
  for (const Command* c : commands) {
    std::fprintf(to, "command\t%.*s\t%.*s\n", static_cast<int>(c->name.size()), c->name.data(),
                 static_cast<int>(c->summary.size()), c->summary.data());
    std::vector<const Option*> all;
    for (const Option& o : c->options) all.push_back(&o);
    for (const Option& o : common_options()) all.push_back(&o);
    for (const Option* o : all) {
      const std::string letter = o->letter ? std::string{'-', o->letter} : ".";
      const std::string value =
          o->takesValue ? std::string(o->valueName.empty() ? "VALUE" : o->valueName) : ".";
      std::fprintf(to, "option\t%.*s\t%s\t%.*s\t%s\t%s\t%s\n", static_cast<int>(c->name.size()),
                   c->name.data(), letter.c_str(), static_cast<int>(o->name.size()), o->name.data(),
                   value.c_str(), o->takesValue ? completes(o->completes).c_str() : ".",
                   std::string(text_of(o->operandsCompletes)).c_str());
    }
    // Operands are numbered from 1 in the spec, hence the i + 1.
    for (std::size_t i = 0; i < c->operandsCompletes.size(); ++i) {
      std::fprintf(to, "operand\t%.*s\t%zu\t%s\n", static_cast<int>(c->name.size()), c->name.data(),
                   i + 1, std::string(text_of(c->operandsCompletes[i])).c_str());
    }
    // "+": every operand past those.
    if (!c->moreOperandsComplete.empty()) {
      std::fprintf(to, "operand\t%.*s\t+\t%s\n", static_cast<int>(c->name.size()), c->name.data(),
                   std::string(text_of(c->moreOperandsComplete)).c_str());
    }
  }
}

namespace {

// Digits from `at`; how many.
std::size_t digits(const std::string& text, std::size_t at) {
  // A start at or past the end of the text gives 0, so callers may pass the position after a final
  // point.
  std::size_t n = 0;
  while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
  return n;
}

}  // namespace

std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t lo,
                                          std::uint64_t hi) {
  const std::size_t n = digits(text, 0);
  // strtoull would also take blanks, signs and trailing text, so the whole string must be digits
  // first. Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the
  // conversion can't overflow; leading zeros count towards the limit.
  if (n == 0 || n != text.size() || n > 19) return std::nullopt;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// More workers than this only queue behind each other.
constexpr std::uint64_t kMaxJobs = 1024;

std::string invalid_jobs(const std::string& text) {
  if (whole_number(text, 1, kMaxJobs)) return "";
  return "-j must be a whole number of threads from 1 to " + std::to_string(kMaxJobs) + ", not '" +
         text + "'";
}

unsigned jobs_option(const Args& args) {
  const std::string* text = args.value("-j");
  // The value is dereferenced unchecked: this relies on parse having run invalid_jobs on it, with
  // the same bounds. Change the range in both places together.
  const unsigned wanted =
      text ? static_cast<unsigned>(*whole_number(*text, 1, kMaxJobs)) : common::usable_cpus();
  // Each thread searches or measures with up to about this much of its own (0.6 MB each
  // measured at -j 1024): more threads than memory holds would fail the work they share.
  constexpr std::uint64_t kPerThread = std::uint64_t{2} << 20;
  // The allowance is 2 MiB a thread, so 1024 threads ask for 2 GiB.
  return common::threads_memory_allows(wanted, kPerThread);
}

namespace {

// A folder's name for -o: not empty, and not "-", which names no folder.
std::string invalid_output_dir(const std::string& text) {
  if (text.empty()) return "-o needs a folder's name, not an empty one";
  if (text == "-") {
    return "-o names a folder, not standard output (-); for a folder named -, write ./-";
  }
  return "";
}

}  // namespace

Option output_dir_option(std::string_view help) {
  return {.name = "--output-dir",
          .takesValue = true,
          .invalid = invalid_output_dir,
          .letter = 'o',
          .valueName = "DIR",
          .help = help,
          .completes = "@dir",
          .operandsCompletes = "@file"};
}

// invalid_jobs is what lets jobs_option dereference its number unchecked, and "@jobs" is the word
// that print_complete_spec turns into thread counts.
Option jobs_option_entry(std::string_view help) {
  return {.name = "--jobs",
          .takesValue = true,
          .invalid = invalid_jobs,
          .letter = 'j',
          .valueName = "N",
          .help = help,
          .completes = "@jobs"};
}

std::optional<double> decimal_number(const std::string& text, bool signed_, double lo, double hi) {
  // Needs digits before the point, and after it if there is one: "0.5" passes, while ".5", "5.",
  // "+1" and "1e3" don't. A minus is skipped only where `signed_` allows it; otherwise it leaves
  // no digits at the start and the text is refused.
  std::size_t at = signed_ && text.starts_with('-') ? 1 : 0;
  const std::size_t whole = digits(text, at);
  if (whole == 0 || whole > 19) return std::nullopt;
  at += whole;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = digits(text, at + 1);
    if (fraction == 0 || fraction > 19) return std::nullopt;
    at += 1 + fraction;
  }
  if (at != text.size()) return std::nullopt;
  const double value = std::strtod(text.c_str(), nullptr);
  if (!(value >= lo && value <= hi)) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> rate_number(const std::string& text, std::uint32_t lo,
                                         std::uint32_t hi) {
  if (!text.ends_with('k')) {
    const auto hz = whole_number(text, lo, hi);
    if (!hz) return std::nullopt;
    return static_cast<std::uint32_t>(*hz);
  }
  // kHz, worked out in whole numbers: at most three digits after the point make whole Hz.
  const std::string number = text.substr(0, text.size() - 1);
  const std::size_t whole = digits(number, 0);
  // Nine digits times 1000 stay below 10^12, far inside 64 bits, so the range test at the end sees
  // the true value before it is narrowed.
  if (whole == 0 || whole > 9) return std::nullopt;
  std::uint64_t hz = std::strtoull(number.substr(0, whole).c_str(), nullptr, 10) * 1000;
  if (whole < number.size()) {
    if (number[whole] != '.') return std::nullopt;
    const std::string fraction = number.substr(whole + 1);
    if (fraction.empty() || digits(fraction, 0) != fraction.size()) return std::nullopt;
    // Digits past the third may only be zeros: "22.0500k" is 22050 Hz, but "22.0505k" would be
    // 22050.5 Hz and is refused. A shorter fraction has nothing at position 3 and passes.
    if (fraction.find_first_not_of('0', 3) != std::string::npos) return std::nullopt;
    // The first digit is worth 100 Hz, the next 10, then 1: "22.05k" is 22000 + 0 + 50 = 22050.
    std::uint64_t scale = 100;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, fraction.size()); ++i, scale /= 10) {
      hz += static_cast<std::uint64_t>(fraction[i] - '0') * scale;
    }
  }
  if (hz < lo || hz > hi) return std::nullopt;
  return static_cast<std::uint32_t>(hz);
}

// Empty for a good rate, as parse expects of an `invalid` hook. The bound in the test and the
// number in the message are the same value, 0x7FFFFFFF.
std::string invalid_rate(const std::string& text) {
  if (rate_number(text, 1, 0x7FFFFFFF)) return "";
  return "--rate must be a whole number of Hz from 1 to 2147483647 (or of kHz with k), not '" +
         text + "'";
}

namespace {
// Null stands for stderr. The atomic covers the pointer alone: a stream set here must stay open
// until another is set and no thread is still writing to it.
std::atomic<std::FILE*> ownLines{nullptr};
}  // namespace

std::FILE* diagnostics() {
  std::FILE* own = ownLines.load();
  return own ? own : stderr;
}

void set_diagnostics(std::FILE* to) {
  ownLines.store(to);
}

// Only prints: it neither ends the program nor records a failure, so the caller must still return
// a status of its own.
void error(const std::string& what) {
  std::fprintf(diagnostics(), "adptool: %s\n", what.c_str());
}

// An empty result has already been reported, so callers should not print a second message;
// open_reader and save follow the same rule.
std::optional<common::files::Contents> load(const std::string& path, std::uint64_t limit) {
  std::string why;
  auto contents = common::files::load(path, why, limit);
  if (!contents) error(common::text::printable(path) + ": " + why);
  return contents;
}

std::unique_ptr<common::files::Reader> open_reader(const std::string& path) {
  std::string why;
  auto reader = common::files::Reader::open(path, why);
  if (!reader) error(common::text::printable(path) + ": " + why);
  return reader;
}

bool save(const std::string& path, std::initializer_list<std::span<const std::byte>> parts) {
  std::string why;
  if (common::files::write_atomically(path, parts, why)) return true;
  error(common::text::printable(path) + ": " + why);
  return false;
}

}  // namespace adptool
