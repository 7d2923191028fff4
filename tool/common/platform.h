// What differs between POSIX systems and Windows, behind one interface: platform_posix.cpp and
// platform_windows.cpp each implement all of it, and the build takes the one for its target.
// Names are UTF-8 inside the programs whatever the system's own encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// mode and not inherited by child processes. The descriptor, or -1 with errno set (on Windows
// EISDIR for a folder, which it opens in no mode).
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

// ---- Reading: what files and folders are, folders listed, temporary files, stream peeks ----

namespace common::platform {

// What a file is, as stat(2) tells it. A Windows pipe is a pipe, a console or NUL a character
// device.
enum class FileType { regular, directory, pipe, character, block, link, other };

// Which file it is: two names or descriptors of one file give equal identities (st_dev and
// st_ino; on Windows the volume's serial number and the file's index on it). Where the system
// does not tell (Wine, of a file given as standard input from outside), an identity equal to
// no other.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;  // of a regular file
  FileId id;
};

// fstat(2) of the open file `fd`; false with errno set.
bool status_of(int fd, FileStatus& status) noexcept;
// stat(2) of the file named `path` (UTF-8), or without `follow` lstat(2): a symbolic link
// itself. False with errno set.
bool status_of(const std::string& path, FileStatus& status, bool follow = true) noexcept;

// The names /dev/stdin, /dev/null and /proc/self/fd/N, which the programs give open_file and
// status_of for standard input, the null device and an open descriptor, mean the same on
// Windows: a duplicate of descriptor 0 or N, or NUL.

// O_NONBLOCK for open_file, where the system has it: a FIFO opened to be looked at does not
// wait for a writer. 0 on Windows, which opens nothing that waits so.
extern const int kNoWait;

// A folder, opened (read-only) by its UTF-8 name, to be listed and to find names in: a
// descriptor as open_file gives, or -1 with errno set (ENOTDIR for something else).
int open_folder(const std::string& path) noexcept;
// The folder `name` in the folder `dir` (an open_folder descriptor), links followed.
int open_folder_in(int dir, const std::string& name) noexcept;
// stat(2) of `name` in the folder `dir`, links followed.
bool status_in(int dir, const std::string& name, FileStatus& status) noexcept;
// The names in the folder `dir`, in the system's order, without "." and "..". False with
// errno set where it cannot be listed (to its end).
bool list_folder(int dir, std::vector<std::string>& names) noexcept;

// The room on the file system that holds the open file `fd`: the bytes this user may still
// write there, and its size. False where it cannot tell.
struct Room {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
bool room_of(int fd, Room& room) noexcept;

// A file without a name (or, on Windows, one removed when it is closed) in the temporary
// folder: TMPDIR (or /tmp) on POSIX systems, GetTempPath's on Windows (TMP, TEMP). Open for
// reading and writing, written at its end whatever the offset, which reading moves. -1 (errno
// set) where none can be made.
int temporary_file() noexcept;
// How messages name that folder: "TMPDIR", or on Windows "TEMP".
const char* temporary_folder_name() noexcept;

// Copies the first bytes that the pipe `fd` holds into `into` without taking them: the next
// read still gets them. Waits for the first byte, as a read would. The bytes copied, 0 where
// the pipe has ended, -1 with errno set (not a pipe, say).
std::ptrdiff_t peek(int fd, std::span<std::byte> into) noexcept;

// Lets descriptor `to` stand for the open file `from` (dup2(2)): `to` is closed first where it
// was open. False with errno set.
bool redirect(int from, int to) noexcept;
// A duplicate of `fd` that child processes do not inherit, numbered `least` or above; -1
// with errno set.
int duplicate(int fd, int least = 0) noexcept;

}  // namespace common::platform

// ---- Writing: what tells a file changed, folders made and removed, files removed ----

namespace common::platform {

// What tells whether a file changed since it was last seen (adptool's record of a folder's
// coded files and their sources): its status, identity included, and its times.
struct FileStamp {
  FileStatus status;
  std::int64_t modifiedNs = 0;  // since 1970: st_mtim, Windows' last write time
  std::int64_t changedNs = 0;   // st_ctim, Windows' change time
};
// stat(2) of the file named `path` (UTF-8), with its times. False with errno set.
bool stamp_of(const std::string& path, FileStamp& stamp) noexcept;

// Makes the folder `path` (mode 0777 less the umask on POSIX). False with errno set.
bool make_folder(const std::string& path) noexcept;
// Removes the file `path`; a symbolic link itself, not what it names. False with errno set.
bool remove_file(const std::string& path) noexcept;
// Removes the folder `path` where it is empty. False with errno set.
bool remove_folder(const std::string& path) noexcept;
// Whether the folder `dir` (an open_folder descriptor, as files::Folder holds) holds `name`, a
// symbolic link counting as itself.
bool holds(int dir, const std::string& name) noexcept;

// Whether a write's errno value says there is no more room: a full disk, a quota (POSIX only)
// or a file-size limit.
bool out_of_room(int error) noexcept;

// Closes a descriptor of open_file's. Nonzero with errno set on failure.
int close_file(int fd) noexcept;
// Whether `fd` is a terminal (on Windows a console) that a progress line may redraw.
bool is_terminal(int fd) noexcept;

}  // namespace common::platform
