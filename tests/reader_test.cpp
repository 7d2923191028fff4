// The file reader: a regular file that shrinks while it is read is a read error, a stream is
// read forward only as far as asked.
#include "common/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using common::files::Reader;
using common::files::ReadError;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

std::string read_text(Reader& r, std::uint64_t at, std::size_t n) {
  std::string s(n, '\0');
  s.resize(r.read(at, std::as_writable_bytes(std::span(s))));
  return s;
}

class ReaderTest : public workdir::WorkDir {};

TEST_F(ReaderTest, AFileThatShrinksIsAReadError) {
  const std::string bytes = pattern(1 << 20);
  const std::string path = (dir_ / "shrinks.dat").string();
  workdir::spit(path, bytes);
  std::string error;
  const auto reader = Reader::open(path, error);
  ASSERT_TRUE(reader) << error;
  ASSERT_TRUE(reader->positioned());
  EXPECT_EQ(reader->length(), bytes.size());
  EXPECT_EQ(read_text(*reader, 1000, 16), bytes.substr(1000, 16));

  // Another program cuts it short, then makes it longer than it was: it reads as it was when
  // opened, as far as it still is.
  fs::resize_file(path, 300000);
  EXPECT_EQ(read_text(*reader, 299990, 10), bytes.substr(299990, 10));
  try {
    read_text(*reader, 500000, 16);
    ADD_FAILURE() << "no read error";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": it became shorter while it was being read");
  }
  std::vector<std::byte> whole(bytes.size());
  EXPECT_THROW(reader->read(0, whole), ReadError);
  fs::resize_file(path, 2 << 20);
  EXPECT_EQ(read_text(*reader, bytes.size() - 4, 100).size(), 4u);

  // Loading it whole, once shrunk, fails with the reason.
  fs::resize_file(path, 0);
  const auto again = Reader::open(path, error);
  ASSERT_TRUE(again);
  fs::resize_file(path, 10);  // after opening: it was empty, and is read as a stream
  EXPECT_EQ(common::files::read_all(*again, 100).length, 10u);
}

TEST_F(ReaderTest, AStreamIsReadForwardAndOnlyAsFarAsAsked) {
  const std::string bytes = pattern(300000);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::string error;
  const auto reader = Reader::open("/proc/self/fd/" + std::to_string(fds[0]), error);
  ::close(fds[0]);
  ASSERT_TRUE(reader) << error;
  EXPECT_FALSE(reader->positioned());
  EXPECT_EQ(read_text(*reader, 0, 12), bytes.substr(0, 12));
  EXPECT_EQ(read_text(*reader, 4, 4), bytes.substr(4, 4));  // within what it just read
  EXPECT_EQ(read_text(*reader, 200000, 8), bytes.substr(200000, 8));
  EXPECT_EQ(reader->reach(250000), 250000u);
  EXPECT_THROW(read_text(*reader, 100, 8), std::logic_error);  // passed, and gone
  EXPECT_EQ(read_text(*reader, 299995, 100), bytes.substr(299995));
  EXPECT_EQ(reader->reach(1ull << 40), bytes.size());
  EXPECT_EQ(read_text(*reader, 300000, 8), "");
  writer.join();

  // A device that never ends is read only up to the limit.
  const auto zero = Reader::open("/dev/zero", error);
  ASSERT_TRUE(zero) << error;
  EXPECT_FALSE(zero->positioned());
  const common::files::Contents c = common::files::read_all(*zero, 3'000'000);
  EXPECT_EQ(c.bytes.size(), 3'000'000u);
  EXPECT_EQ(c.length, 3'000'000u);
  EXPECT_TRUE(c.cut);
}

}  // namespace
