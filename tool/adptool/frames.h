// MPEG audio and ADTS (AAC) frames, told from their headers: what decode looks for so that it
// does not take an MP3 or an AAC stream as coded bytes. These streams have no signature of
// their own, only a sync word at each frame, and a coded file is arbitrary bytes, so one
// header is not enough: a stream is taken as frames only where a second header, of the same
// stream, stands exactly where the first frame's length puts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace adptool::frames {

// The length in bytes of the MPEG audio frame (layer I, II or III; MPEG-1, 2 or 2.5) whose
// header `h` begins with, or nothing if it is no such header (no sync, a reserved version,
// layer, rate or emphasis, or a free or bad bitrate, whose length cannot be known).
std::optional<std::size_t> mpeg_frame(std::span<const std::byte> h);

// The same for an ADTS header: the frame length it states, at least its own header's.
std::optional<std::size_t> adts_frame(std::span<const std::byte> h);

// Whether `bytes` begin with two frames in a row of one MPEG audio or ADTS stream: a valid
// header, and another where its length says, that agrees with it on what a stream keeps
// (MPEG: version, layer and rate; ADTS: version, profile, rate and channels).
bool two_frames(std::span<const std::byte> bytes);

// The bytes an ID3v2 tag at the start of `head` (its first 10 bytes or more) takes, footer
// included, or 0 where `head` does not begin with one.
std::uint64_t id3v2_size(std::span<const std::byte> head);

// The most bytes two_frames looks at: the longest frame and a second header.
inline constexpr std::size_t kLongestLook = 8191 + 8;

}  // namespace adptool::frames
