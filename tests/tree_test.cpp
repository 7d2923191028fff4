// Whole-program runs of adptool over folders: the tree mirrored under -o DIR, clashes, -o's
// folder, the folder's record (what a re-run codes again, --force, --delete) and the report that
// covers every file the record holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"

namespace {

using namespace programs;
namespace fs = std::filesystem;

class Tree : public Folder {
 protected:
  // A short source of its own under the folder.
  void source(const std::string& path, std::uint32_t seed) {
    fs::create_directories((dir_ / path).parent_path());
    spit(dir_ / path, fixtures::plain_wav(fixtures::song(6000, seed)));
  }

  // The files under `folder`, hidden ones included, one a line, sorted.
  std::string files(const std::string& folder) {
    return sh("cd '" + folder + "' && find . -type f | sed 's|^\\./||' | LC_ALL=C sort").out;
  }

  // Of -v's lines, the sources coded (a line of figures) and those up to date.
  static std::set<std::string> coded(const std::string& err) { return said(err, false); }
  static std::set<std::string> up_to_date(const std::string& err) { return said(err, true); }

  // DIR/report.html but its line of the batch's totals, which holds the time the run took.
  std::string page_of(const std::string& path) {
    std::string text = bytes(path);
    const std::size_t at = text.find("\nconst TOTALS = ");
    if (at != std::string::npos) text.erase(at, text.find('\n', at + 1) - at);
    return text;
  }

  // The rows of DIR/report.html: each row's name, with " (failed now)" after those that failed
  // now and keep their last figures, and " (failed)" after those with none.
  std::set<std::string> rows(const std::string& page) {
    std::set<std::string> names;
    const std::string text = bytes(page);
    const std::string lead = "{\"name\":\"";
    for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const std::size_t from = at + lead.size();
      const std::string line = text.substr(at, text.find('\n', at) - at);
      std::string name = text.substr(from, text.find('"', from) - from);
      if (line.find("\"failedNow\":") != std::string::npos) name += " (failed now)";
      if (line.find("\"failure\":") != std::string::npos) name += " (failed)";
      names.insert(name);
    }
    return names;
  }

  // Inode and modification time of a file: the same only where it was not written again.
  std::string identity(const std::string& path) {
    return sh("stat -c '%i %Y.%y' '" + path + "'").out;
  }

 private:
  // The SRC of each line "adptool: SRC -> CODED: ..." that ends in ": up to date", or else
  // gives figures ("0.272 s at 22050 Hz, ...").
  static std::set<std::string> said(const std::string& err, bool upToDate) {
    std::set<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t arrow = line.find(" -> ");
      if (!line.starts_with("adptool: ") || arrow == std::string::npos) continue;
      const bool fresh = line.ends_with(": up to date");
      const bool figures = line.find(" s at ", arrow) != std::string::npos;
      if (upToDate ? fresh : figures && !fresh) found.insert(line.substr(9, arrow - 9));
    }
    return found;
  }
};

TEST_F(Tree, MirrorsTheFoldersGivenAndCodesEachFileAsAlone) {
  source("sounds/top.wav", 1);
  source("sounds/sfx/hit.wav", 2);
  source("sounds/ui/hit.wav", 3);
  source("sounds/music/level/one/deep.wav", 4);  // three folders deep
  source("sounds/.hidden/skip.wav", 5);
  source("sounds/.skip.wav", 6);
  source("single/alone.wav", 7);
  spit(dir_ / "sounds/notes.txt", "not a sound\n");
  ASSERT_EQ(sh("ln -s .. sounds/music/up && mkfifo sounds/pipe").status, 0);

  const Result r = tool("encode -o out sounds single/alone.wav");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(files("out"),
            ".adptool-record\nalone.dat\nindex.json\nmusic/level/one/deep.dat\nsfx/hit.dat\n"
            "top.dat\nui/hit.dat\n");
  EXPECT_NE(r.err.find("adptool: sounds/notes.txt: not a sound file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("adptool: sounds/music/up: a link to a folder it lies in: not followed"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("adptool: sounds/pipe: neither a file nor a folder: left out"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("adptool: 1 of 6 sources failed"), std::string::npos) << r.err;
  // Each as encode SRC TAG codes it.
  for (const auto& [src, coded] : std::vector<std::pair<std::string, std::string>>{
           {"sounds/top.wav", "out/top.dat"},
           {"sounds/sfx/hit.wav", "out/sfx/hit.dat"},
           {"sounds/ui/hit.wav", "out/ui/hit.dat"},
           {"sounds/music/level/one/deep.wav", "out/music/level/one/deep.dat"},
           {"single/alone.wav", "out/alone.dat"}}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(tool("encode " + src + " one").status, 0);
    EXPECT_TRUE(bytes("one.dat") == bytes(coded));
  }
  // A folder inside the output is not walked: the coded files are no sources.
  const Result inside = tool("encode -o sounds/coded sounds/sfx");
  EXPECT_EQ(inside.status, 0) << inside.err;
  const std::string again = tool("encode -v -o sounds/coded sounds/sfx").err;
  EXPECT_EQ(again.substr(0, again.find('\n') + 1),
            "adptool: sounds/sfx/hit.wav -> sounds/coded/hit.dat: up to date\n");
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 2) << again;  // and the totals
  // The report's files in the same tree (the link up would walk all of sounds again).
  ASSERT_EQ(sh("rm sounds/music/up").status, 0);
  const Result page = tool("encode --report -o out sounds/music");
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(files("out/report"),
            "level/one/deep.dec.flac\nlevel/one/deep.err.flac\nlevel/one/deep.src.flac\n"
            "level/one/deep.svg\n");
  EXPECT_NE(bytes("out/report.html").find("\"url\":\"level/one/deep\""), std::string::npos);
}

TEST_F(Tree, NamesEveryClashAndLeavesNothingBehind) {
  source("a/hit.wav", 1);
  source("b/hit.wav", 2);
  source("c/hit.flac", 3);
  source("a/x/y.wav", 4);
  source("b/x/y.wav", 5);
  source("b/only.wav", 6);
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> lines;  // of standard error, in order, before the usage
  };
  const Case cases[] = {
      {"a b",
       2,
       {"adptool: a/hit.wav and b/hit.wav would both be coded into out/hit.dat",
        "adptool: a/x/y.wav and b/x/y.wav would both be coded into out/x/y.dat"}},
      {"a/hit.wav b/hit.wav c/hit.flac",
       2,
       {"adptool: a/hit.wav and b/hit.wav would both be coded into out/hit.dat",
        "adptool: a/hit.wav and c/hit.flac would both be coded into out/hit.dat"}},
      {"a b/x/y.wav", 2, {}},  // no clash: y.dat beside x/y.dat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = tool("encode -o out " + c.args);
    if (c.lines.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(files("out"), ".adptool-record\nhit.dat\nindex.json\nx/y.dat\ny.dat\n");
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    std::string want;
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_EQ(r.err.substr(0, want.size()), want);
    EXPECT_EQ(r.err.substr(want.size()).rfind("usage: adptool encode", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
  // -o makes its last folder only; a run that codes nothing leaves no folder behind.
  const Result parent = tool("encode -o typo/out a");
  EXPECT_EQ(parent.status, 1);
  EXPECT_EQ(parent.err,
            "adptool: typo/out: No such file or directory (-o makes its last folder only, as mkdir "
            "does)\n");
  EXPECT_FALSE(fs::exists(dir_ / "typo"));
  const Result none = tool("encode -o fresh missing.wav gone/");
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "fresh")) << listing();
}

TEST_F(Tree, ReRunsCodeOnlyWhatChanged) {
  source("s/a.wav", 1);
  source("s/b.wav", 2);
  source("s/deep/c.wav", 3);
  const std::set<std::string> all = {"s/a.wav", "s/b.wav", "s/deep/c.wav"};
  const auto snapshot = [&] {
    return bytes("out/a.dat") + bytes("out/b.dat") + bytes("out/deep/c.dat");
  };

  Result r = tool("encode -v -o out s");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(coded(r.err), all);
  const std::string first = snapshot();
  const std::string a = identity("out/a.dat");

  // Unchanged: nothing coded, nothing written.
  r = tool("encode -v -o out s");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(coded(r.err), std::set<std::string>{});
  EXPECT_EQ(up_to_date(r.err), all);
  EXPECT_TRUE(snapshot() == first);
  EXPECT_EQ(identity("out/a.dat"), a);

  // Touched only, or copied back as it was: the bytes are the same, so still up to date.
  ASSERT_EQ(sh("touch s/a.wav && cp s/b.wav t.wav && mv t.wav s/b.wav").status, 0);
  r = tool("encode -v -o out s");
  EXPECT_EQ(coded(r.err), std::set<std::string>{});
  EXPECT_EQ(identity("out/a.dat"), a);

  // One source changed (its size and time kept): it alone is coded again, as alone.
  const std::string old = bytes("s/deep/c.wav");
  source("s/deep/c.wav", 33);
  ASSERT_EQ(bytes("s/deep/c.wav").size(), old.size());
  ASSERT_EQ(sh("touch -d '2001-01-01' s/deep/c.wav").status, 0);
  r = tool("encode -v -o out s");
  EXPECT_EQ(coded(r.err), std::set<std::string>{"s/deep/c.wav"});
  EXPECT_EQ(identity("out/a.dat"), a);
  ASSERT_EQ(tool("encode s/deep/c.wav alone").status, 0);
  EXPECT_TRUE(bytes("alone.dat") == bytes("out/deep/c.dat"));
  const std::string second = snapshot();

  // An option that changes the bytes: all again, as each would be alone; then back.
  r = tool("encode -v --gain -3 -o out s");
  EXPECT_EQ(coded(r.err), all);
  ASSERT_EQ(tool("encode --gain -3 s/a.wav alone").status, 0);
  EXPECT_TRUE(bytes("alone.dat") == bytes("out/a.dat"));
  EXPECT_FALSE(snapshot() == second);
  r = tool("encode -v -o out s");
  EXPECT_EQ(coded(r.err), all);
  EXPECT_TRUE(snapshot() == second);
  // So does a shape; --shape none is the default and codes nothing.
  r = tool("encode -v --shape static -o out s");
  EXPECT_EQ(coded(r.err), all);
  r = tool("encode -v --shape static -o out s");
  EXPECT_EQ(coded(r.err), std::set<std::string>{});
  r = tool("encode -v --shape none -o out s");
  EXPECT_EQ(coded(r.err), all);
  EXPECT_TRUE(snapshot() == second);
  // An option that does not change them (the thread count) codes nothing.
  r = tool("encode -v -j 1 -o out s");
  EXPECT_EQ(coded(r.err), std::set<std::string>{});

  // --force: all again, the same bytes.
  r = tool("encode -v -f -o out s");
  EXPECT_EQ(coded(r.err), all);
  EXPECT_TRUE(snapshot() == second);

  // A coded file changed or removed by hand is coded again.
  spit(dir_ / "out/a.dat", "edited");
  ASSERT_EQ(sh("rm out/b.dat").status, 0);
  r = tool("encode -v -o out s");
  EXPECT_EQ(coded(r.err), (std::set<std::string>{"s/a.wav", "s/b.wav"}));
  EXPECT_TRUE(snapshot() == second);
}

TEST_F(Tree, DeleteRemovesOnlyWhatTheRecordShowsCameFromSourcesNoLongerGiven) {
  source("s/a.wav", 1);
  source("s/b.wav", 2);
  source("s/deep/c.wav", 3);
  source("s/deep/d.wav", 4);
  source("other/e.wav", 5);
  ASSERT_EQ(tool("encode --report -o out s").status, 0);
  ASSERT_EQ(tool("encode -o out other/e.wav").status, 0);
  spit(dir_ / "out/mine.txt", "kept");
  spit(dir_ / "out/deep/mine.dat", "kept");  // not in the record
  spit(dir_ / "out/b.dat", "edited by hand");

  // Without --delete a source gone keeps its coded file.
  ASSERT_EQ(sh("rm s/deep/c.wav s/b.wav").status, 0);
  Result r = tool("encode -o out s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out/deep/c.dat"));

  r = tool("encode -v --delete -o out s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(up_to_date(r.err), (std::set<std::string>{"s/a.wav", "s/deep/d.wav"}));
  EXPECT_NE(r.err.find("adptool: out/b.dat: changed since it was coded: kept\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("adptool: out/deep/c.dat: removed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("adptool: out/e.dat: removed\n"), std::string::npos) << r.err;
  EXPECT_EQ(files("out"),
            ".adptool-record\na.dat\nb.dat\ndeep/d.dat\ndeep/mine.dat\nindex.json\nmine.txt\n"
            "report.html\n"
            "report/a.dec.flac\nreport/a.err.flac\nreport/a.src.flac\nreport/a.svg\n"
            "report/deep/d.dec.flac\nreport/deep/d.err.flac\nreport/deep/d.src.flac\n"
            "report/deep/d.svg\n");
  // The page lost the rows that went.
  EXPECT_EQ(rows("out/report.html"), (std::set<std::string>{"a", "deep/d"}));
  // Nothing is deleted where a folder given could not be read.
  if (::geteuid() != 0) {
    ASSERT_EQ(sh("mkdir locked && chmod 0 locked").status, 0);
    r = tool("encode --delete -o out locked");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--delete not done"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "out/a.dat"));
    sh("chmod 700 locked");
  }
}

TEST_F(Tree, TheReportCoversEveryFileTheRecordHolds) {
  source("s/a.wav", 1);
  source("s/b.wav", 2);
  source("s/deep/c.wav", 3);
  const std::set<std::string> three = {"a", "b", "deep/c"};
  ASSERT_EQ(tool("encode --report -o out s").status, 0);
  EXPECT_EQ(rows("out/report.html"), three);
  const std::string page = page_of("out/report.html");

  // A run over one file keeps the others' rows, and with nothing changed the page is the same.
  Result r = tool("encode --report -o out s/b.wav");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows("out/report.html"), three);
  EXPECT_EQ(page_of("out/report.html"), page);

  // Report files removed by hand are made again, with no coding.
  ASSERT_EQ(sh("rm out/report/a.svg").status, 0);
  r = tool("encode -v --report -o out s");
  EXPECT_EQ(coded(r.err), std::set<std::string>{});
  EXPECT_TRUE(fs::exists(dir_ / "out/report/a.svg"));
  EXPECT_EQ(page_of("out/report.html"), page);

  // One changed: its row anew, the others as they were.
  source("s/b.wav", 22);
  r = tool("encode -v --report -o out s");
  EXPECT_EQ(coded(r.err), std::set<std::string>{"s/b.wav"});
  EXPECT_EQ(rows("out/report.html"), three);
  EXPECT_NE(page_of("out/report.html"), page);
  const std::string good = page_of("out/report.html");

  // A source that fails now keeps its last row, marked, and its files.
  spit(dir_ / "s/deep/c.wav", "RIFF, and then nothing");
  r = tool("encode --report -o out s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows("out/report.html"), (std::set<std::string>{"a", "b", "deep/c (failed now)"}));
  EXPECT_TRUE(fs::exists(dir_ / "out/report/deep/c.svg"));
  // As does a failed `adptool report`: the good rows stay.
  r = tool("report -o out s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows("out/report.html"), (std::set<std::string>{"a", "b", "deep/c (failed now)"}));
  // Fixed again: the row as before it failed.
  source("s/deep/c.wav", 3);
  r = tool("encode --report -o out s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(page_of("out/report.html"), good);
  // A new source that fails has a row of its failure.
  spit(dir_ / "s/bad.wav", "RIFF, and then nothing");
  r = tool("encode --report -o out s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows("out/report.html"), (std::set<std::string>{"a", "b", "bad (failed)", "deep/c"}));
}

}  // namespace
