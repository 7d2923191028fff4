// adptool decode: a coded file to a 16-bit mono WAVE file, to listen to it.
#include <adp/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli.h"
#include "guards.h"
#include "input.h"
#include "text.h"
#include "wav.h"

namespace adptool {

namespace {

// The most coded bytes whose samples, four bytes of WAVE data each, fit in a WAVE file.
constexpr std::uint64_t kMaxCoded = (0xFFFFFFFFull - 36) / 4;
// Coded bytes read at a time: the samples of one slice are all that is held.
constexpr std::size_t kSlice = std::size_t{1} << 16;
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

// The WAVE header for `coded` bytes of coded data; with no length, the RIFF and data sizes
// say 'unknown' (0xFFFFFFFF), as sox writes them where it cannot go back.
std::array<std::byte, adp::wav::kCanonicalHeader> header_for(std::uint32_t rate,
                                                             std::optional<std::uint64_t> coded) {
  auto header = adp::wav::canonical_header(rate, static_cast<std::uint32_t>(4 * coded.value_or(0)));
  if (!coded) {
    for (const std::size_t at : {std::size_t{4}, std::size_t{40}}) {
      std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(at), 4, std::byte{0xFF});
    }
  }
  return header;
}

std::string too_long(const std::string& in) {
  return in + ": too long: its samples, more than " + std::to_string(2 * kMaxCoded) +
         ", do not fit in a WAVE file";
}

// Decodes as it reads, a slice at a time, so that memory does not grow with the file. The
// header's lengths are those of a file's length, or, from a stream, written at the end where
// the output can go back to them and 'unknown' where it cannot.
int run_decode(const Args& args) {
  const std::uint32_t rate = player_rate(args, false);
  const std::string& in = args.operands[0];
  const std::string& out = args.operands[1];
  refuse_own_input(args, {&in, 1}, {&out, 1});
  const std::string shown = in == "-" ? "standard input" : adp::text::printable(in);
  if (!args.has("--force") && plainly_sound(in)) {
    throw UsageError{shown +
                         " is a sound file, not a coded one: the arguments look swapped "
                         "(decode IN.dat OUT.wav); --force decodes it anyway",
                     args.command};
  }
  std::string why;
  const auto reader = adp::files::Reader::open(in == "-" ? "/dev/stdin" : in, why);
  if (!reader) {
    error(shown + ": " + why);
    return 1;
  }
  std::optional<std::uint64_t> length;
  if (reader->positioned()) {
    if (reader->length() > kMaxCoded) {
      error(shown + ": too long: its " + std::to_string(2 * reader->length()) +
            " samples do not fit in a WAVE file");
      return 1;
    }
    length = reader->length();
  }
  int err = 0;
  const std::uint64_t size = length ? adp::wav::kCanonicalHeader + 4 * *length : 0;
  const std::unique_ptr<adp::files::Output> file = adp::files::Output::open(out, {size}, err);
  const std::string shownOut = out == "-" ? "standard output" : adp::text::printable(out);
  if (!file) {
    error(shownOut + ": " + adp::files::reason(err));
    return 1;
  }
  const bool later = !length && file->positioned();  // the real lengths, at the end
  std::vector<std::byte> slice(kSlice);
  std::vector<std::byte> samples(4 * kSlice);
  adp::Decoder decoder;
  bool written = file->write(header_for(rate, length));
  std::uint64_t at = 0;
  try {
    while (written) {
      const std::size_t n = reader->read(at, slice);
      if (n == 0) break;
      if (at + n > kMaxCoded) {
        file->discard();
        error(too_long(shown));
        return 1;
      }
      decode_into(decoder, std::span(slice).first(n), samples.data());
      written = file->write(std::span(samples).first(4 * n));
      at += n;
      if (n < slice.size() && !reader->positioned()) break;
      if (length && at >= *length) break;
    }
  } catch (const adp::files::ReadError& e) {
    file->discard();
    error(shown + ": " + e.reason());
    return 1;
  }
  if (written && later) written = file->write_at(0, header_for(rate, at));
  if (!written || !file->commit(err)) {
    error(shownOut + ": " + adp::files::reason(err ? err : file->error() ? file->error() : EIO));
    return 1;
  }
  if (args.has("-v") && !args.has("-q")) {
    std::fprintf(stderr, "adptool: %s -> %s: %llu samples, %.3f s at %u Hz\n", shown.c_str(),
                 shownOut.c_str(), static_cast<unsigned long long>(2 * at),
                 static_cast<double>(2 * at) / rate, rate);
  }
  return 0;
}

}  // namespace

const Command kDecode{
    "decode",
    run_decode,
    "decode [OPTION]... IN.dat OUT.wav",
    "decode a coded file into a WAVE file to listen to it (- for a pipe)",
    {
        {.name = "--rate",
         .takesValue = true,
         .invalid = invalid_rate,
         .valueName = "HZ",
         .help = "the rate the WAVE file states (default 22050)",
         .completes = "8000 11025 16000 22050 32000 44100 48000"},
        {.name = "--force", .help = "decode the input even if it is a sound file"},
    },
    2,
    2,
    {"@file.dat", "@file.wav"}};

}  // namespace adptool
