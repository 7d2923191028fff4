// adptool encode: adpenc's coded file with searched codes.
#include <adp/search.h>

#include <cstdint>
#include <span>
#include <vector>

#include "cli.h"
#include "layout.h"

namespace adptool {

namespace {

// adpenc's conversion, file layout and length rule included, with each coder state's codes
// chosen by a beam search (adp/search.h) instead of greedily.
int run_encode(const Args& args) {
  std::size_t width = adp::kDefaultSearch;
  if (const std::string* text = args.value("--search")) {
    const auto n = whole_number(*text, 0, adp::kMaxSearch);
    if (!n) {
      throw UsageError{"--search must be a whole number from 0 to " +
                           std::to_string(adp::kMaxSearch) + ", not '" + *text + "'",
                       args.command};
    }
    width = static_cast<std::size_t>(*n);
  }
  const std::string& sourcePath = args.operands[0];
  const auto source = load(sourcePath);
  if (!source) return 1;
  const std::vector<std::uint8_t> file = adp::adp_convert_source(
      source->bytes, [width](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
        adp::search_encode(dst, src, width);
      });
  return save(args.operands[1] + ".dat", {std::as_bytes(std::span(file))}) ? 0 : 1;
}

const std::string kEncodeSummary =
    "code SRC into TAG.dat as adpenc does, searching N paths for closer codes (default " +
    std::to_string(adp::kDefaultSearch) + "; 0 is adpenc's own output)";

}  // namespace

const Command kEncode{"encode",       run_encode,           "encode [--search N] SRC TAG",
                      kEncodeSummary, {{"--search", true}}, 2};

}  // namespace adptool
