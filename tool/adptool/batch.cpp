/*
 * Turns source paths into coded-file names and spreads the coding over worker threads. jobs_into
 * builds on name_of to pair each source with its output, and gives up on the whole batch at the
 * first clash of names. run_jobs knows jobs only by index, so the caller's callbacks must map that
 * index back to a Job. Its workers share two atomic counters, one handing out indices and one
 * counting failures.
 */
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include "text.h"

namespace adptool {

namespace fs = std::filesystem;

std::string name_of(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  // Only the last extension goes: "a/song.tar.gz" gives "song.tar", and ".flac" stays whole.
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
  const fs::file_status status = fs::status(dir, e);
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    why = "-o names a folder, and " + adp::text::printable(dir) +
          " is not one: to write one coded file, give it as TAG: adptool encode SRC TAG";
    return false;
  }
  std::string bare = dir;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (bare.ends_with(".dat")) {
    why = "-o names a folder, not a coded file: to write " + adp::text::printable(bare) +
          ", give it as TAG: adptool encode SRC " + adp::text::printable(bare);
    return false;
  }
  return true;
}

std::vector<Job> jobs_into(const std::string& dir, std::span<const std::string> sources,
                           std::string& clash) {
  std::vector<Job> jobs;
  // Points into `sources`, so a clash can name the earlier path as it was typed.
  std::map<std::string, const std::string*> seen;
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  for (const std::string& source : sources) {
    const std::string name = name_of(source);
    const auto [at, fresh] = seen.emplace(name, &source);
    if (!fresh) {
      clash = adp::text::printable(*at->second) + " and " + adp::text::printable(source) +
              " would both be coded into " + adp::text::printable(folder + name) + ".dat";
      return {};
    }
    jobs.push_back({source, folder + name + ".dat"});
  }
  return jobs;
}

std::size_t run_jobs(std::size_t jobs, unsigned threads, const Work& work,
                     const std::function<void(std::size_t job, const std::string&)>& failed) {
  // With 3 jobs and 8 threads, 3 workers get 2 threads each and 2 stay unused; no jobs still gives
  // one worker, which finds nothing to do.
  const auto workers =
      static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max(threads, 1u)));
  // Threads beyond one per file go to the files themselves.
  const unsigned each = std::max(threads / workers, 1u);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  auto worker = [&] {
    // fetch_add gives each index to one worker only, so no job runs twice.
    for (std::size_t job; (job = next.fetch_add(1)) < jobs;) {
      std::optional<std::string> why;
      try {
        why = work(job, each);
      } catch (const std::bad_alloc&) {
        why = "out of memory";
      }
      if (why) {
        ++failures;
        // Called on the worker's own thread, perhaps by several at once, so `failed` must bear
        // concurrent calls.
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
  // The calling thread works too, so every job is taken even if no other thread could start.
  worker();
  // Joins the workers; the count is final only after this.
  others.clear();
  return failures;
}

}  // namespace adptool
