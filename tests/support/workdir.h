// Whole-program tests: a fresh temporary folder for each test, and bash scripts run in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "launch.h"

namespace workdir {

namespace fs = std::filesystem;

// The address sanitizer reserves far more address space than a memory limit would allow, and
// runs far slower: tests that limit memory or time check this.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAsan = true;
#else
inline constexpr bool kAsan = false;
#endif
#else
inline constexpr bool kAsan = false;
#endif

// Whether a program is on the PATH.
inline bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A run of `program` itself, no shell between, in `dir` with no standard input: its status (or
// the signal that ended it) and its peak memory. A runaway is stopped after `seconds` and at
// 2 GiB of memory, or `addressSpace` bytes (an address space limit, or under the address
// sanitizer its own limit).
struct Measured {
  int status = -1;
  int signal = 0;
  long peakKiB = 0;
  std::string out;
  std::string err;
};

inline Measured measured(const std::string& program, const fs::path& dir,
                         const std::vector<std::string>& args, unsigned seconds = 60,
                         std::uint64_t addressSpace = std::uint64_t{2} << 30) {
  const std::string outPath = dir.string() + ".out";
  const std::string errPath = dir.string() + ".err";
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  const std::vector<char*> argv = launch::pointers(words);
  std::string asan = "hard_rss_limit_mb=" + std::to_string(addressSpace >> 20);
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  // Made before the fork: between fork and exec the child may call only what a signal handler
  // may, which setenv is not.
  std::vector<std::string> env = launch::environment_with(
      kAsan ? std::vector<std::string>{"ASAN_OPTIONS=" + asan} : std::vector<std::string>{});
  const std::vector<char*> envp = launch::pointers(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(99);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!kAsan) {
      const rlimit limit{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    // The guard stops runaways only: the sanitized programs run several times slower, on a
    // machine that may be busy.
    ::alarm(kAsan ? 5 * seconds : seconds);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Measured m;
  int raw = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &raw, 0, &usage) != pid) {
    ADD_FAILURE() << "could not run " << program;
    return m;
  }
  m.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  m.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  m.peakKiB = usage.ru_maxrss;
  m.out = slurp(outPath);
  m.err = slurp(errPath);
  return m;
}

class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The player's rate of whoever runs the tests is not the programs' default. Before the
    // test, on the runner's one thread.
    ::unsetenv("ADPTOOL_RATE");  // NOLINT(concurrency-mt-unsafe): no other thread yet
    std::string tmpl = (fs::temp_directory_path() / "adp-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (const char* extra : {".sh", ".out", ".err"}) fs::remove(beside(extra));
  }

  // Runs a bash script in the folder with no standard input. The script and what it prints
  // are kept beside the folder, so the folder holds only what the script made.
  Result sh(const std::string& script) {
    std::ofstream(beside(".sh")) << "cd '" << dir_.string() << "' || exit 99\n" << script << "\n";
    const std::string cmd = "bash '" + beside(".sh") + "' >'" + beside(".out") + "' 2>'" +
                            beside(".err") + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(beside(".out")), slurp(beside(".err"))};
  }

  fs::path dir_;

 private:
  std::string beside(const char* extension) const { return dir_.string() + extension; }
};

}  // namespace workdir
