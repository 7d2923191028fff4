/*
 * Plans and runs the coding of many sources into one folder. jobs_of turns the operands into jobs
 * and refuses clashing names; make_output_dir and then make_job_dirs create the folders, in that
 * order since each creates just the last part of a path; run_jobs shares the jobs among worker
 * threads. The folder functions report what they created, so that remove_if_empty can take back
 * those folders and leave alone ones that were there before. Folder failures come back as false
 * with `why`, while a job's failure goes to `failed` and is counted.
 */
#include "adptool/batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include "adptool/cli.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"

namespace adptool {

namespace fs = std::filesystem;

std::string name_of(const std::string& path) {
  // Trailing slashes go first, or "a/song/" would give an empty name. Only the last extension is
  // dropped: "song.tar.gz" gives "song.tar". "/" gives "".
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // A leading dot starts a hidden file's name, not an extension.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

std::string coded_name(const std::string& tag) {
  return tag == "-" || tag.ends_with(".dat") ? tag : tag + ".dat";
}

bool is_folder_name(const std::string& dir, std::string& why) {
  std::error_code e;
  // The error code keeps this from throwing. A path whose status cannot be read counts as neither
  // a folder nor existing, and goes on to the test of its name. An existing folder is accepted
  // even if it is called "x.dat".
  const fs::file_status status = fs::status(dir, e);
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    why = "-o names a folder, and " + common::text::printable(dir) +
          " is not one: to write one coded file, give it as TAG: adptool encode SRC TAG";
    return false;
  }
  std::string bare = dir;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (bare.ends_with(".dat")) {
    why = "-o names a folder, not a coded file: to write " + common::text::printable(bare) +
          ", give it as TAG: adptool encode SRC " + common::text::printable(bare);
    return false;
  }
  return true;
}

std::vector<Job> jobs_into(const std::string& dir, std::span<const Source> sources,
                           std::vector<std::string>& clashes) {
  std::vector<Job> jobs;
  // Points at the first source to claim each name; the pointers refer into `sources`, which
  // outlives the map. A third source of that name is again reported against the first.
  std::map<std::string, const std::string*> seen;
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  for (const Source& source : sources) {
    jobs.push_back({source.path, folder + source.name + ".dat", source.name, source.problem});
    // A source that cannot be read stays in the list so that its problem can be reported, but it
    // writes no file and so cannot clash.
    if (!source.problem.empty()) continue;
    const auto [at, fresh] = seen.emplace(source.name, &source.path);
    if (!fresh) {
      clashes.push_back(common::text::printable(*at->second) + " and " +
                        common::text::printable(source.path) + " would both be coded into " +
                        common::text::printable(folder + source.name) + ".dat");
    }
  }
  if (!clashes.empty()) return {};
  return jobs;
}

std::vector<Job> jobs_of(const Args& args, const std::string& dir) {
  // The output folder's identity, if it exists already, is handed to the walk so that coded files
  // from an earlier run are not taken as sources.
  std::vector<common::platform::FileId> outside;
  common::platform::FileStatus st;
  if (common::platform::status_of(dir, st)) outside.push_back(st.id);
  const Sources sources = sources_of(args.operands, outside);
  if (!args.has("-q")) {
    for (const std::string& line : sources.skipped) error(line);
  }
  std::vector<std::string> clashes;
  std::vector<Job> jobs = jobs_into(dir, sources.files, clashes);
  if (!clashes.empty()) {
    // All but the last clash are printed here; the last travels in the exception, which ends the
    // command as a usage error.
    for (std::size_t i = 0; i + 1 < clashes.size(); ++i) error(clashes[i]);
    throw UsageError{clashes.back(), args.command};
  }
  return jobs;
}

namespace {

// False, with `why` naming the part refused, where `path` goes through a symbolic link that
// someone else could have planted (common::files::Folder); other failures are left to the caller,
// in its own words.
bool no_planted_link(const std::string& path, std::string& why) {
  int err = 0;
  std::string where;
  if (common::files::Folder::open(nullptr, path, false, false, err, where) ||
      err != common::files::kForeignLink) {
    return true;
  }
  while (where.size() > 1 && where.ends_with('/')) where.pop_back();
  why = common::text::printable(where) + ": " + common::files::reason(err);
  return false;
}

bool is_folder(const std::string& path) {
  common::platform::FileStatus st;
  return common::platform::status_of(path, st) && st.type == common::platform::FileType::directory;
}

}  // namespace

bool make_output_dir(const std::string& dir, bool& made, std::string& why) {
  made = false;
  // The way to the folder first, so that nothing is made beyond a planted link.
  std::string parent = dir;
  while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  // The slash is kept so that "/out" gives "/" and not an empty path; "a/b/out/" gives "a/b/", and
  // a bare "out" gives ".".
  parent = slash == std::string::npos ? "." : parent.substr(0, slash + 1);
  if (!no_planted_link(parent, why)) return false;
  // Creating first and asking afterwards means `made` is true only if this call created the
  // folder.
  if (common::platform::make_folder(dir)) {
    made = true;
    return true;
  }
  // Saved at once, since the calls below may change errno.
  const int e = errno;
  if (e == EEXIST && is_folder(dir)) {
    // The earlier check stopped at the parent, so an existing folder must be checked itself.
    return no_planted_link(dir, why);
  }
  why = common::text::printable(dir) + ": " + common::files::reason(e);
  if (e == ENOENT) why += " (-o makes its last folder only, as mkdir does)";
  return false;
}

bool make_job_dirs(const std::string& dir, std::span<const Job> jobs,
                   std::vector<std::string>& made, std::string& why) {
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  std::vector<std::string> wanted;
  for (const Job& job : jobs) {
    if (!job.problem.empty()) continue;
    // Each folder of the name, parents first.
    for (std::size_t slash = job.name.find('/'); slash != std::string::npos;
         slash = job.name.find('/', slash + 1)) {
      // "sfx/ui/hit" adds "sfx" and "sfx/ui"; the last part is the file and gets no folder.
      wanted.push_back(folder + job.name.substr(0, slash));
    }
  }
  // Sorting puts a folder before those inside it, since a prefix sorts first, and brings
  // duplicates together for unique. A failure midway leaves in `made` the folders created so far,
  // for the caller to remove.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Parents first, each walked once it is there: no folder is made beyond a planted link.
  for (const std::string& d : wanted) {
    if (common::platform::make_folder(d)) {
      made.push_back(d);
      continue;
    }
    const int e = errno;
    if (e == EEXIST && is_folder(d)) {
      if (!no_planted_link(d, why)) return false;
      continue;
    }
    why = common::text::printable(d) + ": " +
          (e == EEXIST ? "not a folder" : common::files::reason(e));
    return false;
  }
  return true;
}

void remove_if_empty(std::span<const std::string> made) {
  // Backwards, because "sfx" cannot be empty until "sfx/ui" is gone.
  for (auto d = made.rbegin(); d != made.rend(); ++d) common::platform::remove_folder(*d);
}

std::size_t run_jobs(std::size_t jobs, unsigned threads, const Work& work,
                     const std::function<void(std::size_t job, const std::string&)>& failed) {
  // 3 jobs on 8 threads give 3 workers with 2 threads each, the remainder unused; 10 jobs on 4
  // threads give 4 workers with 1 each. Zero jobs or zero threads still give one worker, the
  // caller.
  const auto workers =
      static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max(threads, 1u)));
  // Threads beyond one per file go to the files themselves.
  const unsigned each = std::max(threads / workers, 1u);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  auto worker = [&] {
    // fetch_add gives each index to one worker, so a slow job does not hold up the rest.
    for (std::size_t job; (job = next.fetch_add(1)) < jobs;) {
      std::optional<std::string> why;
      try {
        why = work(job, each);
      } catch (const std::bad_alloc&) {
        why = "out of memory";
      }
      if (why) {
        ++failures;
        // Called on whichever worker ran the job, perhaps several at once and in no fixed order,
        // so `failed` must allow for that. Exceptions other than bad_alloc must not leave `work`:
        // on an added thread they would end the program.
        failed(job, *why);
      }
    }
  };
  std::vector<std::jthread> others;
  for (unsigned i = 1; i < workers; ++i) {
    try {
      others.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer workers, the same work
    }
  }
  worker();
  // Destroying the jthreads joins them, so the count is final when read and the locals that the
  // workers use by reference outlive them.
  others.clear();
  return failures;
}

}  // namespace adptool
