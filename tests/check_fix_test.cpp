// check's fixes run as printed, end to end: each fix, run by bash in a temporary folder, writes
// a file that `check --raw` accepts and that adpenc codes into the bytes that
// `adptool encode --search 0` writes for the source itself; and check's status answers for
// the encode that follows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = ADPTOOL_PATH;
const std::string kEncoder = ADPENC_PATH;

using workdir::have;
using workdir::Result;
using workdir::slurp;
using workdir::spit;

class CheckFix : public workdir::WorkDir {
 protected:
  Result tool(const std::string& args) { return sh("'" + kTool + "' " + args); }
};

// The first fix command in check's warnings, or "" for none.
std::string fix_of(const std::string& err) {
  const std::string mark = "\n  fix: ";
  const std::size_t at = ("\n" + err).find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size() - 1;
  return err.substr(from, err.find('\n', from) - from);
}

struct FixCase {
  std::string name;
  std::vector<std::string> needs;  // programs the source's making and its fix need
  std::string make;                // bash that makes `file` (from m.wav, a 16-bit mono source)
  std::string file;
  int status;                // of check --rate 22050
  std::string said;          // in check's report, or ""
  std::string fixer;         // how the fix begins, or "" for none
  bool sameBytes;            // encode reads the source: the fix must give its bytes
  std::string options = "";  // for check and encode
};

// The player's rate is given as --rate 22050, as encode takes it: the same answer whatever
// rate the player is set to.
TEST_F(CheckFix, EveryFixRunAsPrintedGivesWhatEncodeCodes) {
  // Loud noise, so that the samples cross many of the coder's level boundaries.
  const std::string noise = "synth 2 pinknoise pinknoise gain -2";
  spit(dir_ / "twelve.wav", [] {
    std::string w = fixtures::plain_wav(fixtures::song(30000, 3));
    w[34] = 12;  // 12 bits of each 16-bit sample used: an odd width that sox refuses
    return w;
  }());
  const std::string ff = "ffmpeg -v error -nostdin -i m.wav ";
  const FixCase cases[] = {
      {"above 48 kHz, stereo",
       {"sox", "ffmpeg"},
       "sox -R -n -r 96000 -c 2 -b 16 src.wav " + noise,
       "src.wav",
       0,
       "",
       "ffmpeg -i src.wav",
       true},
      {"44.1 kHz stereo FLAC",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 src.flac synth 2 pinknoise sine 300 gain -2",
       "src.flac",
       0,
       "",
       "ffmpeg -i src.flac",
       true},
      {"stereo",
       {"sox"},
       "sox -R -n -r 22050 -c 2 -b 16 src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -c 1",
       true},
      {"44.1 kHz stereo, channel 2",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 16 src.wav " + noise,
       "src.wav",
       0,
       "",
       "ffmpeg -i src.wav -af 'aformat=sample_fmts=flt,pan=mono|c0=c1,",
       true,
       "--channel 2"},
      {"24-bit",
       {"sox"},
       "sox -R -n -r 22050 -c 1 -b 24 src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -b 16 -e signed-integer",
       true},
      {"float",
       {"sox"},
       "sox -R -n -r 22050 -c 1 -e float -b 32 src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -b 16 -e signed-integer",
       true},
      {"RIFX", {"sox"}, "sox m.wav -B src.wav", "src.wav", 0, "", "sox -D -t wav src.wav", true},
      {"RIFX, 44.1 kHz stereo",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 16 -B src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -t wav - | ffmpeg -i -",
       true},
      {"RIFX, 24-bit extensible: libsndfile cannot read it",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 24 -B src.wav " + noise,
       "src.wav",
       1,
       "not a sound file",
       "sox -D -t wav src.wav -t wav -e float -c 1 - | ffmpeg -i -",
       false},
      // sox decodes IMA ADPCM as libsndfile does, ffmpeg not quite: sox decodes, ffmpeg
      // resamples.
      {"IMA ADPCM, 44.1 kHz stereo",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 16 t.wav " + noise + " && sox t.wav -e ima-adpcm src.wav",
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -t wav -e signed-integer -b 16 - | ffmpeg -i -",
       true},
      {"a LIST chunk",
       {"ffmpeg", "sox"},
       ff + "src.wav",
       "src.wav",
       0,
       "starts at byte 78",
       "sox -D -t wav src.wav",
       true},
      {"12-bit samples",
       {"ffmpeg"},
       "cp twelve.wav src.wav",
       "src.wav",
       0,
       "bits:        12",
       "ffmpeg -i src.wav",
       true},
      {"64-bit integers",
       {"ffmpeg"},
       ff + "-c:a pcm_s64le src.wav",
       "src.wav",
       1,
       "unsupported encoding: 64-bit integer PCM (libsndfile cannot read it); ffmpeg converts it",
       "ffmpeg -i src.wav",
       false},
      {"Vorbis inside WAVE",
       {"ffmpeg"},
       ff + "-c:a libvorbis -f wav src.wav",
       "src.wav",
       1,
       "unsupported encoding: Vorbis (neither libsndfile nor sox nor ffmpeg reads it)",
       "",
       false},
      {"text", {}, "echo 'just some words' >src.txt", "src.txt", 1, "not a sound file", "", false},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -f src* t.wav fixed.dat want.dat m.wav");
    bool missing = false;
    for (const std::string& program : c.needs) missing = missing || !have(program);
    if (missing) {
      std::cout << "[  NOTE    ] sox or ffmpeg not installed: not tried: " << c.name << "\n";
      continue;
    }
    ASSERT_EQ(sh("sox -R -n -r 22050 -c 1 -b 16 m.wav " + std::string("synth 2 pinknoise gain -2"))
                  .status,
              0);
    const Result made = sh(c.make);
    ASSERT_EQ(made.status, 0) << c.make << "\n" << made.err;

    const Result r = tool("check --rate 22050 " + c.options + " " + c.file);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.said.empty()) {
      EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
    const std::string fix = fix_of(r.err);
    if (c.fixer.empty()) {
      EXPECT_EQ(fix.rfind("none: neither sox nor ffmpeg", 0), 0u) << r.err;
      continue;
    }
    ASSERT_EQ(fix.rfind(c.fixer, 0), 0u) << r.err;
    const Result fixed = sh(fix);
    ASSERT_EQ(fixed.status, 0) << fix << "\n" << fixed.err;
    const std::string out = c.file.substr(0, c.file.rfind('.')) + ".fixed.wav";
    const Result again = tool("check --raw " + out);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("starts at byte 44,"), std::string::npos) << again.out;
    ASSERT_EQ(sh("'" + kEncoder + "' " + out + " fixed").status, 0);
    if (!c.sameBytes) continue;
    ASSERT_EQ(tool("encode --search 0 --rate 22050 " + c.options + " " + c.file + " want").status,
              0);
    EXPECT_TRUE(slurp(dir_ / "fixed.dat") == slurp(dir_ / "want.dat"))
        << fix << "\ngives other bytes than encode";
  }
}

// `adptool check SRC && adptool encode SRC TAG`: where check passes, encode codes the source at
// the player's rate (22050 Hz), all of it; where it fails for a source that encode reads, it
// says how to get there.
TEST_F(CheckFix, ItsStatusAnswersForEncode) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  // What adpenc makes of one second at 22050 Hz.
  spit(dir_ / "second.wav", fixtures::plain_wav(std::vector<std::int16_t>(22050)));
  ASSERT_EQ(sh("'" + kEncoder + "' second.wav second").status, 0);
  const auto oneSecond = fs::file_size(dir_ / "second.dat");
  for (const std::uint32_t rate : {22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    sh("rm -f src.flac out.dat");
    ASSERT_EQ(sh("sox -R -n -r " + std::to_string(rate) +
                 " -c 2 src.flac synth 1 pinknoise "
                 "pinknoise gain -6")
                  .status,
              0);
    const Result checked = tool("check src.flac");
    ASSERT_EQ(tool("encode --search 0 src.flac out").status, 0);
    if (checked.status == 0) {
      EXPECT_EQ(fs::file_size(dir_ / "out.dat"), oneSecond) << checked.out << checked.err;
    } else {
      EXPECT_EQ(checked.status, 1);
      EXPECT_NE(checked.err.find("give --rate 22050 to resample it"), std::string::npos)
          << checked.err;
      EXPECT_NE(rate, 22050u);
    }
    // With the player's rate given, check passes.
    EXPECT_EQ(tool("check --rate 22050 src.flac").status, 0);
  }
  // What encode cannot read fails check, with encode's reason.
  spit(dir_ / "notes.txt", "not a sound");
  const Result r = tool("check notes.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: notes.txt: adptool encode cannot read it: not a sound file"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// check's duration is the frame count that encode reads: libsndfile's, not the data's bytes
// over a block align that contradicts the format; for an encoding encode cannot read, the
// count the file's fact chunk gives.
TEST_F(CheckFix, TellsTheDurationThatEncodeReads) {
  using namespace fixtures;
  const std::string audio = pcm16(song(3000, 4));
  std::string misaligned = riff({fmt_chunk(Format{}), chunk("data", audio)});
  misaligned[32] = 4;  // block align 4 for 16-bit mono
  spit(dir_ / "misaligned.wav", misaligned);
  Format vorbis;
  vorbis.tag = 0x6750;
  std::string fact;
  put(fact, 28051, 4);
  spit(dir_ / "vorbis.wav",
       riff({fmt_chunk(vorbis), chunk("fact", fact), chunk("data", std::string(7060 * 2, 'v'))}));
  const struct {
    const char* file;
    const char* said;
  } cases[] = {
      {"misaligned.wav", "  duration:    0.136 s (3000 samples per channel)\n"},
      {"vorbis.wav", "  duration:    1.272 s (28051 samples per channel)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = tool(std::string("check ") + c.file);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  ASSERT_EQ(tool("encode --search 0 misaligned.wav m").status, 0);
  spit(dir_ / "plain.wav", plain_wav(song(3000, 4)));
  ASSERT_EQ(sh("'" + kEncoder + "' plain.wav p").status, 0);
  EXPECT_TRUE(slurp(dir_ / "m.dat") == slurp(dir_ / "p.dat"));
  const Result r = tool("encode vorbis.wav v");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: vorbis.wav: unsupported encoding: Vorbis"), std::string::npos)
      << r.err;
}

}  // namespace
