// Many files at once: the coded file's name for each source, and worker threads that take the
// files one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace adptool {

struct Job {
  std::string source;  // as the user gave it
  std::string output;  // the coded file to write
};

// A source's file name without its folder and its extension: "a/song.flac" gives "song".
std::string name_of(const std::string& path);

// The coded file that TAG names: TAG itself where it ends in ".dat" (or is "-", standard
// output), else TAG.dat.
std::string coded_name(const std::string& tag);

// Whether `dir` will do as -o's folder: an existing folder, or a new name that does not end in
// ".dat" (which would name a coded file). If not, `why` says so.
bool is_folder_name(const std::string& dir, std::string& why);

// DIR/NAME.dat for each source. Two sources with one NAME would write one file: the first such
// pair comes back in `clash` (and no jobs), for a usage error before any work.
std::vector<Job> jobs_into(const std::string& dir, std::span<const std::string> sources,
                           std::string& clash);

// Codes one job; returns what went wrong (a line to print after "adptool: "), or nothing.
// `threads` are the threads that this job may use by itself.
using Work = std::function<std::optional<std::string>(std::size_t job, unsigned threads)>;

// Runs every job on `threads` workers, shared across the jobs; one job's failure does not stop
// the others. `failed` hears each failure as it happens. Returns how many failed.
std::size_t run_jobs(std::size_t jobs, unsigned threads, const Work& work,
                     const std::function<void(std::size_t job, const std::string&)>& failed);

}  // namespace adptool
