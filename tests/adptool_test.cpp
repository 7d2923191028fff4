// Whole-program runs of the built adptool (and adpenc) in a temporary folder.
#include <adp/version.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/wav.h"
#include "decoder_model.h"
#include "fixtures.h"
#include "programs.h"
#include "stall.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

using namespace programs;

std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  return longest;
}

class Adptool : public programs::Folder {
 protected:
  // Writes the samples as a plain WAVE file, codes it with adpenc into TAG.dat and decodes
  // that with the naive decoder.
  void code_with_adpenc(const std::vector<std::int16_t>& samples, const std::string& wav,
                        const std::string& tag, model::Decoded& decoded) {
    spit(dir_ / wav, fixtures::plain_wav(samples));
    ASSERT_EQ(adpenc(wav + " " + tag).status, 0);
    const std::string coded = slurp(dir_ / (tag + ".dat"));
    decoded = model::decode_bytes(std::vector<std::uint8_t>(coded.begin(), coded.end()));
  }
};

// ---- conventions ---------------------------------------------------------------------------

TEST_F(Adptool, FollowsUnixConventions) {
  spit(dir_ / "a.dat", std::string(10, '\x77'));
  struct Case {
    std::string args;
    int status;
    bool toStdout;  // output on stdout (help, version); else on stderr only
    std::string text;
  };
  const Case cases[] = {
      {"--help", 0, true, "\n  decode   decode a coded file into a WAVE file"},
      {"-h", 0, true, "\n  compare  measure a coded file against its source"},
      {"help", 0, true, "usage: adptool COMMAND [OPTION]... FILE..."},
      {"help encode", 0, true, "\n  -j, --jobs=N          threads to code on"},
      {"encode -h", 0, true, "\n  -o, --output-dir=DIR  code each source into DIR/NAME.dat"},
      {"decode --rate 8000 --help", 0, true, "\n      --rate=HZ  the rate the WAVE"},
      {"help enocde", 2, false, "adptool: unknown command enocde; did you mean encode?"},
      {"enocde a b", 2, false, "adptool: unknown command enocde; did you mean encode?"},
      {"--hlep", 2, false, "adptool: unknown option --hlep; did you mean --help?"},
      {"encode --serch 3 a.dat t", 2, false, "unknown option --serch; did you mean --search?"},
      {"encode --norm a.dat t", 2, false, "unknown option --norm; did you mean --normalize?"},
      {"help encode decode", 2, false, "adptool: help takes at most one command"},
      {"--version", 0, true, std::string("adptool ") + ADP_VERSION_STRING + "\n"},
      {"decode --help", 0, true, "usage: adptool decode"},
      {"help decode", 0, true, "\n       adptool decode [OPTION]... IN.dat OUT.flac|.aiff|.ogg"},
      {"", 2, false, "usage: adptool COMMAND"},
      {"frobnicate", 2, false, "adptool: unknown command frobnicate"},
      {"--frobnicate", 2, false, "adptool: unknown option --frobnicate"},
      {"decode a.dat", 2, false, "usage: adptool decode"},
      {"decode a.dat b.wav c.wav", 2, false, "adptool: decode takes 2 files, not 3"},
      {"decode --bogus a.dat b.wav", 2, false, "adptool: unknown option --bogus"},
      {"decode -x a.dat b.wav", 2, false, "adptool: unknown option -x"},
      {"decode a.dat b.wav --rate", 2, false, "adptool: --rate needs a value"},
      {"decode --rate 0 a.dat b.wav", 2, false, "adptool: --rate must be"},
      {"decode --rate 44q a.dat b.wav", 2, false, "adptool: --rate must be"},
      {"decode --rate ' 8000' a.dat b.wav", 2, false, "adptool: --rate must be"},
      {"decode --rate +8000 a.dat b.wav", 2, false, "adptool: --rate must be"},
      {"decode --rate 0x1f40 a.dat b.wav", 2, false, "adptool: --rate must be"},
      {"decode --rate=-5 a.dat b.wav", 2, false, "adptool: --rate must be"},
      {"check", 2, false, "usage: adptool check [OPTION]... SRC"},
      {"check --json a.dat", 2, false, "adptool: unknown option --json"},
      {"compare --json=yes a.dat a.dat", 2, false, "adptool: --json takes no value"},
      {"decode missing.dat b.wav", 1, false, "adptool: missing.dat: No such file or directory"},
      {"check missing.wav", 1, false, "adptool: missing.wav: No such file or directory"},
      // A folder is every file under it: here a.dat, which encode cannot read.
      {"check -q .", 1, false, "adptool: a.dat: adptool encode cannot read it"},
      {"encode a.dat", 2, false, "usage: adptool encode [OPTION]... SRC TAG"},
      {"encode a.dat b c", 2, false, "adptool: encode takes SRC and TAG, or -o DIR and sources"},
      {"encode -o", 2, false, "adptool: -o needs a value"},
      {"encode -o out", 2, false, "adptool: encode takes at least 1 file, not 0"},
      {"encode -o out -", 2, false, "adptool: standard input has no name for -o DIR"},
      {"encode -o '' a.dat", 2, false, "adptool: -o needs a folder's name, not an empty one"},
      {"encode --output-dir= a.dat", 2, false, "adptool: -o needs a folder's name, not an"},
      {"report -o '' a.dat", 2, false, "adptool: -o needs a folder's name, not an empty one"},
      {"encode -o - a.dat", 2, false,
       "adptool: -o names a folder, not standard output (-); for a folder named -, write ./-"},
      {"report --output-dir - a.dat", 2, false, "adptool: -o names a folder, not standard"},
      {"encode -o out a.dat b/a.wav", 2, false,
       "adptool: a.dat and b/a.wav would both be coded into out/a.dat"},
      {"encode -j 0 a.dat t", 2, false, "adptool: -j must be a whole number"},
      {"encode -j=2 a.dat t", 2, false,
       "adptool: -j must be a whole number of threads from 1 "
       "to 1024, not '=2'"},
      {"encode -qj0 a.dat t", 2, false, "adptool: -j must be a whole number"},
      {"encode --jobs=0 a.dat t", 2, false, "adptool: -j must be a whole number"},
      {"encode --channel left a.dat t", 2, false, "adptool: --channel must be mix or"},
      {"encode --channel 0 a.dat t", 2, false, "adptool: --channel must be mix or"},
      {"encode --rate 22.0505k a.dat t", 2, false, "adptool: --rate must be"},
      {"encode --rate 999 a.dat t", 2, false, "adptool: --rate must be"},
      {"encode --gain loud a.dat t", 2, false, "adptool: --gain must be"},
      {"encode --gain 121 a.dat t", 2, false, "adptool: --gain must be"},
      {"encode --gain ' 6' a.dat t", 2, false, "adptool: --gain must be"},
      {"encode --gain 0x1p3 a.dat t", 2, false, "adptool: --gain must be"},
      {"encode --gain +6 a.dat t", 2, false, "adptool: --gain must be"},
      {"encode --gain 6e0 a.dat t", 2, false, "adptool: --gain must be"},
      {"encode --raw --channel 1 a.dat t", 2, false, "adptool: --raw takes the bytes as adpenc"},
      {"compare --raw --normalize a.dat a.dat", 2, false, "adptool: --raw takes the bytes"},
      {"check --raw --gain 1 a.dat", 2, false, "adptool: --raw takes the bytes"},
      {"encode a.dat t", 1, false,
       "adptool: a.dat: not a sound file: libsndfile: Format not recognised (it looks like a coded "
       "file, not a source: adptool decode makes a WAVE file of it)"},
      {"compare a.dat a.dat", 1, false, "adptool: a.dat: not a sound file: libsndfile: "},
      {"encode --search -1 a.dat t", 2, false, "adptool: --search must be"},
      {"encode --search 4097 a.dat t", 2, false, "adptool: --search must be"},
      // Every value given is checked, not only the last one, which is the one that counts.
      {"decode --rate 8000 --rate x a.dat b.wav", 2, false, "not 'x'"},
      {"decode --rate x --rate 8000 a.dat b.wav", 2, false, "not 'x'"},
      {"encode --search=5000 --search 4 a.dat t", 2, false, "not '5000'"},
      {"encode missing.wav t", 1, false, "adptool: missing.wav: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.toStdout) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.rfind("adptool: ", 0) == 0 || r.err.rfind("usage: ", 0) == 0) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "b.wav"));
  EXPECT_FALSE(fs::exists(dir_ / "t.dat"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  // A report that cannot be written is a failure.
  if (fs::exists("/dev/full")) {
    const Result full = tool("--version >/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("adptool: standard output: write error"), std::string::npos);
  }
  // The help lists every command.
  const Result help = tool("--help");
  for (const char* command : {"encode", "decode", "check", "compare"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos);
  }
}

// ---- decode --------------------------------------------------------------------------------

TEST_F(Adptool, DecodesIntoAWaveFileThatAdpencReadsBackToTheSameLevels) {
  const auto samples = fixtures::song(30001, 11);
  model::Decoded want;
  ASSERT_NO_FATAL_FAILURE(code_with_adpenc(samples, "src.wav", "song", want));
  const std::string coded = slurp(dir_ / "song.dat");

  for (const std::uint32_t rate : {22050u, 8000u, 48000u}) {
    SCOPED_TRACE(rate);
    const std::string option = rate == 22050 ? "" : "--rate " + std::to_string(rate) + " ";
    const Result r = tool("decode " + option + "song.dat song.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    const std::string wav = slurp(dir_ / "song.wav");
    ASSERT_EQ(wav.size(), 44 + 4 * coded.size());
    const common::wav::Info info =
        common::wav::parse({reinterpret_cast<const std::byte*>(wav.data()), wav.size()});
    ASSERT_EQ(info.verdict, common::wav::Verdict::ok);
    EXPECT_EQ(info.tag, common::wav::kPcm);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.bits, 16);
    EXPECT_EQ(info.rate, rate);
    EXPECT_EQ(info.dataOffset, 44u);
    EXPECT_EQ(info.dataPresent, 4 * coded.size());
    for (std::size_t i = 0; i < want.levels.size(); ++i) {
      const auto lo = static_cast<unsigned char>(wav[44 + 2 * i]);
      const auto hi = static_cast<unsigned char>(wav[45 + 2 * i]);
      const int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
      ASSERT_EQ(sample, want.levels[i] * 128 - 32704) << "sample " << i;
      // adpenc's own level mapping gives the level back.
      ASSERT_EQ((sample + 32768) >> 7, want.levels[i]) << "sample " << i;
    }
  }
  EXPECT_EQ(sh("ls -A").out, "song.dat\nsong.wav\nsrc.wav\n");  // no temporary left behind
}

TEST_F(Adptool, DecodedFileSatisfiesSoxAndFfprobe) {
  spit(dir_ / "src.wav", fixtures::plain_wav(fixtures::song(20000, 12)));
  ASSERT_EQ(adpenc("src.wav song").status, 0);
  const std::size_t samples = 2 * fs::file_size(dir_ / "song.dat");
  ASSERT_EQ(tool("decode --rate 16000 song.dat out.wav").status, 0);
  bool any = false;
  if (have("soxi")) {
    any = true;
    const Result r =
        sh("soxi -r out.wav; soxi -c out.wav; soxi -b out.wav; soxi -s out.wav; "
           "soxi -e out.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "16000\n1\n16\n" + std::to_string(samples) + "\nSigned Integer PCM\n");
    EXPECT_EQ(r.err, "");
  }
  if (have("ffprobe")) {
    any = true;
    const Result r =
        sh("ffprobe -v error -show_entries "
           "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts "
           "-of default=noprint_wrappers=1 out.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\nbits_per_sample=16\n"
              "duration_ts=" +
                  std::to_string(samples) + "\n");
    EXPECT_EQ(r.err, "");
  }
  if (!any) GTEST_SKIP() << "neither sox nor ffprobe installed";
}

TEST_F(Adptool, DecodeLeavesNoPartialFile) {
  spit(dir_ / "big.dat", std::string(300000, '\x3c'));
  spit(dir_ / "empty.dat", "");
  // An empty coded file gives an empty but valid WAVE file.
  ASSERT_EQ(tool("decode empty.dat empty.wav").status, 0);
  EXPECT_EQ(slurp(dir_ / "empty.wav").size(), 44u);

  // A file-size limit stops the write: nothing is left, and an older OUT.wav, replaced only
  // with -f, stays as it was.
  spit(dir_ / "old.wav", "old contents");
  for (const char* out : {"new.wav", "old.wav"}) {
    SCOPED_TRACE(out);
    const Result r = sh("ulimit -f 100; '" + kTool + "' decode -f big.dat " + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("adptool: ") + out + ": "), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "new.wav"));
  EXPECT_EQ(slurp(dir_ / "old.wav"), "old contents");
  EXPECT_EQ(sh("ls -A").out, "big.dat\nempty.dat\nempty.wav\nold.wav\n");

  // A folder that does not exist.
  const Result r = tool("decode big.dat no/such/folder/out.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: no/such/folder/out.wav: No such file or directory"),
            std::string::npos)
      << r.err;
}

// Under an address-space limit -j 64 takes only the threads the limit has room for: wherever
// one thread codes the source, 64 asked for code the same bytes, one file or a batch, rather
// than failing as out of memory.
TEST_F(Adptool, ThreadsAreBoundedByTheMemoryLimit) {
  if (kAsan) {
    GTEST_SKIP() << "address space limits do not apply under the address sanitizer";
  }
  spit(dir_ / "s.wav", fixtures::plain_wav(fixtures::song(10 * 22050, 14)));
  spit(dir_ / "t.wav", fixtures::plain_wav(fixtures::song(5 * 22050, 15)));
  ASSERT_EQ(tool("encode -j 1 -o ref s.wav t.wav").status, 0);
  const auto limited = [&](int limit, const std::string& args) {
    return sh("ulimit -v " + std::to_string(limit) + " && '" + kTool + "' " + args);
  };
  int least = 8000;
  while (least < 400000 && limited(least, "encode -j 1 s.wav one").status != 0) least += 4000;
  ASSERT_LT(least, 400000) << "-j 1 codes under no limit tried";
  for (const int extra : {0, 8000, 32000, 100000, 300000}) {
    const int limit = least + extra;
    SCOPED_TRACE("ulimit -v " + std::to_string(limit));
    Result r = limited(limit, "encode -j 64 s.wav o");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("o.dat") == bytes("ref/s.dat"));
    r = limited(limit, "encode -j 64 -o batch s.wav t.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"s.dat", "t.dat"}) {
      EXPECT_TRUE(bytes(std::string("batch/") + name) == bytes(std::string("ref/") + name));
    }
    fs::remove_all(dir_ / "batch");
  }
}

TEST_F(Adptool, MemoryLimitIsAFailureNotACrash) {
  if (kAsan) {
    GTEST_SKIP() << "address space limits do not apply under the address sanitizer";
  }
  // Sparse files of 200 MB of data and of its coded size under a 150 MB limit: compare, which
  // holds both, fails; encode --search 0 streams, and codes what adpenc does.
  const std::string limited = "ulimit -v 150000 && '" + kTool + "' ";
  Result r = sh("truncate -s 209715244 big.wav && truncate -s 52428810 big.dat && (" + limited +
                "compare --raw big.wav big.dat; echo $?; " + limited +
                "encode --raw --search 0 big.wav out; echo $?)");
  EXPECT_EQ(r.out, "1\n0\n");
  EXPECT_NE(r.err.find("adptool: big.wav: not enough memory to read it"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  ASSERT_EQ(adpenc("big.wav ref").status, 0);
  EXPECT_TRUE(bytes("out.dat") == bytes("ref.dat"));

  // The search under limits from the least that adptool starts in upwards, on one thread and
  // on many: each run codes the exact file, or says it is out of memory and leaves none.
  spit(dir_ / "s.wav", fixtures::plain_wav(fixtures::song(3 * 22050, 11)));
  ASSERT_EQ(tool("encode s.wav ref").status, 0);
  const std::string ref = bytes("ref.dat");
  int least = 8000;
  while (least < 64000 &&
         sh("ulimit -v " + std::to_string(least) + " && '" + kTool + "' --version").status != 0) {
    least += 2000;
  }
  for (const char* jobs : {"1", "16"}) {
    int coded = 0;
    for (const int extra : {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96}) {
      const int limit = least + 1000 * extra;
      SCOPED_TRACE(std::string("-j ") + jobs + ", ulimit -v " + std::to_string(limit));
      fs::remove(dir_ / "o.dat");
      r = sh("ulimit -v " + std::to_string(limit) + " && '" + kTool + "' encode -j " + jobs +
             " s.wav o");
      if (r.status == 0) {
        ++coded;
        EXPECT_TRUE(bytes("o.dat") == ref);
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "adptool: s.wav: out of memory\n");
        EXPECT_FALSE(fs::exists(dir_ / "o.dat"));
      }
    }
    EXPECT_GT(coded, 0) << "no limit tried was enough for -j " << jobs;
  }
}

// Where no thread can start (each thread's stack, sized from the stack limit, is larger than
// the address space allowed), every command does its work on the one it has.
TEST_F(Adptool, NoThreadsAreNeeded) {
  if (kAsan) {
    GTEST_SKIP() << "address space limits do not apply under the address sanitizer";
  }
  // Long enough that the report measures on a thread of its own.
  spit(dir_ / "long.wav", fixtures::plain_wav(fixtures::song(30 * 22050, 12)));
  spit(dir_ / "short.wav", fixtures::plain_wav(fixtures::song(22050, 13)));
  ASSERT_EQ(tool("encode -o ref --report long.wav short.wav").status, 0);
  ASSERT_EQ(tool("encode --search 0 -o greedy long.wav short.wav").status, 0);
  const std::string noThreads = "ulimit -v 800000 && ulimit -s 900000 && ";
  struct Case {
    std::string args;
    std::string folder;  // where the coded files are, to be compared with ref/
  };
  const Case cases[] = {
      {"encode -j 4 -o out long.wav short.wav", "out"},
      {"encode -j 4 --report -o rep long.wav short.wav", "rep"},
      {"encode -v -j 4 -o v long.wav short.wav", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = sh(noThreads + "'" + kTool + "' " + c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"long.dat", "short.dat"}) {
      EXPECT_TRUE(bytes(c.folder + "/" + name) == bytes(std::string("ref/") + name)) << name;
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "rep/report.html"));
  const Result r = sh(noThreads + "ADPENC_THREADS=4 '" + kEncoder + "' long.wav solo");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bytes("solo.dat") == bytes("greedy/long.dat"));
}

// ---- check ---------------------------------------------------------------------------------

struct CheckCase {
  std::string name;
  std::string file;  // the source's bytes
  int status;
  std::vector<std::string> said;  // in the report or the warnings
  std::string fixer;              // the program the fix needs, or "" for no verified fix
  bool sameSamples;               // the fixed files must hold the source's samples (as far as kept)
  std::size_t keptBytes = std::string::npos;  // of the audio, what the fixed files hold
  std::uint64_t sparseTo = 0;                 // made this long by a sparse tail, if not 0
  std::vector<std::string> pieces = {"src.wav.fixed.wav"};  // the files the fix writes
};

TEST_F(Adptool, ChecksSourcesAndItsFixesWork) {
  using namespace fixtures;
  const auto samples = song(3000, 21);
  const std::string audio = pcm16(samples);
  const std::string list = chunk("LIST", std::string("INFOISFT\x0e\0\0\0Lavf59.27.100\0", 26));
  auto fmt = [](std::uint16_t tag, std::uint16_t channels, std::uint16_t bits,
                std::uint16_t subtag = 1) {
    Format f;
    f.tag = tag;
    f.channels = channels;
    f.bits = bits;
    f.subtag = subtag;
    return fmt_chunk(f);
  };
  std::string floats;
  for (const auto s : samples) {
    const float v = static_cast<float>(s) / 32768.0f;
    floats.append(reinterpret_cast<const char*>(&v), 4);
  }
  std::string truncated = riff({fmt(1, 1, 16), chunk("data", audio)});
  truncated.resize(truncated.size() - 1000);
  // Sizes unknown while writing: 0xFFFFFFFF in the RIFF and the data chunk.
  std::string piped = riff({fmt(1, 1, 16), list}) + "data\xff\xff\xff\xff" + audio;
  piped.replace(4, 4, "\xff\xff\xff\xff");
  // A Sun/NeXT .au file: another format that ffmpeg reads.
  std::string au = ".snd";
  auto be32 = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) au += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  be32(24);
  be32(static_cast<std::uint32_t>(audio.size()));
  be32(3);  // 16-bit linear
  be32(22050);
  be32(1);
  for (std::size_t i = 0; i < audio.size(); i += 2) {
    au += audio[i + 1];
    au += audio[i];
  }
  // Declares a data chunk longer than adpenc codes; the rest of it is made sparse below.
  std::string tooLong = riff({fmt(1, 1, 16)}) + "data";
  put(tooLong, 209'715'200 + 44'100, 4);

  const CheckCase cases[] = {
      {"plain",
       plain_wav(samples),
       0,
       {"ok: adpenc will code this source as it is", "starts at byte 44, 6000 bytes",
        "duration:    0.136 s (3000 samples"},
       "",
       false},
      {"LIST before data",
       riff({fmt(1, 1, 16), list, chunk("data", audio)}),
       1,
       {"starts at byte 78", "the 34 header bytes from byte 44 on as 17 samples"},
       "sox",
       true},
      {"LIST before fmt",
       riff({list, fmt(1, 1, 16), chunk("data", audio)}),
       1,
       {"starts at byte 78", "'LIST' at 12 (26 bytes)"},
       "sox",
       true},
      {"odd-sized chunk",
       riff({fmt(1, 1, 16), chunk("odd!", "abc"), chunk("data", audio)}),
       1,
       {"starts at byte 56", "'odd!' at 36 (3 bytes)"},
       "sox",
       true},
      {"extensible 16-bit",
       riff({fmt(0xFFFE, 1, 16), chunk("data", audio)}),
       1,
       {"PCM (extensible fmt chunk)", "starts at byte 68"},
       "sox",
       true},
      {"LIST after data",
       riff({fmt(1, 1, 16), chunk("data", audio), list}),
       1,
       {"34 bytes after the audio data (chunks 'LIST') will be coded"},
       "sox",
       true},
      {"8-bit",
       riff({fmt(1, 1, 8), chunk("data", audio)}),
       1,
       {"the samples are 8-bit unsigned integers, not 16-bit"},
       "sox",
       false},
      {"24-bit",
       riff({fmt(1, 1, 24), chunk("data", audio)}),
       1,
       {"the samples are 24-bit integers, not 16-bit"},
       "sox",
       false},
      {"float",
       riff({fmt(3, 1, 32), chunk("fact", std::string("\xb8\x0b\0\0", 4)), chunk("data", floats)}),
       1,
       {"32-bit IEEE float, not 16-bit", "starts at byte 56"},
       "sox",
       false},
      {"extensible float",
       riff({fmt(0xFFFE, 1, 32, 3), chunk("data", floats)}),
       1,
       {"IEEE float (extensible fmt chunk)", "32-bit IEEE float, not 16-bit"},
       "sox",
       false},
      {"stereo",
       riff({fmt(1, 2, 16), chunk("data", audio)}),
       1,
       {"2 channels: adpenc codes one; its two alternating coder states will code the left and "
        "the right channel separately"},
       "sox",
       false},
      {"written to a pipe by ffmpeg",
       piped,
       1,
       {"(its chunk gives no length: to the end of the file)", "starts at byte 78",
        "src.wav: 1 problem for adpenc"},
       "sox",
       true},
      {"truncated",
       truncated,
       1,
       {"truncated: its data chunk declares 6000 bytes but holds 5000"},
       "sox",
       true,
       5000},
      {"not RIFF: an .au file", au, 1, {"not a RIFF/WAVE file"}, "sox", true},
      {"not RIFF: text", "just some words, no sound", 1, {"not a RIFF/WAVE file"}, "", false},
      {"cut in the header",
       plain_wav(samples).substr(0, 30),
       1,
       {"a damaged RIFF/WAVE file", "its fmt chunk is cut short"},
       "",
       false},
      {"too long",
       tooLong,
       1,
       {"longer than the 209,715,200 bytes that adpenc codes: the last 44,100 bytes (1.0 s) will "
        "be dropped"},
       "sox",
       true,
       std::string::npos,
       44 + 209'715'200 + 44'100,
       // Pieces of exactly what adpenc codes, and nothing lost.
       {"src.wav.fixed001.wav", "src.wav.fixed002.wav"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -f src* *.fixed*");
    spit(dir_ / "src.wav", c.file);
    if (c.sparseTo != 0) {
      ASSERT_EQ(sh("truncate -s " + std::to_string(c.sparseTo) + " src.wav").status, 0);
    }
    // adpenc's view: status and warnings (without --raw the same findings are notes).
    const Result r = tool("check --raw src.wav");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& s : c.said) {
      EXPECT_NE((r.out + r.err).find(s), std::string::npos) << "want: " << s << "\n"
                                                            << r.out << r.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // Every warning is followed by the same fix.
    std::vector<std::string> fixes;
    std::istringstream lines(r.err);
    std::string line;
    std::size_t warnings = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("adptool: src.wav: warning: ", 0) != 0) continue;
      ++warnings;
      std::string next;
      if (std::getline(lines, next) && next.rfind("  fix: ", 0) == 0)
        fixes.push_back(next.substr(7));
    }
    ASSERT_GT(warnings, 0u) << r.err;
    ASSERT_EQ(fixes.size(), warnings) << r.err;
    const std::string fix = fixes[0];
    for (const std::string& f : fixes) EXPECT_EQ(f, fix);
    if (c.fixer.empty()) continue;
    EXPECT_EQ(fix.rfind(c.fixer + " ", 0), 0u) << fix;
    if (!have(c.fixer)) {
      std::cout << "[  NOTE    ] " << c.fixer << " not installed: fix not tried: " << fix << "\n";
      continue;
    }
    const Result fixed = sh(fix);
    ASSERT_EQ(fixed.status, 0) << fix << "\n" << fixed.err;
    const std::string outputs = sh("ls src.wav.fixed*.wav").out;
    ASSERT_FALSE(outputs.empty()) << fix;
    std::istringstream names(outputs);
    std::string name;
    std::string joined;
    while (std::getline(names, name)) {
      const Result again = tool("check --raw " + name);
      EXPECT_EQ(again.status, 0) << name << ":\n" << again.out << again.err;
      if (c.sameSamples) joined += slurp(dir_ / name).substr(44);
    }
    if (c.sameSamples) {
      if (c.sparseTo == 0) {
        EXPECT_EQ(joined, audio.substr(0, c.keptBytes)) << "the fix changed the samples";
      } else {
        // The sparse tail's silence, all of it.
        EXPECT_EQ(joined.size(), c.sparseTo - 44) << "the fix lost samples";
        EXPECT_EQ(joined.find_first_not_of('\0'), std::string::npos);
      }
    }
    std::string wantOutputs;
    for (const std::string& p : c.pieces) wantOutputs += p + "\n";
    EXPECT_EQ(outputs, wantOutputs);
    if (c.pieces.size() > 1) {
      EXPECT_EQ(fs::file_size(dir_ / c.pieces[0]), 44u + 209'715'200u);
    }
  }
}

// ---- compare -------------------------------------------------------------------------------

// A full-scale constant works out by hand. Each state codes 7 seven times, predicting the
// levels 0, 18, 43, 80, 135, 217, 337, then 6 to 506, then 0, which overshoots and is held at
// 511; from there each code 0 adds step/8 and is clamped again, for the 30 steps from index
// 30 down to 1 (step 7 at index 0 adds nothing). Decoded, level 511 is 32704: 63 below the
// source.
TEST_F(Adptool, ComparesAFullScaleConstantAsWorkedOutByHand) {
  const std::size_t n = 200;
  spit(dir_ / "loud.wav", fixtures::plain_wav(std::vector<std::int16_t>(n, 32767)));
  ASSERT_EQ(adpenc("loud.wav loud").status, 0);
  const Result r = tool("compare --json loud.wav loud.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const double climb[] = {0, 18, 43, 80, 135, 217, 337, 506};
  double noise = 0;
  for (const double level : climb) noise += 2 * std::pow(32767 - (level * 128 - 32704), 2);
  noise += static_cast<double>(n - 16) * 63.0 * 63.0;
  const double signal = static_cast<double>(n) * 32767.0 * 32767.0;

  EXPECT_EQ(json_number(r.out, "samples"), 200);
  EXPECT_NEAR(json_number(r.out, "snr_db"), 10 * std::log10(signal / noise), 1e-4);
  EXPECT_NEAR(json_number(r.out, "steady_snr_db"), 20 * std::log10(32767.0 / 63.0), 1e-4);
  EXPECT_EQ(json_number(r.out, "steady_from"), 32);
  EXPECT_EQ(json_number(r.out, "steady_samples"), 168);
  EXPECT_EQ(json_number(r.out, "peak_abs_error"), 32767 + 32704);
  EXPECT_EQ(json_number(r.out, "peak_at"), 0);
  EXPECT_EQ(json_number(r.out, "steady_peak_abs_error"), 63);
  EXPECT_EQ(json_number(r.out, "clamped"), 60);
  EXPECT_EQ(json_number(r.out, "wrapped"), 0);

  // The same figures in the text report, with its formula.
  const Result text = tool("compare loud.wav loud.dat");
  ASSERT_EQ(text.status, 0);
  char snr[64];
  std::snprintf(snr, sizeof snr, "%.2f dB", 10 * std::log10(signal / noise));
  EXPECT_NE(text.out.find(snr), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("54.32 dB"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("10 log10(sum of source^2 / sum of (source - decoded)^2)"),
            std::string::npos);
  const std::size_t clampedAt = text.out.find("prediction clamped ");
  ASSERT_NE(clampedAt, std::string::npos) << text.out;
  EXPECT_EQ(std::strtol(text.out.c_str() + clampedAt + 19, nullptr, 10), 60) << text.out;
}

// On real-looking audio the figures match a computation from the naive decoder, over the
// source's own samples only.
TEST_F(Adptool, ComparesMusicAgainstTheNaiveDecoder) {
  const auto samples = fixtures::song(40001, 31);
  model::Decoded d;
  ASSERT_NO_FATAL_FAILURE(code_with_adpenc(samples, "song.wav", "song", d));
  ASSERT_GT(d.levels.size(), samples.size());  // the silent tail, left out below

  double signal = 0, noise = 0, steadySignal = 0, steadyNoise = 0;
  int peak = 0, clamped = 0, wrapped = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double e = samples[i] - (d.levels[i] * 128 - 32704);
    const double s = samples[i];
    signal += s * s;
    noise += e * e;
    if (i >= 32) {
      steadySignal += s * s;
      steadyNoise += e * e;
    }
    peak = std::max(peak, static_cast<int>(std::fabs(e)));
    clamped += d.clamped[i];
    wrapped += d.wrapped[i];
  }
  ASSERT_GT(clamped, 0);
  ASSERT_GT(wrapped, 0);
  const Result r = tool("compare --json song.wav song.dat");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_number(r.out, "samples"), 40001);
  EXPECT_NEAR(json_number(r.out, "snr_db"), 10 * std::log10(signal / noise), 1e-4);
  EXPECT_NEAR(json_number(r.out, "steady_snr_db"), 10 * std::log10(steadySignal / steadyNoise),
              1e-4);
  EXPECT_EQ(json_number(r.out, "peak_abs_error"), peak);
  EXPECT_EQ(json_number(r.out, "clamped"), clamped);
  EXPECT_EQ(json_number(r.out, "wrapped"), wrapped);
}

// -q says nothing but errors: no report, text or JSON; the picture is still drawn.
TEST_F(Adptool, CompareQuietSaysNothingButErrors) {
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(3000, 43)));
  spit(dir_ / "short.dat", std::string(100, '\x77'));
  ASSERT_EQ(adpenc("song.wav song").status, 0);
  ASSERT_EQ(tool("compare --plot want.svg song.wav song.dat").status, 0);
  struct Case {
    const char* args;
    int status;
    const char* err;  // what standard error holds
  };
  const Case cases[] = {
      {"compare -q song.wav song.dat", 0, ""},
      {"compare --quiet --json song.wav song.dat", 0, ""},
      {"compare -q --plot p.svg song.wav song.dat", 0, ""},
      {"compare -q --raw song.wav short.dat", 1,
       "adptool: short.dat: holds 200 samples, fewer than the 3000 of song.wav\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(slurp(dir_ / "p.svg"), slurp(dir_ / "want.svg"));
  EXPECT_EQ(tool("compare -q --plot - song.wav song.dat").out, slurp(dir_ / "want.svg"));
  // Without -q, the report.
  EXPECT_NE(tool("compare song.wav song.dat").out.find("SNR"), std::string::npos);
}

TEST_F(Adptool, CompareRefusesWhatItCannotMeasure) {
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(1000, 41)));
  spit(dir_ / "short.dat", std::string(100, '\x77'));
  spit(dir_ / "header.wav", fixtures::plain_wav({}));
  spit(dir_ / "silence.wav", fixtures::plain_wav(std::vector<std::int16_t>(100, 0)));
  ASSERT_EQ(adpenc("silence.wav silence").status, 0);

  Result r = tool("compare song.wav short.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: short.dat: holds 200 samples, fewer than the 1000 of song.wav"),
            std::string::npos)
      << r.err;
  r = tool("compare --raw header.wav short.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: header.wav: no samples after byte 44 to compare"),
            std::string::npos)
      << r.err;
  r = tool("compare header.wav short.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: header.wav: no samples to compare"), std::string::npos) << r.err;

  // A coded file that is not the size adpenc makes from this source is measured, with a word.
  r = tool("compare --json --raw silence.wav short.dat");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      r.err.find(
          "adptool: short.dat: warning: it is 100 bytes, but adpenc codes silence.wav into 71 "),
      std::string::npos)
      << r.err;
  r = tool("compare --json silence.wav short.dat");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("adptool: short.dat: warning: it is 100 bytes, but adptool encode codes "
                       "silence.wav into 71 "),
            std::string::npos)
      << r.err;
  // Silence has no signal: the SNR is -inf, which JSON cannot hold.
  r = tool("compare --json silence.wav silence.dat");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"snr_db\": null"), std::string::npos) << r.out;
  r = tool("compare silence.wav silence.dat");
  EXPECT_NE(r.out.find("-inf dB"), std::string::npos) << r.out;
}

// ---- encode --------------------------------------------------------------------------------

TEST_F(Adptool, EncodeKeepsAdpencsLayoutAndLengthRule) {
  // Sources around the boundaries where the data stops filling the coded file, read as adpenc
  // reads them; with no search the file is adpenc's, byte for byte, and with one it has the
  // same length and 0x00 tail.
  for (const std::size_t length :
       {0u, 1u, 43u, 44u, 45u, 46u, 47u, 48u, 122u, 123u, 124u, 125u, 126u, 127u, 1001u}) {
    SCOPED_TRACE(length);
    const auto noise = signals::random_bytes(length, static_cast<std::uint32_t>(length));
    spit(dir_ / "src.wav", std::string(noise.begin(), noise.end()));
    ASSERT_EQ(adpenc("src.wav greedy").status, 0);
    ASSERT_EQ(tool("encode --raw --search 0 src.wav plain").status, 0);
    const Result r = tool("encode --raw src.wav searched");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const std::string greedy = slurp(dir_ / "greedy.dat");
    const std::string searched = slurp(dir_ / "searched.dat");
    EXPECT_EQ(greedy.size(), length / 4 + 10);
    EXPECT_EQ(slurp(dir_ / "plain.dat"), greedy);
    ASSERT_EQ(searched.size(), greedy.size());
    const std::size_t data = length > 44 ? length - 44 : 0;
    for (std::size_t i = (data + 1) / 2; i < searched.size(); ++i) EXPECT_EQ(searched[i], 0) << i;
  }
}

TEST_F(Adptool, EncodeReadsAPipeAsAdpencDoes) {
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(5001, 3)));
  ASSERT_EQ(adpenc("song.wav greedy").status, 0);
  ASSERT_EQ(sh("cat song.wav | '" + kTool + "' encode --search 0 /dev/stdin piped").status, 0);
  EXPECT_EQ(slurp(dir_ / "piped.dat"), slurp(dir_ / "greedy.dat"));
  ASSERT_EQ(sh("cat song.wav | '" + kTool + "' encode --search 4 /dev/stdin piped4").status, 0);
  ASSERT_EQ(tool("encode --search 4 song.wav file4").status, 0);
  EXPECT_EQ(slurp(dir_ / "piped4.dat"), slurp(dir_ / "file4.dat"));
}

TEST_F(Adptool, EncodeSoundsCloserThanAdpencByCompare) {
  // Music with a full-scale passage that clamps and wraps, and a sweep up to the top of the
  // band: never below adpenc overall or steady, and clearly above it steady at the default.
  std::vector<std::int16_t> sweep(30000);
  double phase = 0;
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    phase += 6.283185307179586 * (50.0 + 10000.0 * static_cast<double>(i) / 30000.0) / 22050.0;
    sweep[i] = static_cast<std::int16_t>(std::lround(16000 * std::sin(phase)));
  }
  const std::vector<std::int16_t> sources[] = {fixtures::song(40001, 9), sweep};
  for (const auto& samples : sources) {
    spit(dir_ / "src.wav", fixtures::plain_wav(samples));
    ASSERT_EQ(adpenc("src.wav greedy").status, 0);
    ASSERT_EQ(tool("encode src.wav searched").status, 0);
    ASSERT_EQ(tool("encode --search 2 src.wav narrow").status, 0);
    const Result g = tool("compare --json src.wav greedy.dat");
    const Result s = tool("compare --json src.wav searched.dat");
    const Result n = tool("compare --json src.wav narrow.dat");
    ASSERT_EQ(g.status + s.status + n.status, 0) << g.err << s.err << n.err;
    for (const Result* r : {&s, &n}) {
      EXPECT_GE(json_number(r->out, "snr_db"), json_number(g.out, "snr_db"));
      EXPECT_GE(json_number(r->out, "steady_snr_db"), json_number(g.out, "steady_snr_db"));
    }
    EXPECT_GT(json_number(s.out, "steady_snr_db"), json_number(g.out, "steady_snr_db") + 2.0);
  }
}

// --search exact reaches the least error, at least as close as the default; and the bytes of a
// search long enough to be split into segments are the same on any number of threads.
TEST_F(Adptool, ExactSearchAndThreadCounts) {
  spit(dir_ / "short.wav", fixtures::plain_wav(fixtures::song(1200, 4)));
  ASSERT_EQ(adpenc("short.wav greedy").status, 0);
  ASSERT_EQ(tool("encode --search exact short.wav exact").status, 0);
  ASSERT_EQ(tool("encode short.wav default").status, 0);
  const Result g = tool("compare --json short.wav greedy.dat");
  const Result e = tool("compare --json short.wav exact.dat");
  const Result d = tool("compare --json short.wav default.dat");
  ASSERT_EQ(g.status + e.status + d.status, 0) << g.err << e.err << d.err;
  EXPECT_GE(json_number(e.out, "steady_snr_db"), json_number(d.out, "steady_snr_db") - 1e-9);
  EXPECT_GT(json_number(e.out, "steady_snr_db"), json_number(g.out, "steady_snr_db"));
  EXPECT_EQ(tool("encode --search exactly short.wav x").status, 2);

  // More than two segments of each coder state.
  spit(dir_ / "long.wav", fixtures::plain_wav(fixtures::song(300'000, 8)));
  ASSERT_EQ(tool("encode -j 1 long.wav one").status, 0);
  ASSERT_EQ(tool("encode -j 3 long.wav three").status, 0);
  EXPECT_EQ(slurp(dir_ / "one.dat"), slurp(dir_ / "three.dat"));
}

// A repeated option takes its last value, as in GNU programs.
TEST_F(Adptool, ARepeatedOptionTakesItsLastValue) {
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(3001, 5)));
  ASSERT_EQ(adpenc("song.wav greedy").status, 0);
  ASSERT_EQ(tool("decode --rate 8000 --rate=16000 greedy.dat out.wav").status, 0);
  const std::string wav = slurp(dir_ / "out.wav");
  EXPECT_EQ(common::wav::parse({reinterpret_cast<const std::byte*>(wav.data()), wav.size()}).rate,
            16000u);
  ASSERT_EQ(tool("encode --search 64 --search 0 song.wav plain").status, 0);
  EXPECT_EQ(slurp(dir_ / "plain.dat"), slurp(dir_ / "greedy.dat"));
}

// Options as GNU programs take them, whole: bundled, attached, "=", rates in kHz, "--".
TEST_F(Adptool, TakesOptionsInEveryGnuForm) {
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(9001, 6)));
  spit(dir_ / "-odd.wav", fixtures::plain_wav(fixtures::song(9001, 6)));
  ASSERT_EQ(tool("encode --search 0 --rate 22050 -j 1 song.wav plain").status, 0);
  const std::string want = slurp(dir_ / "plain.dat");
  const char* forms[] = {
      "encode -qj2 --search=0 --rate=22.05k song.wav a",
      "encode -j2 --search 0 --rate 22.05k song.wav a",
      "encode song.wav --jobs 2 a --search=0 -q --rate=22050",
      "encode --search 0 -o out -- -odd.wav && mv out/-odd.dat a.dat",
      "encode --search 0 -oout -- -odd.wav && mv out/-odd.dat a.dat",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    fs::remove(dir_ / "a.dat");
    const Result r = tool(form);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(slurp(dir_ / "a.dat") == want);
  }
  // The same resampling by either spelling of the rate.
  ASSERT_EQ(tool("encode --search 0 --rate 44100 song.wav hz").status, 0);
  ASSERT_EQ(tool("encode --search 0 --rate 44.1k song.wav khz").status, 0);
  EXPECT_TRUE(slurp(dir_ / "hz.dat") == slurp(dir_ / "khz.dat"));
  EXPECT_NE(slurp(dir_ / "hz.dat").size(), want.size());
}

// Every help adptool prints fits 80 columns, and a command's lists each of its options (those
// the completion knows) on a line of its own.
TEST_F(Adptool, HelpFitsEightyColumnsAndListsEveryOption) {
  const Result table = tool("--completion-table");
  ASSERT_EQ(table.status, 0);
  std::vector<std::string> helps = {"--help", "help"};
  std::istringstream lines(table.out);
  std::vector<std::pair<std::string, std::string>> options;  // command, long name
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (fields.size() >= 2 && fields[0] == "command") {
      helps.push_back("help " + fields[1]);
      helps.push_back(fields[1] + " --help");
    }
    if (fields.size() >= 4 && fields[0] == "option") options.emplace_back(fields[1], fields[3]);
  }
  ASSERT_GE(helps.size(), 10u);
  ASSERT_GE(options.size(), 20u);
  for (const std::string& h : helps) {
    SCOPED_TRACE(h);
    const Result r = tool(h);
    ASSERT_EQ(r.status, 0);
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);) EXPECT_LE(line.size(), 80u) << line;
  }
  // Each on its line, its names ("  -j, --jobs=N" or "      --raw"), then its help.
  const auto has_line = [](const std::string& help, const std::string& name) {
    std::istringstream text(help);
    for (std::string line; std::getline(text, line);) {
      const bool named =
          line.rfind("  ", 0) == 0 && line.size() > 6 &&
          (line.compare(2, 4, "    ") == 0 || (line[2] == '-' && line.compare(4, 2, ", ") == 0)) &&
          line.compare(6, name.size(), name) == 0;
      if (!named) continue;
      std::size_t at = 6 + name.size();
      if (at < line.size() && line[at] == '=') at = line.find(' ', at);
      if (at != std::string::npos && line.compare(at, 2, "  ") == 0 &&
          line.find_first_not_of(' ', at) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  for (const auto& [command, name] : options) {
    const Result r = tool("help " + command);
    EXPECT_TRUE(has_line(r.out, name)) << command << " " << name << ":\n" << r.out;
  }
}

// encode -v: a line for each file, its figures those compare gives.
TEST_F(Adptool, EncodeVerboseSaysWhatEachFileCameTo) {
  // Three seconds: more codes than the figures take at a time.
  spit(dir_ / "song.wav", fixtures::plain_wav(fixtures::song(3 * 22050, 9)));
  const auto json_figure = [](const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::string("missing");
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", std::strtod(json.c_str() + at + key.size() + 4, nullptr));
    return std::string(t);
  };
  for (const char* search : {"12", "0"}) {
    SCOPED_TRACE(search);
    const Result r = tool(std::string("encode -v --search ") + search + " song.wav t");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const Result c = tool("compare --json song.wav t.dat");
    ASSERT_EQ(c.status, 0) << c.err;
    // (44 + 2 * 66150) / 4 + 10 bytes.
    std::string want = "adptool: song.wav -> t.dat: 3.000 s at 22050 Hz, 33,096 bytes, SNR " +
                       json_figure(c.out, "steady_snr_db") + " dB steady";
    EXPECT_EQ(r.err, want + ", " + json_figure(c.out, "segmental_snr_db") + " dB segmental, " +
                         json_figure(c.out, "weighted_segmental_snr_db") + " dB weighted\n");
  }
  // Streamed from a pipe at its own rate with no search, the samples pass by before their rate
  // is known: no frames.
  const Result piped = tool("encode -v --search 0 --rate source - t <song.wav");
  EXPECT_TRUE(piped.err.ends_with(" dB steady\n")) << piped.err;
  const Result rated = tool("encode -v --search 0 - t <song.wav");
  EXPECT_TRUE(rated.err.ends_with(" dB weighted\n")) << rated.err;
  // The search's figures are taken once the source has ended, its rate known: frames even so.
  const Result searched = tool("encode -v --rate source - t <song.wav");
  EXPECT_TRUE(searched.err.ends_with(" dB weighted\n")) << searched.err;
  EXPECT_EQ(tool("encode -qv song.wav t").err, "");
  const Result d = tool("decode -v t.dat t.wav");
  EXPECT_EQ(d.err, "adptool: t.dat -> t.wav: 66192 samples, 3.002 s at 22050 Hz\n");
}

// ---- hostile and unlucky inputs ------------------------------------------------------------

// Another program cuts a file short while adptool reads it: a read error, never a signal (a
// mapped file would end adptool with SIGBUS).
TEST_F(Adptool, AFileThatShrinksWhileReadIsAReadErrorNeverASignal) {
  // decode reads its input a slice at a time as it decodes: the file is cut once adptool has
  // written 16 MB of samples (so read 4 MB of its 48 MiB) into a FIFO that then stalls it.
  const Result r = sh("truncate -s 48M big.dat && mkfifo f && { '" + kTool +
                      "' decode big.dat f 2>err.txt & pid=$!; }\n" +
                      stall::read_up_to("f", 16'000'000) + "truncate -s 1M big.dat\n" +
                      stall::read_on() + "wait $pid; echo $?; cat err.txt; rm err.txt f");
  EXPECT_EQ(r.out, "1\nadptool: big.dat: it became shorter while it was being read\n") << r.err;
  EXPECT_EQ(sh("ls -A").out, "big.dat\n");  // no output, no temporary file

  // compare reads its files before it measures; whenever the source is cut, it ends with a
  // status and, for a failure, its own message.
  spit(dir_ / "src.wav", fixtures::plain_wav({}));
  const Result s =
      sh("truncate -s 209715244 src.wav && truncate -s 52428810 src.dat\n"
         "for delay in 0.01 0.05 0.1 0.3; do\n"
         "  truncate -s 209715244 src.wav\n"
         "  { sleep $delay; truncate -s 100000 src.wav; } &\n"
         "  '" +
         kTool +
         "' compare src.wav src.dat >/dev/null 2>err.txt\n"
         "  echo $?; wait; grep -v '^adptool: src\\.' err.txt\n"
         "done; rm err.txt");
  EXPECT_EQ(s.out.find_first_not_of("01\n"), std::string::npos) << s.out << s.err;
  EXPECT_EQ(s.out.size(), 8u) << s.out << s.err;
}

// A sparse file of empty chunks, 2 GB that cost nothing on disk: check lists a hundred chunks,
// counts the rest, stops after a million, and stays small.
TEST_F(Adptool, CheckStaysSmallOnAFloodOfEmptyChunks) {
  spit(dir_ / "flood.wav", fixtures::plain_wav(fixtures::song(1000, 2)));
  fs::resize_file(dir_ / "flood.wav", 2'000'000'000);
  const Measured m = measured({"check", "--raw", "flood.wav"});
  EXPECT_EQ(m.signal, 0);
  EXPECT_EQ(m.status, 1) << m.err;
  EXPECT_LT(m.peakKiB, 64 << 10);
  EXPECT_LT(longest_line(m.out), 8000u);
  EXPECT_LT(longest_line(m.err), 8000u);
  EXPECT_NE(m.out.find("'data' at 36 (2000 bytes), '\\x00\\x00\\x00\\x00' at 2044 (0 bytes), "),
            std::string::npos)
      << m.out.substr(0, 500);
  EXPECT_NE(m.out.find(" at 2820 (0 bytes), and at least 999,900 more\n"), std::string::npos);
  EXPECT_NE(m.err.find("'\\x00\\x00\\x00\\x00' and at least 999,900 more) will be coded as "
                       "samples of noise"),
            std::string::npos)
      << m.err.substr(0, 500);
}

// Pipes and devices are read front to back and only as far as the command needs; /dev/zero
// and /dev/urandom, which report a length of 0 and never end, are such devices.
TEST_F(Adptool, ReadsPipesAndDevicesOnlyAsFarAsTheCommandNeeds) {
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    const Measured m = measured({"check", device}, 20);
    EXPECT_EQ(m.signal, 0);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out.rfind(std::string(device) + ": not a RIFF/WAVE file\n", 0), 0u) << m.out;
    EXPECT_NE(m.out.find("into a 52428810-byte file"), std::string::npos) << m.out;
    EXPECT_LT(m.peakKiB, 64 << 10);
  }
  // encode --raw reads what adpenc codes and no more: /dev/zero codes as a source of that
  // length. Read as a sound, it is no sound file, found so within the first 16 MiB.
  ASSERT_EQ(sh("truncate -s 209715244 zeros.wav && '" + kEncoder + "' zeros.wav want").status, 0);
  const Measured refused = measured({"encode", "--search", "0", "/dev/zero", "zeros"});
  EXPECT_EQ(refused.signal, 0);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("adptool: /dev/zero: not a sound file: libsndfile: ", 0), 0u)
      << refused.err;
  EXPECT_LT(refused.peakKiB, 64 << 10);
  EXPECT_FALSE(fs::exists(dir_ / "zeros.dat"));
  const Measured e = measured({"encode", "--raw", "--search", "0", "/dev/zero", "zeros"});
  EXPECT_EQ(e.signal, 0);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(slurp(dir_ / "zeros.dat") == slurp(dir_ / "want.dat"));
  fs::remove(dir_ / "zeros.wav");

  // Through a pipe each command says what it says of the file, chunks after the data included.
  using namespace fixtures;
  spit(dir_ / "src",
       riff({fmt_chunk(Format{}), chunk("data", pcm16(song(4001, 8))), chunk("LIST", "INFOabcd")}));
  ASSERT_EQ(adpenc("src src").status, 0);
  struct Piped {
    std::string direct, input, piped;
  };
  const Piped runs[] = {
      {"check src", "src", "check /dev/stdin"},
      {"compare --json src src.dat", "src", "compare --json /dev/stdin src.dat"},
      {"decode src.dat out.wav", "src.dat", "decode /dev/stdin piped.wav"},
  };
  for (const Piped& p : runs) {
    SCOPED_TRACE(p.piped);
    const Result direct = tool(p.direct);
    const Result piped = sh("cat " + p.input + " | '" + kTool + "' " + p.piped);
    EXPECT_EQ(piped.status, direct.status) << piped.err;
    auto renamed = [](std::string text) {
      for (std::size_t at; (at = text.find("/dev/stdin")) != std::string::npos;) {
        text.replace(at, 10, "src");
      }
      return text;
    };
    EXPECT_EQ(renamed(piped.out), direct.out);
    EXPECT_EQ(renamed(piped.err), direct.err);
  }
  EXPECT_NE(tool("check src").err.find("(chunks 'LIST')"), std::string::npos);
  EXPECT_TRUE(slurp(dir_ / "piped.wav") == slurp(dir_ / "out.wav"));

  // A stream that goes on past what adpenc reads: check reads a byte more, and says so.
  const std::string header = riff({fmt_chunk(Format{})}) + "data\xff\xff\xff\xff";
  spit(dir_ / "header", header);
  const Result r =
      sh("{ cat header; head -c 300000000 /dev/zero; } | '" + kTool + "' check --raw /dev/stdin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("starts at byte 44, at least 209715201 bytes (its chunk gives no length: "
                       "to the end of the file) (the stream goes on past what adpenc reads)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("warning: the audio data goes on past the 209,715,200 bytes that adpenc "
                       "codes: the rest of the stream will be dropped"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("truncated"), std::string::npos) << r.err;
}

// What a file says reaches the terminal escaped; JSON is valid UTF-8 whatever the file names.
TEST_F(Adptool, ShowsWhatAFileSaysEscapedAndWritesValidJson) {
  using namespace fixtures;
  const std::string c1 = "\xc2\x9b";  // CSI as a C1 control, valid UTF-8
  spit(dir_ / "src.wav", riff({fmt_chunk(Format{}), chunk("\x1b[2J", "ab"),
                               chunk("data", pcm16(song(2001, 4))), chunk(c1 + "1m", "")}));
  std::string cut = riff({fmt_chunk(Format{})}) + "\x1b]0;";
  put(cut, 5000, 4);
  spit(dir_ / "cut.wav", cut + "abc");
  struct Shown {
    std::string file;
    std::vector<std::string> said;
  };
  const Shown shown[] = {
      {"src.wav", {"'\\x1b[2J' at 36 (2 bytes)", "(chunks '\\xc2\\x9b1m')"}},
      {"cut.wav", {"its '\\x1b]0;' chunk at 36 runs past the end of the file"}},
  };
  for (const Shown& c : shown) {
    SCOPED_TRACE(c.file);
    const Result r = tool("check " + c.file);
    EXPECT_EQ(r.status, 1);
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find(c1), std::string::npos) << all;
    for (const std::string& said : c.said) EXPECT_NE(all.find(said), std::string::npos) << all;
  }

  ASSERT_EQ(adpenc("src.wav src").status, 0);
  // Each name, and what Python reads of it in the JSON.
  const std::pair<std::string, std::string> names[] = {
      {"caf\xc3\xa9.wav", "'caf\\xe9.wav'"},
      {"bad\xff\xfe.wav", "'bad\\ufffd\\ufffd.wav'"},
      {"tab\tand \"quote\".wav", "'tab\\tand \"quote\".wav'"},
  };
  for (const auto& [name, read] : names) {
    SCOPED_TRACE(read);
    fs::copy_file(dir_ / "src.wav", dir_ / name, fs::copy_options::overwrite_existing);
    std::string word = "$'";  // the name's bytes as a bash word
    for (const char ch : name) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(ch));
      word += esc;
    }
    // Read as adpenc reads it (libsndfile takes no chunk id with control bytes).
    const Result r = sh("'" + kTool + "' compare --json --raw " + word +
                        "' src.dat | python3 -c 'import json,sys; "
                        "print(ascii(json.load(sys.stdin)[\"source\"]))'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read + "\n");
  }
}

}  // namespace
