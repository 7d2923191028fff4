// adptool: the companion of adpenc. Decodes coded files for listening, checks sources for what
// adpenc assumes of them, and measures how close a coded file comes to its source.
//
// Each command is one file (encode.cpp, decode.cpp, check.cpp, compare.cpp, report.cpp) and one
// entry of the table below.
#include <adp/version.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <new>
#include <span>
#include <string_view>

#include "cli.h"

namespace adptool {

namespace {

const Command* const kCommands[] = {&kEncode, &kDecode, &kCheck, &kCompare, &kReport};

void print_help(std::FILE* to) {
  std::fprintf(to,
               "usage: adptool COMMAND [OPTIONS] FILE...\n"
               "       adptool --help | --version\n"
               "\n"
               "The companion of adpenc: listen to its coded files, check sources before coding\n"
               "them, and measure the quality of the result.\n"
               "\n"
               "commands:\n");
  for (const Command* c : kCommands) {
    std::fprintf(to, "  adptool %.*s\n      %.*s\n", static_cast<int>(c->usage.size()),
                 c->usage.data(), static_cast<int>(c->summary.size()), c->summary.data());
  }
  std::fprintf(to,
               "\n"
               "adptool COMMAND --help shows one command's usage.\n"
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
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command* c) { return c->name == first; });
  try {
    if (command == std::end(kCommands)) {
      throw UsageError{
          (first.starts_with("-") ? "unknown option " : "unknown command ") + std::string(first),
          nullptr};
    }
    const auto args = parse(**command, all.subspan(2));
    return args ? (*command)->run(*args) : 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "adptool: %s\n", e.message.c_str());
    if (e.command) {
      print_usage(stderr, *e.command);
      std::fprintf(stderr, "Try 'adptool --help' for more.\n");
    } else {
      print_help(stderr);
    }
    return 2;
  } catch (const std::bad_alloc&) {
    error("out of memory");
    return 1;
  } catch (const adp::files::ReadError& e) {
    error(e.what());
    return 1;
  }
}

}  // namespace

}  // namespace adptool

int main(int argc, char** argv) {
  // A file-size limit must show as a failed write, not kill us with a temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = adptool::run(argc, argv);
  // A report that could not be written is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    adptool::error("standard output: write error");
    return status == 0 ? 1 : status;
  }
  return status;
}
