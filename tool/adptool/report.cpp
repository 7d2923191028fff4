#include "adptool/report.h"

#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "adptool/cli.h"
#include "adptool/guards.h"
#include "adptool/input.h"
#include "adptool/plot.h"
#include "adptool/record.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/threads.h"

namespace adptool::report {

namespace {

// A 16-bit mono FLAC file at `rate`, written a block at a time through libsndfile into an
// Output, in place only when complete. FLAC because browsers play it and it is lossless: the
// report's three files take well under half of what WAVE files of the same samples take.
class FlacOut {
 public:
  FlacOut(const common::files::Folder& folder, std::string name, std::uint32_t rate)
      : name_(std::move(name)), path_(common::text::printable(folder.path() + name_)) {
    out_ = common::files::Output::open_in(folder.fd(), name_, {}, error_);
    if (!out_) {
      if (!error_) error_ = EIO;
      return;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    {
      const std::lock_guard<std::mutex> lock(sndfile_lock());
      file_ = sf_open_virtual(&io_, SFM_WRITE, &info, this);
      if (!file_) why_ = sf_strerror(nullptr);
    }
    if (!file_) return;
    // libFLAC's level 8: a few percent smaller than its default, still far faster than the
    // measuring and drawing beside it.
    double level = 1.0;
    sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
  }
  ~FlacOut() {
    if (file_) sf_close(file_);
  }
  FlacOut(const FlacOut&) = delete;
  FlacOut& operator=(const FlacOut&) = delete;

  void put(std::span<const std::int16_t> samples) {
    if (!file_ || failed()) return;
    const auto n = static_cast<sf_count_t>(samples.size());
    if (sf_writef_short(file_, samples.data(), n) != n && !failed()) why_ = sf_strerror(file_);
    samples_ += samples.size();
  }

  // What went wrong, or "".
  std::string commit() {
    if (file_) {
      // The stream's header is rewritten now, with the count of samples.
      if (sf_close(file_) != 0 && !failed()) why_ = "cannot finish the FLAC stream";
      file_ = nullptr;
      if (!failed()) seek_table();
    }
    if (!failed() && !out_->commit(error_) && !error_) error_ = EIO;
    if (error_) return path_ + ": " + common::files::reason(error_);
    return why_.empty() ? "" : path_ + ": " + why_;
  }

  const std::string& name() const { return name_; }

 private:
  bool failed() const { return error_ != 0 || !why_.empty(); }

  // libsndfile writes no SEEKTABLE, and without one Chromium cannot seek in a file of a single
  // frame (under 4096 samples) that it loads a second time: the file's room for one, left
  // after STREAMINFO, gets a table of one point, the first frame.
  static constexpr std::uint64_t kInfoEnd = 42;  // "fLaC", then STREAMINFO's header and body
  static constexpr std::uint64_t kTableBytes = 4 + 18;
  static std::uint64_t placed(std::uint64_t at) { return at < kInfoEnd ? at : at + kTableBytes; }
  void seek_table() {
    if (end_ < kInfoEnd || info_[0] != std::byte{'f'}) {
      why_ = "not a FLAC stream";
      return;
    }
    const bool infoLast = (std::to_integer<unsigned>(info_[4]) & 0x80) != 0;
    const auto maxBlock = (std::to_integer<std::uint64_t>(info_[10]) << 8) |
                          std::to_integer<std::uint64_t>(info_[11]);
    const std::uint64_t first = std::min<std::uint64_t>(samples_, maxBlock);
    std::array<std::byte, kTableBytes> table{};
    table[0] = std::byte{static_cast<unsigned char>(3 | (infoLast ? 0x80 : 0))};  // SEEKTABLE
    table[3] = std::byte{18};
    // Sample 0 at offset 0 of the frames, `first` samples in that frame; big-endian.
    table[20] = std::byte{static_cast<unsigned char>(first >> 8)};
    table[21] = std::byte{static_cast<unsigned char>(first & 0xFF)};
    std::byte header = info_[4] & std::byte{0x7F};
    if (!out_->write_at(kInfoEnd, table) || !out_->write_at(4, std::span(&header, 1))) {
      error_ = out_->error() ? out_->error() : EIO;
    }
  }

  static FlacOut& self(void* user) { return *static_cast<FlacOut*>(user); }
  static sf_count_t length(void* user) { return static_cast<sf_count_t>(self(user).end_); }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    FlacOut& o = self(user);
    const auto from = whence == SEEK_CUR   ? static_cast<sf_count_t>(o.at_)
                      : whence == SEEK_END ? static_cast<sf_count_t>(o.end_)
                                           : 0;
    if (from + offset < 0) return -1;
    o.at_ = static_cast<std::uint64_t>(from + offset);
    return static_cast<sf_count_t>(o.at_);
  }
  static sf_count_t read(void*, sf_count_t, void*) { return 0; }  // written only
  static sf_count_t write(const void* data, sf_count_t count, void* user) {
    FlacOut& o = self(user);
    if (o.failed() || !o.out_) return 0;
    std::span bytes(static_cast<const std::byte*>(data), static_cast<std::size_t>(count));
    for (std::size_t k = 0; o.at_ + k < kInfoEnd && k < bytes.size(); ++k) {
      o.info_[o.at_ + k] = bytes[k];
    }
    // In order where it can (the usual case); by position for the header written last. The
    // seek table's room lies between STREAMINFO and what follows.
    bool ok = true;
    std::uint64_t at = o.at_;
    if (at < kInfoEnd && at + bytes.size() > kInfoEnd) {
      const auto head = static_cast<std::size_t>(kInfoEnd - at);
      ok = o.put_at(at, bytes.first(head));
      bytes = bytes.subspan(head);
      at = kInfoEnd;
    }
    ok = ok && o.put_at(at, bytes);
    if (!ok) {
      o.error_ = o.out_->error() ? o.out_->error() : EIO;
      return 0;
    }
    o.at_ += static_cast<std::uint64_t>(count);
    o.end_ = std::max(o.end_, o.at_);
    return count;
  }
  // Bytes at libsndfile's offset `at`, placed past the seek table's room.
  bool put_at(std::uint64_t at, std::span<const std::byte> bytes) {
    if (bytes.empty()) return true;
    if (at < kInfoEnd && at + bytes.size() > kInfoEnd) return false;  // split by the caller
    const std::uint64_t to = placed(at);
    if (at == kInfoEnd && written_ == kInfoEnd) {
      // The room itself, filled at the end.
      const std::array<std::byte, kTableBytes> room{};
      if (!out_->write(room)) return false;
      written_ += kTableBytes;
    }
    const bool ok = to == written_ ? out_->write(bytes) : out_->write_at(to, bytes);
    if (ok) written_ = std::max(written_, to + bytes.size());
    return ok;
  }

  static sf_count_t tell(void* user) { return static_cast<sf_count_t>(self(user).at_); }
  static inline SF_VIRTUAL_IO io_{length, seek, read, write, tell};  // libsndfile's, unchanged

  std::string name_;  // in the folder
  std::string path_;  // the path, for messages
  int error_ = 0;
  std::string why_;
  std::unique_ptr<common::files::Output> out_;
  SNDFILE* file_ = nullptr;
  std::uint64_t at_ = 0, end_ = 0;  // libsndfile's offsets
  std::uint64_t written_ = 0;       // the file's own, the seek table's room included
  std::array<std::byte, kInfoEnd> info_{};
  std::uint64_t samples_ = 0;
};

// A whole file in the folder, never through a link; what went wrong, or "".
std::string write_in(const common::files::Folder& folder, const std::string& name,
                     std::span<const std::byte> bytes) {
  int err = 0;
  const std::unique_ptr<common::files::Output> out =
      common::files::Output::open_in(folder.fd(), name, {bytes.size(), nullptr}, err);
  if (out && out->write(bytes) && out->commit(err)) return "";
  if (out && err == 0) err = out->error() ? out->error() : EIO;
  return common::text::printable(folder.path() + name) + ": " +
         common::files::reason(err ? err : EIO);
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

std::string page_path(const std::string& dir) {
  return (dir.ends_with('/') ? dir : dir + "/") + "report.html";
}

std::vector<std::string> files_of(const std::string& filesDir, const std::string& name) {
  std::vector<std::string> files;
  for (const char* suffix : kFileSuffixes) files.push_back(filesDir + name + suffix);
  return files;
}

std::vector<std::string> outputs(const std::string& dir, std::span<const Job> jobs) {
  std::vector<std::string> paths{(dir.ends_with('/') ? dir : dir + "/") + "report.html"};
  for (const Job& job : jobs) {
    for (const char* suffix : kFileSuffixes) {
      paths.push_back(files_dir(dir) + job.name + suffix);
    }
  }
  return paths;
}

// A source shorter than this (24 s at 22050 Hz) is measured on the calling thread alone:
// threads of its own would cost more than they save, and a batch has threads of its own.
constexpr std::size_t kThreadedFrom = std::size_t{1} << 19;

// Items handed from one thread to another in order, at most `most` of them waiting.
template <class T>
class Handoff {
 public:
  explicit Handoff(std::size_t most) : most_(most) {}

  void send(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < most_ || refused_; });
    if (refused_) return;
    queue_.push_back(std::move(item));
    ready_.notify_one();
  }
  // No more will be sent.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next item; nothing once closed and all taken.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return item;
  }
  // The taker takes no more: what waits and what is sent from now on is dropped.
  void refuse() {
    const std::lock_guard lock(mutex_);
    refused_ = true;
    queue_.clear();
    room_.notify_all();
  }

 private:
  std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool refused_ = false;
};

// A thread that takes the items of a Handoff to `take` until it is closed, or without
// `threaded` the calling thread itself, as it sends them. Out of memory, it refuses the rest
// and throws at join(), on the thread that joins.
template <class T>
class Worker {
 public:
  Worker(std::size_t most, std::function<void(T&)> take, bool threaded)
      : handoff_(most), take_(std::move(take)) {
    if (!threaded) return;
    try {
      thread_ = std::thread([this] {
        try {
          while (std::optional<T> item = handoff_.receive()) take_(*item);
        } catch (const std::bad_alloc&) {
          outOfMemory_ = true;
          handoff_.refuse();
        }
      });
    } catch (const std::system_error&) {
      // No thread: the items are taken as they are sent.
    }
  }
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void send(T item) {
    if (thread_.joinable()) {
      handoff_.send(std::move(item));
    } else {
      take_(item);
    }
  }
  // Waits for all that was sent to be taken.
  void join() {
    stop();
    if (outOfMemory_) throw std::bad_alloc();
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    handoff_.close();
    thread_.join();
  }

  Handoff<T> handoff_;
  std::function<void(T&)> take_;
  bool outOfMemory_ = false;
  std::thread thread_;
};

// The figures, the picture and the FLAC files of one source, taken a stretch at a time in order:
// the same whether the samples and codes are all at hand or come as the source is coded. The
// stream is decoded on the calling thread, its figures taken on another, and its picture drawn
// and its files written on a third, each a few blocks behind the one before.
class Measurer {
 public:
  Measurer(const common::files::Folder& files, const std::string& source, const std::string& coded,
           std::size_t samples, std::uint32_t rate, std::uint64_t codedBytes)
      : files_(files),
        name_(name_of(source)),
        samples_(samples),
        // The first frame holds the start-up climb of every stream: the worst frame and the
        // sparkline are of the frames after it, as the steady SNR is of the samples after it.
        measure_(adp::frame_length(rate), adp::kSteadyFrom, rate),
        drawing_(std::make_unique<Drawing>(files, name_, source, coded, samples, rate)),
        drawer_(
            kBlocksAhead, [d = drawing_.get()](Block& b) { d->take(b); }, samples >= kThreadedFrom),
        figurer_(
            kBlocksAhead, [this](Block& b) { figures(b); }, samples >= kThreadedFrom) {
    e_.source = source;
    e_.name = name_of(source);
    e_.rate = rate;
    e_.codedBytes = codedBytes;
    e_.samples = samples;
  }

  std::size_t done() const { return done_; }

  // The next samples from done() on (done() is even, or this is the last of them) and the codes
  // from byte done() / 2 on, which cover them.
  void add(std::span<const std::byte> data, std::span<const std::uint8_t> codes) {
    const std::size_t samples = std::min(data.size() / 2, samples_ - done_);
    for (std::size_t at = 0; at < samples; at += 2 * kBlock) {
      Block b;
      b.first = done_ + at;
      const std::size_t bytes = std::min(kBlock, (samples - at + 1) / 2);
      const std::size_t n =
          std::min(adp::decode(decoder_, codes.subspan(at / 2, bytes), levels_, events_, steps_),
                   samples - at);
      const std::byte* bytesHere = data.data() + 2 * at;
      b.events.assign(events_, events_ + n);
      b.steps.assign(steps_, steps_ + n);
      b.source.resize(n);
      b.decoded.resize(n);
      b.error.resize(n);
      // In passes, the first two of which run as vector code.
      for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<std::int16_t>(
            std::to_integer<std::uint16_t>(bytesHere[2 * i]) |
            static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(bytesHere[2 * i + 1]) << 8));
        const std::int16_t d = adp::sample_of(levels_[i]);
        b.source[i] = s;
        b.decoded[i] = d;
        // The error of a sample beyond what 16 bits hold is heard at full scale.
        b.error[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(s - d, -32768, 32767));
      }
      figurer_.send(std::move(b));
    }
    done_ += samples;
  }

  Entry finish() {
    figurer_.join();
    drawer_.join();
    e_.steadyDb = measure_.steady_db();
    e_.segmentalDb = measure_.segmental().mean_db();
    e_.weightedDb = measure_.weighted().mean_db();
    if (!measure_.segmental().worst().empty()) {
      const adp::FrameSnr& worst = measure_.segmental().worst().front();
      e_.worstAt = static_cast<double>(worst.start) / e_.rate;
      e_.worstDb = worst.db;
    }
    e_.spark = spark_of(frames_);

    plot::Data picture = drawing_->picture.finish(measure_.all_db(), measure_.segmental());
    const auto bands = measure_.weighted().bands();
    picture.bands.assign(bands.begin(), bands.end());
    const std::string svg = plot::svg(picture);
    // All of the source's files or none: after a failure the rest are given up (discarded
    // with the drawing) and those already in place removed.
    std::vector<std::string> placed;
    for (FlacOut* w : {&drawing_->src, &drawing_->dec, &drawing_->err}) {
      e_.failure = w->commit();
      if (!e_.failure.empty()) break;
      placed.push_back(w->name());
    }
    if (e_.failure.empty()) {
      e_.failure = write_in(files_, name_ + ".svg", std::as_bytes(std::span(svg)));
    }
    if (!e_.failure.empty()) {
      for (const std::string& name : placed) files_.remove(name);
      return std::move(e_);
    }
    // The WAVE files that an earlier adptool wrote in their place, if any, are stale now.
    for (const char* kind : {".src.wav", ".dec.wav", ".err.wav"}) {
      files_.remove(name_ + kind);
    }
    return std::move(e_);
  }

 private:
  static constexpr std::size_t kBlock = 4096;  // coded bytes at a time
  static constexpr std::size_t kBlocksAhead = 16;

  // What the drawing takes of a stretch of the stream.
  struct Block {
    std::size_t first = 0;
    std::vector<std::int16_t> source, decoded, error;
    std::vector<adp::UpdateEvents> events;
    std::vector<std::uint8_t> steps;
    std::vector<adp::FrameSnr> frames;  // that end in it
  };

  // The figures of a block, in order on a thread of their own; then on to the drawing.
  void figures(Block& b) {
    const std::size_t n = b.source.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!measure_.add(b.source[i], b.decoded[i])) continue;
      const adp::FrameSnr& f = measure_.segmental().last();
      b.frames.push_back(f);
      if (f.start >= measure_.segmental().worst_from()) {
        frames_.push_back(f.db ? static_cast<float>(*f.db) : NAN);
      }
    }
    // The source's file here, which evens out the two threads' work.
    drawing_->src.put(b.source);
    drawer_.send(std::move(b));
  }

  struct Drawing {
    Drawing(const common::files::Folder& files, const std::string& name, const std::string& source,
            const std::string& coded, std::size_t samples, std::uint32_t rate)
        : src(files, name + ".src.flac", rate),
          dec(files, name + ".dec.flac", rate),
          err(files, name + ".err.flac", rate),
          frameLength(adp::frame_length(rate)),
          picture(source, coded, samples, rate) {}

    void take(const Block& b) {
      for (const adp::FrameSnr& f : b.frames) picture.frame(f, frameLength);
      picture.add(b.first, b.source, b.decoded, b.events, b.steps);
      dec.put(b.decoded);
      err.put(b.error);
    }

    FlacOut src, dec, err;
    std::size_t frameLength;
    plot::Recorder picture;
  };

  Entry e_;
  const common::files::Folder& files_;
  std::string name_;
  std::size_t samples_;
  std::size_t done_ = 0;
  adp::Measure measure_;
  std::vector<float> frames_;  // the sparkline's
  adp::Decoder decoder_;
  std::int16_t levels_[2 * kBlock];
  adp::UpdateEvents events_[2 * kBlock];
  std::uint8_t steps_[2 * kBlock];
  std::unique_ptr<Drawing> drawing_;
  // Last, in this order: the figures stop before the drawing, the drawing before its data goes.
  Worker<Block> drawer_;
  Worker<Block> figurer_;
};

Entry measure(const common::files::Folder& files, const std::string& source,
              const std::string& coded, std::span<const std::byte> data, std::uint32_t rate,
              std::span<const std::uint8_t> codes, std::uint64_t codedBytes) {
  const std::size_t samples = std::min(data.size() / 2, 2 * codes.size());
  if (samples == 0) {  // nothing to hear or draw; the page says so
    Entry e;
    e.source = source;
    e.name = name_of(source);
    e.rate = rate;
    e.codedBytes = codedBytes;
    return e;
  }
  const auto m = std::make_unique<Measurer>(files, source, coded, samples, rate, codedBytes);
  m->add(data.first(2 * samples), codes);
  return m->finish();
}

// The measuring runs on a thread of its own beside the coding, which hands it copies of what
// it takes and gives in pieces.
struct Stream::State {
  State(const common::files::Folder& files, const std::string& source, const std::string& coded,
        std::size_t sampleCount, std::uint32_t rate)
      : measurer(files, source, coded, sampleCount, rate, 0), expected(sampleCount) {}

  struct Piece {
    bool codes = false;
    std::vector<std::byte> bytes;
  };

  void take(const Piece& piece) {
    if (piece.codes) {
      const auto* first = reinterpret_cast<const std::uint8_t*>(piece.bytes.data());
      codes.insert(codes.end(), first, first + piece.bytes.size());
    } else {
      samples.insert(samples.end(), piece.bytes.begin(), piece.bytes.end());
    }
    drain(false);
  }

  // Gathered into pieces of kPiece bytes: a thread woken for each block read would cost more
  // than it measures.
  static constexpr std::size_t kPiece = 128 << 10;
  void send(bool isCodes, std::span<const std::byte> bytes) {
    Piece& p = isCodes ? pendingCodes : pendingSamples;
    p.codes = isCodes;
    p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.end());
    if (p.bytes.size() >= kPiece) flush(p);
  }
  void flush(Piece& p) {
    if (p.bytes.empty()) return;
    measuring.send(std::move(p));
    p = {};
    p.bytes.reserve(kPiece + (8 << 10));
  }

  // Measures what both the samples and the codes have reached, an even number of samples
  // unless `last`; then drops what is measured.
  void drain(bool last) {
    const std::size_t done = measurer.done();
    std::size_t n = std::min(
        {(samples.size() - samplesFrom) / 2, 2 * (codes.size() - codesFrom), expected - done});
    if (!last) n &= ~std::size_t{1};
    if (n > 0) {
      measurer.add(std::span(samples).subspan(samplesFrom, 2 * n),
                   std::span(codes).subspan(codesFrom));
      samplesFrom += 2 * n;
      codesFrom += n / 2;
    }
    // The rest moves to the front once it is the lesser part, so each byte moves about once.
    if (samplesFrom > samples.size() / 2) {
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samplesFrom));
      samplesFrom = 0;
    }
    if (codesFrom > codes.size() / 2) {
      codes.erase(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(codesFrom));
      codesFrom = 0;
    }
  }

  Measurer measurer;
  std::size_t expected;
  // The coding's thread's alone.
  std::uint64_t taken = 0;  // sample bytes, up to adpenc's cap
  Piece pendingSamples, pendingCodes;
  // The measuring thread's alone until it has been joined.
  std::vector<std::byte> samples;
  std::size_t samplesFrom = 0;
  std::vector<std::uint8_t> codes;
  std::size_t codesFrom = 0;
  // Pieces of at most a slice (128 KB): a few MB ahead at most.
  Worker<Piece> measuring{32, [this](const Piece& p) { take(p); },
                          expected >= kThreadedFrom};  // last: it stops first
};

Stream::Stream(const common::files::Folder& files, const std::string& source,
               const std::string& coded, std::uint64_t samples, std::uint32_t rate)
    : state_(
          std::make_unique<State>(files, source, coded, static_cast<std::size_t>(samples), rate)) {}

Stream::~Stream() = default;

void Stream::take(std::span<const std::byte> data) {
  State& s = *state_;
  const auto room = static_cast<std::size_t>(adp::data_room(s.taken));
  data = data.first(std::min(data.size(), room));
  s.taken += data.size();
  // Past the count expected the stream is measured again whole; none of it is kept.
  if (s.taken > 2 * s.expected) return;
  s.send(false, data);
}

void Stream::put(std::span<const std::uint8_t> codes) {
  state_->send(true, std::as_bytes(codes));
}

std::optional<Entry> Stream::finish(std::uint64_t codedBytes) {
  State& s = *state_;
  s.flush(s.pendingSamples);
  s.flush(s.pendingCodes);
  s.measuring.join();
  if (s.taken != 2 * s.expected) return std::nullopt;
  s.drain(true);
  if (s.measurer.done() != s.expected) return std::nullopt;
  Entry e = s.measurer.finish();
  e.codedBytes = codedBytes;
  return e;
}

Batch::Batch(common::files::Folder dir, common::files::Folder files, std::span<const Job> jobs)
    : dir_(std::move(dir)), files_(std::move(files)), entries_(jobs.size()), placed_(jobs.size()) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    entries_[i].source = jobs[i].source;
    entries_[i].name = jobs[i].name;
    entries_[i].failure = "not coded";
  }
}

std::unique_ptr<Batch> Batch::open(const std::string& dir, std::span<const Job> jobs,
                                   std::string& why) {
  int err = 0;
  std::string where;
  std::optional<common::files::Folder> folder =
      common::files::Folder::open(nullptr, dir, true, false, err, where);
  // Only we may change the folder of the files, where they are written by name.
  std::optional<common::files::Folder> files;
  if (folder) files = common::files::Folder::open(&*folder, "report", true, true, err, where);
  if (!files) {
    while (where.size() > 1 && where.ends_with('/')) where.pop_back();
    why = common::text::printable(where) + ": " + common::files::reason(err);
    return nullptr;
  }
  std::unique_ptr<Batch> batch(new Batch(std::move(*folder), std::move(*files), jobs));
  // Beneath report/ the tree of the coded files, each folder reached as report/ is.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string& name = jobs[i].name;
    const std::size_t slash = name.rfind('/');
    if (!jobs[i].problem.empty() || slash == std::string::npos) {
      batch->folderOf_.push_back(&batch->files_);
      continue;
    }
    const std::string sub = name.substr(0, slash);
    auto at = batch->tree_.find(sub);
    if (at == batch->tree_.end()) {
      std::optional<common::files::Folder> f =
          common::files::Folder::open(&batch->files_, sub, true, true, err, where);
      if (!f) {
        while (where.size() > 1 && where.ends_with('/')) where.pop_back();
        why = common::text::printable(where) + ": " + common::files::reason(err);
        return nullptr;
      }
      at = batch->tree_.emplace(sub, std::move(*f)).first;
    }
    batch->folderOf_.push_back(&at->second);
  }
  return batch;
}

void Batch::measured(std::size_t job, Entry e) {
  const std::lock_guard lock(mutex_);
  e.name = entries_[job].name;
  entries_[job] = std::move(e);
  placed_[job] = true;
}

void Batch::failed(std::size_t job, const std::string& why) {
  const std::lock_guard lock(mutex_);
  Entry& e = entries_[job];
  // The source's outputs are all or none: files it placed go with it.
  if (placed_[job]) {
    const std::string base = e.name.substr(e.name.rfind('/') + 1);
    for (const char* suffix : kFileSuffixes) {
      files(job).remove(base + suffix);
    }
    placed_[job] = false;
  }
  Entry failure;
  failure.source = e.source;
  failure.name = e.name;
  failure.failure = why;
  e = std::move(failure);
}

Entry Batch::entry(std::size_t job) const {
  const std::lock_guard lock(mutex_);
  return entries_[job];
}

void Batch::totals(std::string line) {
  const std::lock_guard lock(mutex_);
  totals_ = std::move(line);
}

bool Batch::write() const {
  const std::lock_guard lock(mutex_);
  return write(entries_);
}

bool Batch::write(std::span<const Entry> rows) const {
  // totals() comes before, on the same thread.
  const std::string text = page(rows, totals_);
  const std::string failed = write_in(dir_, "report.html", std::as_bytes(std::span(text)));
  if (failed.empty()) return true;
  error(failed);
  return false;
}

std::optional<std::string> measure_coded(Batch& batch, std::size_t index, const Job& job,
                                         const ReadOptions& reading) {
  std::string why;
  const auto source = read_samples(job.source, reading, {}, why);
  if (!source) return common::text::printable(job.source) + ": " + why;
  const std::size_t expected = adp::layout_for(source->length).fileBytes;
  std::string loadWhy;
  const auto coded = common::files::load(job.output, loadWhy, expected + 1);
  if (!coded) return common::text::printable(job.output) + ": " + loadWhy;
  const std::span<const std::uint8_t> codes{
      reinterpret_cast<const std::uint8_t*>(coded->bytes.data()), coded->bytes.size()};
  if (coded->length != expected) {
    return common::text::printable(job.output) + ": " + (coded->cut ? "more than " : "") +
           std::to_string(coded->cut ? expected : coded->length) + " bytes, but " +
           common::text::printable(job.source) + " is coded into " + std::to_string(expected) +
           " bytes with these options";
  }
  Entry e = measure(batch.files(index), job.source, job.output, source->data, source->rate, codes,
                    coded->length);
  if (!e.failure.empty()) return e.failure;
  batch.measured(index, std::move(e));
  return std::nullopt;
}

namespace {

// adptool report: the page of coded files that are already there, DIR/NAME.dat of each source,
// read with the options that coded them.
int run_report(const Args& args) {
  const ReadOptions reading = reading_options(args);
  const unsigned threads = jobs_option(args);
  const std::string* dir = args.value("-o");
  if (!dir) throw UsageError{"report needs -o DIR, the folder of the coded files", args.command};
  const std::vector<Job> jobs = jobs_of(args, *dir);
  std::vector<std::string> inputs;
  inputs.reserve(2 * jobs.size());
  for (const Job& job : jobs) inputs.push_back(job.source);
  for (const Job& job : jobs) inputs.push_back(job.output);
  std::vector<std::string> written = outputs(*dir, jobs);
  written.push_back(record::path_in(*dir));
  refuse_own_input(args, inputs, written);
  // The folder of the coded files is there already: report makes none but report/.
  common::platform::FileStatus st;
  if (!common::platform::status_of(*dir, st) || st.type != common::platform::FileType::directory) {
    error(shown(*dir) + ": " + (errno == ENOENT ? common::files::reason(errno) : "not a folder"));
    return 1;
  }
  std::string why;
  record::Record held = record::Record::load(*dir, why);
  if (!why.empty()) error("warning: " + why + ": the page shows this run's sources alone");
  const std::unique_ptr<Batch> opened = Batch::open(*dir, jobs, why);
  if (!opened) {
    error(why);
    return 1;
  }
  Batch& batch = *opened;
  std::vector<std::string> failures(jobs.size());
  const std::size_t failed = run_jobs(
      jobs.size(), threads,
      [&](std::size_t index, unsigned) -> std::optional<std::string> {
        if (!jobs[index].problem.empty())
          return shown(jobs[index].source) + ": " + jobs[index].problem;
        return measure_coded(batch, index, jobs[index], reading);
      },
      [&](std::size_t index, const std::string& failure) {
        failures[index] = failure;
        batch.failed(index, failure);
        error(failure);
      });
  // Into the folder's record: the figures of each file measured; where it failed, its last
  // figures kept and why it failed now.
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!jobs[k].problem.empty()) continue;
    const record::Entry* old = held.find(jobs[k].name);
    record::Entry e = old ? *old : record::Entry{};
    e.name = jobs[k].name;
    e.source = jobs[k].source;
    e.failure = failures[k];
    if (failures[k].empty()) e.figures = batch.entry(k);
    held.put(std::move(e));
  }
  bool ok = held.save(why);
  if (!ok) error(why);
  ok = batch.write(record::rows_of(held)) && ok;
  return ok && failed == 0 ? 0 : 1;
}

}  // namespace

}  // namespace adptool::report

namespace adptool {

const Command kReport{"report",
                      report::run_report,
                      "report [OPTION]... -o DIR SRC...",
                      "write DIR/report.html of sources already coded into DIR",
                      with_reading_options({
                          output_dir_option("the folder of the coded files DIR/NAME.dat"),
                          jobs_option_entry("threads to measure on (default: every processor)"),
                      }),
                      1,
                      SIZE_MAX,
                      {"@file"}};

}  // namespace adptool
