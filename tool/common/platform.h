// What differs between POSIX systems and Windows, behind one interface: platform_posix.cpp and
// platform_windows.cpp each implement all of it, and the build takes the one for its target.
// Names are UTF-8 inside the programs whatever the system's own encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace common::platform {

// The processors this process may run on (fewer than the machine has under taskset, a CPU set
// or a Windows affinity mask). At least 1.
unsigned processor_count() noexcept;

// What memory allows of this process: the address space left under its limit, and the memory
// it can still take in use (the least of the system's available memory and what limits on the
// process or its group leave). 0 where unknown or unbounded.
struct MemoryRoom {
  std::uint64_t address = 0;
  std::uint64_t resident = 0;
};
MemoryRoom memory_room() noexcept;

// The address space a new thread's stack takes.
std::uint64_t thread_stack_bytes() noexcept;

// A file-size limit (RLIMIT_FSIZE) shows as a failed write instead of a SIGXFSZ that kills the
// process with half a file on disk. Windows has no such signal.
void keep_running_past_file_size_limit() noexcept;

// Standard input and output carry bytes as they are: no line ends translated, no end-of-file
// byte. Called once at the start of a program that reads or writes sound through "-".
void binary_stdio() noexcept;

// The command line's arguments as UTF-8, program name first. On Windows taken from the system's
// UTF-16 command line (argv there holds the ANSI code page's lossy copy); elsewhere argv as is.
std::vector<std::string> arguments(int argc, char** argv);

// Opens the file named `path` (UTF-8) as open(2) does, with the O_ flags of <fcntl.h>, in byte
// mode and not inherited by child processes. The descriptor, or -1 with errno set.
int open_file(const std::string& path, int flags, int mode = 0666) noexcept;

// Reads into `into` from `offset` of the open file `fd`, without moving its position, so that
// several threads may read one file at once. The bytes read (fewer at the end of the file, 0
// past it), or -1 with errno set; an interrupted read is taken up again.
std::ptrdiff_t read_at(int fd, std::span<std::byte> into, std::uint64_t offset) noexcept;
// Writes `bytes` at `offset` of the open file `fd` as read_at reads: the bytes written (perhaps
// fewer), or -1 with errno set.
std::ptrdiff_t write_at(int fd, std::span<const std::byte> bytes, std::uint64_t offset) noexcept;
// Reads the next bytes of `fd` (a pipe, a terminal, a file) into `into`: as read_at.
std::ptrdiff_t read(int fd, std::span<std::byte> into) noexcept;

// Puts the file `from` in place of `to` at once: whoever opens `to` finds the old file or the
// new one, never neither nor a mix; on Windows written through to the disk before it returns.
// On failure returns false, sets `error` to an errno value, and both files stay as they were.
bool replace_file(const std::string& from, const std::string& to, int& error) noexcept;

// Has `cleanup` called when the process is interrupted (SIGINT, SIGTERM, SIGHUP or SIGPIPE;
// on Windows Ctrl+C, Ctrl+Break, a closed console, a log-off or shut-down), after which the
// process ends as the interruption would have ended it. An interruption the process was
// told to ignore when this was first called stays ignored. `cleanup` runs in a signal handler
// (POSIX) or on a thread of its own (Windows), so it may only do what is safe there. Null
// takes the cleanup away and puts back what was there before.
using Cleanup = void (*)() noexcept;
void on_interrupt(Cleanup cleanup) noexcept;

}  // namespace common::platform
