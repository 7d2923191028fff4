// adptool decode: a coded file to a 16-bit mono sound file, to listen to it: WAVE, or any of
// the formats libsndfile writes that its name asks for.
#include <adp/decode.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "adptool/cli.h"
#include "adptool/guards.h"
#include "adptool/input.h"
#include "adptool/sound_file.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/wav.h"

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

// The same, as samples.
void decode_into(adp::Decoder& decoder, std::span<const std::byte> coded, std::int16_t* out) {
  std::int16_t levels[2 * kBlock];
  for (std::size_t k = 0; k < coded.size(); k += kBlock) {
    const auto block = coded.subspan(k, std::min(kBlock, coded.size() - k));
    const std::size_t n = adp::decode(
        decoder, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, levels);
    for (std::size_t i = 0; i < n; ++i) out[2 * k + i] = adp::sample_of(levels[i]);
  }
}

// What the output's name asks for: its format, as libsndfile names it (0 for decode's own
// WAVE writer), and how messages name it.
struct Format {
  int sndfile = 0;
  const char* name = "WAVE";
};

// The formats by extension, compared without regard to case. Only lossless ones hold the very
// samples; Ogg (Vorbis) is there to listen to.
std::optional<Format> format_of(const std::string& out) {
  struct Known {
    const char* extension;
    Format format;
  };
  static const Known known[] = {
      {"wav", {0, "WAVE"}},
      {"flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC"}},
      {"aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "AIFF"}},
      {"aif", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "AIFF"}},
      {"ogg", {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"}},
      {"au", {SF_FORMAT_AU | SF_FORMAT_PCM_16, "AU"}},
      {"caf", {SF_FORMAT_CAF | SF_FORMAT_PCM_16, "CAF"}},
  };
  const std::size_t slash = out.rfind('/');
  const std::size_t dot = out.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string extension = out.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Known& k : known) {
    if (extension == k.extension) return k.format;
  }
  return std::nullopt;
}

// The software tag decode puts in the formats that carry one (libsndfile adds its version).
constexpr const char* kSoftware = "adptool decode";

}  // namespace

// Decode's own output, so that writing over it loses nothing a decode cannot make again: a
// 16-bit mono file of a lossless format whose every sample is one that decoding makes
// (level * 128 - 32704: the low seven bits 1000000, which a recording has in one sample of
// 128 and silence in none), or an Ogg Vorbis file with decode's software tag.
bool made_by_decode(const std::string& path, std::uint64_t frames) {
  common::platform::FileStatus st;
  if (!common::platform::status_of(path, st) || st.type != common::platform::FileType::regular) {
    return false;  // a FIFO would wait
  }
  SF_INFO info{};
  SNDFILE* file = open_sound_named(path, info);
  if (!file) return false;
  bool made = false;
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
    const char* software = sf_get_string(file, SF_STR_SOFTWARE);
    made = software && std::strncmp(software, kSoftware, std::strlen(kSoftware)) == 0;
  } else if (info.channels == 1 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
    made = true;
    std::vector<short> samples(kSlice);
    for (std::uint64_t done = 0; done < frames;) {
      const auto want = static_cast<sf_count_t>(std::min<std::uint64_t>(kSlice, frames - done));
      const sf_count_t n = sf_read_short(file, samples.data(), want);
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
      for (sf_count_t i = 0; i < n && made; ++i) {
        made = (static_cast<std::uint16_t>(samples[static_cast<std::size_t>(i)]) & 0x7F) == 0x40;
      }
      if (!made) break;
    }
    made = made && sf_error(file) == SF_ERR_NO_ERROR;
  }
  sf_close(file);
  return made;
}

namespace {

// libsndfile writing through an Output: by position, as its headers are written last.
struct Sink {
  common::files::Output* out;
  sf_count_t at = 0;
  sf_count_t length = 0;
};

sf_count_t sink_length(void* user) {
  return static_cast<Sink*>(user)->length;
}

sf_count_t sink_seek(sf_count_t offset, int whence, void* user) {
  Sink& s = *static_cast<Sink*>(user);
  const sf_count_t from = whence == SEEK_CUR ? s.at : whence == SEEK_END ? s.length : 0;
  if (from + offset < 0) return -1;
  s.at = from + offset;
  return s.at;
}

sf_count_t sink_read(void*, sf_count_t, void*) {
  return 0;  // nothing is read back
}

sf_count_t sink_write(const void* bytes, sf_count_t n, void* user) {
  Sink& s = *static_cast<Sink*>(user);
  const auto* from = static_cast<const std::byte*>(bytes);
  if (!s.out->write_at(static_cast<std::uint64_t>(s.at), {from, static_cast<std::size_t>(n)})) {
    return 0;
  }
  s.at += n;
  s.length = std::max(s.length, s.at);
  return n;
}

sf_count_t sink_tell(void* user) {
  return static_cast<Sink*>(user)->at;
}

// The WAVE header for `coded` bytes of coded data; with no length, the RIFF and data sizes
// say 'unknown' (0xFFFFFFFF), as sox writes them where it cannot go back.
std::array<std::byte, common::wav::kCanonicalHeader> header_for(
    std::uint32_t rate, std::optional<std::uint64_t> coded) {
  auto header =
      common::wav::canonical_header(rate, static_cast<std::uint32_t>(4 * coded.value_or(0)));
  if (!coded) {
    for (const std::size_t at : {std::size_t{4}, std::size_t{40}}) {
      std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(at), 4, std::byte{0xFF});
    }
  }
  return header;
}

std::string too_long(const std::string& in, const Format& format) {
  return in + ": too long: its samples, more than " + std::to_string(2 * kMaxCoded) +
         ", do not fit in a" + (format.name[0] == 'A' ? "n " : " ") + format.name + " file";
}

// Whether a format's sizes are 32-bit, as WAVE's are.
bool sized_32(const Format& format) {
  const int major = format.sndfile & SF_FORMAT_TYPEMASK;
  return format.sndfile == 0 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU;
}

// What decode writes to: the output's format and whether it may be replaced, checked before
// any work. Names without one of the formats' extensions are usage errors, but for "-" and
// devices and pipes, which are written WAVE as a stream is.
Format output_format(const Args& args, const std::string& out) {
  if (out.empty()) {
    throw UsageError{"the output's name is empty: name a .wav file, or - for standard output",
                     args.command};
  }
  common::platform::FileStatus st;
  const bool exists = out != "-" && common::platform::status_of(out, st);
  if (out == "-" || (exists && st.type != common::platform::FileType::regular &&
                     st.type != common::platform::FileType::directory)) {
    return Format{};
  }
  const std::optional<Format> format = format_of(out);
  if (!format) {
    throw UsageError{common::text::printable(out) +
                         ": decode writes the format that the name's extension asks for: .wav, "
                         ".flac, .aiff, .ogg, .au or .caf (or - for WAVE on standard output)",
                     args.command};
  }
  return *format;
}

// Refuses, as usage errors, a source that looks like anything but a coded file (unless
// --force); false after reporting an output that decode did not write, which it replaces only
// with --force.
bool inputs_fit(const Args& args, const std::string& in, const std::string& out,
                const std::string& shown, const std::string& shownOut) {
  const bool force = args.has("--force");
  if (const std::string kind = force ? "" : plain_sound(in); kind == "sound") {
    throw UsageError{shown +
                         " is a sound file, not a coded one: the arguments look swapped "
                         "(decode IN.dat OUT.wav); --force decodes it anyway",
                     args.command};
  } else if (!kind.empty()) {
    throw UsageError{shown + " is " + kind +
                         ", not a coded file: decode reads the .dat files that encode and adpenc "
                         "write; --force decodes it anyway",
                     args.command};
  }
  common::platform::FileStatus st;
  if (!force && out != "-" && common::platform::status_of(out, st) &&
      st.type == common::platform::FileType::regular && !made_by_decode(out)) {
    error(shownOut + " exists, and decode did not write it: --force (-f) replaces it");
    return false;
  }
  return true;
}

// libsndfile's writer of `format` through `sink`, or null after reporting why not (the output
// then discarded).
SNDFILE* open_sound_writer(common::files::Output& file, Sink& sink, const Format& format,
                           std::uint32_t rate, const std::string& shownOut) {
  if (!file.positioned()) {
    file.discard();
    error(shownOut + ": " + format.name + " is written by position, not to a pipe: name a " +
          ".wav file or - for WAVE");
    return nullptr;
  }
  SF_VIRTUAL_IO io{sink_length, sink_seek, sink_read, sink_write, sink_tell};
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = format.sndfile;
  std::string refused;
  SNDFILE* sound = nullptr;
  {
    const std::lock_guard<std::mutex> lock(sndfile_lock());
    sound = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (!sound) refused = sf_strerror(nullptr);
  }
  if (!sound) {
    file.discard();
    error(shownOut + ": " + refused);
    return nullptr;
  }
  // The best Vorbis, where the samples cannot be the same.
  double quality = 1.0;
  sf_command(sound, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
  sf_set_string(sound, SF_STR_SOFTWARE, kSoftware);
  return sound;
}

// What decode_all did: the coded bytes it read and whether all it decoded was written; where
// it stopped before the end, why (for the user).
struct Decoded {
  std::uint64_t coded = 0;
  bool written = false;
  std::string failure;
};

// Decodes `reader` slice by slice into `file` (WAVE samples, after a header already written)
// or into `sound`, up to `length` coded bytes where it is known.
Decoded decode_all(common::files::Reader& reader, common::files::Output& file, SNDFILE* sound,
                   const Format& format, std::optional<std::uint64_t> length,
                   const std::string& shown, bool written) {
  const bool wave = sound == nullptr;
  std::vector<std::byte> slice(kSlice);
  std::vector<std::byte> samples(wave ? 4 * kSlice : 0);
  std::vector<std::int16_t> levels(wave ? 0 : 2 * kSlice);
  adp::Decoder decoder;
  Decoded d;
  d.written = written;
  try {
    while (d.written) {
      const std::size_t n = reader.read(d.coded, slice);
      if (n == 0) break;
      if (sized_32(format) && d.coded + n > kMaxCoded) {
        d.failure = too_long(shown, format);
        return d;
      }
      if (wave) {
        decode_into(decoder, std::span(slice).first(n), samples.data());
        d.written = file.write(std::span(samples).first(4 * n));
      } else {
        decode_into(decoder, std::span(slice).first(n), levels.data());
        const auto count = static_cast<sf_count_t>(2 * n);
        d.written = sf_write_short(sound, levels.data(), count) == count;
      }
      d.coded += n;
      if (n < slice.size() && !reader.positioned()) break;
      if (length && d.coded >= *length) break;
    }
  } catch (const common::files::ReadError& e) {
    d.failure = shown + ": " + e.reason();
  }
  return d;
}

// Decodes as it reads, a slice at a time, so that memory does not grow with the file. The
// WAVE header's lengths are those of a file's length, or, from a stream, written at the end
// where the output can go back to them and 'unknown' where it cannot; other formats are
// written by libsndfile, by position.
int run_decode(const Args& args) {
  const std::uint32_t rate = player_rate(args, false);
  const std::string& in = args.operands[0];
  const std::string& out = args.operands[1];
  refuse_own_input(args, {&in, 1}, {&out, 1});
  const Format format = output_format(args, out);
  const std::string shown = in == "-" ? "standard input" : common::text::printable(in);
  const std::string shownOut = out == "-" ? "standard output" : common::text::printable(out);
  if (!inputs_fit(args, in, out, shown, shownOut)) return 1;
  std::string why;
  const auto reader = common::files::Reader::open(in == "-" ? "/dev/stdin" : in, why);
  if (!reader) {
    error(shown + ": " + why);
    return 1;
  }
  std::optional<std::uint64_t> length;
  if (reader->positioned()) {
    if (sized_32(format) && reader->length() > kMaxCoded) {
      error(shown + ": too long: its " + std::to_string(2 * reader->length()) + " samples do not " +
            "fit in a" + (format.name[0] == 'A' ? "n " : " ") + format.name + " file");
      return 1;
    }
    length = reader->length();
  }
  int err = 0;
  const bool wave = format.sndfile == 0;
  const std::uint64_t size = wave && length ? common::wav::kCanonicalHeader + 4 * *length : 0;
  const std::unique_ptr<common::files::Output> file = common::files::Output::open(out, {size}, err);
  if (!file) {
    error(shownOut + ": " + common::files::reason(err));
    return 1;
  }
  Sink sink{file.get()};
  SNDFILE* sound = wave ? nullptr : open_sound_writer(*file, sink, format, rate, shownOut);
  if (!wave && !sound) return 1;
  const bool later = wave && !length && file->positioned();  // the real lengths, at the end
  const Decoded d = decode_all(*reader, *file, sound, format, length, shown,
                               !wave || file->write(header_for(rate, length)));
  const auto fail = [&](const std::string& what) {
    if (sound) sf_close(sound);
    file->discard();
    error(what);
    return 1;
  };
  if (!d.failure.empty()) return fail(d.failure);
  bool written = d.written;
  if (sound) {
    if (!written) {
      return fail(
          shownOut + ": " +
          (file->error() ? common::files::reason(file->error()) : std::string(sf_strerror(sound))));
    }
    const int closed = sf_close(sound);
    sound = nullptr;
    if (closed != 0) return fail(shownOut + ": " + sf_error_number(closed));
  }
  if (written && later) written = file->write_at(0, header_for(rate, d.coded));
  if (!written || !file->commit(err)) {
    error(shownOut + ": " + common::files::reason(err ? err : file->error() ? file->error() : EIO));
    return 1;
  }
  if (args.has("-v") && !args.has("-q")) {
    std::fprintf(stderr, "adptool: %s -> %s: %llu samples, %.3f s at %u Hz\n", shown.c_str(),
                 shownOut.c_str(), static_cast<unsigned long long>(2 * d.coded),
                 static_cast<double>(2 * d.coded) / rate, rate);
  }
  return 0;
}

}  // namespace

const Command kDecode{"decode",
                      run_decode,
                      "decode [OPTION]... IN.dat OUT.wav\n"
                      "decode [OPTION]... IN.dat OUT.flac|.aiff|.ogg|.au|.caf",
                      "decode a coded file into a WAVE file to listen to it (- for a pipe)",
                      {
                          {.name = "--rate",
                           .takesValue = true,
                           .invalid = invalid_rate,
                           .valueName = "HZ",
                           .help = "the rate the WAVE file states (default 22050)",
                           .completes = "8000 11025 16000 22050 32000 44100 48000"},
                          {.name = "--force",
                           .letter = 'f',
                           .help = "decode a sound file too; replace an OUT not from decode"},
                      },
                      2,
                      2,
                      {"@file.dat", "- @decoded"}};

}  // namespace adptool
