// The platform layer, the same cases on both builds: names in any script, bytes unchanged,
// files replaced whole, the processors and memory this process may use.
#include "common/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utf8_folder.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace platform = common::platform;

// A folder of the test's own, removed after it.
class Platform : public fixtures::Utf8Folder {
 protected:
  Platform() : Utf8Folder("adp-platform-") {}
};

// Bytes that a text mode would change: line ends, a lone CR, Ctrl+Z, a zero.
const std::string kBinary = std::string("a\r\nb\nc\rd\x1a") + '\0' + "e\n";

TEST_F(Platform, NamesInAnyScriptReachTheSystemAsThemselves) {
  for (const std::string name : {"plain", "with space", "caf\xc3\xa9 \xc3\xbc", "\xe9\x9f\xb3"}) {
    SCOPED_TRACE(name);
    const int fd = platform::open_file(path(name), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(::write(fd, kBinary.data(), static_cast<unsigned>(kBinary.size())),
              static_cast<long>(kBinary.size()));
    ASSERT_EQ(::close(fd), 0);
    // The folder lists the name as the system stores it (UTF-16 on Windows), read back here
    // through the standard library's own conversion.
    bool found = false;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      const std::u8string listed = e.path().filename().u8string();
      if (std::string(listed.begin(), listed.end()) == name) found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(slurp(path(name)), kBinary);  // written in byte mode

    const int in = platform::open_file(path(name), O_RDONLY);
    ASSERT_GE(in, 0) << errno;
    std::string back(kBinary.size() + 8, '\0');
    const auto got = ::read(in, back.data(), static_cast<unsigned>(back.size()));
    ::close(in);
    ASSERT_GE(got, 0);
    back.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(back, kBinary);  // read in byte mode
  }
  errno = 0;
  EXPECT_LT(platform::open_file(path("missing"), O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Platform, ReplaceFilePutsTheNewFileInPlaceOrLeavesBoth) {
  const std::string to = path("coded \xe9\x9f\xb3.dat");
  const std::string from = path(".coded.tmp");
  spit(to, "old");
  spit(from, "new");
  int error = 0;
  ASSERT_TRUE(platform::replace_file(from, to, error)) << error;
  EXPECT_EQ(slurp(to), "new");
  EXPECT_FALSE(fs::exists(native(from)));

  // Nothing to put in place: an error, the old file kept.
  error = 0;
  EXPECT_FALSE(platform::replace_file(from, to, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(slurp(to), "new");

  // A folder in the way is not replaced by a file: both stay.
  const std::string folder = path("folder");
  fs::create_directories(native(folder));
  spit(folder + "/inside", "x");
  spit(from, "newer");
  error = 0;
  EXPECT_FALSE(platform::replace_file(from, folder, error));
  EXPECT_NE(error, 0);
  EXPECT_EQ(slurp(from), "newer");
  EXPECT_EQ(slurp(folder + "/inside"), "x");
}

#ifdef _WIN32
// A file held open without sharing (as another program may hold a source) cannot be opened: an
// error with errno set, which the programs report, not a crash.
TEST_F(Platform, AFileHeldOpenWithoutSharingIsAnError) {
  const std::string name = path("held \xe9\x9f\xb3.wav");
  spit(name, "RIFF");
  const HANDLE held = ::CreateFileW(native(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_LT(platform::open_file(name, O_RDONLY), 0);
  EXPECT_EQ(errno, EACCES);
  ::CloseHandle(held);
  const int fd = platform::open_file(name, O_RDONLY);
  EXPECT_GE(fd, 0);
  ::close(fd);
}
#endif

// A pipe of the test's own, as the programs meet one on standard input.
bool make_pipe(int fds[2]) {
#ifdef _WIN32
  return ::_pipe(fds, 1 << 16, _O_BINARY) == 0;
#else
  return ::pipe(fds) == 0;
#endif
}

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST_F(Platform, StatusTellsFilesFoldersPipesAndDevicesApart) {
  const std::string file = path("caf\xc3\xa9 \xe9\x9f\xb3.wav");
  spit(file, "12345");
  platform::FileStatus st;
  ASSERT_TRUE(platform::status_of(file, st)) << errno;
  EXPECT_EQ(st.type, platform::FileType::regular);
  EXPECT_EQ(st.size, 5u);
  // The name and an open descriptor of it are one file; another file is another.
  const int fd = platform::open_file(file, O_RDONLY);
  ASSERT_GE(fd, 0);
  platform::FileStatus open;
  ASSERT_TRUE(platform::status_of(fd, open));
  ::close(fd);
  EXPECT_EQ(open.type, platform::FileType::regular);
  EXPECT_EQ(open.size, 5u);
  EXPECT_EQ(open.id, st.id);
  spit(path("other"), "12345");
  platform::FileStatus other;
  ASSERT_TRUE(platform::status_of(path("other"), other));
  EXPECT_NE(other.id, st.id);

  ASSERT_TRUE(platform::status_of(path(""), st));
  EXPECT_EQ(st.type, platform::FileType::directory);
  ASSERT_TRUE(platform::status_of("/dev/null", st));
  EXPECT_EQ(st.type, platform::FileType::character);
  int fds[2];
  ASSERT_TRUE(make_pipe(fds));
  ASSERT_TRUE(platform::status_of(fds[0], st));
  EXPECT_EQ(st.type, platform::FileType::pipe);
  ::close(fds[0]);
  ::close(fds[1]);
  errno = 0;
  EXPECT_FALSE(platform::status_of(path("missing"), st));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Platform, FoldersListTheirNamesInAnyScript) {
  const std::vector<std::string> names = {"caf\xc3\xa9.wav", "plain.flac", "with space",
                                          "\xe9\x9f\xb3"};
  for (const std::string& name : names) spit(path(name), "x");
  fs::create_directories(native(path("sub \xc3\xbc")));
  spit(path("sub \xc3\xbc/inner.wav"), "y");

  const int dir = platform::open_folder(path(""));
  ASSERT_GE(dir, 0) << errno;
  std::vector<std::string> listed;
  ASSERT_TRUE(platform::list_folder(dir, listed)) << errno;
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  expected.push_back("sub \xc3\xbc");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);  // no "." or ".."

  platform::FileStatus st;
  ASSERT_TRUE(platform::status_in(dir, "sub \xc3\xbc", st)) << errno;
  EXPECT_EQ(st.type, platform::FileType::directory);
  ASSERT_TRUE(platform::status_in(dir, "\xe9\x9f\xb3", st));
  EXPECT_EQ(st.type, platform::FileType::regular);
  EXPECT_EQ(st.size, 1u);
  EXPECT_FALSE(platform::status_in(dir, "missing", st));

  const int sub = platform::open_folder_in(dir, "sub \xc3\xbc");
  ASSERT_GE(sub, 0) << errno;
  listed.clear();
  ASSERT_TRUE(platform::list_folder(sub, listed));
  EXPECT_EQ(listed, std::vector<std::string>{"inner.wav"});
  ::close(sub);
  // Listed twice from one descriptor: each listing is whole.
  listed.clear();
  ASSERT_TRUE(platform::list_folder(dir, listed));
  EXPECT_EQ(listed.size(), expected.size());

  errno = 0;
  EXPECT_LT(platform::open_folder_in(dir, "plain.flac"), 0);
  EXPECT_EQ(errno, ENOTDIR);
  ::close(dir);
  errno = 0;
  EXPECT_LT(platform::open_folder(path("missing")), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformTemporary, AFileWithoutANameThatAppendsAndTellsItsRoom) {
  const int fd = platform::temporary_file();
  ASSERT_GE(fd, 0) << errno;
  const std::string bytes = "abc" + kBinary;
  ASSERT_EQ(::write(fd, bytes.data(), 3), 3);
  // Written at the end, wherever reading left the offset.
  std::array<std::byte, 2> two{};
  ASSERT_EQ(platform::read_at(fd, two, 0), 2);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::write(fd, bytes.data() + 3, static_cast<unsigned>(bytes.size() - 3)),
            static_cast<long>(bytes.size() - 3));
  std::vector<std::byte> back(bytes.size() + 4);
  ASSERT_EQ(platform::read_at(fd, back, 0), static_cast<std::ptrdiff_t>(bytes.size()));
  EXPECT_EQ(text_of(std::span(back).first(bytes.size())), bytes);

  // Opened again through its descriptor's name: the same bytes, read from the start by a
  // position of its own, wherever the first descriptor's stands.
  ASSERT_GT(::lseek(fd, 0, SEEK_END), 0);
  const int again = platform::open_file("/proc/self/fd/" + std::to_string(fd), O_RDONLY);
  ASSERT_GE(again, 0) << errno;
  std::array<std::byte, 3> first{};
  ASSERT_EQ(platform::read(again, first), 3);
  EXPECT_EQ(text_of(first), "abc");
  std::fill(back.begin(), back.end(), std::byte{0});
  EXPECT_EQ(platform::read_at(again, back, 0), static_cast<std::ptrdiff_t>(bytes.size()));
  EXPECT_EQ(text_of(std::span(back).first(bytes.size())), bytes);
  ::close(again);

  platform::Room room;
  ASSERT_TRUE(platform::room_of(fd, room));
  EXPECT_GT(room.total, 0u);
  EXPECT_LE(room.available, room.total);
  ::close(fd);
  EXPECT_STRNE(platform::temporary_folder_name(), "");
}

TEST(PlatformPipes, APeekLeavesTheBytesForTheRead) {
  int fds[2];
  ASSERT_TRUE(make_pipe(fds));
  ASSERT_EQ(::write(fds[1], kBinary.data(), static_cast<unsigned>(kBinary.size())),
            static_cast<long>(kBinary.size()));
  std::array<std::byte, 4> few{};
  ASSERT_EQ(platform::peek(fds[0], few), 4);
  EXPECT_EQ(text_of(few), kBinary.substr(0, 4));
  std::vector<std::byte> all(64);
  ASSERT_EQ(platform::peek(fds[0], all), static_cast<std::ptrdiff_t>(kBinary.size()));
  EXPECT_EQ(text_of(std::span(all).first(kBinary.size())), kBinary);
  ASSERT_EQ(platform::read(fds[0], all), static_cast<std::ptrdiff_t>(kBinary.size()));
  EXPECT_EQ(text_of(std::span(all).first(kBinary.size())), kBinary);
  ::close(fds[1]);
  EXPECT_EQ(platform::peek(fds[0], all), 0);  // ended
  ::close(fds[0]);
}

TEST_F(Platform, DescriptorsDuplicateAndRedirect) {
  spit(path("a"), "first");
  const int fd = platform::open_file(path("a"), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int copy = platform::duplicate(fd, 20);
  ASSERT_GE(copy, 20) << errno;
  std::array<std::byte, 5> got{};
  EXPECT_EQ(platform::read_at(copy, got, 0), 5);
  EXPECT_EQ(text_of(got), "first");
  // `copy` now stands for another file.
  spit(path("b"), "other");
  const int b = platform::open_file(path("b"), O_RDONLY);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(platform::redirect(b, copy)) << errno;
  EXPECT_EQ(platform::read_at(copy, got, 0), 5);
  EXPECT_EQ(text_of(got), "other");
  ::close(b);
  ::close(copy);
  ::close(fd);
}

TEST_F(Platform, StampsTellLengthTimesAndIdentity) {
  const std::string a = path("caf\xc3\xa9 \xe9\x9f\xb3.wav");
  const std::string b = path("other");
  spit(a, kBinary);
  spit(b, "x");
  platform::FileStamp sa;
  platform::FileStamp sb;
  ASSERT_TRUE(platform::stamp_of(a, sa) && platform::stamp_of(b, sb)) << errno;
  EXPECT_EQ(sa.status.type, platform::FileType::regular);
  EXPECT_EQ(sa.status.size, kBinary.size());
  EXPECT_EQ(sb.status.size, 1u);
  // Two files are told apart by their identity; one file keeps its own when rewritten.
  EXPECT_NE(sa.status.id, sb.status.id);
  spit(a, kBinary + "more");
  platform::FileStamp again;
  ASSERT_TRUE(platform::stamp_of(a, again));
  EXPECT_EQ(again.status.id, sa.status.id);
  EXPECT_EQ(again.status.size, kBinary.size() + 4);
  // Modification times in nanoseconds: two set three seconds apart read so. (Whole seconds:
  // MinGW's standard library sets no finer.)
  const auto t = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                          std::chrono::hours(24));
  fs::last_write_time(native(a), t);
  fs::last_write_time(native(b), t + std::chrono::seconds(3));
  ASSERT_TRUE(platform::stamp_of(a, sa) && platform::stamp_of(b, sb));
  EXPECT_EQ(sb.modifiedNs - sa.modifiedNs, 3000000000);
  // Setting the time back is a change of the file's status: its change time is not set back.
  EXPECT_GT(sa.changedNs, sa.modifiedNs);

  platform::FileStamp folder;
  ASSERT_TRUE(platform::stamp_of(path(""), folder));
  EXPECT_EQ(folder.status.type, platform::FileType::directory);
  errno = 0;
  EXPECT_FALSE(platform::stamp_of(path("missing"), folder));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Platform, FoldersAreMadeAndRemovedOnlyEmptyFilesByName) {
  const std::string d = path("made \xc3\xbc");
  ASSERT_TRUE(platform::make_folder(d)) << errno;
  EXPECT_TRUE(fs::is_directory(native(d)));
  errno = 0;
  EXPECT_FALSE(platform::make_folder(d));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(platform::make_folder(path("missing/below")));
  EXPECT_EQ(errno, ENOENT);

  const std::string inside = d + "/inside \xe9\x9f\xb3";
  spit(inside, "x");
  EXPECT_FALSE(platform::remove_folder(d));  // not empty
  EXPECT_TRUE(fs::exists(native(inside)));
  const int dir = platform::open_folder(d);
  ASSERT_GE(dir, 0) << errno;
  EXPECT_TRUE(platform::holds(dir, "inside \xe9\x9f\xb3"));
  EXPECT_FALSE(platform::holds(dir, "inside"));
  ASSERT_TRUE(platform::remove_file(inside)) << errno;
  EXPECT_FALSE(platform::holds(dir, "inside \xe9\x9f\xb3"));
  EXPECT_EQ(platform::close_file(dir), 0);
  errno = 0;
  EXPECT_FALSE(platform::remove_file(inside));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(platform::remove_folder(d)) << errno;
  EXPECT_FALSE(fs::exists(native(d)));
}

TEST_F(Platform, OnlyAConsoleIsATerminalAndRoomIsTold) {
  const int fd = platform::open_file(path("file"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(platform::is_terminal(fd));
  EXPECT_EQ(platform::close_file(fd), 0);
  const int null = platform::open_file("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(platform::is_terminal(null));  // a device, not a terminal
  EXPECT_EQ(platform::close_file(null), 0);

  EXPECT_TRUE(platform::out_of_room(ENOSPC));
  EXPECT_TRUE(platform::out_of_room(EFBIG));
  EXPECT_FALSE(platform::out_of_room(EACCES));
  EXPECT_FALSE(platform::out_of_room(0));
}

TEST(PlatformLimits, ProcessorsAndMemoryAreThisProcesssOwn) {
  const unsigned n = platform::processor_count();
  EXPECT_GE(n, 1u);
  if (std::thread::hardware_concurrency() != 0) {
    EXPECT_LE(n, std::thread::hardware_concurrency());
  }
  // Both systems say how much memory is free; a stack is at least a page and below a GiB.
  EXPECT_GT(platform::memory_room().resident, 0u);
  EXPECT_GE(platform::thread_stack_bytes(), 4096u);
  EXPECT_LT(platform::thread_stack_bytes(), std::uint64_t{1} << 30);
}

TEST(PlatformArguments, AreTheCommandLinesInOrder) {
  char name[] = "prog";
  char first[] = "caf\xc3\xa9";
  char* argv[] = {name, first, nullptr};
  const std::vector<std::string> args = platform::arguments(2, argv);
  ASSERT_FALSE(args.empty());
#ifdef _WIN32
  // From the system's command line, which is this test program's own.
  EXPECT_NE(args[0].find("platform_test"), std::string::npos) << args[0];
#else
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "caf\xc3\xa9"}));
#endif
}

#ifndef _WIN32
// The cleanup runs on each interruption, then the signal ends the process as it would have;
// one the process ignores stays ignored. (On Windows a console's Ctrl+C cannot be sent to
// a test without a console: the whole-program runs under Wine cover it.)
TEST(PlatformInterrupt, CleanupRunsThenTheSignalEndsTheProcess) {
  struct Case {
    int sig;
    bool ignored;
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false},
                       Case{SIGPIPE, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(c.sig);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static int out = -1;
      out = fds[1];
      if (c.ignored) ::signal(c.sig, SIG_IGN);
      platform::on_interrupt([]() noexcept {
        if (::write(out, "x", 1) != 1) {
        }
      });
      ::raise(c.sig);
      ::_exit(7);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    char got[4] = {};
    const auto n = ::read(fds[0], got, sizeof got);
    ::close(fds[0]);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
      EXPECT_EQ(n, 1);
    }
  }
}

// Taken away, the cleanup no longer runs, and the signal's old handling is back.
TEST(PlatformInterrupt, NullPutsBackWhatWasThere) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::on_interrupt([]() noexcept { ::_exit(3); });
    platform::on_interrupt(nullptr);
    ::raise(SIGTERM);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}
#endif

}  // namespace
