/*
 * Walks the chunks of a RIFF/WAVE source into an Info, names format tags and builds 16-bit mono
 * files. The walk sees its source only through Bytes and asks for ever higher offsets, so memory
 * and streams share one parser; the span overload merely wraps its bytes in SpanBytes. A bad
 * opening or a cut fmt chunk ends it at once, while the other verdicts wait until the loop is
 * over, because chunks may come in any order. Numbers are read and written with the low byte
 * first, whatever the machine's own order.
 */
#include "common/wav.h"

#include <adp/file.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "common/text.h"

namespace common::wav {

static_assert(kCanonicalHeader == adp::kHeaderBytes, "adpenc skips exactly a canonical header");

namespace {

template <typename Buf>
std::uint32_t get(const Buf& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  // Goes from the last byte down, so that the first ends up lowest: 44 AC 00 00 gives 0xAC44, or
  // 44100.
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | std::to_integer<std::uint32_t>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}
template <typename Buf>
std::uint16_t get16(const Buf& b, std::size_t at) {
  return static_cast<std::uint16_t>(get(b, at, 2));
}

template <typename Buf>
std::string id_at(const Buf& b, std::size_t at) {
  std::string id;
  for (std::size_t i = 0; i < 4; ++i) id += static_cast<char>(std::to_integer<char>(b[at + i]));
  return id;
}

template <typename T>
void put(std::byte* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::byte>(v >> (8 * i) & 0xFF);
}

// The Info is moved through rather than made anew, so the chunks and fields gathered so far reach
// the caller along with the problem.
Info fail(Info&& info, Verdict verdict, std::string problem) {
  info.verdict = verdict;
  info.problem = std::move(problem);
  return std::move(info);
}

}  // namespace

Info parse(Bytes& file, std::uint64_t maxChunks) {
  Info info;
  std::array<std::byte, 12> head{};
  // The RIFF size in bytes 4 to 7 is not consulted: the walk goes by where the bytes really end.
  if (file.read(0, head) < head.size() || id_at(head, 0) != "RIFF" || id_at(head, 8) != "WAVE") {
    return fail(std::move(info), Verdict::notWave, "it does not start with a RIFF/WAVE header");
  }
  bool haveFmt = false;
  bool haveData = false;
  std::optional<Chunk> overrun;  // the first chunk that claims more than the file holds
  std::uint64_t at = 12;
  for (;;) {
    std::array<std::byte, 8> header{};
    // Fewer than 8 bytes left cannot be a chunk header, so they end the walk without counting as a
    // chunk or an error.
    if (file.read(at, header) < header.size()) break;
    // Tested only after another header was read, so a file with exactly maxChunks chunks ends at
    // the break above and is not marked as stopped.
    if (info.chunkCount == maxChunks) {
      info.walkStopped = true;
      break;
    }
    const Chunk c{id_at(header, 0), at, get(header, 4, 4)};
    ++info.chunkCount;
    if (info.chunks.size() < kListedChunks) info.chunks.push_back(c);
    // Comes before haveData is set below, so the first data chunk does not count itself; a second
    // data chunk does count.
    if (haveData) ++info.afterData;
    const std::uint64_t body = at + 8;
    const bool firstData = c.id == "data" && !haveData;
    std::uint64_t present = 0;
    if (c.id == "fmt " && !haveFmt) {
      std::array<std::byte, 40> fmt{};
      const std::size_t want = std::min<std::size_t>(c.size, fmt.size());
      const std::size_t got = file.read(body, std::span(fmt).first(want));
      // A short read means the file ended inside the chunk. Otherwise reach checks the rest: of a
      // chunk declaring 60 bytes only 40 are read, and just reach can tell whether the other 20
      // exist.
      present = got < want ? got : file.reach(body + c.size) - body;
      // The fields read below take up the first 16 bytes; this catches a small declared size as
      // well as a file that ends early.
      if (present < 16) {
        return fail(std::move(info), Verdict::malformed, "its fmt chunk is cut short");
      }
      haveFmt = true;
      info.tag = info.subtag = get16(fmt, 0);
      info.channels = get16(fmt, 2);
      info.rate = get(fmt, 4, 4);
      info.blockAlign = get16(fmt, 12);
      info.bits = info.validBits = get16(fmt, 14);
      if (info.tag == kExtensible) {
        if (present < 40) {
          return fail(std::move(info), Verdict::malformed, "its extensible fmt chunk is cut short");
        }
        info.validBits = get16(fmt, 18);
        // The sub-format GUID starts with the format tag it stands for.
        info.subtag = get16(fmt, 24);
      }
    } else {
      // Only the first data chunk may run to the end; its present bytes can then exceed what a
      // 32-bit size could declare.
      const bool toTheEnd = firstData && c.size == kUnsized;
      present =
          file.reach(toTheEnd ? std::numeric_limits<std::uint64_t>::max() : body + c.size) - body;
    }
    // An unsized data chunk may land here too, without effect, since overrun matters only if no
    // data chunk was found.
    if (present < c.size && !overrun) overrun = c;
    if (firstData) {
      haveData = true;
      info.dataOffset = body;
      info.dataDeclared = c.size;
      info.dataPresent = present;
      // Of unknown size, it holds the rest of the file.
      if (info.unsized()) break;
    }
    if (present < c.size) break;
    // An odd size is followed by a pad byte: a chunk of 5 bytes with its body at 44 puts the next
    // header at 50.
    at = body + c.size + (c.size & 1);
  }
  const std::string within =
      info.walkStopped ? " in its first " + std::to_string(info.chunkCount) + " chunks" : "";
  if (!haveFmt) return fail(std::move(info), Verdict::malformed, "it has no fmt chunk" + within);
  if (!haveData && overrun) {
    const std::string where = "its '" + common::text::printable(overrun->id) + "' chunk at " +
                              std::to_string(overrun->offset);
    return fail(std::move(info), Verdict::malformed,
                where + " runs past the end of the file, before any data chunk");
  }
  if (!haveData) return fail(std::move(info), Verdict::malformed, "it has no data chunk" + within);
  if (info.channels == 0 || info.rate == 0 || info.blockAlign == 0 || info.bits == 0) {
    return fail(std::move(info), Verdict::malformed,
                "its fmt chunk gives no channels, rate or sample size");
  }
  info.verdict = Verdict::ok;
  return info;
}

std::size_t SpanBytes::read(std::uint64_t at, std::span<std::byte> into) {
  // Must precede subspan, whose offset may not lie past the end; it also makes the narrowing of
  // `at` lossless.
  if (at >= file_.size()) return 0;
  const auto from = file_.subspan(static_cast<std::size_t>(at));
  const std::size_t n = std::min(into.size(), from.size());
  std::copy_n(from.begin(), n, into.begin());
  return n;
}

std::uint64_t SpanBytes::reach(std::uint64_t to) {
  return std::min<std::uint64_t>(to, file_.size());
}

Info parse(std::span<const std::byte> file, std::uint64_t maxChunks) {
  SpanBytes bytes(file);
  return parse(bytes, maxChunks);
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
  // The RIFF size leaves out its own 8-byte header, so 44 - 8 = 36 header bytes count: 1000 bytes
  // of samples give 1036.
  put<std::uint32_t>(&h[4], dataBytes + 36);
  text(8, "WAVE");
  text(12, "fmt ");
  put<std::uint32_t>(&h[16], 16);
  put<std::uint16_t>(&h[20], kPcm);
  put<std::uint16_t>(&h[22], 1);
  put<std::uint32_t>(&h[24], rate);
  // Bytes per second, at one channel of two bytes a sample: 44100 gives 88200.
  put<std::uint32_t>(&h[28], rate * 2);
  put<std::uint16_t>(&h[32], 2);
  put<std::uint16_t>(&h[34], 16);
  text(36, "data");
  put<std::uint32_t>(&h[40], dataBytes);
  return h;
}

std::vector<std::byte> mono16(std::span<const std::int16_t> samples, std::uint32_t rate) {
  // Callers must keep twice the sample count within canonical_header's limit, as the cast keeps
  // only the low 32 bits.
  const auto header = canonical_header(rate, static_cast<std::uint32_t>(2 * samples.size()));
  std::vector<std::byte> file(header.begin(), header.end());
  file.resize(kCanonicalHeader + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The unsigned cast keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE FF.
    put(&file[kCanonicalHeader + 2 * i], static_cast<std::uint16_t>(samples[i]));
  }
  return file;
}

}  // namespace common::wav
