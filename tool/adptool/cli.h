// adptool's command line and the helpers its commands share: parsing a command's options and
// operands, diagnostics, and files in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/reader.h"

namespace adptool {

// One option of a command: how it is written, what it takes, the line of help that explains
// it and what a shell offers for its value. The help, the parser and the completion are all
// made from these entries, so adding an option is adding one.
struct Option {
  std::string_view name = {};  // the long name, with the leading "--"
  bool takesValue = false;
  // For an option with a value: why a value will not do (the usage error's message), or ""
  // if it will. Each occurrence is checked as it comes, and the last one counts.
  std::string (*invalid)(const std::string& value) = nullptr;
  char letter = 0;                  // the short form's letter, or 0 for none
  std::string_view valueName = {};  // how the help names the value ("N", "HZ"); "VALUE" if empty
  std::string_view help = {};       // one line, shown after the option's names
  // What a shell offers for the value, separated by spaces: words as they are, and @file (any
  // file), @file.EXT (files ending in .EXT, and folders), @dir (folders), @tag (a name to be
  // made: its folder), @jobs (thread counts up to the processors at hand).
  std::string_view completes = {};
  // With this option given, what a shell offers for every operand (as `completes`), in place
  // of the command's own operands: -o DIR makes every operand a source.
  std::string_view operandsCompletes = {};
};

struct Command;

struct Args {
  const Command* command = nullptr;
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // long name, value; in order given

  // The last value given for an option, as in GNU programs; the option is named by its long
  // name ("--jobs") or its short form ("-j").
  const std::string* value(std::string_view name) const;
  bool has(std::string_view name) const { return value(name) != nullptr; }
};

struct Command {
  std::string_view name;
  int (*run)(const Args&);
  std::string_view usage;    // what follows "adptool ", one form a line
  std::string_view summary;  // one line for the help
  std::vector<Option> options;
  std::size_t minOperands;
  std::size_t maxOperands;
  // What a shell offers for each operand in turn (as Option::completes); past them,
  // `moreOperandsComplete` (nothing where it is empty).
  std::vector<std::string_view> operandsCompletes = {};
  std::string_view moreOperandsComplete = {};
};

// The options every command takes besides its own: --help, --quiet and --verbose.
std::span<const Option> common_options();

// The option of `c` (its own or a common one) named `name`: "--jobs" or "-j".
const Option* find_option(const Command& c, std::string_view name);

// Thrown, caught in main: a usage error (status 2).
struct UsageError {
  std::string message;
  const Command* command;
};

void print_usage(std::FILE* to, const Command& c);
// The usage, the summary and one line for each option, none wider than 80 columns.
void print_command_help(std::FILE* to, const Command& c);

// Splits a command's arguments as getopt_long does: short options bundled ("-qj8") and their
// values attached or next ("-j8", "-j 8"), long ones with "=" or next ("--jobs=8", "--jobs 8"),
// options anywhere among the operands, "--" ending them, "-" an operand. Long names are taken
// only in full (an abbreviation would change meaning as options are added): a partial or
// mistyped one is a usage error that names the closest. Returns nothing after printing the
// command's help for --help.
std::optional<Args> parse(const Command& c, std::span<char* const> argv);

// Of `candidates`, the one `typed` most likely meant (one it begins, or one a few edits away),
// or "" if none is close.
std::string_view closest(std::string_view typed, std::span<const std::string_view> candidates);

// Numbers on the command line, one syntax for every option: plain decimal digits, a leading "-"
// only where negative values make sense, a fraction after "." only where the option takes one;
// no spaces, no "+", no hex, no exponent.

// A whole number from lo to hi; nothing for anything else.
std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t lo,
                                          std::uint64_t hi);
// Why a -j value will not do (a whole number of threads from 1 to 1024), or "".
std::string invalid_jobs(const std::string& text);
// The worker threads -j asks for, or every processor this process may use; no more than its
// memory allows (common::threads_memory_allows), the bytes being the same on any number.
unsigned jobs_option(const Args& args);
// The entries of -o/--output-dir DIR (every operand a source) and -j/--jobs N, with the
// command's own help line.
Option output_dir_option(std::string_view help);
Option jobs_option_entry(std::string_view help);
// A decimal number, negative if `signed_`, from lo to hi.
std::optional<double> decimal_number(const std::string& text, bool signed_, double lo, double hi);
// A rate in Hz from lo to hi: a whole number, or a number of kHz with a "k" suffix ("22k",
// "22.05k", "44.1k") that comes to a whole number of Hz.
std::optional<std::uint32_t> rate_number(const std::string& text, std::uint32_t lo,
                                         std::uint32_t hi);

// Why a --rate value will not do, or "" (Option::invalid for the commands that take --rate).
std::string invalid_rate(const std::string& text);

// Where adptool's own lines go: standard error, even while LibrariesQuiet sends the libraries'
// lines (fd 2) nowhere.
std::FILE* diagnostics();
// Sets where they go (null: stderr again).
void set_diagnostics(std::FILE* to);

// "adptool: <what>" on standard error (diagnostics()), -q or not.
void error(const std::string& what);

// A file's first `limit` bytes (all by default), or nothing after reporting why not.
std::optional<common::files::Contents> load(
    const std::string& path, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// A file opened for reading by position (or as a stream), or nothing after reporting why not.
std::unique_ptr<common::files::Reader> open_reader(const std::string& path);

// Writes the parts as the file `path` without ever leaving a partial file; false after
// reporting why not.
bool save(const std::string& path, std::initializer_list<std::span<const std::byte>> parts);

// The commands, one file each.
extern const Command kEncode;
extern const Command kDecode;
extern const Command kCheck;
extern const Command kCompare;
extern const Command kReport;
extern const Command kHeader;

// Whether `path` is a file that decode wrote (its samples all of those decoding makes, or its
// tag), judged from its first `frames` samples: all of them for the guard against replacing
// another file, a few for the completion's offer.
bool made_by_decode(const std::string& path,
                    std::uint64_t frames = std::numeric_limits<std::uint64_t>::max());

// What a shell's completion reads (`adptool --completion-table`), one tab-separated line each:
//   command NAME SUMMARY
//   option COMMAND SHORT LONG VALUE COMPLETES OPERANDS
//   operand COMMAND POSITION COMPLETES
// with "." for an empty field (bash's read joins empty ones).
void print_complete_spec(std::FILE* to, std::span<const Command* const> commands);

}  // namespace adptool
