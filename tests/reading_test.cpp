// Whole-program runs of adptool's reading of sources: the player's rate through every command,
// compare's hints, the clip warning's rule, rates that are no sound's, files that are cut or
// shrink while read, streams and their copies, -q and --normalize's limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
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

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// A PCM WAVE file of `frames` frames of `channels` at `rate`, 16-bit, of music.
std::string music_wav(std::uint32_t rate, std::size_t frames, std::uint16_t channels = 1) {
  fixtures::Format f;
  f.rate = rate;
  f.channels = channels;
  std::vector<std::int16_t> all;
  const auto m = signals::music(frames, 5, 12000);
  for (const std::int16_t v : m) {
    for (std::uint16_t c = 0; c < channels; ++c) all.push_back(v);
  }
  return fixtures::riff({fixtures::fmt_chunk(f), fixtures::chunk("data", fixtures::pcm16(all))});
}

class Reading : public programs::Folder {};

// ---- the player's rate ---------------------------------------------------------------------

// One rate for every command: a 44.1 kHz source is coded at 22050 Hz (or ADPTOOL_RATE, or
// --rate), decodes to its own duration, and compare with the same setting measures what was
// coded, with nothing to say about it.
TEST_F(Reading, ThePlayersRateRulesEncodeDecodeAndCompare) {
  const std::size_t frames = 44100 * 2;
  spit(dir_ / "song.wav", music_wav(44100, frames, 2));
  // A 44.1 kHz FLAC file where sox can make one, else the WAVE file.
  std::string song = "song.wav";
  if (have("sox") && sh("sox song.wav song.flac").status == 0) song = "song.flac";
  struct Case {
    std::string env;      // before the command
    std::string options;  // for encode and compare
    std::uint32_t rate;   // of the stream
  };
  const Case cases[] = {
      {"", "", 22050},
      {"ADPTOOL_RATE= ", "", 22050},  // empty: as if unset
      {"ADPTOOL_RATE=16000 ", "", 16000},
      {"ADPTOOL_RATE=16000 ", "--rate 8000", 8000},
      {"", "--rate source", 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + c.options);
    const std::string t = c.env + "'" + kTool + "' ";
    Result r = sh(t + "encode " + c.options + " " + song + " out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // The decoded WAVE plays as long as the source, at the stream's rate.
    const std::string decodeRate = c.options == "--rate source" ? " --rate 44100"
                                   : c.options.empty()          ? ""
                                                                : " " + c.options;
    r = sh(t + "decode" + decodeRate + " out.dat back.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wav = bytes("back.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 24), c.rate);
    const double seconds = static_cast<double>(le32(wav, 40)) / 2 / c.rate;
    EXPECT_NEAR(seconds, 2.0, 0.01);
    r = sh(t + "compare --json " + c.options + " " + song + " out.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json_number(r.out, "rate"), c.rate);
    EXPECT_NE(r.out.find("\"hint\": null"), std::string::npos) << r.out;
    EXPECT_GT(json_number(r.out, "steady_snr_db"), 10);
  }
  // An ADPTOOL_RATE that is no rate is a usage error for every command.
  for (const std::string command : {"encode song.wav x", "check song.wav",
                                    "compare song.wav out.dat", "decode out.dat x.wav"}) {
    SCOPED_TRACE(command);
    const Result r = sh("ADPTOOL_RATE=fast '" + kTool + "' " + command);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("adptool: ADPTOOL_RATE must be a whole number of Hz from 1000 to "
                          "768000, not 'fast'\n",
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "x.dat"));
    EXPECT_FALSE(fs::exists(dir_ / "x.wav"));
  }
  EXPECT_EQ(tool("encode --raw --rate source song.wav x").status, 2);
}

// At the player's rate a 16-bit mono source codes into adpenc's bytes with no setting at all,
// and a source at another rate is resampled, with check saying so.
TEST_F(Reading, AtThePlayersRateTheBytesAreAdpencs) {
  spit(dir_ / "ref.wav", fixtures::plain_wav(fixtures::song(30000, 3)));
  ASSERT_EQ(adpenc("ref.wav ref").status, 0);
  ASSERT_EQ(tool("encode --search 0 ref.wav ours").status, 0);
  EXPECT_TRUE(bytes("ours.dat") == bytes("ref.dat"));
  Result r = tool("check ref.wav");
  EXPECT_NE(r.out.find("  player rate: 22050 Hz, the source's own: not resampled\n"),
            std::string::npos)
      << r.out;
  r = sh("ADPTOOL_RATE=16000 '" + kTool + "' check ref.wav");
  EXPECT_NE(r.out.find("  player rate: 16000 Hz, resampled from 22050 Hz\n"), std::string::npos)
      << r.out;
}

// ---- compare's hints -----------------------------------------------------------------------

// Coded with one option and compared without it, compare names the option; with the same
// options it has no hint.
TEST_F(Reading, CompareNamesTheOptionThatLikelyDiffers) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  ASSERT_EQ(sh("sox -n -r 44100 -c 2 song.wav synth 2 pluck 220 pluck 330 vol 0.3").status, 0);
  struct Case {
    std::string encode;  // options
    std::string hint;    // in the hint, or "" for none
    double gainDb;       // the fitted gain, where the length fits
  };
  const Case cases[] = {
      {"", "", 0},
      {"--normalize", "steadily 8.", 8.6},
      {"--normalize", "it was likely coded with --normalize;", 8.6},
      {"--gain -3",
       "softer than the source: it was likely coded with another --gain or --normalize", -3},
      {"--gain 2", "louder than the source: it was likely coded with another --gain or --normalize",
       2},
      {"--rate source",
       "fits the source at 44100 Hz, not the 22050 Hz compared: it was likely coded with --rate "
       "source",
       NAN},
      {"--rate 16000",
       "fits the source at 16000 Hz, not the 22050 Hz compared: it was likely coded with --rate "
       "16000",
       NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encode + " " + c.hint);
    ASSERT_EQ(tool("encode " + c.encode + " song.wav out").status, 0);
    const Result json = tool("compare --json song.wav out.dat");
    const Result text = tool("compare song.wav out.dat");
    if (c.hint.empty()) {
      EXPECT_EQ(json.status, 0);
      EXPECT_NE(json.out.find("\"hint\": null"), std::string::npos) << json.out;
      EXPECT_EQ(text.out.find("hint:"), std::string::npos) << text.out;
      EXPECT_LT(std::fabs(json_number(json.out, "gain_db")), 0.1) << json.out;
      continue;
    }
    // Too few samples for the source is an error that gives the hint; otherwise the report
    // and the JSON do.
    if (json.status != 0) {
      EXPECT_EQ(json.status, 1);
      EXPECT_NE(json.err.find(c.hint), std::string::npos) << json.err;
      continue;
    }
    EXPECT_NE(json.out.find(c.hint), std::string::npos) << json.out;
    EXPECT_NE(text.out.find("\nhint: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(c.hint), std::string::npos) << text.out;
    if (!std::isnan(c.gainDb)) {
      EXPECT_NEAR(json_number(json.out, "gain_db"), c.gainDb, 0.15);
    }
  }
}

// ---- the clip warning ----------------------------------------------------------------------

// A 24-bit tone peaking at 0.999999 clips at 16 bits by less than a step: noted, with no advice
// to lower the level; 1 dB more is advised against, with the gain that brings it back.
TEST_F(Reading, ClippingIsAdvisedAgainstOnlyWhereAStepIsLost) {
  fixtures::Format f;
  f.bits = 24;
  std::string data;
  for (int i = 0; i < 22050; ++i) {
    // A quarter of the rate: every other sample at the peak, + and -.
    const double v = 0.999999 * (i % 4 == 1 ? 1 : i % 4 == 3 ? -1 : 0);
    fixtures::put(data, static_cast<std::uint32_t>(std::lround(v * 8388608)) & 0xFFFFFF, 3);
  }
  spit(dir_ / "hot.wav", fixtures::riff({fixtures::fmt_chunk(f), fixtures::chunk("data", data)}));
  Result r = tool("encode --search 0 hot.wav a");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" samples clipped at 16 bits, none by more than 0.9"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("dB over full scale): too little to hear\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lower the level"), std::string::npos) << r.err;
  r = tool("encode --search 0 --gain 1 hot.wav b");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" samples clipped at 16 bits, up to 1.00 dB over full scale: lower the "
                       "level with --gain -1.1 or --normalize\n"),
            std::string::npos)
      << r.err;
}

// NaN samples in a float source are coded as silence, and said so: encode warns (the count, one
// or many), check lists it, and the coded file is the one of the same source with zeros there.
TEST_F(Reading, NotANumberIsWarnedAndCodedAsSilence) {
  const auto floats = [&](const std::string& name, std::size_t nans, float there) {
    fixtures::Format f;
    f.tag = 3;
    f.bits = 32;
    std::string data;
    for (std::size_t i = 0; i < 4000; ++i) {
      const float v = i >= 1000 && i < 1000 + nans
                          ? there
                          : static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
      std::uint32_t u;
      std::memcpy(&u, &v, 4);
      fixtures::put(data, u, 4);
    }
    spit(dir_ / name, fixtures::riff({fixtures::fmt_chunk(f), fixtures::chunk("data", data)}));
  };
  floats("many.wav", 100, std::numeric_limits<float>::quiet_NaN());
  floats("one.wav", 1, -std::numeric_limits<float>::quiet_NaN());
  floats("zeros.wav", 100, 0.0f);
  Result r = tool("encode --search 0 many.wav many");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "adptool: many.wav: warning: 100 samples are not a number (NaN) in the source: coded "
            "as silence\n");
  r = tool("encode --search 0 one.wav one");
  EXPECT_EQ(r.err,
            "adptool: one.wav: warning: 1 sample is not a number (NaN) in the source: coded as "
            "silence\n");
  r = tool("encode --search 0 zeros.wav zeros");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(bytes("many.dat") == bytes("zeros.dat"));
  r = tool("check many.wav");
  EXPECT_NE(r.out.find("\n               100 samples are not a number (NaN) in the source: coded "
                       "as silence\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(tool("encode -q many.wav quiet").err, "");
}

// ---- rates that are no sound's: no growth with the ratio -----------------------------------

// A 2 KB WAVE file claiming 1 to 7 Hz is refused, whatever --rate, in little memory; sound rates
// at the ends of the range resample either way in memory that does not grow with the ratio.
TEST_F(Reading, AnyRateRatioInBoundedMemory) {
  const auto header = [&](const std::string& name, std::uint32_t rate, std::size_t frames) {
    spit(dir_ / name, music_wav(rate, frames));
  };
  header("one.wav", 1, 1000);
  header("seven.wav", 7, 1000);
  header("low.wav", 1000, 1000);
  header("high.wav", 768000, 200000);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // the start of standard error
  };
  const Case cases[] = {
      {{"encode", "--rate", "768000", "one.wav", "o"},
       1,
       "adptool: one.wav: not a sound's rate: 1 Hz (adptool reads 1000 to 768000 Hz)\n"},
      {{"encode", "--search", "0", "one.wav", "o"},
       1,
       "adptool: one.wav: not a sound's rate: 1 Hz"},
      {{"encode", "--rate", "768000", "seven.wav", "o"}, 1, "adptool: seven.wav: not a sound's"},
      {{"compare", "--rate", "768000", "one.wav", "o.dat"}, 1, "adptool: one.wav: not a sound's"},
      {{"check", "--rate", "768000", "one.wav"}, -1, ""},
      {{"encode", "-j", "2", "--rate", "768000", "low.wav", "up"}, 0, ""},
      {{"encode", "--search", "0", "--rate", "768000", "low.wav", "up0"}, 0, ""},
      {{"encode", "--rate", "1000", "high.wav", "down"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
    const workdir::Measured m = measured(c.args);
    EXPECT_EQ(m.signal, 0);
    if (c.status >= 0) {
      EXPECT_EQ(m.status, c.status) << m.err;
    }
    EXPECT_EQ(m.err.rfind(c.said, 0), 0u) << m.err;
    if (c.args[0] == "check") {
      EXPECT_NE(m.out.find("  encode:      not a sound's rate: 1 Hz"), std::string::npos) << m.out;
    }
    if (!workdir::kAsan) {
      EXPECT_LT(m.peakKiB, 64 << 10);
    }
  }
  // One second either way: 768000 samples up, 1000 down (and the coded file's length rule).
  EXPECT_EQ(fs::file_size(dir_ / "up.dat"), (44 + 2 * 768000) / 4 + 10);
  EXPECT_TRUE(bytes("up.dat").size() == bytes("up0.dat").size());
  const auto down = fs::file_size(dir_ / "down.dat");
  EXPECT_NEAR(static_cast<double>(down), (44 + 2 * 260.4) / 4 + 10, 2);
}

// ---- cut and shrinking files ---------------------------------------------------------------

// A file cut in half codes what it holds with a warning that says how much is missing (check
// shows it too); a FLAC file cut in half is a read error.
TEST_F(Reading, AFileCutInHalfSaysHowMuchIsMissing) {
  if (!have("sox") || !have("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is not installed";
  spit(dir_ / "src.wav", music_wav(44100, 44100 * 4, 2));
  struct Case {
    std::string make;  // makes made.EXT from src.wav
    std::string file;
    int status;
    std::string said;
  };
  const std::string ff = "ffmpeg -v error -nostdin -y -i src.wav ";
  const Case cases[] = {
      {"sox src.wav made.wav", "made.wav", 0, "samples per channel (2.000 s) are missing"},
      {"sox src.wav made.aiff", "made.aiff", 0, "samples per channel (2.000 s) are missing"},
      {ff + "-c:a libmp3lame made.mp3", "made.mp3", 0, "samples per channel (2.0"},
      {ff + "-c:a libvorbis made.ogg", "made.ogg", 0,
       "the stream ends without its end mark: it was cut, by how much cannot be told"},
      {"sox src.wav made.flac", "made.flac", 1, "read error: libsndfile: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(sh("rm -f made.* out.dat && " + c.make).status, 0);
    ASSERT_EQ(sh("truncate -s $(( $(stat -c %s " + c.file + ") / 2 )) " + c.file).status, 0);
    Result r = tool("encode --search 0 " + c.file + " out");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("adptool: " + c.file + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(dir_ / "out.dat"), c.status == 0);
    if (c.status == 0) {
      r = tool("check " + c.file);
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
  }
}

// A sound file that shrinks while it is read fails on every reading path: status 1, the message
// that says so, the older coded file kept, nothing else left. adptool stops itself once it has
// read 4 MB of the 200 MB file (its test hook), the test cuts the file and lets it go on.
TEST_F(Reading, AFileThatShrinksWhileReadIsAReadError) {
  std::string head = fixtures::riff({fixtures::fmt_chunk({})});
  head += "data";
  fixtures::put(head, 209'715'200, 4);
  // The RIFF size of a file of head + data.
  head.replace(4, 4, std::string{'\x00', '\x00', '\x00', '\x00'});
  std::string size;
  fixtures::put(size, 36 + 209'715'200, 4);
  head.replace(4, 4, size);
  struct Case {
    std::string command;  // after adptool
    bool keepsOut;        // writes out.dat, which must stay "older"
  };
  const Case cases[] = {
      {"encode --search 0 big.wav out", true},
      {"encode big.wav out", true},
      {"encode --search 0 --normalize big.wav out", true},
      {"encode --search 0 --rate 16000 big.wav out", true},
      {"compare big.wav out.dat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    spit(dir_ / "big.wav", head);
    spit(dir_ / "out.dat", "older");
    const Result r = sh("truncate -s " + std::to_string(44 + 209'715'200) +
                        " big.wav\n{ ADP_TEST_STOP_AFTER=4000000 '" + kTool + "' " + c.command +
                        " >/dev/null 2>err.txt & pid=$!; }\n" + stall::until_stopped() +
                        "truncate -s 1M big.wav; kill -CONT $pid\n"
                        "wait $pid; echo $?; cat err.txt; rm err.txt big.wav");
    EXPECT_EQ(r.out, "1\nadptool: big.wav: it became shorter while it was being read\n") << r.err;
    EXPECT_EQ(bytes("out.dat"), "older");
    EXPECT_EQ(sh("ls -A").out, "out.dat\n");
  }
}

// ---- streams -------------------------------------------------------------------------------

// A WAVE or .snd stream of PCM is read as it comes, with no temporary file (TMPDIR names no
// folder here), into the same bytes as the file; a FLAC stream, an IMA ADPCM WAVE one and a WAVE
// one with --normalize need a copy, and code as their files do.
TEST_F(Reading, AWaveStreamIsReadDirectlyAndOthersAreCopied) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  spit(dir_ / "ref.wav", fixtures::plain_wav(fixtures::song(50000, 7)));
  ASSERT_EQ(
      sh("sox ref.wav ref.flac && sox ref.wav ref.au && sox ref.wav -e ima-adpcm ima.wav").status,
      0);
  ASSERT_EQ(adpenc("ref.wav ref").status, 0);
  const std::string t = "TMPDIR=/nonexistent '" + kTool + "' encode --search 0 ";
  for (const std::string file : {"ref.wav", "ref.au"}) {
    SCOPED_TRACE(file);
    const Result r = sh("cat " + file + " | " + t + "- piped");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("piped.dat") == bytes("ref.dat"));
  }
  for (const std::string options : {"ref.flac", "ima.wav", "--normalize ref.wav"}) {
    SCOPED_TRACE(options);
    const std::string file = options.substr(options.rfind(' ') + 1);
    const std::string given = options.substr(0, options.size() - file.size());
    Result r = sh("cat " + file + " | " + t + given + "- x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "adptool: -: cannot make a temporary file for the stream: No such file or "
              "directory\n");
    r = sh("cat " + file + " | '" + kTool + "' encode --search 0 " + given + "- piped && '" +
           kTool + "' encode --search 0 " + options + " alone");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("piped.dat") == bytes("alone.dat"));
  }
}

// An endless stream that must be copied stops at the file-size limit, or before TMPDIR is full,
// with a clear error, and leaves no copy: an AIFF header claiming 1,024 channels, then zeros for
// ever.
TEST_F(Reading, AnEndlessStreamIntoASmallSpaceFailsAndLeavesNoCopy) {
  std::string comm;
  const auto be = [](std::string& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  be(comm, 1024, 2);                                        // channels
  be(comm, 0x7FFFFFFF, 4);                                  // frames
  be(comm, 16, 2);                                          // bits
  comm += std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);  // 44100 as an 80-bit float
  std::string aiff = "FORM";
  be(aiff, 0xFFFFFFF0, 4);
  aiff += "AIFFCOMM";
  be(aiff, comm.size(), 4);
  aiff += comm + "SSND";
  be(aiff, 0xFFFFFFC0, 4);
  be(aiff, 0, 8);
  spit(dir_ / "head.aiff", aiff);
  const Result r =
      sh("mkdir tmp && trap '' XFSZ && ulimit -f 20480 && { cat head.aiff; "
         "cat /dev/zero; } | TMPDIR=tmp '" +
         kTool + "' encode --search 0 - out; echo $?; ls -A tmp");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "adptool: -: cannot copy the stream to a temporary file: File too large\n");
  EXPECT_FALSE(fs::exists(dir_ / "out.dat"));

  // In a TMPDIR of 16 MiB (a tmpfs, where this may mount one) the copy stops while the folder
  // still has room, and leaves nothing; a short stream still goes through it.
  if (!have("sox")) return;
  spit(dir_ / "ref.wav", fixtures::plain_wav(fixtures::song(300000, 2)));
  const Result small = sh(
      "sox ref.wav ref.flac && mkdir small && mount -t tmpfs -o size=16m tmpfs small 2>/dev/null "
      "|| { echo skip; exit 0; }\n"
      "trap 'umount small' EXIT\n"
      "{ cat head.aiff; cat /dev/zero; } | TMPDIR=small '" +
      kTool +
      "' encode --search 0 - out; echo $?\n"
      "ls -A small; df --output=used -B1M small | tail -1 | tr -d ' '\n"
      "cat ref.flac | TMPDIR=small '" +
      kTool + "' encode --search 0 - piped; echo $?");
  if (small.out == "skip\n") {
    std::cout << "[  NOTE    ] cannot mount a tmpfs here: the small TMPDIR is not tried\n";
    return;
  }
  EXPECT_EQ(small.out, "1\n0\n0\n") << small.err;
  EXPECT_EQ(small.err.rfind("adptool: -: TMPDIR is nearly full (", 0), 0u) << small.err;
  EXPECT_NE(small.err.find(" MiB free): the copy of the stream stops there; give it as a file\n"),
            std::string::npos)
      << small.err;
  ASSERT_EQ(tool("encode --search 0 ref.flac alone").status, 0);
  EXPECT_TRUE(bytes("piped.dat") == bytes("alone.dat"));
}

// ---- -q and --normalize --------------------------------------------------------------------

// -q silences libmpg123's own warning about a cut MP3's Xing header, as it does adptool's.
TEST_F(Reading, QuietSilencesTheLibrariesToo) {
  if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  spit(dir_ / "src.wav", music_wav(44100, 44100 * 4, 2));
  ASSERT_EQ(sh("ffmpeg -v error -nostdin -y -i src.wav -c:a libmp3lame cut.mp3 && "
               "truncate -s $(( $(stat -c %s cut.mp3) / 2 )) cut.mp3")
                .status,
            0);
  const Result loud = tool("encode --search 0 cut.mp3 a");
  EXPECT_EQ(loud.status, 0);
  if (loud.err.find("Xing") == std::string::npos) {
    std::cout << "[  NOTE    ] libmpg123 says nothing of the Xing header here\n";
  }
  const Result quiet = tool("encode -q --search 0 cut.mp3 b");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_TRUE(bytes("a.dat") == bytes("b.dat"));
  // Errors still come through.
  const Result failed = tool("encode -q -o o cut.mp3 missing.wav");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "adptool: missing.wav: No such file or directory\n"
            "adptool: 1 of 2 sources failed\n");
}

// --normalize adds at most 120 dB, as --gain does, and says when -1 dBFS is out of reach.
TEST_F(Reading, NormalizeKeepsWithinTheGainsLimits) {
  const auto floats = [&](const std::string& name, double value) {
    fixtures::Format f;
    f.tag = 3;
    f.bits = 32;
    std::string data;
    for (int i = 0; i < 4000; ++i) {
      const float v = static_cast<float>(i % 2 ? value : -value);
      std::uint32_t u;
      std::memcpy(&u, &v, 4);
      fixtures::put(data, u, 4);
    }
    spit(dir_ / name, fixtures::riff({fixtures::fmt_chunk(f), fixtures::chunk("data", data)}));
  };
  floats("tiny.wav", 1e-40);
  floats("quiet.wav", 1e-5);
  Result r = tool("encode --normalize tiny.wav t");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "adptool: tiny.wav: warning: --normalize cannot bring the peak to -1 dBFS within its "
            "120 dB of gain: the coded sound is silent\n");
  r = tool("check --normalize tiny.wav");
  EXPECT_NE(r.out.find("gain +120.00 dB"), std::string::npos) << r.out;
  r = tool("check --normalize quiet.wav");
  EXPECT_NE(r.out.find("gain +99.00 dB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("peak -1.00 dBFS"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--normalize cannot"), std::string::npos) << r.out;
}

}  // namespace
