// Programs started for signal tests: with every signal at its default and none blocked, since a
// background job of a non-interactive shell (or a test runner) may pass SIGINT on ignored, and
// an ignored SIGINT tests nothing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace launch {

// This process's environment with `set` ("NAME=value") in place of any of the same names: for a
// child's, so that the test's own environment, which other threads may read, never changes.
inline std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || s.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Null-terminated pointers to `words`, for exec.
inline std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Starts `args` (the program first) in `dir`, standard input from /dev/null and its output into
// the files `out` and `err`, with `env` ("NAME=value") added to its environment; the pid, or -1.
inline pid_t clean(const std::vector<std::string>& args, const std::string& dir,
                   const std::string& out, const std::string& err,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> words = args;
  const std::vector<char*> argv = pointers(words);
  std::vector<std::string> entries = environment_with(env);
  const std::vector<char*> envp = pointers(entries);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// How a program ended: its exit status, or the signal that ended it.
struct Ended {
  int status = -1;
  int signal = 0;
};

inline Ended wait_for(pid_t pid) {
  int raw = 0;
  Ended e;
  if (::waitpid(pid, &raw, 0) != pid) return e;
  if (WIFEXITED(raw)) e.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) e.signal = WTERMSIG(raw);
  return e;
}

}  // namespace launch
