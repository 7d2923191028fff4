// adptool decode: a coded file to a 16-bit mono WAVE file, to listen to it.
#include <adp/decode.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cli.h"
#include "wav.h"

namespace adptool {

namespace {

int run_decode(const Args& args) {
  std::uint32_t rate = 22050;
  if (const std::string* text = args.value("--rate")) {
    const auto hz = whole_number(*text, 1, 0x7FFFFFFF);
    if (!hz) {
      throw UsageError{
          "--rate must be a whole number of Hz from 1 to 2147483647, not '" + *text + "'",
          args.command};
    }
    rate = static_cast<std::uint32_t>(*hz);
  }
  const std::string& in = args.operands[0];
  const std::string& out = args.operands[1];
  const auto coded = load(in);
  if (!coded) return 1;
  const std::span<const std::byte> bytes = coded->bytes;
  if (bytes.size() > (0xFFFFFFFFull - 36) / 4) {
    error(in + ": too long: its " + std::to_string(2 * bytes.size()) +
          " samples do not fit in a WAVE file");
    return 1;
  }

  std::vector<std::byte> body(4 * bytes.size());
  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  for (std::size_t k = 0; k < bytes.size(); k += kBlock) {
    const auto block = bytes.subspan(k, std::min(kBlock, bytes.size() - k));
    const std::size_t n = adp::decode(
        decoder, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, levels);
    for (std::size_t i = 0; i < n; ++i) {
      const auto sample = static_cast<std::uint16_t>(adp::sample_of(levels[i]));
      body[4 * k + 2 * i] = static_cast<std::byte>(sample & 0xFF);
      body[4 * k + 2 * i + 1] = static_cast<std::byte>(sample >> 8);
    }
  }
  const auto header = adp::wav::canonical_header(rate, static_cast<std::uint32_t>(body.size()));
  return save(out, {header, body}) ? 0 : 1;
}

}  // namespace

const Command kDecode{
    "decode",
    run_decode,
    "decode [--rate HZ] IN.dat OUT.wav",
    "decode a coded file into a 16-bit mono WAVE file at HZ (default 22050) to listen to it",
    {{"--rate", true}},
    2};

}  // namespace adptool
