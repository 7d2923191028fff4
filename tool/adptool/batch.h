// Many files at once: the coded file's name for each source, and worker threads that take the
// files one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adptool/sources.h"

namespace adptool {

struct Args;

struct Job {
  std::string source;   // as the user gave it, or found under a folder the user gave
  std::string output;   // the coded file to write
  std::string name;     // its place under -o's folder, without ".dat": "sfx/hit"
  std::string problem;  // why the source cannot be read before any work, or ""
};

// A source's file name without its folder and its extension: "a/song.flac" gives "song".
std::string name_of(const std::string& path);

// The coded file that TAG names: TAG itself where it ends in ".dat" (or is "-", standard
// output), else TAG.dat.
std::string coded_name(const std::string& tag);

// Whether `dir` will do as -o's folder: an existing folder, or a new name that does not end in
// ".dat" (which would name a coded file). If not, `why` says so.
bool is_folder_name(const std::string& dir, std::string& why);

// DIR/NAME.dat for each source, NAME its place in the tree (sources.h). Two sources with one
// NAME would write one file: every such pair comes back in `clashes`, one line each, for a
// usage error before any work.
std::vector<Job> jobs_into(const std::string& dir, std::span<const Source> sources,
                           std::vector<std::string>& clashes);

// The jobs of a command with -o DIR over its operands, files and folders (sources_of, DIR itself
// not walked): what the walk left out said on standard error unless -q; every clash said, the
// last as a usage error.
std::vector<Job> jobs_of(const Args& args, const std::string& dir);

// -o's folder made as mkdir makes it: its last part only, so that a mistyped parent is an error
// rather than a new tree. Whether it had to be made comes back in `made`; false after setting
// `why`.
bool make_output_dir(const std::string& dir, bool& made, std::string& why);

// The folders under `dir` that the jobs' files go into, made where missing; those made are
// added to `made`, parents first. False after setting `why`.
bool make_job_dirs(const std::string& dir, std::span<const Job> jobs,
                   std::vector<std::string>& made, std::string& why);

// Removes those of `made` (made by this run, parents first) that are still empty, deepest
// first: a run that wrote nothing leaves nothing behind.
void remove_if_empty(std::span<const std::string> made);

// Codes one job; returns what went wrong (a line to print after "adptool: "), or nothing.
// `threads` are the threads that this job may use by itself.
using Work = std::function<std::optional<std::string>(std::size_t job, unsigned threads)>;

// Runs every job on `threads` workers, shared across the jobs; one job's failure does not stop
// the others. `failed` hears each failure as it happens. Returns how many failed.
std::size_t run_jobs(std::size_t jobs, unsigned threads, const Work& work,
                     const std::function<void(std::size_t job, const std::string&)>& failed);

}  // namespace adptool
