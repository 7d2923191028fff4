// Whole-program runs of what adptool writes besides the coded files: the report's page, pictures
// and sounds reached through no link that someone else planted and never onto an input; a
// source's outputs all or none; names escaped in messages and fit for XML; -q that hides only
// the libraries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"

namespace {

using namespace programs;
namespace fs = std::filesystem;

const char* const kReportFiles[] = {"x.src.flac", "x.dec.flac", "x.err.flac", "x.svg"};

class OutputSafety : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    spit(dir_ / "x.wav", fixtures::plain_wav(fixtures::song(12'000, 1)));
    spit(dir_ / "y.wav", fixtures::plain_wav(fixtures::song(9'000, 2)));
    spit(dir_ / "precious.txt", "precious\n");
  }
  bool precious_intact() const { return bytes("precious.txt") == "precious\n"; }
  // Whether python3 reads the file as XML, for the pictures.
  bool parses_as_xml(const std::string& path) {
    return sh("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" +
              path + "'")
               .status == 0;
  }
};

// A sticky folder that anyone may write, as /tmp is, with links that another user planted: the
// report writes nothing, names the folder it refused, and the coded file is not written either.
TEST_F(OutputSafety, FoldersThatSomeoneElseCouldChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
  struct Case {
    const char* what;
    const char* setup;  // bash, in a fresh folder; `st` is the sticky one
    const char* dir;    // -o
    const char* refused;
  };
  const Case cases[] = {
      {"DIR/report another user's, mode 0777, holding links",
       "mkdir -m 0777 st/report && for f in x.src.flac x.dec.flac x.err.flac x.svg; do "
       "ln -s ../../precious.txt st/report/$f; done && chown -hR nobody st/report",
       "st", "st/report"},
      {"DIR/report a link of another user's",
       "mkdir real && ln -s ../real st/report && "
       "chown -h nobody st/report",
       "st", "st/report"},
      {"DIR itself a link of another user's, in the sticky folder",
       "mkdir real && ln -s ../real st/out && chown -h nobody st/out", "st/out", "st/out"},
      {"DIR below a link of another user's",
       "mkdir -p real/sub && ln -s ../real st/out && "
       "chown -h nobody st/out",
       "st/out/sub", "st/out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh("rm -rf st real && mkdir -m 1777 st && " + std::string(c.setup)).status, 0);
    for (const char* search : {"--search 0", "--search 4"}) {
      const Result r = tool("encode " + std::string(search) + " -o " + c.dir + " --report x.wav");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(std::string("adptool: ") + c.refused + ": "), std::string::npos)
          << r.err;
      EXPECT_TRUE(precious_intact());
      EXPECT_EQ(sh("find st real -name 'x*' -type f 2>/dev/null").out, "");
      EXPECT_EQ(sh("find st real -name 'report.html' 2>/dev/null").out, "");
    }
  }
  // No folder is made beyond such a link, for -o's folder or for the tree beneath it.
  ASSERT_EQ(sh("rm -rf st real && mkdir -m 1777 st real && ln -s ../real st/out && "
               "chown -h nobody st/out && mkdir -p tree/sfx && cp x.wav tree/sfx/hit.wav")
                .status,
            0);
  Result made = tool("encode --search 0 -o st/out/new x.wav");
  EXPECT_EQ(made.status, 1);
  EXPECT_NE(made.err.find("adptool: st/out: a symbolic link"), std::string::npos) << made.err;
  EXPECT_EQ(sh("ls -A real").out, "");
  ASSERT_EQ(sh("mkdir real/sfx && ln -s ../real/sfx st/sfx && chown -h nobody st/sfx").status, 0);
  for (const char* report : {"", " --report"}) {
    made = tool(std::string("encode --search 0 -o st") + report + " tree");
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("adptool: st/sfx: a symbolic link"), std::string::npos) << made.err;
    EXPECT_EQ(sh("ls -A real/sfx").out, "");
    EXPECT_EQ(sh("find st -type f").out, "");
  }
  // Without the report, -o's folder alone is walked by the same rule.
  ASSERT_EQ(sh("rm -rf st real && mkdir -m 1777 st real && ln -s ../real st/out && "
               "chown -h nobody st/out")
                .status,
            0);
  const Result r = tool("encode --search 0 -o st/out x.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: st/out: a symbolic link"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "real/x.dat"));
  // Links of our own, or outside sticky folders, are followed as ever.
  ASSERT_EQ(sh("rm -rf st real && mkdir -m 1777 st real && ln -s ../real st/out").status, 0);
  EXPECT_EQ(tool("encode --search 0 -o st/out --report x.wav").status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "real/x.dat"));
  EXPECT_TRUE(fs::exists(dir_ / "real/report/x.svg"));
}

// Every command's output, not only the report's, is reached through no folder link that another
// user planted in a sticky folder.
TEST_F(OutputSafety, NoOutputGoesThroughAFolderLinkSomeoneElsePlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
  ASSERT_EQ(tool("encode --search 0 x.wav coded").status, 0);
  ASSERT_EQ(
      sh("mkdir -m 1777 st && mkdir real && ln -s ../real st/out && chown -h nobody st/out").status,
      0);
  const std::string adpenc = "'" + kEncoder + "' x.wav st/out/e";
  for (const std::string& run :
       {"'" + kTool + "' encode --search 0 x.wav st/out/a", "'" + kTool + "' encode x.wav st/out/b",
        "'" + kTool + "' decode coded.dat st/out/c.wav",
        "'" + kTool + "' compare --plot st/out/d.svg x.wav coded.dat", adpenc}) {
    SCOPED_TRACE(run);
    const Result r = sh(run);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(sh("ls -A real").out, "");
  }
  // Our own link there is followed as ever.
  ASSERT_EQ(sh("chown -h root st/out").status, 0);
  EXPECT_EQ(tool("decode coded.dat st/out/c.wav").status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "real/c.wav"));
}

// A link in our own report folder (left by an earlier hand) is replaced, never written through.
TEST_F(OutputSafety, ALinkAmongTheReportFilesIsReplacedNotFollowed) {
  ASSERT_EQ(sh("mkdir -p out/report && for f in x.src.flac x.dec.flac x.err.flac x.svg; do "
               "ln -s ../../precious.txt out/report/$f; done && "
               "ln -s ../precious.txt out/report.html")
                .status,
            0);
  const Result r = tool("encode --search 0 -o out --report x.wav");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(precious_intact());
  for (const char* f : kReportFiles) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "out/report" / f)));
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "out/report.html")));
}

// A report folder made under umask 000 is not left writable by others (which the report would
// then refuse as someone else's to change), its tree's folders neither.
TEST_F(OutputSafety, TheReportFoldersWeMakeAreOurOwnWhateverTheUmask) {
  const Result r =
      sh("mkdir -p tree/sfx && cp x.wav tree/sfx/hit.wav && umask 000 && '" + kTool +
         "' encode --search 0 -o out --report x.wav tree && stat -c %a out/report out/report/sfx");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "775\n775\n");
}

// Every file the report writes, a link to an input: a usage error before any work, the input
// as it was; for encode and for report (whose coded files are inputs too).
TEST_F(OutputSafety, NoReportFileIsWrittenOverAnInput) {
  ASSERT_EQ(tool("encode --search 0 x.wav coded").status, 0);
  const std::string coded = bytes("coded.dat");
  const std::string source = bytes("x.wav");
  std::vector<std::string> outputs = {"report.html"};
  for (const char* f : kReportFiles) outputs.push_back(std::string("report/") + f);
  for (const std::string& output : outputs) {
    for (const char* target : {"x.wav", "coded.dat"}) {
      SCOPED_TRACE(output + " -> " + target);
      ASSERT_EQ(sh("rm -rf out && mkdir -p out/report && cp coded.dat out/x.dat && "
                   "ln -s \"$PWD/" +
                   std::string(target) + "\" out/" + output)
                    .status,
                0);
      const std::string cmd = std::string(target) == "x.wav"
                                  ? "encode --search 0 -o out --report x.wav"
                                  : "report -o out x.wav";
      if (std::string(target) == "coded.dat") {
        // report reads out/x.dat: let that be the link's target.
        ASSERT_EQ(sh("rm out/x.dat && ln -s ../coded.dat out/x.dat").status, 0);
      }
      const Result r = tool(cmd);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("is the same file as the input"), std::string::npos) << r.err;
      EXPECT_EQ(bytes("x.wav"), source);
      EXPECT_EQ(bytes("coded.dat"), coded);
    }
  }
  // The index and the C header are outputs too.
  for (const char* cmd :
       {"encode --search 0 -o out x.wav", "encode --search 0 --index x.wav x.wav c",
        "encode --search 0 --c-header x.wav x.wav c"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(sh("rm -rf out && mkdir out && ln -s ../x.wav out/index.json").status, 0);
    const Result r = tool(cmd);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is the same file as the input x.wav"), std::string::npos) << r.err;
    EXPECT_EQ(bytes("x.wav"), source);
  }
  // The folder's record is an output too, with the report or without it.
  for (const char* cmd : {"encode --search 0 -o out x.wav", "report -o out x.wav"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(sh("rm -rf out && mkdir out && cp coded.dat out/x.dat && "
                 "ln -s ../x.wav out/.adptool-record")
                  .status,
              0);
    const Result r = tool(cmd);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("out/.adptool-record is the same file as the input x.wav"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(bytes("x.wav"), source);
  }
  // A source named as the page is one too.
  ASSERT_EQ(sh("rm -rf out && mkdir out && cp x.wav out/report.html").status, 0);
  const Result r = tool("encode --search 0 -o out --report out/report.html");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(bytes("out/report.html"), source);
}

// A source whose report files fail leaves neither them nor its coded file; the other sources
// are whole. On each of encode's paths: coded as read (--search 0) and searched in memory.
TEST_F(OutputSafety, ASourceThatFailsLeavesNoneOfItsOutputs) {
  const std::string longName(251, 'n');
  ASSERT_EQ(sh("cp y.wav " + longName + ".wav").status, 0);
  for (const char* search : {"--search 0", "--search 4"}) {
    SCOPED_TRACE(search);
    // A name whose report files are too long for the folder: the coded file stays as it was.
    ASSERT_EQ(sh("rm -rf out && mkdir out && printf old > out/" + longName + ".dat").status, 0);
    Result r =
        tool("encode " + std::string(search) + " -o out --report x.wav " + longName + ".wav");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("1 of 2 sources failed"), std::string::npos) << r.err;
    EXPECT_EQ(bytes("out/" + longName + ".dat"), "old");
    EXPECT_EQ(sh("ls out/report | grep -c '^n'").out, "0\n");
    EXPECT_TRUE(fs::exists(dir_ / "out/x.dat"));
    for (const char* f : kReportFiles) EXPECT_TRUE(fs::exists(dir_ / "out/report" / f)) << f;

    // Too few file descriptors for the report's files: no coded file either. (Not under the
    // sanitizers, whose checks need descriptors of their own: short of them, they report
    // sound objects as broken.)
    if (!workdir::kAsan) {
      r = sh("rm -rf out; ulimit -n 8; '" + kTool + "' encode " + search +
             " -j 1 -o out --report x.wav y.wav");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("2 of 2 sources failed"), std::string::npos) << r.err;
      EXPECT_EQ(sh("ls -A out out/report 2>/dev/null | grep -c -e '\\.dat$' -e '\\.flac$' -e "
                   "'\\.svg$' -e '^\\.'")
                    .out,
                "0\n");
    }

    // A file named report in DIR: refused before any work.
    ASSERT_EQ(sh("rm -rf out && mkdir out && touch out/report").status, 0);
    r = tool("encode " + std::string(search) + " -o out --report x.wav y.wav");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("adptool: out/report: Not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(sh("ls -A out").out, "report\n");
  }
  // adptool report alike: a source's files are all there or none.
  ASSERT_EQ(sh("rm -rf out && mkdir out").status, 0);
  ASSERT_EQ(tool("encode --search 0 -o out x.wav " + longName + ".wav").status, 0);
  const Result r = tool("report -o out x.wav " + longName + ".wav");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(sh("ls out/report | grep -c '^n'").out, "0\n");
  for (const char* f : kReportFiles) EXPECT_TRUE(fs::exists(dir_ / "out/report" / f)) << f;
}

// -q silences what the libraries print, never adptool's own errors.
TEST_F(OutputSafety, QuietStillSaysWhyThePageFailed) {
  ASSERT_EQ(sh("mkdir -p oq/report.html").status, 0);
  const Result r = tool("encode -q --search 0 -o oq --report x.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("adptool: oq/report.html: Is a directory"), std::string::npos) << r.err;
}

// Control bytes in names are escaped in every line adptool prints; U+FFFE, U+FFFF and other
// characters that markup rules out never reach the pictures or the page.
TEST_F(OutputSafety, NamesAreEscapedInMessagesAndFitForMarkup) {
  const std::string name = "b\x1b[31m\xEF\xBF\xBE\xEF\xBF\xBF\xC2\x85\xEF\xB7\x90z";
  spit(dir_ / (name + ".wav"), fixtures::plain_wav(fixtures::song(12'000, 3)));
  const auto noEscape = [](const Result& r) { return r.err.find('\x1b') == std::string::npos; };
  const std::string q =
      "\"$(printf 'b\\033[31m\\357\\277\\276\\357\\277\\277\\302\\205\\357"
      "\\267\\220z')\"";
  // -v's line.
  Result r = tool("encode -v --search 0 -o out --report " + q + ".wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(noEscape(r)) << r.err;
  EXPECT_NE(r.err.find("b\\x1b[31m"), std::string::npos) << r.err;
  // report's errors for a missing source and a missing coded file.
  r = tool("report -o out " + q + "2.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(noEscape(r)) << r.err;
  ASSERT_EQ(sh("cp " + q + ".wav " + q + "3.wav").status, 0);
  r = tool("report -o out " + q + "3.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(noEscape(r)) << r.err;
  EXPECT_NE(r.err.find("out/b\\x1b[31m"), std::string::npos) << r.err;
  // The report folder refused, under such a name.
  ASSERT_EQ(sh("mkdir " + q + " && touch " + q + "/report").status, 0);
  r = tool("encode --search 0 -o " + q + " --report x.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(noEscape(r)) << r.err;
  EXPECT_NE(r.err.find("b\\x1b[31m"), std::string::npos) << r.err;

  // The report's picture and compare's are XML; the page holds none of those characters.
  EXPECT_TRUE(parses_as_xml("out/report/" + name + ".svg"));
  ASSERT_EQ(tool("compare --plot p.svg " + q + ".wav out/" + q + ".dat").status, 0);
  EXPECT_TRUE(parses_as_xml("p.svg"));
  const std::string page = bytes("out/report.html");
  for (const char* bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xC2\x85", "\xEF\xB7\x90", "\x1b"}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << "page holds " << bad;
  }
  // The script still has the name as it is.
  EXPECT_NE(page.find("\\ufffe\\uffff\\u0085\\ufdd0z"), std::string::npos);
}

}  // namespace
