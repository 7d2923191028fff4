// libsndfile reads a descriptor of its own (sf_open_fd), a pipe as it comes.
#include <mutex>

#include "adptool/input.h"
#include "adptool/sound_file.h"
#include "common/platform.h"

namespace adptool {

struct SoundFile::Io {};

bool sound_reads_streams() noexcept {
  return true;
}

SNDFILE* open_sound_named(const std::string& path, SF_INFO& info) {
  const std::lock_guard<std::mutex> lock(sndfile_lock());
  return sf_open(path.c_str(), SFM_READ, &info);
}

SoundFile::SoundFile() = default;

SoundFile::~SoundFile() {
  if (file) sf_close(file);
}

bool SoundFile::open(int fd, std::string& why) {
  // libsndfile closes the descriptor it is given when it cannot open it, whatever it is told:
  // it gets a duplicate of its own, which it closes with the file.
  why.clear();
  const int own = common::platform::duplicate(fd);
  if (own < 0) return false;
  const std::lock_guard<std::mutex> lock(sndfile_lock());
  info = {};
  file = sf_open_fd(own, SFM_READ, &info, SF_TRUE);
  if (file) return true;
  why = sf_strerror(nullptr);
  return false;
}

}  // namespace adptool
