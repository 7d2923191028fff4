// adptool: the companion of adpenc. Decodes coded files for listening, checks sources for what
// adpenc assumes of them, and measures how close a coded file comes to its source.
//
// Each command is one file (encode.cpp, decode.cpp, check.cpp, compare.cpp, report.cpp) and one
// entry of the table below.
#include <adp/version.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adptool/cli.h"
#include "common/platform.h"
#include "common/text.h"

namespace adptool {

namespace {

const Command* const kCommands[] = {&kEncode, &kDecode, &kCheck, &kCompare, &kReport, &kHeader};

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command* c : kCommands) names.push_back(c->name);
  return names;
}

const Command* find_command(std::string_view name) {
  const auto c = std::find_if(std::begin(kCommands), std::end(kCommands),
                              [&](const Command* k) { return k->name == name; });
  return c == std::end(kCommands) ? nullptr : *c;
}

std::string unknown_command(std::string_view name) {
  std::string message = "unknown command " + std::string(name);
  const std::vector<std::string_view> names = command_names();
  if (const std::string_view best = closest(name, names); !best.empty()) {
    message += "; did you mean " + std::string(best) + "?";
  }
  return message;
}

void print_help(std::FILE* to) {
  std::fprintf(to,
               "usage: adptool COMMAND [OPTION]... FILE...\n"
               "       adptool help [COMMAND] | --help | --version\n"
               "\n"
               "The companion of adpenc: listen to its coded files, check sources before coding\n"
               "them, and measure the quality of the result.\n"
               "\n"
               "commands:\n");
  for (const Command* c : kCommands) {
    std::fprintf(to, "  %-9.*s%.*s\n", static_cast<int>(c->name.size()), c->name.data(),
                 static_cast<int>(c->summary.size()), c->summary.data());
  }
  std::fprintf(to,
               "\n"
               "'adptool help COMMAND' lists a command's options; adptool(1) tells all.\n"
               "Exit status: 0 success, 1 a failed check or bad data, 2 a usage error.\n"
               "Diagnostics go to standard error. No partial output file is ever left behind.\n");
}

int run(int argc, char** argv) {
  const std::span<char*> all(argv, static_cast<std::size_t>(argc));
  if (all.size() < 2) {
    print_help(stderr);
    return 2;
  }
  const std::string_view first = all[1];
  if (first == "--help" || first == "-h") {
    print_help(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("adptool %s\n", ADP_VERSION_STRING);
    return 0;
  }
  if (first == "--completion-table") {
    // For the shell's completion: every command, option and operand as the help knows them.
    print_complete_spec(stdout, kCommands);
    return 0;
  }
  if (first == "--completion-decoded") {
    // For the shell's completion of decode's output: which of the files named decode wrote,
    // told from their first samples (a recording fails on its first few).
    for (const char* path : all.subspan(2)) {
      if (made_by_decode(path, 4096)) std::printf("%s\n", path);
    }
    return 0;
  }
  try {
    if (first == "help") {
      if (all.size() > 3) throw UsageError{"help takes at most one command", nullptr};
      if (all.size() == 2) {
        print_help(stdout);
        return 0;
      }
      const Command* c = find_command(all[2]);
      if (!c) throw UsageError{unknown_command(all[2]), nullptr};
      print_command_help(stdout, *c);
      return 0;
    }
    const Command* command = find_command(first);
    if (!command) {
      if (first.starts_with("-")) {
        const std::string_view options[] = {"--help", "--version"};
        std::string message = "unknown option " + std::string(first);
        if (const std::string_view best = closest(first, options); !best.empty()) {
          message += "; did you mean " + std::string(best) + "?";
        }
        throw UsageError{message, nullptr};
      }
      throw UsageError{unknown_command(first), nullptr};
    }
    const auto args = parse(*command, all.subspan(2));
    return args ? command->run(*args) : 0;
  } catch (const UsageError& e) {
    // Usage errors quote what was typed, which may hold any bytes.
    std::fprintf(stderr, "adptool: %s\n", common::text::controls_escaped(e.message).c_str());
    if (e.command) {
      print_usage(stderr, *e.command);
      std::fprintf(stderr, "Try 'adptool help %.*s' for more.\n",
                   static_cast<int>(e.command->name.size()), e.command->name.data());
    } else {
      std::fprintf(stderr,
                   "usage: adptool COMMAND [OPTION]... FILE...\n"
                   "Try 'adptool --help' for more.\n");
    }
    return 2;
  } catch (const std::bad_alloc&) {
    error("out of memory");
    return 1;
  } catch (const common::files::ReadError& e) {
    error(e.what());
    return 1;
  }
}

}  // namespace

}  // namespace adptool

int main(int argc, char** argv) {
  // A file-size limit must show as a failed write, not kill us with a temporary file behind.
  common::platform::keep_running_past_file_size_limit();
  common::platform::binary_stdio();
  // Names in UTF-8 whatever the system gives.
  std::vector<std::string> args = common::platform::arguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int status = adptool::run(static_cast<int>(args.size()), pointers.data());
  // A report that could not be written is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    adptool::error("standard output: write error");
    return status == 0 ? 1 : status;
  }
  return status;
}
