// A program held at a known byte, however fast the machine, until the test lets it go on: a
// writer into a FIFO that the test reads exactly so far, then leaves full; or a reader of a
// regular file (which no FIFO can stand for) that the programs' test hook ADP_TEST_STOP_AFTER
// stops. Bash snippets for the whole-program tests.
#pragma once

#include <cstdint>
#include <string>

namespace stall {

// Opens `fifo` for reading as file descriptor 3 and reads exactly `bytes` of it: the writer
// has then written those bytes and at most a pipe's buffer more, and waits.
inline std::string read_up_to(const std::string& fifo, std::uint64_t bytes) {
  return "exec 3<'" + fifo + "'\ndd bs=" + std::to_string(bytes) +
         " count=1 iflag=fullblock <&3 >/dev/null 2>&1\n";
}

// Reads the rest, so that the writer goes on to its end, and closes the FIFO.
inline std::string read_on() {
  return "cat <&3 >/dev/null; exec 3<&-\n";
}

// Waits until the program whose pid is in $pid has stopped itself, as adptool and adpenc do once
// they have read ADP_TEST_STOP_AFTER bytes into a regular file, or has ended; SIGCONT lets it go
// on.
inline std::string until_stopped() {
  return "while :; do\n"
         "  s=$(cat /proc/$pid/stat 2>/dev/null) || break\n"
         "  s=${s##*) }\n"
         "  case ${s%% *} in T | Z | X) break ;; esac\n"
         "  sleep 0.01\n"
         "done\n";
}

}  // namespace stall
