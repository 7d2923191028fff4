// check's fixes run as printed, end to end: each fix, run by bash in a temporary folder, writes
// a file that `check --raw` accepts and that adpenc codes into the bytes that
// `adptool encode --search 0` writes for the source itself; and check's status answers for
// the encode that follows it.
#include <gtest/gtest.h>

#include <cmath>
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
  // Where encode cannot read the source: a file whose coding the fixed file's must equal.
  std::string reference = "";
};

// A WAVE file whose samples take `bits` bits each, in (bits + 7) / 8 bytes: the odd widths that
// ffmpeg's WAVE reader has no decoder for.
std::string odd_width_wav(unsigned bits) {
  using fixtures::put;
  const unsigned bytes = (bits + 7) / 8;
  std::string fmt;
  put(fmt, 1, 2);
  put(fmt, 1, 2);
  put(fmt, 22050, 4);
  put(fmt, 22050 * bytes, 4);
  put(fmt, bytes, 2);
  put(fmt, bits, 2);
  std::string data;
  for (const std::int16_t v : fixtures::song(4000, 7)) {
    data += std::string(bytes - 2, '\0');
    put(data, static_cast<std::uint16_t>(v), 2);
  }
  return fixtures::riff({fixtures::chunk("fmt ", fmt), fixtures::chunk("data", data)});
}

// A big-endian WAVE file of `samples` as 32-bit integers of which 24 bits are used (an extensible
// fmt): libsndfile reads no extensible RIFX file and sox no padded samples.
std::string rifx_padded(const std::vector<std::int16_t>& samples) {
  auto be = [](std::string& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  auto chunk = [&](const char* id, const std::string& body) {
    std::string c = id;
    be(c, body.size(), 4);
    return c + body;
  };
  std::string fmt;
  be(fmt, 0xFFFE, 2);
  be(fmt, 1, 2);
  be(fmt, 22050, 4);
  be(fmt, 22050 * 4, 4);
  be(fmt, 4, 2);
  be(fmt, 32, 2);
  be(fmt, 22, 2);
  be(fmt, 24, 2);
  be(fmt, 4, 4);
  be(fmt, 1, 2);
  fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  std::string fact;
  be(fact, samples.size(), 4);
  std::string data;
  for (const std::int16_t v : samples) be(data, static_cast<std::uint32_t>(v) << 16, 4);
  // A chunk after the data, which the fix must not read as samples.
  const std::string body = "WAVE" + chunk("fmt ", fmt) + chunk("fact", fact) + chunk("data", data) +
                           chunk("LIST", "INFOnote");
  std::string file = "RIFX";
  be(file, body.size(), 4);
  return file + body;
}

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
  for (const unsigned bits : {36u, 45u, 53u}) {
    spit(dir_ / ("odd" + std::to_string(bits) + ".wav"), odd_width_wav(bits));
  }
  spit(dir_ / "padded.wav", rifx_padded(fixtures::song(30000, 3)));
  spit(dir_ / "padded-ref.wav", fixtures::plain_wav(fixtures::song(30000, 3)));
  const std::string ff = "ffmpeg -v error -nostdin -i m.wav ";
  const FixCase cases[] = {
      {"above 48 kHz, stereo",
       {"sox", "ffmpeg"},
       "sox -R -n -r 96000 -c 2 -b 16 src.wav " + noise,
       "src.wav",
       0,
       "",
       "ffmpeg -nostdin -n -i src.wav",
       true},
      {"44.1 kHz stereo FLAC",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 src.flac synth 2 pinknoise sine 300 gain -2",
       "src.flac",
       0,
       "",
       "ffmpeg -nostdin -n -i src.flac",
       true},
      {"stereo",
       {"sox"},
       "sox -R -n -r 22050 -c 2 -b 16 src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox --no-clobber -D -t wav src.wav -c 1",
       true},
      {"44.1 kHz stereo, channel 2",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 16 src.wav " + noise,
       "src.wav",
       0,
       "",
       "ffmpeg -nostdin -n -i src.wav -af 'aformat=sample_fmts=flt,pan=mono|c0=c1,",
       true,
       "--channel 2"},
      {"24-bit",
       {"sox"},
       "sox -R -n -r 22050 -c 1 -b 24 src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox --no-clobber -D -t wav src.wav -b 16 -e signed-integer",
       true},
      {"float",
       {"sox"},
       "sox -R -n -r 22050 -c 1 -e float -b 32 src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox --no-clobber -D -t wav src.wav -b 16 -e signed-integer",
       true},
      {"RIFX",
       {"sox"},
       "sox m.wav -B src.wav",
       "src.wav",
       0,
       "",
       "sox --no-clobber -D -t wav src.wav",
       true},
      {"RIFX, 44.1 kHz stereo",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 16 -B src.wav " + noise,
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -t wav - | ffmpeg -nostdin -n -i -",
       true},
      {"RIFX, 24-bit extensible: libsndfile cannot read it",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 24 -B src.wav " + noise,
       "src.wav",
       1,
       "not a sound file",
       "sox -D -t wav src.wav -t wav -e float -c 1 - | ffmpeg -nostdin -n -i -",
       false},
      // sox decodes IMA ADPCM as libsndfile does, ffmpeg not quite: sox decodes, ffmpeg
      // resamples.
      {"IMA ADPCM, 44.1 kHz stereo",
       {"sox", "ffmpeg"},
       "sox -R -n -r 44100 -c 2 -b 16 t.wav " + noise + " && sox t.wav -e ima-adpcm src.wav",
       "src.wav",
       0,
       "",
       "sox -D -t wav src.wav -t wav -e signed-integer -b 16 - | ffmpeg -nostdin -n -i -",
       true},
      {"a LIST chunk",
       {"ffmpeg", "sox"},
       ff + "src.wav",
       "src.wav",
       0,
       "starts at byte 78",
       "sox --no-clobber -D -t wav src.wav",
       true},
      {"12-bit samples",
       {"ffmpeg"},
       "cp twelve.wav src.wav",
       "src.wav",
       0,
       "bits:        12",
       "ffmpeg -nostdin -n -i src.wav",
       true},
      {"64-bit integers",
       {"ffmpeg"},
       ff + "-c:a pcm_s64le src.wav",
       "src.wav",
       1,
       "unsupported encoding: 64-bit integer PCM (libsndfile cannot read it); ffmpeg converts it",
       "ffmpeg -nostdin -n -i src.wav",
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
      // By its name, libsndfile would take it for headerless mu-law; encode does not, nor ffmpeg.
      {"text named .au",
       {},
       "printf 'Read me first.\\nThen the rest.\\n' >README.au",
       "README.au",
       1,
       "not a sound file: libsndfile: Format not recognised\n",
       "",
       false},
      {"36-bit integers",
       {},
       "cp odd36.wav src.wav",
       "src.wav",
       1,
       "36-bit integer PCM",
       "",
       false},
      {"45-bit integers",
       {},
       "cp odd45.wav src.wav",
       "src.wav",
       1,
       "45-bit integer PCM",
       "",
       false},
      {"53-bit integers",
       {},
       "cp odd53.wav src.wav",
       "src.wav",
       1,
       "53-bit integer PCM",
       "",
       false},
      // encode names ffmpeg for it, not --raw; check's fix is ffmpeg's.
      {"AAC in MP4",
       {"ffmpeg"},
       ff + "-c:a aac src.m4a",
       "src.m4a",
       1,
       "(an MP4 file, which ffmpeg reads: adptool check prints a command that converts it)",
       "ffmpeg -nostdin -n -i src.m4a",
       false},
      // ffmpeg reads the samples where the header puts them, as far as the data chunk goes.
      {"RIFX, 32 bits of which 24 used: neither libsndfile nor sox reads it",
       {"ffmpeg"},
       "cp padded.wav src.wav",
       "src.wav",
       1,
       "not a sound file",
       "ffmpeg -nostdin -n -f s32be -ar 22050 -ac 1 -skip_initial_bytes 80 -i src.wav",
       false,
       "",
       "padded-ref.wav"},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -f src* README* t.wav fixed.dat want.dat m.wav");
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
      EXPECT_EQ(r.err.find("ffmpeg converts"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(fix.rfind(c.fixer, 0), 0u) << r.err;
    const Result fixed = sh(fix);
    ASSERT_EQ(fixed.status, 0) << fix << "\n" << fixed.err;
    const std::string out = c.file + ".fixed.wav";
    const Result again = tool("check --raw " + out);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("starts at byte 44,"), std::string::npos) << again.out;
    ASSERT_EQ(sh("'" + kEncoder + "' " + out + " fixed").status, 0);
    if (!c.reference.empty()) {
      ASSERT_EQ(sh("'" + kEncoder + "' " + c.reference + " want").status, 0);
      EXPECT_TRUE(slurp(dir_ / "fixed.dat") == slurp(dir_ / "want.dat"))
          << fix << "\ngives other bytes than adpenc of " << c.reference;
    }
    if (!c.sameBytes) continue;
    ASSERT_EQ(tool("encode --search 0 --rate 22050 " + c.options + " " + c.file + " want").status,
              0);
    EXPECT_TRUE(slurp(dir_ / "fixed.dat") == slurp(dir_ / "want.dat"))
        << fix << "\ngives other bytes than encode";
  }
}

// Sources of one name in one folder get fixes of their own, and a file of the fix's name that
// is there already is left alone. Run on a terminal (where ffmpeg and sox would ask before they
// overwrite), each fix writes its file; run again, it fails at once and changes nothing.
TEST_F(CheckFix, FixesInOneFolderWriteFilesOfTheirOwnAndNeverAsk) {
  if (!have("sox") || !have("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg is not installed";
  const std::string noise = " synth 2 pinknoise pinknoise gain -2";
  ASSERT_EQ(sh("sox -R -n -r 22050 -c 2 -b 16 x.au" + noise).status, 0);
  ASSERT_EQ(sh("sox -R -n -r 44100 -c 2 -b 16 x.wav" + noise).status, 0);
  spit(dir_ / "x.wav.fixed.wav", "the user's own file");
  const struct {
    std::string source, fixed;
  } cases[] = {{"x.au", "x.au.fixed.wav"}, {"x.wav", "x.wav.fixed-2.wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Result r = tool("check --rate 22050 " + c.source);
    const std::string fix = fix_of(r.err);
    ASSERT_NE(fix.find(" " + c.fixed), std::string::npos) << r.err;
    spit(dir_ / "fix.sh", fix + "\n");
    // script(1) gives the fix a terminal as its standard input, fed by a pipe that stays open:
    // a question would wait for an answer until the timeout, which is far past any run of the
    // fix on a loaded machine, so that only a question reaches it.
    const std::string onTerminal =
        "rm -f in; mkfifo in; exec 3<>in; timeout 600 script -qec 'bash fix.sh' /dev/null <in";
    const Result first = sh(onTerminal);
    ASSERT_EQ(first.status, 0) << fix << "\n" << first.out << first.err;
    ASSERT_EQ(sh("'" + kEncoder + "' " + c.fixed + " fixed").status, 0);
    ASSERT_EQ(tool("encode --search 0 --rate 22050 " + c.source + " want").status, 0);
    EXPECT_TRUE(slurp(dir_ / "fixed.dat") == slurp(dir_ / "want.dat")) << fix;
    const std::string made = slurp(dir_ / c.fixed);
    const Result again = sh(onTerminal);
    EXPECT_NE(again.status, 0) << fix;
    EXPECT_NE(again.status, 124) << "the fix waited: " << again.out;
    EXPECT_TRUE(slurp(dir_ / c.fixed) == made) << fix;
  }
  EXPECT_EQ(slurp(dir_ / "x.wav.fixed.wav"), "the user's own file");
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

namespace {

// check SRC...: a report for every file given or found under a folder given (hidden ones left
// out), a summary line, and the worst status; one file alone has its report alone.
TEST_F(CheckFix, ChecksManySourcesAndFoldersWithASummary) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  ASSERT_EQ(sh("mkdir -p lib/sub && sox -R -n -r 22050 -b 16 lib/a.wav synth 1 sine 440 && "
               "sox -R -n -r 44100 -b 16 lib/sub/b.flac synth 1 sine 440 && "
               "cp lib/a.wav lib/.hidden.wav && echo words >lib/notes.txt && cp lib/a.wav x.wav")
                .status,
            0);
  const struct {
    std::string args;
    int status;
    std::vector<std::string> reports;  // the files whose report is printed, in order
    std::string summary;               // the last line of standard output, or "" for none
  } cases[] = {
      {"lib x.wav",
       1,
       {"lib/a.wav", "lib/notes.txt", "lib/sub/b.flac", "x.wav"},
       "4 sources checked: 3 ok, 1 with problems for adptool encode"},
      {"lib/a.wav x.wav",
       0,
       {"lib/a.wav", "x.wav"},
       "2 sources checked: 2 ok, 0 with problems for adptool encode"},
      {"--rate 44100 lib/sub",
       0,
       {"lib/sub/b.flac"},
       "1 source checked: 1 ok, 0 with problems for adptool encode"},
      {"--raw x.wav lib/sub/b.flac",
       1,
       {"x.wav", "lib/sub/b.flac"},
       "2 sources checked: 1 ok, 1 with problems for adpenc"},
      {"x.wav", 0, {"x.wav"}, ""},
      {"x.wav missing.wav",
       1,
       {"x.wav"},
       "2 sources checked: 1 ok, 1 with problems for adptool encode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = tool("check " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::size_t at = 0;
    for (const std::string& file : c.reports) {
      const std::size_t found = r.out.find("\n" + file + ": ", at ? at : 0);
      const bool first = at == 0 && r.out.rfind(file + ": ", 0) == 0;
      ASSERT_TRUE(first || found != std::string::npos) << file << " not reported in order\n"
                                                       << r.out;
      at = first ? 1 : found + 1;
    }
    EXPECT_EQ(r.out.find(".hidden"), std::string::npos) << r.out;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    if (c.summary.empty()) {
      EXPECT_EQ(r.out.find("checked:"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(last, c.summary + "\n") << r.out;
    }
  }
  EXPECT_EQ(tool("check - -").status, 2);
  // -q: the problems alone, and the status.
  const Result quiet = tool("check -q lib x.wav");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
}

// The segmental SNR that encode -v prints for `args`.
double segmental_of(const Result& r) {
  const std::size_t at = r.err.find(" dB segmental");
  if (at == std::string::npos) return NAN;
  return std::stod(r.err.substr(r.err.rfind(' ', at - 1) + 1));
}

// check and encode -v advise --normalize where normalizing gains at least 1 dB of segmental
// SNR, and --channel N where a stereo source's other channel is near silent or the two cancel
// when mixed; the figures they state are those that encode -v prints for each choice.
TEST_F(CheckFix, AdvisesNormalizeAndChannelWithTheFiguresEncodeGets) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  const std::string pink = " synth 2 pinknoise";
  ASSERT_EQ(sh("sox -R -n -r 22050 -b 16 quiet.wav" + pink +
               " gain -30 && "
               "sox -R -n -r 22050 -b 16 loud.wav" +
               pink +
               " gain -2 && "
               "sox -R -n -r 22050 -b 16 -c 2 one.wav" +
               pink +
               " pinknoise gain -3 remix 1 0 && "
               "sox -R -n -r 22050 -b 16 -c 2 anti.wav" +
               pink +
               " gain -3 remix 1 1i && "
               "sox -R -n -r 22050 -b 16 -c 2 two.wav" +
               pink + " pinknoise gain -3")
                .status,
            0);
  const struct {
    std::string file;
    std::string advice;  // how the advice begins, or "" for none
    std::string better;  // encode's option that gives the better figure
    std::string options = "";
  } cases[] = {
      {"quiet.wav", "it peaks at -31.", "--normalize"},
      {"loud.wav", "", ""},
      {"quiet.wav", "", "", "--normalize"},
      {"one.wav", "channel 2 is near silent (", "--channel 1"},
      {"one.wav", "", "", "--channel 2"},
      {"anti.wav", "the channels cancel when mixed (the mix is ", "--channel 2"},
      {"two.wav", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.options);
    const Result checked = tool("check " + c.options + " " + c.file);
    EXPECT_EQ(checked.status, 0) << checked.err;
    const Result coded = tool("encode -v " + c.options + " " + c.file + " t");
    ASSERT_EQ(coded.status, 0) << coded.err;
    const std::string mark = "adptool: " + c.file + ": advice: ";
    const std::size_t at = checked.err.find(mark);
    if (c.advice.empty()) {
      EXPECT_EQ(at, std::string::npos) << checked.err;
      EXPECT_EQ(coded.err.find("advice"), std::string::npos) << coded.err;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << checked.err;
    const std::string advice = checked.err.substr(at, checked.err.find('\n', at) - at);
    EXPECT_EQ(advice.find(mark + c.advice), 0u) << advice;
    EXPECT_NE(advice.find(c.better), std::string::npos) << advice;
    // encode -v gives the same advice.
    EXPECT_NE(coded.err.find(advice + "\n"), std::string::npos) << coded.err;
    // Its figures: the better choice's segmental SNR, and encode's as it is (or the mix's,
    // where that is below the floor throughout).
    const std::size_t figure = advice.find(" dB of segmental SNR");
    ASSERT_NE(figure, std::string::npos) << advice;
    const double stated = std::stod(advice.substr(advice.rfind(' ', figure - 1) + 1));
    const Result better = tool("encode -v " + c.better + " " + c.file + " t");
    EXPECT_NEAR(stated, segmental_of(better), 0.005) << advice << "\n" << better.err;
    const std::size_t instead = advice.find("instead of ");
    if (instead != std::string::npos) {
      const std::size_t from = advice.find_first_of("0123456789-", instead);
      EXPECT_NEAR(std::stod(advice.substr(from)), segmental_of(coded), 0.005) << advice;
      EXPECT_GE(stated - segmental_of(coded), c.better == "--normalize" ? 1.0 : -1e9) << advice;
    } else {
      EXPECT_TRUE(std::isnan(segmental_of(coded))) << coded.err;
    }
  }
}

}  // namespace
