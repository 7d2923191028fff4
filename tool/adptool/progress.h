// One line of progress on standard error while files are coded, and the lines said meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace adptool {

class Progress {
 public:
  // `show`: draw the line at all (standard error is a terminal and not -q). It appears once
  // the work has taken half a second, and is redrawn a few times a second.
  Progress(std::size_t files, bool show);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // How far file `job` has come: the fraction of its work done, and its duration in seconds
  // (0 while unknown).
  void advance(std::size_t job, double fraction, double seconds);
  // File `job` is done, or failed.
  void finish(std::size_t job);
  // Writes `line` (without its newline) to standard error, clear of the progress line.
  void say(const std::string& line);

  // The progress line for these figures: files done of all, the fraction of all the work
  // done, seconds of sound done and seconds of wall time gone.
  static std::string line(std::size_t done, std::size_t files, double fraction, double sound,
                          double elapsed);

 private:
  struct File {
    double fraction = 0;
    double seconds = 0;
    bool done = false;
  };
  void draw_loop();
  void draw_locked();
  void clear_locked();

  const bool show_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<File> files_;
  std::size_t done_ = 0;
  bool drawn_ = false;
  bool stop_ = false;
  std::thread drawer_;
};

}  // namespace adptool
