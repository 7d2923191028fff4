#include "cli.h"

#include <algorithm>
#include <cstdlib>

namespace adptool {

const std::string* Args::value(std::string_view name) const {
  for (const auto& [n, v] : options) {
    if (n == name) return &v;
  }
  return nullptr;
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
    args.options.emplace_back(name, value);
  }
  if (args.operands.size() != c.operands) {
    throw UsageError{std::string(c.name) + " takes " + std::to_string(c.operands) + " file" +
                         (c.operands == 1 ? "" : "s") + ", not " +
                         std::to_string(args.operands.size()),
                     &c};
  }
  return args;
}

void error(const std::string& what) {
  std::fprintf(stderr, "adptool: %s\n", what.c_str());
}

std::optional<adp::files::Contents> load(const std::string& path) {
  std::string why;
  auto contents = adp::files::load(path, why);
  if (!contents) error(path + ": " + why);
  return contents;
}

bool save(const std::string& path, std::initializer_list<std::span<const std::byte>> parts) {
  std::string why;
  if (adp::files::write_atomically(path, parts, why)) return true;
  error(path + ": " + why);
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
