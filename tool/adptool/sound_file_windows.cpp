// On Windows libsndfile reads through adptool's own reads at positions (sf_open_virtual), not
// through the descriptor: its Windows reads take the end of a pipe for an error, and it closes
// a descriptor's handle behind the C runtime's back, which loses the runtime a descriptor for
// each source. A stream is therefore copied to a temporary file before libsndfile sees it.
#include <io.h>
#include <windows.h>
// sndfile.h declares sf_wchar_open where this is set.
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <sndfile.h>

#include <cstdio>
#include <mutex>
#include <span>

#include "adptool/input.h"
#include "adptool/sound_file.h"
#include "common/platform.h"
#include "common/platform_windows.h"

namespace adptool {

namespace platform = common::platform;

// The file read, where libsndfile stands in it, and where the sound starts: where the file
// stood when it was opened, as sf_open_fd counts from there.
struct SoundFile::Io {
  int fd = -1;
  sf_count_t at = 0;
  sf_count_t base = 0;
};

namespace {

SoundFile::Io& io_of(void* user) {
  return *static_cast<SoundFile::Io*>(user);
}

sf_count_t length(void* user) {
  platform::FileStatus st;
  if (!platform::status_of(io_of(user).fd, st)) return -1;
  return static_cast<sf_count_t>(st.size) - io_of(user).base;
}

sf_count_t seek(sf_count_t offset, int whence, void* user) {
  SoundFile::Io& io = io_of(user);
  sf_count_t to = offset;
  if (whence == SEEK_CUR) to += io.at;
  if (whence == SEEK_END) to += length(user);
  if (to < 0) return -1;
  io.at = to;
  return to;
}

sf_count_t read(void* into, sf_count_t count, void* user) {
  SoundFile::Io& io = io_of(user);
  auto* bytes = static_cast<std::byte*>(into);
  sf_count_t done = 0;
  while (done < count) {
    const std::ptrdiff_t n =
        platform::read_at(io.fd, {bytes + done, static_cast<std::size_t>(count - done)},
                          static_cast<std::uint64_t>(io.base + io.at));
    if (n <= 0) break;  // the end, or an error: a short read either way, as from a file
    done += n;
    io.at += n;
  }
  return done;
}

sf_count_t write(const void*, sf_count_t, void*) {
  return 0;  // read only
}

sf_count_t tell(void* user) {
  return io_of(user).at;
}

}  // namespace

bool sound_reads_streams() noexcept {
  return false;
}

SNDFILE* open_sound_named(const std::string& path, SF_INFO& info) {
  std::wstring name;
  try {
    name = platform::widen(path);
  } catch (...) {
    return nullptr;
  }
  const std::lock_guard<std::mutex> lock(sndfile_lock());
  return sf_wchar_open(name.c_str(), SFM_READ, &info);
}

SoundFile::SoundFile() = default;

SoundFile::~SoundFile() {
  if (file) sf_close(file);
}

bool SoundFile::open(int fd, std::string& why) {
  why.clear();
  io_ = std::make_unique<Io>();
  io_->fd = fd;
  // From where the file stands, as sf_open_fd takes it.
  const long long at = ::_lseeki64(fd, 0, SEEK_CUR);
  io_->base = at > 0 ? at : 0;
  SF_VIRTUAL_IO calls{length, seek, read, write, tell};
  const std::lock_guard<std::mutex> lock(sndfile_lock());
  info = {};
  file = sf_open_virtual(&calls, SFM_READ, &info, io_.get());
  if (file) return true;
  why = sf_strerror(nullptr);
  return false;
}

}  // namespace adptool
