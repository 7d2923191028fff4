// check's diagnosis as data: which problems each kind of source has, and the fix offered.
#include "adptool/diagnosis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using adptool::Problem;
namespace wav = common::wav;

// A plain 16-bit mono file of `dataBytes` bytes of samples, as wav::parse describes it.
wav::Info plain(std::uint32_t dataBytes) {
  wav::Info i;
  i.verdict = wav::Verdict::ok;
  i.tag = i.subtag = wav::kPcm;
  i.channels = 1;
  i.rate = 22050;
  i.blockAlign = 2;
  i.bits = i.validBits = 16;
  i.dataOffset = 44;
  i.dataDeclared = dataBytes;
  i.dataPresent = dataBytes;
  i.chunks = {{"fmt ", 12, 16}, {"data", 36, dataBytes}};
  return i;
}

// What libsndfile reads of a WAVE file that `info` describes.
adptool::Sound read_as(const wav::Info& i) {
  adptool::Sound s;
  s.container = adptool::Sound::Container::wave;
  s.soxType = "wav";
  s.coding =
      i.format() == wav::kFloat ? adptool::Sound::Coding::floating : adptool::Sound::Coding::pcm;
  s.bits = i.bits;
  s.channels = i.channels;
  s.rate = i.rate;
  s.frames = i.dataPresent / i.blockAlign;
  return s;
}

struct Case {
  const char* name;
  wav::Info info;
  std::uint64_t fileSize;
  std::vector<Problem> want;
  const char* fixStart;  // the fix begins with this, or "" for no fix
};

TEST(Diagnosis, FindsWhatAdpencWouldCodeWrongly) {
  auto with = [](wav::Info i, auto change) {
    change(i);
    return i;
  };
  const wav::Info ok = plain(6000);
  const Case cases[] = {
      // Nothing to say about a plain file.
      {"plain", ok, 6044, {}, ""},
      // A LIST chunk before the data shifts the audio.
      {"shifted",
       with(ok, [](wav::Info& i) { i.dataOffset = 78; }),
       6078,
       {Problem::dataOffset},
       "sox --no-clobber -D -t wav src.wav src.wav.fixed.wav </dev/null"},
      // Audio starting before byte 44 loses its first bytes.
      {"early",
       with(ok, [](wav::Info& i) { i.dataOffset = 40; }),
       6040,
       {Problem::dataOffset},
       "sox --no-clobber -D -t wav src.wav src.wav.fixed.wav </dev/null"},
      // 24-bit stereo: both the format and the channels, and one fix for both.
      {"24-bit stereo",
       with(ok,
            [](wav::Info& i) {
              i.bits = i.validBits = 24;
              i.channels = 2;
              i.blockAlign = 6;
            }),
       6044,
       {Problem::sampleFormat, Problem::channels},
       "sox --no-clobber -D -t wav src.wav -b 16 -e signed-integer -c 1 src.wav.fixed.wav "
       "</dev/null"},
      // Float samples.
      {"float",
       with(ok,
            [](wav::Info& i) {
              i.tag = i.subtag = wav::kFloat;
              i.bits = i.validBits = 32;
              i.blockAlign = 4;
            }),
       6044,
       {Problem::sampleFormat},
       "sox --no-clobber -D -t wav src.wav -b 16"},
      // A data chunk that declares more than the file holds.
      {"truncated",
       with(ok, [](wav::Info& i) { i.dataPresent = 5000; }),
       5044,
       {Problem::truncated},
       "sox --no-clobber -D "},
      // A pipe's "unknown" size is no truncation.
      {"unsized",
       with(ok,
            [](wav::Info& i) {
              i.dataDeclared = wav::kUnsized;
              i.dataPresent = 5000;
            }),
       5044,
       {},
       ""},
      // A chunk after the data is coded as noise.
      {"trailing chunk",
       with(ok,
            [](wav::Info& i) {
              i.chunks.push_back({"LIST", 6044, 26});
            }),
       6078,
       {Problem::afterData},
       "sox --no-clobber -D "},
      // Longer than adpenc's cap: split into pieces of exactly what it codes.
      {"too long",
       with(ok,
            [](wav::Info& i) {
              i.dataDeclared = static_cast<std::uint32_t>(adp::kSourceCap + 44'100);
              i.dataPresent = adp::kSourceCap + 44'100;
            }),
       44 + adp::kSourceCap + 44'100,
       {Problem::beyondCap},
       "sox --no-clobber -D -t wav src.wav src.wav.fixed.wav trim 0 104857600s : newfile : restart "
       "</dev/null"},
      // 32-bit integers do not fit a float, as libsndfile reads them: ffmpeg rounds the same.
      {"32-bit",
       with(ok,
            [](wav::Info& i) {
              i.bits = i.validBits = 32;
              i.blockAlign = 4;
            }),
       6044,
       {Problem::sampleFormat},
       "ffmpeg -nostdin -n -i src.wav -af aformat=sample_fmts=flt -c:a pcm_s16le "},
      // Another rate: ffmpeg resamples as encode does, in floats, the channels mixed first.
      {"44.1 kHz stereo",
       with(ok,
            [](wav::Info& i) {
              i.rate = 44100;
              i.channels = 2;
              i.blockAlign = 4;
            }),
       6044,
       {Problem::channels, Problem::rate},
       "ffmpeg -nostdin -n -i src.wav -af 'aformat=sample_fmts=flt,pan=mono|c0=0.5*c0+0.5*c1,"
       "aresample=22050:resampler=soxr:precision=28' -c:a pcm_s16le -map_metadata -1 "
       "-fflags +bitexact -flags:a +bitexact src.wav.fixed.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const adptool::Diagnosis d =
        adptool::diagnose(c.info, c.fileSize, "src.wav", false, read_as(c.info));
    std::vector<Problem> got;
    for (const auto& f : d.findings) got.push_back(f.problem);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(d.layout.fileBytes, adp::layout_for(c.fileSize).fileBytes);
    if (*c.fixStart == '\0') {
      EXPECT_EQ(d.fix, "");
    } else {
      EXPECT_EQ(d.fix.rfind(c.fixStart, 0), 0u) << d.fix;
    }
  }
}

// Which tool the fix names, by what reads the source: sox where it reads it and no resampling is
// needed, ffmpeg where only ffmpeg does or the rate changes, both where only sox reads it and
// the rate changes, neither for what no tool reads.
TEST(Diagnosis, NamesAToolThatReadsTheSource) {
  using C = adptool::Sound::Container;
  using K = adptool::Sound::Coding;
  auto sound = [](C container, const char* soxType, K coding, unsigned channels,
                  std::uint32_t rate) {
    adptool::Sound s;
    s.container = container;
    s.soxType = soxType;
    s.coding = coding;
    s.bits = coding == K::lossy ? 0 : 16;
    s.channels = channels;
    s.rate = rate;
    s.frames = 1000;
    s.encoding = coding == K::lossy ? "MPEG Layer III" : "Signed 16 bit PCM";
    return s;
  };
  wav::Info vorbis = plain(6000);
  vorbis.tag = vorbis.subtag = 0x566F;
  wav::Info s64 = plain(6000);
  s64.bits = s64.validBits = 64;
  s64.blockAlign = 8;
  const struct {
    const char* name;
    wav::Info info;
    adptool::Sound sound;
    const char* fix;      // the whole command, or "" for none
    const char* noteHas;  // in the fix's note, or "" for no note
  } cases[] = {
      {"RIFX at the player's rate", wav::Info{}, sound(C::rifx, "wav", K::pcm, 1, 22050),
       "sox --no-clobber -D -t wav src.wav src.wav.fixed.wav </dev/null", ""},
      {"RIFX at 44.1 kHz: sox unwraps, ffmpeg resamples", wav::Info{},
       sound(C::rifx, "wav", K::pcm, 2, 44100),
       "sox -D -t wav src.wav -t wav - | ffmpeg -nostdin -n -i - -af 'aformat=sample_fmts=flt,"
       "pan=mono|c0=0.5*c0+0.5*c1,aresample=22050:resampler=soxr:precision=28' -c:a pcm_s16le "
       "-map_metadata -1 -fflags +bitexact -flags:a +bitexact src.wav.fixed.wav",
       ""},
      {"RIFX that libsndfile does not read", wav::Info{}, sound(C::soxOnly, "wav", K::pcm, 0, 0),
       "sox -D -t wav src.wav -t wav -e float -c 1 - | ffmpeg -nostdin -n -i - -af "
       "aformat=sample_fmts=flt,aresample=22050:resampler=soxr:precision=28 -c:a pcm_s16le "
       "-map_metadata -1 -fflags +bitexact -flags:a +bitexact src.wav.fixed.wav",
       "adptool encode cannot read it"},
      {"FLAC at the player's rate", wav::Info{}, sound(C::plain, "flac", K::pcm, 1, 22050),
       "sox --no-clobber -D -t flac src.wav src.wav.fixed.wav </dev/null", ""},
      {"MP3: another decoder", wav::Info{}, sound(C::other, "", K::lossy, 1, 22050),
       "ffmpeg -nostdin -n -i src.wav -af aformat=sample_fmts=flt -c:a pcm_s16le -map_metadata -1 "
       "-fflags "
       "+bitexact -flags:a +bitexact src.wav.fixed.wav",
       "ffmpeg decodes MPEG Layer III with a decoder of its own"},
      {"three channels", wav::Info{}, sound(C::plain, "flac", K::pcm, 3, 44100),
       "ffmpeg -nostdin -n -i src.wav -af "
       "'aformat=sample_fmts=flt,pan=mono|c0=0.333333333*c0+0.333333333*c1+"
       "0.333333333*c2,aresample=22050:resampler=soxr:precision=28' -c:a pcm_s16le "
       "-map_metadata -1 -fflags +bitexact -flags:a +bitexact src.wav.fixed.wav",
       "may differ by one step"},
      {"MP4: ffmpeg alone", wav::Info{}, sound(C::ffmpegOnly, "", K::lossy, 0, 0),
       "ffmpeg -nostdin -n -i src.wav -af "
       "aformat=sample_fmts=flt,aresample=22050:resampler=soxr:precision=28 "
       "-c:a pcm_s16le -map_metadata -1 -fflags +bitexact -flags:a +bitexact src.wav.fixed.wav",
       "adptool encode cannot read it"},
      {"64-bit integers: ffmpeg alone", s64, adptool::Sound{},
       "ffmpeg -nostdin -n -i src.wav -af "
       "aformat=sample_fmts=flt,aresample=22050:resampler=soxr:precision=28 "
       "-c:a pcm_s16le -map_metadata -1 -fflags +bitexact -flags:a +bitexact src.wav.fixed.wav",
       "adptool encode cannot read it"},
      {"Vorbis in WAVE: neither", vorbis, adptool::Sound{}, "", "neither sox nor ffmpeg"},
      {"text: neither", wav::Info{}, adptool::Sound{}, "", "neither sox nor ffmpeg reads it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const adptool::Diagnosis d = adptool::diagnose(c.info, 6044, "src.wav", false, c.sound);
    ASSERT_FALSE(d.findings.empty());
    EXPECT_EQ(d.fix, c.fix);
    if (*c.noteHas == '\0') {
      EXPECT_EQ(d.fixNote, "");
    } else {
      EXPECT_NE(d.fixNote.find(c.noteHas), std::string::npos) << d.fixNote;
    }
  }
  // --channel N: the fix takes that channel, as encode does.
  wav::Info stereo = plain(6000);
  stereo.channels = 2;
  stereo.blockAlign = 4;
  EXPECT_EQ(adptool::diagnose(stereo, 6044, "src.wav", false, read_as(stereo), 22050, 2).fix,
            "sox --no-clobber -D -t wav src.wav src.wav.fixed.wav remix 2 </dev/null");
  stereo.rate = 44100;
  EXPECT_EQ(
      adptool::diagnose(stereo, 6044, "src.wav", false, read_as(stereo), 22050, 2).fix,
      "ffmpeg -nostdin -n -i src.wav -af 'aformat=sample_fmts=flt,pan=mono|c0=c1,aresample=22050:"
      "resampler=soxr:precision=28' -c:a pcm_s16le -map_metadata -1 -fflags +bitexact "
      "-flags:a +bitexact src.wav.fixed.wav");
  // A rate other than the player's is a finding of its own, and the player's rate is a setting.
  wav::Info at44 = plain(6000);
  at44.rate = 44100;
  const adptool::Diagnosis d =
      adptool::diagnose(at44, 6044, "src.wav", false, read_as(at44), 44100);
  EXPECT_TRUE(d.findings.empty());
  const adptool::Diagnosis slow = adptool::diagnose(at44, 6044, "src.wav", false, read_as(at44));
  ASSERT_EQ(slow.findings.size(), 1u);
  EXPECT_EQ(slow.findings[0].text,
            "the sound is at 44100 Hz, the player plays 22050 Hz: what adpenc codes will play at "
            "0.50 times its speed");
}

// A WAVE file in an encoding that libsndfile does not read is named for what it is.
TEST(Diagnosis, NamesEncodingsThatLibsndfileDoesNotRead) {
  auto file = [](std::uint16_t tag, std::uint16_t bits) {
    std::string f = "RIFF....WAVEfmt ";
    auto le = [&f](std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) f += static_cast<char>(v >> (8 * i) & 0xFF);
    };
    le(16, 4);
    le(tag, 2);
    le(1, 2);
    le(22050, 4);
    le(22050u * bits / 8, 4);
    le(bits / 8u, 2);
    le(bits, 2);
    f += "data";
    le(8, 4);
    f += std::string(8, '\0');
    return f;
  };
  const struct {
    std::uint16_t tag, bits;
    const char* want;  // the message's start, or "" for none
  } cases[] = {
      {1, 64,
       "unsupported encoding: 64-bit integer PCM (libsndfile cannot read it); ffmpeg "
       "converts it to one that it reads: ffmpeg -nostdin -n -i 'my song.wav' -c:a pcm_f32le "
       "-map_metadata -1 'my song.pcm.wav'"},
      {0x566F, 16, "unsupported encoding: Vorbis (neither libsndfile nor sox nor ffmpeg reads it)"},
      {0x1234, 16, "unsupported encoding: format tag 0x1234 (neither"},
      {0x00FF, 16, "unsupported encoding: AAC (libsndfile cannot read it); ffmpeg converts"},
      // What libsndfile reads failed for another reason: nothing to name.
      {1, 16, ""},
      {3, 32, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string f = file(c.tag, c.bits);
    const auto named =
        adptool::unsupported_encoding(std::as_bytes(std::span(f.data(), f.size())), "my song.wav");
    if (*c.want == '\0') {
      EXPECT_FALSE(named) << *named;
    } else {
      ASSERT_TRUE(named);
      EXPECT_EQ(named->rfind(c.want, 0), 0u) << *named;
    }
  }
  EXPECT_FALSE(adptool::unsupported_encoding(std::as_bytes(std::span("just text", 9)), "a"));
}

TEST(Diagnosis, QuotesNamesForTheShell) {
  const struct {
    const char* name;
    const char* quoted;
    const char* fixed;
  } cases[] = {
      {"song.wav", "song.wav", "song.wav.fixed.wav"},
      {"my song.wav", "'my song.wav'", "my song.wav.fixed.wav"},
      {"it's.wav", "'it'\\''s.wav'", "it's.wav.fixed.wav"},
      {"-x.wav", "./'-x.wav'", "-x.wav.fixed.wav"},
      {"dir.v2/song", "dir.v2/song", "dir.v2/song.fixed.wav"},
      {".hidden", ".hidden", ".hidden.fixed.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adptool::shell_quote(c.name), c.quoted);
    EXPECT_EQ(adptool::fixed_name(c.name), c.fixed);
  }
}

}  // namespace

namespace {

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// A WAVE header in either byte order: a fmt chunk (extensible where `valid` differs from
// `bits`) and a data chunk of `frames` frames.
std::string header(bool big, std::uint16_t tag, std::uint16_t channels, std::uint16_t bits,
                   std::uint16_t valid, std::uint32_t frames) {
  auto put = [big](std::string& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big ? 8 * (n - 1 - i) : 8 * i;
      b += static_cast<char>(v >> shift & 0xFF);
    }
  };
  const bool extensible = valid != bits;
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::string fmt;
  put(fmt, extensible ? 0xFFFE : tag, 2);
  put(fmt, channels, 2);
  put(fmt, 22050, 4);
  put(fmt, 22050u * align, 4);
  put(fmt, align, 2);
  put(fmt, bits, 2);
  if (extensible) {
    put(fmt, 22, 2);
    put(fmt, valid, 2);
    put(fmt, 4, 4);
    put(fmt, tag, 2);
    fmt += std::string(14, '\0');
  }
  std::string f = big ? "RIFX" : "RIFF";
  put(f, 0, 4);
  f += "WAVEfmt ";
  put(f, static_cast<std::uint32_t>(fmt.size()), 4);
  f += fmt + "data";
  put(f, frames * align, 4);
  return f;
}

// What a refusal adds: --raw only for 16-bit mono PCM behind a header libsndfile refuses; a
// coded file and a container that ffmpeg reads are named.
TEST(Diagnosis, RefusalAdviceNamesWhatTheFileIs) {
  const struct {
    std::string name, head, said;
  } cases[] = {
      {"s.dat", std::string(8, '\x77'),
       " (it looks like a coded file, not a source: adptool decode makes a WAVE file of it)"},
      {"s.wav", std::string(8, '\x77'), ""},
      {"s.dat", "RIFF....", ""},
      {"s.m4a", std::string("\0\0\0\x20", 4) + "ftypM4A ",
       " (an MP4 file, which ffmpeg reads: adptool check prints a command that converts it)"},
      {"s.wav", header(false, 1, 1, 16, 16, 100), " (--raw reads it as adpenc does)"},
      {"s.wav", header(false, 1, 2, 16, 16, 100), ""},
      {"s.wav", header(false, 1, 1, 24, 24, 100), ""},
      {"README.au", "Read me first.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.said);
    EXPECT_EQ(adptool::refusal_advice(bytes_of(c.head), c.name), c.said);
  }
}

// A RIFX file that libsndfile refuses: sox's where sox reads it, ffmpeg's headerless reading
// where its samples are padded (which sox refuses), none for what neither reads.
TEST(Diagnosis, BigEndianWaveThatLibsndfileRefuses) {
  using C = adptool::Sound::Container;
  const auto padded = adptool::rifx_sound(bytes_of(header(true, 1, 2, 32, 24, 1000)));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->container, C::rawOnly);
  EXPECT_EQ(padded->raw.format, "s32be");
  EXPECT_EQ(padded->raw.offset, 12u + 8 + 40 + 8);
  EXPECT_EQ(padded->raw.frames, 1000u);
  EXPECT_EQ(padded->channels, 2u);
  const auto whole = adptool::rifx_sound(bytes_of(header(true, 1, 2, 24, 24, 1000)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->container, C::soxOnly);
  EXPECT_FALSE(adptool::rifx_sound(bytes_of(header(true, 1, 1, 40, 36, 1000))));
  EXPECT_FALSE(adptool::rifx_sound(bytes_of(header(false, 1, 2, 32, 24, 1000))));
  // The fix reads the samples where they are, as far as the data chunk goes, and mixes them.
  const adptool::Diagnosis d = adptool::diagnose(wav::Info{}, 8068, "src.wav", false, *padded);
  EXPECT_EQ(d.fix,
            "ffmpeg -nostdin -n -f s32be -ar 22050 -ac 2 -skip_initial_bytes 68 -i src.wav -af "
            "'atrim=end_sample=1000,aformat=sample_fmts=flt,pan=mono|c0=0.5*c0+0.5*c1' -c:a "
            "pcm_s16le -map_metadata -1 -fflags +bitexact -flags:a +bitexact src.wav.fixed.wav");
  EXPECT_NE(d.fixNote.find("neither libsndfile nor sox reads its header"), std::string::npos);
}

// PCM of 5 to 7 bytes a sample: ffmpeg has no decoder for it either, so no fix.
TEST(Diagnosis, NoFixForPcmThatNoToolReads) {
  for (const std::uint16_t bits : {std::uint16_t{36}, std::uint16_t{45}, std::uint16_t{53}}) {
    SCOPED_TRACE(bits);
    wav::Info i = plain(6000);
    i.bits = i.validBits = bits;
    i.blockAlign = static_cast<std::uint16_t>((bits + 7) / 8);
    EXPECT_FALSE(adptool::ffmpeg_decodes(i));
    const adptool::Diagnosis d = adptool::diagnose(i, 6044, "src.wav", false, adptool::Sound{});
    EXPECT_EQ(d.fix, "");
    EXPECT_NE(d.fixNote.find("neither sox nor ffmpeg reads " + std::to_string(bits) + "-bit"),
              std::string::npos)
        << d.fixNote;
  }
  wav::Info i = plain(6000);
  i.bits = i.validBits = 60;
  i.blockAlign = 8;
  EXPECT_TRUE(adptool::ffmpeg_decodes(i));
}

}  // namespace
