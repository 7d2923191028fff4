// File helpers for the programs: whole writes, bounded reads, and output files that replace
// what was there only once they are complete.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace common::files {

struct Contents {
  std::shared_ptr<const void> owner;  // keeps the bytes alive
  std::span<const std::byte> bytes;   // the file's first bytes, as many as were asked for
  std::uint64_t length = 0;           // a regular file's length; a stream's bytes, as far as read
  bool cut = false;                   // a stream stopped at the limit: it may go on past length
};

// Writes all of `bytes` to fd, going on after short writes and interrupts; false (errno
// set) on an error.
bool write_all(int fd, std::span<const std::byte> bytes);

// Writes all of `bytes` at `offset` of fd, as write_all does.
bool write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> bytes);

// A file's first `limit` bytes (all of them by default), read into memory: a regular file by
// position (reader.h), anything else (a pipe, a device) front to back up to its end or the
// limit. On failure (a read error, a file that shrinks while it is read, no memory) returns
// nothing and sets `error` to the reason.
std::optional<Contents> load(const std::string& path, std::string& error,
                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

struct PendingRecord;  // what a signal handler finds of an Output

// A file being written as `path`, to end as writing it in place would (the same bytes, through
// a symbolic link to what it points to, an existing file's permission bits and, where allowed,
// its owner kept) except that `path` changes only at commit. A regular file (or a new one) is
// written as a temporary file in the same folder, renamed over `path` at commit; on any failure,
// on discard, and when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the process, the temporary file
// is removed and `path` stays as it was. Where no temporary file can be made there but `path`
// exists and can be written, it is written in place: kept as it was if nothing has been written
// yet, else on failure, on discard and on those signals emptied (and removed where the folder
// allows), never left half written. Anything else (a terminal, a pipe, a device) is written
// directly, in order. The path "-" is standard output: by position where it is a regular file, else
// in order; what is written there cannot be taken back. A symbolic link, at `path` or in a folder
// on the way to it (as Folder walks it), is followed only where the kernel's protected_symlinks
// rule would follow it (kForeignLink), whether or not that rule is on.
// Not synced to the disk: a power cut can still lose the new bytes, as with any plain write.
class Output {
 public:
  struct Options {
    // The final size, when known: space for it is reserved at once, so that a full disk or a
    // file-size limit shows before anything is written.
    std::uint64_t size = 0;
    // A file that must stay as it is until commit, such as a source that is still being read:
    // if `path` is that file and can only be written in place, the bytes (`size` of them) are
    // held in memory until commit.
    const struct stat* keep = nullptr;
  };

  // Opens `path` for writing. On failure returns null and sets `error` to an errno value.
  // Signals that end the process remove the temporary file from this call on, whichever
  // thread takes them, however many files are being written at once.
  static std::unique_ptr<Output> open(const std::string& path, const Options& options, int& error);
  // Opens `name` in the folder `dir` (a descriptor, as Folder holds) without following any
  // symbolic link: a link there is replaced by the new file, never written through. For files
  // in a folder of our own, where a link can only be one left behind.
  static std::unique_ptr<Output> open_in(int dir, const std::string& name, const Options& options,
                                         int& error);

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();  // discards what was not committed

  // write_at may be used, in any order and from several threads at once.
  bool positioned() const noexcept { return mode_ != Mode::direct; }
  // What is written reaches `path` only at commit: a temporary file, or bytes held in memory.
  // Otherwise (written in place, or directly to a pipe or device) a failure before commit
  // cannot give back what `path` held.
  bool replaces() const noexcept { return mode_ == Mode::replace || mode_ == Mode::held; }
  // Writes after the bytes that `write` wrote so far.
  bool write(std::span<const std::byte> bytes) noexcept;
  // Writes at `offset`. Where the output is not positioned, only at the end of what was
  // written so far.
  bool write_at(std::uint64_t offset, std::span<const std::byte> bytes) noexcept;
  // The errno value of the first failed write, or 0.
  int error() const noexcept { return error_.load(); }

  // Closes the file and puts it in place of `path`. On failure (an earlier write failed, or the
  // close or rename did) the output is discarded, returns false and sets `error`.
  bool commit(int& error) noexcept;
  // Gives up: removes the temporary file (or empties a file being written in place).
  void discard() noexcept;

 private:
  // standard: standard output where it is a regular file, written by position from where it
  // stood.
  enum class Mode { replace, in_place, held, direct, standard };
  Output() = default;
  bool open_standard(int& error);
  bool open_direct(int& error);
  // False with fd_ still -1 where no temporary file could be made (`error` says why).
  bool open_replace(const struct stat* old, const Options& options, int& error);
  bool open_in_place(const Options& options, int& error);
  // The rest of open, once dir_ and base_ are set; `follow`: a link at base_ was resolved.
  bool open_named(const Options& options, bool follow, int& error);
  bool failed(int err) noexcept;

  Mode mode_ = Mode::direct;
  int fd_ = -1;
  int dir_ = -1;                     // the folder, for the temporary file
  void touch() noexcept;             // in place: the old bytes are going
  PendingRecord* record_ = nullptr;  // where signal handlers find the file
  std::string temp_;                 // its name in the folder
  std::string base_;                 // the final name in the folder
  std::string resolved_;             // the path written, after symbolic links
  std::unique_ptr<std::byte[]> held_;
  std::uint64_t heldSize_ = 0;
  std::uint64_t end_ = 0;                  // where `write` goes on
  std::uint64_t start_ = 0;                // standard output: where the file stood
  std::atomic<std::uint64_t> written_{0};  // in place, standard: the end of what was written
  std::atomic<bool> touched_{false};       // in place: the old bytes are gone
  std::atomic<int> error_{0};
  bool done_ = false;
};

// The error value Output::open gives for a symbolic link that it will not follow: one that
// lies in a sticky folder that anyone may write (such as /tmp) and belongs to neither the
// folder's owner nor the user running the program, as the kernel's fs.protected_symlinks rule
// has it.
inline constexpr int kForeignLink = -1000;

// The error value Folder::open gives for a folder that someone else could change: one that
// belongs to neither us nor root, or that others may write.
inline constexpr int kForeignFolder = -1001;

// A folder held open, so that what is written in it goes there whatever becomes of its path.
// Reached a part at a time with O_DIRECTORY|O_NOFOLLOW: each symbolic link on the way is
// followed only where the kernel's protected_symlinks rule would follow it (as Output does for
// every output), whatever that rule's setting, so that no folder on the way can be a link
// planted by someone else.
class Folder {
 public:
  Folder() = default;
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  ~Folder();

  // `path`, relative to `at` (or to the working folder where `at` is null). `make`: folders
  // that are missing are made on the way (mode 0777 less the umask; 0775 less it with `own`,
  // so that a folder we make is one we accept). `own`: the folder
  // reached must belong to us or to root and not be writable by others (kForeignFolder).
  // On failure returns nothing and sets `error` to an errno value (or kForeignLink,
  // kForeignFolder) and `where` to the part of the path refused, as it would be written
  // from the working folder.
  static std::optional<Folder> open(const Folder* at, const std::string& path, bool make, bool own,
                                    int& error, std::string& where);

  int fd() const { return fd_; }
  // How messages name it: the path it was opened by, ending in "/".
  const std::string& path() const { return path_; }
  // Removes the file `name` in it; false (errno set) where it cannot.
  bool remove(const std::string& name) const noexcept;

 private:
  int fd_ = -1;
  std::string path_;
};

// What an error value of Output or Folder means, for a message: strerror's text, or for
// kForeignLink and kForeignFolder their own.
std::string reason(int error);

// Writes the parts, one after another, as the file `path` through an Output. On failure
// returns false and sets `error`.
bool write_atomically(const std::string& path,
                      std::initializer_list<std::span<const std::byte>> parts, std::string& error);

}  // namespace common::files
