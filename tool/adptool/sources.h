// The sources of a command that takes many: files as they are given, and folders by every file
// under them, each with its place in a tree of outputs that mirrors the folders (as cp -r lays
// a tree out).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.h"

namespace adptool {

struct Source {
  std::string path;  // to open: an operand as given, or a file found under a folder operand
  // Its place under an output folder, without extension: "hit" for a file given directly as
  // sounds/sfx/hit.wav, "sfx/hit" for the same file found under the folder operand "sounds".
  std::string name;
  // Why it cannot be read (a folder that could not be listed), or "": a command reports it as
  // it reports a source that cannot be read.
  std::string problem;
};

struct Sources {
  std::vector<Source> files;  // the operands' order; a folder's files sorted by name
  // What was left out, one line each without "adptool: ": links back to a folder above them,
  // and what is neither a file nor a folder (a pipe, a device, a socket).
  std::vector<std::string> skipped;
};

// The files the operands name: a file (or "-") as it is, a folder by every file under it, to
// any depth. Names beginning with "." are hidden and left out below a folder operand (an operand
// itself is taken as given). Links are followed, to files and folders, but never into a folder
// that is already being walked (a loop). A name that cannot be looked at (a dangling link) is
// taken as a file, so that reading it says why. Folders identified in `outside` (such as the
// output folder lying inside a source folder) are not walked.
Sources sources_of(std::span<const std::string> operands,
                   std::span<const common::platform::FileId> outside = {});

}  // namespace adptool
