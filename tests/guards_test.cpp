// Whole-program runs of adptool's guards against careless command lines: an output that is one
// of the command's own inputs (through any name or link), arguments that look swapped, names as
// people write them, and "-" for standard input and output wherever a file goes. Each refused
// command leaves every input byte for byte as it was, and makes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace programs;

class Guards : public programs::Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    spit(dir_ / "a.wav", fixtures::plain_wav(fixtures::song(20'000, 1)));
    spit(dir_ / "b.wav", fixtures::plain_wav(fixtures::song(10'000, 2)));
    ASSERT_EQ(script("\"$ADPENC\" a.wav c").status, 0);
  }
};

TEST_F(Guards, NoCommandWritesOverItsOwnInput) {
  struct Case {
    const char* setup;  // run before, and its files undone after
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      {"", "$T decode c.dat c.dat", "c.dat is the same file as the input c.dat"},
      {"ln -s c.dat l.wav", "$T decode c.dat l.wav", "l.wav is the same file as the input c.dat"},
      {"ln c.dat h.wav", "$T decode c.dat h.wav", "h.wav is the same file as the input c.dat"},
      {"", "$T decode - c.dat <c.dat", "c.dat is the same file as the input standard input"},
      {"", "$T decode c.dat - >>c.dat", "standard output is the same file as the input c.dat"},
      {"ln -s a.wav x.dat", "$T encode a.wav x", "x.dat is the same file as the input a.wav"},
      {"ln -s a.wav x.dat", "$T encode --raw --search 0 a.wav x.dat",
       "x.dat is the same file as the input a.wav"},
      {"cp a.wav s.dat", "$T encode --search 0 - s <s.dat",
       "s.dat is the same file as the input standard input"},
      {"mkdir d && cp a.wav d/s.dat", "$T encode --search 0 -o d b.wav d/s.dat",
       "d/s.dat is the same file as the input d/s.dat"},
      {"ln -s a.wav q.svg", "$T compare --plot q.svg a.wav c.dat",
       "q.svg is the same file as the input a.wav"},
      {"ln -s c.dat p.svg", "$T compare --plot p.svg a.wav c.dat",
       "p.svg is the same file as the input c.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string before = listing();
    ASSERT_EQ(script(c.setup).status, 0);
    const std::string made = listing();
    const std::string sums = script("md5sum *.wav *.dat d/* 2>/dev/null").out;
    const Result r = script(c.command);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("adptool: ") + c.message + ": writing it would destroy"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(script("md5sum *.wav *.dat d/* 2>/dev/null").out, sums);
    EXPECT_EQ(listing(), made);
    script("rm -rf l.wav h.wav x.dat s.dat d p.svg q.svg");
    EXPECT_EQ(listing(), before);
  }
}

// encode SRC TAG.dat names its output as an operand: the coded file of an earlier run is no
// input of this one.
TEST_F(Guards, EncodeAgainOverItsOwnCodedFile) {
  for (const char* search : {"0", "2"}) {
    SCOPED_TRACE(search);
    for (int run = 0; run < 2; ++run) {
      const Result r = script(std::string("$T encode -q --search ") + search + " a.wav x.dat");
      EXPECT_EQ(r.status, 0) << r.err;
    }
    const Result other = script(std::string("$T encode -q --search ") + search + " b.wav x.dat");
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(script("$T encode -q --search " + std::string(search) +
                     " b.wav y.dat && cmp x.dat y.dat && rm x.dat y.dat")
                  .status,
              0);
  }
}

TEST_F(Guards, ArgumentsThatLookSwapped) {
  const std::string sums = script("md5sum *").out;
  // decode of a sound file, in any of the containers libsndfile reads.
  Result r = script("$T decode a.wav out.wav");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("adptool: a.wav is a sound file, not a coded one: the arguments look "
                       "swapped (decode IN.dat OUT.wav); --force decodes it anyway"),
            std::string::npos)
      << r.err;
  if (have("sox")) {
    r = script(
        "for f in aiff flac ogg au caf; do sox a.wav s.$f; \"$T\" decode s.$f out.wav; "
        "echo \"$f $?\"; rm s.$f; done 2>/dev/null");
    EXPECT_EQ(r.out, "aiff 2\nflac 2\nogg 2\nau 2\ncaf 2\n");
  }
  // Standard input, where it is a file that can be looked at.
  EXPECT_EQ(script("$T decode - out.wav <a.wav").status, 2);
  // A coded file that happens to begin like a container but is no sound is decoded.
  r = script(
      "{ printf RIFF; head -c 2000 c.dat; } >riff.dat && $T decode riff.dat out.wav && "
      "echo decoded && rm riff.dat out.wav");
  EXPECT_EQ(r.out, "decoded\n") << r.err;
  EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\n");
  r = script("$T decode --force a.wav out.wav && echo forced && rm out.wav");
  EXPECT_EQ(r.out, "forced\n") << r.err;

  // Two sources given as encode SRC TAG.
  r = script("$T encode a.wav b.wav");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("adptool: b.wav is a sound file, not a TAG: encode SRC TAG codes one "
                       "source into TAG.dat; to code several sources, use -o DIR: adptool "
                       "encode -o DIR a.wav b.wav"),
            std::string::npos)
      << r.err;
  // Two standard inputs.
  r = script("$T compare - - <a.wav");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("standard input (-) can be only one of the inputs"), std::string::npos);
  EXPECT_EQ(script("md5sum *").out, sums);
  EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\n");
}

// MPEG audio and ADTS have no signature, only a sync word at each frame: decode refuses them
// where two frames stand in a row, made here by lame and ffmpeg at the rates, bitrates and
// channels each version and layer takes, with and without ID3v2 tags (and their padding).
TEST_F(Guards, DecodeRefusesMpegAudioAndAdts) {
  if (!have("sox")) GTEST_SKIP() << "sox makes the sources";
  ASSERT_EQ(script("sox -n -r 44100 -c 2 -b 16 st.wav synth 1.5 sine 300 sine 500 && "
                   "sox st.wav -c 1 mono.wav")
                .status,
            0);
  struct Case {
    const char* tool;
    const char* make;  // writes s, from st.wav or mono.wav
    const char* kind;
  };
  const char* mpeg = "MPEG audio (such as MP3)";
  const char* adts = "AAC audio (ADTS)";
  const Case cases[] = {
      {"lame", "lame --quiet -b 128 st.wav s", mpeg},
      {"lame", "lame --quiet -b 320 -m m mono.wav s", mpeg},
      {"lame", "lame --quiet -b 32 mono.wav s", mpeg},
      {"lame", "lame --quiet -V 2 st.wav s", mpeg},                    // a Xing header first
      {"lame", "lame --quiet -b 64 --resample 22.05 st.wav s", mpeg},  // MPEG-2
      {"lame", "lame --quiet -b 8 --resample 8 mono.wav s", mpeg},     // MPEG-2.5
      {"lame", "lame --quiet --add-id3v2 --tt song -b 96 st.wav s", mpeg},
      {"lame", "lame --quiet --id3v2-only --pad-id3v2-size 20000 --tt x mono.wav s", mpeg},
      {"ffmpeg", "ffmpeg -v error -i st.wav -c:a mp2 -b:a 192k -f mp2 s", mpeg},
      {"ffmpeg", "ffmpeg -v error -i mono.wav -c:a mp2 -ar 22050 -b:a 64k -f mp2 s", mpeg},
      {"ffmpeg", "ffmpeg -v error -i st.wav -c:a libmp3lame -b:a 160k -write_xing 0 -f mp3 s",
       mpeg},
      {"ffmpeg", "ffmpeg -v error -i st.wav -c:a aac -f adts s", adts},
      {"ffmpeg", "ffmpeg -v error -i mono.wav -c:a aac -ar 22050 -b:a 48k -f adts s", adts},
      {"ffmpeg", "ffmpeg -v error -i st.wav -c:a aac -f adts -write_id3v2 1 s", adts},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    if (!have(c.tool)) continue;
    const Result made = script(c.make);
    if (made.status != 0 && std::string(c.make).find("libmp3lame") != std::string::npos) continue;
    ASSERT_EQ(made.status, 0) << made.err;
    ++ran;
    Result r = script("$T decode s out.wav");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("adptool: s is ") + c.kind +
                         ", not a coded file: decode reads the .dat files that encode and "
                         "adpenc write; --force decodes it anyway"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(script("$T decode - out.wav <s").status, 2);  // standard input that is a file
    // Through a pipe nothing can be looked at without using it up: decoded.
    EXPECT_EQ(script("cat s | $T decode - out.wav && rm out.wav").status, 0);
    r = script("$T decode -f s out.wav && rm out.wav s && echo forced");
    EXPECT_EQ(r.out, "forced\n") << r.err;
    EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\nmono.wav\nst.wav\n");
  }
  if (ran == 0) GTEST_SKIP() << "neither lame nor ffmpeg installed";
  // One frame's header alone, or two that are not of one stream, are coded bytes like any.
  const Case decoded[] = {
      {"", "lame --quiet -b 128 st.wav m.mp3 && head -c 417 m.mp3 >s && head -c 2000 c.dat >>s",
       ""},
      {"", "lame --quiet -b 128 st.wav m.mp3 && head -c 4 m.mp3 >s && head -c 2000 c.dat >>s", ""},
      // A second MPEG-1 layer III header where an MPEG-2 one should be.
      {"",
       "{ printf '\\377\\363\\200\\304'; head -c 204 c.dat; printf '\\377\\373\\220\\144'; "
       "cat c.dat; } >s",
       ""},
  };
  for (const Case& c : decoded) {
    SCOPED_TRACE(c.make);
    if (!have("lame")) break;
    ASSERT_EQ(script(c.make).status, 0);
    const Result r = script("$T decode s out.wav && rm -f s m.mp3 out.wav && echo decoded");
    EXPECT_EQ(r.out, "decoded\n") << r.err;
  }
  EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\nmono.wav\nst.wav\n");
}

// decode replaces an existing output only with -f, or where decode wrote it (every sample one
// that decoding makes); the output's format follows its extension, in any case, and holds the
// same samples in each lossless one.
TEST_F(Guards, DecodeReplacesOnlyItsOwnOutput) {
  ASSERT_EQ(script("$T decode c.dat want.wav").status, 0);
  const std::string master = script("md5sum a.wav").out;
  struct Case {
    const char* command;
    int status;
    const char* message;  // on standard error, or "" for none
  };
  const std::string refused = "exists, and decode did not write it: --force (-f) replaces it";
  const Case cases[] = {
      {"$T decode c.dat a.wav", 1, "adptool: a.wav exists, and decode did not write it"},
      {"cp a.wav m.flac && $T decode c.dat m.flac", 1, "adptool: m.flac exists, and decode"},
      {"echo notes >n.wav && $T decode c.dat n.wav", 1, "adptool: n.wav exists, and decode"},
      {"cp a.wav m.wav && $T decode -f c.dat m.wav && cmp m.wav want.wav", 0, ""},
      {"cp a.wav m.wav && $T decode --force c.dat m.wav && cmp m.wav want.wav", 0, ""},
      {"cp a.wav m.wav && $T decode -qf c.dat m.wav && cmp m.wav want.wav", 0, ""},
      // Its own output, again, from another coded file or at another rate: replaced.
      {"$T decode c.dat o.wav && $T decode --rate 8000 c.dat o.wav && "
       "$T decode --rate 8000 c.dat p.wav && cmp o.wav p.wav",
       0, ""},
      {"$T decode c.dat o.wav && head -c 999 c.dat >d.dat && $T decode d.dat o.wav", 0, ""},
      {"$T decode c.dat - >o.wav && $T decode c.dat o.wav && cmp o.wav want.wav", 0, ""},
      {"$T decode c.dat o.flac && $T decode c.dat o.flac", 0, ""},
      {"$T decode c.dat o.ogg && $T decode c.dat o.ogg", 0, ""},
      // Decode's output with one sample changed is a file decode did not write.
      {"cp want.wav o.wav && printf '\\001' | dd of=o.wav bs=1 seek=20044 conv=notrunc "
       "2>/dev/null && $T decode c.dat o.wav",
       1, "adptool: o.wav exists, and decode did not write it"},
      // Names: any case of the extension; anything else is a usage error.
      {"$T decode c.dat o.WAV && cmp o.WAV want.wav", 0, ""},
      {"$T decode c.dat o.mp3", 2,
       "adptool: o.mp3: decode writes the format that the name's extension asks for: .wav, "
       ".flac, .aiff, .ogg, .au or .caf (or - for WAVE on standard output)"},
      {"$T decode c.dat o", 2, "adptool: o: decode writes the format"},
      {"$T decode c.dat wav", 2, "adptool: wav: decode writes the format"},
      {"mkdir o.d && $T decode c.dat o.d/x", 2, "adptool: o.d/x: decode writes the format"},
      {"$T decode c.dat ''", 2,
       "adptool: the output's name is empty: name a .wav file, or - for standard output"},
      // Devices are written as a stream is, whatever their name.
      {"$T decode c.dat /dev/null", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Result r = script(c.command);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      if (c.status == 1) {
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
      }
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(script("md5sum a.wav").out, master);
    script("rm -rf m.wav m.flac n.wav o.* p.wav d.dat");
    EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\nwant.wav\n");
  }
  // A refused output is left as it was.
  EXPECT_EQ(script("echo notes >n.wav; $T decode c.dat n.wav; cat n.wav; rm n.wav").out, "notes\n");

  // Each format holds decode's samples, read back by libsndfile (through sox) and by ffmpeg;
  // Ogg Vorbis, lossy, comes close.
  const char* lossless[] = {"flac", "aiff", "aif", "au", "caf", "FLAC"};
  for (const char* extension : lossless) {
    SCOPED_TRACE(extension);
    const std::string out = std::string("o.") + extension;
    ASSERT_EQ(script("$T decode c.dat " + out).status, 0);
    if (have("sox")) {
      EXPECT_EQ(script("sox " + out + " -t raw - | cmp - <(tail -c +45 want.wav) && echo same").out,
                "same\n");
      EXPECT_EQ(script("soxi -r " + out + "; soxi -c " + out + "; soxi -b " + out).out,
                "22050\n1\n16\n");
    }
    if (have("ffmpeg")) {
      EXPECT_EQ(script("ffmpeg -v error -i " + out +
                       " -f s16le - | cmp - <(tail -c +45 want.wav) && echo same")
                    .out,
                "same\n");
    }
    script("rm " + out);
  }
  ASSERT_EQ(script("$T decode --rate 16000 c.dat o.ogg").status, 0);
  const Result ogg = script("$T compare --rate 16000 o.ogg c.dat");
  EXPECT_EQ(ogg.status, 0) << ogg.err;
  const double snr =
      json_number(script("$T compare --json --rate 16000 o.ogg c.dat").out, "snr_db");
  EXPECT_GT(snr, 30.0) << ogg.out;  // 40.0 dB when written
  if (have("soxi")) {
    EXPECT_EQ(script("soxi -r o.ogg; soxi -c o.ogg").out, "16000\n1\n");
  }
  script("rm o.ogg");
  EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\nwant.wav\n");
}

TEST_F(Guards, NamesAsPeopleWriteThem) {
  // A TAG ending in .dat is the coded file itself; any other gets .dat, as adpenc's does.
  Result r = script(
      "$T encode --search 0 a.wav x.dat && $T encode --search 0 a.wav y && "
      "cmp x.dat c.dat && cmp y.dat c.dat && ls");
  EXPECT_EQ(r.out, "a.wav\nb.wav\nc.dat\nx.dat\ny.dat\n") << r.err;
  // adpenc keeps its rule.
  EXPECT_EQ(script("\"$ADPENC\" a.wav z.dat && ls z.dat.dat && rm x.dat y.dat z.dat.dat").status,
            0);
  // -o names a folder.
  struct Case {
    const char* command;
    const char* message;
  };
  const Case refused[] = {
      {"$T encode -o out.dat a.wav",
       "-o names a folder, not a coded file: to write out.dat, give it as TAG: adptool encode "
       "SRC out.dat"},
      {"$T encode -o out.dat/ a.wav b.wav", "-o names a folder, not a coded file"},
      {"$T encode -o c.dat a.wav", "-o names a folder, and c.dat is not one"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.command);
    r = script(c.command);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("adptool: ") + c.message), std::string::npos) << r.err;
    EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\n");
  }
  // A folder whose name ends in .dat, once it exists, is a folder.
  r = script(
      "mkdir old.dat && $T encode --search 0 -o old.dat a.wav && cmp old.dat/a.dat c.dat && "
      "echo ok");
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Each "-" form gives what the file form gives.
TEST_F(Guards, StandardInputAndOutputEverywhere) {
  ASSERT_EQ(script("$T decode c.dat want.wav").status, 0);
  struct Case {
    const char* name;
    const char* script;  // prints "same" when the forms agree
  };
  const Case cases[] = {
      {"decode from a file to a pipe: the real lengths",
       "$T decode c.dat - | cat >got && cmp got want.wav && echo same"},
      {"decode from a pipe to a file: the lengths written at the end",
       "cat c.dat | $T decode - got.wav && cmp got.wav want.wav && echo same"},
      {"decode from a pipe to standard output that is a file",
       "cat c.dat | $T decode - - >got && cmp got want.wav && echo same"},
      {"decode from standard input that is a file",
       "$T decode - got.wav <c.dat && cmp got.wav want.wav && echo same"},
      {"decode from a pipe to a pipe: 'unknown' lengths",
       "cat c.dat | $T decode - - | cat >got && cmp -s got want.wav || "
       "{ cmp -l got want.wav | awk '{print $1}' | tr '\\n' ' '; echo; } && "
       "head -c 4 got | od -An -tx1 && tail -c +5 got | head -c 4 | od -An -tx1 && "
       "tail -c +41 got | head -c 4 | od -An -tx1 && echo same"},
      {"encode to standard output",
       "$T encode a.wav - | cat >got && $T encode a.wav f && cmp got f.dat && echo same"},
      {"encode from and to standard input and output",
       "cat a.wav | $T encode --search 0 - - | cat >got && cmp got c.dat && echo same"},
      {"compare with the coded file on standard input",
       "$T compare a.wav c.dat | tail -n +2 >want && cat c.dat | $T compare a.wav - | "
       "tail -n +2 >got && cmp got want && echo same"},
      {"compare's picture to standard output, its report to standard error",
       "$T compare --plot p.svg a.wav c.dat >want && $T compare --plot - a.wav c.dat 2>got.txt | "
       "cat >got && cmp got p.svg && cmp got.txt want && echo same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = script(c.script);
    if (std::string(c.name).find("'unknown'") != std::string::npos) {
      // Only the RIFF and data sizes differ: 0xFFFFFFFF each.
      EXPECT_EQ(r.out, "5 6 7 8 41 42 43 44 \n 52 49 46 46\n ff ff ff ff\n ff ff ff ff\nsame\n")
          << r.err;
    } else {
      EXPECT_EQ(r.out, "same\n") << r.err;
    }
    script("rm -f got got.wav got.txt want p.svg f.dat");
  }
  EXPECT_EQ(listing(), "a.wav\nb.wav\nc.dat\nwant.wav\n");
}

// decode reads and writes a slice at a time: under an address-space limit far below what the
// whole file's samples take, a 300 MB sparse coded file decodes, and so does a stream of as
// much from a FIFO, each with a peak of memory below 16 MiB.
TEST_F(Guards, DecodeStreamsInBoundedMemory) {
  if (kAsan) GTEST_SKIP() << "address space limits do not apply under the sanitizer";
  constexpr std::uint64_t kLimit = std::uint64_t{256} << 20;
  ASSERT_EQ(
      script("truncate -s 300000000 big.dat && truncate -s 50000000 mid.dat && mkfifo f").status,
      0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"300 MB from a file, 1.2 GB of samples", {"decode", "big.dat", "/dev/null"}},
      {"50 MB from a file into a file", {"decode", "mid.dat", "mid.wav"}},
      {"300 MB from a FIFO", {"decode", "f", "/dev/null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.args[1] == "f") {
      ASSERT_EQ(script("{ head -c 300000000 /dev/zero >f & } 2>/dev/null").status, 0);
    }
    const Measured m = workdir::measured(kTool, dir_, c.args, 600, kLimit);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.signal, 0);
    EXPECT_LT(m.peakKiB, 16 * 1024);
    std::printf("%s: status %d, peak %ld KiB\n", c.name, m.status, m.peakKiB);
  }
  // The file's lengths, RIFF and data.
  EXPECT_EQ(fs::file_size(dir_ / "mid.wav"), 44 + 200'000'000u);
  EXPECT_EQ(
      script("{ od -An -tu4 -j4 -N4 mid.wav; od -An -tu4 -j40 -N4 mid.wav; } | tr -d ' '").out,
      "200000036\n200000000\n");
}

// A file name with an escape sequence, a newline and a byte that is not UTF-8 shows escaped in
// every message and report, of adptool and of adpenc; ordinary names, UTF-8 or with a
// backslash, print as they are; check's fix names the file for the shell.
TEST_F(Guards, NamesAreEscapedOnTheWayOut) {
  const std::string odd = "e\x1b[31mx\nl\xff";
  const std::string shownOdd = "e\\x1b[31mx\\x0al\\xff";
  spit(dir_ / (odd + ".wav"), slurp(dir_ / "a.wav"));
  spit(dir_ / (odd + ".dat"), slurp(dir_ / "c.dat"));
  spit(dir_ / (odd + ".r"), "RIFF");
  fixtures::Format stereo;
  stereo.channels = 2;
  // check --raw offers a fix that names the file.
  spit(dir_ / (odd + ".s"),
       fixtures::riff({fixtures::fmt_chunk(stereo),
                       fixtures::chunk("data", fixtures::pcm16(fixtures::song(200, 1)))}));
  const std::string n = "\"$(printf 'e\\033[31mx\\nl\\377')\"";
  struct Case {
    std::string command;
    std::string shows;  // in what it prints
  };
  const Case cases[] = {
      {"$T check " + n + ".wav", shownOdd + ".wav: RIFF/WAVE\n"},
      {"$T check " + n + ".r", "adptool: " + shownOdd + ".r: 1 problem for adptool encode"},
      {"$T check --raw " + n + ".s", "adptool: " + shownOdd + ".s: 1 problem for adpenc"},
      {"$T encode " + n + ".wav no/such/" + n, "adptool: no/such/" + shownOdd + ".dat: No such"},
      {"$T encode --search 0 -o made " + n + ".r", "adptool: " + shownOdd + ".r: "},
      {"$T compare " + n + ".wav " + n + ".dat", shownOdd + ".wav (20000 samples"},
      {"$T compare " + n + ".wav " + n + ".x", "adptool: " + shownOdd + ".x: No such file"},
      {"$T decode " + n + ".x out.wav", "adptool: " + shownOdd + ".x: No such file"},
      {"$T decode " + n + ".wav out.wav", "adptool: " + shownOdd + ".wav is a sound file"},
      {"$T decode " + n + ".dat " + n + ".dat", "adptool: " + shownOdd + ".dat is the same file"},
      {"\"$ADPENC\" " + n + ".x t", "can't open " + shownOdd + ".x\n"},
      {"\"$ADPENC\" a.wav none/" + n, "can't open none/" + shownOdd + "\n"},
      {"\"$ADPENC\" 'no\\such été' t", "can't open no\\such été\n"},
      {"$T decode 'no\\such été' out.wav", "adptool: no\\\\such été: No such file"},
      {"$T encode --rate " + n + " a.wav t", "not 'e\\x1b[31mx\\x0al\\xff'"},
      {"$T encode --" + n + " a.wav t", "adptool: unknown option --" + shownOdd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Result r = script(c.command);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.shows), std::string::npos) << all;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find('\xff'), std::string::npos) << all;
  }
  // The fix's quoted name, pasted into bash, is the file.
  const Result check = script(
      "$T check --raw " + n +
      ".s 2>&1 >/dev/null | sed -n 's/^  fix: sox --no-clobber -D -t wav \\(.*\\) -c 1 .*/\\1/p'");
  ASSERT_EQ(check.out, "$'" + shownOdd + ".s'\n");
  // `f` holds the file's name, got by the shell as the test got it.
  EXPECT_EQ(script("f=" + n + ".s; eval \"cmp " + check.out.substr(0, check.out.size() - 1) +
                   " \\\"\\$f\\\"\" && echo same")
                .out,
            "same\n");
}

}  // namespace
