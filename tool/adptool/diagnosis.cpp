#include "adptool/diagnosis.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/platform.h"
#include "common/text.h"

namespace adptool {

using adp::kHeaderBytes;
namespace wav = common::wav;

std::string fixed_name(const std::string& source) {
  return source + ".fixed.wav";
}

namespace {

std::string hex_byte(unsigned b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("\\x") + kDigits[b >> 4] + kDigits[b & 15];
}

}  // namespace

std::string shell_quote(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyz"
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_./+-=:,@%") == std::string::npos;
  if (plain && s[0] != '-') return s;
  // A name with bytes that would act on the terminal (or are not UTF-8) is written in bash's
  // $'...' form, each such byte as \xHH: printed, it shows nothing raw, and pasted, it names
  // the same file.
  if (common::text::controls_escaped(s) != s) {
    std::string q = s[0] == '-' ? "./$'" : "$'";
    for (const char ch : s) {
      const auto b = static_cast<unsigned char>(ch);
      if (ch == '\'' || ch == '\\') {
        q += '\\';
        q += ch;
      } else {
        q += b >= 0x20 && b < 0x7F ? std::string(1, ch) : hex_byte(b);
      }
    }
    return q + "'";
  }
  std::string q = "'";
  for (const char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  if (!s.empty() && s[0] == '-') q.insert(0, "./");
  return q + "'";
}

namespace {

bool power_of_two(unsigned n) {
  return n != 0 && (n & (n - 1)) == 0;
}

// What reads the source besides libsndfile, as the fix chooses among them.
struct Readers {
  bool sox = false;
  bool ffmpeg = false;
  bool soxExact = false;  // sox's samples are encode's, before any resampling
};

Readers readers_of(const wav::Info& info, const Sound& s) {
  using C = Sound::Container;
  using K = Sound::Coding;
  const bool readable = s.readable();
  const bool riff = info.verdict == wav::Verdict::ok;
  // sox takes WAVE PCM only in whole bytes, not the odd widths, and no samples padded within
  // their container (an extensible fmt whose valid bits are fewer than its bits).
  const bool wholeBytes = !riff || info.format() != wav::kPcm || info.bits % 8 == 0;
  const bool padded = riff && info.tag == wav::kExtensible && info.validBits != info.bits;
  Readers r;
  r.sox = !s.soxType.empty() && !padded &&
          (s.container == C::soxOnly ||
           (readable && (s.coding != K::lossy || s.soxDecodes) &&
            (s.container == C::plain ||
             ((s.container == C::wave || s.container == C::rifx) && wholeBytes))));
  // ffmpeg misreads big-endian WAVE.
  r.ffmpeg = (readable && s.container != C::rifx) || s.container == C::ffmpegOnly ||
             (!readable && riff && ffmpeg_decodes(info));
  r.soxExact = s.coding == K::companded || (s.coding == K::pcm && s.bits <= 24) ||
               (s.coding == K::floating && s.bits == 32) || s.soxDecodes;
  return r;
}

// The fix's commands for one source, at its channels and rate.
struct FixCommands {
  const Sound& s;
  unsigned channels;
  std::uint32_t rate;
  std::uint32_t player;
  unsigned pick;
  bool split;
  std::string in;
  std::string out;
  // Neither program stops to ask: ffmpeg -n and sox --no-clobber with no terminal to ask on
  // refuse to replace a file that is there, and ffmpeg -nostdin leaves the terminal alone.
  std::string ffmpeg = "ffmpeg -nostdin -n";
  std::string sox = "sox --no-clobber";

  // Pieces of exactly what adpenc codes, named <out>001.wav, <out>002.wav, ...
  std::string pieces() const {
    return " trim 0 " + std::to_string(adp::kSourceCap / 2) + "s : newfile : restart";
  }

  // ffmpeg's work in floats, as encode does: the channels mixed or one taken, resampled with
  // libsoxr at encode's settings (28-bit precision), after `first` filters.
  std::string filters(const std::string& first, bool resample) const {
    std::string filter = first + "aformat=sample_fmts=flt";
    if (channels > 1 && pick) {
      filter += ",pan=mono|c0=c" + std::to_string(pick - 1);
    } else if (channels > 1) {
      char weight[32];
      std::snprintf(weight, sizeof weight, "%.9g", 1.0 / channels);
      filter += ",pan=mono|c0=";
      for (unsigned c = 0; c < channels; ++c) {
        if (c > 0) filter += '+';
        filter.append(weight).append("*c").append(std::to_string(c));
      }
    }
    if (resample) filter += ",aresample=" + std::to_string(player) + ":resampler=soxr:precision=28";
    // No metadata and bit-exact flags: a plain 44-byte header, at any source rate.
    return " -af " + shell_quote(filter) +
           " -c:a pcm_s16le -map_metadata -1 -fflags +bitexact -flags:a +bitexact" +
           (split ? " -f wav - | " + sox + " -t wav - " + out + pieces() : " " + out);
  }

  // The samples read where they are, as ffmpeg reads headerless ones, as far as the data chunk
  // goes.
  std::string raw() const {
    return ffmpeg + " -f " + s.raw.format + " -ar " + std::to_string(rate) + " -ac " +
           std::to_string(channels) + " -skip_initial_bytes " + std::to_string(s.raw.offset) +
           " -i " + in +
           filters(s.raw.frames ? "atrim=end_sample=" + std::to_string(s.raw.frames) + "," : "",
                   rate != player);
  }

  // sox writes a plain 44-byte header for 16-bit mono and carries no metadata chunks over.
  // The type named: sox goes by the name's extension otherwise.
  std::string sox_alone() const {
    std::string fix = sox + " -D -t " + s.soxType + " " + in;
    if (!(s.coding == Sound::Coding::pcm && s.bits == 16)) fix += " -b 16 -e signed-integer";
    if (channels > 1 && !pick) fix += " -c 1";
    fix += " " + out;
    if (channels > 1 && pick) fix += " remix " + std::to_string(pick);
    if (split) fix += pieces();
    // With no terminal on its input, sox refuses to replace a file instead of asking.
    return fix + " </dev/null";
  }

  // ffmpeg's conversion, of the source itself where it reads it; else sox unwraps it into a
  // plain WAVE file first, samples untouched. Where libsndfile tells no channel count, sox
  // mixes them on the way; what sox decodes as libsndfile does, it passes on as 16-bit
  // integers.
  std::string through_ffmpeg(bool ffmpegReads) const {
    const char* unwrap = !channels      ? "-e float -c 1 "
                         : s.soxDecodes ? "-e signed-integer -b 16 "
                                        : "";
    const std::string fix =
        ffmpegReads && !s.soxDecodes
            ? ffmpeg + " -i " + in
            : "sox -D -t " + s.soxType + " " + in + " -t wav " + unwrap + "- | " + ffmpeg + " -i -";
    return fix + filters("", rate != player || !s.readable());
  }
};

// Where ffmpeg's samples may not be encode's, or "".
std::string ffmpeg_note(const Sound& s, unsigned channels, unsigned pick) {
  if (!s.readable())
    return "adptool encode cannot read it (libsndfile does not); ffmpeg decodes it";
  if (s.coding == Sound::Coding::lossy && !s.soxDecodes) {
    return "ffmpeg decodes " + s.encoding +
           " with a decoder of its own: the fixed file's samples may differ slightly from those "
           "that adptool encode codes";
  }
  if (!power_of_two(channels) && !pick) {
    return "ffmpeg mixes the " + std::to_string(channels) +
           " channels with other roundings than adptool encode: a sample may differ by one step";
  }
  return "";
}

// Writes the fix into `d`. The fixed file must hold the samples that encode codes: libsndfile's
// reading as floats, the channels averaged, libsoxr's very-high-quality resampling, rounding to
// the nearest (ties to even). The coder looks at a sample's top 9 bits only ((s + 32768) >> 7),
// so a tie rounded up instead of to even (sox's rounding, ffmpeg's integer mixing) never changes
// a code: the two neighbours of a tie differ in their lowest bit only. sox is exact where no
// resampling is needed and the samples fit a float exactly (integers of up to 24 bits, 32-bit
// floats); else ffmpeg does the work in floats, as encode does, resampling with libsoxr at
// encode's settings (28-bit precision).
void plan_fix(Diagnosis& d, const wav::Info& info, const Sound& s, const std::string& path,
              std::uint32_t player, unsigned pick, bool split, const std::string& output) {
  const bool readable = s.readable();
  const bool riff = info.verdict == wav::Verdict::ok;
  const bool ownHeader = readable || s.container == Sound::Container::rawOnly;
  const FixCommands fix{.s = s,
                        .channels = ownHeader ? s.channels : info.channels,
                        .rate = ownHeader ? s.rate : info.rate,
                        .player = player,
                        .pick = pick,
                        .split = split,
                        .in = shell_quote(path),
                        .out = shell_quote(output)};
  const Readers can = readers_of(info, s);
  if (s.container == Sound::Container::rawOnly) {
    d.fix = fix.raw();
    d.fixNote =
        "adptool encode cannot read it (neither libsndfile nor sox reads its header); "
        "ffmpeg reads its samples from byte " +
        std::to_string(s.raw.offset) + " on as headerless " + s.raw.format;
  } else if (readable && fix.rate == player && can.sox && can.soxExact) {
    d.fix = fix.sox_alone();
  } else if ((can.ffmpeg && !s.soxDecodes) || can.sox) {
    d.fix = fix.through_ffmpeg(can.ffmpeg);
    d.fixNote = ffmpeg_note(s, fix.channels, pick);
  } else if (riff && info.format() == wav::kPcm && !ffmpeg_decodes(info)) {
    d.fixNote = "neither sox nor ffmpeg reads " + std::to_string(info.bits) +
                "-bit integers (ffmpeg reads samples of 1, 2, 3, 4 or 8 bytes)";
  } else {
    d.fixNote = riff || readable ? "neither sox nor ffmpeg reads this encoding"
                                 : "neither sox nor ffmpeg reads it as sound";
  }
}

}  // namespace

std::string encoding_name(const wav::Info& info) {
  const std::uint16_t tag = info.format();
  const std::string bits = std::to_string(info.validBits ? info.validBits : info.bits) + "-bit ";
  switch (tag) {
    case wav::kPcm:
      return bits + (info.bits <= 8 ? "unsigned integer PCM" : "integer PCM");
    case wav::kFloat:
      return bits + "float";
    case wav::kAlaw:
      return "A-law";
    case wav::kMulaw:
      return "mu-law";
    case 0x0002:
      return "Microsoft ADPCM";
    case 0x0011:
      return "IMA ADPCM";
    case 0x0031:
      return "GSM 6.10";
    case 0x0040:
      return "G.721 ADPCM";
    case 0x0045:
      return "G.726 ADPCM";
    case 0x0050:
      return "MPEG audio";
    case 0x0055:
      return "MP3";
    case 0x00FF:
    case 0x1610:
      return "AAC";
    case 0x0160:
    case 0x0161:
    case 0x0162:
    case 0x0163:
      return "Windows Media Audio";
    case 0x2000:
      return "AC-3";
    case 0x2001:
      return "DTS";
    case 0x566F:
    case 0x674F:
    case 0x6750:
    case 0x6751:
    case 0x676F:
    case 0x6770:
    case 0x6771:
      return "Vorbis";
    case 0x704F:
      return "Opus";
    case 0xF1AC:
      return "FLAC";
    default: {
      char t[32];
      std::snprintf(t, sizeof t, "format tag 0x%04X", tag);
      return t;
    }
  }
}

bool ffmpeg_decodes(const wav::Info& info) {
  switch (info.format()) {
    case wav::kPcm: {
      // Its WAVE reader takes a sample of 1, 2, 3, 4 or 8 bytes ("Decoder (codec none) not
      // found" for 36, 45 or 53 bits, which take 5, 6 and 7).
      const unsigned bytes = (info.bits + 7u) / 8u;
      return info.bits >= 1 && (bytes <= 4 || bytes == 8);
    }
    case wav::kFloat:
      return info.bits == 32 || info.bits == 64;
    case 0x0050:  // MPEG audio
    case 0x00FF:  // AAC
    case 0x1610:
    case 0x0160:  // Windows Media Audio
    case 0x0161:
    case 0x0162:
    case 0x2000:  // AC-3
    case 0x2001:  // DTS
      return true;
    default:
      return false;
  }
}

std::optional<std::string> unsupported_encoding(std::span<const std::byte> head,
                                                const std::string& path) {
  const wav::Info info = wav::parse(head, 1000);
  // Only a fmt chunk that was read tells the encoding.
  if (info.tag == 0 && info.bits == 0) return std::nullopt;
  const std::uint16_t tag = info.format();
  // What libsndfile reads: a refusal of these has another reason.
  const bool known = (tag == wav::kPcm && info.bits >= 1 && info.bits <= 32) ||
                     (tag == wav::kFloat && (info.bits == 32 || info.bits == 64)) ||
                     tag == wav::kAlaw || tag == wav::kMulaw || tag == 0x0002 || tag == 0x0011 ||
                     tag == 0x0031 || tag == 0x0040 || tag == 0x0055;
  if (known) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  const std::string out = (hasExtension ? path.substr(0, dot) : path) + ".pcm.wav";
  const std::string said = "unsupported encoding: " + encoding_name(info);
  if (!ffmpeg_decodes(info)) return said + " (neither libsndfile nor sox nor ffmpeg reads it)";
  return said + " (libsndfile cannot read it); ffmpeg converts it to one that it reads: " +
         "ffmpeg -nostdin -n -i " + shell_quote(path) + " -c:a pcm_f32le -map_metadata -1 " +
         shell_quote(out);
}

void name_unsupported_encoding(int fd, const std::string& path, std::string& why) {
  if (why.rfind("not a sound file: libsndfile", 0) != 0) return;
  // The fmt chunk comes early: behind at most a few chunks of metadata.
  std::vector<std::byte> head(1 << 16);
  std::size_t got = 0;
  while (got < head.size()) {
    const std::ptrdiff_t n = common::platform::read_at(fd, std::span(head).subspan(got), got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  if (auto named = unsupported_encoding(head, path)) {
    why = std::move(*named);
  } else {
    why += refusal_advice(head, path);
  }
}

bool looks_coded(std::span<const std::byte> head, const std::string& path) {
  const bool dat = path.size() > 4 && (path.ends_with(".dat") || path.ends_with(".DAT"));
  return dat && !head.empty() && head[0] == std::byte{0x77};
}

std::string refusal_advice(std::span<const std::byte> head, const std::string& path) {
  const auto starts = [&](std::size_t at, std::string_view sig) {
    return head.size() >= at + sig.size() &&
           std::memcmp(head.data() + at, sig.data(), sig.size()) == 0;
  };
  if (looks_coded(head, path)) {
    return " (it looks like a coded file, not a source: adptool decode makes a WAVE file of it)";
  }
  const char* container = starts(4, "ftyp")               ? "an MP4 file"
                          : starts(0, "\x1a\x45\xdf\xa3") ? "a Matroska or WebM file"
                          : starts(0, "\x30\x26\xb2\x75") ? "an ASF (Windows Media) file"
                                                          : nullptr;
  if (container) {
    return std::string(" (") + container +
           ", which ffmpeg reads: adptool check prints a command that converts it)";
  }
  const wav::Info info = wav::parse(head, 1000);
  if (starts(0, "RIFF") && info.format() == wav::kPcm && info.bits == 16 && info.channels == 1) {
    return " (--raw reads it as adpenc does)";
  }
  return "";
}

std::optional<Sound> rifx_sound(std::span<const std::byte> head) {
  const auto at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(head[i]); };
  const auto be = [&](std::size_t i, int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | at(i + static_cast<std::size_t>(k));
    return v;
  };
  const auto is = [&](std::size_t i, const char* id) {
    return i + 4 <= head.size() && std::memcmp(head.data() + i, id, 4) == 0;
  };
  if (!is(0, "RIFX") || !is(8, "WAVE")) return std::nullopt;
  std::uint32_t tag = 0, rate = 0, bits = 0, valid = 0, channels = 0, align = 0;
  bool haveFmt = false;
  for (std::size_t i = 12; i + 8 <= head.size();) {
    const std::uint32_t size = be(i + 4, 4);
    if (is(i, "fmt ") && size >= 16 && i + 8 + 16 <= head.size()) {
      tag = be(i + 8, 2);
      channels = be(i + 10, 2);
      rate = be(i + 12, 4);
      align = be(i + 20, 2);
      bits = valid = be(i + 22, 2);
      // sox reads an extensible fmt's fields in the file's byte order, the sub-format's tag too.
      if (tag == wav::kExtensible && size >= 40 && i + 8 + 26 <= head.size()) {
        valid = be(i + 26, 2);
        tag = be(i + 32, 2);
      }
      haveFmt = true;
    } else if (is(i, "data")) {
      if (!haveFmt || channels == 0 || rate == 0) return std::nullopt;
      Sound s;
      s.channels = channels;
      s.rate = rate;
      s.bits = bits;
      const bool pcm = tag == wav::kPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool floats = tag == wav::kFloat && (bits == 32 || bits == 64);
      if (!pcm && !floats) return std::nullopt;
      s.coding = pcm ? Sound::Coding::pcm : Sound::Coding::floating;
      if (valid == bits) {
        // sox reads it: it unwraps and mixes it on the way, as for any it reads.
        s.container = Sound::Container::soxOnly;
        s.soxType = "wav";
        s.channels = 0;
        s.rate = 0;
        return s;
      }
      if (align != channels * bits / 8) return std::nullopt;
      s.container = Sound::Container::rawOnly;
      s.raw.format = floats      ? (bits == 32 ? "f32be" : "f64be")
                     : bits == 8 ? "u8"
                                 : "s" + std::to_string(bits) + "be";
      s.raw.offset = i + 8;
      s.raw.frames = size == wav::kUnsized ? 0 : size / align;
      return s;
    }
    i += 8 + std::uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

namespace {

void add_finding(Diagnosis& d, Problem p, std::string text) {
  d.findings.push_back({p, std::move(text)});
}

// What the fmt chunk and the data chunk's place say of a WAVE file that was parsed whole.
void format_findings(Diagnosis& d, const wav::Info& info, std::uint32_t playerRate) {
  const std::uint16_t format = info.format();
  if (info.dataOffset > kHeaderBytes) {
    const std::uint64_t extra = info.dataOffset - kHeaderBytes;
    add_finding(d, Problem::dataOffset,
                "the audio data starts at byte " + std::to_string(info.dataOffset) + ", not " +
                    std::to_string(kHeaderBytes) + ": adpenc will code the " +
                    std::to_string(extra) + " header bytes from byte " +
                    std::to_string(kHeaderBytes) + " on as " + std::to_string(extra / 2) +
                    " samples of noise before the sound");
  } else if (info.dataOffset < kHeaderBytes) {
    add_finding(d, Problem::dataOffset,
                "the audio data starts at byte " + std::to_string(info.dataOffset) +
                    ", before byte " + std::to_string(kHeaderBytes) +
                    ": adpenc will skip its first " +
                    std::to_string(kHeaderBytes - info.dataOffset) + " bytes unread");
  }
  if (format != wav::kPcm || info.bits != 16) {
    const std::string what =
        format == wav::kPcm ? std::to_string(info.bits) + "-bit " +
                                  (info.bits <= 8 ? "unsigned integers" : "integers")
        : format == wav::kFloat ? std::to_string(info.bits) + "-bit " + wav::format_name(format)
                                : encoding_name(info);
    add_finding(d, Problem::sampleFormat,
                "the samples are " + what +
                    ", not 16-bit integers: adpenc will read every two bytes as one 16-bit "
                    "sample, which codes noise");
  }
  if (info.channels > 1) {
    add_finding(
        d, Problem::channels,
        std::to_string(info.channels) + " channels: adpenc codes one; " +
            (info.channels == 2
                 ? "its two alternating coder states will code the left and the right channel "
                   "separately, and a player will hear them interleaved as one channel at twice "
                   "the rate"
                 : "its two alternating coder states will code the interleaved channels as one, "
                   "which a player hears as noise"));
  }
  if (info.rate != playerRate) {
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.2f", static_cast<double>(playerRate) / info.rate);
    add_finding(d, Problem::rate,
                "the sound is at " + std::to_string(info.rate) + " Hz, the player plays " +
                    std::to_string(playerRate) + " Hz: what adpenc codes will play at " + speed +
                    " times its speed");
  }
}

// The chunks from `dataEnd` on, as " (chunks 'LIST', 'id3 ' and 3 more)" or " (5 chunks)", or
// "" for none.
std::string chunks_after(const wav::Info& info, std::uint64_t dataEnd) {
  std::string names;
  std::uint64_t named = 0;
  for (const auto& c : info.chunks) {
    if (c.offset < dataEnd) continue;
    names += (names.empty() ? "'" : ", '") + common::text::printable(c.id) + "'";
    ++named;
  }
  // Past the listed chunks, a count; past a walk that stopped, a lower bound.
  const std::uint64_t unnamed = info.afterData - std::min(named, info.afterData);
  const std::string count =
      (info.walkStopped ? "at least " : "") + common::text::with_commas(unnamed);
  if (named > 0) {
    return " (chunks " + names +
           (unnamed > 0 || info.walkStopped ? " and " + count + " more" : "") + ")";
  }
  if (unnamed > 0 || info.walkStopped) return " (" + count + " chunks)";
  return "";
}

// Where the audio data ends against what adpenc codes of a file of `fileSize` bytes (`goesOn`:
// a stream read that far that goes on). True where the audio goes on past the bytes coded, so
// that the fix cuts it into pieces.
bool extent_findings(Diagnosis& d, const wav::Info& info, std::uint64_t fileSize, bool goesOn) {
  bool split = false;
  const std::uint64_t dataEnd = info.dataOffset + info.dataPresent;
  const std::uint64_t codedEnd = kHeaderBytes + d.layout.dataBytes;
  // The data runs on into the part of a stream that was not read.
  const bool dataGoesOn = goesOn && dataEnd >= fileSize;
  if (info.dataPresent < info.dataDeclared && !info.unsized() && !dataGoesOn) {
    add_finding(d, Problem::truncated,
                "the file is truncated: its data chunk declares " +
                    std::to_string(info.dataDeclared) + " bytes but holds " +
                    std::to_string(info.dataPresent));
  }
  if (dataEnd > codedEnd && dataGoesOn) {
    add_finding(d, Problem::beyondCap,
                "the audio data goes on past the " + common::text::with_commas(adp::kSourceCap) +
                    " bytes that adpenc codes: the rest of the stream will be dropped");
    split = true;
  } else if (dataEnd > codedEnd) {
    const std::uint64_t dropped = dataEnd - codedEnd;
    char seconds[64];
    std::snprintf(
        seconds, sizeof seconds, "%.1f",
        static_cast<double>(dropped / std::max<std::uint16_t>(info.blockAlign, 1)) / info.rate);
    add_finding(d, Problem::beyondCap,
                "the audio data is longer than the " + common::text::with_commas(adp::kSourceCap) +
                    " bytes that adpenc codes: the last " + common::text::with_commas(dropped) +
                    " bytes (" + seconds + " s) will be dropped");
    split = true;
  }
  if (codedEnd > dataEnd && fileSize > dataEnd) {
    const std::uint64_t after = std::min<std::uint64_t>(codedEnd, fileSize) -
                                std::max<std::uint64_t>(dataEnd, kHeaderBytes);
    add_finding(d, Problem::afterData,
                std::to_string(after) + (after == 1 ? " byte" : " bytes") +
                    " after the audio data" + chunks_after(info, dataEnd) +
                    " will be coded as samples of noise after the sound");
  }
  return split;
}

}  // namespace

Diagnosis diagnose(const wav::Info& info, std::uint64_t fileSize, const std::string& path,
                   bool goesOn, const Sound& sound, std::uint32_t playerRate, unsigned channel,
                   const std::string& out) {
  Diagnosis d{adp::layout_for(fileSize), {}, {}, {}};
  bool split = false;
  if (info.verdict != wav::Verdict::ok) {
    const bool notWave = info.verdict == wav::Verdict::notWave;
    add_finding(d, notWave ? Problem::notWave : Problem::damaged,
                std::string(notWave ? "not a RIFF/WAVE file: " : "not a usable WAVE file: ") +
                    info.problem + "; adpenc will code its bytes from byte " +
                    std::to_string(kHeaderBytes) + " as samples");
  } else {
    format_findings(d, info, playerRate);
    split = extent_findings(d, info, fileSize, goesOn);
  }
  if (d.findings.empty()) return d;

  if (sound.readable()) {
    // The pieces are of what encode codes: the samples at the player's rate.
    const double converted = static_cast<double>(sound.frames) * playerRate / sound.rate;
    split = converted > static_cast<double>(adp::kSourceCap / 2);
  }
  plan_fix(d, info, sound, path, playerRate, channel, split, out.empty() ? fixed_name(path) : out);
  return d;
}

}  // namespace adptool
