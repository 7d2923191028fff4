#include "cli.h"

#include <algorithm>
#include <cstdlib>

#include "text.h"

namespace adptool {

const std::string* Args::value(std::string_view name) const {
  const std::string* last = nullptr;
  for (const auto& [n, v] : options) {
    if (n == name) last = &v;
  }
  return last;
}

void print_usage(std::FILE* to, const Command& c) {
  std::fprintf(to, "usage: adptool %.*s\n", static_cast<int>(c.usage.size()), c.usage.data());
}

std::optional<Args> parse(const Command& c, std::span<char*> argv) {
  Args args;
  args.command = &c;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      args.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout, c);
      std::printf("  %.*s\n", static_cast<int>(c.summary.size()), c.summary.data());
      return std::nullopt;
    }
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const auto option = std::find_if(c.options.begin(), c.options.end(),
                                     [&](const Option& o) { return o.name == name; });
    if (option == c.options.end()) {
      throw UsageError{"unknown option " + std::string(name), &c};
    }
    std::string value;
    if (option->takesValue && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (option->takesValue) {
      if (i + 1 == argv.size()) throw UsageError{std::string(name) + " needs a value", &c};
      value = argv[++i];
    } else if (eq != std::string_view::npos) {
      throw UsageError{std::string(name) + " takes no value", &c};
    }
    if (option->invalid) {
      if (std::string why = option->invalid(value); !why.empty()) throw UsageError{why, &c};
    }
    args.options.emplace_back(name, value);
  }
  const std::size_t n = args.operands.size();
  if (n < c.minOperands || n > c.maxOperands) {
    const std::size_t want = n < c.minOperands ? c.minOperands : c.maxOperands;
    const char* bound = c.minOperands == c.maxOperands ? ""
                        : n < c.minOperands            ? "at least "
                                                       : "at most ";
    throw UsageError{std::string(c.name) + " takes " + bound + std::to_string(want) + " file" +
                         (want == 1 ? "" : "s") + ", not " + std::to_string(n),
                     &c};
  }
  return args;
}

std::string invalid_rate(const std::string& text) {
  if (whole_number(text, 1, 0x7FFFFFFF)) return "";
  return "--rate must be a whole number of Hz from 1 to 2147483647, not '" + text + "'";
}

std::optional<std::uint32_t> rate_option(const Args& args) {
  const std::string* text = args.value("--rate");
  if (!text) return std::nullopt;
  if (std::string why = invalid_rate(*text); !why.empty()) throw UsageError{why, args.command};
  return static_cast<std::uint32_t>(*whole_number(*text, 1, 0x7FFFFFFF));
}

void error(const std::string& what) {
  std::fprintf(stderr, "adptool: %s\n", what.c_str());
}

std::optional<adp::files::Contents> load(const std::string& path, std::uint64_t limit) {
  std::string why;
  auto contents = adp::files::load(path, why, limit);
  if (!contents) error(adp::text::printable(path) + ": " + why);
  return contents;
}

std::unique_ptr<adp::files::Reader> open_reader(const std::string& path) {
  std::string why;
  auto reader = adp::files::Reader::open(path, why);
  if (!reader) error(adp::text::printable(path) + ": " + why);
  return reader;
}

bool save(const std::string& path, std::initializer_list<std::span<const std::byte>> parts) {
  std::string why;
  if (adp::files::write_atomically(path, parts, why)) return true;
  error(adp::text::printable(path) + ": " + why);
  return false;
}

std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t lo,
                                          std::uint64_t hi) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace adptool
