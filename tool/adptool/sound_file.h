// libsndfile opened for reading on a file adptool holds open: the one part of its reading that
// differs between POSIX systems and Windows (sound_file_posix.cpp, sound_file_windows.cpp).
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>

namespace adptool {

// Whether libsndfile reads a stream (a pipe) as it comes. Where it does not, every stream is
// copied to a temporary file first.
bool sound_reads_streams() noexcept;

// Opens the file named `path` (UTF-8) for reading with libsndfile by name (sf_open, which also
// goes by the name's extension; on Windows sf_wchar_open, as sf_open there takes names in the
// ANSI code page), holding sndfile_lock() while it does. Null where it cannot.
SNDFILE* open_sound_named(const std::string& path, SF_INFO& info);

// A sound file open for reading through libsndfile.
class SoundFile {
 public:
  SoundFile();
  ~SoundFile();
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  // Opens the sound in the open file `fd` from where the file stands (its start, for a file;
  // a stream as far as it was read), `fd` left open for its owner, who keeps it open while
  // this is. Holds sndfile_lock() while libsndfile opens it. False where it cannot: `why` is
  // then libsndfile's reason (sf_strerror(nullptr), taken under that lock), or empty with
  // errno set where the system failed first.
  bool open(int fd, std::string& why);

  SNDFILE* file = nullptr;
  SF_INFO info{};

  // What libsndfile reads through, where it does not read the descriptor itself.
  struct Io;

 private:
  std::unique_ptr<Io> io_;
};

}  // namespace adptool
