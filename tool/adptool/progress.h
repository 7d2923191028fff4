// One line of progress on standard error while files are coded, and the lines said meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace adptool {

// When the line is drawn, by what clock, and where; a test gives its own clock and no thread.
struct ProgressTiming {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Clock::duration firstDraw = std::chrono::milliseconds(500);  // nothing for a short run
  Clock::duration redraw = std::chrono::milliseconds(200);     // at most this often
  bool drawer = true;  // a thread that redraws while no file reports
  std::FILE* to = stderr;

  // The default, or with ADPTOOL_PROGRESS_MS (a whole number) as the first draw's delay and the
  // most between redraws.
  static ProgressTiming from_environment();
};

class Progress {
 public:
  // `show`: draw the line at all (standard error is a terminal and not -q). It appears once
  // the work has taken timing.firstDraw, and is redrawn as files report, at most every
  // timing.redraw, and as often by a thread of its own while none does.
  Progress(std::size_t files, bool show,
           ProgressTiming timing = ProgressTiming::from_environment());
  // The same, with each file's size in bytes (0 where unknown): the work done is counted in
  // samples, each file weighing its duration once it is known and, until then, its size at the
  // bytes per second of those known, so that one long file is not one file among many.
  Progress(std::vector<std::uint64_t> sizes, bool show,
           ProgressTiming timing = ProgressTiming::from_environment());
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
    std::uint64_t size = 0;
    bool done = false;
  };
  // The fraction of all the work done: of the files' samples, known or guessed.
  double fraction_locked() const;
  void draw_loop();
  void maybe_draw_locked();
  void draw_locked();
  void clear_locked();

  const bool show_;
  const ProgressTiming timing_;
  const ProgressTiming::Clock::time_point start_;
  ProgressTiming::Clock::time_point lastDraw_{};
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<File> files_;
  std::size_t done_ = 0;
  bool drawn_ = false;      // the line is on the screen
  bool drawnOnce_ = false;  // lastDraw_ holds
  bool stop_ = false;
  std::thread drawer_;
};

}  // namespace adptool
