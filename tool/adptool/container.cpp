#include "adptool/container.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/platform.h"

namespace adptool::container {

namespace {

// A few bytes read at an offset, with reads of their fields that are checked against what was
// read: a field past the end reads as nothing.
template <std::size_t N>
struct Bytes {
  std::array<std::uint8_t, N> b{};
  std::size_t n = 0;

  Bytes(const ReadAt& read, std::uint64_t at, std::uint64_t size) {
    if (at >= size) return;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(N, size - at));
    n = std::min(want, read(at, std::as_writable_bytes(std::span(b).first(want))));
  }
  bool has(std::size_t at, std::size_t len) const { return at <= n && len <= n - at; }
  bool is(std::size_t at, const char* text) const {
    const std::size_t len = std::strlen(text);
    return has(at, len) && std::memcmp(b.data() + at, text, len) == 0;
  }
  std::uint32_t u8(std::size_t at) const { return has(at, 1) ? b[at] : 0; }
  std::uint32_t le16(std::size_t at) const {
    return has(at, 2) ? std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 : 0;
  }
  std::uint32_t be16(std::size_t at) const {
    return has(at, 2) ? std::uint32_t{b[at]} << 8 | std::uint32_t{b[at + 1]} : 0;
  }
  std::uint32_t le32(std::size_t at) const {
    return has(at, 4) ? std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
                            std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24
                      : 0;
  }
  std::uint32_t be32(std::size_t at) const {
    return has(at, 4) ? std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
                            std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]}
                      : 0;
  }
  std::uint64_t le64(std::size_t at) const {
    return has(at, 8) ? std::uint64_t{le32(at)} | std::uint64_t{le32(at + 4)} << 32 : 0;
  }
};

// ---- ID3v2 tags, which MP3 and some FLAC files begin with ------------------------------------

// Where the audio starts after the ID3v2 tags at the start (their padding included).
std::uint64_t after_id3v2(const ReadAt& read, std::uint64_t size) {
  std::uint64_t at = 0;
  for (int tags = 0; tags < 8; ++tags) {
    const Bytes<10> h(read, at, size);
    if (!h.is(0, "ID3") || h.u8(3) == 0xFF || h.u8(4) == 0xFF) break;
    std::uint32_t length = 0;
    for (std::size_t i = 6; i < 10; ++i) {
      if (h.u8(i) & 0x80) return at;  // not a syncsafe size: no tag
      length = length << 7 | h.u8(i);
    }
    at += 10 + std::uint64_t{length} + ((h.u8(5) & 0x10) ? 10 : 0);  // a footer
  }
  return at;
}

// ---- WAVE and AIFF: the chunk sizes --------------------------------------------------------

Promise wave_or_aiff(const ReadAt& read, std::uint64_t size, bool aiff, bool big) {
  Promise p;
  p.kind = aiff ? Kind::aiff : Kind::wave;
  std::uint32_t blockAlign = 0;
  // PCM, float, A-law or mu-law: the data chunk's size counts the frames; any other coding's
  // count is its fact chunk's.
  bool perSample = false;
  std::optional<std::uint32_t> fact;
  std::uint64_t at = 12;
  for (int chunks = 0; chunks < 4096 && at + 8 <= size; ++chunks) {
    const Bytes<48> c(read, at, size);
    if (!c.has(0, 8)) break;
    const auto word = [&](std::size_t i) { return big ? c.be16(i) : c.le16(i); };
    const auto dword = [&](std::size_t i) { return big ? c.be32(i) : c.le32(i); };
    const std::uint32_t length = dword(4);
    if (aiff && c.is(0, "COMM") && c.has(8, 6)) {
      p.frames = c.be32(10);
      return p;
    }
    if (!aiff && c.is(0, "fmt ") && c.has(8, 16)) {
      std::uint32_t tag = word(8);
      if (tag == 0xFFFE && c.has(8, 26)) tag = word(32);  // the extensible format's sub-format
      perSample = tag == 1 || tag == 3 || tag == 6 || tag == 7;
      blockAlign = word(20);
    } else if (!aiff && c.is(0, "fact") && c.has(8, 4)) {
      fact = dword(8);
    } else if (!aiff && c.is(0, "data")) {
      // Writers to a pipe put 0xFFFFFFFF or sox's 0x7FFFF000 for "to the end".
      if (perSample && blockAlign != 0 && length != 0 && length < 0x7FFFF000u) {
        p.frames = length / blockAlign;
      } else if (!perSample && blockAlign != 0 && fact) {
        p.frames = *fact;
      }
      return p;
    }
    at += 8 + std::uint64_t{length} + (length & 1);
  }
  return p;
}

// ---- FLAC: STREAMINFO's total samples -------------------------------------------------------

Promise flac(const ReadAt& read, std::uint64_t size, std::uint64_t at) {
  Promise p;
  p.kind = Kind::flac;
  const Bytes<4 + 4 + 34> h(read, at, size);
  // The first metadata block is STREAMINFO, of 34 bytes.
  if (!h.has(0, 42) || (h.u8(4) & 0x7F) != 0 || h.be16(6) != 34 || h.u8(5) != 0) return p;
  const std::size_t s = 8;
  const std::uint64_t total = std::uint64_t{h.u8(s + 13) & 0x0F} << 32 | h.be32(s + 14);
  if (total != 0) p.frames = total;  // 0: the writer did not know
  return p;
}

// ---- MPEG audio: a Xing or Info header's frame count, less LAME's delay and padding ---------

struct MpegHeader {
  unsigned version = 0;  // 1 for MPEG-1, 2 for MPEG-2 and 2.5
  unsigned layer = 0;
  std::uint32_t rate = 0;
  std::uint32_t length = 0;   // of the frame in bytes, 0 for a free bitrate
  std::uint32_t samples = 0;  // per frame
  bool mono = false;
};

std::optional<MpegHeader> mpeg_header(const std::uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const unsigned v = b[1] >> 3 & 3;  // 0: 2.5, 1: none, 2: 2, 3: 1
  const unsigned l = b[1] >> 1 & 3;  // 1: III, 2: II, 3: I
  const unsigned bi = b[2] >> 4;
  const unsigned ri = b[2] >> 2 & 3;
  if (v == 1 || l == 0 || bi == 15 || ri == 3) return std::nullopt;
  static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
  static constexpr std::uint16_t kKbps[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  MpegHeader h;
  h.version = v == 3 ? 1 : 2;
  h.layer = 4 - l;
  h.rate = kRates[ri] >> (v == 3 ? 0 : v == 2 ? 1 : 2);
  h.mono = (b[3] >> 6) == 3;
  const std::uint32_t bitrate = 1000u * kKbps[h.version - 1][h.layer - 1][bi];
  const std::uint32_t pad = b[2] >> 1 & 1;
  if (h.layer == 1) {
    h.samples = 384;
    h.length = bitrate ? (12 * bitrate / h.rate + pad) * 4 : 0;
  } else {
    h.samples = h.layer == 3 && h.version == 2 ? 576 : 1152;
    h.length = bitrate ? h.samples / 8 * bitrate / h.rate + pad : 0;
  }
  return h;
}

Promise mpeg(const ReadAt& read, std::uint64_t size, std::uint64_t start) {
  Promise p;
  // The first frame that another frame follows, within a window after the tags (a stray sync
  // word in a tag's padding is no frame).
  constexpr std::size_t kWindow = 64 << 10;
  std::vector<std::uint8_t> w(
      static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, start < size ? size - start : 0)));
  if (!w.empty()) w.resize(std::min(w.size(), read(start, std::as_writable_bytes(std::span(w)))));
  for (std::size_t at = 0; at + 4 <= w.size(); ++at) {
    const auto h = mpeg_header(&w[at]);
    if (!h || h->length == 0) continue;
    if (at + h->length + 4 <= w.size()) {
      const auto next = mpeg_header(&w[at + h->length]);
      if (!next || next->version != h->version || next->layer != h->layer ||
          next->rate != h->rate) {
        continue;
      }
    } else if (at + h->length < size - start) {
      continue;  // the next frame lies past the window: this one is not taken on trust
    }
    p.kind = Kind::mpeg;
    // The Xing or Info header sits after the first frame's side information.
    const std::size_t x = at + 4 + (h->version == 1 ? (h->mono ? 17 : 32) : (h->mono ? 9 : 17));
    const auto is = [&](std::size_t i, const char* t) {
      return i + 4 <= w.size() && std::memcmp(&w[i], t, 4) == 0;
    };
    const auto be32 = [&](std::size_t i) {
      return std::uint32_t{w[i]} << 24 | std::uint32_t{w[i + 1]} << 16 |
             std::uint32_t{w[i + 2]} << 8 | std::uint32_t{w[i + 3]};
    };
    if ((!is(x, "Xing") && !is(x, "Info")) || x + 12 > w.size()) return p;
    const std::uint32_t flags = be32(x + 4);
    if ((flags & 1) == 0) return p;  // no frame count
    const std::uint64_t all = std::uint64_t{be32(x + 8)} * h->samples;
    // LAME's extension, after the fields the flags announce, holds the encoder's delay and
    // padding (12 bits each), which decoders leave out.
    const std::size_t lame =
        x + 8 + 4 + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
    std::uint64_t trim = 0;
    if (lame + 24 <= w.size() && std::all_of(&w[lame], &w[lame + 4], [](std::uint8_t c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        })) {
      trim = (std::uint64_t{w[lame + 21]} << 4 | w[lame + 22] >> 4) +
             ((std::uint64_t{w[lame + 22]} & 0x0F) << 8 | w[lame + 23]);
    }
    p.frames = all > trim ? all - trim : 0;
    p.tolerance = h->samples + kMpegDecoderDelay;
    return p;
  }
  return p;
}

// ---- Ogg: the pages' end-of-stream flags and granule positions ------------------------------

enum class Codec { other, vorbis, opus, flac, speex };

struct Stream {
  std::uint32_t serial = 0;
  Codec codec = Codec::other;
  bool ended = false;
  std::uint64_t granule = 0;  // of its last page with one
  std::uint32_t preSkip = 0;  // Opus
  std::uint64_t tolerance = 0;
  // The packets that end on its pages so far, its headers' included, until its first page
  // with a granule position; then whether that position is more than those packets can hold,
  // as in a stream cut from a longer one, whose count starts past 0.
  std::uint64_t packets = 0;
  bool started = false;
  bool lateStart = false;
};

// A stream begun by a page whose first packet is `first`: its codec and how far a decoder may
// round its end.
Stream stream_from(const Bytes<40>& first, std::uint32_t serial) {
  Stream n;
  n.serial = serial;
  if (first.is(0, "\x01vorbis")) {
    n.codec = Codec::vorbis;
    // Up to one long block: half its size (at most 8192), from the identification header.
    n.tolerance = std::uint64_t{1} << std::min(13u, first.u8(28) >> 4) >> 1;
  } else if (first.is(0, "OpusHead")) {
    n.codec = Codec::opus;
    n.preSkip = first.le16(10);
    n.tolerance = kOpusTolerance;
  } else if (first.is(0,
                      "\x7f"
                      "FLAC")) {
    n.codec = Codec::flac;
  } else if (first.is(0, "Speex   ")) {
    n.codec = Codec::speex;
  }
  return n;
}

// What one more page of `s` (with its segment table in `h`) tells: the packets before its first
// granule position, its last granule position, its end. `open` counts the audio streams begun
// and not yet ended.
void follow(Stream& s, const Bytes<27 + 255>& h, std::size_t segments, unsigned& open) {
  const std::uint32_t flags = h.u8(5);
  const std::uint64_t granule = h.le64(6);
  if (!s.started) {
    for (std::size_t i = 0; i < segments; ++i)
      if (h.u8(27 + i) < 255) ++s.packets;
    if (granule != 0 && granule != ~std::uint64_t{0}) {
      s.started = true;
      // Vorbis has three header packets and Opus two; no audio packet holds more than the
      // tolerance, a long block or Opus's longest packet.
      const std::uint64_t headers = s.codec == Codec::opus ? 2 : 3;
      const std::uint64_t audio = s.packets > headers ? s.packets - headers : 0;
      const std::uint64_t skip = s.codec == Codec::opus ? s.preSkip : 0;
      s.lateStart = granule > skip + audio * s.tolerance;
    }
  }
  if (granule != ~std::uint64_t{0}) s.granule = granule;
  if ((flags & 4) && !s.ended) {
    s.ended = true;
    if (s.codec != Codec::other && open > 0) --open;
  }
}

// The frames (and rate) the file's one audio stream promises, where it ended.
void count_frames(Promise& p, std::span<const Stream> streams) {
  for (const Stream& s : streams) {
    if (!s.ended || s.lateStart) continue;
    if (s.codec == Codec::vorbis) {
      p.frames = s.granule;
      p.tolerance = s.tolerance;
    } else if (s.codec == Codec::opus) {
      p.frames = s.granule > s.preSkip ? s.granule - s.preSkip : 0;
      p.rate = 48000;
      p.tolerance = s.tolerance;
    }
  }
}

Promise ogg(const ReadAt& read, std::uint64_t size) {
  Promise p;
  p.kind = Kind::ogg;
  std::vector<Stream> streams;  // those seen, at most kMostStreams
  constexpr std::size_t kMostStreams = 64;
  unsigned open = 0;  // audio streams begun and not yet ended
  std::uint64_t at = 0;
  bool lost = false;
  while (at < size) {
    // A page: "OggS", version 0, its flags, granule, serial, sequence, CRC, then the segment
    // table, whose lengths add up to the body's.
    const Bytes<27 + 255> h(read, at, size);
    if (!h.is(0, "OggS") || h.u8(4) != 0) {
      // A file cut within a page's first bytes, or bytes that are no page.
      const std::size_t n = std::min<std::size_t>(h.n, 4);
      if (h.n < 27 && std::memcmp(h.b.data(), "OggS", n) == 0) {
        p.endMissing = true;
      } else {
        lost = true;
      }
      break;
    }
    const std::size_t segments = h.u8(26);
    if (!h.has(27, segments)) {
      p.endMissing = true;  // cut within the segment table
      break;
    }
    std::uint64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += h.u8(27 + i);
    const std::uint64_t end = at + 27 + segments + body;
    if (end > size) {
      p.endMissing = true;  // the last page is cut short
      break;
    }
    const std::uint32_t serial = h.le32(14);
    auto s = std::find_if(streams.begin(), streams.end(),
                          [&](const Stream& x) { return x.serial == serial && !x.ended; });
    if (h.u8(5) & 2) {  // the first page of a stream: its codec from the first packet
      const Stream n = stream_from(Bytes<40>(read, at + 27 + segments, end), serial);
      if (n.codec != Codec::other) {
        if (open > 0) p.sideBySide = true;
        ++open;
        ++p.audioStreams;
      }
      if (streams.size() < kMostStreams) {
        streams.push_back(n);
        s = streams.end() - 1;
      } else {
        s = streams.end();
      }
    }
    if (s != streams.end()) follow(*s, h, segments, open);
    at = end;
  }
  if (lost) return p;  // what follows cannot be told: no verdict either way
  if (open > 0) p.endMissing = true;
  // A count only for a file of one audio stream that ended.
  if (p.endMissing || p.audioStreams != 1 || streams.size() >= kMostStreams) return p;
  count_frames(p, streams);
  return p;
}

}  // namespace

Promise promise(const ReadAt& read, std::uint64_t size) {
  const Bytes<12> h(read, 0, size);
  if (h.is(0, "OggS")) return ogg(read, size);
  if ((h.is(0, "RIFF") || h.is(0, "RIFX")) && h.is(8, "WAVE")) {
    return wave_or_aiff(read, size, false, h.is(0, "RIFX"));
  }
  if (h.is(0, "FORM") && (h.is(8, "AIFF") || h.is(8, "AIFC"))) {
    return wave_or_aiff(read, size, true, true);
  }
  const std::uint64_t start = after_id3v2(read, size);
  if (Bytes<4>(read, start, size).is(0, "fLaC")) return flac(read, size, start);
  return mpeg(read, size, start);
}

Promise promise_of_descriptor(int fd) {
  common::platform::FileStatus st;
  if (!common::platform::status_of(fd, st) || st.type != common::platform::FileType::regular ||
      st.size == 0) {
    return {};
  }
  const ReadAt read = [fd](std::uint64_t offset, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::ptrdiff_t n = common::platform::read_at(fd, out.subspan(done), offset + done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
  return promise(read, st.size);
}

}  // namespace adptool::container
