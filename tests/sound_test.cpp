// Whole-program runs of adptool on the sounds people have: files that sox and ffmpeg write in
// each format, converted ones, refusals, batches and the progress line.
#include <adp/adpcm.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"
#include "signals.h"
#include "stall.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

using namespace programs;

// A 16-bit PCM WAVE file of interleaved channels.
std::string wav_of(const std::vector<std::vector<std::int16_t>>& channels, std::uint32_t rate) {
  fixtures::Format f;
  f.channels = static_cast<std::uint16_t>(channels.size());
  f.rate = rate;
  std::vector<std::int16_t> interleaved;
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& c : channels) interleaved.push_back(c[i]);
  }
  return fixtures::riff(
      {fixtures::fmt_chunk(f), fixtures::chunk("data", fixtures::pcm16(interleaved))});
}

class Sound : public programs::Folder {
 protected:
  // The steady-part SNR of a coded file against a 16-bit mono WAVE file, read as adpenc does.
  double steady_snr(const std::string& wav, const std::string& coded) {
    const Result r = tool("compare --json --raw " + wav + " " + coded);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return json_number(r.out, "steady_snr_db");
  }
};

// ---- exact: the same samples in any wrapping -----------------------------------------------

struct Wrapping {
  std::string name;
  std::string maker;    // the program that writes it, or "" for bytes built here
  std::string command;  // makes made.* from ref.wav (and noise.wav); or the file's bytes
  std::string file;     // what it makes
  std::string options;  // for adptool
};

// 16-bit samples at their own rate, however they are wrapped, with the channels all the same or
// one of them taken: adptool encode codes them exactly as adpenc codes the canonical WAVE file
// of those samples, searched or not; compare and check read them the same way.
TEST_F(Sound, EveryWrappingOfTheSameSamplesCodesAsAdpencCodesThem) {
  using namespace fixtures;
  const auto samples = song(20001, 5);
  spit(dir_ / "ref.wav", plain_wav(samples));
  spit(dir_ / "noise.wav", plain_wav(signals::music(samples.size(), 77, 20000)));
  ASSERT_EQ(adpenc("ref.wav ref").status, 0);
  ASSERT_EQ(tool("encode --raw ref.wav searched").status, 0);
  const std::string greedy = bytes("ref.dat");
  const std::string searched = bytes("searched.dat");
  ASSERT_NE(greedy, searched);
  const Result refCompare = tool("compare --json --raw ref.wav ref.dat");
  ASSERT_EQ(refCompare.status, 0);
  int peak = 0;
  for (const std::int16_t v : samples) peak = std::max(peak, std::abs(int{v}));
  char checked[160];
  std::snprintf(checked, sizeof checked,
                "\n               %zu samples (%.3f s), peak %.2f dBFS, none clipped, into a "
                "%zu-byte file\n",
                samples.size(), static_cast<double>(samples.size()) / 22050,
                20 * std::log10(peak / 32768.0), greedy.size());

  const std::string audio = pcm16(samples);
  const std::string list = chunk("LIST", std::string("INFOISFT\x0e\0\0\0Lavf59.27.100\0", 26));
  Format extensible;
  extensible.tag = 0xFFFE;
  const std::string ff = "ffmpeg -v error -nostdin -y -i ref.wav ";
  const Wrapping cases[] = {
      {"sox FLAC", "sox", "sox ref.wav made.flac", "made.flac", ""},
      {"sox AIFF", "sox", "sox ref.wav made.aiff", "made.aiff", ""},
      {"sox AIFF-C", "sox", "sox ref.wav made.aifc", "made.aifc", ""},
      {"sox 24-bit AIFF", "sox", "sox ref.wav -b 24 made.aiff", "made.aiff", ""},
      {"sox Sun au", "sox", "sox ref.wav made.au", "made.au", ""},
      {"sox Wave64", "sox", "sox ref.wav made.w64", "made.w64", ""},
      {"sox CAF", "sox", "sox ref.wav made.caf", "made.caf", ""},
      {"sox 24-bit WAVE", "sox", "sox ref.wav -b 24 made.wav", "made.wav", ""},
      {"sox 32-bit integer WAVE", "sox", "sox ref.wav -b 32 made.wav", "made.wav", ""},
      {"sox float WAVE", "sox", "sox ref.wav -e float made.wav", "made.wav", ""},
      {"sox 64-bit float WAVE", "sox", "sox ref.wav -e float -b 64 made.wav", "made.wav", ""},
      {"sox stereo, both channels the same", "sox", "sox ref.wav -c 2 made.flac", "made.flac", ""},
      {"sox stereo, channel 2", "sox", "sox -M noise.wav ref.wav made.wav", "made.wav",
       "--channel 2"},
      {"ffmpeg WAVE with a LIST chunk", "ffmpeg", ff + "made.wav", "made.wav", ""},
      {"ffmpeg WAVE written to a pipe", "ffmpeg", ff + "-f wav - >made.wav", "made.wav", ""},
      {"ffmpeg FLAC", "ffmpeg", ff + "made.flac", "made.flac", ""},
      {"ffmpeg AIFF", "ffmpeg", ff + "made.aiff", "made.aiff", ""},
      {"ffmpeg 24-bit WAVE", "ffmpeg", ff + "-c:a pcm_s24le made.wav", "made.wav", ""},
      {"ffmpeg float WAVE", "ffmpeg", ff + "-c:a pcm_f32le made.wav", "made.wav", ""},
      {"ffmpeg RF64", "ffmpeg", ff + "-rf64 always made.wav", "made.wav", ""},
      {"ffmpeg extensible, four channels the same", "ffmpeg",
       ff + "-af 'pan=4.0|c0=c0|c1=c0|c2=c0|c3=c0' made.wav", "made.wav", ""},
      {"ffmpeg FLAC on standard input", "ffmpeg", ff + "made.flac", "-", ""},
      {"LIST before fmt", "", riff({list, fmt_chunk({}), chunk("data", audio)}), "made.wav", ""},
      {"odd-sized chunk before data", "",
       riff({fmt_chunk({}), chunk("odd!", "abc"), chunk("data", audio)}), "made.wav", ""},
      {"LIST after data", "", riff({fmt_chunk({}), chunk("data", audio), list}), "made.wav", ""},
      {"extensible 16-bit", "", riff({fmt_chunk(extensible), chunk("data", audio)}), "made.wav",
       ""},
  };
  for (const Wrapping& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -f made.* a.dat b.dat");
    if (c.maker.empty()) {
      spit(dir_ / c.file, c.command);
    } else if (!have(c.maker)) {
      std::cout << "[  NOTE    ] " << c.maker << " not installed: not tried: " << c.name << "\n";
      continue;
    } else {
      const Result made = sh(c.command);
      ASSERT_EQ(made.status, 0) << c.command << "\n" << made.err;
    }
    // "-": standard input, a pipe that every command copies to a temporary file first.
    const bool piped = c.file == "-";
    auto run = [&](const std::string& command, const std::string& rest) {
      return piped
                 ? sh("cat made.flac | '" + kTool + "' " + command + " " + c.options + " - " + rest)
                 : tool(command + " " + c.options + " " + c.file + " " + rest);
    };
    const Result plain = run("encode --search 0", "a");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out + plain.err, "");
    EXPECT_TRUE(bytes("a.dat") == greedy) << "not adpenc's bytes";
    ASSERT_EQ(run("encode", "b").status, 0);
    EXPECT_TRUE(bytes("b.dat") == searched) << "not the searched bytes of the same samples";

    // compare reads it the same way: the same figures as for the canonical file.
    Result r = run("compare --json", "ref.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* key : {"samples", "snr_db", "steady_snr_db", "peak_abs_error", "clamped"}) {
      EXPECT_EQ(json_number(r.out, key), json_number(refCompare.out, key)) << key;
    }
    r = run("check", "");
    EXPECT_NE(r.out.find(checked), std::string::npos) << checked << r.out;
  }
}

// The canonical WAVE file of N samples has L = 44 + 2N: around the lengths where the samples
// stop filling the coded file, adptool's file of any wrapping of them is adpenc's.
TEST_F(Sound, FollowsTheLengthRuleOfTheCanonicalFile) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  for (const std::size_t n : {0u, 1u, 2u, 3u, 37u, 38u, 39u, 40u, 41u, 42u, 1001u}) {
    SCOPED_TRACE(n);
    spit(dir_ / "ref.wav", fixtures::plain_wav(fixtures::song(n, static_cast<std::uint32_t>(n))));
    ASSERT_EQ(adpenc("ref.wav ref").status, 0);
    ASSERT_EQ(sh("sox ref.wav -b 24 made.aiff").status, 0);
    ASSERT_EQ(tool("encode --search 0 made.aiff plain").status, 0);
    ASSERT_EQ(tool("encode made.aiff searched").status, 0);
    EXPECT_TRUE(bytes("plain.dat") == bytes("ref.dat"));
    EXPECT_EQ(bytes("searched.dat").size(), (44 + 2 * n) / 4 + 10);
  }
}

// ---- converted: about as close as sox's conversion coded by adpenc -------------------------

struct Conversion {
  std::string name;
  std::string maker;  // the program that makes the source
  std::string make;   // makes made.* from src44.wav (44.1 kHz stereo) or src22.wav (mono)
  std::string file;
  std::string options;    // for adptool
  std::string reference;  // sox's conversion of made.* into ref.wav (16-bit mono)
};

TEST_F(Sound, ConvertedSoundsComeAsCloseAsSoxsConversionCodedByAdpenc) {
  using signals::music;
  const std::size_t n = 3 * 44100;
  spit(dir_ / "src44.wav", wav_of({music(n, 1), music(n, 2)}, 44100));
  spit(dir_ / "src22.wav", fixtures::plain_wav(music(n / 2, 3)));
  // sox cannot read MP3 or Opus here: ffmpeg decodes them first, to floats at their own rate.
  const std::string decoded =
      "ffmpeg -v error -nostdin -y -i made.* -c:a pcm_f32le dec.wav && sox dec.wav";
  const std::string ff = "ffmpeg -v error -nostdin -y -i src44.wav ";
  const Conversion cases[] = {
      {"FLAC 44.1 kHz stereo to 22050 Hz", "sox", "sox src44.wav made.flac", "made.flac",
       "--rate 22050", "sox made.flac -r 22050 -c 1 -b 16 ref.wav"},
      {"FLAC channel 1 to 16000 Hz", "sox", "sox src44.wav made.flac", "made.flac",
       "--channel 1 --rate 16000", "sox made.flac -r 16000 -b 16 ref.wav remix 1"},
      {"WAVE 8 kHz up to 22050 Hz", "sox", "sox src22.wav -r 8000 made.wav", "made.wav",
       "--rate 22050", "sox made.wav -r 22050 -b 16 ref.wav"},
      {"stereo at 22050 Hz, mixed", "sox", "sox src44.wav -r 22050 made.wav", "made.wav", "",
       "sox made.wav -c 1 -b 16 ref.wav"},
      {"8-bit WAVE", "sox", "sox src22.wav -b 8 made.wav", "made.wav", "",
       "sox made.wav -b 16 ref.wav"},
      {"sox Ogg Vorbis to 22050 Hz", "sox", "sox src44.wav made.ogg", "made.ogg", "--rate 22050",
       "sox made.ogg -r 22050 -c 1 -b 16 ref.wav"},
      {"ffmpeg Vorbis to 22050 Hz", "ffmpeg", ff + "-c:a libvorbis made.ogg", "made.ogg",
       "--rate 22050", decoded + " -r 22050 -c 1 -b 16 ref.wav"},
      {"ffmpeg MP3 to 22050 Hz", "ffmpeg", ff + "-c:a libmp3lame made.mp3", "made.mp3",
       "--rate 22050", decoded + " -r 22050 -c 1 -b 16 ref.wav"},
      {"ffmpeg Opus (48 kHz) to 22050 Hz", "ffmpeg", ff + "-c:a libopus made.opus", "made.opus",
       "--rate 22050", decoded + " -r 22050 -c 1 -b 16 ref.wav"},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -f made.* ref.* ours.* dec.wav");
    if (!have(c.maker) || !have("sox")) {
      std::cout << "[  NOTE    ] " << c.maker << " or sox not installed: not tried: " << c.name
                << "\n";
      continue;
    }
    Result r = sh(c.make + " && " + c.reference);
    ASSERT_EQ(r.status, 0) << c.make << " && " << c.reference << "\n" << r.err;
    ASSERT_EQ(adpenc("ref.wav ref").status, 0);
    r = tool("encode --search 0 " + c.options + " " + c.file + " ours");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // The same number of samples as sox's conversion.
    ASSERT_EQ(bytes("ours.dat").size(), bytes("ref.dat").size());
    const double theirs = steady_snr("ref.wav", "ref.dat");
    const double ours = steady_snr("ref.wav", "ours.dat");
    EXPECT_GT(theirs, 10);
    EXPECT_NEAR(ours, theirs, 0.25)
        << "sox + adpenc " << theirs << " dB, adptool " << ours << " dB";

    // compare with the same options measures the coding alone: about the same figure, and no
    // word about the coded file's size.
    r = tool("compare --json " + c.options + " " + c.file + " ours.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NEAR(json_number(r.out, "steady_snr_db"), theirs, 0.25);
  }
}

// ---- level ---------------------------------------------------------------------------------

// A gain of 6.0206 dB doubles every sample (exactly, in single precision), -6.0206 dB halves it
// with ties to even; what goes past 16 bits is held there and counted.
TEST_F(Sound, GainRoundsAndCountsTheClippedSamples) {
  const auto samples = fixtures::song(20000, 8);
  spit(dir_ / "src.wav", fixtures::plain_wav(samples));
  for (const double factor : {2.0, 0.5}) {
    SCOPED_TRACE(factor);
    std::vector<std::int16_t> want;
    std::size_t clipped = 0;
    for (const std::int16_t s : samples) {
      const double v = std::nearbyint(s * factor);
      clipped += v > 32767 || v < -32768;
      want.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
    ASSERT_EQ(clipped > 0, factor > 1);
    spit(dir_ / "want.wav", fixtures::plain_wav(want));
    ASSERT_EQ(adpenc("want.wav want").status, 0);
    const std::string gain = factor > 1 ? "6.0206" : "-6.0206";
    Result r = tool("encode --search 0 --gain " + gain + " src.wav out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("out.dat") == bytes("want.dat"));
    if (clipped > 0) {
      // How far above full scale the loudest clipped sample went, and the gain, rounded up to
      // a tenth of a dB, that brings it back.
      double overDb = 0;
      for (const std::int16_t s : samples) {
        const double v = s * factor;
        if (v > 32767) overDb = std::max(overDb, 20 * std::log10(v / 32767));
        if (v < -32768) overDb = std::max(overDb, 20 * std::log10(-v / 32768));
      }
      ASSERT_LT(clipped, 1000000u);
      std::ostringstream count;
      count << "adptool: src.wav: warning: ";
      if (clipped >= 1000) {
        count << clipped / 1000 << ',' << std::setw(3) << std::setfill('0') << clipped % 1000;
      } else {
        count << clipped;
      }
      count << " samples clipped at 16 bits, up to ";
      ASSERT_EQ(r.err.rfind(count.str(), 0), 0u) << r.err;
      const double said = std::strtod(r.err.c_str() + count.str().size(), nullptr);
      EXPECT_NEAR(said, overDb, 0.006) << r.err;
      char advice[96];
      std::snprintf(advice, sizeof advice,
                    " dB over full scale: lower the level with --gain %.1f or --normalize\n",
                    -std::ceil(said * 10) / 10);
      EXPECT_TRUE(r.err.ends_with(advice)) << r.err << advice;
    } else {
      EXPECT_EQ(r.err, "");
    }
    r = tool("encode -q --search 0 --gain " + gain + " src.wav quiet");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(bytes("quiet.dat") == bytes("want.dat"));
    r = tool("check --gain " + gain + " src.wav");
    EXPECT_NE(r.out.find(clipped ? "clipped at 16 bits" : "none clipped"), std::string::npos)
        << r.out;
  }
}

// --normalize brings the peak of what is coded to -1 dBFS, whatever the source's level, and the
// gain comes on top.
TEST_F(Sound, NormalizesThePeakToMinusOneDbfs) {
  const auto loud = fixtures::song(20000, 9);
  std::vector<std::int16_t> quiet;
  for (const std::int16_t s : loud) quiet.push_back(static_cast<std::int16_t>(s / 50));
  spit(dir_ / "quiet.wav", fixtures::plain_wav(quiet));
  spit(dir_ / "loud.wav", fixtures::plain_wav(loud));
  for (const std::string name : {"quiet.wav", "loud.wav"}) {
    SCOPED_TRACE(name);
    Result r = tool("check --normalize " + name);
    EXPECT_NE(r.out.find("peak -1.00 dBFS, none clipped"), std::string::npos) << r.out;
    r = tool("check --normalize --gain -5 " + name);
    EXPECT_NE(r.out.find("peak -6.00 dBFS, none clipped"), std::string::npos) << r.out;
    r = tool("encode --normalize " + name + " out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  // The two normalized sources differ only by the rounding of the quiet one: close coded
  // streams, both measured against what was coded.
  ASSERT_EQ(tool("encode --search 0 --normalize quiet.wav q").status, 0);
  ASSERT_EQ(tool("encode --search 0 --normalize loud.wav l").status, 0);
  const Result q = tool("compare --json --normalize quiet.wav q.dat");
  const Result l = tool("compare --json --normalize loud.wav l.dat");
  ASSERT_EQ(q.status + l.status, 0) << q.err << l.err;
  EXPECT_NEAR(json_number(q.out, "steady_snr_db"), json_number(l.out, "steady_snr_db"), 1.0);
}

// Converted data beyond what adpenc codes is cut there, with a word: the file is adpenc's of
// the same samples.
TEST_F(Sound, CutsAtAdpencsCapWithAWarning) {
  std::string wav = fixtures::riff({fixtures::fmt_chunk({})}) + "data";
  fixtures::put(wav, 209'715'200 + 44'100, 4);
  spit(dir_ / "long.wav", wav);
  ASSERT_EQ(sh("truncate -s " + std::to_string(44 + 209'715'200 + 44'100) + " long.wav").status, 0);
  ASSERT_EQ(adpenc("long.wav ref").status, 0);
  const Result r = tool("encode --search 0 long.wav out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "adptool: long.wav: warning: the converted sound is longer than the 104,857,600 "
            "samples that adpenc codes: cut after 79 min 15.4 s\n");
  EXPECT_EQ(fs::file_size(dir_ / "out.dat"), 52'428'810u);
  EXPECT_EQ(sh("cmp out.dat ref.dat").status, 0);
}

// ---- refusals ------------------------------------------------------------------------------

struct Refusal {
  std::string name;
  std::string file;  // bytes of src, or "" for none
  std::string args;  // after "encode"
  std::string said;
};

TEST_F(Sound, RefusesWhatItCannotReadAndLeavesNothing) {
  const std::string wav = fixtures::plain_wav(fixtures::song(3000, 4));
  const std::string stereo = wav_of({fixtures::song(3000, 4), fixtures::song(3000, 5)}, 22050);
  const Refusal cases[] = {
      {"text", "just some words, no sound", "src t",
       "adptool: src: not a sound file: libsndfile: Format not recognised\n"},
      {"empty", "", "src t", "adptool: src: not a sound file: libsndfile: "},
      {"FLAC that is not", "fLaC" + std::string(2000, '\x55'), "src t",
       "adptool: src: not a sound file: libsndfile: "},
      {"WAVE cut in the header", wav.substr(0, 30), "src t",
       "adptool: src: not a sound file: libsndfile: "},
      {"no channel 3", stereo, "--channel 3 src t", "adptool: src: has 2 channels, no channel 3\n"},
      {"a folder", "", "--search 0 . t", "adptool: .: is a directory\n"},
      {"missing", "", "missing.wav t", "adptool: missing.wav: No such file or directory\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -f src t.dat");
    if (c.name != "missing" && c.name != "a folder") spit(dir_ / "src", c.file);
    const Result r = tool("encode " + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "t.dat"));
    // --raw takes any bytes as adpenc does.
    if (fs::exists(dir_ / "src")) {
      ASSERT_EQ(tool("encode --search 0 --raw src raw").status, 0);
      ASSERT_EQ(adpenc("src ref").status, 0);
      EXPECT_TRUE(bytes("raw.dat") == bytes("ref.dat"));
    }
  }
}

// A refusal says what the file is: --raw is named only for the 16-bit mono samples of a WAVE
// file whose header libsndfile refuses, which adpenc codes sensibly; a coded file given as a
// source, and compare's arguments swapped, are named as such.
TEST_F(Sound, RefusalsNameWhatTheFileIs) {
  std::string mono = fixtures::plain_wav(fixtures::song(3000, 4));
  mono.replace(36, 4, "dat ");  // no data chunk: libsndfile refuses the header
  std::string stereo = wav_of({fixtures::song(3000, 4), fixtures::song(3000, 5)}, 22050);
  stereo.replace(36, 4, "dat ");
  spit(dir_ / "mono.wav", mono);
  spit(dir_ / "stereo.wav", stereo);
  spit(dir_ / "s.wav", fixtures::plain_wav(fixtures::song(3000, 4)));
  ASSERT_EQ(tool("encode --search 0 s.wav s").status, 0);
  const struct {
    std::string args;
    int status;
    std::string said;  // the whole of standard error's first line
  } cases[] = {
      {"encode mono.wav t", 1,
       "adptool: mono.wav: not a sound file: libsndfile: Error in WAV file. No 'data' chunk "
       "marker (--raw reads it as adpenc does)"},
      {"encode stereo.wav t", 1,
       "adptool: stereo.wav: not a sound file: libsndfile: Error in WAV file. No 'data' chunk "
       "marker"},
      {"encode s.dat t", 1,
       "adptool: s.dat: not a sound file: libsndfile: Format not recognised (it looks like a "
       "coded file, not a source: adptool decode makes a WAVE file of it)"},
      {"compare s.dat s.wav", 2,
       "adptool: s.dat looks like a coded file and s.wav is a sound file: the arguments look "
       "swapped (compare SRC IN.dat)"},
      {"compare s.wav s.dat", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.said) << r.err;
  }
}

// ---- many at once --------------------------------------------------------------------------

TEST_F(Sound, BatchCodesEveryGoodSourceAndNamesEveryBadOne) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  sh("mkdir in");
  for (int i = 0; i < 4; ++i) {
    spit(dir_ / ("in/s" + std::to_string(i) + ".wav"),
         wav_of({fixtures::song(12000, static_cast<std::uint32_t>(i)),
                 fixtures::song(12000, static_cast<std::uint32_t>(i + 10))},
                22050));
  }
  ASSERT_EQ(
      sh("sox in/s1.wav in/one.flac && sox in/s2.wav in/two.aiff && rm in/s1.wav in/s2.wav").status,
      0);
  spit(dir_ / "in/bad.wav", "RIFF, but nothing after it");
  const std::string sources = "in/s0.wav in/one.flac in/bad.wav in/two.aiff missing.ogg in/s3.wav";
  sh("mkdir out");
  const Result r = tool("encode -o out/coded " + sources);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::istringstream lines(r.err);
  std::vector<std::string> said;
  for (std::string line; std::getline(lines, line);) said.push_back(line);
  ASSERT_EQ(said.size(), 3u) << r.err;
  std::sort(said.begin(), said.begin() + 2);
  EXPECT_EQ(said[0].rfind("adptool: in/bad.wav: not a sound file: libsndfile: ", 0), 0u) << r.err;
  EXPECT_EQ(said[1], "adptool: missing.ogg: No such file or directory");
  EXPECT_EQ(said[2], "adptool: 2 of 6 sources failed");
  // The coded ones, the record and the index.
  EXPECT_EQ(sh("ls -A out/coded").out,
            ".adptool-record\nindex.json\none.dat\ns0.dat\ns3.dat\ntwo.dat\n");
  // Each file as encode makes it alone.
  for (const std::string name : {"s0.wav", "one.flac", "two.aiff", "s3.wav"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(tool("encode in/" + name + " alone").status, 0);
    const std::string stem = name.substr(0, name.find('.'));
    EXPECT_TRUE(bytes("alone.dat") == bytes("out/coded/" + stem + ".dat"));
  }
  // All good: status 0, nothing said.
  const Result good = tool("encode -o out/good in/s0.wav in/one.flac");
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out + good.err, "");
}

// The worker threads change nothing in the bytes, for many files (resampled) or for one coded
// on two threads.
TEST_F(Sound, TheBytesAreTheSameForAnyThreadCount) {
  sh("mkdir in");
  std::string sources;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "in/s" + std::to_string(i) + ".wav";
    spit(dir_ / name, fixtures::plain_wav(fixtures::song(6000 + 3000 * static_cast<std::size_t>(i),
                                                         static_cast<std::uint32_t>(i))));
    sources += " " + name;
  }
  std::string first;
  for (const char* j : {"1", "3", "16"}) {
    SCOPED_TRACE(j);
    // Resampled too: libsoxr on several threads at once.
    ASSERT_EQ(tool(std::string("encode --rate 16000 -j ") + j + " -o out" + j + sources).status, 0);
    const std::string all = sh(std::string("cat out") + j + "/*.dat").out;
    ASSERT_EQ(all.size(), sh("cat out1/*.dat").out.size());
    if (first.empty()) first = all;
    EXPECT_TRUE(all == first);
  }
  spit(dir_ / "long.wav", fixtures::plain_wav(fixtures::song(40000, 12)));
  ASSERT_EQ(tool("encode -j 1 long.wav one").status, 0);
  ASSERT_EQ(tool("encode -j 4 long.wav four").status, 0);
  EXPECT_TRUE(bytes("one.dat") == bytes("four.dat"));
}

// ---- streamed: memory that does not grow with the source ----------------------------------

// Sample counts where the samples stop filling the coded file (up to 42), where reading's blocks
// of 4096 end, and where the coded file or its data pairs fill whole buffers of 128 KiB of
// coded bytes, odd and even.
const std::size_t kEdges[] = {0,  1,    2,    3,      37,     38,     39,     40,     41,    42,
                              43, 4095, 4097, 262102, 262103, 262104, 262143, 262144, 262145};

// With no search the file is written as it is coded, and is still adpenc's file of the canonical
// WAVE file of the samples, whether their count is known from the start or only at the end of a
// pipe, and for raw reading too.
TEST_F(Sound, StreamsAdpencsBytesAroundEveryEdge) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  struct Way {
    std::string name;
    std::string command;  // codes made.flac or ref.wav into out.dat
  };
  const std::string encode = "'" + kTool + "' encode --search 0 ";
  const Way ways[] = {
      {"FLAC file", encode + "made.flac out"},
      {"FLAC through a pipe", "cat made.flac | " + encode + "- out"},
      // sox cannot go back to write the length into a pipe's header.
      {"WAVE stream that gives no length", "sox -V1 ref.wav -t wav - | " + encode + "- out"},
      {"raw file", encode + "--raw ref.wav out"},
      {"raw through a pipe", "cat ref.wav | " + encode + "--raw - out"},
  };
  for (const std::size_t n : kEdges) {
    SCOPED_TRACE(n);
    spit(dir_ / "ref.wav", fixtures::plain_wav(fixtures::song(n, static_cast<std::uint32_t>(n))));
    ASSERT_EQ(adpenc("ref.wav ref").status, 0);
    const std::string want = bytes("ref.dat");
    ASSERT_EQ(want.size(), (44 + 2 * n) / 4 + 10);
    ASSERT_EQ(sh("sox ref.wav -b 24 made.flac").status, 0);
    for (const Way& w : ways) {
      SCOPED_TRACE(w.name);
      sh("rm -f out.dat");
      const Result r = sh(w.command);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_TRUE(bytes("out.dat") == want);
    }
  }
}

// The samples a resampler gives are counted only at its end. Without those samples to code
// with adpenc, the coded file is checked against what it must be for the count that check
// reports: the file's length, then after the data's pairs the silence that their coder states
// code on into, then 0x00 where the samples give fewer pairs than the file has bytes; and it is
// the same from a file and through a pipe.
TEST_F(Sound, StreamsResampledSoundWithTheLengthRuleAndItsTail) {
  for (const std::size_t frames :
       {0u, 1u, 2u, 3u, 5u, 6u, 79u, 80u, 81u, 82u, 83u, 84u, 85u, 86u, 8193u, 524289u}) {
    SCOPED_TRACE(frames);
    const auto seed = static_cast<std::uint32_t>(frames);
    spit(dir_ / "src.wav",
         wav_of({signals::music(frames, seed, 20000), signals::music(frames, seed + 1, 20000)},
                44100));
    const Result checked = tool("check --rate 22050 src.wav");
    const std::size_t at = checked.out.find(" samples (");
    ASSERT_NE(at, std::string::npos) << checked.out;
    const std::size_t n = std::stoul(checked.out.substr(checked.out.rfind(' ', at - 1) + 1));
    ASSERT_EQ(tool("encode --search 0 --rate 22050 src.wav out").status, 0);
    ASSERT_EQ(sh("cat src.wav | '" + kTool + "' encode --search 0 --rate 22050 - piped").status, 0);
    const std::string file = bytes("out.dat");
    ASSERT_EQ(file.size(), (44 + 2 * n) / 4 + 10) << n << " samples";
    EXPECT_TRUE(bytes("piped.dat") == file);

    const std::size_t pairs = (n + 1) / 2;
    adp::CoderState a;
    adp::CoderState b;
    for (std::size_t i = 0; i < pairs; ++i) {
      adp::update(a, static_cast<std::uint8_t>(file[i]) & 0x0F);
      adp::update(b, static_cast<std::uint8_t>(static_cast<std::uint8_t>(file[i]) >> 4));
    }
    std::vector<std::uint8_t> tail(file.size() - pairs, 0);
    adp::encode_from(std::span(tail).first(std::min(file.size(), n) - pairs), {}, 0, a, b);
    EXPECT_TRUE(file.substr(pairs) == std::string(tail.begin(), tail.end())) << n << " samples";
  }
}

// A 16-bit WAVE file at 44.1 kHz: `seconds` times the same second of music, in `channels`
// channels that are all the same, so that their mix is that music exactly.
void write_repeated(const fs::path& path, std::uint16_t channels, std::size_t seconds) {
  const std::vector<std::int16_t> second = signals::music(44100, 9, 20000);
  std::string block;
  for (const std::int16_t v : second) {
    for (std::uint16_t c = 0; c < channels; ++c)
      fixtures::put(block, static_cast<std::uint16_t>(v), 2);
  }
  fixtures::Format f;
  f.channels = channels;
  f.rate = 44100;
  const std::uint64_t data = block.size() * seconds;
  std::string head = "RIFF";
  fixtures::put(head, 4 + 24 + 8 + data, 4);
  head += "WAVE" + fixtures::fmt_chunk(f) + "data";
  fixtures::put(head, data, 4);
  std::ofstream out(path, std::ios::binary);
  out << head;
  for (std::size_t i = 0; i < seconds; ++i) out << block;
}

// Half an hour of 44.1 kHz stereo codes in a few MiB, as do four such files on four workers at
// once (holding the codes took 45 MiB for each), into adpenc's bytes of the mono samples.
TEST_F(Sound, CodesALongSoundInMemoryThatDoesNotGrowWithIt) {
  // Under the address sanitizer its own bookkeeping rules the peak memory and the run is many
  // times slower: there a shorter sound checks the bytes, and the bound is not checked.
  const std::size_t seconds = kAsan ? 120 : 1800;
  write_repeated(dir_ / "long.wav", 2, seconds);
  write_repeated(dir_ / "mono.wav", 1, seconds);
  ASSERT_EQ(adpenc("mono.wav ref").status, 0);
  fs::remove(dir_ / "mono.wav");
  ASSERT_EQ(fs::file_size(dir_ / "ref.dat"), (44 + 2 * 44100 * seconds) / 4 + 10);

  // The files are compared by cmp: a child starts with the memory its parent holds.
  const workdir::Measured one =
      measured({"encode", "--search", "0", "--rate", "source", "long.wav", "out"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(sh("cmp out.dat ref.dat").status, 0);
  std::vector<std::string> batch = {"encode", "--search", "0",  "--rate", "source",
                                    "-j",     "4",        "-o", "batch"};
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
    fs::create_symlink("long.wav", dir_ / name);
    batch.push_back(name);
  }
  const workdir::Measured four = measured(batch);
  ASSERT_EQ(four.status, 0) << four.err;
  EXPECT_EQ(sh("for f in a b c d; do cmp batch/$f.dat ref.dat || exit 1; done").status, 0);
  if (!kAsan) {
    EXPECT_LT(one.peakKiB, 12 << 10);
    EXPECT_LT(four.peakKiB, 16 << 10);
  }
  std::cout << "[  NOTE    ] peak memory " << one.peakKiB << " KiB alone, " << four.peakKiB
            << " KiB for four on four workers\n";
}

// A source that fails after coded bytes have been written leaves nothing: not its file, not a
// temporary file, and an older file stays as it was. Here the output reaches a file-size limit
// while a sound is coded, and a raw source becomes shorter while it is read.
TEST_F(Sound, LeavesNothingOfASourceThatFailsHalfway) {
  spit(dir_ / "src.wav", fixtures::plain_wav(fixtures::song(2'000'000, 4)));
  spit(dir_ / "out.dat", "older");
  // 200 KiB of the 1 MB file: the first buffers are written, then one fails.
  const Result limited =
      sh("trap '' XFSZ; ulimit -f 200; '" + kTool + "' encode --search 0 src.wav out; echo $?");
  EXPECT_EQ(limited.out, "1\n");
  EXPECT_EQ(limited.err, "adptool: out.dat: File too large\n");
  EXPECT_EQ(bytes("out.dat"), "older");
  EXPECT_EQ(sh("ls -A").out, "out.dat\nsrc.wav\n");

  // Cut once adptool has read 4 MB of the 200 MB: its test hook stops it there.
  const Result cut =
      sh("truncate -s 209715244 big.wav && { ADP_TEST_STOP_AFTER=4000000 '" + kTool +
         "' encode --raw --search 0 big.wav out 2>err.txt & pid=$!; }\n" + stall::until_stopped() +
         "truncate -s 1M big.wav; kill -CONT $pid\n"
         "wait $pid; echo $?; cat err.txt; rm err.txt big.wav");
  EXPECT_EQ(cut.out, "1\nadptool: big.wav: it became shorter while it was being read\n") << cut.err;
  EXPECT_EQ(bytes("out.dat"), "older");
  EXPECT_EQ(sh("ls -A").out, "out.dat\nsrc.wav\n");

  // In a folder that takes no temporary file, where the older coded file is written in place,
  // the codes wait for the whole source: a source that fails halfway leaves the older file.
  // As root, a folder's permissions stop no one: run as nobody.
  const Result inPlace = sh(
      "if [ \"$(id -u)\" = 0 ]; then as='setpriv --reuid=65534 --regid=65534 --clear-groups'; "
      "command -v setpriv >/dev/null || { echo skip; exit 0; }; fi\n"
      "chmod 755 . && cp '" +
      kTool +
      "' ./adptool && mkdir ro && printf older >ro/out.dat && "
      "chmod 666 ro/out.dat && chmod 555 ro && truncate -s 209715244 big.wav && "
      "chmod 644 big.wav src.wav\n"
      "{ ADP_TEST_STOP_AFTER=4000000 $as ./adptool encode --raw --search 0 big.wav ro/out "
      "2>err.txt & pid=$!; }\n" +
      stall::until_stopped() +
      "truncate -s 1M big.wav; kill -CONT $pid\n"
      "wait $pid; echo \"failed $?\"; cat err.txt; cmp -s ro/out.dat <(printf older) && echo kept\n"
      "$as ./adptool encode --search 0 src.wav ro/out; echo \"in place $?\"\n"
      "chmod 755 ro; ls -A ro; rm -f big.wav err.txt");
  if (inPlace.out == "skip\n") GTEST_SKIP() << "running as root without setpriv";
  EXPECT_EQ(inPlace.out,
            "failed 1\nadptool: big.wav: it became shorter while it was being read\nkept\n"
            "in place 0\nout.dat\n")
      << inPlace.err;
  ASSERT_EQ(adpenc("src.wav want").status, 0);
  EXPECT_TRUE(bytes("ro/out.dat") == bytes("want.dat"));
}

// Where writing as it codes could harm, the coded file waits until the source has been read:
// an output that is a pipe, which could not take back what it was given. (Coding a source over
// itself is a usage error: guards_test.)
TEST_F(Sound, WritesIntoAPipeOnlyOnceTheSourceIsRead) {
  spit(dir_ / "ref.wav", fixtures::plain_wav(fixtures::song(300'000, 6)));
  ASSERT_EQ(adpenc("ref.wav ref").status, 0);
  const std::string want = bytes("ref.dat");
  const std::string encode = "'" + kTool + "' encode --search 0 ";
  const std::string cases[] = {
      "rm -f x.dat && mkfifo x.dat && { cat x.dat >got & } && " + encode +
          "ref.wav x && wait && rm x.dat && mv got x.dat",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const Result r = sh(c);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(bytes("x.dat") == want);
  }
}

// ---- progress ------------------------------------------------------------------------------

// On a terminal a progress line comes and goes on standard error; elsewhere, or with -q,
// nothing. ADPTOOL_PROGRESS_MS=0 draws it from the start at every report, however fast the run.
TEST_F(Sound, ShowsProgressOnATerminalOnly) {
  if (!have("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  std::string sources;
  for (const char* name : {"s0.wav", "s1.wav", "s2.wav", "s3.wav"}) {
    spit(dir_ / name,
         fixtures::plain_wav(fixtures::song(30000, static_cast<std::uint32_t>(name[1]))));
    sources += std::string(" ") + name;
  }
  const std::string encode =
      "ADPTOOL_PROGRESS_MS=0 '" + kTool + "' encode -j 1 --search 64 -o out" + sources;
  // script gives the command a terminal and copies what it shows to its standard output.
  const Result shown = sh("script -qec \"" + encode + "\" /dev/null");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Files done of all, the share of the work, the speed and the time left.
  EXPECT_NE(shown.out.find("\radptool: "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" of 4 files, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("%, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("x real time, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" left\033[K"), std::string::npos) << shown.out;
  // The line is erased at the end.
  EXPECT_TRUE(shown.out.ends_with("\r\033[K")) << shown.out;

  const Result quiet = sh("script -qec \"" + encode + " -q\" /dev/null");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  const Result piped = sh(encode);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out + piped.err, "");
}

// ---- check ---------------------------------------------------------------------------------

// check says what encode would do beside what adpenc will do.
TEST_F(Sound, CheckSaysWhatEncodeWouldDo) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  const std::size_t n = 44100;
  spit(dir_ / "src44.wav", wav_of({fixtures::song(n, 1), fixtures::song(n, 2)}, 44100));
  ASSERT_EQ(sh("sox src44.wav song.flac").status, 0);
  spit(dir_ / "text", "just some words");
  struct Case {
    std::string args;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"song.flac", 0,
       "\n  encode:      FLAC (Free Lossless Audio Codec), Signed 16 bit PCM, 2 channels mixed, "
       "44100 Hz resampled to 22050 Hz\n  player rate: 22050 Hz, resampled from 44100 Hz\n"
       "               22050 samples (1.000 s), peak "},
      {"--rate source song.flac", 1,
       ", 2 channels mixed, 44100 Hz\n  player rate: 44100 Hz, the source's own: not "
       "resampled\n               44100 samples (1.000 s), peak "},
      {"--rate 16000 song.flac", 0,
       "44100 Hz resampled to 16000 Hz\n  player rate: 16000 Hz, resampled from 44100 Hz\n"
       "               16000 samples"},
      {"--channel 2 --gain -3 song.flac", 0,
       "channel 2 of 2, 44100 Hz resampled to 22050 Hz, gain -3.00 dB\n"},
      {"--gain 20 song.flac", 0, " clipped, into a 11046-byte file\n               "},
      {"text", 1, "\n  encode:      not a sound file: libsndfile: Format not recognised\n"},
      {"--raw text", 1, "\n  encode:      --raw: codes it as adpenc does\n"},
      {"src44.wav", 0,
       "WAV (Microsoft), Signed 16 bit PCM, 2 channels mixed, 44100 Hz resampled to 22050 Hz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = tool("check " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
}

}  // namespace
