#include "adptool/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adptool/batch.h"
#include "common/files.h"
#include "common/text.h"

namespace adptool {

namespace {

using Identity = std::pair<dev_t, ino_t>;

class Walker {
 public:
  Walker(Sources& out, std::span<const Identity> outside) : out_(out), outside_(outside) {}

  // The files under the folder `path` (opened as `fd`, which this closes), their names under
  // `prefix`.
  void folder(int fd, const std::string& path, const std::string& prefix, const Identity& id) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int e = errno;
      ::close(fd);
      out_.files.push_back({path, prefix, common::files::reason(e)});
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      errno = 0;
    }
    if (errno != 0) {
      const int e = errno;
      ::closedir(d);
      out_.files.push_back({path, prefix, common::files::reason(e)});
      return;
    }
    std::sort(names.begin(), names.end());
    walking_.push_back(id);
    const int dfd = ::dirfd(d);
    for (const std::string& name : names) {
      std::string full;
      if (path != ".") {
        full = path;
        if (!path.ends_with('/')) full += '/';
      }
      full += name;
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, 0) != 0) {
        // A dangling link, or a name gone since it was listed: reading it says which.
        out_.files.push_back({full, prefix + name_of(name), ""});
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        out_.files.push_back({full, prefix + name_of(name), ""});
      } else if (S_ISDIR(st.st_mode)) {
        const Identity child{st.st_dev, st.st_ino};
        if (std::find(outside_.begin(), outside_.end(), child) != outside_.end()) continue;
        if (std::find(walking_.begin(), walking_.end(), child) != walking_.end()) {
          out_.skipped.push_back(common::text::printable(full) +
                                 ": a link to a folder it lies in: not followed");
          continue;
        }
        const int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) {
          out_.files.push_back({full, prefix + name + "/", common::files::reason(errno)});
          continue;
        }
        folder(sub, full, prefix + name + "/", child);
      } else {
        out_.skipped.push_back(common::text::printable(full) +
                               ": neither a file nor a folder: left out");
      }
    }
    walking_.pop_back();
    ::closedir(d);
  }

 private:
  Sources& out_;
  std::span<const Identity> outside_;
  std::vector<Identity> walking_;  // the folders from the operand down to the one being listed
};

}  // namespace

Sources sources_of(std::span<const std::string> operands, std::span<const Identity> outside) {
  Sources out;
  for (const std::string& operand : operands) {
    struct stat st {};
    if (operand == "-" || ::stat(operand.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.files.push_back({operand, name_of(operand), ""});
      continue;
    }
    const Identity id{st.st_dev, st.st_ino};
    if (std::find(outside.begin(), outside.end(), id) != outside.end()) continue;
    const int fd = ::open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      out.files.push_back({operand, "", common::files::reason(errno)});
      continue;
    }
    Walker(out, outside).folder(fd, operand, "", id);
  }
  return out;
}

}  // namespace adptool
