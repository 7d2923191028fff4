// adptool's command line: a table of command lines through the parser (getopt_long's
// conventions, values checked as they come, the last one counting, suggestions for names
// mistyped), the reading options and what they come to, the number syntax, the help's width,
// and the progress line on a clock of the test's own.
#include "adptool/cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adptool/progress.h"
#include "adptool/reading_options.h"

namespace adptool {
namespace {

std::string not_positive(const std::string& text) {
  return whole_number(text, 1, 64) ? "" : "-j must be from 1 to 64, not '" + text + "'";
}

std::string not_rate(const std::string& text) {
  return rate_number(text, 1000, 768000) ? "" : "--rate must be a rate, not '" + text + "'";
}

int no_run(const Args&) {
  return 0;
}

// A command shaped like encode: options with and without values, short and long.
const Command kTry{"try",
                   no_run,
                   "try [OPTION]... SRC TAG",
                   "a command for the parser's tests",
                   {
                       {.name = "--jobs",
                        .takesValue = true,
                        .invalid = not_positive,
                        .letter = 'j',
                        .valueName = "N",
                        .help = "threads"},
                       {.name = "--output-dir",
                        .takesValue = true,
                        .letter = 'o',
                        .valueName = "DIR",
                        .help = "where"},
                       {.name = "--rate",
                        .takesValue = true,
                        .invalid = not_rate,
                        .valueName = "HZ",
                        .help = "rate"},
                       {.name = "--raw", .help = "raw"},
                       {.name = "--normalize", .help = "normalize"},
                       {"--json", false},  // an entry in the short form, with no help
                   },
                   1,
                   3};

// The parse of `words`: its options as "name=value" and operands, each in order, joined by
// spaces; or "error: " and the usage error's message.
std::string parsed(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  try {
    const std::optional<Args> args = parse(kTry, argv);
    if (!args) return "help";
    std::string s;
    for (const auto& [name, value] : args->options) s += name + "=" + value + " ";
    for (const std::string& o : args->operands) s += "[" + o + "] ";
    if (!s.empty()) s.pop_back();
    return s;
  } catch (const UsageError& e) {
    return "error: " + e.message;
  }
}

TEST(Parser, TakesOptionsAsGetoptLongDoes) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      // Short options bundled, their values attached or next.
      {{"-qj8", "a", "b"}, "--quiet= --jobs=8 [a] [b]"},
      {{"-j8", "a", "b"}, "--jobs=8 [a] [b]"},
      {{"-j", "8", "a", "b"}, "--jobs=8 [a] [b]"},
      {{"-vqo", "out", "a"}, "--verbose= --quiet= --output-dir=out [a]"},
      // Long ones with "=" or next.
      {{"--jobs=8", "a", "b"}, "--jobs=8 [a] [b]"},
      {{"--jobs", "8", "a", "b"}, "--jobs=8 [a] [b]"},
      {{"--output-dir=", "a"}, "--output-dir= [a]"},
      // Options anywhere; "--" ends them; "-" is an operand.
      {{"a", "--raw", "b", "-v"}, "--raw= --verbose= [a] [b]"},
      {{"-", "b"}, "[-] [b]"},
      {{"--", "-j8", "--raw"}, "[-j8] [--raw]"},
      {{"--raw", "--", "-", "-q"}, "--raw= [-] [-q]"},
      // Repeated: every value kept in order (Args::value takes the last), each checked.
      {{"-j2", "--jobs=3", "-j", "4", "a"}, "--jobs=2 --jobs=3 --jobs=4 [a]"},
      {{"-j2", "-j0", "a"}, "error: -j must be from 1 to 64, not '0'"},
      {{"-j0", "-j2", "a"}, "error: -j must be from 1 to 64, not '0'"},
      // Rates in Hz or kHz.
      {{"--rate=22.05k", "a"}, "--rate=22.05k [a]"},
      {{"--rate", "44.1k", "a"}, "--rate=44.1k [a]"},
      {{"--rate", "+8000", "a"}, "error: --rate must be a rate, not '+8000'"},
      // Errors, with the closest name where one is close.
      {{"--josn", "a"}, "error: unknown option --josn; did you mean --json?"},
      {{"--jbos=2", "a"}, "error: unknown option --jbos; did you mean --jobs?"},
      {{"--verbsoe", "a"}, "error: unknown option --verbsoe; did you mean --verbose?"},
      {{"--bogus", "a"}, "error: unknown option --bogus"},
      {{"-x", "a"}, "error: unknown option -x"},
      {{"-qx", "a"}, "error: unknown option -x"},
      {{"a", "--jobs"}, "error: --jobs needs a value"},
      {{"a", "-j"}, "error: -j needs a value"},
      {{"--raw=yes", "a"}, "error: --raw takes no value"},
      // Long names only in full, whatever getopt_long would take.
      {{"--norm", "a"}, "error: unknown option --norm; did you mean --normalize?"},
      {{"--out=d", "a"}, "error: unknown option --out; did you mean --output-dir?"},
      {{"--ra", "a"}, "error: unknown option --ra; did you mean --raw?"},
      // Operands counted.
      {{}, "error: try takes at least 1 file, not 0"},
      {{"a", "b", "c", "d"}, "error: try takes at most 3 files, not 4"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(parsed(c.words), c.want);
  }
}

TEST(Parser, FindsTheLastValueByEitherName) {
  std::vector<std::string> words = {"-j2", "--jobs=5", "-q", "a"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  const std::optional<Args> args = parse(kTry, argv);
  ASSERT_TRUE(args);
  for (const char* name : {"-j", "--jobs"}) {
    ASSERT_NE(args->value(name), nullptr) << name;
    EXPECT_EQ(*args->value(name), "5");
  }
  EXPECT_TRUE(args->has("-q"));
  EXPECT_TRUE(args->has("--quiet"));
  EXPECT_FALSE(args->has("-v"));
  EXPECT_FALSE(args->has("--raw"));
}

// A command that reads sources as encode does: the reading options after its own.
const Command kReads{"reads",
                     no_run,
                     "reads [OPTION]... SRC",
                     "a command that reads",
                     with_reading_options({{.name = "--json", .help = "json"}}),
                     1,
                     1};

// What `words` come to as reading options: "raw=1 channel=2 rate=22050 gain=-3 normalize=0",
// or "error: " and the usage error's message (the parser's or the options' own).
std::string read_as(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  try {
    const std::optional<Args> args = parse(kReads, argv);
    if (!args) return "help";
    const ReadOptions o = reading_options(*args);
    char gain[32];
    std::snprintf(gain, sizeof gain, "%g", o.gainDb);
    return "raw=" + std::to_string(o.raw) + " channel=" + std::to_string(o.channel) +
           " rate=" + std::to_string(o.rate) + " gain=" + gain +
           " normalize=" + std::to_string(o.normalize);
  } catch (const UsageError& e) {
    return "error: " + e.message;
  }
}

TEST(ReadingOptions, ComeToWhatTheCommandLineAsks) {
  // The player's rate from the environment is the whole-program tests' (each child is given its
  // own): here the default stands.
  if (const char* rate = std::getenv("ADPTOOL_RATE"); rate && *rate) {
    GTEST_SKIP() << "ADPTOOL_RATE is set: " << rate;
  }
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const Case cases[] = {
      {{"a"}, "raw=0 channel=0 rate=22050 gain=0 normalize=0"},
      {{"--channel", "2", "--rate", "44.1k", "--gain=-3.5", "--normalize", "a"},
       "raw=0 channel=2 rate=44100 gain=-3.5 normalize=1"},
      {{"--channel=mix", "--rate=source", "a"}, "raw=0 channel=0 rate=0 gain=0 normalize=0"},
      {{"--raw", "--rate", "8000", "a"}, "raw=1 channel=0 rate=8000 gain=0 normalize=0"},
      {{"--json", "--gain", "120", "a"}, "raw=0 channel=0 rate=22050 gain=120 normalize=0"},
      {{"--channel", "0", "a"}, "error: --channel must be mix or a channel number from 1, not '0'"},
      {{"--gain", "121", "a"}, "error: --gain must be a number of dB from -120 to 120, not '121'"},
      {{"--rate", "999", "a"},
       "error: --rate must be 'source' or a whole number of Hz (or of kHz with k) from 1000 to "
       "768000, not '999'"},
      {{"--raw", "--normalize", "a"},
       "error: --raw takes the bytes as adpenc does: no --channel, --gain or --normalize with it"},
      {{"--raw", "--rate", "source", "a"},
       "error: --raw bytes have no rate of their own: no --rate source with it"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(read_as(c.words), c.want);
  }
}

TEST(Parser, SuggestsTheClosestName) {
  const std::string_view commands[] = {"encode", "decode", "check", "compare"};
  EXPECT_EQ(closest("enocde", commands), "encode");
  EXPECT_EQ(closest("decod", commands), "decode");
  EXPECT_EQ(closest("chek", commands), "check");
  EXPECT_EQ(closest("comp", commands), "compare");
  EXPECT_EQ(closest("frobnicate", commands), "");
  EXPECT_EQ(closest("x", commands), "");
}

TEST(Numbers, HaveOneSyntaxForEveryOption) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> rate;  // from 1000 to 768000
    std::optional<double> gain;         // signed, from -120 to 120
  };
  const Case cases[] = {
      {"8000", 8000, std::nullopt},
      {"22050", 22050, std::nullopt},
      {"22k", 22000, std::nullopt},
      {"22.05k", 22050, std::nullopt},
      {"44.1k", 44100, std::nullopt},
      {"44.100k", 44100, std::nullopt},
      {"44.1000k", 44100, std::nullopt},
      {"22.0505k", std::nullopt, std::nullopt},  // not a whole number of Hz
      {"768k", 768000, std::nullopt},
      {"769k", std::nullopt, std::nullopt},
      {"999", std::nullopt, std::nullopt},
      {"6", std::nullopt, 6.0},
      {"-6", std::nullopt, -6.0},
      {"-1.5", std::nullopt, -1.5},
      {"120", std::nullopt, 120.0},
      {"121", std::nullopt, std::nullopt},
      {" 8000", std::nullopt, std::nullopt},
      {"8000 ", std::nullopt, std::nullopt},
      {"+8000", std::nullopt, std::nullopt},
      {"0x1f40", std::nullopt, std::nullopt},
      {"0x1p3", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"8000.", std::nullopt, std::nullopt},
      {".5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"k", std::nullopt, std::nullopt},
      {"-8000", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(rate_number(c.text, 1000, 768000), c.rate);
    EXPECT_EQ(decimal_number(c.text, true, -120, 120), c.gain);
  }
  EXPECT_EQ(whole_number("18446744073709551616", 0, UINT64_MAX), std::nullopt);
  EXPECT_EQ(whole_number("12", 0, 100), 12u);
  EXPECT_EQ(whole_number("-12", 0, 100), std::nullopt);
  EXPECT_EQ(decimal_number("-6", false, -120, 120), std::nullopt);
}

// What a FILE* was given, read back.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

TEST(Help, ListsEveryOptionOnALineWithin80Columns) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  print_command_help(f, kTry);
  const std::string help = contents(f);
  std::fclose(f);
  for (const char* line :
       {"\n  -j, --jobs=N", "\n  -o, --output-dir=DIR", "\n      --rate=HZ", "\n      --raw ",
        "\n      --json", "\n  -h, --help ", "\n  -q, --quiet ", "\n  -v, --verbose "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  }
  std::size_t start = 0;
  while (start < help.size()) {
    const std::size_t end = help.find('\n', start);
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
}

// ---- the progress line ---------------------------------------------------------------------

struct FakeClock {
  ProgressTiming::Clock::time_point at{};
  void set(int ms) { at = ProgressTiming::Clock::time_point(std::chrono::milliseconds(ms)); }
};

// The line drawn into a temporary file, on a clock the test sets, with no drawing thread.
class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    timing.now = [this] { return clock.at; };
    timing.drawer = false;
    timing.to = f;
  }
  void TearDown() override {
    if (f) std::fclose(f);
  }

  std::FILE* f = nullptr;
  FakeClock clock;
  ProgressTiming timing;
};

TEST_F(ProgressLine, DrawsOnceTheDelayIsPastAndAtMostAsOftenAsAsked) {
  timing.firstDraw = std::chrono::milliseconds(500);
  timing.redraw = std::chrono::milliseconds(200);
  std::string shown;
  const auto more = [&] {
    const std::string all = contents(f);
    std::fseek(f, 0, SEEK_END);
    std::string s = all.substr(shown.size());
    shown = all;
    return s;
  };
  {
    Progress progress(2, true, timing);
    clock.set(100);
    progress.advance(0, 0.5, 10);
    EXPECT_EQ(more(), "");  // too soon
    clock.set(600);
    progress.advance(0, 0.6, 10);
    // 0.3 of the work in 0.6 s, 6 s of sound: 10x real time, 1.4 s to go.
    EXPECT_EQ(more(), "\radptool: 0 of 2 files, 30%, 10x real time, 0:01 left\033[K");
    clock.set(700);
    progress.advance(0, 0.7, 10);
    EXPECT_EQ(more(), "");  // drawn 100 ms ago
    clock.set(800);
    progress.finish(0);
    EXPECT_EQ(more(), "\radptool: 1 of 2 files, 50%, 12x real time, 0:01 left\033[K");
    progress.say("adptool: a word");
    EXPECT_EQ(more(), "\r\033[Kadptool: a word\n");
  }
  // The line is not on the screen after the word: nothing to erase at the end.
  EXPECT_EQ(more(), "");
}

// The work is counted in samples, not files: a file weighs its duration once known and, until
// then, its size at the bytes a second of the files known (or, before any is, its size).
TEST_F(ProgressLine, CountsTheWorkInSamplesNotFiles) {
  timing.firstDraw = std::chrono::milliseconds(0);
  timing.redraw = std::chrono::milliseconds(0);
  struct Step {
    int ms;
    std::size_t file;
    double fraction;
    double seconds;  // -1: the file is done
    const char* line;
  };
  // A 1 MB file and a 9 MB file.
  const Step steps[] = {
      {100, 0, 0.5, 0, "adptool: 0 of 2 files, 5%, 0:02 left"},  // by size alone
      // 10 s of sound in the first: the second's 9 MB are 90 s.
      {600, 0, 0.5, 10, "adptool: 0 of 2 files, 5%, 8.3x real time, 0:11 left"},
      {1000, 0, 1, -1, "adptool: 1 of 2 files, 10%, 10x real time, 0:09 left"},
      {2000, 1, 0.5, 90, "adptool: 1 of 2 files, 55%, 28x real time, 0:02 left"},
      {3000, 1, 1, -1, "adptool: 2 of 2 files, 100%, 33x real time"},
  };
  std::size_t shown = 0;
  {
    Progress progress(std::vector<std::uint64_t>{1'000'000, 9'000'000}, true, timing);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.line);
      clock.set(step.ms);
      if (step.seconds < 0) {
        progress.finish(step.file);
      } else {
        progress.advance(step.file, step.fraction, step.seconds);
      }
      const std::string all = contents(f);
      std::fseek(f, 0, SEEK_END);
      EXPECT_EQ(all.substr(shown), std::string("\r") + step.line + "\033[K");
      shown = all.size();
    }
  }
  // Sizes unknown (a pipe among files): such a file weighs what the known ones do on average.
  std::FILE* g = std::tmpfile();
  ASSERT_NE(g, nullptr);
  timing.to = g;
  clock.set(0);
  {
    Progress progress(std::vector<std::uint64_t>{0, 4'000'000, 0}, true, timing);
    clock.set(1000);
    progress.advance(1, 0.5, 40);  // 40 s known; the other two guessed at 40 s each
    EXPECT_EQ(contents(g), "\radptool: 0 of 3 files, 16%, 20x real time, 0:05 left\033[K");
  }
  std::fclose(g);
}

TEST_F(ProgressLine, DrawsNothingWhenNotShown) {
  {
    Progress progress(1, false, timing);
    clock.set(10'000);
    progress.advance(0, 0.5, 10);
    progress.finish(0);
  }
  EXPECT_EQ(contents(f), "");
}

TEST_F(ProgressLine, ErasesItsLineAtTheEnd) {
  {
    Progress progress(1, true, timing);
    clock.set(1000);
    progress.advance(0, 0.25, 4);
  }
  EXPECT_EQ(contents(f), "\radptool: 0 of 1 file, 25%, 1.0x real time, 0:03 left\033[K\r\033[K");
}

}  // namespace
}  // namespace adptool
