// Signals at known steps of whole-program runs, each reached through the programs' test hooks
// however fast the machine: a byte of a source's reading (ADP_TEST_STOP_AFTER,
// ADP_TEST_STOP_READERS) or a step of putting a coded file in place (ADP_TEST_STOP_AT). The program
// stops itself there; the test checks on the disk that the step is the one meant, sends the signal
// and lets the program go on. Then what must hold wherever a signal comes: no temporary file is
// left, each coded file is whole (new) or as it was (old), and no error is printed because of the
// clean-up.
#include "signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "launch.h"
#include "programs.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace programs;

const std::string kOlder = "older coded file";

// sI.wav, or sI.dat with the extension given.
std::string name_of(int i, const char* extension) {
  std::string name = "s";
  name += std::to_string(i);
  name += extension;
  return name;
}

// The final name of a temporary file (".NAME.XXXXXX"), or "" for any other name.
std::string final_of_temporary(const std::string& name) {
  if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return "";
  return name.substr(1, name.size() - 8);
}

// What a hook's stop is meant to show on the disk before the signal comes.
enum class Step {
  reading,    // a source being read: coded bytes on their way (where they are written as read)
  commit,     // a coded file whole as its temporary file, not yet renamed
  committed,  // a coded file just renamed into place
};

struct Window {
  const char* what;
  std::vector<std::string> hook;  // the test hook's environment
  Step step;
  // Coded files in place by the stop, at least: those that passed a rename before the stop. (Of
  // those that reached "commit" before the stop, some may not have renamed yet.)
  std::size_t placed;
};

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

class Interrupts : public programs::Folder {
 protected:
  // Every name in a folder, hidden ones included, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Starts `args` with `env` added to its environment.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const pid_t pid = launch::clean(args, dir_.string(), (dir_ / "run.out").string(),
                                    (dir_ / "run.err").string(), env);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Whether the program has stopped itself (the hook), rather than ended.
  static bool stopped(pid_t pid) {
    int raw = 0;
    return ::waitpid(pid, &raw, WUNTRACED) == pid && WIFSTOPPED(raw);
  }

  // Sends `sig` to the held program, lets it go on, and waits for its end.
  static launch::Ended signal_and_go_on(pid_t pid, int sig) {
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    return launch::wait_for(pid);
  }

  std::string out() const { return slurp(dir_ / "run.out"); }
  std::string err() const { return slurp(dir_ / "run.err"); }
};

// A batch of 48 on 16 workers, an older coded file under every other name, held while a source
// is read, with a coded file whole before its rename (the first, and one in the middle), and
// just after a rename (one in the middle, and the last): the files in place by then stay whole,
// the others are as they were, and no temporary file is left.
TEST_F(Interrupts, ABatchLeavesWholeFilesAndNoTemporaryFile) {
  constexpr int kSources = 48;
  std::vector<std::string> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(name_of(i, ".wav"));
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search ? "searched" : "--search 0");
    // Longer sources where they are only streamed, so that a stop while reading finds coded
    // bytes on their way.
    const std::size_t length = search ? 20'000 : 400'000;
    for (int i = 0; i < kSources; ++i) {
      const auto n = length + length / 10 * static_cast<std::size_t>(i);
      spit(dir_ / sources[static_cast<std::size_t>(i)],
           fixtures::plain_wav(fixtures::song(n, static_cast<std::uint32_t>(i))));
    }
    std::vector<std::string> args = {kTool, "encode", "-j", "16", "-o", "o"};
    if (!search) args.insert(args.end(), {"--search", "0"});
    args.insert(args.end(), sources.begin(), sources.end());
    ASSERT_EQ(launch::wait_for(start(args)).status, 0) << err();
    std::map<std::string, std::string> want;
    for (int i = 0; i < kSources; ++i) {
      const std::string name = name_of(i, ".dat");
      want[name] = slurp(dir_ / "o" / name);
    }
    fs::remove_all(dir_ / "o");

    // Half of the shortest source in, or 0.8 MB of the streamed ones.
    const std::string byte = search ? "20000" : "800000";
    const Window windows[] = {
        {"a source being read", {"ADP_TEST_STOP_AFTER=" + byte}, Step::reading, 0},
        {"the first coded file whole", {"ADP_TEST_STOP_AT=commit:1"}, Step::commit, 0},
        {"the 24th coded file whole", {"ADP_TEST_STOP_AT=commit:24"}, Step::commit, 0},
        {"just after the 24th rename", {"ADP_TEST_STOP_AT=committed:24"}, Step::committed, 24},
        {"just after the last rename", {"ADP_TEST_STOP_AT=committed:48"}, Step::committed, 48},
    };
    std::size_t turn = 0;
    for (const Window& w : windows) {
      const int sig = kSignals[turn++ % std::size(kSignals)];
      SCOPED_TRACE(::testing::Message() << w.what << ", signal " << sig);
      fs::create_directory(dir_ / "o");
      for (int i = 0; i < kSources; i += 2) spit(dir_ / "o" / name_of(i, ".dat"), kOlder);
      const pid_t pid = start(args, w.hook);
      ASSERT_TRUE(stopped(pid)) << "the run ended before the hook held it: " << err();

      // The window, as the disk shows it.
      std::vector<std::string> placed;
      std::size_t temporary = 0, wholeTemporary = 0;
      for (const std::string& name : names(dir_ / "o")) {
        const std::string final = final_of_temporary(name);
        if (!final.empty()) {
          ++temporary;
          wholeTemporary += want.contains(final) && slurp(dir_ / "o" / name) == want[final];
        } else if (want.contains(name) && slurp(dir_ / "o" / name) == want[name]) {
          placed.push_back(name);
        }
      }
      EXPECT_GE(placed.size(), w.placed);
      if (w.step == Step::reading && !search) {
        EXPECT_GT(temporary, 0u);
      }
      if (w.step == Step::commit) {
        EXPECT_GT(wholeTemporary, 0u);
      }

      const launch::Ended e = signal_and_go_on(pid, sig);
      EXPECT_EQ(e.signal, sig) << e.status;
      EXPECT_EQ(err(), "");
      std::size_t fresh = 0, kept = 0;
      for (const std::string& name : names(dir_ / "o")) {
        SCOPED_TRACE(name);
        const std::string bytes = slurp(dir_ / "o" / name);
        if (!want.contains(name)) {
          ADD_FAILURE() << "left behind";
        } else if (bytes == want[name]) {
          ++fresh;
        } else {
          ++kept;
          EXPECT_EQ(bytes, kOlder);
          EXPECT_EQ(std::stoi(name.substr(1)) % 2, 0) << "a new file that is not whole";
        }
      }
      for (const std::string& name : placed) EXPECT_EQ(slurp(dir_ / "o" / name), want[name]);
      // The older files are all there, old or new.
      for (int i = 0; i < kSources; i += 2) {
        EXPECT_TRUE(fs::exists(dir_ / "o" / name_of(i, ".dat")));
      }
      std::printf(
          "%s, %s, signal %d: %zu in place and %zu temporary at the stop (%zu whole); "
          "after, %zu new whole, %zu older kept\n",
          search ? "searched" : "--search 0", w.what, sig, placed.size(), temporary, wholeTemporary,
          fresh, kept);
      fs::remove_all(dir_ / "o");
    }
  }
}

// adpenc held halfway through a 200 MB source on all its threads, with the coded file whole
// before its rename, and just after the rename, under each signal: the older coded file, or the
// whole new one, and never the temporary file beside it. A signal after the rename still ends
// the process, the new file in place.
TEST_F(Interrupts, AnAdpencRunLeavesTheOlderOrTheNewFileAndNoTemporaryFile) {
  // A sparse file, so that the run is the coding's.
  spit(dir_ / "src.wav", "");
  ASSERT_EQ(::truncate((dir_ / "src.wav").c_str(), 209'715'200), 0);
  const std::vector<std::string> args = {kEncoder, "src.wav", "out"};
  ASSERT_EQ(launch::wait_for(start(args)).status, 0) << out();
  fs::rename(dir_ / "out.dat", dir_ / "want");
  const std::string want = slurp(dir_ / "want");
  const Window windows[] = {
      {"halfway through the source", {"ADP_TEST_STOP_AFTER=100000000"}, Step::reading, 0},
      {"the coded file whole", {"ADP_TEST_STOP_AT=commit"}, Step::commit, 0},
      {"just after the rename", {"ADP_TEST_STOP_AT=committed"}, Step::committed, 1},
  };
  for (const Window& w : windows) {
    for (const int sig : kSignals) {
      SCOPED_TRACE(::testing::Message() << w.what << ", signal " << sig);
      spit(dir_ / "out.dat", kOlder);
      const pid_t pid = start(args, w.hook);
      ASSERT_TRUE(stopped(pid)) << "the run ended before the hook held it: " << out();
      std::string temporary;
      for (const std::string& name : names(dir_)) {
        if (final_of_temporary(name) == "out.dat") temporary = name;
      }
      const std::string atStop = slurp(dir_ / "out.dat");
      if (w.step == Step::committed) {
        EXPECT_EQ(temporary, "");
        EXPECT_TRUE(atStop == want);
      } else {
        ASSERT_NE(temporary, "");
        EXPECT_EQ(atStop, kOlder);
        if (w.step == Step::commit) {
          EXPECT_TRUE(slurp(dir_ / temporary) == want);
        }
      }
      const launch::Ended e = signal_and_go_on(pid, sig);
      EXPECT_EQ(e.signal, sig) << e.status;
      EXPECT_EQ(out(), "");
      const std::vector<std::string> expected = {"out.dat", "run.err", "run.out", "src.wav",
                                                 "want"};
      EXPECT_EQ(names(dir_), expected);
      const bool fresh = slurp(dir_ / "out.dat") == want;
      EXPECT_EQ(fresh, w.step == Step::committed);
      if (!fresh) {
        EXPECT_EQ(slurp(dir_ / "out.dat"), kOlder);
      }
      std::printf("adpenc, %s, signal %d: %s at the stop; after, the %s file\n", w.what, sig,
                  temporary.empty() ? "no temporary file" : "a temporary file",
                  fresh ? "new" : "older");
    }
  }
}

// Every source of a batch of 40 on 40 workers held at the same byte of its reading (the test
// hook), its coded file and the report's three sounds all being written: far more temporary
// files than any fixed number of records would hold. Each signal that ends the run removes them
// all.
TEST_F(Interrupts, EveryTemporaryFileOfABatchWithItsReportGoesWithTheSignal) {
  constexpr int kSources = 40;
  std::vector<std::string> args = {kTool, "encode", "-q", "--search", "0",
                                   "-j",  "40",     "-o", "o",        "--report"};
  for (int i = 0; i < kSources; ++i) {
    args.push_back(name_of(i, ".wav"));
    // 1 MB of samples: past the coded file's first buffer (512 KiB of samples) by the stop.
    spit(dir_ / args.back(),
         fixtures::plain_wav(fixtures::song(500'000, static_cast<std::uint32_t>(i))));
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::testing::Message() << "signal " << sig);
    const pid_t pid =
        launch::clean(args, dir_.string(), (dir_ / "run.out").string(), (dir_ / "run.err").string(),
                      {"ADP_TEST_STOP_AFTER=900000", "ADP_TEST_STOP_READERS=40"});
    ASSERT_GT(pid, 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(raw)) << "the run ended before the hook held it: " << err();
    // The signal lands while every file is open.
    std::size_t coded = 0, sounds = 0;
    for (const std::string& name : names(dir_ / "o")) coded += name.starts_with(".s");
    for (const std::string& name : names(dir_ / "o" / "report")) sounds += name.starts_with(".s");
    EXPECT_EQ(coded, std::size_t{kSources});
    EXPECT_EQ(sounds, std::size_t{3 * kSources});
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    const launch::Ended e = launch::wait_for(pid);
    EXPECT_EQ(e.signal, sig) << e.status;
    EXPECT_EQ(err(), "");
    EXPECT_EQ(names(dir_ / "o"), std::vector<std::string>{"report"});
    EXPECT_EQ(names(dir_ / "o" / "report"), std::vector<std::string>{});
    std::printf("signal %d: %zu temporary coded files and %zu sounds open, %zu names left\n", sig,
                coded, sounds, names(dir_ / "o").size() - 1 + names(dir_ / "o" / "report").size());
    fs::remove_all(dir_ / "o");
  }
}

// Where the folder takes no temporary file, an older output that may be written is written in
// place: a signal then leaves it as it was, or emptied once its bytes are going, never cut
// short with a header that claims the whole. The programs run as nobody in a folder of root's,
// which root itself could write; each is held by the test hook partway through its source.
TEST_F(Interrupts, ASignalEmptiesAFileWrittenInPlace) {
  constexpr uid_t kNobody = 65534;
  const std::string setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !fs::exists(setpriv)) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // 4 MB of samples, coded on one thread: written in order as the source is read.
  spit(dir_ / "big.wav", fixtures::plain_wav(fixtures::song(2'000'000, 2501)));
  ASSERT_EQ(launch::wait_for(start({kEncoder, "big.wav", "big"})).status, 0) << out();
  fs::create_directory(dir_ / "rof");  // root's, 0755: nobody may not write it
  struct Case {
    std::vector<std::string> args;  // as nobody, in the folder
    std::string output;
    const char* stopAt;  // bytes into the source
    bool writing;        // whether the output's old bytes are going by then
  };
  const Case cases[] = {
      // -f: the older file is not one decode wrote.
      {{kTool, "decode", "-f", "big.dat", "rof/big.wav"}, "rof/big.wav", "300000", true},
      {{kEncoder, "big.wav", "rof/big"}, "rof/big.dat", "3000000", true},
      // adptool encode holds the codes until the source has been read.
      {{kTool, "encode", "--search", "0", "big.wav", "rof/big"}, "rof/big.dat", "3000000", false},
  };
  for (const Case& c : cases) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(::testing::Message() << c.args[1] << " " << c.output << ", signal " << sig);
      const fs::path output = dir_ / c.output;
      spit(output, kOlder);
      ASSERT_EQ(::chown(output.c_str(), kNobody, kNobody), 0);
      std::vector<std::string> args = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const pid_t pid = launch::clean(
          args, dir_.string(), (dir_ / "run.out").string(), (dir_ / "run.err").string(),
          {std::string("ADP_TEST_STOP_AFTER=") + c.stopAt, "ADPENC_THREADS=1"});
      ASSERT_GT(pid, 0);
      int raw = 0;
      ASSERT_EQ(::waitpid(pid, &raw, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(raw)) << "the run ended before the hook held it: " << err();
      const std::string held = slurp(output);
      if (c.writing) {
        EXPECT_NE(held, kOlder) << "the signal came before the file was written";
        EXPECT_GT(held.size(), kOlder.size());
      } else {
        EXPECT_EQ(held, kOlder);
      }
      ::kill(pid, sig);
      ::kill(pid, SIGCONT);
      const launch::Ended e = launch::wait_for(pid);
      EXPECT_EQ(e.signal, sig) << e.status << " " << err();
      EXPECT_EQ(slurp(output), c.writing ? "" : kOlder);
      EXPECT_EQ(names(dir_ / "rof"), std::vector<std::string>{output.filename()});
      std::printf("%s %s, signal %d: %zu bytes at the stop, %zu after\n",
                  fs::path(c.args[0]).filename().c_str(), c.args[1].c_str(), sig, held.size(),
                  slurp(output).size());
      fs::remove(output);
    }
  }
}

}  // namespace
