// adptool encode: adpenc's coded file with searched codes, of any sound, for many files at once.
#include <adp/adpcm.h>
#include <adp/file.h>
#include <adp/search.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <semaphore>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "diagnosis.h"
#include "files.h"
#include "input.h"
#include "progress.h"
#include "reader.h"
#include "threads.h"

namespace adptool {

namespace {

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

// What encode says of a source read raw, of `length` bytes.
std::vector<std::string> raw_warnings(std::uint64_t length) {
  if (length <= adp::kHeaderBytes + adp::kSourceCap) return {};
  return {"longer than the " + with_commas(adp::kSourceCap) +
          " bytes after the header that adpenc codes: the rest is cut"};
}

// An Output records at most kMaxPending temporary files at once for its clean-up when a signal
// ends the process: no more coded files than that are open at once, whatever -j.
std::counting_semaphore<adp::files::kMaxPending> openOutputs(adp::files::kMaxPending);

class OutputTurn {
 public:
  OutputTurn() { openOutputs.acquire(); }
  ~OutputTurn() { openOutputs.release(); }
  OutputTurn(const OutputTurn&) = delete;
  OutputTurn& operator=(const OutputTurn&) = delete;
};

// Whether `output` is the source itself, which writing it in place would change before it has
// been read.
bool same_file(const std::string& source, const std::string& output) {
  struct stat in {};
  struct stat out {};
  const int got = source == "-" ? ::fstat(0, &in) : ::stat(source.c_str(), &in);
  return got == 0 && S_ISREG(in.st_mode) && ::stat(output.c_str(), &out) == 0 &&
         in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// A coded file written as it is coded. It is opened when the first coded bytes come, so that a
// source that cannot be read leaves it untouched, and replaces what was there only at commit.
// The bytes are held in memory instead (at most adpenc's 52 MB) where writing them before the
// source has been read could harm: into the source itself, into a pipe or a device, which
// cannot take them back if the source then fails, or in place over an older coded file (where
// the folder takes no temporary file).
class CodedFile {
 public:
  CodedFile(std::string path, bool hold) : path_(std::move(path)), hold_(hold) {}

  bool put(std::span<const std::uint8_t> bytes) {
    if (!out_ && !hold_ && !open()) return false;
    if (hold_) {
      held_.insert(held_.end(), bytes.begin(), bytes.end());
      return true;
    }
    if (out_->write(std::as_bytes(bytes))) return true;
    error_ = out_->error();
    return false;
  }

  // Puts the file in place; what went wrong, or nothing.
  std::optional<std::string> commit() {
    if (!error_ && !out_) open();
    if (!error_ && !held_.empty() && !out_->write(std::as_bytes(std::span(held_)))) {
      error_ = out_->error();
    }
    if (!error_ && !out_->commit(error_) && !error_) error_ = EIO;
    if (error_) return failure();
    return std::nullopt;
  }

  bool failed() const { return error_ != 0; }
  std::string failure() const { return path_ + ": " + std::strerror(error_ ? error_ : EIO); }

 private:
  bool open() {
    turn_.emplace();
    out_ = adp::files::Output::open(path_, {}, error_);
    if (!out_) {
      if (!error_) error_ = EIO;
      return false;
    }
    if (!out_->replaces()) hold_ = true;
    return true;
  }

  std::string path_;
  bool hold_;
  int error_ = 0;
  std::vector<std::uint8_t> held_;
  std::optional<OutputTurn> turn_;  // outlives out_
  std::unique_ptr<adp::files::Output> out_;
};

// The little-endian bytes of a block of samples, as the coder reads them.
std::span<const std::byte> little_endian(std::span<const std::int16_t> block,
                                         std::vector<std::byte>& scratch) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::as_bytes(block);
  } else {
    scratch.resize(2 * block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
      const auto u = static_cast<std::uint16_t>(block[i]);
      scratch[2 * i] = static_cast<std::byte>(u & 0xFF);
      scratch[2 * i + 1] = static_cast<std::byte>(u >> 8);
    }
    return scratch;
  }
}

// --raw with no search: the bytes after the header as adpenc reads them, as far as its cap, into
// `convert` slice by slice; `advance` hears the fraction read and the samples' duration at
// `rate`, for a file. The source's length (of a stream, as far as it was read), or nothing after
// setting `why`, or `stopped` where `convert` refused.
std::optional<std::uint64_t> read_raw(const std::string& path, std::uint32_t rate,
                                      adp::StreamConvert& convert,
                                      const std::function<void(double, double)>& advance,
                                      bool& stopped, std::string& why) {
  const std::unique_ptr<adp::files::Reader> in =
      adp::files::Reader::open(path == "-" ? "/dev/stdin" : path, why);
  if (!in) return std::nullopt;
  constexpr std::uint64_t kEnd = adp::kHeaderBytes + adp::kSourceCap;
  try {
    std::uint64_t length = in->positioned() ? in->length() : in->reach(adp::kHeaderBytes);
    const std::uint64_t end = length < adp::kHeaderBytes ? length
                              : in->positioned()         ? std::min(length, kEnd)
                                                         : kEnd;
    const double seconds = in->positioned() && end > adp::kHeaderBytes
                               ? static_cast<double>((end - adp::kHeaderBytes) / 2) / rate
                               : 0;
    std::vector<std::byte> slice(std::size_t{128} << 10);
    std::uint64_t at = adp::kHeaderBytes;
    while (at < end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), end - at));
      const std::size_t got = in->read(at, std::span(slice).first(want));
      if (!convert.take(std::span(slice).first(got))) {
        stopped = true;
        return std::nullopt;
      }
      at += got;
      if (seconds > 0) {
        advance(static_cast<double>(at - adp::kHeaderBytes) /
                    static_cast<double>(end - adp::kHeaderBytes),
                seconds);
      }
      if (got < want) break;  // a stream's end
    }
    if (!in->positioned() && length >= adp::kHeaderBytes) length = at;
    return length;
  } catch (const adp::files::ReadError& e) {
    why = e.reason();
    return std::nullopt;
  }
}

// With no search: coded as the samples come and written as they are coded, in memory that does
// not grow with the source.
std::optional<std::string> encode_streamed(const Job& job, std::size_t index, const Settings& s,
                                           Progress& progress) {
  CodedFile file(job.output, same_file(job.source, job.output));
  adp::StreamConvert convert([&file](std::span<const std::uint8_t> b) { return file.put(b); });
  std::string why;
  std::uint64_t length = 0;
  std::optional<Reading> reading;
  if (s.reading.raw) {
    bool stopped = false;
    const std::optional<std::uint64_t> read = read_raw(
        job.source, s.reading.rate, convert,
        [&](double fraction, double seconds) { progress.advance(index, fraction, seconds); },
        stopped, why);
    if (stopped) return file.failure();
    if (!read) return job.source + ": " + why;
    length = *read;
  } else {
    std::vector<std::byte> scratch;
    const Sink sink = [&](std::span<const std::int16_t> block) {
      return convert.take(little_endian(block, scratch));
    };
    const Advance advance = [&](double fraction, double seconds, std::uint64_t) {
      progress.advance(index, fraction, seconds);
    };
    reading = read_sound(job.source, s.reading, sink, advance, why);
    if (!reading) return job.source + ": " + why;
    if (file.failed()) return file.failure();
    length = canonical_length(reading->samples);
  }
  if (!convert.finish(length)) return file.failure();
  if (!s.quiet) {
    const std::vector<std::string> warnings =
        reading ? reading_warnings(*reading) : raw_warnings(length);
    for (const std::string& w : warnings)
      progress.say("adptool: " + job.source + ": warning: " + w);
  }
  return file.commit();
}

// Codes one source into its file; what went wrong, or nothing.
std::optional<std::string> encode_one(const Job& job, std::size_t index, const Settings& s,
                                      unsigned threads, Progress& progress) {
  std::string why;
  std::vector<std::uint8_t> file;
  std::optional<Reading> reading;
  std::uint64_t rawLength = 0;
  try {
    if (s.width == 0 && !s.exact) return encode_streamed(job, index, s, progress);
    // Reading takes a few per cent of a searched file's time: the progress is the search's.
    double seconds = 0;
    const Advance advance = [&](double, double sourceSeconds, std::uint64_t) {
      seconds = sourceSeconds;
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
  } catch (const std::bad_alloc&) {
    return job.source + ": out of memory";
  }
  if (!s.quiet) {
    const std::vector<std::string> warnings =
        reading ? reading_warnings(*reading) : raw_warnings(rawLength);
    for (const std::string& w : warnings)
      progress.say("adptool: " + job.source + ": warning: " + w);
  }
  const OutputTurn turn;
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

  const LibrariesQuiet hush(s.quiet);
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
