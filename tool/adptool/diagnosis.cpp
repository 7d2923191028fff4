#include "diagnosis.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace adptool {

using adp::kHeaderBytes;
namespace wav = adp::wav;

std::string fixed_name(const std::string& source) {
  const std::size_t slash = source.rfind('/');
  const std::size_t dot = source.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? source.substr(0, dot) : source) + ".fixed.wav";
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
  if (adp::text::controls_escaped(s) != s) {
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

std::string with_commas(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Diagnosis diagnose(const wav::Info& info, std::uint64_t fileSize, const std::string& path,
                   bool goesOn) {
  Diagnosis d{adp::layout_for(fileSize), {}, {}};
  auto add = [&d](Problem p, std::string text) { d.findings.push_back({p, std::move(text)}); };
  bool resample = false;  // the samples must become 16-bit integers
  bool downmix = false;
  bool split = false;

  if (info.verdict != wav::Verdict::ok) {
    const bool notWave = info.verdict == wav::Verdict::notWave;
    add(notWave ? Problem::notWave : Problem::damaged,
        std::string(notWave ? "not a RIFF/WAVE file: " : "not a usable WAVE file: ") +
            info.problem + "; adpenc will code its bytes from byte " +
            std::to_string(kHeaderBytes) + " as samples");
  } else {
    const std::uint16_t format = info.format();
    if (info.dataOffset > kHeaderBytes) {
      const std::uint64_t extra = info.dataOffset - kHeaderBytes;
      add(Problem::dataOffset,
          "the audio data starts at byte " + std::to_string(info.dataOffset) + ", not " +
              std::to_string(kHeaderBytes) + ": adpenc will code the " + std::to_string(extra) +
              " header bytes from byte " + std::to_string(kHeaderBytes) + " on as " +
              std::to_string(extra / 2) + " samples of noise before the sound");
    } else if (info.dataOffset < kHeaderBytes) {
      add(Problem::dataOffset,
          "the audio data starts at byte " + std::to_string(info.dataOffset) + ", before byte " +
              std::to_string(kHeaderBytes) + ": adpenc will skip its first " +
              std::to_string(kHeaderBytes - info.dataOffset) + " bytes unread");
    }
    if (format != wav::kPcm || info.bits != 16) {
      const std::string what = format == wav::kPcm
                                   ? std::to_string(info.bits) + "-bit " +
                                         (info.bits <= 8 ? "unsigned integers" : "integers")
                                   : std::to_string(info.bits) + "-bit " + wav::format_name(format);
      add(Problem::sampleFormat, "the samples are " + what +
                                     ", not 16-bit integers: adpenc will read every two bytes as "
                                     "one 16-bit sample, which codes noise");
      resample = true;
    }
    if (info.channels > 1) {
      add(Problem::channels,
          std::to_string(info.channels) + " channels: adpenc codes one; " +
              (info.channels == 2
                   ? "its two alternating coder states will code the left and the right channel "
                     "separately, and a player will hear them interleaved as one channel at twice "
                     "the rate"
                   : "its two alternating coder states will code the interleaved channels as one, "
                     "which a player hears as noise"));
      downmix = true;
    }
    const std::uint64_t dataEnd = info.dataOffset + info.dataPresent;
    const std::uint64_t codedEnd = kHeaderBytes + d.layout.dataBytes;
    // The data runs on into the part of a stream that was not read.
    const bool dataGoesOn = goesOn && dataEnd >= fileSize;
    if (info.dataPresent < info.dataDeclared && !info.unsized() && !dataGoesOn) {
      add(Problem::truncated, "the file is truncated: its data chunk declares " +
                                  std::to_string(info.dataDeclared) + " bytes but holds " +
                                  std::to_string(info.dataPresent));
    }
    if (dataEnd > codedEnd && dataGoesOn) {
      add(Problem::beyondCap, "the audio data goes on past the " + with_commas(adp::kSourceCap) +
                                  " bytes that adpenc codes: the rest of the stream will be "
                                  "dropped");
      split = true;
    } else if (dataEnd > codedEnd) {
      const std::uint64_t dropped = dataEnd - codedEnd;
      char seconds[64];
      std::snprintf(
          seconds, sizeof seconds, "%.1f",
          static_cast<double>(dropped / std::max<std::uint16_t>(info.blockAlign, 1)) / info.rate);
      add(Problem::beyondCap, "the audio data is longer than the " + with_commas(adp::kSourceCap) +
                                  " bytes that adpenc codes: the last " + with_commas(dropped) +
                                  " bytes (" + seconds + " s) will be dropped");
      split = true;
    }
    if (codedEnd > dataEnd && fileSize > dataEnd) {
      const std::uint64_t after = std::min<std::uint64_t>(codedEnd, fileSize) -
                                  std::max<std::uint64_t>(dataEnd, kHeaderBytes);
      std::string names;
      std::uint64_t named = 0;
      for (const auto& c : info.chunks) {
        if (c.offset < dataEnd) continue;
        names += (names.empty() ? "'" : ", '") + adp::text::printable(c.id) + "'";
        ++named;
      }
      // Past the listed chunks, a count; past a walk that stopped, a lower bound.
      const std::uint64_t unnamed = info.afterData - std::min(named, info.afterData);
      const std::string count = (info.walkStopped ? "at least " : "") + with_commas(unnamed);
      std::string which;
      if (named > 0) {
        which = " (chunks " + names +
                (unnamed > 0 || info.walkStopped ? " and " + count + " more" : "") + ")";
      } else if (unnamed > 0 || info.walkStopped) {
        which = " (" + count + " chunks)";
      }
      add(Problem::afterData, std::to_string(after) + (after == 1 ? " byte" : " bytes") +
                                  " after the audio data" + which +
                                  " will be coded as samples of noise after the sound");
    }
  }
  if (d.findings.empty()) return d;

  const std::string out = fixed_name(path);
  if (info.verdict != wav::Verdict::ok) {
    // ffmpeg recognises most sound formats; -bitexact and no metadata keep its header to the
    // plain 44 bytes.
    d.fix = "ffmpeg -i " + shell_quote(path) +
            " -map_metadata -1 -fflags +bitexact -ac 1 -c:a pcm_s16le " + shell_quote(out);
  } else {
    // sox writes a plain 44-byte header for 16-bit mono and carries no metadata chunks over.
    d.fix = "sox " + shell_quote(path);
    if (resample) d.fix += " -b 16 -e signed-integer";
    if (downmix) d.fix += " -c 1";
    d.fix += ' ';
    d.fix += shell_quote(out);
    // Pieces of exactly what adpenc codes, named <out>001.wav, <out>002.wav, ...
    if (split) {
      d.fix += " trim 0 ";
      d.fix += std::to_string(adp::kSourceCap / 2);
      d.fix += "s : newfile : restart";
    }
  }
  return d;
}

}  // namespace adptool
