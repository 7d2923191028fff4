// adptool decode: a coded file to a 16-bit mono WAVE file, to listen to it.
#include <adp/decode.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cli.h"
#include "input.h"
#include "wav.h"

namespace adptool {

namespace {

// The most coded bytes whose samples, four bytes of WAVE data each, fit in a WAVE file.
constexpr std::uint64_t kMaxCoded = (0xFFFFFFFFull - 36) / 4;
constexpr std::size_t kBlock = 4096;

// Decodes the coded bytes into their samples, four bytes each, from `out` on.
void decode_into(adp::Decoder& decoder, std::span<const std::byte> coded, std::byte* out) {
  std::int16_t levels[2 * kBlock];
  for (std::size_t k = 0; k < coded.size(); k += kBlock) {
    const auto block = coded.subspan(k, std::min(kBlock, coded.size() - k));
    const std::size_t n = adp::decode(
        decoder, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, levels);
    for (std::size_t i = 0; i < n; ++i) {
      const auto sample = static_cast<std::uint16_t>(adp::sample_of(levels[i]));
      out[4 * k + 2 * i] = static_cast<std::byte>(sample & 0xFF);
      out[4 * k + 2 * i + 1] = static_cast<std::byte>(sample >> 8);
    }
  }
}

int run_decode(const Args& args) {
  const std::uint32_t rate = player_rate(args, false);
  const std::string& in = args.operands[0];
  const std::string& out = args.operands[1];
  const auto reader = open_reader(in);
  if (!reader) return 1;

  std::vector<std::byte> body;
  adp::Decoder decoder;
  if (reader->positioned()) {
    // Read a slice at a time into the samples, which alone are held.
    if (reader->length() > kMaxCoded) {
      error(in + ": too long: its " + std::to_string(2 * reader->length()) +
            " samples do not fit in a WAVE file");
      return 1;
    }
    body.resize(4 * static_cast<std::size_t>(reader->length()));
    std::vector<std::byte> slice(std::size_t{1} << 16);
    for (std::uint64_t at = 0; at < reader->length();) {
      const std::size_t n = reader->read(at, slice);
      decode_into(decoder, std::span(slice).first(n), body.data() + 4 * at);
      at += n;
    }
  } else {
    // A stream's length, which the header needs, is known only at its end: its bytes (a
    // quarter of what their samples take) are held until then, and an endless one such as
    // /dev/zero stops being read once it is too long.
    const adp::files::Contents coded = adp::files::read_all(*reader, kMaxCoded + 1);
    if (coded.length > kMaxCoded) {
      error(in + ": too long: its samples, more than " + std::to_string(2 * kMaxCoded) +
            ", do not fit in a WAVE file");
      return 1;
    }
    body.resize(4 * coded.bytes.size());
    decode_into(decoder, coded.bytes, body.data());
  }
  const auto header = adp::wav::canonical_header(rate, static_cast<std::uint32_t>(body.size()));
  return save(out, {header, body}) ? 0 : 1;
}

}  // namespace

const Command kDecode{
    "decode",
    run_decode,
    "decode [--rate HZ] IN.dat OUT.wav",
    "decode a coded file into a 16-bit mono WAVE file at the player's rate (HZ, else ADPTOOL_RATE, "
    "else 22050) to listen to it",
    {{"--rate", true, invalid_rate}},
    2,
    2};

}  // namespace adptool
