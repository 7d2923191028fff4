// The platform layer, the same cases on both builds: names in any script, bytes unchanged,
// files replaced whole, the processors and memory this process may use.
#include "common/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("adp-platform-") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A UTF-8 path in the folder, as the programs hold names.
  std::string path(const std::string& name) const {
    const std::u8string dir = dir_.u8string();
    return std::string(dir.begin(), dir.end()) + "/" + name;
  }
  static fs::path native(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
  }
  static std::string slurp(const std::string& utf8) {
    std::ifstream in(native(utf8), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void spit(const std::string& utf8, const std::string& bytes) {
    std::ofstream(native(utf8), std::ios::binary) << bytes;
  }
  fs::path dir_;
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
