// adptool encode: adpenc's coded file with searched codes, of any sound, for many files at once.
#include <adp/adpcm.h>
#include <adp/search.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "diagnosis.h"
#include "input.h"
#include "layout.h"
#include "progress.h"
#include "threads.h"

namespace adptool {

namespace {

// adpenc's greedy codes of samples as they come, with the length rule applied at the end:
// holds the codes only.
class GreedyCoder {
 public:
  // Room for the whole coded file of about `samples` samples, so that the codes are not copied
  // as they grow (the file has 21 bytes more than the pairs; the count is an estimate).
  void expect(std::uint64_t samples) {
    if (codes_.capacity() == 0) codes_.reserve(static_cast<std::size_t>(samples / 2 + 4096));
  }

  void take(std::span<const std::int16_t> block) {
    for (const std::int16_t v : block) {
      const auto u = static_cast<std::uint16_t>(v);
      pending_.push_back(static_cast<std::byte>(u & 0xFF));
      pending_.push_back(static_cast<std::byte>(u >> 8));
    }
    const std::size_t pairs = pending_.size() / 4;
    code(pairs);
  }

  // The whole coded file of `samples` samples, as adp_convert makes it: the last odd sample
  // pairs with silence, silence is coded on to the end of the file, or, where the samples give
  // fewer pairs than that (the smallest sources), the file ends in 0x00.
  std::vector<std::uint8_t> finish(std::uint64_t samples) {
    code(pending_.size() / 4 + (pending_.size() % 4 != 0));
    const std::size_t fileBytes = adp::layout_for(canonical_length(samples)).fileBytes;
    const auto coded = static_cast<std::size_t>(std::min<std::uint64_t>(fileBytes, samples));
    if (codes_.size() < coded) code(coded - codes_.size());
    codes_.resize(fileBytes, 0);
    return std::move(codes_);
  }

 private:
  void code(std::size_t pairs) {
    const std::size_t at = codes_.size();
    codes_.resize(at + pairs);
    adp::encode_from(std::span(codes_).subspan(at), pending_, 0, a_, b_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(4 * pairs, pending_.size())));
  }

  std::vector<std::uint8_t> codes_;
  std::vector<std::byte> pending_;  // samples not coded yet: fewer than two after each block
  adp::CoderState a_;
  adp::CoderState b_;
};

struct Settings {
  std::size_t width = adp::kDefaultSearch;  // 0: adpenc's own codes
  bool exact = false;                       // the least squared error of all code sequences
  ReadOptions reading;
  bool quiet = false;
};

// The one call of the searching coder, on `threads` threads (the bytes are the same for any
// number). `done` hears the fraction of the coding done.
void search(std::span<std::uint8_t> dst, std::span<const std::byte> src, const Settings& s,
            unsigned threads, const std::function<void(double)>& done) {
  adp::SearchOptions options;
  options.width = s.width;
  options.exact = s.exact;
  options.threads = threads;
  options.progress = [&done](std::size_t part, std::size_t whole) {
    done(whole == 0 ? 1.0 : static_cast<double>(part) / static_cast<double>(whole));
  };
  adp::search_encode(dst, src, options);
  done(1);
}

// Codes one source into its file; what went wrong, or nothing.
std::optional<std::string> encode_one(const Job& job, std::size_t index, const Settings& s,
                                      unsigned threads, Progress& progress) {
  std::string why;
  std::vector<std::uint8_t> file;
  std::optional<Reading> reading;
  std::uint64_t rawLength = 0;
  try {
    if (!s.reading.raw && s.width == 0) {
      // Streamed through the conversion and the coder: memory for the codes alone.
      GreedyCoder coder;
      const Advance advance = [&](double fraction, double seconds, std::uint64_t samples) {
        coder.expect(samples);
        progress.advance(index, fraction, seconds);
      };
      reading = read_sound(
          job.source, s.reading, [&](std::span<const std::int16_t> b) { coder.take(b); }, advance,
          why);
      if (!reading) return job.source + ": " + why;
      file = coder.finish(reading->samples);
    } else {
      // Reading takes a few per cent of a searched file's time: the progress is the search's.
      double seconds = 0;
      const Advance advance = [&](double fraction, double sourceSeconds, std::uint64_t) {
        seconds = sourceSeconds;
        if (s.width == 0) progress.advance(index, fraction, seconds);
      };
      const std::optional<Samples> samples = read_samples(job.source, s.reading, advance, why);
      if (!samples) return job.source + ": " + why;
      reading = samples->reading;
      rawLength = samples->length;
      file.resize(adp::layout_for(samples->length).fileBytes);
      const auto done = [&](double fraction) { progress.advance(index, fraction, seconds); };
      adp::adp_convert(file, samples->data,
                       [&](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                         search(dst, src, s, threads, done);
                       });
    }
  } catch (const std::bad_alloc&) {
    return job.source + ": out of memory";
  }
  if (!s.quiet) {
    std::vector<std::string> warnings;
    if (reading) {
      warnings = reading_warnings(*reading);
    } else if (rawLength > adp::kHeaderBytes + adp::kSourceCap) {
      warnings.push_back("longer than the " + with_commas(adp::kSourceCap) +
                         " bytes after the header that adpenc codes: the rest is cut");
    }
    for (const std::string& w : warnings)
      progress.say("adptool: " + job.source + ": warning: " + w);
  }
  // One write at a time: the clean-up of a write that a signal interrupts knows one file.
  static std::mutex writing;
  const std::lock_guard<std::mutex> lock(writing);
  if (!adp::files::write_atomically(job.output, {std::as_bytes(std::span(file))}, why)) {
    return job.output + ": " + why;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> width_of(const std::string& text) {
  return whole_number(text, 0, adp::kMaxSearch);
}

std::string bad_width(const std::string& text) {
  if (text == "exact" || width_of(text)) return "";
  return "--search must be 'exact' or a whole number from 0 to " + std::to_string(adp::kMaxSearch) +
         ", not '" + text + "'";
}

std::optional<std::uint64_t> threads_of(const std::string& text) {
  return whole_number(text, 1, 1024);
}

std::string bad_threads(const std::string& text) {
  if (threads_of(text)) return "";
  return "-j must be a whole number of threads from 1 to 1024, not '" + text + "'";
}

Settings settings_of(const Args& args) {
  Settings s;
  if (const std::string* text = args.value("--search")) {
    s.exact = *text == "exact";
    if (!s.exact) s.width = static_cast<std::size_t>(*width_of(*text));
  }
  s.reading = reading_options(args);
  s.quiet = args.has("-q");
  return s;
}

// adpenc's conversion, file layout and length rule included, of the canonical WAVE file of the
// source's samples (or of the source itself with --raw), with each coder state's codes chosen
// by the searching coder (adp/search.h) instead of greedily.
int run_encode(const Args& args) {
  const Settings s = settings_of(args);
  unsigned threads = adp::usable_cpus();
  if (const std::string* text = args.value("-j")) {
    threads = static_cast<unsigned>(*threads_of(*text));
  }
  const std::string* dir = args.value("-o");
  std::vector<Job> jobs;
  if (!dir) {
    if (args.operands.size() != 2) {
      throw UsageError{"encode takes SRC and TAG, or -o DIR and sources, not " +
                           std::to_string(args.operands.size()) + " file" +
                           (args.operands.size() == 1 ? "" : "s"),
                       args.command};
    }
    jobs.push_back({args.operands[0], args.operands[1] + ".dat"});
  } else {
    for (const std::string& source : args.operands) {
      if (source == "-") {
        throw UsageError{"standard input has no name for -o DIR: code it with encode - TAG",
                         args.command};
      }
    }
    std::string clash;
    jobs = jobs_into(*dir, args.operands, clash);
    if (jobs.empty()) throw UsageError{clash, args.command};
    std::error_code e;
    std::filesystem::create_directories(*dir, e);
    if (e) {
      error(*dir + ": " + e.message());
      return 1;
    }
  }

  Progress progress(jobs.size(), !s.quiet && ::isatty(2));
  const std::size_t failed = run_jobs(
      jobs.size(), threads,
      [&](std::size_t job, unsigned each) {
        auto why = encode_one(jobs[job], job, s, each, progress);
        progress.finish(job);
        return why;
      },
      [&](std::size_t, const std::string& why) { progress.say("adptool: " + why); });
  if (failed > 0 && dir) {
    progress.say("adptool: " + std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                 " sources failed");
  }
  return failed > 0 ? 1 : 0;
}

const std::string kEncodeUsage = "encode [--search N|exact] " + std::string(kReadingUsage) +
                                 " [-j N] [-q] SRC TAG\n"
                                 "       adptool encode [options] -o DIR SRC...";

const std::string kEncodeSummary =
    "code a sound into TAG.dat (or each into DIR/NAME.dat) as adpenc codes its canonical WAVE "
    "file, with codes searched for the least error (N: how widely, default " +
    std::to_string(adp::kDefaultSearch) + "; 0 is adpenc's own output; exact: the optimum, slow)";

}  // namespace

const Command kEncode{
    "encode",
    run_encode,
    kEncodeUsage,
    kEncodeSummary,
    with_reading_options(
        {{"--search", true, bad_width}, {"-o", true}, {"-j", true, bad_threads}, {"-q", false}}),
    1,
    SIZE_MAX};

}  // namespace adptool
