// The RIFF/WAVE reader on files shaped as other programs write them, and the writer against a
// header built by hand.
#include "common/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "forward_bytes.h"

namespace {

using fixtures::chunk;
using fixtures::fmt_chunk;
using fixtures::riff;
using Verdict = common::wav::Verdict;

// The span borrows the string's bytes, so the string has to outlive every use of it. A temporary
// passed straight into parse(view(...)) lives until that full expression ends, which is long
// enough for the call.
std::span<const std::byte> view(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A file of `length` bytes that holds `head` and then zeros, or `tail` at its very end; it
// counts what is read of it.
class Huge final : public common::wav::Bytes {
 public:
  // With no tail given, tailAt in read() equals length_, so no byte within the file is taken from
  // the tail.
  Huge(std::string head, std::uint64_t length, std::string tail = "")
      : head_(std::move(head)), tail_(std::move(tail)), length_(length) {}
  // Returns fewer bytes than asked at the end of the file, and 0 past it. Contents are worked out
  // byte by byte, so a file of several GiB costs only the memory of its head and tail.
  std::size_t read(std::uint64_t at, std::span<std::byte> into) override {
    std::size_t n = 0;
    for (; n < into.size() && at + n < length_; ++n) {
      const std::uint64_t i = at + n;
      const std::uint64_t tailAt = length_ - tail_.size();
      char c = 0;
      if (i < head_.size()) c = head_[static_cast<std::size_t>(i)];
      // Tested after the head, so the tail wins if a short length makes the two overlap.
      if (i >= tailAt) c = tail_[static_cast<std::size_t>(i - tailAt)];
      into[n] = static_cast<std::byte>(c);
    }
    // Counts bytes delivered, not bytes asked for; the tests bound this total to show that the
    // data was skipped.
    bytesRead += n;
    return n;
  }
  // Answers how far the file goes without touching bytesRead, so skipping a chunk this way adds
  // nothing to the count.
  std::uint64_t reach(std::uint64_t to) override { return std::min(to, length_); }
  std::uint64_t bytesRead = 0;

 private:
  std::string head_;
  std::string tail_;
  std::uint64_t length_;
};

// The rate is fixed at 44100, which the checks on parsed files rely on. The subtag matters to the
// cases with tag 0xFFFE, where it names the real sample format.
fixtures::Format format(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits,
                        std::uint16_t subtag = 1) {
  fixtures::Format f;
  f.tag = tag;
  f.channels = channels;
  f.bits = bits;
  f.subtag = subtag;
  f.rate = 44100;
  return f;
}

TEST(Wav, WalksTheChunksOfWhatOtherProgramsWrite) {
  const std::string audio = fixtures::pcm16(fixtures::song(1000, 1));
  // The explicit length 26 keeps the embedded NULs, which would otherwise end the literal early: 4
  // + 4 + 4 + 14 bytes. With its 8-byte header the chunk moves the data from 44 to 78.
  const std::string list = chunk("LIST", std::string("INFOISFT\x0e\0\0\0Lavf59.27.100\0", 26));
  const std::string odd = chunk("junk", "abc");  // 3 bytes and a pad byte
  std::string cut = riff({fmt_chunk(format(1, 1, 16)), chunk("data", audio)});
  // Leaves 1499 of the 2000 data bytes, while the chunk's header still declares 2000.
  cut.resize(cut.size() - 501);
  std::string piped = riff({fmt_chunk(format(1, 1, 16)), list}) + "data\xff\xff\xff\xff" + audio;
  // The RIFF size at offset 4 is set to the same all-ones value as the data size, so neither
  // length field tells where the file ends.
  piped.replace(4, 4, "\xff\xff\xff\xff");

  struct Case {
    std::string name;
    std::string file;
    // The tag is the number stored in the fmt chunk; the format is what it resolves to, so 0xFFFE
    // with subtag 3 gives format 3.
    std::uint16_t tag, format, channels, bits;
    // The offset is that of the first data byte, past the chunk header: 12 for RIFF, 24 for a
    // plain fmt chunk and 8 for the data header make 44. The extensible fmt chunk is 24 bytes
    // longer, hence 68.
    std::uint64_t dataOffset, dataPresent;
    std::uint32_t dataDeclared;
    std::size_t chunks;
  };
  const Case cases[] = {
      {"plain", riff({fmt_chunk(format(1, 1, 16)), chunk("data", audio)}), 1, 1, 1, 16, 44, 2000,
       2000, 2},
      {"LIST between fmt and data, as ffmpeg writes",
       riff({fmt_chunk(format(1, 1, 16)), list, chunk("data", audio)}), 1, 1, 1, 16, 78, 2000, 2000,
       3},
      {"LIST before fmt", riff({list, fmt_chunk(format(1, 1, 16)), chunk("data", audio)}), 1, 1, 1,
       16, 78, 2000, 2000, 3},
      {"odd-sized chunk, padded", riff({fmt_chunk(format(1, 1, 16)), odd, chunk("data", audio)}), 1,
       1, 1, 16, 56, 2000, 2000, 3},
      {"data before fmt", riff({chunk("data", audio), fmt_chunk(format(1, 1, 16))}), 1, 1, 1, 16,
       20, 2000, 2000, 2},
      {"extensible 24-bit stereo with fact",
       riff({fmt_chunk(format(0xFFFE, 2, 24)), chunk("fact", std::string("\x4d\x01\0\0", 4)),
             chunk("data", audio.substr(0, 1998))}),
       0xFFFE, 1, 2, 24, 80, 1998, 1998, 3},
      {"float", riff({fmt_chunk(format(3, 1, 32)), chunk("data", audio)}), 3, 3, 1, 32, 44, 2000,
       2000, 2},
      {"extensible float", riff({fmt_chunk(format(0xFFFE, 1, 32, 3)), chunk("data", audio)}),
       0xFFFE, 3, 1, 32, 68, 2000, 2000, 2},
      {"8-bit", riff({fmt_chunk(format(1, 1, 8)), chunk("data", audio)}), 1, 1, 1, 8, 44, 2000,
       2000, 2},
      {"data of no given length, as written to a pipe", piped, 1, 1, 1, 16, 78, 2000, 0xFFFFFFFF,
       3},
      {"truncated in the data", cut, 1, 1, 1, 16, 44, 1499, 2000, 2},
      {"cue after data",
       riff({fmt_chunk(format(1, 1, 16)), chunk("data", audio),
             chunk("cue ", std::string(28, '\0'))}),
       1, 1, 1, 16, 44, 2000, 2000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::wav::Info info = common::wav::parse(view(c.file));
    // Stops the test here on failure, because the substr() below would throw if the offset lay
    // beyond the file.
    ASSERT_EQ(info.verdict, Verdict::ok) << info.problem;
    EXPECT_EQ(info.tag, c.tag);
    EXPECT_EQ(info.format(), c.format);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.rate, 44100u);
    EXPECT_EQ(info.bits, c.bits);
    // Bytes per frame over all channels: 24-bit stereo gives 2 * 24 / 8 = 6.
    EXPECT_EQ(info.blockAlign, c.channels * c.bits / 8);
    EXPECT_EQ(info.dataOffset, c.dataOffset);
    EXPECT_EQ(info.dataPresent, c.dataPresent);
    EXPECT_EQ(info.dataDeclared, c.dataDeclared);
    EXPECT_EQ(info.chunks.size(), c.chunks);
    // The data really is where the reader says.
    EXPECT_EQ(c.file.substr(info.dataOffset, info.dataPresent), audio.substr(0, info.dataPresent));
    // Read front to back, as from a pipe, the walk finds the same.
    fixtures::Forward pipe(view(c.file));
    const common::wav::Info walked = common::wav::parse(pipe);
    EXPECT_EQ(walked.verdict, info.verdict);
    EXPECT_EQ(walked.dataOffset, info.dataOffset);
    EXPECT_EQ(walked.dataPresent, info.dataPresent);
    EXPECT_EQ(walked.chunkCount, info.chunkCount);
    EXPECT_EQ(walked.chunks.size(), info.chunks.size());
  }
}

TEST(Wav, TellsNotWaveFromDamaged) {
  const std::string audio = fixtures::pcm16(std::vector<std::int16_t>(100, 5));
  const std::string plain = fixtures::plain_wav(std::vector<std::int16_t>(100, 5));
  std::string avi = plain;
  avi.replace(8, 4, "AVI ");
  // The LIST header will declare 1000 bytes, but only 3 follow it.
  std::string overrun = riff({fmt_chunk(format(1, 1, 16))}) + "LIST";
  fixtures::put(overrun, 1000, 4);
  overrun += "abc";
  struct Case {
    std::string file;
    Verdict verdict;
    std::string says;
  };
  // The prefixes of the plain file cut at chosen places: 11 bytes is one short of the RIFF/WAVE
  // header, 30 ends 10 bytes into the 16-byte fmt body, and 36 ends right after it.
  const Case cases[] = {
      {"", Verdict::notWave, "does not start with a RIFF/WAVE header"},
      {"hello, this is text and no sound at all", Verdict::notWave, "RIFF/WAVE header"},
      {plain.substr(0, 11), Verdict::notWave, "RIFF/WAVE header"},
      {avi, Verdict::notWave, "RIFF/WAVE header"},
      {plain.substr(0, 30), Verdict::malformed, "its fmt chunk is cut short"},
      {plain.substr(0, 36), Verdict::malformed, "it has no data chunk"},
      {riff({chunk("data", audio)}), Verdict::malformed, "it has no fmt chunk"},
      {overrun, Verdict::malformed, "its 'LIST' chunk at 36 runs past the end of the file"},
      {riff({fmt_chunk(format(1, 0, 16)), chunk("data", audio)}), Verdict::malformed,
       "gives no channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const common::wav::Info info = common::wav::parse(view(c.file));
    EXPECT_EQ(info.verdict, c.verdict);
    // A substring match, so a case need give only the telling part of the message.
    EXPECT_NE(info.problem.find(c.says), std::string::npos) << info.problem;
  }
}

TEST(Wav, WalksBoundedWhateverTheFileHolds) {
  const std::string fmt = fixtures::fmt_chunk(format(1, 1, 16));
  const std::string head = riff({fmt, chunk("data", "abcd")});

  // A flood of empty chunks after the data: a hundred are listed, the rest counted; past the
  // walk's bound it stops and says so.
  std::string flood = head + std::string(8 * 5000, '\0');
  for (const std::uint64_t bound : {common::wav::kWalkedChunks, std::uint64_t{3000}}) {
    SCOPED_TRACE(bound);
    const common::wav::Info info = common::wav::parse(view(flood), bound);
    ASSERT_EQ(info.verdict, Verdict::ok) << info.problem;
    EXPECT_EQ(info.chunks.size(), common::wav::kListedChunks);
    // Entries 0 and 1 are fmt and data, so entry 99 is the 98th empty chunk: 48 + 8 * 97 = 824.
    EXPECT_EQ(info.chunks[99].offset, 48u + 8 * 97);
    // The flood holds 5002 chunks, fmt and data included; a bound of 3000 stops the count at 3000,
    // with 2998 of them after the data.
    EXPECT_EQ(info.chunkCount, std::min<std::uint64_t>(bound, 5002));
    EXPECT_EQ(info.afterData, info.chunkCount - 2);
    EXPECT_EQ(info.walkStopped, bound < 5002);
  }
  // Stopped before it finds the data, the walk says where it gave up.
  const common::wav::Info early =
      common::wav::parse(view(riff({fmt}) + std::string(800, '\0') + chunk("data", "abcd")), 50);
  // A hundred empty chunks stand before the data, so a bound of 50 runs out first.
  EXPECT_EQ(early.verdict, Verdict::malformed);
  EXPECT_EQ(early.problem, "it has no data chunk in its first 50 chunks");

  // Of a file far larger than memory, only the chunk headers and fmt are read: the data chunk
  // is skipped by its size to a chunk at the very end, and one of unknown size runs to the end
  // of the file, even past 4 GiB.
  const std::uint64_t length = 6ull << 30;
  // Odd on purpose, so the walk must also step over a pad byte, the + 1 in listAt.
  const std::uint32_t declared = 0x7FFFFFFF;
  std::string sized = riff({fmt}) + "data";
  fixtures::put(sized, declared, 4);
  const std::uint64_t listAt = sized.size() + declared + 1;
  // The length ends exactly 12 bytes after listAt, so the 12-byte tail starts there.
  Huge big(sized, listAt + 8 + 4, "LIST" + std::string("\4\0\0\0abcd", 8));
  common::wav::Info info = common::wav::parse(big);
  ASSERT_EQ(info.verdict, Verdict::ok) << info.problem;
  EXPECT_EQ(info.dataPresent, declared);
  ASSERT_EQ(info.chunks.size(), 3u);
  EXPECT_EQ(info.chunks[2].id, "LIST");
  EXPECT_EQ(info.chunks[2].offset, listAt);
  // The RIFF header, the fmt chunk and two more chunk headers come to 12 + 24 + 8 + 8 = 52 bytes.
  EXPECT_LT(big.bytesRead, 100u);

  std::string unsized = riff({fmt}) + "data\xff\xff\xff\xff";
  Huge endless(unsized, length);
  info = common::wav::parse(endless);
  ASSERT_EQ(info.verdict, Verdict::ok) << info.problem;
  EXPECT_TRUE(info.unsized());
  // 44 bytes come before the data, and the result does not fit in 32 bits.
  EXPECT_EQ(info.dataPresent, length - 44);
  EXPECT_EQ(info.chunkCount, 2u);
  EXPECT_LT(endless.bytesRead, 100u);
}

TEST(Wav, ProblemsShowChunkIdsEscaped) {
  // An id that is a terminal's clear-screen sequence, with 1000 bytes declared and none present.
  std::string overrun = riff({fixtures::fmt_chunk(format(1, 1, 16))}) + "\x1b[2J";
  fixtures::put(overrun, 1000, 4);
  const common::wav::Info info = common::wav::parse(view(overrun));
  EXPECT_EQ(info.verdict, Verdict::malformed);
  EXPECT_EQ(info.chunks.back().id, "\x1b[2J");  // kept as it is in the file
  EXPECT_EQ(info.problem,
            "its '\\x1b[2J' chunk at 36 runs past the end of the file, before any data chunk");
}

TEST(Wav, WritesTheCanonicalHeader) {
  for (const std::uint32_t rate : {8000u, 22050u, 48000u}) {
    // No samples gives a bare 44-byte header, and 1 the smallest data chunk.
    for (const std::size_t n : {0u, 1u, 777u}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(n) + " samples");
      const auto samples = fixtures::song(n, 3);
      const std::vector<std::byte> file = common::wav::mono16(samples, rate);
      const std::string want = fixtures::plain_wav(samples, rate);
      ASSERT_EQ(file.size(), 44 + 2 * n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), want);

      // Reads the written file back, so the writer is checked against the reader as well as
      // against the hand-built bytes.
      const common::wav::Info info = common::wav::parse(file);
      EXPECT_EQ(info.verdict, Verdict::ok);
      EXPECT_EQ(info.dataOffset, 44u);
      EXPECT_EQ(info.dataPresent, 2 * n);
      EXPECT_EQ(info.rate, rate);
    }
  }
}

}  // namespace
