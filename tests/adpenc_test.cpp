// Whole-program tests: the built adpenc, run by bash in a fresh temporary folder.
#include <adp/adpcm.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model.h"
#include "signals.h"
#include "workdir.h"

namespace fs = std::filesystem;

// The address sanitizer reserves far more address space than a memory limit would allow.
#if defined(__SANITIZE_ADDRESS__)
#define ADP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADP_ASAN 1
#endif
#endif

namespace {

using workdir::Result;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  const std::string bytes = workdir::slurp(p);
  return {bytes.begin(), bytes.end()};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  workdir::spit(p, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

class Adpenc : public workdir::WorkDir {
 protected:
  // Runs a bash script in the folder, with $ADPENC naming the program under test.
  Result run(const std::string& script) {
    return sh(std::string("ADPENC='") + ADPENC_PATH + "'\n" + script);
  }

  std::vector<std::string> dat_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".dat") names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(Adpenc, UsageTextForWrongArgumentCounts) {
  const std::string usage =
      "x:adpcm converter for 8bit mono pcm\n"
      "\tx <source file name> <tag name>\n"
      "\t output file name : <tag name>.snd\n";
  const char* argument_lists[] = {"", "a.wav", "a.wav b c d", "a.wav b c d e"};
  write_file(dir_ / "a.wav", signals::random_bytes(100, 1));
  for (const char* args : argument_lists) {
    SCOPED_TRACE(args);
    const Result r = run(std::string("exec -a x \"$ADPENC\" ") + args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dat_files().empty());
  }
}

TEST_F(Adpenc, CodedFileFromFileWithExtraArgumentAndFromPipe) {
  // Around the short-source boundaries the data no longer fills the file; 124 is the odd one.
  const std::size_t sizes[] = {0, 43, 44, 45, 48, 122, 123, 124, 125, 1000, 100'001};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto source = signals::random_bytes(size, static_cast<std::uint32_t>(size) + 3);
    write_file(dir_ / "src.wav", source);
    const Result r =
        run("\"$ADPENC\" src.wav out && \"$ADPENC\" src.wav three ignored && "
            "cat src.wav | \"$ADPENC\" /dev/stdin piped");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto expected = model::literal_file(source);
    EXPECT_EQ(read_file(dir_ / "out.dat"), expected);
    EXPECT_EQ(read_file(dir_ / "three.dat"), expected);
    EXPECT_EQ(read_file(dir_ / "piped.dat"), expected);
  }
}

TEST_F(Adpenc, RealLookingAudio) {
  auto source = std::vector<std::uint8_t>(44, 0);
  const auto data = signals::to_bytes(signals::music(300'000, 17));
  source.insert(source.end(), data.begin(), data.end());
  write_file(dir_ / "music.wav", source);
  ASSERT_EQ(run("\"$ADPENC\" music.wav music").status, 0);
  EXPECT_EQ(read_file(dir_ / "music.dat"), model::literal_file(source));
}

TEST_F(Adpenc, FailuresLeaveNoCodedFile) {
  write_file(dir_ / "src.wav", signals::random_bytes(1000, 2));
  write_file(dir_ / "big.wav", signals::random_bytes(100'000, 3));
  const std::string longName(300, 'n');
  struct Case {
    const char* what;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {"missing source", "\"$ADPENC\" nosuch.wav out", "can't open nosuch.wav\n"},
      {"source is a folder", "mkdir -p folder && \"$ADPENC\" folder out", "can't read folder\n"},
      {"tag in a missing folder", "\"$ADPENC\" src.wav nodir/out", "can't open nodir/out\n"},
      {"tag too long for the file system", "\"$ADPENC\" src.wav " + longName,
       "can't open " + longName + "\n"},
      // The coded file is 25 KB; the limit is 1 KB.
      {"file-size limit, signal ignored", "ulimit -f 1; trap '' XFSZ; \"$ADPENC\" big.wav out",
       "can't write out\n"},
      {"file-size limit, default signal", "ulimit -f 1; \"$ADPENC\" big.wav out",
       "can't write out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run(c.script);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dat_files().empty());
  }
}

TEST_F(Adpenc, MemoryLimitIsAFailureNotACrash) {
#ifdef ADP_ASAN
  GTEST_SKIP() << "address space limits do not apply under the address sanitizer";
#endif
  // 200 MB of data cannot be held under a 150 MB limit.
  const Result r =
      run("truncate -s 209715244 big.wav && (ulimit -v 150000; \"$ADPENC\" big.wav out); "
          "echo \"file $?\"; head -c 209715244 /dev/zero | (ulimit -v 150000; "
          "\"$ADPENC\" /dev/stdin piped); echo \"pipe $?\"");
  EXPECT_EQ(r.out, "can't read big.wav\nfile 255\ncan't read /dev/stdin\npipe 255\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dat_files().empty());
}

TEST_F(Adpenc, LongTagAndReplacedFile) {
  write_file(dir_ / "src.wav", signals::random_bytes(1000, 4));
  // A tag far past 256 characters is fine when the file system takes it.
  std::string tag;
  for (int i = 0; i < 12; ++i) tag += "folder-number-" + std::to_string(i) + "-of-twelve/";
  tag += "out";
  ASSERT_GT(tag.size(), 300u);
  fs::create_directories(dir_ / fs::path(tag).parent_path());
  write_file(dir_ / (tag + ".dat"), signals::random_bytes(5000, 5));
  const Result r = run("\"$ADPENC\" src.wav " + tag);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir_ / (tag + ".dat")), model::literal_file(read_file(dir_ / "src.wav")));
}

TEST_F(Adpenc, SourcesPastTheCap) {
  // Sparse files cost no disk. 4 GiB + 100 bytes would be 100 bytes if the length wrapped.
  const auto head = signals::random_bytes(1'000'000, 6);
  write_file(dir_ / "head.wav", head);
  const Result r =
      run("truncate -s 4294967396 huge.wav && \"$ADPENC\" huge.wav huge && "
          "cp head.wav long.wav && truncate -s 209716200 long.wav && \"$ADPENC\" long.wav long && "
          "cat long.wav | \"$ADPENC\" /dev/stdin piped");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::uint8_t> silence(52'428'810);
  adp::encode(silence, {});
  EXPECT_EQ(read_file(dir_ / "huge.dat"), silence);

  // 209,715,200 data bytes are coded: the random head, then zeros.
  std::vector<std::uint8_t> expected(52'428'810);
  adp::encode(expected, std::as_bytes(std::span(head)).subspan(44));
  EXPECT_EQ(read_file(dir_ / "long.dat"), expected);
  EXPECT_EQ(read_file(dir_ / "piped.dat"), expected);
}

}  // namespace
