// adptool encode: adpenc's coded file with searched codes, of any sound, for many files at once.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>
#include <adp/search.h>
#include <adp/version.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "adptool/advice.h"
#include "adptool/batch.h"
#include "adptool/cli.h"
#include "adptool/diagnosis.h"
#include "adptool/encode_output.h"
#include "adptool/guards.h"
#include "adptool/index.h"
#include "adptool/input.h"
#include "adptool/progress.h"
#include "adptool/record.h"
#include "adptool/report.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/reader.h"
#include "common/text.h"
#include "common/threads.h"

namespace adptool {

namespace {

struct Settings {
  std::size_t width = adp::kDefaultSearch;  // 0: adpenc's own codes
  bool exact = false;                       // the least squared error of all code sequences
  adp::Shape shape = adp::Shape::kNone;     // where the search puts the noise
  ReadOptions reading;
  bool quiet = false;
  bool verbose = false;             // a line of figures for each file
  report::Batch* report = nullptr;  // --report: each coded source measured for the page
  // For each job coded, the samples coded and their rate, for the folder's record.
  std::vector<std::pair<std::uint64_t, std::uint32_t>>* counted = nullptr;
  // For each job coded with -v, its steady, segmental and weighted SNR, for the index.
  std::vector<Heard>* heard = nullptr;
};

// The samples of a source read raw that the coder takes, of a source of `length` bytes.
std::uint64_t raw_samples(std::uint64_t length) {
  return adp::layout_for(length).dataBytes / 2;
}

void count(const Settings& s, std::size_t index, const std::optional<Reading>& reading,
           std::uint64_t length) {
  if (!s.counted) return;
  (*s.counted)[index] = reading ? std::pair{reading->samples, reading->rate}
                                : std::pair{raw_samples(length), s.reading.rate};
}

// What -v says of a coded file: its codes decoded against the samples the coder took, as they
// come. The samples wait here only until their codes come, which the conversion holds back by
// no more than its buffer.
class Quality {
 public:
  // `rate`: of the samples, where known before they come (the frames of the segmental SNR
  // need it), else 0.
  explicit Quality(std::uint32_t rate)
      : framedAt_(rate),
        framed_(rate != 0),
        // Without a rate no frame ever ends, which costs nothing.
        measure_(rate ? adp::frame_length(rate) : SIZE_MAX, 0, rate) {}

  // The rate the frames were cut at, or 0; frames cut at another rate than the samples' are
  // no figure.
  std::uint32_t framed_at() const { return framedAt_; }
  void drop_frames() { framed_ = false; }

  // The next samples the coder takes, 16-bit little-endian.
  void take(std::span<const std::byte> data) {
    for (const std::byte b : data) {
      if (half_) {
        waiting_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low_) |
                                                     static_cast<std::uint16_t>(b) << 8));
      } else {
        low_ = b;
      }
      half_ = !half_;
    }
  }

  // The next codes of the file; those past the samples (the tail) are left out.
  void put(std::span<const std::uint8_t> codes) {
    std::int16_t levels[2 * kBlock];
    for (std::size_t k = 0; k < codes.size() && next_ < waiting_.size(); k += kBlock) {
      const std::size_t n =
          adp::decode(decoder_, codes.subspan(k, std::min(kBlock, codes.size() - k)), levels);
      for (std::size_t i = 0; i < n && next_ < waiting_.size(); ++i) add(levels[i]);
    }
    if (next_ == waiting_.size() || next_ > kBlock) {
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
  }

  // "3.000 s at 22050 Hz, 33,120 bytes, SNR 24.31 dB steady, 21.05 dB segmental, 10.30 dB
  // weighted" (the frequency-weighted segmental SNR).
  std::string line(std::uint32_t rate, std::uint64_t fileBytes) const {
    std::string t = seconds_text(static_cast<double>(measure_.all().samples) / rate) + " at " +
                    std::to_string(rate) + " Hz, " + common::text::with_commas(fileBytes) +
                    " bytes, SNR " + db_text(measure_.steady_db()) + " steady";
    if (framed_) {
      t += ", " + db_text(measure_.segmental().mean_db()) + " segmental, " +
           db_text(measure_.weighted().mean_db()) + " weighted";
    }
    return t;
  }

  std::optional<double> steady_db() const { return measure_.steady_db(); }
  std::optional<double> segmental_db() const {
    return framed_ ? measure_.segmental().mean_db() : std::nullopt;
  }
  std::optional<double> weighted_db() const {
    return framed_ ? measure_.weighted().mean_db() : std::nullopt;
  }

 private:
  static constexpr std::size_t kBlock = 4096;

  static std::string seconds_text(double s) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f s", s);
    return t;
  }

  static std::string db_text(const std::optional<double>& db) {
    if (!db) return "n/a";
    if (std::isinf(*db)) return *db > 0 ? "inf dB" : "-inf dB";
    char t[32];
    std::snprintf(t, sizeof t, "%.2f dB", *db);
    return t;
  }

  void add(std::int16_t level) { measure_.add(waiting_[next_++], adp::sample_of(level)); }

  std::uint32_t framedAt_;
  adp::Decoder decoder_;
  std::vector<std::int16_t> waiting_;
  std::size_t next_ = 0;
  std::byte low_{};
  bool half_ = false;
  bool framed_;  // the segmental SNR is a figure
  adp::Measure measure_;
};

// The rate of a regular sound file as libsndfile reads it, or 0: for encode -v's frames when
// the samples come streamed at the source's own rate. A pipe would lose what is read here.
std::uint32_t file_rate(const std::string& path) {
  common::platform::FileStatus st;
  if (path == "-" || !common::platform::status_of(path, st) ||
      st.type != common::platform::FileType::regular) {
    return 0;
  }
  SF_INFO info{};
  SNDFILE* f = nullptr;
  {
    const std::lock_guard<std::mutex> lock(sndfile_lock());
    f = sf_open(path.c_str(), SFM_READ, &info);
  }
  if (!f) return 0;
  sf_close(f);
  return info.samplerate > 0 ? static_cast<std::uint32_t>(info.samplerate) : 0;
}

// encode -v's line for a file.
std::string verbose_line(const Job& job, const Quality& q, std::uint32_t rate,
                         std::uint64_t length) {
  return "adptool: " + shown(job.source) + " -> " + shown(job.output) + ": " +
         q.line(rate, adp::layout_for(length).fileBytes);
}

// What encode says of a source read raw, of `length` bytes.
std::vector<std::string> raw_warnings(std::uint64_t length) {
  if (length <= adp::kReadBytes) return {};
  return {"longer than the " + common::text::with_commas(adp::kSourceCap) +
          " bytes after the header that adpenc codes: the rest is cut"};
}

// What encode says of a coded source, read as a sound or raw, unless -q.
void say_warnings(const Job& job, const Settings& s, const std::optional<Reading>& reading,
                  std::uint64_t rawLength, Progress& progress) {
  if (s.quiet) return;
  for (const std::string& w : reading ? reading_warnings(*reading) : raw_warnings(rawLength))
    progress.say("adptool: " + shown(job.source) + ": warning: " + w);
}

// -v: check's advice on the level and the channels, measured with this run's coder (with
// --search exact, the default width: the exact search is too slow for a second look). A
// stream cannot be read again: none for it.
void say_advice(const Job& job, const Settings& s, const std::optional<Reading>& reading,
                Progress& progress) {
  if (!reading || job.source == "-") return;
  const std::size_t width = s.exact ? adp::kDefaultSearch : s.width;
  for (const std::string& a : level_advice(job.source, s.reading, *reading, width)) {
    progress.say("adptool: " + shown(job.source) + ": advice: " + a);
  }
}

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
// `take` slice by slice; `advance` hears the fraction read and the samples' duration at
// `rate`, for a file. The source's length (of a stream, as far as it was read), or nothing after
// setting `why`, or `stopped` where `take` refused.
std::optional<std::uint64_t> read_raw(const std::string& path, std::uint32_t rate,
                                      const std::function<bool(std::span<const std::byte>)>& take,
                                      const std::function<void(double, double)>& advance,
                                      bool& stopped, std::string& why) {
  const std::unique_ptr<common::files::Reader> in =
      common::files::Reader::open(path == "-" ? "/dev/stdin" : path, why);
  if (!in) return std::nullopt;
  try {
    std::uint64_t length = in->positioned() ? in->length() : in->reach(adp::kHeaderBytes);
    const std::uint64_t end = length < adp::kHeaderBytes ? length
                              : in->positioned()         ? std::min(length, adp::kReadBytes)
                                                         : adp::kReadBytes;
    const double seconds = in->positioned() && end > adp::kHeaderBytes
                               ? static_cast<double>((end - adp::kHeaderBytes) / 2) / rate
                               : 0;
    std::vector<std::byte> slice(std::size_t{128} << 10);
    std::uint64_t at = adp::kHeaderBytes;
    while (at < end) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), end - at));
      const std::size_t got = in->read(at, std::span(slice).first(want));
      if (!take(std::span(slice).first(got))) {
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
  } catch (const common::files::ReadError& e) {
    why = e.reason();
    return std::nullopt;
  }
}

// What a streamed encode read of its source.
struct SourceRead {
  std::optional<std::uint64_t> length;  // the source's length as adpenc counts it; none: `why`
  std::optional<Reading> reading;       // of a decoded source; none for --raw
  bool stopped = false;                 // `take` refused a raw source's bytes
};

// The source into `take` as it is read: with --raw its bytes after the header, else its decoded
// samples. `advance` hears the progress and, for a decoded source, the count of samples to come
// (0 with --raw).
SourceRead read_source(const Job& job, const Settings& s,
                       const std::function<bool(std::span<const std::byte>)>& take,
                       const Advance& advance, std::string& why) {
  SourceRead r;
  if (s.reading.raw) {
    r.length = read_raw(
        job.source, s.reading.rate, take,
        [&](double fraction, double seconds) { advance(fraction, seconds, 0); }, r.stopped, why);
    return r;
  }
  std::vector<std::byte> scratch;
  const Sink sink = [&](std::span<const std::int16_t> block) {
    return take(little_endian(block, scratch));
  };
  r.reading = read_sound(job.source, s.reading, sink, advance, why);
  if (r.reading) r.length = canonical_length(r.reading->samples);
  return r;
}

// One of the searching coder's two streams (or the samples it took, for the figures), held in a
// nameless temporary file until the guard has chosen between the streams at the end. Where
// TMPDIR runs short (its reserve reached, as for the copy of standard input, or a write refused
// for want of room) the stream so far moves to memory and goes on there, and where no temporary
// file can be made it is held in memory from the start: a full TMPDIR fails no source that
// memory can code.
class Spool {
 public:
  Spool() : fd_(anonymous_file()) {}
  ~Spool() {
    if (fd_ >= 0) common::platform::close_file(fd_);
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool put(std::span<const std::uint8_t> bytes) {
    if (error_) return false;
    try {
      if (fd_ >= 0 && written_ + bytes.size() > roomUntil_) {
        if (temporary_room(fd_, kRoomStep + bytes.size())) {
          roomUntil_ = written_ + bytes.size() + kRoomStep;
        } else if (!to_memory()) {
          return false;
        }
      }
      if (fd_ >= 0) {
        if (common::files::write_all(fd_, std::as_bytes(bytes))) {
          written_ += bytes.size();
          return true;
        }
        const int err = errno;
        if (!common::platform::out_of_room(err)) return fail(err);
        if (!to_memory()) return false;
      }
      memory_.insert(memory_.end(), bytes.begin(), bytes.end());
      return true;
    } catch (const std::bad_alloc&) {
      return fail(ENOMEM);
    }
  }
  bool rewind() {
    readAt_ = 0;
    return error_ == 0;
  }
  // The next bytes, as many as fit or are left.
  std::size_t get(std::span<std::uint8_t> out) {
    if (error_) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size() - readAt_));
    if (fd_ < 0) {
      std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(readAt_), n, out.begin());
    } else if (!read_back(readAt_, out.first(n))) {
      return 0;
    }
    readAt_ += n;
    return n;
  }
  int error() const { return error_; }
  // Whether the stream went to memory for want of room in TMPDIR.
  bool in_memory() const { return movedToMemory_; }

 private:
  static constexpr std::uint64_t kRoomStep = 1 << 20;  // TMPDIR's room is asked at each

  std::uint64_t size() const { return fd_ >= 0 ? written_ : memory_.size(); }

  bool fail(int err) {
    error_ = err ? err : EIO;
    return false;
  }

  bool read_back(std::uint64_t at, std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const std::ptrdiff_t n = common::platform::read_at(fd_, std::as_writable_bytes(out), at);
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      out = out.subspan(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  // What the file holds, into memory; the file goes.
  bool to_memory() {
    memory_.resize(static_cast<std::size_t>(written_));
    if (!read_back(0, memory_)) return false;
    common::platform::close_file(fd_);
    fd_ = -1;
    movedToMemory_ = true;
    return true;
  }

  int fd_;
  int error_ = 0;
  std::uint64_t written_ = 0;    // into the file
  std::uint64_t roomUntil_ = 0;  // TMPDIR's room is asked again past this
  std::uint64_t readAt_ = 0;
  std::vector<std::uint8_t> memory_;
  bool movedToMemory_ = false;
};

// What encode says where a spool failed.
std::string spool_failure(const Job& job, const Spool& a, const Spool& b,
                          const Spool* c = nullptr) {
  const int e = a.error() ? a.error() : b.error() ? b.error() : c ? c->error() : 0;
  return shown(job.source) + ": a temporary file: " + common::files::reason(e ? e : EIO);
}

// The figures of -v (where `verbose`) and --report of a coded file from one pass at its end:
// the samples the coder took come back from their spool beside the file's codes, in step, so
// that nothing waits in memory for long.
class Figures {
 public:
  Figures(const Job& job, std::size_t index, const Settings& s, bool verbose, std::uint32_t rate,
          std::uint64_t length)
      : job_(job), index_(index), s_(s), rate_(rate), length_(length) {
    const adp::Layout layout = adp::layout_for(length);
    samples_ = layout.dataBytes / 2;
    if (verbose) quality_.emplace(rate);
    if (s.report && samples_ > 0) {
      measuring_.emplace(s.report->files(index), job.source, job.output, samples_, rate);
    }
  }

  bool wanted() const { return quality_ || s_.report; }

  // The file's next codes, with the samples they code from `samples`; false on a read failure.
  bool put(std::span<const std::uint8_t> codes, Spool& samples) {
    if (!wanted()) return true;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(4 * codes.size(), 2 * samples_ - fed_));
    bytes_.resize(want);
    const std::size_t got = samples.get(std::span(bytes_).first(want));
    if (got < want) return false;
    const auto taken = std::as_bytes(std::span(bytes_).first(got));
    fed_ += got;
    if (quality_) {
      quality_->take(taken);
      quality_->put(codes);
    }
    if (measuring_) {
      measuring_->take(taken);
      measuring_->put(codes);
    }
    return true;
  }

  // The report's entry, its files put in place (before the coded file's, so that a source
  // whose report fails leaves neither); what went wrong, or nothing. `again`: the samples were
  // not those expected (a file cut short), to be measured again from the files once the coded
  // file is in place.
  std::optional<std::string> report(bool& again) {
    again = false;
    if (!s_.report) return std::nullopt;
    const std::size_t codedBytes = adp::layout_for(length_).fileBytes;
    if (!measuring_) {  // no samples: nothing to hear or draw
      return add_entry(report::measure(s_.report->files(index_), job_.source, job_.output, {},
                                       rate_, {}, codedBytes));
    }
    std::optional<report::Entry> e = measuring_->finish(codedBytes);
    measuring_.reset();
    again = !e;
    return e ? add_entry(std::move(*e)) : std::nullopt;
  }

  // -v's line, once the file is in place.
  void say(Progress& progress) const {
    if (!quality_) return;
    progress.say(verbose_line(job_, *quality_, rate_, length_));
    if (s_.heard) {
      (*s_.heard)[index_] = {quality_->steady_db(), quality_->segmental_db(),
                             quality_->weighted_db()};
    }
  }

 private:
  std::optional<std::string> add_entry(report::Entry e) {
    if (!e.failure.empty()) return e.failure;
    s_.report->measured(index_, std::move(e));
    return std::nullopt;
  }

  const Job& job_;
  std::size_t index_;
  const Settings& s_;
  std::uint32_t rate_;
  std::uint64_t length_;
  std::uint64_t samples_ = 0;  // that the coder took
  std::uint64_t fed_ = 0;      // bytes of them measured
  std::vector<std::uint8_t> bytes_;
  std::optional<Quality> quality_;
  std::optional<report::Stream> measuring_;
};

// The report's entry measured again from the source and the coded file in place, where the
// samples that came were not those expected; what went wrong, or nothing.
std::optional<std::string> measure_again(const Job& job, std::size_t index, const Settings& s) {
  if (std::optional<std::string> failed = report::measure_coded(*s.report, index, job, s.reading)) {
    common::platform::remove_file(job.output);  // all or nothing
    return failed;
  }
  return std::nullopt;
}

// The report's entry of a source measured as its samples came, put in the batch (its files in
// place); what went wrong, or nothing. `again`: not the samples expected (a file cut short), to
// be measured again from the files.
std::optional<std::string> report_measured(std::size_t index, const Settings& s,
                                           std::optional<report::Stream>& measuring,
                                           std::uint64_t codedBytes, bool& again) {
  std::optional<report::Entry> e = measuring->finish(codedBytes);
  measuring.reset();
  again = !e;
  if (e && !e->failure.empty()) return e->failure;
  if (e) s.report->measured(index, std::move(*e));
  return std::nullopt;
}

// The same from the samples and codes held in their spools (made here where none came), in one
// pass.
std::optional<std::string> report_held(const Job& job, std::size_t index, const Settings& s,
                                       std::optional<Spool>& samples, std::optional<Spool>& codes,
                                       std::uint32_t rate, std::uint64_t length, bool& again) {
  if (!samples) {
    samples.emplace();
    codes.emplace();
  }
  if (!samples->rewind() || !codes->rewind()) return spool_failure(job, *samples, *codes);
  Figures measured(job, index, s, false, rate, length);
  std::vector<std::uint8_t> block(adp::StreamConvert::kBufferBytes);
  while (const std::size_t n = codes->get(block)) {
    if (!measured.put(std::span(block).first(n), *samples)) break;
  }
  if (samples->error() || codes->error()) return spool_failure(job, *samples, *codes);
  return measured.report(again);
}

// What an encode with no search gives its samples and codes to besides the coder and the file:
// -v's figures, as they come; and the report's, measured as they come where the count of
// samples is known before the first (the source's own rate kept), else held in spools for one
// pass at the end.
struct StreamedFigures {
  const Job& job;
  std::size_t index;
  const Settings& s;
  std::uint32_t knownRate;  // 0: the source's own, known once it is read
  std::optional<Quality> quality = {};
  std::optional<report::Stream> measuring = {};
  std::uint64_t codedBytes = 0;
  bool decided = false;  // whether the report measures as the samples come
  std::optional<Spool> heldSamples = {};
  std::optional<Spool> heldCodes = {};

  void hold() {
    if (!s.report || measuring || heldSamples) return;
    heldSamples.emplace();
    heldCodes.emplace();
  }

  // The coder's next bytes; false where a spool refused them.
  bool codes(std::span<const std::uint8_t> b) {
    if (quality) quality->put(b);
    codedBytes += b.size();
    if (measuring) {
      measuring->put(b);
      return true;
    }
    return !heldCodes || heldCodes->put(b);
  }

  // The source's next bytes as the coder takes them, `kept` of them before adpenc's cap; false
  // where a spool refused them.
  bool samples(std::span<const std::byte> data, std::span<const std::byte> kept) {
    if (quality) quality->take(kept);
    decided = true;
    hold();
    if (measuring) {
      measuring->take(data);
      return true;
    }
    return !heldSamples ||
           heldSamples->put({reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()});
  }

  // The count of samples to come, before the first: the report then measures as they come.
  void expect(std::uint64_t count) {
    if (!s.report || decided || count == 0) return;
    decided = true;
    const std::uint32_t sourceRate = file_rate(job.source);  // 0 for a stream
    if (sourceRate != 0 && (knownRate == 0 || knownRate == sourceRate)) {
      measuring.emplace(s.report->files(index), job.source, job.output, count, sourceRate);
    }
  }

  // The report's entry; what went wrong, or nothing (`again` as report_measured's).
  std::optional<std::string> report(std::uint32_t rate, std::uint64_t length, bool& again) {
    if (!s.report) return std::nullopt;
    if (measuring) return report_measured(index, s, measuring, codedBytes, again);
    return report_held(job, index, s, heldSamples, heldCodes, rate, length, again);
  }

  // -v's line and advice, once the file is in place.
  void say(const std::optional<Reading>& reading, std::uint32_t rate, std::uint64_t length,
           Progress& progress) {
    if (!quality) return;
    if (quality->framed_at() != rate) quality->drop_frames();
    progress.say(verbose_line(job, *quality, rate, length));
    say_advice(job, s, reading, progress);
    if (s.heard) {
      (*s.heard)[index] = {quality->steady_db(), quality->segmental_db(), quality->weighted_db()};
    }
  }
};

// With no search: coded as the samples come and written as they are coded, in memory that does
// not grow with the source.
std::optional<std::string> encode_streamed(const Job& job, std::size_t index, const Settings& s,
                                           Progress& progress) {
  CodedFileInOrder file(job.output);
  StreamedFigures figures{.job = job, .index = index, .s = s, .knownRate = s.reading.rate};
  if (s.verbose) {
    figures.quality.emplace(figures.knownRate ? figures.knownRate
                                              : (s.reading.raw ? 0 : file_rate(job.source)));
  }
  adp::StreamConvert convert(
      [&](std::span<const std::uint8_t> b) { return figures.codes(b) && file.put(b); });
  // The samples the coder takes go to the figures too (none past adpenc's cap).
  const auto take = [&](std::span<const std::byte> data) {
    const std::uint64_t room = adp::data_room(convert.taken());
    const auto kept =
        data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room)));
    return figures.samples(data, kept) && convert.take(data);
  };
  std::string why;
  const Advance advance = [&](double fraction, double seconds, std::uint64_t samples) {
    figures.expect(samples);
    progress.advance(index, fraction, seconds);
  };
  const SourceRead read = read_source(job, s, take, advance, why);
  if (read.stopped && figures.heldSamples && !file.failed()) {
    return spool_failure(job, *figures.heldSamples, *figures.heldCodes);
  }
  if (read.stopped) return file.failure();
  if (!read.length) return shown(job.source) + ": " + why;
  if (file.failed()) return file.failure();
  const std::optional<Reading>& reading = read.reading;
  const std::uint64_t length = *read.length;
  const std::uint32_t rate = reading ? reading->rate : figures.knownRate;
  if (!convert.finish(length)) return file.failure();
  say_warnings(job, s, reading, length, progress);
  // The report's files go in place before the coded file, so that a source whose report fails
  // leaves neither (Batch::failed removes them if the coded file then fails).
  bool measureAgain = false;
  if (std::optional<std::string> failed = figures.report(rate, length, measureAgain)) {
    return failed;
  }
  if (std::optional<std::string> failed = file.commit()) return failed;
  count(s, index, reading, length);
  figures.say(reading, rate, length, progress);
  if (measureAgain) return measure_again(job, index, s);
  return std::nullopt;
}

// With the search: the source taken as it comes and searched in segments as they fill, in
// memory that does not grow with the source. Both streams (and, for -v and --report, the samples
// the coder took) wait in temporary files until the end decides each state's codes.
std::optional<std::string> encode_searched(const Job& job, std::size_t index, const Settings& s,
                                           unsigned threads, Progress& progress) {
  Spool searched;
  Spool greedy;
  Spool samples;
  const bool figures = s.verbose || s.report;
  adp::SearchOptions options;
  options.width = s.width;
  options.exact = s.exact;
  options.shape = s.shape;
  options.threads = threads;
  adp::SearchStream stream(
      options, [&](std::span<const std::uint8_t> b) { return searched.put(b); },
      [&](std::span<const std::uint8_t> b) { return greedy.put(b); });
  // What a search thread threw waits here while the reader unwinds.
  std::exception_ptr failed;
  const auto take = [&](std::span<const std::byte> data) {
    if (figures) {  // the samples the coder takes: none past adpenc's cap
      const std::uint64_t room = adp::data_room(stream.taken());
      const auto kept =
          data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room)));
      if (!samples.put({reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()})) {
        return false;
      }
    }
    try {
      return stream.take(data);
    } catch (...) {
      failed = std::current_exception();
      return false;
    }
  };
  const auto spoolFailure = [&] { return spool_failure(job, searched, greedy, &samples); };
  std::string why;
  const SourceRead read = read_source(
      job, s, take,
      [&](double fraction, double seconds, std::uint64_t) {
        progress.advance(index, fraction, seconds);
      },
      why);
  if (failed) std::rethrow_exception(failed);
  if (read.stopped) return spoolFailure();
  if (!read.length) return shown(job.source) + ": " + why;
  if (searched.error() || greedy.error() || samples.error()) return spoolFailure();
  const std::optional<Reading>& reading = read.reading;
  const std::uint64_t length = *read.length;
  const adp::SearchStream::Result result = stream.finish(length);
  if (!result.complete || !searched.rewind() || !greedy.rewind() || !samples.rewind()) {
    return spoolFailure();
  }
  say_warnings(job, s, reading, length, progress);
  // The file: each byte's bits in the mask from adpenc's codes, the rest searched; its figures
  // from the same bytes.
  CodedFileInOrder file(job.output);
  Figures measured(job, index, s, s.verbose, reading ? reading->rate : s.reading.rate, length);
  std::vector<std::uint8_t> a(adp::SearchStream::kBufferBytes);
  std::vector<std::uint8_t> b(adp::SearchStream::kBufferBytes);
  const std::uint8_t mask = result.greedyMask;
  for (;;) {
    const std::size_t n = searched.get(a);
    if (n == 0) break;
    if (mask != 0) {
      if (greedy.get(std::span(b).first(n)) != n) return spoolFailure();
      for (std::size_t k = 0; k < n; ++k) {
        a[k] = static_cast<std::uint8_t>((a[k] & ~mask) | (b[k] & mask));
      }
    }
    if (!file.put(std::span(a).first(n))) return file.failure();
    if (!measured.put(std::span(a).first(n), samples)) return spoolFailure();
  }
  if (searched.error() || greedy.error() || samples.error()) return spoolFailure();
  bool again = false;
  if (std::optional<std::string> failedReport = measured.report(again)) return failedReport;
  if (std::optional<std::string> failedCommit = file.commit()) return failedCommit;
  count(s, index, reading, length);
  measured.say(progress);
  if (s.verbose) say_advice(job, s, reading, progress);
  if (again) return measure_again(job, index, s);
  return std::nullopt;
}

// Codes one source into its file; what went wrong, or nothing.
std::optional<std::string> encode_one(const Job& job, std::size_t index, const Settings& s,
                                      unsigned threads, Progress& progress) {
  try {
    if (s.width == 0 && !s.exact) return encode_streamed(job, index, s, progress);
    return encode_searched(job, index, s, threads, progress);
  } catch (const std::bad_alloc&) {
    return shown(job.source) + ": out of memory";
  }
}

std::optional<std::uint64_t> width_of(const std::string& text) {
  return whole_number(text, 0, adp::kMaxSearch);
}

// --shape's values, in the order of adp::Shape.
constexpr const char* kShapes[] = {"none", "static", "dynamic"};

std::optional<adp::Shape> shape_of(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kShapes); ++i) {
    if (text == kShapes[i]) return static_cast<adp::Shape>(i);
  }
  return std::nullopt;
}

std::string bad_shape(const std::string& text) {
  if (shape_of(text)) return "";
  return "--shape must be none, static or dynamic, not '" + text + "'";
}

std::string bad_width(const std::string& text) {
  if (text == "exact" || width_of(text)) return "";
  return "--search must be 'exact' or a whole number from 0 to " + std::to_string(adp::kMaxSearch) +
         ", not '" + text + "'";
}

// The settings of a run as the record holds them.
record::Coding coding_of(const Settings& s) {
  record::Coding c;
  c.rate = s.reading.rate;
  c.gainDb = s.reading.gainDb;
  c.normalize = s.reading.normalize;
  c.channel = s.reading.channel;
  c.search = s.exact ? "exact" : std::to_string(s.width);
  if (s.shape != adp::Shape::kNone) c.shape = kShapes[static_cast<std::size_t>(s.shape)];
  c.raw = s.reading.raw;
  c.coder = adp::version();
  return c;
}

// Whether the job's coded file is as the record has it, of the same source coded the same way:
// then `now` is its entry, the prints as they stand.
bool up_to_date(const record::Entry& old, const Job& job, const record::Coding& coding,
                record::Entry& now) {
  if (!old.coded || old.coding.text() != coding.text()) return false;
  record::Print source, coded;
  if (!record::matches(job.source, old.sourcePrint, source) ||
      !record::matches(job.output, old.codedPrint, coded)) {
    return false;
  }
  now = old;
  now.source = job.source;
  now.sourcePrint = source;
  now.codedPrint = coded;
  now.failure.clear();
  return true;
}

// Whether every report file of the coded file NAME is in DIR/report.
bool report_files_there(const std::string& dir, const std::string& name) {
  for (const std::string& f : report::files_of(report::files_dir(dir), name)) {
    if (!record::stat_of(f)) return false;
  }
  return true;
}

// Removes the folders a run made that it left empty, when the run ends whichever way.
class RemoveIfEmpty {
 public:
  explicit RemoveIfEmpty(const std::vector<std::string>& made) : made_(made) {}
  ~RemoveIfEmpty() { remove_if_empty(made_); }
  RemoveIfEmpty(const RemoveIfEmpty&) = delete;
  RemoveIfEmpty& operator=(const RemoveIfEmpty&) = delete;

 private:
  const std::vector<std::string>& made_;
};

Settings settings_of(const Args& args) {
  Settings s;
  if (const std::string* text = args.value("--search")) {
    s.exact = *text == "exact";
    if (!s.exact) s.width = static_cast<std::size_t>(*width_of(*text));
  }
  if (const std::string* text = args.value("--shape")) s.shape = *shape_of(*text);
  if (s.shape != adp::Shape::kNone && (s.exact || s.width == 0)) {
    throw UsageError{"--shape " + *args.value("--shape") +
                         " shapes the search's noise: not with --search 0 or exact",
                     args.command};
  }
  s.reading = reading_options(args);
  s.quiet = args.has("-q");
  s.verbose = args.has("-v") && !s.quiet;
  return s;
}

// The jobs that the operands give: SRC and TAG, or with -o DIR each source (those under the
// folders given); usage errors for what does not fit.
std::vector<Job> jobs_given(const Args& args, const std::string* dir) {
  if (!dir) {
    if (args.operands.size() != 2) {
      throw UsageError{"encode takes SRC and TAG, or -o DIR and sources, not " +
                           std::to_string(args.operands.size()) + " file" +
                           (args.operands.size() == 1 ? "" : "s"),
                       args.command};
    }
    return {{args.operands[0], coded_name(args.operands[1]), "", ""}};
  }
  for (const std::string& source : args.operands) {
    if (source == "-") {
      throw UsageError{"standard input has no name for -o DIR: code it with encode - TAG",
                       args.command};
    }
  }
  std::string why;
  if (!is_folder_name(*dir, why)) throw UsageError{why, args.command};
  return jobs_of(args, *dir);
}

// Usage errors for a run that would write over what it reads, or whose TAG is a sound file
// (two sources written as encode SRC TAG).
void refuse_overwrites(const Args& args, std::span<const Job> jobs, const std::string* dir) {
  if (args.has("--report") && !dir) {
    throw UsageError{"--report writes DIR/report.html: it needs -o DIR", args.command};
  }
  std::vector<std::string> outputs;
  outputs.reserve(jobs.size());
  for (const Job& job : jobs) outputs.push_back(job.output);
  std::vector<std::string> inputs;
  inputs.reserve(jobs.size());
  for (const Job& job : jobs) inputs.push_back(job.source);
  if (args.has("--report")) {
    for (std::string& path : report::outputs(*dir, jobs)) outputs.push_back(std::move(path));
  }
  if (dir) {
    outputs.push_back(record::path_in(*dir));
    outputs.push_back((dir->ends_with('/') ? *dir : *dir + "/") + "index.json");
  }
  for (const char* option : {"--index", "--c-header"}) {
    if (const std::string* path = args.value(option)) outputs.push_back(*path);
  }
  refuse_own_input(args, inputs, outputs);
  if (!dir && args.operands[1] != "-" && plainly_sound(args.operands[1])) {
    const std::string& tag = args.operands[1];
    throw UsageError{shown(tag) +
                         " is a sound file, not a TAG: encode SRC TAG codes one source into "
                         "TAG.dat; to code several sources, use -o DIR: adptool encode -o DIR " +
                         shown(args.operands[0]) + " " + shown(tag),
                     args.command};
  }
}

// The folders are made (and refused) before any work, so that a refused one leaves nothing
// written; `made` the ones this run made. False after saying why not.
bool make_folders(const std::string& dir, std::span<const Job> jobs,
                  std::vector<std::string>& made) {
  std::string why;
  bool madeDir = false;
  if (!make_output_dir(dir, madeDir, why)) {
    error(why);
    return false;
  }
  if (madeDir) made.push_back(dir);
  if (!make_job_dirs(dir, jobs, made, why)) {
    remove_if_empty(made);
    error(why);
    return false;
  }
  return true;
}

// The folder opened for the run's files, with --report its page's batch (`report`); false
// after saying why not.
bool open_folder(const Args& args, const std::string& dir, std::span<const Job> jobs,
                 std::unique_ptr<report::Batch>& report) {
  std::string why;
  if (args.has("--report")) {
    report = report::Batch::open(dir, jobs, why);
    if (!report) error(why);
    return report != nullptr;
  }
  int err = 0;
  std::string where;
  if (!common::files::Folder::open(nullptr, dir, true, false, err, where)) {
    while (where.size() > 1 && where.ends_with('/')) where.pop_back();
    error(shown(where) + ": " + common::files::reason(err));
    return false;
  }
  return true;
}

// The sources' sizes, for the progress line to weigh each by its work before it is read.
std::vector<std::uint64_t> source_sizes(std::span<const Job> jobs) {
  std::vector<std::uint64_t> sizes;
  for (const Job& job : jobs) {
    std::error_code e;
    const std::uintmax_t size = job.source == "-" ? 0 : std::filesystem::file_size(job.source, e);
    sizes.push_back(e ? 0 : size);
  }
  return sizes;
}

// One batch on the worker threads: each job coded, or found up to date in the folder's record
// (`held`, with -o DIR), its outcome kept.
struct BatchRun {
  std::span<const Job> jobs;
  const Settings& s;
  const std::string* dir;
  record::Record* held;
  report::Batch* report;
  bool force;
  record::Coding coding;
  Outcome& outcome;
  Progress& progress;

  // The job done on `each` threads; what went wrong, or nothing.
  std::optional<std::string> code(std::size_t job, unsigned each) {
    const Job& j = jobs[job];
    if (!j.problem.empty()) {
      progress.finish(job);
      return shown(j.source) + ": " + j.problem;
    }
    const record::Entry* old = held ? held->find(j.name) : nullptr;
    if (!force && old && up_to_date(*old, j, coding, outcome.results[job])) {
      outcome.upToDate[job] = 1;
      std::optional<std::string> why;
      // Measured now where the record has no figures of it, or its files are gone.
      if (report && (!old->figures || !report_files_there(*dir, j.name))) {
        why = report::measure_coded(*report, job, j, s.reading);
      }
      progress.finish(job);
      if (!why && s.verbose) {
        progress.say("adptool: " + shown(j.source) + " -> " + shown(j.output) + ": up to date");
      }
      return why;
    }
    // The source's stat before it is read: a source changed while it was coded has no print,
    // and is coded again the next time.
    const std::optional<record::Print> before = record::stat_of(j.source);
    auto why = encode_one(j, job, s, each, progress);
    if (!why && held) {
      record::Entry& e = outcome.results[job];
      e.name = j.name;
      e.source = j.source;
      const std::optional<record::Print> source = record::print_of(j.source);
      const std::optional<record::Print> coded = record::print_of(j.output);
      e.coded = before && source && source->same_stat(*before) && coded;
      if (e.coded) {
        e.sourcePrint = *source;
        e.codedPrint = *coded;
      }
      e.coding = coding;
      e.samples = outcome.counted[job].first;
      e.rate = outcome.counted[job].second;
      e.codedBytes = coded ? coded->size : 0;
    }
    progress.finish(job);
    return why;
  }

  // The job's samples and rate, and its coded file's length, where it did not fail.
  std::optional<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> figures(
      std::size_t k) const {
    if (!outcome.failures[k].empty() || !jobs[k].problem.empty()) return std::nullopt;
    const record::Entry& r = outcome.results[k];
    if (outcome.upToDate[k]) return std::tuple{r.samples, r.rate, r.codedBytes};
    const auto [samples, rate] = outcome.counted[k];
    return std::tuple{samples, rate, adp::layout_for(canonical_length(samples)).fileBytes};
  }

  // The batch's totals: what was coded now and what was up to date.
  index::Totals totals(std::size_t failed) const {
    index::Totals t;
    t.failed = failed;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const auto f = figures(k);
      if (!f) continue;
      ++(outcome.upToDate[k] ? t.upToDate : t.coded);
      const auto [samples, rate, bytes] = *f;
      t.seconds += rate ? static_cast<double>(samples) / rate : 0;
      t.codedBytes += bytes;
    }
    return t;
  }

  // Without -o: the file coded, for --index and --c-header.
  std::vector<index::Entry> listed() const {
    std::vector<index::Entry> entries;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const auto f = figures(k);
      if (!f) continue;
      index::Entry& e = entries.emplace_back();
      e.path = jobs[k].output;
      e.tag = name_of(jobs[k].output);
      e.source = jobs[k].source;
      std::tie(e.samples, e.rate, e.codedBytes) = *f;
      record::Entry r;
      r.coding = coding;
      e.settings = index_entry(r).settings;
      std::tie(e.steadyDb, e.segmentalDb, e.weightedDb) = outcome.heard[k];
    }
    return entries;
  }
};

// adpenc's conversion, file layout and length rule included, of the canonical WAVE file of the
// source's samples (or of the source itself with --raw), with each coder state's codes chosen
// by the searching coder (adp/search.h) instead of greedily.
int run_encode(const Args& args) {
  Settings s = settings_of(args);
  const unsigned threads = jobs_option(args);
  const std::string* dir = args.value("-o");
  const std::vector<Job> jobs = jobs_given(args, dir);
  refuse_overwrites(args, jobs, dir);
  // Those this run made are removed again if it writes nothing into them.
  std::vector<std::string> madeDirs;
  if (dir && !make_folders(*dir, jobs, madeDirs)) return 1;
  const RemoveIfEmpty cleanUp{madeDirs};
  std::unique_ptr<report::Batch> report;
  if (dir && !open_folder(args, *dir, jobs, report)) return 1;
  s.report = report.get();

  // The folder's record: what is up to date is not coded again.
  std::optional<record::Record> held;
  if (dir) {
    std::string why;
    held = record::Record::load(*dir, why);
    if (!why.empty()) error("warning: " + why + ": every source is coded again");
  }
  Outcome outcome(jobs.size());
  s.counted = &outcome.counted;
  s.heard = &outcome.heard;
  const auto started = std::chrono::steady_clock::now();

  const LibrariesQuiet hush(s.quiet);
  ProgressTiming timing = ProgressTiming::from_environment();
  timing.to = diagnostics();  // where the lines said reach standard error, -q or not
  Progress progress(source_sizes(jobs), !s.quiet && common::platform::is_terminal(2), timing);
  BatchRun batch{
      jobs,         s,       dir,     held ? &*held : nullptr, report.get(), args.has("--force"),
      coding_of(s), outcome, progress};
  const std::size_t failed = run_jobs(
      jobs.size(), threads, [&](std::size_t job, unsigned each) { return batch.code(job, each); },
      [&](std::size_t job, const std::string& why) {
        outcome.failures[job] = why;
        if (report) report->failed(job, why);
        progress.say("adptool: " + why);
      });
  if (failed > 0 && dir) {
    progress.say("adptool: " + std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                 " sources failed");
  }
  if (!held) {
    // Only once the file is coded: a failed run leaves them as they were.
    const std::vector<index::Entry> listed = batch.listed();
    const bool written = listed.empty() || write_extras(args, listed);
    return failed > 0 || !written ? 1 : 0;
  }
  const bool ok = write_folder(args, *dir, jobs, outcome, *held, report.get(), batch.totals(failed),
                               started, s.verbose, progress);
  return failed > 0 || !ok ? 1 : 0;
}

const std::string kSearchHelp = "search width (" + std::to_string(adp::kDefaultSearch) +
                                "); 0: adpenc's codes; exact: the best";

}  // namespace

const Command kEncode{
    "encode",
    run_encode,
    "encode [OPTION]... SRC TAG\n"
    "encode [OPTION]... -o DIR SRC...",
    "code sounds as adpenc would, with codes searched for less error",
    with_reading_options({
        {.name = "--search",
         .takesValue = true,
         .invalid = bad_width,
         .valueName = "N|exact",
         .help = kSearchHelp,
         .completes = "0 12 64 256 exact"},
        {.name = "--shape",
         .takesValue = true,
         .invalid = bad_shape,
         .valueName = "KIND",
         .help = "where the noise goes: none (default), static, dynamic",
         .completes = "none static dynamic"},
        output_dir_option("code each source into DIR/NAME.dat (trees kept)"),
        jobs_option_entry("threads to code on (default: every processor)"),
        {.name = "--report", .help = "with -o: also write DIR/report.html to hear and see them"},
        {.name = "--index",
         .takesValue = true,
         .valueName = "FILE",
         .help = "also write the coded files' index (JSON) to FILE",
         .completes = "@file.json"},
        {.name = "--c-header",
         .takesValue = true,
         .valueName = "FILE",
         .help = "also write a C header of the coded files to FILE (a .h)",
         .completes = "@file.h"},
        {.name = "--force", .letter = 'f', .help = "with -o: code every source, up to date or not"},
        {.name = "--delete", .help = "with -o: remove coded files of sources not given"},
    }),
    1,
    SIZE_MAX,
    {"@file -", "@tag"}};

}  // namespace adptool
