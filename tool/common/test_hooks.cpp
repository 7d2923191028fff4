// The test hooks of reader.h on POSIX systems: they stop the process with SIGSTOP until the
// test sends SIGCONT.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/reader.h"

namespace common::files {

// Both settings are parsed once, on the first call, and shared by every thread; a missing or zero
// reader count becomes 1, so a single arrival stops the process.
void test_stop_after(std::uint64_t bytesRead) {
  static const std::uint64_t after = [] {
    const char* text = std::getenv("ADP_TEST_STOP_AFTER");
    return text ? std::strtoull(text, nullptr, 10) : 0;
  }();
  static const std::uint64_t readers = [] {
    const char* text = std::getenv("ADP_TEST_STOP_READERS");
    const std::uint64_t n = text ? std::strtoull(text, nullptr, 10) : 0;
    return n > 0 ? n : 1;
  }();
  static std::atomic<std::uint64_t> arrived{0};
  static std::atomic<bool> released{false};
  thread_local bool counted = false;
  // Each thread counts once, however many reads it makes past the mark, so N arrivals are N
  // different threads.
  if (after == 0 || bytesRead < after || counted) return;
  counted = true;
  const std::uint64_t n = arrived.fetch_add(1) + 1;
  // With 3 readers, the first two wait, the third stops the process, and a fourth passes straight
  // through.
  if (n == readers) {
    ::raise(SIGSTOP);
    // Reached only after SIGCONT. The store must come before the notify, since a waiter that still
    // sees false goes back to sleep.
    released.store(true);
    released.notify_all();
  } else if (n < readers) {
    released.wait(false);
  }
}

void test_stop_at(const char* step) noexcept {
  struct Stop {
    char step[32] = {};
    std::uint64_t nth = 0;  // 0: no stop
  };
  static const Stop stop = [] {
    Stop s;
    const char* text = std::getenv("ADP_TEST_STOP_AT");
    if (text == nullptr) return s;
    const char* colon = std::strchr(text, ':');
    const std::size_t length = colon ? static_cast<std::size_t>(colon - text) : std::strlen(text);
    // The name may have at most 31 characters, so that the zeroed array still ends it after the
    // memcpy; otherwise nth stays 0 and nothing stops.
    if (length == 0 || length >= sizeof s.step) return s;
    std::memcpy(s.step, text, length);
    s.nth = colon ? std::strtoull(colon + 1, nullptr, 10) : 1;
    return s;
  }();
  static std::atomic<std::uint64_t> reached{0};
  if (stop.nth == 0 || std::strcmp(stop.step, step) != 0) return;
  // Only calls with the matching step are counted, and equality lets exactly one of them through.
  if (reached.fetch_add(1) + 1 != stop.nth) return;
  ::raise(SIGSTOP);
  for (;;) ::pause();
}

}  // namespace common::files
