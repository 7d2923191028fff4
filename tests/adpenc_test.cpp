// Whole-program tests: the built adpenc, run by bash in a fresh temporary folder.
#include <adp/adpcm.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model.h"
#include "programs.h"
#include "signals.h"
#include "stall.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

using namespace programs;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  const std::string bytes = workdir::slurp(p);
  return {bytes.begin(), bytes.end()};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  workdir::spit(p, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

class Adpenc : public programs::Folder {
 protected:
  std::vector<std::string> dat_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".dat") names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(Adpenc, UsageTextForWrongArgumentCounts) {
  const std::string usage =
      "x:adpcm converter for 8bit mono pcm\n"
      "\tx <source file name> <tag name>\n"
      "\t output file name : <tag name>.snd\n";
  const char* argument_lists[] = {"", "a.wav", "a.wav b c d", "a.wav b c d e"};
  write_file(dir_ / "a.wav", signals::random_bytes(100, 1));
  for (const char* args : argument_lists) {
    SCOPED_TRACE(args);
    const Result r = script(std::string("exec -a x \"$ADPENC\" ") + args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dat_files().empty());
  }
}

TEST_F(Adpenc, CodedFileFromFileWithExtraArgumentAndFromPipe) {
  // Around the short-source boundaries the data no longer fills the file; 124 is the odd one.
  const std::size_t sizes[] = {0, 43, 44, 45, 48, 122, 123, 124, 125, 1000, 100'001};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto source = signals::random_bytes(size, static_cast<std::uint32_t>(size) + 3);
    write_file(dir_ / "src.wav", source);
    const Result r = script(
        "\"$ADPENC\" src.wav out && \"$ADPENC\" src.wav three ignored && "
        "cat src.wav | \"$ADPENC\" /dev/stdin piped");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto expected = model::model_file(source);
    EXPECT_EQ(read_file(dir_ / "out.dat"), expected);
    EXPECT_EQ(read_file(dir_ / "three.dat"), expected);
    EXPECT_EQ(read_file(dir_ / "piped.dat"), expected);
  }
}

TEST_F(Adpenc, RealLookingAudio) {
  auto source = std::vector<std::uint8_t>(44, 0);
  const auto data = signals::to_bytes(signals::music(300'000, 17));
  source.insert(source.end(), data.begin(), data.end());
  write_file(dir_ / "music.wav", source);
  ASSERT_EQ(script("\"$ADPENC\" music.wav music").status, 0);
  EXPECT_EQ(read_file(dir_ / "music.dat"), model::model_file(source));
}

TEST_F(Adpenc, BoundedMemoryUnderAnAddressSpaceLimit) {
  if (workdir::kAsan) {
    GTEST_SKIP() << "address space limits do not apply under the address sanitizer";
  }
  // 200 MB of data in a 40 MB address space (thread stacks included): streamed, not held.
  const Result r = script(
      "truncate -s 209715244 big.wav && (ulimit -v 40000; \"$ADPENC\" big.wav out); "
      "echo \"file $?\"; head -c 209715244 /dev/zero | (ulimit -v 40000; "
      "\"$ADPENC\" /dev/stdin piped); echo \"pipe $?\"");
  EXPECT_EQ(r.out, "file 0\npipe 0\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::uint8_t> silence(52'428'810);
  adp::encode(silence, {});
  EXPECT_EQ(read_file(dir_ / "out.dat"), silence);
  EXPECT_EQ(read_file(dir_ / "piped.dat"), silence);
}

TEST_F(Adpenc, LongTagAndReplacedFile) {
  write_file(dir_ / "src.wav", signals::random_bytes(1000, 4));
  // A tag far past 256 characters is fine when the file system takes it.
  std::string tag;
  for (int i = 0; i < 12; ++i) tag += "folder-number-" + std::to_string(i) + "-of-twelve/";
  tag += "out";
  ASSERT_GT(tag.size(), 300u);
  fs::create_directories(dir_ / fs::path(tag).parent_path());
  write_file(dir_ / (tag + ".dat"), signals::random_bytes(5000, 5));
  const Result r = script("\"$ADPENC\" src.wav " + tag);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir_ / (tag + ".dat")), model::model_file(read_file(dir_ / "src.wav")));
}

TEST_F(Adpenc, SourcesPastTheCap) {
  // Sparse files cost no disk. 4 GiB + 100 bytes would be 100 bytes if the length wrapped.
  const auto head = signals::random_bytes(1'000'000, 6);
  write_file(dir_ / "head.wav", head);
  const Result r = script(
      "truncate -s 4294967396 huge.wav && \"$ADPENC\" huge.wav huge && "
      "cp head.wav long.wav && truncate -s 209716200 long.wav && \"$ADPENC\" long.wav long && "
      "cat long.wav | \"$ADPENC\" /dev/stdin piped && "
      // A device that reports an end of 0 yet never ends is read as far as the cap, and one
      // that is empty gives the empty source's file.
      "\"$ADPENC\" /dev/zero zero && \"$ADPENC\" /dev/null null");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::uint8_t> silence(52'428'810);
  adp::encode(silence, {});
  EXPECT_EQ(read_file(dir_ / "huge.dat"), silence);
  EXPECT_EQ(read_file(dir_ / "zero.dat"), silence);
  EXPECT_EQ(read_file(dir_ / "null.dat"), std::vector<std::uint8_t>(10, 0));

  // 209,715,200 data bytes are coded: the random head, then zeros.
  std::vector<std::uint8_t> expected(52'428'810);
  adp::encode(expected, std::as_bytes(std::span(head)).subspan(44));
  EXPECT_EQ(read_file(dir_ / "long.dat"), expected);
  EXPECT_EQ(read_file(dir_ / "piped.dat"), expected);
}

// What a run that fails may not leave or touch: no coded file where there was none, an older
// coded file as it was, the source as it was when it is its own output; and no temporary file.
TEST_F(Adpenc, FailedRunsLeaveNoCodedFileAndTheOlderOneAsItWas) {
  write_file(dir_ / "src.wav", signals::random_bytes(100'000, 7));
  write_file(dir_ / "big.wav", signals::random_bytes(5'000'000, 8));  // coded on all threads
  const std::string longName(300, 'n');
  struct Case {
    const char* what;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {"missing source", "\"$ADPENC\" nosuch.wav out", "can't open nosuch.wav\n"},
      {"source is a folder", "mkdir f && \"$ADPENC\" f out; s=$?; rmdir f; exit $s",
       "can't read f\n"},
      {"tag in a missing folder", "\"$ADPENC\" src.wav nodir/out", "can't open nodir/out\n"},
      {"tag too long for the file system", "\"$ADPENC\" src.wav " + longName,
       "can't open " + longName + "\n"},
      // The coded file is 25 KB; the limit is 10 KB.
      {"file-size limit, signal ignored", "ulimit -f 10; trap '' XFSZ; \"$ADPENC\" src.wav out",
       "can't write out\n"},
      {"file-size limit, default signal", "ulimit -f 10; \"$ADPENC\" src.wav out",
       "can't write out\n"},
      {"file-size limit, all threads", "ulimit -f 100; \"$ADPENC\" big.wav out",
       "can't write out\n"},
      // The length of a stream is known only at its end: the limit is met after some writes.
      {"file-size limit met while a pipe is coded",
       "cat big.wav | (ulimit -f 300; \"$ADPENC\" /dev/stdin out)", "can't write out\n"},
      {"file-size limit, the source its own output",
       "cp big.wav own.dat && (ulimit -f 100; \"$ADPENC\" own.dat own); s=$?; "
       "cmp own.dat big.wav && echo unchanged; rm own.dat; exit $s",
       "can't write own\nunchanged\n"},
      {"file-size limit, the source its own output, one thread",
       "cp src.wav own.dat && (ulimit -f 10; \"$ADPENC\" own.dat own); s=$?; "
       "cmp own.dat src.wav && echo unchanged; rm own.dat; exit $s",
       "can't write own\nunchanged\n"},
  };
  for (const bool older : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (older ? ", over an older coded file" : ""));
      if (older) workdir::spit(dir_ / "out.dat", "older contents");
      const Result r = script(c.script);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      if (older) {
        EXPECT_EQ(workdir::slurp(dir_ / "out.dat"), "older contents");
        EXPECT_EQ(listing(), "big.wav\nout.dat\nsrc.wav\n");
      } else {
        EXPECT_EQ(listing(), "big.wav\nsrc.wav\n");
      }
    }
  }
}

bool ignored(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_IGN;
}

// From a pipe that stalls partway (the writer waits to open the FIFO "hold", which nothing
// opens), under each signal: the temporary file is there when the signal comes, some coded bytes
// may be in it, and the older coded file stays. The steps of a run from a regular file, before
// and after the rename, are tests/signals_test.cpp's, reached through the test hook.
TEST_F(Adpenc, SignalsDuringAWriteLeaveTheOlderCodedFile) {
  const auto source = signals::random_bytes(3'000'000, 9);
  write_file(dir_ / "src.wav", source);
  struct Signal {
    const char* name;
    int number;
  };
  const Signal list[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"PIPE", SIGPIPE}};
  constexpr std::uint32_t kSeed = 9;  // fixed, and traced: a failure replays
  std::mt19937 rng(kSeed);
  for (const Signal& sig : list) {
    // A signal ignored here is ignored by adpenc too, as it should be.
    if (ignored(sig.number)) continue;
    const std::string status = "status " + std::to_string(128 + sig.number) + "\n";
    workdir::spit(dir_ / "out.dat", "older contents");
    const std::size_t first = 200'000 + rng() % 2'800'000;
    SCOPED_TRACE(::testing::Message()
                 << "SIG" << sig.name << " after " << first << " bytes (seed " << kSeed << ")");
    const Result r = script("set -m; mkfifo f hold; { head -c " + std::to_string(first) +
                            " src.wav; cat hold; } >f & writer=$!\n"
                            "\"$ADPENC\" f out & pid=$!\n"
                            "until ls -A | grep -q '^[.]out[.]dat[.]'; do kill -0 $pid || break; "
                            "sleep 0.01; done\n"
                            "ls -A | grep -q '^[.]out[.]dat[.]' && echo 'temporary file'\n"
                            "kill -s " +
                            sig.name +
                            " $pid; wait $pid; echo \"status $?\"\n"
                            "kill -- -$writer; wait $writer; rm f hold");
    EXPECT_EQ(r.out, "temporary file\n" + status);
    EXPECT_EQ(workdir::slurp(dir_ / "out.dat"), "older contents");
    EXPECT_EQ(listing(), "out.dat\nsrc.wav\n");
  }
}

TEST_F(Adpenc, SourceThatShrinksWhileReadIsAReadError) {
  // 200 MB, sparse but for its last bytes, so that a run that read less than all of it shows.
  ASSERT_EQ(script("truncate -s 209715244 big.wav && printf 'the end' | "
                   "dd of=big.wav bs=1 seek=209715200 conv=notrunc status=none && "
                   "\"$ADPENC\" big.wav want && truncate -s 1000 short.wav && "
                   "\"$ADPENC\" short.wav short")
                .status,
            0);
  // Truncated at a random point: before it starts (a short source), while it reads (it cannot
  // read), or after; never a signal, never a file coded from part of the data, never a
  // temporary file left.
  constexpr std::uint32_t kSeed = 6;  // fixed, and traced: a failure replays
  std::mt19937 rng(kSeed);
  for (int i = 0; i < 6; ++i) {
    const std::string delay = "0.00" + std::to_string(rng() % 10);
    SCOPED_TRACE("truncated after " + delay + " s (seed " + std::to_string(kSeed) + ")");
    const Result r = script(
        "rm -f out.dat; cp --sparse=always big.wav src.wav; \"$ADPENC\" src.wav out & pid=$!; "
        "sleep " +
        delay +
        "; truncate -s 1000 src.wav; wait $pid; echo \"status $?\"; "
        "[ -e out.dat ] && { cmp -s out.dat want.dat && echo whole; cmp -s out.dat short.dat && "
        "echo short; }");
    EXPECT_TRUE(r.out == "status 0\nwhole\n" || r.out == "can't read src.wav\nstatus 255\n" ||
                r.out == "status 0\nshort\n")
        << r.out;
    EXPECT_EQ(script("ls -A | grep '^[.]'").out, "");
  }
  // And cut for certain while it reads: adpenc stops itself 4 MB into the file (its test hook),
  // and goes on once the file is cut.
  const Result r = script(
      "rm -f out.dat; cp --sparse=always big.wav src.wav\n"
      "{ ADP_TEST_STOP_AFTER=4000000 \"$ADPENC\" src.wav out & pid=$!; }\n" +
      stall::until_stopped() +
      "truncate -s 1000 src.wav; kill -CONT $pid; wait $pid; echo \"status $?\"");
  EXPECT_EQ(r.out, "can't read src.wav\nstatus 255\n");
  EXPECT_EQ(listing(), "big.wav\nshort.dat\nshort.wav\nsrc.wav\nwant.dat\n");
}

// A successful run ends as writing the file in place would.
TEST_F(Adpenc, WrittenAsInPlaceWouldBe) {
  const auto source = signals::random_bytes(10'000, 10);
  write_file(dir_ / "src.wav", source);
  const auto coded = model::model_file(source);

  // Through symbolic links (one to nothing yet, one relative from another folder) to what
  // they point to; the links stay.
  Result r = script(
      "mkdir real sub && printf old >real/target.dat && ln -s real/target.dat link.dat && "
      "ln -s real/new.dat dangling.dat && ln -s ../real/other.dat sub/link.dat && "
      "\"$ADPENC\" src.wav link && \"$ADPENC\" src.wav dangling && "
      "\"$ADPENC\" src.wav sub/link && readlink link.dat dangling.dat sub/link.dat");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "real/target.dat\nreal/new.dat\n../real/other.dat\n");
  for (const char* name : {"real/target.dat", "real/new.dat", "real/other.dat"}) {
    EXPECT_EQ(read_file(dir_ / name), coded) << name;
  }
  EXPECT_EQ(script("ls -A real sub").out,
            "real:\nnew.dat\nother.dat\ntarget.dat\n\nsub:\nlink.dat\n");

  // An existing file keeps its permission bits; a new one gets them from the umask.
  r = script(
      "printf old >kept.dat && chmod 604 kept.dat && umask 027 && "
      "\"$ADPENC\" src.wav kept && \"$ADPENC\" src.wav fresh && stat -c %a kept.dat fresh.dat");
  EXPECT_EQ(r.out, "604\n640\n");
  EXPECT_EQ(read_file(dir_ / "kept.dat"), coded);

  // The longest name the file system takes (255 bytes), for adpenc and adptool alike: their
  // temporary names are no longer than it.
  const std::string tag(251, 'n');
  r = script("\"$ADPENC\" src.wav " + tag + " && cp " + tag + ".dat one.dat && '" + ADPTOOL_PATH +
             "' encode --raw --search 0 src.wav " + tag + " && cmp one.dat " + tag +
             ".dat && rm one.dat");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir_ / (tag + ".dat")), coded);
  EXPECT_EQ(script("ls -A | grep '^[.]'").out, "");  // no temporary file
}

// Where no temporary file can be made in the folder, a writable coded file is written in
// place, and a source that is its own output is read whole before it is written.
TEST_F(Adpenc, ReadOnlyFolderIsWrittenInPlace) {
  const auto music = signals::to_bytes(signals::music(2'600'000, 11));  // all threads
  auto song = std::vector<std::uint8_t>(44, 1);
  song.insert(song.end(), music.begin(), music.end());
  write_file(dir_ / "song.wav", song);
  write_file(dir_ / "src.wav", signals::random_bytes(10'000, 12));
  // As root, a folder's permissions stop no one: run as nobody.
  const Result r = script(
      "if [ \"$(id -u)\" = 0 ]; then as='setpriv --reuid=65534 --regid=65534 --clear-groups'; "
      "command -v setpriv >/dev/null || { echo skip; exit 0; }; fi\n"
      "chmod 755 . && cp \"$ADPENC\" ./adpenc && mkdir ro && cp song.wav ro/song.dat\n"
      "printf old >ro/out.dat && chmod 666 ro/out.dat ro/song.dat && chmod 644 src.wav && "
      "chmod 555 ro\n"
      "$as ./adpenc src.wav ro/out; echo \"in place $?\"\n"
      "$as ./adpenc ro/song.dat ro/song; echo \"own output $?\"\n"
      "$as ./adpenc src.wav ro/new; echo \"new $?\"\n"
      "chmod 755 ro; ls -A ro");
  if (r.out == "skip\n") GTEST_SKIP() << "running as root without setpriv";
  EXPECT_EQ(r.out, "in place 0\nown output 0\ncan't open ro/new\nnew 255\nout.dat\nsong.dat\n");
  EXPECT_EQ(read_file(dir_ / "ro/out.dat"), model::model_file(read_file(dir_ / "src.wav")));
  EXPECT_EQ(read_file(dir_ / "ro/song.dat"), model::model_file(song));
}

}  // namespace

// A link planted at the coded file's name in a sticky folder that anyone may write is followed
// only where the kernel's protected_symlinks rule would follow it (the link belongs to the
// folder's owner or to the user running the program), whether or not that rule is on; both
// programs write through the same writer. Ownership is handed out with chown, as root.
TEST_F(Adpenc, LinksInStickyFoldersAreFollowedAsTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  write_file(dir_ / "src.wav", signals::random_bytes(10'000, 13));
  const std::vector<std::uint8_t> coded = model::model_file(read_file(dir_ / "src.wav"));
  struct Case {
    const char* name;
    const char* folderMode;
    const char* folderOwner;
    const char* linkOwner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in root's sticky folder", "1777", "0", "65534", false},
      {"another user's link in a sticky folder of a third", "1777", "65533", "65534", false},
      {"the folder owner's link", "1777", "65534", "65534", true},
      {"the running user's link", "1777", "65534", "0", true},
      {"another user's link in a folder that is not sticky", "0777", "0", "65534", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string setup =
        "rm -rf s && mkdir s && printf precious >victim && ln -s ../victim "
        "s/song.dat && chown -h " +
        std::string(c.linkOwner) + " s/song.dat && chown " + c.folderOwner + " s && chmod " +
        c.folderMode + " s\n";
    const Result a = script(setup + "\"$ADPENC\" src.wav s/song; echo \"status $?\"; ls -A s");
    const Result t = sh("ADPTOOL='" + std::string(ADPTOOL_PATH) + "'\n" + setup +
                        "\"$ADPTOOL\" encode --raw --search 0 src.wav s/song; "
                        "echo \"status $?\"; ls -A s");
    if (c.followed) {
      EXPECT_EQ(a.out, "status 0\nsong.dat\n");
      EXPECT_EQ(read_file(dir_ / "victim"), coded);
      EXPECT_EQ(t.out, "status 0\nsong.dat\n") << t.err;
      EXPECT_EQ(read_file(dir_ / "victim"), coded);
      EXPECT_TRUE(fs::is_symlink(dir_ / "s/song.dat"));
    } else {
      EXPECT_EQ(a.out, "can't open s/song\nstatus 255\nsong.dat\n");
      EXPECT_EQ(t.out, "status 1\nsong.dat\n");
      EXPECT_EQ(t.err,
                "adptool: s/song.dat: a symbolic link in a sticky folder that anyone may write, "
                "owned by neither the folder's owner nor you: not followed\n");
      EXPECT_EQ(workdir::slurp(dir_ / "victim"), "precious");
      EXPECT_TRUE(fs::is_symlink(dir_ / "s/song.dat"));
    }
  }
}

// adpenc, adptool encode --raw and check --raw read a source's bytes by one rule: for every
// kind of input they code the same file, or both refuse it, and check states that file's size.
TEST_F(Adpenc, AdptoolRawReadsWhatAdpencReads) {
  write_file(dir_ / "data", signals::random_bytes(1'000'000, 11));
  struct Case {
    const char* name;
    const char* make;  // bash: makes `src` (or names it in $src) afresh for each program
    bool coded;
  };
  const Case cases[] = {
      {"an empty file", ": >src", true},
      {"43 bytes", "head -c 43 data >src", true},
      {"44 bytes", "head -c 44 data >src", true},
      {"45 bytes", "head -c 45 data >src", true},
      {"1,000 bytes", "head -c 1000 data >src", true},
      {"over the cap", "cp data src && truncate -s 209716200 src", true},
      {"a FIFO", "mkfifo src && { cat data >src & }", true},
      // Under /proc: a length of 0 that gives bytes; /proc/version cannot even seek to its end.
      {"/proc/version", "src=/proc/version", true},
      {"/proc/sys/kernel/ostype", "src=/proc/sys/kernel/ostype", true},
      {"/dev/null", "src=/dev/null", true},
      {"a folder", "mkdir src", false},
      {"a file that shrinks while it is read",
       "cp data src && truncate -s 100000000 src && export ADP_TEST_STOP_AFTER=2000000", false},
  };
  // Each program's run as "status size md5" (size and md5 "-" without out.dat); a shrinking
  // source is cut to 1,000 bytes once the program has stopped itself inside it.
  const std::string run =
      "run() {\n"
      "  rm -rf src out.dat; src=src; " +
      std::string(
          "eval \"$make\"\n"
          "  \"$@\" \"$src\" out >/dev/null 2>&1 & pid=$!\n") +
      "  if [ -n \"${ADP_TEST_STOP_AFTER:-}\" ]; then\n" + stall::until_stopped() +
      "    truncate -s 1000 src; kill -CONT $pid\n"
      "  fi\n"
      "  wait $pid; s=$?\n"
      "  [ -e out.dat ] && echo \"$s $(stat -c %s out.dat) $(md5sum <out.dat | cut -c1-32)\" ||\n"
      "    echo \"$s - -\"\n"
      "  unset ADP_TEST_STOP_AFTER\n"
      "}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = script(run + "make='" + c.make +
                            "'\n"
                            "run \"$ADPENC\"; run \"$T\" encode --raw --search 0 -f\n"
                            "rm -rf src; src=src; eval \"$make\"\n"
                            "\"$T\" check --raw \"$src\" 2>/dev/null | sed -n 's/.* into a "
                            "\\([0-9]*\\)-byte file/\\1/p'\n"
                            "wait\n");
    std::istringstream lines(r.out);
    std::string adpenc, adptool, checked;
    std::getline(lines, adpenc);
    std::getline(lines, adptool);
    std::getline(lines, checked);
    std::istringstream a(adpenc), t(adptool);
    int aStatus = -1, tStatus = -1;
    std::string aSize, aSum, tSize, tSum;
    a >> aStatus >> aSize >> aSum;
    t >> tStatus >> tSize >> tSum;
    EXPECT_EQ(aStatus, c.coded ? 0 : 255) << r.out << r.err;
    EXPECT_EQ(tStatus, c.coded ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(aSize, tSize);
    EXPECT_EQ(aSum, tSum);
    EXPECT_EQ(c.coded, aSize != "-");
    if (c.coded && std::string(c.name) != "a file that shrinks while it is read") {
      EXPECT_EQ(checked, aSize) << "check --raw states another size";
    }
  }
}
