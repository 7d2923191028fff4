// The output writer in a temporary folder: the file appears whole at commit or not at all, from
// writes in any order and on several threads; a failed write, a discard or an early end leave
// the older file and no temporary file; names as long as the file system takes work.
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using common::files::Output;

class Files : public workdir::WorkDir {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Every name in the folder, hidden ones included.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

TEST_F(Files, PositionedWritesFromSeveralThreadsAppearAtCommit) {
  workdir::spit(dir_ / "out.dat", "older");
  std::string want(1 << 20, '\0');
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7 % 251);
  int err = 0;
  const auto out = Output::open(path("out.dat"), {want.size(), nullptr}, err);
  ASSERT_TRUE(out) << common::files::reason(err);
  ASSERT_TRUE(out->positioned());
  // Four threads, each writing its quarter from the end backwards.
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t quarter = want.size() / 4;
      for (std::size_t at = (t + 1) * quarter; at > t * quarter;) {
        at -= 4096;
        EXPECT_TRUE(out->write_at(at, bytes_of(want).subspan(at, 4096)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(workdir::slurp(dir_ / "out.dat"), "older");  // nothing changes before the commit
  EXPECT_EQ(names().size(), 2u);                         // out.dat and the temporary file
  ASSERT_TRUE(out->commit(err)) << common::files::reason(err);
  EXPECT_EQ(workdir::slurp(dir_ / "out.dat"), want);
  EXPECT_EQ(names(), std::vector<std::string>{"out.dat"});
}

TEST_F(Files, DiscardAndFailedWritesKeepTheOlderFile) {
  for (const bool failWrite : {false, true}) {
    SCOPED_TRACE(failWrite ? "a write fails" : "discarded");
    workdir::spit(dir_ / "out.dat", "older");
    int err = 0;
    {
      const auto out = Output::open(path("out.dat"), {}, err);
      ASSERT_TRUE(out);
      ASSERT_TRUE(out->write(bytes_of("new bytes")));
      if (failWrite) {
        // A file-size limit below what is written.
        const auto before = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &small);
        const std::string big(10000, 'x');
        const bool wrote = out->write(bytes_of(big));
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, before);
        EXPECT_FALSE(wrote);
        EXPECT_EQ(out->error(), EFBIG);
        EXPECT_FALSE(out->write(bytes_of("more")));  // nothing after a failure
        EXPECT_FALSE(out->commit(err));
        EXPECT_EQ(err, EFBIG);
      }
      // Otherwise dropped without a commit.
    }
    EXPECT_EQ(workdir::slurp(dir_ / "out.dat"), "older");
    EXPECT_EQ(names(), std::vector<std::string>{"out.dat"});
  }
}

TEST_F(Files, NamesAndWhatCannotBeOpened) {
  // The longest name the file system takes, and a new file's permissions from the umask.
  const std::string longest(255, 'n');
  const mode_t mask = ::umask(027);
  int err = 0;
  auto out = Output::open(path(longest), {3, nullptr}, err);
  ::umask(mask);
  ASSERT_TRUE(out) << common::files::reason(err);
  ASSERT_TRUE(out->write(bytes_of("abc")));
  ASSERT_TRUE(out->commit(err)) << common::files::reason(err);
  EXPECT_EQ(workdir::slurp(dir_ / longest), "abc");
  EXPECT_EQ(fs::status(dir_ / longest).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names(), std::vector<std::string>{longest});

  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {path(std::string(256, 'n')), ENAMETOOLONG},
      {path("no/such/folder/out.dat"), ENOENT},
      {path("folder"), EISDIR},
      {path("folder/"), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    err = 0;
    EXPECT_FALSE(Output::open(c.path, {}, err));
    EXPECT_EQ(err, c.error);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", longest}));
}

TEST_F(Files, DevicesAreWrittenInOrder) {
  // Through a link to /dev/null: written directly, so only in order.
  fs::create_symlink("/dev/null", dir_ / "null.dat");
  int err = 0;
  const auto out = Output::open(path("null.dat"), {100, nullptr}, err);
  ASSERT_TRUE(out) << common::files::reason(err);
  EXPECT_FALSE(out->positioned());
  EXPECT_TRUE(out->write_at(0, bytes_of("first")));
  EXPECT_TRUE(out->write(bytes_of("second")));
  EXPECT_FALSE(out->write_at(0, bytes_of("again")));
  EXPECT_EQ(out->error(), ESPIPE);
  EXPECT_TRUE(fs::is_symlink(dir_ / "null.dat"));
}

TEST_F(Files, WriteAtomicallyKeepsItsContract) {
  workdir::spit(dir_ / "old.wav", "older");
  std::string error;
  const std::string head = "head ";
  const std::string body = "and body";
  ASSERT_TRUE(
      common::files::write_atomically(path("old.wav"), {bytes_of(head), bytes_of(body)}, error))
      << error;
  EXPECT_EQ(workdir::slurp(dir_ / "old.wav"), "head and body");
  EXPECT_FALSE(common::files::write_atomically(path("no/such/out.wav"), {bytes_of(head)}, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(names(), std::vector<std::string>{"old.wav"});
}

// "-" is standard output: by position from where it stands where it is a regular file (and
// what follows goes after), in order into a pipe; nothing there can be taken back.
TEST_F(Files, StandardOutput) {
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  auto write_to_stdout = [&](int fd) {
    ::dup2(fd, 1);
    int err = 0;
    const auto out = Output::open("-", {}, err);
    EXPECT_TRUE(out) << common::files::reason(err);
    if (!out) return false;
    const bool positioned = out->positioned();
    EXPECT_FALSE(out->replaces());
    EXPECT_TRUE(out->write(bytes_of("head ")));
    EXPECT_TRUE(out->write(bytes_of("body")));
    if (positioned) {
      EXPECT_TRUE(out->write_at(0, bytes_of("HEAD ")));
    }
    EXPECT_TRUE(out->commit(err)) << common::files::reason(err);
    ::dup2(saved, 1);
    return positioned;
  };
  workdir::spit(dir_ / "file", "");
  const int file = ::open(path("file").c_str(), O_WRONLY);
  ASSERT_EQ(::write(file, "before ", 7), 7);
  EXPECT_TRUE(write_to_stdout(file));
  ASSERT_EQ(::write(file, " after", 6), 6);
  ::close(file);
  EXPECT_EQ(workdir::slurp(dir_ / "file"), "before HEAD body after");

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_FALSE(write_to_stdout(pipe[1]));
  ::close(pipe[1]);
  char got[32] = {};
  EXPECT_EQ(::read(pipe[0], got, sizeof got), 9);
  EXPECT_STREQ(got, "head body");
  ::close(pipe[0]);
  ::close(saved);
}

TEST_F(Files, ALinkThatMayNotBeFollowedHasItsOwnReason) {
  EXPECT_EQ(common::files::reason(ENOENT), "No such file or directory");
  EXPECT_EQ(common::files::reason(EACCES), "Permission denied");
  EXPECT_NE(common::files::reason(common::files::kForeignLink).find("not followed"),
            std::string::npos);
}

}  // namespace

namespace {

using common::files::Folder;

// The folder walk against the kernel's own: wherever Folder::open arrives (through links
// relative, absolute, with "..", folders made on the way) is where the kernel's path resolution
// arrives; a loop and a file on the way fail as the kernel fails them.
TEST_F(Files, AFolderIsReachedWhereTheKernelWouldReachIt) {
  fs::create_directories(dir_ / "a/b/c");
  fs::create_symlink("a/b", dir_ / "ab");         // relative
  fs::create_symlink(dir_ / "a", dir_ / "abs");   // absolute
  fs::create_symlink("../b/c", dir_ / "a/b/up");  // relative with ..
  fs::create_symlink("../ab", dir_ / "a/twice");  // a link to a link
  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  workdir::spit(dir_ / "file", "x");
  struct Case {
    std::string path;
    bool make;
    int error;  // 0: reached, at the same folder as the kernel reaches
  };
  const std::vector<Case> cases = {
      {"a/b/c", false, 0},        {"ab/c", false, 0},          {"abs/b/up", false, 0},
      {"a/twice/c/", false, 0},   {"a/./b/../b//c", false, 0}, {"ab/new/deeper", true, 0},
      {"ab/none", false, ENOENT}, {"loop1/x", false, ELOOP},   {"file/x", true, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int err = 0;
    std::string where;
    const std::string full = path(c.path);
    const std::optional<Folder> f = Folder::open(nullptr, full, c.make, false, err, where);
    if (c.error != 0) {
      EXPECT_FALSE(f);
      EXPECT_EQ(err, c.error);
      continue;
    }
    ASSERT_TRUE(f) << common::files::reason(err) << " at " << where;
    struct stat got {
    }, want{};
    ASSERT_EQ(::fstat(f->fd(), &got), 0);
    ASSERT_EQ(::stat(full.c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(f->path(), full.ends_with('/') ? full : full + "/");
  }
  // Relative to a folder held open, as the report opens DIR/report in DIR.
  int err = 0;
  std::string where;
  const std::optional<Folder> a = Folder::open(nullptr, path("a"), false, false, err, where);
  ASSERT_TRUE(a);
  const std::optional<Folder> up = Folder::open(&*a, "b/up", false, true, err, where);
  ASSERT_TRUE(up) << common::files::reason(err);
  EXPECT_EQ(up->path(), path("a") + "/b/up/");
}

// A folder that others may write, or that is not ours, is refused where `own` asks it.
TEST_F(Files, AFolderOthersMayWriteIsNotOurOwn) {
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  fs::create_directories(dir_ / "closed");
  int err = 0;
  std::string where;
  EXPECT_FALSE(Folder::open(nullptr, path("open"), false, true, err, where));
  EXPECT_EQ(err, common::files::kForeignFolder);
  EXPECT_EQ(where, path("open") + "/");
  EXPECT_TRUE(Folder::open(nullptr, path("open"), false, false, err, where));
  EXPECT_TRUE(Folder::open(nullptr, path("closed"), false, true, err, where));
}

// open_in replaces a link where it stands and writes nothing through it.
TEST_F(Files, OpenInReplacesALinkRatherThanFollowingIt) {
  workdir::spit(dir_ / "target", "keep");
  fs::create_symlink("target", dir_ / "out");
  int err = 0;
  std::string where;
  const std::optional<Folder> f = Folder::open(nullptr, dir_.string(), false, false, err, where);
  ASSERT_TRUE(f);
  const auto out = Output::open_in(f->fd(), "out", {}, err);
  ASSERT_TRUE(out) << common::files::reason(err);
  ASSERT_TRUE(out->write(bytes_of("new")));
  ASSERT_TRUE(out->commit(err));
  EXPECT_EQ(workdir::slurp(dir_ / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out"));
  EXPECT_EQ(workdir::slurp(dir_ / "out"), "new");
  EXPECT_FALSE(Output::open_in(f->fd(), "a/b", {}, err));
}

}  // namespace
