// adptool header: the C header of the coded files that index files list, for a build that codes
// its sounds one command each (cmake/AdpSounds.cmake) and wants one table of them all.
#include <string>
#include <vector>

#include "adptool/cli.h"
#include "adptool/guards.h"
#include "adptool/index.h"

namespace adptool {

namespace {

int run_header(const Args& args) {
  const std::string* out = args.value("-o");
  if (!out) throw UsageError{"header needs -o FILE.h, the header to write", args.command};
  std::vector<index::Entry> entries;
  for (const std::string& path : args.operands) {
    const std::optional<common::files::Contents> text = load(path);
    if (!text) return 1;
    std::string why;
    std::optional<std::vector<index::Entry>> listed =
        index::parse({reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size()}, why);
    if (!listed) {
      error(shown(path) + ": " + why);
      return 1;
    }
    for (index::Entry& e : *listed) entries.push_back(std::move(e));
  }
  const std::string header = index::c_header(entries, *out);
  return save(*out, {std::as_bytes(std::span(header))}) ? 0 : 1;
}

}  // namespace

const Command kHeader{"header",
                      run_header,
                      "header -o FILE.h INDEX...",
                      "write a C header of the coded files that index files list",
                      {
                          {.name = "--output",
                           .takesValue = true,
                           .letter = 'o',
                           .valueName = "FILE.h",
                           .help = "the header to write",
                           .completes = "@file.h"},
                      },
                      1,
                      SIZE_MAX,
                      {"@file.json"}};

}  // namespace adptool
