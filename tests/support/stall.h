// A writer held at a known byte: a FIFO that the test reads exactly so far, then leaves full, so
// that the program writing into it stops there, however fast the machine, until the test reads
// on. Bash snippets for the whole-program tests.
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

}  // namespace stall
