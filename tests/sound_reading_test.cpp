// adptool's reading of sources, the same cases on both builds: lossless files by name and
// through a pipe on standard input give back their samples exactly, whichever way the system
// reads them (a WAVE stream as it comes on Linux, a temporary copy on Windows).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adptool/input.h"
#include "adptool/sound_file.h"
#include "common/platform.h"
#include "common/reader.h"
#include "utf8_folder.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace platform = common::platform;
using adptool::ReadOptions;

class SoundReading : public fixtures::Utf8Folder {
 protected:
  SoundReading() : Utf8Folder("adp-reading-") {}
};

// A second of a 440 Hz tone with a step in it: every sample value that a coder would meet.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto phase = static_cast<std::int32_t>((i * 440 * 65536 / 22050) & 0xFFFF);
    const std::int32_t tri = phase < 32768 ? phase - 16384 : 49152 - phase;
    s[i] = static_cast<std::int16_t>(tri + (i > n / 2 ? 9000 : -9000));
  }
  return s;
}

// The samples written by libsndfile as `format` (16-bit mono, 22050 Hz) into `name` (UTF-8).
void write_sound(const std::string& name, int format, const std::vector<std::int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = 1;
  info.format = format;
  // Written under a plain name (libsndfile's sf_open takes the ANSI code page's names on
  // Windows), then given its own.
  const fs::path plain = fs::path(std::u8string(name.begin(), name.end())).parent_path() / "w.tmp";
  SNDFILE* f = sf_open(plain.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  fs::rename(plain, fs::path(std::u8string(name.begin(), name.end())));
}

std::vector<std::int16_t> read_all(const std::string& source, std::string& why,
                                   std::optional<adptool::Reading>& reading) {
  ReadOptions options;
  options.rate = 0;  // the source's own: no resampling
  std::vector<std::int16_t> got;
  reading = adptool::read_sound(
      source, options,
      [&](std::span<const std::int16_t> block) {
        got.insert(got.end(), block.begin(), block.end());
        return true;
      },
      {}, why);
  return got;
}

// Standard input is a pipe that a thread of the test fills with `bytes`, while `body` runs.
template <typename Body>
void with_piped_stdin(const std::string& bytes, Body body) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  const int saved = platform::duplicate(0);
  ASSERT_GE(saved, 0);
  ASSERT_TRUE(platform::redirect(fds[0], 0));
  ::close(fds[0]);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n =
          ::write(fds[1], bytes.data() + done,
                  static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 4096)));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  body();
  writer.join();
  platform::redirect(saved, 0);
  ::close(saved);
}

TEST_F(SoundReading, LosslessFilesGiveBackTheirSamplesByNameAndThroughAPipe) {
  const std::vector<std::int16_t> samples = tone(22050);
  struct Case {
    const char* name;
    int format;
  };
  for (const Case c : {Case{"plain \xc3\xa9.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                       Case{"\xe9\x9f\xb3.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}}) {
    SCOPED_TRACE(c.name);
    write_sound(path(c.name), c.format, samples);
    std::string why;
    std::optional<adptool::Reading> r;
    EXPECT_EQ(read_all(path(c.name), why, r), samples);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->sourceRate, 22050u);
    EXPECT_EQ(r->samples, samples.size());
    EXPECT_FALSE(r->incomplete());

    with_piped_stdin(slurp(path(c.name)), [&] {
      std::optional<adptool::Reading> piped;
      EXPECT_EQ(read_all("-", why, piped), samples);
      ASSERT_TRUE(piped) << why;
      EXPECT_EQ(piped->container, r->container);
      EXPECT_EQ(piped->samples, samples.size());
    });
  }
}

TEST_F(SoundReading, WhatIsNoSoundSaysWhy) {
  std::string why;
  std::optional<adptool::Reading> r;
  read_all(path(""), why, r);
  EXPECT_FALSE(r);
  EXPECT_EQ(why, "is a directory");
  read_all(path("missing.wav"), why, r);
  EXPECT_FALSE(r);
  EXPECT_EQ(why, common::files::reason(ENOENT));
  std::ofstream(dir_ / "text.wav") << "not a sound at all, but long enough to be looked at";
  read_all(path("text.wav"), why, r);
  EXPECT_FALSE(r);
  EXPECT_EQ(why.rfind("not a sound file: libsndfile: ", 0), 0u) << why;
}

// check reads a stream once: a copy of its first bytes, by a name that the reader and
// libsndfile open again.
TEST_F(SoundReading, AStreamCopyIsReadAgainByItsName) {
  const std::string bytes(100'000, 'x');
  with_piped_stdin(bytes + "y", [&] {
    bool goesOn = false;
    std::string why;
    const std::optional<std::string> copy = adptool::stream_copy("-", bytes.size(), goesOn, why);
    ASSERT_TRUE(copy) << why;
    EXPECT_TRUE(goesOn);  // the "y" past the limit
    std::string readWhy;
    const std::optional<common::files::Contents> back = common::files::load(*copy, readWhy);
    ASSERT_TRUE(back) << readWhy;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->bytes.data()), back->bytes.size()),
              bytes);
    // The rest of the pipe, so that the writer ends.
    std::vector<std::byte> rest(16);
    while (platform::read(0, rest) > 0) {
    }
  });
}

// As check reads it: the copy's name given to the reading, which opens it anew and reads it
// from its start, wherever the copy's own descriptor stands.
TEST_F(SoundReading, AStreamCopyIsReadAsSoundByItsName) {
  const std::vector<std::int16_t> samples = tone(8000);
  write_sound(path("s.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, samples);
  with_piped_stdin(slurp(path("s.flac")), [&] {
    bool goesOn = false;
    std::string why;
    const std::optional<std::string> copy = adptool::stream_copy("-", 1 << 20, goesOn, why);
    ASSERT_TRUE(copy) << why;
    EXPECT_FALSE(goesOn);
    std::optional<adptool::Reading> r;
    EXPECT_EQ(read_all(*copy, why, r), samples);
    ASSERT_TRUE(r) << why;
    // As check opens it for libsndfile's view: no seek of its own first.
    const int fd = platform::open_file(*copy, O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    {
      adptool::SoundFile sound;
      ASSERT_TRUE(sound.open(fd, why)) << why;
      EXPECT_EQ(sound.info.frames, static_cast<sf_count_t>(samples.size()));
    }
    ::close(fd);
  });
}

}  // namespace
