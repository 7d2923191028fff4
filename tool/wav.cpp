/*
 * Parses a RIFF/WAVE file held whole in memory and builds 16-bit mono PCM files. parse checks the
 * opening 12 bytes, walks the chunks in order, listing each, and takes the format and the data's
 * position from the first fmt and the first data chunk. The byte readers do no bounds checks, so
 * parse compares sizes before it calls them. Missing chunks and zero fields are judged after the
 * walk, because the chunks may come in any order.
 */
#include "wav.h"

#include <algorithm>
#include <cstdio>

namespace adp::wav {

namespace {

// Little-endian: the loop starts at the highest byte, so 10 00 00 00 gives 16. A count above 4
// would push the highest bytes out of v.
std::uint32_t get(std::span<const std::byte> b, std::uint64_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | std::to_integer<std::uint32_t>(
                     b[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)]);
  }
  return v;
}
std::uint16_t get16(std::span<const std::byte> b, std::uint64_t at) {
  return static_cast<std::uint16_t>(get(b, at, 2));
}

std::string id_at(std::span<const std::byte> b, std::uint64_t at) {
  std::string id;
  for (std::size_t i = 0; i < 4; ++i) {
    id += static_cast<char>(std::to_integer<unsigned char>(b[static_cast<std::size_t>(at) + i]));
  }
  return id;
}

template <typename T>
void put(std::byte* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::byte>(v >> (8 * i) & 0xFF);
}

// Works on its own copy, which goes back with the fields and chunks gathered so far.
Info fail(Info info, Verdict verdict, std::string problem) {
  info.verdict = verdict;
  info.problem = std::move(problem);
  return info;
}

}  // namespace

Info parse(std::span<const std::byte> file) {
  Info info;
  const std::uint64_t size = file.size();
  if (size < 12 || id_at(file, 0) != "RIFF" || id_at(file, 8) != "WAVE") {
    return fail(info, Verdict::notWave, "it does not start with a RIFF/WAVE header");
  }
  bool haveFmt = false;
  bool haveData = false;
  // An index rather than a pointer, because push_back may move the chunks.
  std::size_t overrun = 0;  // 1 + index of the first chunk that claims more than the file holds
  std::uint64_t at = 12;
  // A header must fit whole; up to 7 bytes left over at the end are ignored.
  while (at + 8 <= size) {
    Chunk c{id_at(file, at), at, get(file, at + 4, 4)};
    info.chunks.push_back(c);
    const std::uint64_t body = at + 8;
    // The loop condition keeps body within size, so the subtraction can't wrap.
    const std::uint64_t present = std::min<std::uint64_t>(c.size, size - body);
    if (present < c.size && overrun == 0) overrun = info.chunks.size();
    if (c.id == "fmt " && !haveFmt) {
      if (present < 16) return fail(info, Verdict::malformed, "its fmt chunk is cut short");
      haveFmt = true;
      info.tag = info.subtag = get16(file, body);
      info.channels = get16(file, body + 2);
      info.rate = get(file, body + 4, 4);
      info.blockAlign = get16(file, body + 12);
      info.bits = info.validBits = get16(file, body + 14);
      if (info.tag == kExtensible) {
        if (present < 40) {
          return fail(info, Verdict::malformed, "its extensible fmt chunk is cut short");
        }
        info.validBits = get16(file, body + 18);
        // The sub-format GUID starts with the format tag it stands for.
        info.subtag = get16(file, body + 24);
      }
    } else if (c.id == "data" && !haveData) {
      haveData = true;
      info.dataOffset = body;
      info.dataDeclared = c.size;
      info.dataPresent = present;
    }
    // Odd sizes are followed by a pad byte: size 5 moves on by 8 + 5 + 1 = 14. A size past the end
    // puts at beyond the file and so ends the loop.
    at = body + c.size + (c.size & 1);
  }
  if (!haveFmt) return fail(info, Verdict::malformed, "it has no fmt chunk");
  // An overrunning chunk ended the walk, so it is named as the reason no data chunk was found.
  if (!haveData && overrun != 0) {
    const Chunk& c = info.chunks[overrun - 1];
    const std::string where = "its '" + c.id + "' chunk at " + std::to_string(c.offset);
    return fail(info, Verdict::malformed,
                where + " runs past the end of the file, before any data chunk");
  }
  if (!haveData) return fail(info, Verdict::malformed, "it has no data chunk");
  if (info.channels == 0 || info.rate == 0 || info.blockAlign == 0 || info.bits == 0) {
    return fail(info, Verdict::malformed, "its fmt chunk gives no channels, rate or sample size");
  }
  info.verdict = Verdict::ok;
  return info;
}

std::string format_name(std::uint16_t tag) {
  switch (tag) {
    case kPcm:
      return "PCM";
    case kFloat:
      return "IEEE float";
    case kAlaw:
      return "A-law";
    case kMulaw:
      return "mu-law";
    case kExtensible:
      return "extensible";
    default: {
      char name[32];
      // Four hex digits, padded with zeros: 0x11 gives "format 0x0011".
      std::snprintf(name, sizeof name, "format 0x%04X", tag);
      return name;
    }
  }
}

std::array<std::byte, kCanonicalHeader> canonical_header(std::uint32_t rate,
                                                         std::uint32_t dataBytes) noexcept {
  std::array<std::byte, kCanonicalHeader> h{};
  auto text = [&](std::size_t at, const char* id) {
    for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::byte>(id[i]);
  };
  text(0, "RIFF");
  // 36 is the 44-byte header less the 8 bytes that the field doesn't count; with 200 bytes of data
  // it holds 236.
  put<std::uint32_t>(&h[4], dataBytes + 36);
  text(8, "WAVE");
  text(12, "fmt ");
  put<std::uint32_t>(&h[16], 16);
  put<std::uint16_t>(&h[20], kPcm);
  put<std::uint16_t>(&h[22], 1);
  put<std::uint32_t>(&h[24], rate);
  // Bytes per second at 2 bytes a sample: 44100 gives 88200.
  put<std::uint32_t>(&h[28], rate * 2);
  put<std::uint16_t>(&h[32], 2);
  put<std::uint16_t>(&h[34], 16);
  text(36, "data");
  put<std::uint32_t>(&h[40], dataBytes);
  return h;
}

std::vector<std::byte> mono16(std::span<const std::int16_t> samples, std::uint32_t rate) {
  const auto header = canonical_header(rate, static_cast<std::uint32_t>(2 * samples.size()));
  std::vector<std::byte> file(header.begin(), header.end());
  file.resize(kCanonicalHeader + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast keeps the bit pattern and lets put work on an unsigned value: -1 is stored as FF
    // FF.
    put(&file[kCanonicalHeader + 2 * i], static_cast<std::uint16_t>(samples[i]));
  }
  return file;
}

}  // namespace adp::wav
