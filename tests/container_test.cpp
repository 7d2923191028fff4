// Whether a source holds less than it promises, decided from its container: real files that
// oggenc, sox, opusenc, flac, lame and ffmpeg write here, whole and cut, through check and
// encode, which must agree; and the container reading itself, on those files and on hostile
// bytes.
#include "adptool/container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"
#include "signals.h"

namespace {

using namespace programs;
namespace container = adptool::container;

// Three seconds of music, 16-bit stereo at 44.1 kHz: 132,300 frames.
constexpr std::size_t kFrames = 44100 * 3;

std::string music_wav(std::uint32_t seed) {
  fixtures::Format f;
  f.rate = 44100;
  f.channels = 2;
  std::vector<std::int16_t> all;
  for (const std::int16_t v : signals::music(kFrames, seed, 12000)) {
    all.push_back(v);
    all.push_back(v);
  }
  return fixtures::riff({fixtures::fmt_chunk(f), fixtures::chunk("data", fixtures::pcm16(all))});
}

// The texts of each verdict, as check and encode print them.
const std::string kEndMissing =
    "the stream ends without its end mark: it was cut, by how much cannot be told";
const std::string kMissing = "the file holds less than its header promises: ";
const std::string kChained =
    "the file holds 2 Ogg audio streams one after another: only the "
    "first is read";
const std::string kSideBySide =
    "the file holds 2 Ogg audio streams side by side: only the first is read";
const std::string kReadError = "read error: libsndfile: ";

// Cuts f in half.
std::string half(const std::string& f) {
  return " && truncate -s $(( $(stat -c %s " + f + ") / 2 )) " + f;
}
// Cuts f at the start of its last Ogg page: every page left is whole, the end mark is gone.
std::string last_page_dropped(const std::string& f) {
  return " && truncate -s $(grep -obUa OggS " + f + " | tail -1 | cut -d: -f1) " + f;
}

struct Row {
  const char* name;
  std::vector<std::string> tools;
  std::string make;  // makes `file` from src.wav (and b.wav, another sound)
  std::string file;
  // What both check and encode say of it, a problem each (none: nothing); a read error is
  // encode's failure and check's view of it.
  std::vector<std::string> said;
};

std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << r.name;
}

const std::string lame = "lame --quiet ";
const std::string id3 = "--add-id3v2 --pad-id3v2-size 20000 ";

const Row kRows[] = {
    {"VorbisWhole", {"oggenc"}, "oggenc -Q src.wav -o f.ogg", "f.ogg", {}},
    {"VorbisCutInHalf",
     {"oggenc"},
     "oggenc -Q src.wav -o f.ogg" + half("f.ogg"),
     "f.ogg",
     {kEndMissing}},
    {"VorbisLastPageDropped",
     {"oggenc"},
     "oggenc -Q src.wav -o f.ogg" + last_page_dropped("f.ogg"),
     "f.ogg",
     {kEndMissing}},
    {"VorbisBySox", {"sox"}, "sox src.wav f.ogg", "f.ogg", {}},
    {"VorbisBySoxCut", {"sox"}, "sox src.wav f.ogg" + half("f.ogg"), "f.ogg", {kEndMissing}},
    {"VorbisChained",
     {"oggenc"},
     "oggenc -Q src.wav -o a.ogg && oggenc -Q b.wav -o b.ogg && cat a.ogg b.ogg >f.ogg",
     "f.ogg",
     {kChained}},
    {"VorbisChainedCut",
     {"oggenc"},
     "oggenc -Q src.wav -o a.ogg && oggenc -Q b.wav -o b.ogg && cat a.ogg b.ogg >f.ogg" +
         last_page_dropped("f.ogg"),
     "f.ogg",
     {kEndMissing, kChained}},
    {"VorbisSideBySide",
     {"ffmpeg"},
     "ffmpeg -v error -nostdin -i src.wav -i b.wav -map 0 -map 1 -c:a libvorbis f.ogg",
     "f.ogg",
     {kSideBySide}},
    {"OpusWhole", {"opusenc"}, "opusenc --quiet src.wav f.opus", "f.opus", {}},
    // Counted at 48 kHz, decoded at the 16 kHz it was made from.
    {"Opus16kHzWhole",
     {"opusenc", "sox"},
     "sox src.wav -r 16000 s.wav && opusenc --quiet s.wav f.opus",
     "f.opus",
     {}},
    {"OpusCutInHalf",
     {"opusenc"},
     "opusenc --quiet src.wav f.opus" + half("f.opus"),
     "f.opus",
     {kEndMissing}},
    {"FlacWhole", {"flac"}, "flac -s -o f.flac src.wav", "f.flac", {}},
    {"FlacCutInHalf",
     {"flac"},
     "flac -s -o f.flac src.wav" + half("f.flac"),
     "f.flac",
     {kReadError}},
    // Cut where a frame starts (the first frame header past the middle, as flac writes frames
    // of 4096 stereo 16-bit samples at 44.1 kHz): libsndfile decodes every frame left, and
    // STREAMINFO tells what is not there.
    {"FlacCutAtAFrame",
     {"flac"},
     "flac -s -o f.flac src.wav && truncate -s $(LC_ALL=C grep -obUaP "
     "'\\xff\\xf8\\xc9[\\x18\\x88\\x98\\xa8]' f.flac | cut -d: -f1 | "
     "awk -v h=$(( $(stat -c %s f.flac) / 2 )) '$1 > h' | head -1) f.flac",
     "f.flac",
     {kMissing}},
    {"Mp3InfoWhole", {"lame"}, lame + "src.wav f.mp3", "f.mp3", {}},
    {"Mp3InfoCut", {"lame"}, lame + "src.wav f.mp3" + half("f.mp3"), "f.mp3", {kMissing}},
    {"Mp3XingVbrCut", {"lame"}, lame + "-V 4 src.wav f.mp3" + half("f.mp3"), "f.mp3", {kMissing}},
    {"Mp3NoXingWhole", {"lame"}, lame + "-t src.wav f.mp3", "f.mp3", {}},
    // No exact count: a cut cannot be told, and libsndfile's estimate is not taken for one.
    {"Mp3NoXingCut", {"lame"}, lame + "-t src.wav f.mp3" + half("f.mp3"), "f.mp3", {}},
    {"Mp3Id3PaddingWhole", {"lame"}, lame + id3 + "src.wav f.mp3", "f.mp3", {}},
    {"Mp3Id3PaddingCut",
     {"lame"},
     lame + id3 + "src.wav f.mp3" + half("f.mp3"),
     "f.mp3",
     {kMissing}},
    {"Mp3Id3PaddingNoXingWhole", {"lame"}, lame + id3 + "-t src.wav f.mp3", "f.mp3", {}},
    {"WaveWhole", {}, "cp src.wav f.wav", "f.wav", {}},
    {"WaveCut", {}, "cp src.wav f.wav" + half("f.wav"), "f.wav", {kMissing}},
    // A coding of blocks: its fact chunk counts the frames, libsndfile decodes whole blocks.
    {"ImaAdpcmWaveWhole", {"sox"}, "sox src.wav -e ima-adpcm f.wav", "f.wav", {}},
    {"ImaAdpcmWaveCut",
     {"sox"},
     "sox src.wav -e ima-adpcm f.wav" + half("f.wav"),
     "f.wav",
     {kMissing}},
    // 10 dB down: GSM's coding overshoots the music's peaks, and no clip is to be warned of.
    {"GsmWaveWhole",
     {"sox"},
     "sox src.wav -c 1 -r 8000 -e gsm-full-rate f.wav gain -10",
     "f.wav",
     {}},
    {"AiffWhole", {"sox"}, "sox src.wav f.aiff", "f.aiff", {}},
    {"AiffCut", {"sox"}, "sox src.wav f.aiff" + half("f.aiff"), "f.aiff", {kMissing}},
};

class Container : public programs::Folder, public testing::WithParamInterface<Row> {};

// check counts a problem exactly where encode warns (or fails), and both say the same thing.
TEST_P(Container, CheckAndEncodeAgree) {
  const Row& row = GetParam();
  for (const std::string& t : row.tools) {
    if (!have(t)) GTEST_SKIP() << t << " is not installed";
  }
  spit(dir_ / "src.wav", music_wav(5));
  spit(dir_ / "b.wav", music_wav(9));
  const Result made = sh(row.make);
  ASSERT_EQ(made.status, 0) << made.err;

  const Result check = tool("check " + row.file);
  const Result quiet = tool("check -q " + row.file);
  const Result encode = tool("encode --search 0 " + row.file + " out");
  // -q: the problems alone.
  EXPECT_EQ(quiet.status, check.status);
  EXPECT_EQ(quiet.out, "");
  if (row.said.empty()) {
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(encode.status, 0) << encode.err;
    EXPECT_EQ(encode.err, "");
    EXPECT_EQ(check.out.find("cut"), std::string::npos) << check.out;
    return;
  }
  const bool readError = row.said[0] == kReadError;
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(quiet.err.find("adptool: " + row.file + ": adptool encode "), std::string::npos)
      << quiet.err;
  EXPECT_NE(
      quiet.err.find(std::to_string(row.said.size()) +
                     (row.said.size() == 1 ? " problem" : " problems") + " for adptool encode"),
      std::string::npos)
      << quiet.err;
  EXPECT_EQ(encode.status, readError ? 1 : 0) << encode.err;
  for (const std::string& said : row.said) {
    EXPECT_NE(
        encode.err.find("adptool: " + row.file + ": " + (readError ? "" : "warning: ") + said),
        std::string::npos)
        << encode.err;
    EXPECT_NE(check.out.find((readError ? "  encode:      " : "               ") + said),
              std::string::npos)
        << check.out;
  }
  // A chained or side-by-side file is not cut.
  if (row.said[0] == kChained || row.said[0] == kSideBySide) {
    EXPECT_EQ(check.out.find("cut"), std::string::npos) << check.out;
    EXPECT_EQ((check.err + encode.err).find("incomplete"), std::string::npos) << check.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Container, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return i.param.name; });

// ---- the reading of the containers ----------------------------------------------------------

container::Promise promise_of(const std::string& bytes) {
  const container::ReadAt read = [&](std::uint64_t at, std::span<std::byte> out) {
    if (at >= bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - at);
    std::memcpy(out.data(), bytes.data() + at, n);
    return n;
  };
  return container::promise(read, bytes.size());
}

class Promises : public programs::Folder {};

// The count each container gives of the same three seconds: Opus's at 48 kHz less its pre-skip,
// an MP3's from its Info header less LAME's delay and padding (an ID3v2 tag with padding before
// it), FLAC's STREAMINFO, Vorbis's last granule, WAVE's and AIFF's chunks (an IMA ADPCM WAVE
// file's fact chunk); none for an MP3 without a Xing or Info header.
TEST_F(Promises, EachContainerCountsTheFramesItHolds) {
  spit(dir_ / "src.wav", music_wav(5));
  struct Case {
    std::string tool;
    std::string make;
    std::string file;
    container::Kind kind;
    std::optional<std::uint64_t> frames;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"", "true", "src.wav", container::Kind::wave, kFrames, 0},
      {"sox", "sox src.wav f.aiff", "f.aiff", container::Kind::aiff, kFrames, 0},
      {"sox", "sox src.wav -e ima-adpcm i.wav", "i.wav", container::Kind::wave, kFrames, 0},
      {"oggenc", "oggenc -Q src.wav -o f.ogg", "f.ogg", container::Kind::ogg, kFrames, 0},
      {"opusenc", "opusenc --quiet src.wav f.opus", "f.opus", container::Kind::ogg, 144000, 48000},
      {"ffmpeg", "ffmpeg -v error -nostdin -i src.wav -c:a libvorbis v.ogg", "v.ogg",
       container::Kind::ogg, kFrames, 0},
      {"ffmpeg", "ffmpeg -v error -nostdin -i src.wav -c:a libopus -ar 48000 o.opus", "o.opus",
       container::Kind::ogg, 144000, 48000},
      {"flac", "flac -s -o f.flac src.wav", "f.flac", container::Kind::flac, kFrames, 0},
      {"lame", lame + "src.wav f.mp3", "f.mp3", container::Kind::mpeg, kFrames, 0},
      {"lame", lame + id3 + "src.wav g.mp3", "g.mp3", container::Kind::mpeg, kFrames, 0},
      {"lame", lame + "-t src.wav h.mp3", "h.mp3", container::Kind::mpeg, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    if (!c.tool.empty() && !have(c.tool)) continue;
    ASSERT_EQ(sh(c.make).status, 0);
    const container::Promise p = promise_of(bytes(c.file));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.frames, c.frames);
    EXPECT_EQ(p.rate, c.rate);
    EXPECT_FALSE(p.endMissing);
  }
}

// Bytes that promise what they cannot hold or point past their end give no count and no
// crash; a cut page is a missing end whatever is cut of it.
TEST(PromisesOfBytes, HostileAndCutHeadersAreReadWithinBounds) {
  // One Ogg page of a Vorbis stream's first packet, with the end-of-stream flag.
  std::string page = "OggS";
  page += '\0';
  page += '\x06';                  // first and last page
  fixtures::put(page, 1000, 8);    // granule
  fixtures::put(page, 0x1234, 4);  // serial
  fixtures::put(page, 0, 4);       // sequence
  fixtures::put(page, 0, 4);       // CRC, which is not read
  page += '\x01';
  page += '\x1e';
  std::string packet = "\x01vorbis";
  packet.resize(30, '\0');
  packet[28] = static_cast<char>(0xB8);  // blocks of 256 and 2048
  page += packet;
  const container::Promise whole = promise_of(page);
  EXPECT_EQ(whole.kind, container::Kind::ogg);
  EXPECT_FALSE(whole.endMissing);
  // Its granule position of 1000 with no audio packet to hold it is no count.
  EXPECT_FALSE(whole.frames);
  // Cut anywhere: within "OggS", the header, the segment table or the body.
  for (std::size_t n : {5u, 20u, 27u, 40u}) {
    SCOPED_TRACE(n);
    const container::Promise cut = promise_of(page.substr(0, n));
    EXPECT_TRUE(cut.endMissing);
    EXPECT_FALSE(cut.frames);
  }
  // The same page twice, as `cat a.ogg a.ogg` makes: two streams one after another, no count.
  const container::Promise twice = promise_of(page + page);
  EXPECT_EQ(twice.audioStreams, 2u);
  EXPECT_FALSE(twice.sideBySide);
  EXPECT_FALSE(twice.frames);
  EXPECT_FALSE(twice.endMissing);
  // Bytes that are no page after it: what follows cannot be told, nor is it "cut".
  const container::Promise junk = promise_of(page + "junk after the page, more than 27 bytes");
  EXPECT_FALSE(junk.endMissing);

  // A stream whose count starts past 0 (cut from a longer one): its first granule position is
  // more than its packets can hold, so that its last one is no count of what it holds.
  const auto ogg_page = [](int flags, std::uint64_t granule, const std::vector<std::string>& ps) {
    std::string g = "OggS";
    g += '\0';
    g += static_cast<char>(flags);
    fixtures::put(g, granule, 8);
    fixtures::put(g, 0x99, 4);
    fixtures::put(g, 0, 8);  // sequence and CRC
    std::string lacing;
    std::string body;
    for (const std::string& p : ps) {
      std::size_t n = p.size();
      for (; n >= 255; n -= 255) lacing += '\xff';
      lacing += static_cast<char>(n);
      body += p;
    }
    g += static_cast<char>(lacing.size());
    return g + lacing + body;
  };
  const std::vector<std::string> headers = {"comments", "setup"};
  const std::vector<std::string> audio(4, std::string(300, 'a'));
  for (const std::uint64_t first : {3000u, 3'000'000u}) {
    SCOPED_TRACE(first);
    const std::string stream = ogg_page(2, 0, {packet}) + ogg_page(0, 0, headers) +
                               ogg_page(0, first, audio) + ogg_page(4, first + 4096, audio);
    const container::Promise p = promise_of(stream);
    EXPECT_FALSE(p.endMissing);
    if (first == 3000) {
      EXPECT_EQ(p.frames, std::optional<std::uint64_t>(3000 + 4096));
      EXPECT_EQ(p.tolerance, 1024u);
    } else {
      EXPECT_FALSE(p.frames);
    }
  }

  // A WAVE file whose chunk sizes point past its end, and one of PCM whose data chunk says more
  // than it holds.
  std::string wave = fixtures::riff({fixtures::fmt_chunk({})});
  wave += "LIST";
  fixtures::put(wave, 0xFFFFFFF0u, 4);
  EXPECT_FALSE(promise_of(wave).frames);
  std::string big = fixtures::riff({fixtures::fmt_chunk({})});
  big += "data";
  fixtures::put(big, 2000, 4);
  EXPECT_EQ(promise_of(big).frames, std::optional<std::uint64_t>(1000));

  // An ID3v2 tag whose size runs past the file, and one whose padding holds a sync word: no
  // MPEG frame is taken from them.
  std::string tag = "ID3\x04";
  tag += std::string("\0\0\x7f\x7f\x7f\x7f", 6);
  EXPECT_FALSE(promise_of(tag).frames);
  std::string padded = "ID3\x04";
  padded += std::string("\0\0\0\0\x01\0", 6);  // 128 bytes of tag
  padded += std::string(128, '\0');
  padded.replace(40, 4, "\xff\xfb\x90\x64");
  EXPECT_EQ(promise_of(padded).kind, container::Kind::unknown);

  // A FLAC file whose STREAMINFO does not know its count, and one cut within it.
  std::string flac = "fLaC";
  flac += std::string("\x80\0\0\x22", 4);
  flac += std::string(34, '\0');
  EXPECT_EQ(promise_of(flac).kind, container::Kind::flac);
  EXPECT_FALSE(promise_of(flac).frames);
  EXPECT_FALSE(promise_of(flac.substr(0, 20)).frames);
}

}  // namespace

namespace {

class StreamCopy : public programs::Folder {};

// check copies at most what adpenc could code of a stream: a stream that goes on past that is
// one that encode may cut, not one that is itself cut short.
TEST_F(StreamCopy, AStreamThatGoesOnPastChecksCopyIsNotCut) {
  // A WAVE header that promises 300,000,000 bytes of 16-bit mono at 22050 Hz, then 210 MB.
  std::string head = fixtures::riff({fixtures::fmt_chunk({})});
  head += "data";
  fixtures::put(head, 300'000'000, 4);
  head.replace(4, 4, std::string(4, '\0'));
  std::string size;
  fixtures::put(size, 36 + 300'000'000, 4);
  head.replace(4, 4, size);
  spit(dir_ / "head.bin", head);
  const Result r =
      sh("{ cat head.bin; head -c 210000000 /dev/zero; } | '" + kTool + "' check -q -");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "adptool: -: the stream goes on past the 209,715,245 bytes that check reads: adptool "
            "encode may cut it\n"
            "adptool: -: 1 problem for adptool encode\n");
}

}  // namespace
