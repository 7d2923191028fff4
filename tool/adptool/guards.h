// Guards against careless command lines, checked before any work: an output that is one of the
// command's own inputs, and arguments that look swapped.
#pragma once

#include <span>
#include <string>

#include "adptool/cli.h"

namespace adptool {

// A file name as messages show it: control bytes and bytes that are not UTF-8 escaped
// (text::printable), so that a name cannot act on the terminal or split a line.
std::string shown(const std::string& path);

// A usage error if one of `outputs` is the same file as one of `inputs` (by device and inode,
// so through any name or link; "-" is standard input as an input and standard output as an
// output).
void refuse_own_input(const Args& args, std::span<const std::string> inputs,
                      std::span<const std::string> outputs);

// A usage error if two of `inputs` are "-": standard input can be read only once.
void refuse_two_stdins(const Args& args, std::span<const std::string> inputs);

// Whether `path` is plainly a sound file: it begins with a sound container's signature (RIFF,
// RIFX, RF64, FORM, fLaC, OggS, ID3, caff, .snd) and libsndfile opens it as sound, or it is
// MPEG audio or ADTS frames, two in a row (frames.h), at its start or after its ID3v2 tags.
// Only a regular file (standard input, "-", too) is looked at: a pipe would be used up.
bool plainly_sound(const std::string& path);
// The same, saying what: "MPEG audio (such as MP3)", "AAC audio (ADTS)", "sound" for a
// container, or "" for none.
std::string plain_sound(const std::string& path);

}  // namespace adptool
