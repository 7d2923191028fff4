// check's diagnosis: what adpenc will make of a source, decided apart from its printing so that
// each case can be tested as data.
#pragma once

#include <adp/file.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wav.h"

namespace adptool {

// Ways in which adpenc would code a source wrongly.
enum class Problem {
  notWave,       // no RIFF/WAVE file at all
  damaged,       // RIFF/WAVE, but no usable fmt or data chunk
  dataOffset,    // the audio does not start at byte 44
  sampleFormat,  // samples other than 16-bit integers
  channels,      // more than one channel
  truncated,     // the data chunk holds less than it declares
  beyondCap,     // audio beyond the bytes that adpenc codes
  afterData,     // bytes after the audio that adpenc would code as samples
};

struct Finding {
  Problem problem;
  std::string text;  // one sentence for the user
};

struct Diagnosis {
  adp::Layout layout;             // what adpenc codes of a file of this length
  std::vector<Finding> findings;  // in the order the user should read them
  std::string fix;                // a command that rewrites the source for adpenc, if any finding
};

// `info` is wav::parse of the file, `fileSize` its whole length, `path` its name as the user
// gave it (for the fix command). `goesOn`: the file is a stream that was read only as far as
// `fileSize` bytes, and it goes on past them.
Diagnosis diagnose(const adp::wav::Info& info, std::uint64_t fileSize, const std::string& path,
                   bool goesOn = false);

// The name the fix writes to: the source's without its extension, plus ".fixed.wav".
std::string fixed_name(const std::string& source);

// Quotes a file name for a POSIX shell where it needs it.
std::string shell_quote(const std::string& s);

// 209715200 as "209,715,200".
std::string with_commas(std::uint64_t n);

}  // namespace adptool
