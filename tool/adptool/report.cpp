#include "report.h"

#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "cli.h"
#include "files.h"
#include "input.h"
#include "plot.h"
#include "threads.h"

namespace adptool::report {

namespace {

void put16(std::byte* at, std::uint32_t v) {
  at[0] = static_cast<std::byte>(v & 0xFF);
  at[1] = static_cast<std::byte>((v >> 8) & 0xFF);
}

void put32(std::byte* at, std::uint32_t v) {
  put16(at, v & 0xFFFF);
  put16(at + 2, v >> 16);
}

// The canonical 44-byte header of `samples` 16-bit mono samples at `rate`.
std::array<std::byte, 44> wave_header(std::uint64_t samples, std::uint32_t rate) {
  std::array<std::byte, 44> h{};
  const auto data = static_cast<std::uint32_t>(2 * samples);  // at most adpenc's cap
  const auto text = [&](std::size_t at, const char* s) {
    for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::byte>(s[i]);
  };
  text(0, "RIFF");
  put32(&h[4], 36 + data);
  text(8, "WAVE");
  text(12, "fmt ");
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], 1);  // mono
  put32(&h[24], rate);
  put32(&h[28], 2 * rate);
  put16(&h[32], 2);
  put16(&h[34], 16);
  text(36, "data");
  put32(&h[40], data);
  return h;
}

// A WAVE file written a block at a time, in place only when complete.
class WaveOut {
 public:
  WaveOut(const std::string& path, std::uint64_t samples, std::uint32_t rate) : path_(path) {
    out_ = adp::files::Output::open(path, {44 + 2 * samples, nullptr}, error_);
    if (!out_) {
      if (!error_) error_ = EIO;
      return;
    }
    const auto header = wave_header(samples, rate);
    put(header);
  }

  void put(std::span<const std::byte> bytes) {
    if (out_ && !error_ && !out_->write(bytes)) error_ = out_->error() ? out_->error() : EIO;
  }

  // What went wrong, or "".
  std::string commit() {
    if (!error_ && !out_->commit(error_) && !error_) error_ = EIO;
    return error_ ? path_ + ": " + std::strerror(error_) : "";
  }

 private:
  std::string path_;
  int error_ = 0;
  std::unique_ptr<adp::files::Output> out_;
};

std::string reason(const std::string& path, const std::string& why) {
  return path + ": " + why;
}

// The lowest counted frame SNR of each of kSparkPoints stretches of the frames.
std::vector<std::optional<float>> spark_of(std::span<const float> frames) {
  std::vector<std::optional<float>> points;
  if (frames.empty()) return points;
  const std::size_t n = std::min(kSparkPoints, frames.size());
  points.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t from = p * frames.size() / n;
    const std::size_t to = (p + 1) * frames.size() / n;
    for (std::size_t f = from; f < to; ++f) {
      if (std::isnan(frames[f])) continue;
      if (!points[p] || frames[f] < *points[p]) points[p] = frames[f];
    }
  }
  return points;
}

}  // namespace

std::string files_dir(const std::string& dir) {
  return (dir.ends_with('/') ? dir : dir + "/") + "report/";
}

Entry measure(const std::string& filesDir, const std::string& source, const std::string& coded,
              std::span<const std::byte> data, std::uint32_t rate,
              std::span<const std::uint8_t> codes, std::uint64_t codedBytes) {
  Entry e;
  e.source = source;
  e.name = name_of(source);
  e.rate = rate;
  e.codedBytes = codedBytes;
  const std::size_t samples = std::min(data.size() / 2, 2 * codes.size());
  e.samples = samples;
  const std::string base = filesDir + e.name;
  if (samples == 0) return e;  // nothing to hear or draw; the page says so

  // The samples as the coder took them are the source's file as they stand.
  WaveOut src(base + ".src.wav", samples, rate);
  src.put(data.first(2 * samples));
  WaveOut dec(base + ".dec.wav", samples, rate);
  WaveOut err(base + ".err.wav", samples, rate);

  adp::Sums steady;
  adp::Sums all;
  adp::SegmentalSnr segmental(adp::frame_length(rate));
  std::vector<float> frames;
  adp::FrameSnr worst;
  plot::Recorder picture(source, coded, samples, rate, codes);

  adp::Decoder decoder;
  constexpr std::size_t kBlock = 4096;
  std::int16_t levels[2 * kBlock];
  adp::UpdateEvents events[2 * kBlock];
  std::int16_t sourceBlock[2 * kBlock];
  std::int16_t decodedBlock[2 * kBlock];
  std::byte decBytes[4 * kBlock];
  std::byte errBytes[4 * kBlock];
  for (std::size_t first = 0; first < samples; first += 2 * kBlock) {
    const std::size_t bytes = std::min(kBlock, (samples - first + 1) / 2);
    const std::size_t n = std::min(
        adp::decode(decoder, codes.subspan(first / 2, bytes), levels, events), samples - first);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t s = adp::sample_at(data, first + i);
      const std::int64_t d = adp::sample_of(levels[i]);
      all.add(s, d);
      if (first + i >= adp::kSteadyFrom) steady.add(s, d);
      if (segmental.add(s, d)) {
        const adp::FrameSnr& f = segmental.last();
        picture.frame(f, segmental.frame_length());
        // The first frame holds the start-up climb of every stream: the worst frame and the
        // sparkline are of the frames after it, as the steady SNR is of the samples after it.
        if (f.start >= adp::kSteadyFrom) {
          frames.push_back(f.db ? static_cast<float>(*f.db) : NAN);
          if (f.db && (!worst.db || *f.db < *worst.db)) worst = f;
        }
      }
      sourceBlock[i] = static_cast<std::int16_t>(s);
      decodedBlock[i] = static_cast<std::int16_t>(d);
      // The error of a sample beyond what 16 bits hold is heard at full scale.
      const std::int64_t error = std::clamp<std::int64_t>(s - d, -32768, 32767);
      put16(&decBytes[2 * i], static_cast<std::uint16_t>(d));
      put16(&errBytes[2 * i], static_cast<std::uint16_t>(error));
    }
    picture.add(first, {sourceBlock, n}, {decodedBlock, n}, {events, n});
    dec.put({decBytes, 2 * n});
    err.put({errBytes, 2 * n});
  }

  e.steadyDb = steady.samples ? adp::snr_db(steady) : std::nullopt;
  e.segmentalDb = segmental.mean_db();
  if (worst.db) {
    e.worstAt = static_cast<double>(worst.start) / rate;
    e.worstDb = worst.db;
  }
  e.spark = spark_of(frames);

  const std::string svg = plot::svg(picture.finish(adp::snr_db(all), segmental));
  std::string why;
  for (WaveOut* w : {&src, &dec, &err}) {
    if (std::string failed = w->commit(); !failed.empty() && e.failure.empty()) e.failure = failed;
  }
  if (!adp::files::write_atomically(base + ".svg", {std::as_bytes(std::span(svg))}, why) &&
      e.failure.empty()) {
    e.failure = reason(base + ".svg", why);
  }
  return e;
}

Batch::Batch(std::string dir, std::span<const Job> jobs)
    : dir_(std::move(dir)), files_(files_dir(dir_)), entries_(jobs.size()) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    entries_[i].source = jobs[i].source;
    entries_[i].name = name_of(jobs[i].source);
    entries_[i].failure = "not coded";
  }
  std::error_code ignored;  // a folder that cannot be made shows as each file's failure
  std::filesystem::create_directories(files_, ignored);
}

void Batch::measured(std::size_t job, Entry e) {
  const std::lock_guard lock(mutex_);
  entries_[job] = std::move(e);
}

void Batch::failed(std::size_t job, const std::string& why) {
  const std::lock_guard lock(mutex_);
  Entry& e = entries_[job];
  Entry failure;
  failure.source = e.source;
  failure.name = e.name;
  failure.failure = why;
  e = std::move(failure);
}

bool Batch::write() const {
  const std::lock_guard lock(mutex_);
  const std::string text = page(entries_);
  const std::string path = (dir_.ends_with('/') ? dir_ : dir_ + "/") + "report.html";
  return save(path, {std::as_bytes(std::span(text))});
}

namespace {

// adptool report: the page of coded files that are already there, DIR/NAME.dat of each source,
// read with the options that coded them.
int run_report(const Args& args) {
  const ReadOptions reading = reading_options(args);
  unsigned threads = adp::usable_cpus();
  if (const std::string* text = args.value("-j")) {
    threads = static_cast<unsigned>(*whole_number(*text, 1, 1024));
  }
  const std::string* dir = args.value("-o");
  if (!dir) throw UsageError{"report needs -o DIR, the folder of the coded files", args.command};
  std::string clash;
  const std::vector<Job> jobs = jobs_into(*dir, args.operands, clash);
  if (jobs.empty()) throw UsageError{clash, args.command};
  Batch batch(*dir, jobs);
  const std::size_t failed = run_jobs(
      jobs.size(), threads,
      [&](std::size_t index, unsigned) -> std::optional<std::string> {
        const Job& job = jobs[index];
        std::string why;
        const auto source = read_samples(job.source, reading, {}, why);
        if (!source) return job.source + ": " + why;
        const std::size_t expected = adp::layout_for(source->length).fileBytes;
        std::string loadWhy;
        const auto coded = adp::files::load(job.output, loadWhy, expected + 1);
        if (!coded) return job.output + ": " + loadWhy;
        const std::span<const std::uint8_t> codes{
            reinterpret_cast<const std::uint8_t*>(coded->bytes.data()), coded->bytes.size()};
        if (coded->length != expected) {
          return job.output + ": " + (coded->cut ? "more than " : "") +
                 std::to_string(coded->cut ? expected : coded->length) + " bytes, but " +
                 job.source + " is coded into " + std::to_string(expected) +
                 " bytes with these options";
        }
        Entry e = measure(batch.files(), job.source, job.output, source->data, source->rate, codes,
                          coded->length);
        if (!e.failure.empty()) return e.failure;
        batch.measured(index, std::move(e));
        return std::nullopt;
      },
      [&](std::size_t index, const std::string& why) {
        batch.failed(index, why);
        error(why);
      });
  if (!batch.write()) return 1;
  return failed > 0 ? 1 : 0;
}

std::string bad_threads(const std::string& text) {
  if (whole_number(text, 1, 1024)) return "";
  return "-j must be a whole number of threads from 1 to 1024, not '" + text + "'";
}

}  // namespace

}  // namespace adptool::report

namespace adptool {

const Command kReport{"report",
                      report::run_report,
                      "report [OPTION]... -o DIR SRC...",
                      "write DIR/report.html of sources already coded into DIR",
                      with_reading_options({
                          {.name = "--output-dir",
                           .takesValue = true,
                           .letter = 'o',
                           .valueName = "DIR",
                           .help = "the folder of the coded files DIR/NAME.dat",
                           .completes = "@dir",
                           .operandsCompletes = "@file"},
                          {.name = "--jobs",
                           .takesValue = true,
                           .invalid = report::bad_threads,
                           .letter = 'j',
                           .valueName = "N",
                           .help = "threads to measure on (default: every processor)",
                           .completes = "@jobs"},
                      }),
                      1,
                      SIZE_MAX,
                      {"@file"}};

}  // namespace adptool
