// check's diagnosis: what adpenc will make of a source, and the command that rewrites it for
// adpenc, decided apart from its printing so that each case can be tested as data.
#pragma once

#include <adp/file.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/wav.h"

namespace adptool {

// Ways in which adpenc would code a source wrongly.
enum class Problem {
  notWave,       // no RIFF/WAVE file at all
  damaged,       // RIFF/WAVE, but no usable fmt or data chunk
  dataOffset,    // the audio does not start at byte 44
  sampleFormat,  // samples other than 16-bit integers
  channels,      // more than one channel
  rate,          // a rate other than the player's
  truncated,     // the data chunk holds less than it declares
  beyondCap,     // audio beyond the bytes that adpenc codes
  afterData,     // bytes after the audio that adpenc would code as samples
};

struct Finding {
  Problem problem;
  std::string text;  // one sentence for the user
};

// What libsndfile, encode's reader, makes of the source: the fix depends on it, since the fix
// must give the samples that encode would code.
struct Sound {
  enum class Container {
    none,        // libsndfile does not read it
    wave,        // RIFF/WAVE
    rifx,        // big-endian WAVE, which ffmpeg misreads
    plain,       // AIFF, AU, FLAC, Wave64: sox reads these
    other,       // any other container libsndfile reads (CAF, Ogg, MP3, ...)
    ffmpegOnly,  // libsndfile does not read it, ffmpeg does (MP4, Matroska, ASF)
    soxOnly,     // libsndfile does not read it, sox does (big-endian extensible WAVE)
    rawOnly,     // none of them reads its header, ffmpeg reads its samples as raw (`raw`)
  };
  enum class Coding {
    pcm,        // integers
    floating,   // IEEE float
    companded,  // A-law, mu-law
    lossy,      // anything decoded by a codec (MP3, Vorbis, Opus, ADPCM, GSM, ...)
  };
  Container container = Container::none;
  std::string soxType;  // sox's name for the container (-t), where sox reads it
  Coding coding = Coding::pcm;
  unsigned bits = 0;  // of integer and float samples, as stored
  unsigned channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  std::string encoding;     // libsndfile's name for it, such as "MPEG Layer III"
  bool soxDecodes = false;  // lossy, but sox decodes it to the same samples (IMA, MS ADPCM)
  // Of a rawOnly file: where its samples are and how ffmpeg's raw reading names them.
  struct Raw {
    std::string format;        // ffmpeg's -f, such as "s32be"
    std::uint64_t offset = 0;  // of the first sample
    std::uint64_t frames = 0;  // in the data chunk
  } raw;
  bool readable() const {
    return container != Container::none && container != Container::ffmpegOnly &&
           container != Container::soxOnly && container != Container::rawOnly;
  }
};

struct Diagnosis {
  adp::Layout layout;             // what adpenc codes of a file of this length
  std::vector<Finding> findings;  // in the order the user should read them
  std::string fix;                // a command that rewrites the source for adpenc, if any finding
  std::string fixNote;  // with the fix: where its samples may not be encode's; without a fix, why
                        // there is none
};

// `info` is wav::parse of the file, `fileSize` its whole length, `path` its name as the user
// gave it (for the fix command). `goesOn`: the file is a stream that was read only as far as
// `fileSize` bytes, and it goes on past them. `sound`: what libsndfile reads of it;
// `playerRate`: the rate the coded stream will be played at, which the fix resamples to;
// `channel`: the channel the fix takes (from 1), or 0 to mix them as encode does; `out`: the
// name the fix writes, or "" for fixed_name(path).
Diagnosis diagnose(const common::wav::Info& info, std::uint64_t fileSize, const std::string& path,
                   bool goesOn = false, const Sound& sound = {}, std::uint32_t playerRate = 22050,
                   unsigned channel = 0, const std::string& out = "");

// What libsndfile refuses of a big-endian WAVE (RIFX) file whose first bytes are `head`: where
// sox reads it, a soxOnly Sound; where sox does not either (samples padded within their
// container, which sox refuses) but they are integers or floats of whole bytes, a rawOnly one
// with their place; else nothing.
std::optional<Sound> rifx_sound(std::span<const std::byte> head);

// The encoding a RIFF/WAVE fmt chunk names, such as "64-bit integer PCM" or "Vorbis".
std::string encoding_name(const common::wav::Info& info);

// Whether ffmpeg decodes the encoding that a RIFF/WAVE fmt chunk names (its Vorbis in WAVE it
// writes but cannot read back).
bool ffmpeg_decodes(const common::wav::Info& info);

// For a file that libsndfile refuses, whose first bytes are `head`: if it is a RIFF/WAVE file
// (or RF64) in an encoding that libsndfile does not read, "unsupported encoding: NAME" and a
// command that converts it, for the file `path`; else nothing.
std::optional<std::string> unsupported_encoding(std::span<const std::byte> head,
                                                const std::string& path);
// The same for an open file, read from its start with pread; `why` is replaced if it applies,
// and else refusal_advice is added to it.
void name_unsupported_encoding(int fd, const std::string& path, std::string& why);

// Whether a file named `path` whose first bytes are `head` looks like a coded file: named .dat,
// its first byte 0x77 (every coded stream's first two codes are 7).
bool looks_coded(std::span<const std::byte> head, const std::string& path);

// For a file that libsndfile refuses, whose first bytes are `head`: advice for the user in
// parentheses, or "". --raw is named only where the bytes are 16-bit mono PCM in a WAVE file
// whose header libsndfile refuses, which adpenc codes sensibly; a coded file and a container
// that ffmpeg reads are named as such.
std::string refusal_advice(std::span<const std::byte> head, const std::string& path);

// The name the fix writes to: the source's whole name plus ".fixed.wav", so that x.au and x.wav
// side by side get fixes of their own (x.au.fixed.wav, x.wav.fixed.wav).
std::string fixed_name(const std::string& source);

// Quotes a file name for a POSIX shell where it needs it.
std::string shell_quote(const std::string& s);

}  // namespace adptool
