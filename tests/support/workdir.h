// Whole-program tests: a fresh temporary folder for each test, and bash scripts run in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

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

class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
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
