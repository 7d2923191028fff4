// Signals at random moments of whole-program runs: a batch of adptool on 16 workers, and the
// end of an adpenc run, around its rename; and at a known moment, through the programs' test
// hook: a batch of 40 with its report, every file open. Only what must hold whenever the signal
// comes is checked: no temporary file is left, each coded file is whole (new) or as it was (old),
// and no error is printed because of the clean-up. The moments are fractions of a measured run, so
// the machine's speed decides only where they fall.
#include "signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "launch.h"
#include "programs.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace programs;
using Clock = std::chrono::steady_clock;

const std::string kOlder = "older coded file";

// sI.wav, or sI.dat with the extension given.
std::string name_of(int i, const char* extension) {
  std::string name = "s";
  name += std::to_string(i);
  name += extension;
  return name;
}

class Interrupts : public programs::Folder {
 protected:
  // Every name in a folder, hidden ones included, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs `args` to its end, or sends `sig` after `delay`; how it ended.
  launch::Ended run(const std::vector<std::string>& args, Clock::duration delay, int sig) {
    const pid_t pid = launch::clean(args, dir_.string(), (dir_ / "run.out").string(),
                                    (dir_ / "run.err").string());
    EXPECT_GT(pid, 0);
    if (sig != 0) {
      std::this_thread::sleep_for(delay);
      ::kill(pid, sig);
    }
    return launch::wait_for(pid);
  }

  std::string out() const { return slurp(dir_ / "run.out"); }
  std::string err() const { return slurp(dir_ / "run.err"); }
};

TEST_F(Interrupts, ABatchLeavesWholeFilesAndNoTemporaryFile) {
  constexpr int kSources = 48;
  std::vector<std::string> sources;
  for (int i = 0; i < kSources; ++i) sources.push_back(name_of(i, ".wav"));
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search ? "searched" : "--search 0");
    // Longer sources where they are only streamed, so that the run is more than its start.
    const std::size_t length = search ? 20'000 : 400'000;
    for (int i = 0; i < kSources; ++i) {
      const auto n = length + length / 10 * static_cast<std::size_t>(i);
      spit(dir_ / sources[static_cast<std::size_t>(i)],
           fixtures::plain_wav(fixtures::song(n, static_cast<std::uint32_t>(i))));
    }
    std::vector<std::string> args = {kTool, "encode", "-j", "16", "-o", "o"};
    if (!search) args.insert(args.end(), {"--search", "0"});
    args.insert(args.end(), sources.begin(), sources.end());
    const Clock::time_point start = Clock::now();
    const launch::Ended whole = run(args, {}, 0);
    const Clock::duration took = Clock::now() - start;
    ASSERT_EQ(whole.status, 0) << err();
    fs::rename(dir_ / "o", dir_ / "want");

    std::mt19937 rng(search ? 1601 : 1602);
    int stopped = 0, stray = 0, fresh = 0, kept = 0;
    for (int trial = 0; trial < 20; ++trial) {
      fs::create_directory(dir_ / "o");
      // An older coded file under every other name.
      for (int i = 0; i < kSources; i += 2) spit(dir_ / "o" / name_of(i, ".dat"), kOlder);
      const auto delay = std::chrono::duration_cast<Clock::duration>(
          took * std::uniform_real_distribution<double>(0.0, 1.1)(rng));
      SCOPED_TRACE(::testing::Message() << "trial " << trial << ", SIGINT after "
                                        << std::chrono::duration<double>(delay).count() << " s");
      const launch::Ended e = run(args, delay, SIGINT);
      EXPECT_TRUE(e.signal == SIGINT || (e.signal == 0 && e.status == 0))
          << e.status << " " << e.signal;
      stopped += e.signal == SIGINT;
      EXPECT_EQ(err(), "");
      for (const std::string& name : names(dir_ / "o")) {
        SCOPED_TRACE(name);
        // The folder's record holds each run's own prints of the files; not a coded file.
        if (name == ".adptool-record") continue;
        const std::string bytes = slurp(dir_ / "o" / name);
        if (!fs::exists(dir_ / "want" / name)) {
          ++stray;
          ADD_FAILURE() << "left behind";
        } else if (bytes == slurp(dir_ / "want" / name)) {
          ++fresh;
        } else {
          ++kept;
          EXPECT_EQ(bytes, kOlder);
          const int index = std::stoi(name.substr(1));
          EXPECT_EQ(index % 2, 0) << "a new file that is not whole";
        }
      }
      // The older files are all there, old or new.
      for (int i = 0; i < kSources; i += 2)
        EXPECT_TRUE(fs::exists(dir_ / "o" / name_of(i, ".dat")));
      fs::remove_all(dir_ / "o");
    }
    std::printf(
        "%s: a whole run %.3f s; 20 SIGINTs, %d stopped the run; %d stray files, %d "
        "new files whole, %d older files kept\n",
        search ? "searched" : "--search 0", std::chrono::duration<double>(took).count(), stopped,
        stray, fresh, kept);
    fs::remove_all(dir_ / "want");
  }
}

// SIGTERM, SIGHUP and SIGINT by turns, swept from half a measured adpenc run to half as long
// again, so that whatever a run's spread, some come in its last tenth, around its rename: the
// older coded file, or the whole new one, and never the temporary file beside it.
TEST_F(Interrupts, TheEndOfAnAdpencRunLeavesNoTemporaryFile) {
  // As long as adpenc codes, all threads at work; a sparse file, so that the run is the
  // coding's.
  spit(dir_ / "src.wav", "");
  ASSERT_EQ(::truncate((dir_ / "src.wav").c_str(), 209'715'200), 0);
  const std::vector<std::string> args = {kEncoder, "src.wav", "out"};
  std::vector<Clock::duration> runs;
  for (int i = 0; i < 5; ++i) {  // the middle one of five
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(run(args, {}, 0).status, 0) << out();
    runs.push_back(Clock::now() - start);
  }
  std::sort(runs.begin(), runs.end());
  const Clock::duration took = runs[2];
  fs::rename(dir_ / "out.dat", dir_ / "want");
  const std::string want = slurp(dir_ / "want");
  constexpr int kSteps = 60;
  const int sigs[] = {SIGTERM, SIGHUP, SIGINT};
  int stopped = 0, stray = 0, fresh = 0, kept = 0;
  for (int step = 0; step < kSteps; ++step) {
    spit(dir_ / "out.dat", kOlder);
    const auto delay =
        std::chrono::duration_cast<Clock::duration>(took * (0.5 + 1.0 * step / kSteps));
    const int sig = sigs[step % 3];
    SCOPED_TRACE(::testing::Message() << "signal " << sig << " after "
                                      << std::chrono::duration<double>(delay).count() << " s");
    const launch::Ended e = run(args, delay, sig);
    EXPECT_TRUE(e.signal == sig || (e.signal == 0 && e.status == 0)) << e.status << " " << e.signal;
    stopped += e.signal == sig;
    EXPECT_EQ(out(), "");
    const std::vector<std::string> left = names(dir_);
    const std::vector<std::string> expected = {"out.dat", "run.err", "run.out", "src.wav", "want"};
    if (left != expected) {
      ++stray;
      ADD_FAILURE() << "left: " << ::testing::PrintToString(left);
    }
    const std::string bytes = slurp(dir_ / "out.dat");
    if (bytes == want) {
      ++fresh;
    } else {
      ++kept;
      EXPECT_EQ(bytes, kOlder);
    }
  }
  std::printf(
      "adpenc: a whole run %.3f s; %d signals from half of it to 1.5 times it, %d stopped it; %d "
      "stray files, %d new files whole, %d older kept\n",
      std::chrono::duration<double>(took).count(), kSteps, stopped, stray, fresh, kept);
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
  ASSERT_EQ(run({kEncoder, "big.wav", "big"}, {}, 0).status, 0) << out();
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
