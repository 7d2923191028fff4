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

#include "files.h"
#include "reader.h"

namespace adptool {

struct Option {
  std::string_view name;  // with the leading "--"
  bool takesValue;
  // For an option with a value: why a value will not do (the usage error's message), or ""
  // if it will. Each occurrence is checked as it comes, and the last one counts.
  std::string (*invalid)(const std::string& value) = nullptr;
};

struct Command;

struct Args {
  const Command* command = nullptr;
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // name, value; in order given

  // The last value given for an option, as in GNU programs.
  const std::string* value(std::string_view name) const;
  bool has(std::string_view name) const { return value(name) != nullptr; }
};

struct Command {
  std::string_view name;
  int (*run)(const Args&);
  std::string_view usage;    // what follows "adptool "
  std::string_view summary;  // one line for --help
  std::vector<Option> options;
  std::size_t minOperands;
  std::size_t maxOperands;
};

// Thrown, caught in main: a usage error (status 2).
struct UsageError {
  std::string message;
  const Command* command;
};

void print_usage(std::FILE* to, const Command& c);

// Splits a command's arguments into options and operands; returns nothing after printing the
// command's usage for --help.
std::optional<Args> parse(const Command& c, std::span<char*> argv);

// An option's value written as plain digits, from lo to hi; nothing for anything else.
std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t lo,
                                          std::uint64_t hi);

// Why a --rate value will not do, or "" (Option::invalid for the commands that take --rate).
std::string invalid_rate(const std::string& text);

// The sample rate given with --rate (its last value), if any; a usage error unless a whole
// number of Hz.
std::optional<std::uint32_t> rate_option(const Args& args);

// "adptool: <what>" on standard error.
void error(const std::string& what);

// A file's first `limit` bytes (all by default), or nothing after reporting why not.
std::optional<adp::files::Contents> load(
    const std::string& path, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// A file opened for reading by position (or as a stream), or nothing after reporting why not.
std::unique_ptr<adp::files::Reader> open_reader(const std::string& path);

// Writes the parts as the file `path` without ever leaving a partial file; false after
// reporting why not.
bool save(const std::string& path, std::initializer_list<std::span<const std::byte>> parts);

// The commands, one file each.
extern const Command kEncode;
extern const Command kDecode;
extern const Command kCheck;
extern const Command kCompare;
extern const Command kReport;

}  // namespace adptool
