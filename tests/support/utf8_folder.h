// A folder of a test's own under the system's temporary folder, made before the test and
// removed after it, with its names in UTF-8 as the programs hold them (Windows included, where
// the standard library's narrow names are the code page's).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace fixtures {

class Utf8Folder : public ::testing::Test {
 protected:
  // `prefix` keeps the folders of different suites apart when their tests share a name.
  explicit Utf8Folder(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A UTF-8 path in the folder.
  std::string path(const std::string& name) const {
    const std::u8string dir = dir_.u8string();
    return std::string(dir.begin(), dir.end()) + "/" + name;
  }
  static std::filesystem::path native(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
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

  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace fixtures
