// Folders, the files written in them and the reader, the same cases on both builds: names in
// any script, folders made on the way, a file in the way refused where it lies.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/reader.h"
#include "utf8_folder.h"

namespace {

namespace fs = std::filesystem;
namespace files = common::files;

class Folders : public fixtures::Utf8Folder {
 protected:
  Folders() : Utf8Folder("adp-folders-") {}
};

std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST_F(Folders, AreMadeOnTheWayAndTakeFilesInAnyScript) {
  int error = 0;
  std::string where;
  const std::string top = path("out \xc3\xa9");
  std::optional<files::Folder> folder =
      files::Folder::open(nullptr, top + "/a/\xe9\x9f\xb3", true, false, error, where);
  ASSERT_TRUE(folder) << files::reason(error) << " at " << where;
  EXPECT_EQ(folder->path(), top + "/a/\xe9\x9f\xb3/");
  EXPECT_TRUE(fs::is_directory(native(top + "/a/\xe9\x9f\xb3")));
  // One more below it, from it; `own` is met by a folder this user made.
  std::optional<files::Folder> inner =
      files::Folder::open(&*folder, "report", true, true, error, where);
  ASSERT_TRUE(inner) << files::reason(error) << " at " << where;
  EXPECT_EQ(inner->path(), top + "/a/\xe9\x9f\xb3/report/");

  // A file written in it through the descriptor, put in place whole, then removed.
  const std::string text = std::string("coded\r\n\x1a") + '\0';
  std::unique_ptr<files::Output> out =
      files::Output::open_in(inner->fd(), "caf\xc3\xa9.json", {text.size(), nullptr}, error);
  ASSERT_TRUE(out) << files::reason(error);
  ASSERT_TRUE(out->write(bytes_of(text)));
  ASSERT_TRUE(out->commit(error)) << files::reason(error);
  EXPECT_EQ(slurp(inner->path() + "caf\xc3\xa9.json"), text);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(native(inner->path()))) {
    const std::u8string name = e.path().filename().u8string();
    left.emplace_back(name.begin(), name.end());
  }
  EXPECT_EQ(left, std::vector<std::string>{"caf\xc3\xa9.json"});  // no temporary file
  EXPECT_TRUE(inner->remove("caf\xc3\xa9.json"));
  EXPECT_FALSE(fs::exists(native(inner->path() + "caf\xc3\xa9.json")));
  errno = 0;
  EXPECT_FALSE(inner->remove("caf\xc3\xa9.json"));
  EXPECT_EQ(errno, ENOENT);

  // Not made where it is not asked for: the missing part named.
  EXPECT_FALSE(files::Folder::open(nullptr, top + "/b/c", false, false, error, where));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(where, top + "/b");
}

TEST_F(Folders, AFileInTheWayIsRefusedWhereItLies) {
  spit(path("taken"), "x");
  int error = 0;
  std::string where;
  EXPECT_FALSE(files::Folder::open(nullptr, path("taken/below"), true, false, error, where));
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_EQ(where, path("taken"));
  EXPECT_EQ(slurp(path("taken")), "x");
}

TEST_F(Folders, TheReaderReadsByPositionAndTellsFoldersAndMissingFiles) {
  const std::string name = path("\xe9\x9f\xb3 with space.wav");
  std::string bytes(100'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  spit(name, bytes);
  std::string why;
  std::unique_ptr<files::Reader> reader = files::Reader::open(name, why);
  ASSERT_TRUE(reader) << why;
  EXPECT_TRUE(reader->positioned());
  EXPECT_EQ(reader->length(), bytes.size());
  std::vector<std::byte> some(10);
  ASSERT_EQ(reader->read(70'000, some), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(some.data()), 10), bytes.substr(70'000, 10));
  EXPECT_EQ(reader->read(bytes.size() - 4, some), 4u);

  const std::optional<files::Contents> all = files::load(name, why);
  ASSERT_TRUE(all) << why;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all->bytes.data()), all->bytes.size()),
            bytes);
  const std::optional<files::Contents> head = files::load(name, why, 44);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->bytes.size(), 44u);
  EXPECT_EQ(head->length, bytes.size());

  EXPECT_FALSE(files::Reader::open(path(""), why));
  EXPECT_EQ(why, "is a directory");
  EXPECT_FALSE(files::load(path("missing"), why));
  EXPECT_EQ(why, files::reason(ENOENT));
}

}  // namespace
