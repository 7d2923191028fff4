// adptool encode: adpenc's coded file with searched codes.
#include <adp/search.h>

#include <cstdint>
#include <span>
#include <vector>

#include "cli.h"
#include "layout.h"

namespace adptool {

namespace {

std::optional<std::uint64_t> width_of(const std::string& text) {
  return whole_number(text, 0, adp::kMaxSearch);
}

std::string bad_width(const std::string& text) {
  if (width_of(text)) return "";
  return "--search must be a whole number from 0 to " + std::to_string(adp::kMaxSearch) +
         ", not '" + text + "'";
}

// adpenc's conversion, file layout and length rule included, with each coder state's codes
// chosen by a beam search (adp/search.h) instead of greedily.
int run_encode(const Args& args) {
  std::size_t width = adp::kDefaultSearch;
  if (const std::string* text = args.value("--search")) {
    width = static_cast<std::size_t>(*width_of(*text));
  }
  const std::string& sourcePath = args.operands[0];
  // As adpenc, read no further than the bytes that are coded.
  const auto source = load(sourcePath, adp::kHeaderBytes + adp::kSourceCap);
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

const Command kEncode{"encode",
                      run_encode,
                      "encode [--search N] SRC TAG",
                      kEncodeSummary,
                      {{"--search", true, bad_width}},
                      2};

}  // namespace adptool
