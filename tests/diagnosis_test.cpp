// check's diagnosis as data: which problems each kind of source has, and the fix offered.
#include "diagnosis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using adptool::Problem;
namespace wav = adp::wav;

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
       "sox src.wav src.fixed.wav"},
      // Audio starting before byte 44 loses its first bytes.
      {"early",
       with(ok, [](wav::Info& i) { i.dataOffset = 40; }),
       6040,
       {Problem::dataOffset},
       "sox "},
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
       "sox src.wav -b 16 -e signed-integer -c 1 src.fixed.wav"},
      // Float samples.
      {"float",
       with(ok, [](wav::Info& i) { i.tag = i.subtag = wav::kFloat; }),
       6044,
       {Problem::sampleFormat},
       "sox src.wav -b 16"},
      // A data chunk that declares more than the file holds.
      {"truncated",
       with(ok, [](wav::Info& i) { i.dataPresent = 5000; }),
       5044,
       {Problem::truncated},
       "sox "},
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
       "sox "},
      // Longer than adpenc's cap: split into pieces of exactly what it codes.
      {"too long",
       with(ok,
            [](wav::Info& i) {
              i.dataDeclared = static_cast<std::uint32_t>(adp::kSourceCap + 44'100);
              i.dataPresent = adp::kSourceCap + 44'100;
            }),
       44 + adp::kSourceCap + 44'100,
       {Problem::beyondCap},
       "sox src.wav src.fixed.wav trim 0 "},
      // Not a WAVE file at all, and a damaged one: ffmpeg rewrites either.
      {"not wave", wav::Info{}, 100, {Problem::notWave}, "ffmpeg -i src.wav "},
      {"damaged",
       with(wav::Info{}, [](wav::Info& i) { i.verdict = wav::Verdict::malformed; }),
       30,
       {Problem::damaged},
       "ffmpeg -i src.wav "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const adptool::Diagnosis d = adptool::diagnose(c.info, c.fileSize, "src.wav");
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

TEST(Diagnosis, QuotesNamesForTheShell) {
  const struct {
    const char* name;
    const char* quoted;
    const char* fixed;
  } cases[] = {
      {"song.wav", "song.wav", "song.fixed.wav"},
      {"my song.wav", "'my song.wav'", "my song.fixed.wav"},
      {"it's.wav", "'it'\\''s.wav'", "it's.fixed.wav"},
      {"-x.wav", "./'-x.wav'", "-x.fixed.wav"},
      {"dir.v2/song", "dir.v2/song", "dir.v2/song.fixed.wav"},
      {".hidden", ".hidden", ".hidden.fixed.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adptool::shell_quote(c.name), c.quoted);
    EXPECT_EQ(adptool::fixed_name(c.name), c.fixed);
  }
  EXPECT_EQ(adptool::with_commas(209715200), "209,715,200");
  EXPECT_EQ(adptool::with_commas(999), "999");
}

}  // namespace
