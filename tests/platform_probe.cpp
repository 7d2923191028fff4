// A small program over the platform layer for whole-program checks on both builds (and under
// Wine): `platform_probe args A...` prints each argument on a line of its own as it arrived,
// in UTF-8; `platform_probe cat` copies standard input to standard output byte for byte.
#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.h"

int main(int argc, char** argv) {
  common::platform::binary_stdio();
  const std::vector<std::string> args = common::platform::arguments(argc, argv);
  if (args.size() >= 2 && args[1] == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (args.size() == 2 && args[1] == "cat") {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
      if (std::fwrite(buf, 1, n, stdout) != n) return 1;
    }
    return std::ferror(stdin) || std::fflush(stdout) != 0 ? 1 : 0;
  }
  std::fprintf(stderr, "usage: platform_probe args A... | platform_probe cat\n");
  return 2;
}
