// adptool encode with the search writes the library's file (adp::search_encode as
// convert's coder, whose properties at every segment end, width and thread count
// tests/search_stream_test.cpp checks): only what the program adds to the library is shown
// here, each case once: its raw reading at tiny and odd lengths, and of a source fed to the
// stream in the program's pieces past a segment's end on one thread and on eight; a pipe; a
// sound file read by libsndfile; --search N and exact reaching the library; the spools held in
// memory where TMPDIR takes no file; -v and --report, which take their figures beside the same
// bytes; and a TMPDIR too small for the spools.
#include <adp/file.h>
#include <adp/search.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"
#include "signals.h"

namespace {

using namespace programs;

// The coded file of a whole source, header included, searched in memory.
std::string in_memory(const std::string& source, std::size_t width, bool exact,
                      adp::Shape shape = adp::Shape::kNone) {
  adp::SearchOptions o;
  o.width = width;
  o.exact = exact;
  o.shape = shape;
  const std::vector<std::uint8_t> file =
      adp::convert_source(std::as_bytes(std::span(source.data(), source.size())),
                          [&](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                            adp::search_encode(dst, src, o);
                          });
  return {file.begin(), file.end()};
}

class EncodeSearch : public Folder {};

// A source of `length` bytes: a header's worth of bytes, then music, cut anywhere.
std::string raw_source(std::size_t length, std::uint32_t seed) {
  const std::vector<std::uint8_t> music =
      signals::to_bytes(signals::music(length / 2 + 1, seed, 12000));
  std::string s(music.begin(), music.end());
  s.resize(length);
  return s;
}

TEST_F(EncodeSearch, TheLibrarysFileAtTinyOddAndSegmentLengths) {
  // A file of length L has L / 4 + 10 bytes, each a sample of both states: no data (shorter
  // than a header, and just a header), one byte, one sample, an odd length of many reads; then
  // one whose pairs reach just past a whole segment and its last join, where the threads have
  // segments to share. The other segment ends are the library's tests'.
  struct Case {
    std::size_t length;
    std::vector<unsigned> threads;
  };
  const Case cases[] = {{0, {1}},
                        {3, {1}},
                        {44, {1}},
                        {45, {1}},
                        {46, {1}},
                        {1001, {1}},
                        {4 * (adp::kSegmentSamples - 11 + 1025) + 1, {1, 8}}};
  for (const auto& [length, threadCounts] : cases) {
    SCOPED_TRACE(length);
    const std::string source = raw_source(length, static_cast<std::uint32_t>(length));
    spit(dir_ / "src", source);
    const std::string want = in_memory(source, adp::kDefaultSearch, false);
    for (const unsigned threads : threadCounts) {
      SCOPED_TRACE(threads);
      const auto r = tool("encode -q --raw -j " + std::to_string(threads) + " src out");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(bytes("out.dat") == want);
    }
  }
}

TEST_F(EncodeSearch, FiguresAndMemorySpoolsLeaveTheBytesAsTheyAre) {
  // With -v, --report, and a TMPDIR that takes no file (the spools then in memory): the same
  // file, and a -v line for it.
  const std::string wav = fixtures::plain_wav(fixtures::song(2 * adp::kSegmentSamples + 9, 4));
  spit(dir_ / "song.wav", wav);
  const std::string want = in_memory(wav, 6, false);
  struct Case {
    std::string args;
    std::string coded;
    bool line;  // -v's
  };
  const Case cases[] = {{"-v song.wav s", "s.dat", true},
                        {"-q -o rep --report song.wav", "rep/song.dat", false},
                        {"-v -o both --report song.wav", "both/song.dat", true}};
  for (const Case& c : cases) {
    for (const std::string& tmp : {std::string(""), std::string("TMPDIR=/nonexistent ")}) {
      SCOPED_TRACE(tmp + c.args);
      const auto r = sh(tmp + "'" + kTool + "' encode --search 6 -j 3 " + c.args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(bytes(c.coded) == want);
      EXPECT_EQ(r.err.rfind("adptool: song.wav -> " + c.coded + ": ", 0) == 0, c.line) << r.err;
    }
  }
}

TEST_F(EncodeSearch, SameFileThroughAPipeAndFromASoundFile) {
  const std::string source = raw_source(3 * 4 * adp::kSegmentSamples / 2 + 7, 5);
  spit(dir_ / "src", source);
  const auto piped = tool("encode -q --raw -j 3 - piped < src");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(bytes("piped.dat") == in_memory(source, adp::kDefaultSearch, false));

  // A 16-bit mono file at the player's rate: its samples as they stand, the file adpenc reads
  // being the canonical WAVE file of them.
  const std::string wav = fixtures::plain_wav(fixtures::song(3 * adp::kSegmentSamples + 5, 2));
  spit(dir_ / "song.wav", wav);
  // A width of its own, so that --search N is seen to reach the library.
  const auto r = tool("encode -q --search 12 -j 8 song.wav s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bytes("s.dat") == in_memory(wav, 12, false));
}

TEST_F(EncodeSearch, ExactSameFileAsInMemory) {
  const std::string source = raw_source(4000 + 1, 9);
  spit(dir_ / "src", source);
  const auto r = tool("encode -q --raw --search exact -j 3 src x");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bytes("x.dat") == in_memory(source, 0, true));
}

// --shape none is the search's file as it always was; static and dynamic write the library's
// shaped file (of three of its segments) on one thread and on fifteen, through a pipe too, and
// -v and --report take their figures beside it; a shape without a search, or of a value not
// known, is refused before anything is written.
TEST_F(EncodeSearch, ShapesWriteTheLibrarysShapedFile) {
  const std::string source = raw_source(8 * adp::kShapedSegmentSamples + 9000 + 3, 12);
  spit(dir_ / "src", source);
  const Result plain = tool("encode -q --raw src plain");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Result none = tool("encode -q --raw --shape none src none");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(bytes("none.dat") == bytes("plain.dat"));
  EXPECT_TRUE(bytes("none.dat") == in_memory(source, adp::kDefaultSearch, false));
  const struct {
    const char* name;
    adp::Shape shape;
  } shapes[] = {{"static", adp::Shape::kStatic}, {"dynamic", adp::Shape::kDynamic}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::string want = in_memory(source, adp::kDefaultSearch, false, s.shape);
    EXPECT_FALSE(want == bytes("plain.dat"));
    const std::string shape = std::string(" --shape ") + s.name;
    Result r = tool("encode -q --raw -j 1" + shape + " src x");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("x.dat") == want);
    r = tool("encode -q --raw -j 15" + shape + " src y");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("y.dat") == want);
    r = tool("encode -q --raw -j 4" + shape + " - piped < src");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes("piped.dat") == want);
    r = tool("encode -v --raw" + shape + " src v");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" dB weighted"), std::string::npos) << r.err;
    EXPECT_TRUE(bytes("v.dat") == want);
  }
  const struct {
    std::string args, message;
  } refused[] = {
      {"--shape loud", "--shape must be none, static or dynamic, not 'loud'"},
      {"--search 0 --shape static", "not with --search 0 or exact"},
      {"--search exact --shape dynamic", "not with --search 0 or exact"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    const Result r = tool("encode -q --raw " + c.args + " src refused");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.dat"));
  }
  EXPECT_NE(tool("help encode").out.find("--shape=KIND"), std::string::npos);
}

// The search's two temporary files never fail a source that memory can code: in a TMPDIR too
// small for them (a tmpfs of 1 MiB, mounted here as root), one nearly full, one past a file-size
// limit, and with a batch of eight whose workers all want room at once, the streams go on in
// memory, the bytes are those coded with room to spare, and TMPDIR is left empty.
TEST_F(EncodeSearch, ASmallTmpdirFailsNoSource) {
  // 750 KB in each stream: both together more than the small TMPDIR holds.
  spit(dir_ / "big.wav", fixtures::plain_wav(fixtures::song(3'000'000, 31)));
  // bI.wav, or bI.dat.
  const auto name_of = [](std::uint32_t i, const char* extension) {
    std::string name = "b";
    name += std::to_string(i);
    name += extension;
    return name;
  };
  std::string batch;
  for (std::uint32_t i = 0; i < 8; ++i) {
    spit(dir_ / name_of(i, ".wav"), fixtures::plain_wav(fixtures::song(500'000, 40 + i)));
    batch += ' ';
    batch += name_of(i, ".wav");
  }
  const Result r = script(
      "mkdir roomy small && mount -t tmpfs -o size=1m tmpfs small 2>/dev/null "
      "|| { echo skip; exit 0; }\n"
      "trap 'umount small' EXIT\n"
      "e='encode -q --search 1'\n"
      "TMPDIR=roomy \"$T\" $e -j 4 big.wav want && TMPDIR=roomy \"$T\" $e -j 8 -o want" +
      batch +
      " || echo roomy failed\n"
      "TMPDIR=small \"$T\" $e -j 4 big.wav small; echo \"small $?\"\n"
      "head -c 900k /dev/zero >small/fill\n"
      "TMPDIR=small \"$T\" $e -j 4 big.wav full; echo \"nearly full $?\"\n"
      "rm small/fill\n"
      "(ulimit -f 512; TMPDIR=roomy exec \"$T\" $e -j 4 big.wav -) | cat >limited.dat\n"
      "echo \"limited ${PIPESTATUS[0]}\"\n"
      "TMPDIR=small \"$T\" $e -j 8 -o o" +
      batch +
      "; echo \"batch $?\"\n"
      "ls -A small roomy\n");
  if (r.out == "skip\n") GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  EXPECT_EQ(r.out, "small 0\nnearly full 0\nlimited 0\nbatch 0\nroomy:\n\nsmall:\n") << r.err;
  EXPECT_EQ(r.err, "");
  const std::string want = bytes("want.dat");
  ASSERT_GT(want.size(), std::size_t{750'000});
  for (const char* name : {"small.dat", "full.dat", "limited.dat"}) {
    EXPECT_TRUE(bytes(name) == want) << name;
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::string name = name_of(i, ".dat");
    EXPECT_TRUE(bytes("o/" + name) == bytes("want/" + name)) << name;
  }
}

}  // namespace
