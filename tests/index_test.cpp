// index.json and the C header: the JSON read back as written, for any bytes in a name; the
// header compiled as C99 and C++ and run; and encode's index, header and totals line as
// whole-program runs.
#include "adptool/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "programs.h"

namespace {

using namespace programs;
using adptool::index::Entry;

// Names that a file system holds and that JSON and C must carry: quotes, backslashes, control
// bytes, bytes that are no UTF-8, UTF-8 itself, a C99 trigraph, a comment's end.
const std::vector<std::string> kOddNames = {
    "plain",
    "sfx/hit",
    "quote \" back \\ slash",
    "tab\tnew\nline\x01",
    "not utf-8 \xff\xfe end",
    "cut \xe2\x82",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8a",
    "trigraph ?\?= ?\?/ ?\?' end",
    "comment */ /* end",
};

// Builds an entry whose strings all derive from `name`, so an odd byte in it has to survive in
// path, tag and source alike. The three SNR fields are not set here; tests that need them fill
// them in.
Entry entry(const std::string& name, std::uint64_t samples) {
  Entry e;
  e.path = name + ".dat";
  e.tag = name;
  e.source = "in/" + name + ".wav";
  e.samples = samples;
  // The size a coded file of that many samples would have, with integer division: 5 samples give
  // 54 / 4 = 13, plus 10 is 23 bytes; 1 sample gives 21.
  e.codedBytes = (44 + 2 * samples) / 4 + 10;
  e.rate = 22050;
  e.settings.rate = 22050;
  // Exact in binary and short in decimal, so the value read back can be compared with EXPECT_EQ
  // and no tolerance.
  e.settings.gainDb = -3.5;
  e.settings.channel = 2;
  e.settings.search = 12;
  e.settings.version = "1.0.0";
  return e;
}

TEST(IndexJson, ReadsBackWhatItWrites) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < kOddNames.size(); ++i) {
    // Sample counts 1, 1001, 2001 and so on, different for each entry, so that entries swapped or
    // merged on the way would show.
    entries.push_back(entry(kOddNames[i], 1000 * i + 1));
  }
  entries[0].steadyDb = 24.5;
  // The comparison further down wants infinity back, so null has to stay distinct from a figure
  // that was not measured, which the other entries cover by leaving the field unset.
  entries[0].segmentalDb = INFINITY;  // no error at all: null in the JSON
  entries[0].weightedDb = 12.25;
  entries[0].settings.shape = "dynamic";
  // An unset search has to come back unset and not as some number; entry() gives the other entries
  // 12.
  entries[1].settings.search.reset();  // exact
  entries[1].settings.rate = 0;        // the source's own
  entries[1].settings.normalize = true;
  entries[1].settings.raw = true;
  const std::string text = adptool::index::json(entries);
  std::string why;
  const auto back = adptool::index::parse(text, why);
  // An ASSERT, since the lines below dereference the result; the size check after it likewise
  // guards the indexing in the loop.
  ASSERT_TRUE(back) << why << "\n" << text;
  ASSERT_EQ(back->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry &a = entries[i], &b = (*back)[i];
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.source, b.source);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.codedBytes, b.codedBytes);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.settings.rate, b.settings.rate);
    EXPECT_EQ(a.settings.gainDb, b.settings.gainDb);
    EXPECT_EQ(a.settings.normalize, b.settings.normalize);
    EXPECT_EQ(a.settings.raw, b.settings.raw);
    EXPECT_EQ(a.settings.channel, b.settings.channel);
    EXPECT_EQ(a.settings.search, b.settings.search);
    EXPECT_EQ(a.settings.version, b.settings.version);
    EXPECT_EQ(a.settings.shape, b.settings.shape);
    EXPECT_EQ(a.steadyDb, b.steadyDb);
    EXPECT_EQ(a.segmentalDb, b.segmentalDb);
    EXPECT_EQ(a.weightedDb, b.weightedDb);
  }
  EXPECT_NE(text.find("\"shape\": \"dynamic\""), std::string::npos);
  EXPECT_NE(text.find("\"weighted_segmental_snr_db\": 12.2500"), std::string::npos) << text;
  // Only the names that are no UTF-8 have the exact bytes beside them.
  EXPECT_NE(text.find("\"tag_bytes\": \"6e6f74207574662d3820fffe20656e64\""), std::string::npos);
  // A name that is valid UTF-8 gets no bytes field, so a reader can take the field's presence as
  // the sign that the tag text is not the exact name.
  EXPECT_EQ(text.find("\"tag_bytes\": \"706c61696e\""), std::string::npos);
  EXPECT_NE(text.find("\"segmental_snr_db\": null"), std::string::npos);
}

class IndexFile : public Folder {};

// The round trip above would pass if writer and parser shared a mistake; Python's json module is
// an independent judge of the same text.
TEST_F(IndexFile, IsValidJsonToAStrictReader) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  std::vector<Entry> entries;
  for (const std::string& n : kOddNames) entries.push_back(entry(n, 5));
  const std::string text = adptool::index::json(entries);
  spit(dir_ / "index.json", text);
  // Python's reader refuses what is not JSON (and, with the bytes it is given, what is not
  // UTF-8); the _bytes fields give back the exact names.
  const std::string check =
      "python3 -c 'import json, sys\n"
      "d = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\", \"strict\"))\n"
      "for f in d[\"files\"]:\n"
      "    raw = bytes.fromhex(f[\"tag_bytes\"]) if \"tag_bytes\" in f else f[\"tag\"].encode()\n"
      "    sys.stdout.buffer.write(raw + b\"|\")' index.json";
  const Result r = sh(check);
  EXPECT_EQ(r.status, 0) << r.err << text;
  std::string want;
  // The script ends each name with a bar, which occurs in none of the names, so the comparison
  // covers order and boundaries as well as bytes.
  for (const std::string& n : kOddNames) want += n + "|";
  EXPECT_EQ(r.out, want);
}

// Each text breaks one level of the format: nothing at all, a cut object, the wrong type at the
// top, for the list or for an entry, missing fields, text after the end, a lone surrogate escape,
// a negative size. Every refusal must also say why.
TEST(IndexJson, RefusesWhatIsNoIndex) {
  const char* cases[] = {"",
                         "{",
                         "[]",
                         "{\"files\": {}}",
                         "{\"files\": [{\"path\": \"a.dat\"}]}",
                         "{\"files\": [1]}",
                         "{\"files\": []} x",
                         "{\"files\": [{\"path\": \"a\\ud800\", \"tag\": \"a\", \"source\": "
                         "\"s\", \"coded_bytes\": 1, \"samples\": 1, \"rate\": 1}]}",
                         "{\"files\": [{\"path\": \"a\", \"tag\": \"a\", \"source\": \"s\", "
                         "\"coded_bytes\": -1, \"samples\": 1, \"rate\": 1}]}"};
  for (const char* text : cases) {
    // Fresh for each text, so that a reason left by an earlier case cannot satisfy the check that
    // it is not empty.
    std::string why;
    EXPECT_FALSE(adptool::index::parse(text, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  std::string why;
  // An index of no files is valid: the result holds a value, and that value is an empty list. Line
  // breaks inside the list and after the closing brace are accepted, unlike the stray x above.
  const auto none = adptool::index::parse("{\"format\": 1, \"files\": [\n]}\n", why);
  ASSERT_TRUE(none) << why;
  EXPECT_TRUE(none->empty());
}

class CHeader : public Folder {
 protected:
  // The header compiled by `compiler` with the strict flags into a program that prints each
  // entry's name, file, bytes and samples, run; its output.
  std::string compiled(const std::string& compiler, const std::string& standard,
                       const std::string& source) {
    // The program runs only if the compile succeeds, and -Werror turns any warning into a failure,
    // so one status covers both steps. The check is an EXPECT because gtest's ASSERT macros need a
    // function that returns void.
    const Result r = sh(compiler + " -std=" + standard +
                        " -Wall -Wextra -pedantic -Werror -o prog " + source + " && ./prog");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(CHeader, CompilesAsC99AndCxxAndHoldsTheTable) {
  if (!have("gcc") || !have("g++")) GTEST_SKIP() << "no gcc and g++";
  // The loop stops at the null name and main then compares the distance walked with
  // ADP_SOUND_COUNT, so a wrong terminator or a wrong count gives a nonzero exit. Declaring s
  // before the loop and using old-style comments keeps the one text valid for all three standards.
  const std::string program =
      "#include <stdio.h>\n"
      "#include \"sounds.h\"\n"
      "#include \"sounds.h\" /* the guard: twice is once */\n"
      "int main(void) {\n"
      "  const struct adp_sound *s;\n"
      "  for (s = adp_sounds; s->name; ++s) {\n"
      "    printf(\"%s|%s|%lu|%lu\\n\", s->name, s->file, s->coded_bytes, s->samples);\n"
      "  }\n"
      "  return s - adp_sounds != ADP_SOUND_COUNT;\n"
      "}\n";
  spit(dir_ / "main.c", program);
  spit(dir_ / "main.cpp", program);
  // The empty table is a case of its own: the header must still compile under -pedantic, print
  // nothing and count 0.
  for (const bool empty : {false, true}) {
    std::vector<Entry> entries;
    std::string want;
    if (!empty) {
      for (std::size_t i = 0; i < kOddNames.size(); ++i) {
        entries.push_back(entry(kOddNames[i], 100'000'000 + i));  // past 16 bits, within 32
        // The expected line holds the name's raw bytes, so escapes in the C strings must yield
        // exactly those. The first is plain|plain.dat|50000021|100000000, from (44 + 200000000) /
        // 4 + 10.
        want += kOddNames[i] + "|" + kOddNames[i] + ".dat|" +
                std::to_string(entries.back().codedBytes) + "|" + std::to_string(100'000'000 + i) +
                "\n";
      }
    }
    spit(dir_ / "sounds.h", adptool::index::c_header(entries, "build/sounds.h"));
    // One expected text for all three builds: C99 and C++98 replace trigraphs in string literals
    // and C++20 does not, so the header must spell such names in a way that both read alike.
    EXPECT_EQ(compiled("gcc", "c99", "main.c"), want);
    EXPECT_EQ(compiled("g++", "c++98", "main.cpp"), want);
    EXPECT_EQ(compiled("g++", "c++20", "main.cpp"), want);
  }
  // The guard comes from the last part of the path given to c_header; the folder, build, does not
  // appear in it.
  EXPECT_NE(bytes("sounds.h").find("#ifndef ADP_SOUNDS_H\n#define ADP_SOUNDS_H\n"),
            std::string::npos);
}

// ---- encode's index, header and totals ------------------------------------------------------

class EncodeIndex : public Folder {};

// Runs the tool on three good files and one broken one, then checks what it leaves against the
// coded files themselves: the totals line, the index, the C header, and the totals of a second run
// that finds nothing to do.
TEST_F(EncodeIndex, ABatchWritesItsIndexHeaderAndTotals) {
  sh("mkdir in");
  spit(dir_ / "in/one.wav", fixtures::plain_wav(fixtures::song(22050, 1)));
  spit(dir_ / "in/two.wav", fixtures::plain_wav(fixtures::song(11025 + 1, 2), 11025));
  spit(dir_ / "in/odd \xff.wav", fixtures::plain_wav(fixtures::song(300, 3)));
  spit(dir_ / "in/broken.wav", "not a sound");
  // The shell turns $'...\xff...' into the raw byte; the doubled backslash keeps C++ from doing so
  // first. The files are given in another order than the one the index is expected to have.
  const Result r = tool(
      "encode -v --search 2 -o out --c-header out/sounds.h in/one.wav in/two.wav "
      "$'in/odd \\xff.wav' in/broken.wav");
  EXPECT_EQ(r.status, 1) << r.err;  // the broken one
  // The last line: the batch's totals. two.wav is resampled to 22050 Hz: 22052 samples.
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  // Solves the size formula in entry() for the samples: for 22052 the file has 44148 / 4 + 10 =
  // 11047 bytes, and (11047 - 10) * 2 - 22 is 22052 again. The division drops the half of an odd
  // count, so the true number may be one higher, which the check on two.dat's entry allows.
  const std::size_t twoSamples = (bytes("out/two.dat").size() - 10) * 2 - 22;
  const std::uint64_t total =
      bytes("out/one.dat").size() + bytes("out/two.dat").size() + bytes("out/odd \xff.dat").size();
  std::string commas = std::to_string(total);
  // Works from the right, so an insertion does not move the places still to come: 1234567 becomes
  // 1234,567 and then 1,234,567. Three digits or fewer get no comma.
  for (std::size_t at = commas.size(); at > 3; at -= 3) commas.insert(at - 3, ",");
  // (22050 + 22052 + 300) samples at 22050 Hz; then the time taken, "N.NN s".
  const std::string start = "adptool: 3 files coded, 0 up to date, 1 failed; 2.014 s of sound, " +
                            commas + " coded bytes; ";
  // 44402 samples / 22050 is 2.0137, shown as 2.014. An ASSERT, because the substr below throws if
  // the line is shorter than this start.
  ASSERT_EQ(last.substr(0, start.size()), start) << last;
  const std::string taken = last.substr(start.size());
  // The time varies from run to run, so only its form is checked. In "0.12 s\n", 7 characters
  // long, the space is at 7 - 3 and the point at 7 - 6; the length test comes first to keep that
  // index in range.
  EXPECT_TRUE(taken.size() >= 7 && taken.ends_with(" s\n") &&
              taken.find_first_not_of("0123456789.") == taken.size() - 3 &&
              taken[taken.size() - 6] == '.')
      << last;

  std::string why;
  const auto entries = adptool::index::parse(bytes("out/index.json"), why);
  ASSERT_TRUE(entries) << why;
  ASSERT_EQ(entries->size(), 3u);  // the coded ones, by name
  // Byte order of the names: "odd" sorts before "one" because d comes before n.
  const char* paths[] = {"odd \xff.dat", "one.dat", "two.dat"};
  const char* sources[] = {"in/odd \xff.wav", "in/one.wav", "in/two.wav"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Entry& e = (*entries)[i];
    EXPECT_EQ(e.path, paths[i]);
    EXPECT_EQ(e.source, sources[i]);
    EXPECT_EQ(e.tag + ".dat", e.path);
    EXPECT_EQ(e.codedBytes, bytes("out/" + e.path).size());
    EXPECT_EQ(e.rate, 22050u);
    EXPECT_EQ(e.settings.search, 2u);
    EXPECT_EQ(e.settings.rate, 22050u);
    EXPECT_TRUE(e.steadyDb) << "-v measured it";
  }
  EXPECT_EQ((*entries)[0].samples, 300u);
  EXPECT_EQ((*entries)[1].samples, 22050u);
  EXPECT_TRUE((*entries)[2].samples == twoSamples || (*entries)[2].samples == twoSamples + 1);

  // The header of the same files, as C.
  if (have("gcc")) {
    spit(dir_ / "main.c",
         "#include <stdio.h>\n#include \"out/sounds.h\"\n"
         "int main(void) { unsigned i; for (i = 0; i < ADP_SOUND_COUNT; ++i)\n"
         "  printf(\"%s %lu %lu\\n\", adp_sounds[i].name, adp_sounds[i].coded_bytes,\n"
         "         adp_sounds[i].samples); return 0; }\n");
    // tail drops the first row, the one whose name is not UTF-8, and leaves the two that are
    // compared below.
    const Result c =
        sh("gcc -std=c99 -Wall -Wextra -pedantic -Werror -o prog main.c && ./prog | tail -2");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "one " + std::to_string(bytes("out/one.dat").size()) + " 22050\ntwo " +
                         std::to_string(bytes("out/two.dat").size()) + " " +
                         std::to_string((*entries)[2].samples) + "\n");
  }
  // Again: all up to date, the same totals of sound and bytes.
  const Result again =
      tool("encode -v --search 2 -o out in/one.wav in/two.wav $'in/odd \\xff.wav' in/broken.wav");
  const std::string line = again.err.substr(again.err.rfind('\n', again.err.size() - 2) + 1);
  // Cuts both lines at their last semicolon to drop the time taken, and takes from the first run
  // what follows "failed; " (8 characters). Files that are up to date thus still count in the
  // sound and the bytes.
  EXPECT_EQ(line.substr(0, line.rfind(';')),
            "adptool: 0 files coded, 3 up to date, 1 failed; " +
                last.substr(last.find("failed; ") + 8, last.rfind(';') - last.find("failed; ") - 8))
      << line << last;
}

TEST_F(EncodeIndex, CoversEveryFileTheRecordHolds) {
  sh("mkdir -p lib/sfx/deep");
  for (const char* name : {"a.wav", "lib/sfx/b.wav", "lib/sfx/deep/c.wav"}) {
    spit(dir_ / name, fixtures::plain_wav(fixtures::song(500, 6)));
  }
  spit(dir_ / "bad.wav", "no sound");
  // The index as one string of path(tag) in the order listed. If the parse fails, value_or
  // supplies an empty list, so the failure is reported and the loop does nothing.
  const auto listed = [&] {
    std::string why, out;
    const auto entries = adptool::index::parse(bytes("out/index.json"), why);
    EXPECT_TRUE(entries) << why;
    for (const Entry& e : entries.value_or(std::vector<Entry>{})) {
      out += e.path + "(" + e.tag + ") ";
    }
    return out;
  };
  EXPECT_EQ(tool("encode -q --search 0 -o out bad.wav").status, 1);
  EXPECT_EQ(listing(), "a.wav\nbad.wav\nlib\n") << "no folder, no index of nothing";
  ASSERT_EQ(tool("encode -q --search 0 -o out a.wav").status, 0);
  EXPECT_EQ(listed(), "a.dat(a) ");
  // A folder's tree, mirrored under out: every file the record holds.
  ASSERT_EQ(tool("encode -q --search 0 -o out lib").status, 0);
  // The path drops the folder named on the command line (lib/sfx/b.wav gives sfx/b.dat), while the
  // tag is the bare file name. a.dat is from the run before and stays listed.
  EXPECT_EQ(listed(), "a.dat(a) sfx/b.dat(b) sfx/deep/c.dat(c) ");
  // Gone, or no longer the file coded: not listed.
  sh("rm out/a.dat && printf x >>out/sfx/b.dat");
  // This run codes nothing and fails, yet the index is written anew: a.dat is gone, and b.dat is
  // one byte longer than the file that was coded, so both drop out.
  EXPECT_EQ(tool("encode -q --search 0 -o out bad.wav").status, 1);
  EXPECT_EQ(listed(), "sfx/deep/c.dat(c) ");
}

// Each file's shape, and its frequency-weighted segmental SNR where -v or the report measured
// it, as compare measures the coded file; a record from before the shape names none.
TEST_F(EncodeIndex, CarriesTheShapeAndTheWeightedFigure) {
  spit(dir_ / "a.wav", fixtures::plain_wav(fixtures::song(11025, 7)));
  spit(dir_ / "b.wav", fixtures::plain_wav(fixtures::song(11025, 8)));
  spit(dir_ / "c.wav", fixtures::plain_wav(fixtures::song(3000, 9)));
  ASSERT_EQ(tool("encode -v --shape dynamic -o out a.wav").status, 0);
  ASSERT_EQ(tool("encode -q --report --shape static -o out b.wav").status, 0);
  ASSERT_EQ(tool("encode -q -o out c.wav").status, 0);
  // Has compare measure the pair afresh and picks the figure out of its JSON by key; stod stops at
  // the first character that is not part of the number.
  const auto compared = [&](const std::string& name) {
    const Result r = tool("compare --json " + name + ".wav out/" + name + ".dat");
    const std::string key = "\"weighted_segmental_snr_db\": ";
    const std::size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    return std::stod(r.out.substr(at + key.size()));
  };
  const double b = compared("b");
  // Rewrites the index without measuring a.wav, so its earlier figure is lost, while b's, which
  // the report measured, is still there afterwards.
  ASSERT_EQ(tool("encode -v --shape dynamic -o out a.wav").status, 0);  // up to date: unmeasured
  std::string why;
  auto entries = adptool::index::parse(bytes("out/index.json"), why);
  ASSERT_TRUE(entries) << why;
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].settings.shape, "dynamic");
  EXPECT_EQ((*entries)[1].settings.shape, "static");
  EXPECT_EQ((*entries)[2].settings.shape, "none");
  EXPECT_FALSE((*entries)[0].weightedDb);
  ASSERT_TRUE((*entries)[1].weightedDb) << "the report measured it";
  // The index writes this figure with four decimals, so it can match the other measurement only to
  // within rounding.
  EXPECT_NEAR(*(*entries)[1].weightedDb, b, 1e-3);
  EXPECT_FALSE((*entries)[2].weightedDb);
  // Coded again with -v: measured now.
  sh("rm out/a.dat");
  ASSERT_EQ(tool("encode -v --shape dynamic -o out a.wav").status, 0);
  entries = adptool::index::parse(bytes("out/index.json"), why);
  ASSERT_TRUE(entries) << why;
  ASSERT_TRUE((*entries)[0].weightedDb) << "-v measured it";
  EXPECT_NEAR(*(*entries)[0].weightedDb, compared("a"), 1e-3);
  // An index written before the shape was recorded: none.
  const auto old = adptool::index::parse(
      R"({"format": 1, "files": [{"path": "x.dat", "tag": "x", "source": "x.wav",
          "coded_bytes": 20, "samples": 20, "seconds": 0.001, "rate": 22050,
          "settings": {"rate": 22050, "gain_db": 0.0, "normalize": false, "channel": 0,
                       "raw": false, "search": 12, "version": "1.0.0"}}]})",
      why);
  ASSERT_TRUE(old) << why;
  EXPECT_EQ((*old)[0].settings.shape, "none");
}

TEST_F(EncodeIndex, OneFileAndTheHeaderOfManyIndexes) {
  spit(dir_ / "a.wav", fixtures::plain_wav(fixtures::song(1001, 4)));
  spit(dir_ / "b.wav", fixtures::plain_wav(fixtures::song(2000, 5)));
  // With no -o, the second name is the output without its extension, and --index says where the
  // index goes. The missing folder is not created: the run fails and leaves no a.json.
  ASSERT_EQ(tool("encode -q --search 0 --index a.json a.wav sub/a").status, 1);  // no sub/
  EXPECT_EQ(listing(), "a.wav\nb.wav\n");  // no index of nothing coded
  sh("mkdir sub");
  ASSERT_EQ(tool("encode -q --search 0 --index a.json a.wav sub/a").status, 0);
  ASSERT_EQ(tool("encode -q --normalize --index b.json b.wav b").status, 0);
  std::string why;
  const auto a = adptool::index::parse(bytes("a.json"), why);
  ASSERT_TRUE(a) << why;
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].path, "sub/a.dat");  // as written: no -o folder to be under
  EXPECT_EQ((*a)[0].samples, 1001u);
  EXPECT_FALSE((*a)[0].steadyDb);  // not measured
  const auto b = adptool::index::parse(bytes("b.json"), why);
  ASSERT_TRUE(b) << why;
  EXPECT_TRUE((*b)[0].settings.normalize);
  EXPECT_EQ((*b)[0].settings.search, 12u);

  Result r = tool("header -o all.h a.json b.json");
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text spans the end of one row and the start of the next, so it checks that the
  // indexes are joined in the order given as well as the UL suffixes.
  EXPECT_NE(
      bytes("all.h").find("  {\"sub/a\", \"sub/a.dat\", " +
                          std::to_string(bytes("sub/a.dat").size()) + "UL, 1001UL},\n  {\"b\""),
      std::string::npos)
      << bytes("all.h");
  // What is no index fails, and leaves the header as it was.
  spit(dir_ / "bad.json", "{\"files\": [{}]}");
  // The good index comes first, so a header written while still reading would already have been
  // replaced when the bad one fails.
  r = tool("header -o all.h a.json bad.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "adptool: bad.json: file 1 of the index: no path, tag or source\n");
  EXPECT_NE(bytes("all.h").find("sub/a"), std::string::npos);
  // Without -o the command line itself is wrong: status 2, as against 1 for an input that fails.
  EXPECT_EQ(tool("header a.json").status, 2);
}

}  // namespace
