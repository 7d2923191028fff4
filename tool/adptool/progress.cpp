/*
 * Keeps one terminal line up to date with the share of work done, the speed and the time left,
 * while several files are processed. Reports of a file's advance or end change the shared state
 * under one mutex and then try to draw, and a background thread tries as well, so the line moves
 * even when no report comes. Both go through the same time check, which limits how often the line
 * is written. Helpers whose names end in _locked expect the caller to hold the mutex.
 */
#include "adptool/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace adptool {

namespace {

// Rounds to whole seconds before splitting, so 59.6 becomes 1:00 and never 0:60; 3725 gives
// 1:02:05.
std::string clock_text(double seconds) {
  const auto s = static_cast<long long>(std::llround(seconds));
  char t[32];
  if (s >= 3600) {
    std::snprintf(t, sizeof t, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(t, sizeof t, "%lld:%02lld", s / 60, s % 60);
  }
  return t;
}

}  // namespace

ProgressTiming ProgressTiming::from_environment() {
  ProgressTiming t;
  const char* text = std::getenv("ADPTOOL_PROGRESS_MS");
  if (text && *text) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    // The digit test refuses the leading blanks and signs that strtoul would accept, and the limit
    // of one hour also refuses an overflowed value. A refused text leaves the defaults in place.
    if (*end == '\0' && text[0] >= '0' && text[0] <= '9' && ms <= 3'600'000) {
      t.firstDraw = std::chrono::milliseconds(ms);
      // A short first delay shortens the redraw interval too, but a long one never lengthens it.
      t.redraw = std::min(t.redraw, t.firstDraw);
    }
  }
  return t;
}

// With every size 0, files weigh alike until a duration is known.
Progress::Progress(std::size_t files, bool show, ProgressTiming timing)
    : Progress(std::vector<std::uint64_t>(files, 0), show, std::move(timing)) {}

// timing_ is declared before start_, which reads its clock, and drawer_ comes last, so the thread
// starts with every other member ready.
Progress::Progress(std::vector<std::uint64_t> sizes, bool show, ProgressTiming timing)
    : show_(show), timing_(std::move(timing)), start_(timing_.now()), files_(sizes.size()) {
  for (std::size_t i = 0; i < sizes.size(); ++i) files_[i].size = sizes[i];
  if (!show_ || !timing_.drawer) return;
  try {
    drawer_ = std::thread([this] { draw_loop(); });
  } catch (const std::system_error&) {
    // No thread, no progress line: the work goes on without it.
  }
}

Progress::~Progress() {
  {
    const std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
    clear_locked();
  }
  // The mutex is released before the join, since the drawer must take it again to see stop_ and
  // leave its wait.
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

void Progress::advance(std::size_t job, double fraction, double seconds) {
  const std::lock_guard<std::mutex> l(lock_);
  files_[job].fraction = fraction;
  // A report of 0 keeps a duration learned earlier.
  if (seconds > 0) files_[job].seconds = seconds;
  maybe_draw_locked();
}

void Progress::finish(std::size_t job) {
  const std::lock_guard<std::mutex> l(lock_);
  // A second call for the same job is ignored, so done_ counts each file once.
  if (files_[job].done) return;
  files_[job].done = true;
  files_[job].fraction = 1;
  ++done_;
  maybe_draw_locked();
}

// The progress line stays erased until the next draw that is due.
void Progress::say(const std::string& text) {
  const std::lock_guard<std::mutex> l(lock_);
  clear_locked();
  std::fprintf(timing_.to, "%s\n", text.c_str());
  std::fflush(timing_.to);
}

std::string Progress::line(std::size_t done, std::size_t files, double fraction, double sound,
                           double elapsed) {
  char t[160];
  // Rounding down keeps 99.7% from showing as 100% before the work is complete.
  int n = std::snprintf(t, sizeof t, "adptool: %zu of %zu file%s, %.0f%%", done, files,
                        files == 1 ? "" : "s", std::floor(100 * fraction));
  auto more = [&](const char* format, double v) {
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof t) {
      n += std::snprintf(t + n, sizeof t - static_cast<std::size_t>(n), format, v);
    }
  };
  if (sound > 0 && elapsed > 0) {
    more(sound / elapsed < 10 ? ", %.1fx real time" : ", %.0fx real time", sound / elapsed);
  }
  std::string s = t;
  // Assumes the rest goes at the average pace so far: 30 s gone at 0.25 leaves 30 * 0.75 / 0.25 =
  // 90 s, shown as 1:30.
  if (fraction > 0 && fraction < 1)
    s += ", " + clock_text(elapsed * (1 - fraction) / fraction) + " left";
  return s;
}

void Progress::draw_loop() {
  std::unique_lock<std::mutex> l(lock_);
  while (!stop_) {
    maybe_draw_locked();
    // The wait gives up the mutex so reports can get in. The 10 ms floor stops the loop from
    // spinning when the redraw interval is 0.
    wake_.wait_for(
        l, std::max(timing_.redraw, ProgressTiming::Clock::duration(std::chrono::milliseconds(10))),
        [this] { return stop_; });
  }
}

void Progress::maybe_draw_locked() {
  if (!show_ || stop_) return;
  const auto now = timing_.now();
  if (now - start_ < timing_.firstDraw) return;
  if (drawnOnce_ && now - lastDraw_ < timing_.redraw) return;
  // Set before drawing, because draw_locked takes the elapsed time from it.
  lastDraw_ = now;
  drawnOnce_ = true;
  draw_locked();
}

// Averages the files' fractions by weight. With sizes 1000 and 3000 and only the first known, at
// 10 s, the second is guessed at 30 s; the first being finished and the second not begun gives 10
// / 40, or 25%.
double Progress::fraction_locked() const {
  if (files_.empty()) return 1;
  // Files whose duration is known, and of those with a size, their seconds a byte.
  std::size_t known = 0;
  double knownSeconds = 0;
  double sizedSeconds = 0;
  double sizedBytes = 0;
  std::size_t sized = 0;
  double bytes = 0;
  for (const File& f : files_) {
    if (f.size > 0) {
      ++sized;
      bytes += static_cast<double>(f.size);
    }
    if (f.seconds <= 0) continue;
    ++known;
    knownSeconds += f.seconds;
    if (f.size > 0) {
      sizedSeconds += f.seconds;
      sizedBytes += static_cast<double>(f.size);
    }
  }
  // A file's weight: its seconds where known, else guessed in seconds where any file is
  // known, else its bytes (all weights in one unit).
  const auto weight = [&](const File& f) {
    if (f.seconds > 0) return f.seconds;
    const auto size = static_cast<double>(f.size);
    if (known > 0) {
      if (f.size > 0 && sizedBytes > 0) return size * sizedSeconds / sizedBytes;
      return knownSeconds / static_cast<double>(known);
    }
    if (f.size > 0) return size;
    return sized > 0 ? bytes / static_cast<double>(sized) : 1.0;
  };
  double total = 0;
  double done = 0;
  for (const File& f : files_) {
    const double w = weight(f);
    total += w;
    done += w * f.fraction;
  }
  return total > 0 ? done / total : 0;
}

void Progress::draw_locked() {
  double sound = 0;
  // A file of unknown duration adds nothing here, so the speed counts known sound only.
  for (const File& f : files_) sound += f.fraction * f.seconds;
  const double elapsed = std::chrono::duration<double>(lastDraw_ - start_).count();
  const std::string text = line(done_, files_.size(), fraction_locked(), sound, elapsed);
  // Carriage return, the line, and the rest of the old one erased.
  std::fprintf(timing_.to, "\r%s\033[K", text.c_str());
  std::fflush(timing_.to);
  drawn_ = true;
}

void Progress::clear_locked() {
  if (!drawn_) return;
  std::fprintf(timing_.to, "\r\033[K");
  std::fflush(timing_.to);
  drawn_ = false;
}

}  // namespace adptool
