// adptool: the companion of adpenc. Decodes coded files for listening, checks sources for what
// adpenc assumes of them, and measures how close a coded file comes to its source.
//
// Each command is one function and one row of the table at the bottom.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adpcm.h"
#include "decode.h"
#include "files.h"
#include "job.h"
#include "search.h"
#include "wav.h"

#ifndef ADPTOOL_VERSION
#define ADPTOOL_VERSION "unknown"
#endif

namespace {

using adp::files::Contents;

// ---- command line --------------------------------------------------------------------------

struct Option {
  std::string_view name;  // with the leading "--"
  // When true the value comes from --name=value or from the next argument; when false, any =value
  // is a usage error.
  bool takesValue;
};

struct Command;

// What parse hands to a command function. Once it returns, operands holds exactly the number the
// command's row asks for, so the run functions index it without a check.
struct Args {
  const Command* command = nullptr;
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // name, value

  // Finds the first entry with that name, so in --rate 8000 --rate 44100 the 8000 counts. The
  // pointer leads into options and holds while this Args is alive and unchanged; an option without
  // a value gives an empty string, not null.
  const std::string* value(std::string_view name) const {
    for (const auto& [n, v] : options) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  bool has(std::string_view name) const { return value(name) != nullptr; }
};

// One row of the command table: parse checks the arguments against options and operands, and run
// gets the result and returns the exit status. The string_views own nothing, so their text must
// outlive the table.
struct Command {
  std::string_view name;
  int (*run)(const Args&);
  std::string_view usage;    // what follows "adptool "
  std::string_view summary;  // one line for --help
  std::vector<Option> options;
  std::size_t operands;
};

// Declared here for print_help, which runs over it; the table itself is defined at the end, after
// the run functions it names.
extern const std::vector<Command> kCommands;

// Thrown, caught in main: a usage error (status 2).
struct UsageError {
  std::string message;
  // Null when no command was recognised; run then prints the whole help instead of one command's
  // usage.
  const Command* command;
};

void print_help(std::FILE* to) {
  std::fprintf(to,
               "usage: adptool COMMAND [OPTIONS] FILE...\n"
               "       adptool --help | --version\n"
               "\n"
               "The companion of adpenc: listen to its coded files, check sources before coding\n"
               "them, and measure the quality of the result.\n"
               "\n"
               "commands:\n");
  for (const Command& c : kCommands) {
    std::fprintf(to, "  adptool %.*s\n      %.*s\n", static_cast<int>(c.usage.size()),
                 c.usage.data(), static_cast<int>(c.summary.size()), c.summary.data());
  }
  std::fprintf(to,
               "\n"
               "adptool COMMAND --help shows one command's usage.\n"
               "Exit status: 0 success, 1 a failed check or bad data, 2 a usage error.\n"
               "Diagnostics go to standard error. No partial output file is ever left behind.\n");
}

void print_usage(std::FILE* to, const Command& c) {
  std::fprintf(to, "usage: adptool %.*s\n", static_cast<int>(c.usage.size()), c.usage.data());
}

// Splits a command's arguments into options and operands; returns nothing after printing the
// command's usage for --help.
std::optional<Args> parse(const Command& c, std::span<char*> argv) {
  Args args;
  args.command = &c;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // A lone - and an empty argument are operands too, and the empty check must come before arg[0]
    // is looked at. After --, names that begin with a dash pass as well: decode -- -in.dat
    // out.wav.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      args.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Answered at once, before the operand count is checked, so that COMMAND --help works without
    // files. An unknown option to its left is still reported first.
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout, c);
      std::printf("  %.*s\n", static_cast<int>(c.summary.size()), c.summary.data());
      return std::nullopt;
    }
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const auto option = std::find_if(c.options.begin(), c.options.end(),
                                     [&](const Option& o) { return o.name == name; });
    if (option == c.options.end()) {
      throw UsageError{"unknown option " + std::string(name), &c};
    }
    std::string value;
    if (option->takesValue && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (option->takesValue) {
      // The next argument is taken whatever it looks like, even with a leading dash; stepping i
      // past it keeps it from being read again as an operand.
      if (i + 1 == argv.size()) throw UsageError{std::string(name) + " needs a value", &c};
      value = argv[++i];
    } else if (eq != std::string_view::npos) {
      throw UsageError{std::string(name) + " takes no value", &c};
    }
    args.options.emplace_back(name, value);
  }
  if (args.operands.size() != c.operands) {
    throw UsageError{std::string(c.name) + " takes " + std::to_string(c.operands) + " file" +
                         (c.operands == 1 ? "" : "s") + ", not " +
                         std::to_string(args.operands.size()),
                     &c};
  }
  return args;
}

// ---- shared helpers ------------------------------------------------------------------------

void error(const std::string& what) {
  std::fprintf(stderr, "adptool: %s\n", what.c_str());
}

std::optional<Contents> load(const std::string& path) {
  std::string why;
  auto contents = adp::files::load(path, why);
  if (!contents) error(path + ": " + why);
  return contents;
}

// Taking the file as parts lets run_decode pass header and samples without first joining them in
// one buffer. A failure is reported here, so callers just turn the result into a status.
bool save(const std::string& path, std::initializer_list<std::span<const std::byte>> parts) {
  std::string why;
  if (adp::files::write_atomically(path, parts, why)) return true;
  error(path + ": " + why);
  return false;
}

// An option's value written as plain digits, from lo to hi; nothing for anything else.
std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t lo,
                                          std::uint64_t hi) {
  // strtoull would skip leading spaces and accept a sign, turning -1 into a huge number, so the
  // first character has to be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  // Text left over, as in 8000Hz, is refused. A number too large for the type comes back as its
  // maximum, which the n > hi test refuses for the limits used here.
  if (*end != '\0' || n < lo || n > hi) return std::nullopt;
  return n;
}

// Quotes a file name for a POSIX shell where it needs it.
std::string shell_quote(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyz"
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_./+-=:,@%") == std::string::npos;
  if (plain && s[0] != '-') return s;
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again: it's.wav becomes 'it'\''s.wav'.
  for (const char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  // ./ goes in front so that a program does not take the name for an option: -a.wav becomes
  // ./'-a.wav'.
  if (!s.empty() && s[0] == '-') q.insert(0, "./");
  return q + "'";
}

// ---- decode --------------------------------------------------------------------------------

int run_decode(const Args& args) {
  std::uint32_t rate = 22050;
  if (const std::string* text = args.value("--rate")) {
    // The WAVE header for 16-bit mono also stores the byte rate, twice this number, in 32 bits: 2
    // * 2147483647 = 4294967294 still fits.
    const auto hz = whole_number(*text, 1, 0x7FFFFFFF);
    if (!hz) {
      throw UsageError{
          "--rate must be a whole number of Hz from 1 to 2147483647, not '" + *text + "'",
          args.command};
    }
    rate = static_cast<std::uint32_t>(*hz);
  }
  const std::string& in = args.operands[0];
  const std::string& out = args.operands[1];
  const auto coded = load(in);
  if (!coded) return 1;
  const std::span<const std::byte> bytes = coded->bytes;
  // A coded byte holds two samples, so 4 bytes of output, and the RIFF size field counts the
  // samples plus 36 header bytes in 32 bits. That allows 1073741814 coded bytes: times 4 plus 36
  // is 4294967292.
  if (bytes.size() > (0xFFFFFFFFull - 36) / 4) {
    error(in + ": too long: its " + std::to_string(2 * bytes.size()) +
          " samples do not fit in a WAVE file");
    return 1;
  }

  std::vector<std::byte> body(4 * bytes.size());
  // One decoder serves the whole file: its state carries over from block to block, and a fresh one
  // for a block would restart the prediction in mid-sound.
  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  for (std::size_t k = 0; k < bytes.size(); k += kBlock) {
    const auto block = bytes.subspan(k, std::min(kBlock, bytes.size() - k));
    const std::size_t n = adp::decode(
        decoder, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, levels);
    for (std::size_t i = 0; i < n; ++i) {
      // Going through an unsigned type makes the mask and shift give the two's complement bytes,
      // low one first as WAVE wants, on any host: -2 is 0xFFFE and is stored as FE FF.
      const auto sample = static_cast<std::uint16_t>(adp::sample_of(levels[i]));
      body[4 * k + 2 * i] = static_cast<std::byte>(sample & 0xFF);
      body[4 * k + 2 * i + 1] = static_cast<std::byte>(sample >> 8);
    }
  }
  const auto header = adp::wav::canonical_header(rate, static_cast<std::uint32_t>(body.size()));
  return save(out, {header, body}) ? 0 : 1;
}

// ---- check ---------------------------------------------------------------------------------

std::string fixed_name(const std::string& source) {
  // Swaps the extension, which counts only when the dot lies in the last path part and is not its
  // first character. a/b.wav gives a/b.fixed.wav, while dir.d/x and a/.wav keep their whole name
  // and get .fixed.wav added.
  const std::size_t slash = source.rfind('/');
  const std::size_t dot = source.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? source.substr(0, dot) : source) + ".fixed.wav";
}

std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Working from the right end keeps the positions still to come valid: 1234567 becomes 1234,567
  // and then 1,234,567. The test i > 3 keeps a comma from landing in front.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// Puts the report on standard output and the warnings, with a suggested command, on standard
// error. An empty warnings list is what makes the status 0, so a new check has to push a warning
// and, if the sox command must change for it, set a flag.
int run_check(const Args& args) {
  const std::string& path = args.operands[0];
  const auto contents = load(path);
  if (!contents) return 1;
  const std::span<const std::byte> file = contents->bytes;
  const adp::wav::Info info = adp::wav::parse(file);
  // Worked out from the file size alone, because adpenc codes from byte 44 whatever the header
  // says. It is used below for damaged files too.
  const adp::Layout layout = adp::layout_for(file.size());

  std::vector<std::string> warnings;
  bool resample = false;  // the samples must become 16-bit integers
  bool downmix = false;
  bool split = false;

  if (info.verdict != adp::wav::Verdict::ok) {
    std::printf("%s: %s\n", path.c_str(),
                info.verdict == adp::wav::Verdict::notWave ? "not a RIFF/WAVE file"
                                                           : "a damaged RIFF/WAVE file");
    warnings.push_back(std::string(info.verdict == adp::wav::Verdict::notWave
                                       ? "not a RIFF/WAVE file: "
                                       : "not a usable WAVE file: ") +
                       info.problem + "; adpenc will code its bytes from byte 44 as samples");
  } else {
    const std::uint16_t format = info.format();
    // Whole frames, a partial last one left out. The division relies on an ok verdict coming with
    // a blockAlign above zero.
    const std::uint64_t frames = info.dataPresent / info.blockAlign;
    std::string formatText = adp::wav::format_name(format);
    if (info.tag == adp::wav::kExtensible) formatText += " (extensible fmt chunk)";
    std::printf("%s: RIFF/WAVE\n", path.c_str());
    std::printf("  format:      %s\n", formatText.c_str());
    std::printf("  channels:    %u\n", info.channels);
    if (info.validBits != info.bits) {
      std::printf("  bits:        %u (%u of them used)\n", info.bits, info.validBits);
    } else {
      std::printf("  bits:        %u\n", info.bits);
    }
    std::printf("  rate:        %" PRIu32 " Hz\n", info.rate);
    std::printf("  duration:    %.3f s (%" PRIu64 " samples per channel)\n",
                static_cast<double>(frames) / info.rate, frames);
    std::printf("  audio data:  starts at byte %" PRIu64 ", %" PRIu64 " bytes%s\n", info.dataOffset,
                info.dataPresent,
                info.unsized() ? " (its chunk gives no length: to the end of the file)" : "");
    std::printf("  chunks:     ");
    for (std::size_t i = 0; i < info.chunks.size(); ++i) {
      const auto& c = info.chunks[i];
      std::printf("%s '%s' at %" PRIu64 " (%" PRIu32 " bytes)", i ? "," : "", c.id.c_str(),
                  c.offset, c.size);
    }
    std::printf("\n");

    if (info.dataOffset != adp::kHeaderBytes) {
      if (info.dataOffset > adp::kHeaderBytes) {
        const std::uint64_t extra = info.dataOffset - adp::kHeaderBytes;
        warnings.push_back("the audio data starts at byte " + std::to_string(info.dataOffset) +
                           ", not 44: adpenc will code the " + std::to_string(extra) +
                           " header bytes from byte 44 on as " + std::to_string(extra / 2) +
                           " samples of noise before the sound");
      } else {
        // With data ahead of fmt the samples can start at byte 20, and adpenc, starting at 44,
        // misses the first 24 bytes.
        warnings.push_back("the audio data starts at byte " + std::to_string(info.dataOffset) +
                           ", before byte 44: adpenc will skip its first " +
                           std::to_string(adp::kHeaderBytes - info.dataOffset) + " bytes unread");
      }
    }
    if (format != adp::wav::kPcm || info.bits != 16) {
      std::string what;
      if (format == adp::wav::kPcm) {
        what = std::to_string(info.bits) + "-bit " +
               (info.bits <= 8 ? "unsigned integers" : "integers");
      } else {
        what = std::to_string(info.bits) + "-bit " + adp::wav::format_name(format);
      }
      warnings.push_back("the samples are " + what +
                         ", not 16-bit integers: adpenc will read every two bytes as one 16-bit "
                         "sample, which codes noise");
      resample = true;
    }
    if (info.channels > 1) {
      warnings.push_back(std::to_string(info.channels) + " channels: adpenc codes one; " +
                         (info.channels == 2
                              ? "its two alternating coder states will code the left and the "
                                "right channel separately, and a player will hear them "
                                "interleaved as one channel at twice the rate"
                              : "its two alternating coder states will code the interleaved "
                                "channels as one, which a player hears as noise"));
      downmix = true;
    }
    // Both ends are offsets from the start of the file, so they compare directly. Data past
    // codedEnd is dropped; coded bytes past dataEnd are not sound. At most one of the two can
    // happen for a file.
    const std::uint64_t dataEnd = info.dataOffset + info.dataPresent;
    const std::uint64_t codedEnd = adp::kHeaderBytes + layout.dataBytes;
    // An unsized chunk declares 0xFFFFFFFF, which is a marker and not a length, so comparing it
    // would report truncation in a whole file.
    if (info.dataPresent < info.dataDeclared && !info.unsized()) {
      warnings.push_back("the file is truncated: its data chunk declares " +
                         std::to_string(info.dataDeclared) + " bytes but holds " +
                         std::to_string(info.dataPresent));
    }
    if (dataEnd > codedEnd) {
      const std::uint64_t dropped = dataEnd - codedEnd;
      char seconds[64];
      std::snprintf(seconds, sizeof seconds, "%.1f",
                    static_cast<double>(dropped / info.blockAlign) / info.rate);
      warnings.push_back(
          "the audio data is longer than the 209,715,200 bytes that adpenc codes: "
          "the last " +
          with_commas(dropped) + " bytes (" + seconds + " s) will be dropped");
      split = true;
    }
    if (codedEnd > dataEnd && file.size() > dataEnd) {
      // With data from 44 to 2044, a cue chunk of 8 + 28 bytes after it and coding up to the end
      // of the file at 2080, this gives 36. An odd-sized data chunk can leave just its pad byte
      // here, which belongs to no listed chunk and so gives a warning without names.
      const std::uint64_t after = std::min<std::uint64_t>(codedEnd, file.size()) -
                                  std::max<std::uint64_t>(dataEnd, adp::kHeaderBytes);
      std::string names;
      for (const auto& c : info.chunks) {
        if (c.offset >= dataEnd) names += (names.empty() ? "'" : ", '") + c.id + "'";
      }
      warnings.push_back(std::to_string(after) + (after == 1 ? " byte" : " bytes") +
                         " after the audio data" +
                         (names.empty() ? std::string() : " (chunks " + names + ")") +
                         " will be coded as samples of noise after the sound");
    }
  }
  std::printf("  adpenc:      codes %zu bytes from byte 44 as %zu samples into a %zu-byte file\n",
              layout.dataBytes, layout.dataBytes / 2, layout.fileBytes);

  if (warnings.empty()) {
    std::printf("ok: adpenc will code this source as it is\n");
    return 0;
  }

  std::string fix;
  const std::string out = fixed_name(path);
  if (info.verdict != adp::wav::Verdict::ok) {
    // ffmpeg recognises most sound formats; -bitexact and no metadata keep its header to the
    // plain 44 bytes.
    fix = "ffmpeg -i " + shell_quote(path) +
          " -map_metadata -1 -fflags +bitexact -ac 1 -c:a pcm_s16le " + shell_quote(out);
  } else {
    // sox writes a plain 44-byte header for 16-bit mono and carries no metadata chunks over.
    fix = "sox " + shell_quote(path);
    // sox applies format options to the file named after them, so these go between source and
    // output: they change what is written, not how the source is read.
    if (resample) fix += " -b 16 -e signed-integer";
    if (downmix) fix += " -c 1";
    fix += " " + shell_quote(out);
    // Pieces of exactly what adpenc codes, named <out>001.wav, <out>002.wav, ...
    if (split) fix += " trim 0 " + std::to_string(adp::kSourceCap / 2) + "s : newfile : restart";
  }
  // The same command goes with each warning, since it covers all the flags at once; running it
  // once is enough.
  for (const std::string& w : warnings) {
    std::fprintf(stderr, "adptool: %s: warning: %s\n  fix: %s\n", path.c_str(), w.c_str(),
                 fix.c_str());
  }
  std::fprintf(stderr, "adptool: %s: %zu problem%s for adpenc\n", path.c_str(), warnings.size(),
               warnings.size() == 1 ? "" : "s");
  return 1;
}

// ---- compare -------------------------------------------------------------------------------

// Every stream starts at the bottom of the level range and climbs to the signal in about
// sixteen samples per coder state, whatever the encoder.
constexpr std::size_t kClimb = 32;

// Exact: 104,857,600 samples of squares below 2^32 stay far below 2^64.
struct Sums {
  std::uint64_t samples = 0;
  std::uint64_t signal = 0;  // sum of squared source samples
  std::uint64_t noise = 0;   // sum of squared differences

  // The difference of two 16-bit values can reach 65535, whose square 4294836225 overflows a
  // 32-bit int, hence the 64-bit parameters.
  void add(std::int64_t source, std::int64_t decoded) {
    ++samples;
    signal += static_cast<std::uint64_t>(source * source);
    noise += static_cast<std::uint64_t>((source - decoded) * (source - decoded));
  }
};

// Keeps the largest absolute error and where it occurred. Only a strictly larger error replaces
// it, so among equals the earliest sample stays, and a perfect match leaves 0 at sample 0.
struct Peak {
  std::uint64_t error = 0;
  std::size_t at = 0;

  void add(std::int64_t source, std::int64_t decoded, std::size_t sample) {
    const auto e =
        static_cast<std::uint64_t>(source > decoded ? source - decoded : decoded - source);
    if (e > error) {
      error = e;
      at = sample;
    }
  }
};

// 10 log10(signal / noise); infinite for a perfect match, nothing when both are zero.
std::optional<double> snr_db(const Sums& s) {
  // Has to come first: two silent signals also have no noise, and the next line would call them
  // infinitely good. In the plain case a signal of 1000000 against a noise of 100 gives 40 dB.
  if (s.signal == 0 && s.noise == 0) return std::nullopt;
  if (s.noise == 0) return INFINITY;
  if (s.signal == 0) return -INFINITY;
  return 10.0 * std::log10(static_cast<double>(s.signal) / static_cast<double>(s.noise));
}

std::string text_db(const std::optional<double>& db) {
  if (!db) return "n/a";
  if (std::isinf(*db)) return *db > 0 ? "inf" : "-inf";
  char t[32];
  std::snprintf(t, sizeof t, "%.2f", *db);
  return t;
}

std::string json_db(const std::optional<double>& db) {
  // JSON has no number for infinity, so a perfect match, a silent source with noise and no result
  // at all become the same null; a peak_abs_error of 0 still tells a perfect match.
  if (!db || std::isinf(*db)) return "null";
  char t[32];
  std::snprintf(t, sizeof t, "%.4f", *db);
  return t;
}

std::string json_string(const std::string& s) {
  std::string j = "\"";
  for (const char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative, pass the u < 0x20 test and be
    // mangled into an escape.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      j += '\\';
      j += ch;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      j += esc;
    } else {
      j += ch;
    }
  }
  return j + "\"";
}

// The status says whether a comparison could be made, not how good it was: a poor SNR still
// returns 0.
int run_compare(const Args& args) {
  const std::string& sourcePath = args.operands[0];
  const std::string& codedPath = args.operands[1];
  const auto source = load(sourcePath);
  if (!source) return 1;
  const auto coded = load(codedPath);
  if (!coded) return 1;

  const std::span<const std::byte> data = adp::source_data(source->bytes);
  const std::size_t samples = data.size() / 2;
  const std::span<const std::uint8_t> codes{
      reinterpret_cast<const std::uint8_t*>(coded->bytes.data()), coded->bytes.size()};
  if (samples == 0) {
    error(sourcePath + ": no samples after byte 44 to compare");
    return 1;
  }
  // Guards the subspan calls in the loop below: 5 samples need 3 coded bytes, and 2 bytes, holding
  // 4, are refused here. A coded file longer than expected passes and gets the warning that
  // follows.
  if (2 * codes.size() < samples) {
    error(codedPath + ": holds " + std::to_string(2 * codes.size()) + " samples, fewer than the " +
          std::to_string(samples) + " of " + sourcePath);
    return 1;
  }
  const std::size_t expected = adp::layout_for(source->bytes.size()).fileBytes;
  if (codes.size() != expected) {
    error(codedPath + ": warning: it is " + std::to_string(codes.size()) +
          " bytes, but adpenc codes " + sourcePath + " into " + std::to_string(expected) +
          " bytes: are they a pair?");
  }

  Sums all;
  Sums steady;
  Peak peak;
  Peak steadyPeak;
  std::uint64_t clamped = 0;
  std::uint64_t wrapped = 0;
  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  adp::UpdateEvents events[2 * kBlock];
  for (std::size_t first = 0; first < samples; first += 2 * kBlock) {
    // Rounds up so that an odd last sample gets its byte: 5 samples left take 3 bytes and decode
    // to 6, and the test on samples in the inner loop drops the sixth.
    const std::size_t bytes = std::min(kBlock, (samples - first + 1) / 2);
    // first grows by 8192 and so stays even, which makes first / 2 a whole byte; decoder carries
    // the state from block to block.
    const std::size_t n = adp::decode(decoder, codes.subspan(first / 2, bytes), levels, events);
    for (std::size_t i = 0; i < n && first + i < samples; ++i) {
      const std::size_t at = first + i;
      const std::int64_t s = adp::sample_at(data, at);
      const std::int64_t d = adp::sample_of(levels[i]);
      all.add(s, d);
      peak.add(s, d, at);
      if (at >= kClimb) {
        steady.add(s, d);
        steadyPeak.add(s, d, at);
      }
      // Counted over all compared samples, the first 32 included, unlike the steady sums above.
      clamped += events[i].clamped;
      wrapped += events[i].wrapped;
    }
  }

  const auto allDb = snr_db(all);
  // With 32 samples or fewer there is no steady part, and the output shows n/a or null instead of
  // a figure.
  const auto steadyDb = steady.samples ? snr_db(steady) : std::nullopt;
  if (args.has("--json")) {
    std::printf("{\"source\": %s, \"coded\": %s, \"samples\": %" PRIu64
                ", \"snr_db\": %s, "
                "\"peak_abs_error\": %" PRIu64
                ", \"peak_at\": %zu, \"steady_from\": %zu, "
                "\"steady_samples\": %" PRIu64
                ", \"steady_snr_db\": %s, \"steady_peak_abs_error\": %s, "
                "\"clamped\": %" PRIu64 ", \"wrapped\": %" PRIu64 "}\n",
                json_string(sourcePath).c_str(), json_string(codedPath).c_str(), all.samples,
                json_db(allDb).c_str(), peak.error, peak.at, kClimb, steady.samples,
                json_db(steadyDb).c_str(),
                steady.samples ? std::to_string(steadyPeak.error).c_str() : "null", clamped,
                wrapped);
    return 0;
  }
  std::printf("%s (%zu samples from byte 44) against %s decoded:\n", sourcePath.c_str(), samples,
              codedPath.c_str());
  std::printf("                        all samples   steady part\n");
  std::printf("  SNR                   %8s dB   %8s dB\n", text_db(allDb).c_str(),
              text_db(steadyDb).c_str());
  std::printf("  peak absolute error   %11" PRIu64 "   %11s\n", peak.error,
              steady.samples ? std::to_string(steadyPeak.error).c_str() : "n/a");
  std::printf("  prediction clamped    %11" PRIu64 "   (samples held at level 0 or 511)\n",
              clamped);
  std::printf("  increment wrapped     %11" PRIu64
              "   (samples whose 8-bit increment overflowed)\n",
              wrapped);
  std::printf(
      "SNR = 10 log10(sum of source^2 / sum of (source - decoded)^2). The steady part leaves out\n"
      "the first %zu samples (%zu of each coder state), where every stream climbs from the bottom\n"
      "of the level range to the signal.\n",
      kClimb, kClimb / 2);
  return 0;
}

// ---- encode --------------------------------------------------------------------------------

// adpenc's conversion, file layout and length rule included, with each coder state's codes
// chosen by a beam search (encoder/search.h) instead of greedily.
int run_encode(const Args& args) {
  std::size_t width = adp::kDefaultSearch;
  if (const std::string* text = args.value("--search")) {
    const auto n = whole_number(*text, 0, adp::kMaxSearch);
    if (!n) {
      throw UsageError{"--search must be a whole number from 0 to " +
                           std::to_string(adp::kMaxSearch) + ", not '" + *text + "'",
                       args.command};
    }
    width = static_cast<std::size_t>(*n);
  }
  const std::string& sourcePath = args.operands[0];
  const auto source = load(sourcePath);
  if (!source) return 1;
  const std::vector<std::uint8_t> file = adp::adp_convert_source(
      source->bytes, [width](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
        adp::search_encode(dst, src, width);
      });
  return save(args.operands[1] + ".dat", {std::as_bytes(std::span(file))}) ? 0 : 1;
}

// Must stay above the table: its row keeps a view of this string, and within one source file such
// objects are initialised in the order they are defined.
const std::string kEncodeSummary =
    "code SRC into TAG.dat as adpenc does, searching N paths for closer codes (default " +
    std::to_string(adp::kDefaultSearch) + "; 0 is adpenc's own output)";

// ---- the table -----------------------------------------------------------------------------

const std::vector<Command> kCommands = {
    {"encode", run_encode, "encode [--search N] SRC TAG", kEncodeSummary, {{"--search", true}}, 2},
    {"decode",
     run_decode,
     "decode [--rate HZ] IN.dat OUT.wav",
     "decode a coded file into a 16-bit mono WAVE file at HZ (default 22050) to listen to it",
     {{"--rate", true}},
     2},
    {"check",
     run_check,
     "check SRC.wav",
     "show what adpenc will make of a source; fail, with a fix, where it will code it wrongly",
     {},
     1},
    {"compare",
     run_compare,
     "compare [--json] SRC.wav IN.dat",
     "report SNR, peak error, clamps and wraps of a coded file against its source",
     {{"--json", false}},
     2},
};

int run(int argc, char** argv) {
  const std::span<char*> all(argv, static_cast<std::size_t>(argc));
  if (all.size() < 2) {
    print_help(stderr);
    return 2;
  }
  const std::string_view first = all[1];
  if (first == "--help" || first == "-h") {
    print_help(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("adptool %s\n", ADPTOOL_VERSION);
    return 0;
  }
  const auto command = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const Command& c) { return c.name == first; });
  try {
    // Thrown inside the try so that it ends in the same handler as parse's errors; the null
    // command makes that handler print the full help.
    if (command == kCommands.end()) {
      throw UsageError{
          (first.starts_with("-") ? "unknown option " : "unknown command ") + std::string(first),
          nullptr};
    }
    const auto args = parse(*command, all.subspan(2));
    // Nothing from parse means that --help was answered, which is a success.
    return args ? command->run(*args) : 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "adptool: %s\n", e.message.c_str());
    if (e.command) {
      print_usage(stderr, *e.command);
      std::fprintf(stderr, "Try 'adptool --help' for more.\n");
    } else {
      print_help(stderr);
    }
    return 2;
  } catch (const std::bad_alloc&) {
    error("out of memory");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit must show as a failed write, not kill us with a temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = run(argc, argv);
  // A report that could not be written is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error("standard output: write error");
    // A status that already tells of a failure is kept: a usage error stays 2, and 0 becomes 1.
    return status == 0 ? 1 : status;
  }
  return status;
}
