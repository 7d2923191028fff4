// Whole-program tests of the built adptool and adpenc (their paths come from adp_test's
// PROGRAMS as ADPTOOL_PATH and ADPENC_PATH): a temporary folder to run them in, and what the
// tests read back of their output. `using namespace programs;` brings in the harness's names.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "workdir.h"

namespace programs {

using workdir::have;
using workdir::kAsan;
using workdir::Measured;
using workdir::Result;
using workdir::slurp;
using workdir::spit;

inline const std::string kTool = ADPTOOL_PATH;
inline const std::string kEncoder = ADPENC_PATH;

class Folder : public workdir::WorkDir {
 protected:
  // adptool or adpenc with `args` (bash words) in the folder.
  Result tool(const std::string& args) { return sh("'" + kTool + "' " + args); }
  Result adpenc(const std::string& args) { return sh("'" + kEncoder + "' " + args); }
  // A bash script in the folder, with $T naming adptool and $ADPENC adpenc.
  Result script(const std::string& text) {
    return sh("T='" + kTool + "'\nADPENC='" + kEncoder + "'\n" + text);
  }
  // adptool itself in the folder, no shell between (workdir::measured).
  Measured measured(const std::vector<std::string>& args, unsigned seconds = 60) {
    return workdir::measured(kTool, dir_, args, seconds);
  }
  // The bytes of a file in the folder.
  std::string bytes(const std::string& name) const { return slurp(dir_ / name); }
  // Every name in the folder, hidden ones included, one a line.
  std::string listing() { return sh("ls -A").out; }
};

// The number after `"key": ` in a flat JSON object, as compare --json writes them; NaN for
// null. A missing key or a value that is no number fails the test.
inline double json_number(const std::string& json, const std::string& key) {
  const std::string field = "\"" + key + "\": ";
  const std::size_t at = json.find(field);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << key << " in " << json;
    return NAN;
  }
  const char* value = json.c_str() + at + field.size();
  if (std::string_view(value).starts_with("null")) return NAN;
  char* end = nullptr;
  const double v = std::strtod(value, &end);
  EXPECT_NE(end, value) << json;
  return v;
}

}  // namespace programs
