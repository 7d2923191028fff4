#include "adptool/input.h"

#include <adp/file.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "adptool/container.h"
#include "adptool/diagnosis.h"
#include "adptool/sound_file.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/reader.h"
#include "common/text.h"

namespace adptool {

namespace platform = common::platform;

namespace {

// Frames read at a time: small enough to stay in cache, large enough to make the calls cheap.
constexpr std::size_t kBlockFrames = 4096;

std::string reason() {
  return common::files::reason(errno);
}

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int anonymous_file() {
  return platform::temporary_file();
}

LibrariesQuiet::LibrariesQuiet(bool quiet) {
  if (!quiet) return;
  std::fflush(stderr);
  const int saved = platform::duplicate(2);
  const int null = platform::open_file("/dev/null", O_WRONLY);
  std::FILE* own = saved >= 0 && null >= 0 ? ::fdopen(saved, "w") : nullptr;
  if (own) {
    std::setvbuf(own, nullptr, _IONBF, 0);
    platform::redirect(null, 2);
    saved_ = saved;
    set_diagnostics(own);
  } else if (saved >= 0) {
    ::close(saved);
  }
  if (null >= 0) ::close(null);
}

LibrariesQuiet::~LibrariesQuiet() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  platform::redirect(saved_, 2);
  std::FILE* own = diagnostics();
  set_diagnostics(nullptr);
  std::fclose(own);
}

std::mutex& sndfile_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Opens the sound in `fd`: from its start for a file, as it stands for a stream read directly.
bool open_sound(int fd, SoundFile& s, std::string& why) {
  platform::FileStatus st;
  if (!platform::status_of(fd, st) ||
      (st.type != platform::FileType::pipe && ::lseek(fd, 0, SEEK_SET) != 0)) {
    why = reason();
    return false;
  }
  std::string text;
  if (s.open(fd, text)) return true;
  if (text.empty()) {
    why = reason();
    return false;
  }
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // name_unsupported_encoding adds what the file is, where its first bytes tell.
  why = "not a sound file: libsndfile: " + text;
  return false;
}

std::string format_name(int format) {
  SF_FORMAT_INFO fi{};
  fi.format = format;
  int status = 0;
  {
    // A call without a file may set libsndfile's global error.
    const std::lock_guard<std::mutex> lock(sndfile_lock());
    status = sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi);
  }
  if (status != 0 || !fi.name) {
    char t[32];
    std::snprintf(t, sizeof t, "format 0x%06X", static_cast<unsigned>(format));
    return t;
  }
  return fi.name;
}

// The source as given: a file name, or "-" for standard input. Nothing for a folder.
std::optional<Descriptor> open_given(const std::string& path, platform::FileStatus& st,
                                     std::string& why) {
  Descriptor in(path == "-" ? platform::duplicate(0) : platform::open_file(path, O_RDONLY));
  // Windows opens no folder as a file (EISDIR), where POSIX systems open one to read.
  if (in.get() < 0 && errno == EISDIR) {
    why = "is a directory";
    return std::nullopt;
  }
  if (in.get() < 0 || !platform::status_of(in.get(), st)) {
    why = reason();
    return std::nullopt;
  }
  if (st.type == platform::FileType::directory) {
    why = "is a directory";
    return std::nullopt;
  }
  return in;
}

// Copies `in` to the end of `copy` until `in` ends or `copy` holds `limit` bytes; false after
// setting `why` on an error. `ended` tells whether `in` ended. Every kRoomStep bytes the copy's
// file system is asked for its free space: the copy never fills TMPDIR, but stops while a
// twentieth of it (at most 64 MiB) is still free.
constexpr std::uint64_t kRoomStep = 1 << 20;

}  // namespace

bool temporary_room(int fd, std::uint64_t bytes) {
  platform::Room room;
  if (!platform::room_of(fd, room)) return true;  // the writes will tell
  const std::uint64_t reserve = std::min<std::uint64_t>(64 << 20, room.total / 20);
  return room.available >= reserve + bytes;
}

namespace {

bool room_for_more(int copy, std::string& why) {
  if (temporary_room(copy, kRoomStep)) return true;
  platform::Room room;
  const std::uint64_t free = platform::room_of(copy, room) ? room.available : 0;
  why = std::string(platform::temporary_folder_name()) + " is nearly full (" +
        common::text::with_commas(free >> 20) +
        " MiB free): the copy of the stream stops there; give it as a file";
  return false;
}

bool copy_up_to(int in, int copy, std::uint64_t limit, std::uint64_t& copied, bool& ended,
                std::string& why) {
  std::vector<std::byte> buffer(1 << 16);
  ended = false;
  std::uint64_t roomUntil = copied;
  while (copied < limit) {
    if (copied >= roomUntil) {
      if (!room_for_more(copy, why)) return false;
      roomUntil = copied + kRoomStep;
    }
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    const std::ptrdiff_t n = platform::read(in, std::span(buffer).first(want));
    if (n < 0) {
      why = reason();
      return false;
    }
    if (n == 0) {
      ended = true;
      return true;
    }
    if (!common::files::write_all(copy, {buffer.data(), static_cast<std::size_t>(n)})) {
      why = "cannot copy the stream to a temporary file: " + reason();
      return false;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Why a source's rate is no sound's, or "".
std::string bad_source_rate(int rate) {
  if (rate >= static_cast<int>(kMinRate) && rate <= static_cast<int>(kMaxRate)) return "";
  return "not a sound's rate: " + std::to_string(rate) + " Hz (adptool reads " +
         std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz)";
}

// Bytes a sample of `format` takes: what an uncompressed encoding takes, or 4 for a
// compressed one, which is more than it needs.
unsigned sample_bytes(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 4;
  }
}

// Bytes of the source that the samples up to the cap can take, with room to spare.
std::uint64_t bytes_for_cap(const SF_INFO& info, const ReadOptions& options) {
  const double rate = options.rate ? static_cast<double>(options.rate) : info.samplerate;
  const double frames =
      static_cast<double>(kMaxSamples) * info.samplerate / rate + static_cast<double>(1 << 16);
  const double bytes = sample_bytes(info.format);
  const double all = frames * info.channels * bytes + (1 << 20);
  return all >= static_cast<double>(kSpoolCap) ? kSpoolCap : static_cast<std::uint64_t>(all);
}

// Sniffing stops here: a sound's header (an MP3's tags with their pictures included) is shorter.
constexpr std::uint64_t kSniffLimit = 16 << 20;

// Whether the pipe `fd` holds a sound that libsndfile reads front to back from a pipe: PCM or
// floats in RIFF/WAVE or in Sun .snd. It is looked at without taking its bytes (platform::peek).
// Where the writer has not yet written as far as the format after a few looks, nothing is known
// and the stream is copied instead.
bool streams_directly(int fd) {
  constexpr std::size_t kLook = 4096;
  std::vector<unsigned char> head(kLook);
  std::size_t got = 0;
  const auto le = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | head[at + static_cast<std::size_t>(i)];
    return v;
  };
  const auto is = [&](std::size_t at, const char* text) {
    return at + 4 <= got && std::memcmp(head.data() + at, text, 4) == 0;
  };
  // The format's tag, once the bytes looked at reach it; nothing while they do not.
  const auto verdict = [&]() -> std::optional<bool> {
    if (got < 24) return std::nullopt;
    if (is(0, ".snd")) {
      const std::uint32_t encoding = std::uint32_t{head[12]} << 24 | std::uint32_t{head[13]} << 16 |
                                     std::uint32_t{head[14]} << 8 | head[15];
      return encoding >= 1 && encoding <= 7;  // mu-law, 8 to 32-bit PCM, float, double
    }
    if (!is(0, "RIFF") || !is(8, "WAVE")) return false;
    for (std::size_t at = 12; at + 8 <= got;) {
      const std::uint32_t size = le(at + 4, 4);
      if (is(at, "fmt ")) {
        if (at + 10 > got) return std::nullopt;
        std::uint32_t tag = le(at + 8, 2);
        if (tag == 0xFFFE) {
          if (at + 34 > got) return std::nullopt;
          tag = le(at + 32, 2);  // the sub-format's
        }
        return tag == 1 || tag == 3 || tag == 6 || tag == 7;  // PCM, float, A-law, mu-law
      }
      if (is(at, "data")) return false;
      at += 8 + std::uint64_t{size} + (size & 1);
    }
    return got < kLook ? std::nullopt : std::optional<bool>(false);
  };
  std::optional<bool> direct;
  for (int look = 0; look < 50 && !direct; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Each look copies from the pipe's start again.
    const std::ptrdiff_t n = platform::peek(fd, std::as_writable_bytes(std::span(head)));
    if (n <= 0) break;
    got = static_cast<std::size_t>(n);
    direct = verdict();
  }
  return direct.value_or(false);
}

// The source opened for reading. Some formats cannot be read from a pipe (FLAC's decoder reads
// the header libsndfile has already taken), and --normalize reads twice, so a stream that is not
// a WAVE or .snd one read once is copied to a nameless temporary file first: disk rather than
// memory. The copy goes only as far as libsndfile needs to recognise the sound, then as far as
// the samples up to the cap can take at the most (kSpoolCap at most): a stream that goes on past
// that with samples that could still be coded is refused.
std::optional<Descriptor> open_source(const std::string& path, const ReadOptions& options,
                                      std::string& why) {
  platform::FileStatus st;
  std::optional<Descriptor> in = open_given(path, st, why);
  if (!in || st.type == platform::FileType::regular) return in;
  if (st.type == platform::FileType::pipe && !options.normalize && sound_reads_streams() &&
      streams_directly(in->get())) {
    return in;
  }
  Descriptor copy(anonymous_file());
  if (copy.get() < 0) {
    why = "cannot make a temporary file for the stream: " + reason();
    return std::nullopt;
  }
  std::uint64_t copied = 0;
  bool ended = false;
  for (std::uint64_t probe = 64 << 10;; probe *= 16) {
    if (!copy_up_to(in->get(), copy.get(), std::min(probe, kSniffLimit), copied, ended, why)) {
      return std::nullopt;
    }
    if (ended) return copy;
    SoundFile sound;
    if (open_sound(copy.get(), sound, why)) {
      if (why = bad_source_rate(sound.info.samplerate); !why.empty()) return std::nullopt;
      const std::uint64_t need = bytes_for_cap(sound.info, options);
      if (!copy_up_to(in->get(), copy.get(), std::max(copied, need), copied, ended, why)) {
        return std::nullopt;
      }
      if (!ended && need == kSpoolCap) {
        why = "the stream goes on past the " + common::text::with_commas(kSpoolCap >> 20) +
              " MiB that adptool copies of a stream, with samples that could still be coded: "
              "give it as a file";
        return std::nullopt;
      }
      return copy;
    }
    if (probe >= kSniffLimit) {  // `why` is libsndfile's reason
      name_unsupported_encoding(copy.get(), path, why);
      return std::nullopt;
    }
  }
}

// Takes mono samples at the target rate (1.0 for full scale) before the gain; false stops the
// reading.
using Take = std::function<bool(std::span<const float>)>;

// ---- the stages of a pass over the source: open, mix, resample; the scale comes after -------

// What a pass learns of the source's file, to tell a file that shrinks while it is read.
struct Watch {
  bool regular = false;
  std::uint64_t size = 0;  // when first opened
};

// Stage 1: the sound opened, its description in `r`, the options checked against it.
bool open_stage(int fd, const ReadOptions& options, Watch& watch, SoundFile& sound, Reading& r,
                std::string& why) {
  if (!open_sound(fd, sound, why)) return false;
  const SF_INFO& info = sound.info;
  if (info.channels < 1 || info.samplerate < 1) {
    why = "not a sound file: libsndfile finds no channels or no rate in it";
    return false;
  }
  if (why = bad_source_rate(info.samplerate); !why.empty()) return false;
  platform::FileStatus st;
  if (!platform::status_of(fd, st)) {
    why = reason();
    return false;
  }
  if (st.type == platform::FileType::regular && !watch.regular) {
    watch.regular = true;
    watch.size = st.size;
  }
  r.container = format_name(info.format & SF_FORMAT_TYPEMASK);
  r.encoding = format_name(info.format & SF_FORMAT_SUBMASK);
  r.channels = static_cast<unsigned>(info.channels);
  r.channel = options.channel;
  r.sourceRate = static_cast<std::uint32_t>(info.samplerate);
  r.rate = options.rate ? options.rate : r.sourceRate;
  // A stream that libsndfile could not measure gives a huge count; one read from a pipe, the
  // count its header gives, which writers to a pipe set to "to the end" (0xFFFFFFFF, or sox's
  // 0x7FFFF000 bytes).
  const double bytes = static_cast<double>(info.frames) * info.channels * sample_bytes(info.format);
  const bool marker =
      st.type == platform::FileType::pipe && bytes >= 0x7FFFF000 - 8.0 * info.channels;
  if (info.frames >= 0 && info.frames < (sf_count_t{1} << 48) && !marker) {
    r.sourceFrames = static_cast<std::uint64_t>(info.frames);
  }
  if (options.channel > r.channels) {
    why = "has " + std::to_string(r.channels) + " channel" + (r.channels == 1 ? "" : "s") +
          ", no channel " + std::to_string(options.channel);
    return false;
  }
  return true;
}

// Stage 2: `n` interleaved frames of `channels` into one channel, the chosen one (from 1) or
// the average of all (0).
void mix(const float* f, std::size_t n, std::size_t channels, unsigned channel, float* mono) {
  if (channel != 0) {
    for (std::size_t i = 0; i < n; ++i) mono[i] = f[i * channels + channel - 1];
  } else if (channels == 1) {
    std::copy(f, f + n, mono);
  } else {
    const float share = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += f[i * channels + c];
      mono[i] = sum * share;
    }
  }
}

// Stage 3: libsoxr at its very high quality, on one thread (the batch runs files side by side
// instead, and the result does not depend on how many there are). Its output is taken a block
// of kOut at a time whatever the ratio: libsoxr takes no more input than that block can hold
// the output of, so neither side grows with the ratio.
class Resampler {
 public:
  static constexpr std::size_t kOut = 8192;

  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() {
    if (s_) soxr_delete(s_);
  }

  bool open(std::uint32_t from, std::uint32_t to, std::string& why) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    s_ = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
    if (error || !s_) {
      why = std::string("cannot resample: libsoxr: ") + (error ? error : "failed");
      return false;
    }
    out_.resize(kOut);
    return true;
  }
  bool active() const { return s_ != nullptr; }

  // Feeds `n` samples (`in` null: the end) and hands all that comes out to `take`. False on an
  // error (with `why`) or where `take` stopped (with `stopped`).
  bool push(const float* in, std::size_t n, const Take& take, bool& stopped, std::string& why) {
    for (;;) {
      std::size_t used = 0;
      std::size_t made = 0;
      if (const soxr_error_t e = soxr_process(s_, in, n, &used, out_.data(), kOut, &made)) {
        why = std::string("cannot resample: libsoxr: ") + e;
        return false;
      }
      if (made > 0 && !take({out_.data(), made})) {
        stopped = true;
        return false;
      }
      if (in == nullptr) {
        if (made == 0) return true;
        continue;
      }
      in += used;
      n -= used;
      if (n == 0 && made < kOut) return true;
    }
  }

 private:
  soxr_t s_ = nullptr;
  std::vector<float> out_;
};

// Whether the source holds less than its container promises, into `r` after `read` frames:
// Ogg, FLAC and MP3 files by what adptool reads of their pages and headers alone (libsndfile's
// count for an MP3 is an estimate, and its log calls complete Ogg files cut); WAVE, AIFF and the
// rest by their header's count and libsndfile's, which it trims to what the file holds.
void judge_length(int fd, const SF_INFO& info, std::uint64_t read, Reading& r) {
  using container::Kind;
  container::Promise p = container::promise_of_descriptor(fd);
  const int type = info.format & SF_FORMAT_TYPEMASK;
  const bool same = (p.kind == Kind::ogg && type == SF_FORMAT_OGG) ||
                    (p.kind == Kind::flac && type == SF_FORMAT_FLAC) ||
                    (p.kind == Kind::mpeg && type == SF_FORMAT_MPEG) ||
                    (p.kind == Kind::wave && (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX)) ||
                    (p.kind == Kind::aiff && type == SF_FORMAT_AIFF);
  if (!same) p = {};
  r.missingFrames = 0;
  r.endMissing = p.endMissing;
  r.oggStreams = p.audioStreams;
  r.oggSideBySide = p.sideBySide;
  std::optional<std::uint64_t> promised = p.frames;
  std::uint64_t tolerance = p.tolerance;
  if (promised && p.rate != 0 && p.rate != r.sourceRate) {
    // Opus counts at 48 kHz whatever rate it decodes at.
    promised = *promised * r.sourceRate / p.rate;
    tolerance = (tolerance * r.sourceRate + p.rate - 1) / p.rate;
  }
  const bool decides = type == SF_FORMAT_OGG || type == SF_FORMAT_FLAC || type == SF_FORMAT_MPEG;
  if (!decides) {
    promised = std::max(promised.value_or(0), r.sourceFrames.value_or(read));
  }
  if (promised && *promised > read + tolerance) r.missingFrames = *promised - read;
}

// After the last block: a file that became shorter is a read error; a container that holds
// less than it promised is noted in `r`.
bool end_stage(int fd, const SoundFile& sound, const Watch& watch, std::uint64_t read, Reading& r,
               std::string& why) {
  if (sf_error(sound.file) != SF_ERR_NO_ERROR) {
    why = std::string("read error: libsndfile: ") + sf_strerror(sound.file);
    return false;
  }
  platform::FileStatus st;
  if (watch.regular && (!platform::status_of(fd, st) || st.size < watch.size)) {
    why = "it became shorter while it was being read";
    return false;
  }
  judge_length(fd, sound.info, read, r);
  if (!r.sourceFrames) r.sourceFrames = read;
  return true;
}

// One pass over the source: the stages above, handing blocks at the target rate to `take`.
// `from` and `share` place this pass within the whole reading for `advance`.
bool convert(int fd, const ReadOptions& options, Watch& watch, Reading& r, const Take& take,
             const Advance& advance, double from, double share, std::string& why) {
  SoundFile sound;
  if (!open_stage(fd, options, watch, sound, r, why)) return false;
  Resampler resampler;
  if (r.resampled() && !resampler.open(r.sourceRate, r.rate, why)) return false;
  const double ratio = static_cast<double>(r.rate) / r.sourceRate;

  const auto channels = static_cast<std::size_t>(sound.info.channels);
  std::vector<float> frames(kBlockFrames * channels);
  std::vector<float> mono(kBlockFrames);
  std::uint64_t read = 0;
  // Tells the caller where the reading stands.
  auto tell = [&] {
    if (!advance || !r.sourceFrames || *r.sourceFrames == 0) return;
    const auto all = static_cast<double>(*r.sourceFrames);
    advance(from + share * std::min(1.0, static_cast<double>(read) / all), all / r.sourceRate,
            std::min(kMaxSamples, static_cast<std::uint64_t>(std::ceil(all * ratio))));
  };
  tell();
  bool stopped = false;
  for (;;) {
    const sf_count_t got =
        sf_readf_float(sound.file, frames.data(), static_cast<sf_count_t>(kBlockFrames));
    if (got <= 0) break;
    const auto n = static_cast<std::size_t>(got);
    read += n;
    if (watch.regular) {
      if (const off_t at = ::lseek(fd, 0, SEEK_CUR); at > 0) {
        common::files::test_stop_after(static_cast<std::uint64_t>(at));
      }
    }
    mix(frames.data(), n, channels, options.channel, mono.data());
    if (resampler.active()) {
      if (!resampler.push(mono.data(), n, take, stopped, why)) return stopped;
    } else if (!take({mono.data(), n})) {
      return true;
    }
    tell();
  }
  if (!end_stage(fd, sound, watch, read, r, why)) return false;
  if (resampler.active() && !resampler.push(nullptr, 0, take, stopped, why)) return stopped;
  return true;
}

// Stage 4: the gain, the rounding to 16 bits and the clipping, into the sink a block at a time,
// cut at kMaxSamples.
class Scale {
 public:
  Scale(double gainDb, Reading& r, const Sink& sink)
      : scale_(static_cast<float>(32768.0 * std::pow(10.0, gainDb / 20))), r_(r), sink_(sink) {}

  bool operator()(std::span<const float> in) {
    std::size_t n = in.size();
    if (r_.samples + n > kMaxSamples) {
      n = static_cast<std::size_t>(kMaxSamples - r_.samples);
      r_.cut = true;
    }
    for (std::size_t at = 0; at < n; at += block_.size()) {
      const std::size_t m = std::min(block_.size(), n - at);
      for (std::size_t i = 0; i < m; ++i) block_[i] = sample(in[at + i] * scale_);
      if (!sink_({block_.data(), m})) {
        r_.samples += at + m;
        return false;
      }
    }
    r_.samples += n;
    return !r_.cut;
  }

  double peak() const { return peak_ / 32768.0; }

 private:
  std::int16_t sample(float x) {
    float v = std::nearbyint(x);
    if (!(v == v)) {  // NaN in a float file
      ++r_.notANumber;
      v = 0;
    }
    if (v > 32767.0f || v < -32768.0f) {
      ++r_.clipped;
      // Measured before the rounding: a sample 0.97 of a step past full scale lost 0.97.
      if (std::isfinite(x)) {
        const double over =
            v > 0 ? static_cast<double>(x) - 32767 : -32768 - static_cast<double>(x);
        r_.clipLoss = std::max(r_.clipLoss, over);
        const double ratio =
            v > 0 ? static_cast<double>(x) / 32767 : -static_cast<double>(x) / 32768;
        r_.clipOverDb = std::max(r_.clipOverDb, 20 * std::log10(ratio));
      } else {
        r_.clipInfinite = true;
      }
      v = v > 0 ? 32767.0f : -32768.0f;
    }
    const auto s = static_cast<std::int16_t>(v);
    peak_ = std::max(peak_, std::abs(std::int32_t{s}));
    return s;
  }

  float scale_;
  Reading& r_;
  const Sink& sink_;
  std::array<std::int16_t, kBlockFrames> block_{};
  std::int32_t peak_ = 0;
};

}  // namespace

std::optional<std::string> stream_copy(const std::string& path, std::uint64_t limit, bool& goesOn,
                                       std::string& why) {
  goesOn = false;
  platform::FileStatus st;
  std::optional<Descriptor> in = open_given(path, st, why);
  if (!in) return std::nullopt;
  // Only a file read by position can be read again; a file under /proc is a stream like a pipe.
  common::files::Extent extent;
  if (!common::files::extent_of(in->get(), extent)) {
    why = reason();
    return std::nullopt;
  }
  if (extent.positioned && path != "-") return path;
  const int copy = anonymous_file();
  if (copy < 0) {
    why = "cannot make a temporary file for the stream: " + reason();
    return std::nullopt;
  }
  std::uint64_t copied = 0;
  bool ended = false;
  if (!copy_up_to(in->get(), copy, limit, copied, ended, why)) {
    ::close(copy);
    return std::nullopt;
  }
  goesOn = !ended && copied == limit;
  return "/proc/self/fd/" + std::to_string(copy);  // open until the process ends
}

std::optional<Reading> read_sound(const std::string& path, const ReadOptions& options,
                                  const Sink& sink, const Advance& advance, std::string& why) {
  const std::optional<Descriptor> fd = open_source(path, options, why);
  if (!fd) return std::nullopt;
  Reading r;
  Watch watch;
  double gainDb = options.gainDb;
  double from = 0;
  if (options.normalize) {
    // The peak of what will be delivered, before the gain: a pass of its own, since the first
    // sample's gain depends on the last one.
    float peak = 0;
    std::uint64_t seen = 0;
    const Take measure = [&](std::span<const float> block) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(block.size(), kMaxSamples - std::min(seen, kMaxSamples)));
      for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(block[i]));
      seen += block.size();
      return seen < kMaxSamples;
    };
    from = 0.5;
    if (!convert(fd->get(), options, watch, r, measure, advance, 0, from, why)) {
      name_unsupported_encoding(fd->get(), path, why);
      return std::nullopt;
    }
    // Within --gain's own limits: a source of all but silence is not raised to infinity.
    double wanted = kMaxGainDb + 1;
    if (peak > 0 && std::isfinite(peak)) {
      wanted = kNormalPeakDb - 20 * std::log10(static_cast<double>(peak));
    }
    const double held = std::clamp(wanted, -kMaxGainDb, kMaxGainDb);
    r.normalizeHeld = held != wanted;
    if (peak > 0 && std::isfinite(peak)) gainDb += held;
  }

  r.gainDb = gainDb;
  Scale scale(gainDb, r, sink);
  const Take deliver = [&](std::span<const float> in) { return scale(in); };
  if (!convert(fd->get(), options, watch, r, deliver, advance, from, 1 - from, why)) {
    name_unsupported_encoding(fd->get(), path, why);
    return std::nullopt;
  }
  r.peak = scale.peak();
  return r;
}

std::optional<Samples> read_samples(const std::string& path, const ReadOptions& options,
                                    const Advance& advance, std::string& why) {
  if (options.raw) {
    // As adpenc, read no further than the bytes that are coded.
    auto contents = common::files::load(path == "-" ? "/dev/stdin" : path, why, adp::kReadBytes);
    if (!contents) return std::nullopt;
    Samples s;
    s.owner = contents->owner;
    s.data = adp::source_data(contents->bytes);
    s.length = contents->length;
    s.rate = options.rate;
    return s;
  }
  auto bytes = std::make_shared<std::vector<std::byte>>();
  const Advance reserve = [&](double fraction, double seconds, std::uint64_t samples) {
    if (bytes->capacity() == 0) bytes->reserve(static_cast<std::size_t>(2 * samples));
    if (advance) advance(fraction, seconds, samples);
  };
  const Sink keep = [&bytes](std::span<const std::int16_t> block) {
    for (const std::int16_t v : block) {
      const auto u = static_cast<std::uint16_t>(v);
      bytes->push_back(static_cast<std::byte>(u & 0xFF));
      bytes->push_back(static_cast<std::byte>(u >> 8));
    }
    return true;
  };
  std::optional<Reading> reading = read_sound(path, options, keep, reserve, why);
  if (!reading) return std::nullopt;
  Samples s;
  s.owner = bytes;
  s.data = *bytes;
  s.length = canonical_length(reading->samples);
  s.rate = reading->rate;
  s.reading = std::move(reading);
  return s;
}

namespace {

std::string seconds_text(double seconds) {
  char t[64];
  if (seconds >= 60) {
    std::snprintf(t, sizeof t, "%.0f min %.1f s", std::floor(seconds / 60),
                  seconds - 60 * std::floor(seconds / 60));
  } else {
    std::snprintf(t, sizeof t, "%.3f s", seconds);
  }
  return t;
}

}  // namespace

std::string describe(const Reading& r) {
  std::string d = r.container + ", " + r.encoding + ", ";
  if (r.channels == 1) {
    d += "mono";
  } else if (r.channel == 0) {
    d += std::to_string(r.channels) + " channels mixed";
  } else {
    d += "channel " + std::to_string(r.channel) + " of " + std::to_string(r.channels);
  }
  d += ", " + std::to_string(r.sourceRate) + " Hz";
  if (r.rate != r.sourceRate) d += " resampled to " + std::to_string(r.rate) + " Hz";
  if (r.gainDb != 0) {
    char t[48];
    std::snprintf(t, sizeof t, ", gain %+.2f dB", r.gainDb);
    d += t;
  }
  return d;
}

std::vector<std::string> reading_warnings(const Reading& r) {
  std::vector<std::string> w;
  if (r.clipped > 0) {
    char t[160];
    const std::string count = common::text::with_commas(r.clipped) +
                              (r.clipped == 1 ? " sample" : " samples") + " clipped at 16 bits";
    if (r.clipInfinite && r.clipLoss <= 1) {
      std::snprintf(t, sizeof t, ", infinite in the source");
    } else if (r.clipLoss > 1) {
      // The gain that brings the loudest sample back within full scale, rounded up.
      std::snprintf(t, sizeof t,
                    ", up to %.2f dB over full scale%s: lower the level with --gain %.1f or "
                    "--normalize",
                    r.clipOverDb, r.clipInfinite ? " (and some infinite)" : "",
                    -std::ceil(r.clipOverDb * 10 + 1e-9) / 10);
    } else {
      std::snprintf(t, sizeof t,
                    ", none by more than %.2f of a step (%.4f dB over full scale): too little to "
                    "hear",
                    r.clipLoss, r.clipOverDb);
    }
    w.push_back(count + t);
  }
  if (r.missingFrames > 0 && r.sourceRate > 0) {
    w.push_back("the file holds less than its header promises: " +
                common::text::with_commas(r.missingFrames) + " samples per channel (" +
                seconds_text(static_cast<double>(r.missingFrames) / r.sourceRate) +
                ") are missing; was it cut?");
  } else if (r.endMissing) {
    w.push_back("the stream ends without its end mark: it was cut, by how much cannot be told");
  }
  if (r.firstStreamAlone()) {
    w.push_back("the file holds " + std::to_string(r.oggStreams) + " Ogg audio streams" +
                (r.oggSideBySide ? " side by side" : " one after another") +
                ": only the first is read");
  }
  if (r.notANumber > 0) {
    w.push_back(common::text::with_commas(r.notANumber) +
                (r.notANumber == 1 ? " sample is" : " samples are") +
                " not a number (NaN) in the source: coded as silence");
  }
  if (r.normalizeHeld) {
    char t[200];
    if (r.peak > 0) {
      std::snprintf(t, sizeof t,
                    "--normalize cannot bring the peak to %.0f dBFS within its %.0f dB of gain: "
                    "it is at %.2f dBFS",
                    kNormalPeakDb, kMaxGainDb, 20 * std::log10(r.peak));
    } else {
      std::snprintf(t, sizeof t,
                    "--normalize cannot bring the peak to %.0f dBFS within its %.0f dB of gain: "
                    "the coded sound is silent",
                    kNormalPeakDb, kMaxGainDb);
    }
    w.push_back(t);
  }
  if (r.cut) {
    w.push_back("the converted sound is longer than the " + common::text::with_commas(kMaxSamples) +
                " samples that adpenc codes: cut after " +
                seconds_text(static_cast<double>(kMaxSamples) / r.rate));
  }
  return w;
}

}  // namespace adptool
