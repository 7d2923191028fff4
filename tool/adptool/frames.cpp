#include "adptool/frames.h"

namespace adptool::frames {

namespace {

unsigned at(std::span<const std::byte> h, std::size_t i) {
  return std::to_integer<unsigned>(h[i]);
}

// Bitrates in kbit/s by bitrate index 1..14: MPEG-1 layers I, II, III; MPEG-2 and 2.5 layer
// I, then layers II and III.
constexpr unsigned kBitrates[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Sampling rates by version (0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1) and rate index 0..2.
constexpr unsigned kRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// What every frame of one MPEG stream keeps: version, layer and rate.
unsigned mpeg_stream(std::span<const std::byte> h) {
  return (at(h, 1) & 0x1E) << 8 | (at(h, 2) & 0x0C);
}

// What every ADTS frame of one stream keeps: version, layer, profile, rate and channels.
unsigned adts_stream(std::span<const std::byte> h) {
  return (at(h, 1) & 0x0E) << 16 | (at(h, 2) & 0xFD) << 8 | (at(h, 3) & 0xC0);
}

}  // namespace

std::optional<std::size_t> mpeg_frame(std::span<const std::byte> h) {
  if (h.size() < 4 || at(h, 0) != 0xFF || (at(h, 1) & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = at(h, 1) >> 3 & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const unsigned layer = at(h, 1) >> 1 & 3;    // 0: reserved, 1: III, 2: II, 3: I
  const unsigned bitrate = at(h, 2) >> 4;      // 0: free, 15: bad
  const unsigned rate = at(h, 2) >> 2 & 3;     // 3: reserved
  const unsigned padding = at(h, 2) >> 1 & 1;
  const unsigned emphasis = at(h, 3) & 3;  // 2: reserved
  if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3 || emphasis == 2) {
    return std::nullopt;
  }
  const bool one = version == 3;
  const unsigned table = one ? 3 - layer : layer == 3 ? 3 : 4;
  const unsigned long bps = kBitrates[table][bitrate - 1] * 1000ul;
  const unsigned hz = kRates[version][rate];
  if (layer == 3) return (12 * bps / hz + padding) * 4;
  // Layer III of MPEG-2 and 2.5 has half the samples a frame, so half the bytes.
  const unsigned long per = layer == 1 && !one ? 72 : 144;
  return per * bps / hz + padding;
}

std::optional<std::size_t> adts_frame(std::span<const std::byte> h) {
  if (h.size() < 7 || at(h, 0) != 0xFF || (at(h, 1) & 0xF6) != 0xF0) return std::nullopt;
  const unsigned rate = at(h, 2) >> 2 & 0xF;  // 13 to 15 reserved
  const std::size_t length = (at(h, 3) & 3) << 11 | at(h, 4) << 3 | at(h, 5) >> 5;
  const std::size_t header = at(h, 1) & 1 ? 7 : 9;  // 9 with a CRC
  if (rate > 12 || length < header) return std::nullopt;
  return length;
}

bool two_frames(std::span<const std::byte> bytes) {
  if (const auto n = mpeg_frame(bytes); n && *n + 4 <= bytes.size()) {
    const auto next = bytes.subspan(*n);
    if (mpeg_frame(next) && mpeg_stream(next) == mpeg_stream(bytes)) return true;
  }
  if (const auto n = adts_frame(bytes); n && *n + 7 <= bytes.size()) {
    const auto next = bytes.subspan(*n);
    if (adts_frame(next) && adts_stream(next) == adts_stream(bytes)) return true;
  }
  return false;
}

std::uint64_t id3v2_size(std::span<const std::byte> head) {
  if (head.size() < 10 || at(head, 0) != 'I' || at(head, 1) != 'D' || at(head, 2) != '3' ||
      at(head, 3) == 0xFF || at(head, 4) == 0xFF) {
    return 0;
  }
  std::uint64_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (at(head, i) & 0x80) return 0;  // sizes are 7 bits a byte
    size = size << 7 | at(head, i);
  }
  const bool footer = at(head, 5) & 0x10;
  return 10 + size + (footer ? 10 : 0);
}

}  // namespace adptool::frames
