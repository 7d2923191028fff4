/*
 * Turns operands into a flat list of sources, walking folders depth first. sources_of() sorts out
 * each operand and hands a folder to a fresh Walker, which calls itself for subfolders and appends
 * to the one shared result. Folders are compared by file identity, not by path, so links are
 * recognised too. Failures become entries with a reason, and the walk goes on.
 */
#include "adptool/sources.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "adptool/batch.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"

namespace adptool {

namespace {

namespace platform = common::platform;
using Identity = platform::FileId;

// A folder's descriptor, closed with its owner.
class Held {
 public:
  explicit Held(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, the second time perhaps when its number is
  // already another file's.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Keeps references to the caller's result and list of outside folders, so both must outlive it.
class Walker {
 public:
  Walker(Sources& out, std::span<const Identity> outside) : out_(out), outside_(outside) {}

  // The files under the folder `path` (opened as `fd`, which this closes), their names under
  // `prefix`.
  void folder(int fd, const std::string& path, const std::string& prefix, const Identity& id) {
    // Held until the subfolders are done, since they are opened relative to it: a deep walk keeps
    // one descriptor open per level.
    const Held dir(fd);
    std::vector<std::string> names;
    if (!platform::list_folder(dir.get(), names)) {
      out_.files.push_back({path, prefix, common::files::reason(errno)});
      return;
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name[0] == '.'; }),
                names.end());
    // Compared byte by byte, so that the order is the same on each run: "B.wav" comes before
    // "a.wav".
    std::sort(names.begin(), names.end());
    walking_.push_back(id);
    for (const std::string& name : names) {
      std::string full;
      // Under the operand "." the paths are "sfx/hit.wav", not "./sfx/hit.wav".
      if (path != ".") {
        full = path;
        if (!path.ends_with('/')) full += '/';
      }
      full += name;
      platform::FileStatus st;
      if (!platform::status_in(dir.get(), name, st)) {
        // A dangling link, or a name gone since it was listed: reading it says which.
        out_.files.push_back({full, prefix + name_of(name), ""});
        continue;
      }
      if (st.type == platform::FileType::regular) {
        out_.files.push_back({full, prefix + name_of(name), ""});
      } else if (st.type == platform::FileType::directory) {
        const Identity child = st.id;
        if (std::find(outside_.begin(), outside_.end(), child) != outside_.end()) continue;
        if (std::find(walking_.begin(), walking_.end(), child) != walking_.end()) {
          out_.skipped.push_back(common::text::printable(full) +
                                 ": a link to a folder it lies in: not followed");
          continue;
        }
        const int sub = platform::open_folder_in(dir.get(), name);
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
    // Only ancestors stay recorded, so a folder reached by two links side by side is walked twice.
    walking_.pop_back();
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
    platform::FileStatus st;
    // "-" is tested first, so that it is not looked up as a file of that name.
    if (operand == "-" || !platform::status_of(operand, st) ||
        st.type != platform::FileType::directory) {
      out.files.push_back({operand, name_of(operand), ""});
      continue;
    }
    const Identity id = st.id;
    if (std::find(outside.begin(), outside.end(), id) != outside.end()) continue;
    const int fd = platform::open_folder(operand);
    if (fd < 0) {
      out.files.push_back({operand, "", common::files::reason(errno)});
      continue;
    }
    Walker(out, outside).folder(fd, operand, "", id);
  }
  return out;
}

}  // namespace adptool
