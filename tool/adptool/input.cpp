#include "input.h"

#include <adp/file.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "diagnosis.h"
#include "files.h"

namespace adptool {

namespace {

constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 768000;
constexpr double kMaxGainDb = 120;
// Frames read at a time: small enough to stay in cache, large enough to make the calls cheap.
constexpr std::size_t kBlockFrames = 4096;

std::string reason() {
  return std::strerror(errno);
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

// A file without a name that goes when it is closed.
// Written at its end whatever the offset, which reading moves.
int anonymous_file() {
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env && *env ? env : "/tmp";
#ifdef O_TMPFILE
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = folder + "/adptool-XXXXXX";
  const int named = ::mkostemp(name.data(), O_APPEND | O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

// libsndfile keeps the reason an open failed in one place for the whole process.
std::mutex openLock;

struct SoundFile {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  SoundFile() = default;
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  ~SoundFile() {
    if (file) sf_close(file);
  }
};

bool open_sound(int fd, SoundFile& s, std::string& why) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    why = reason();
    return false;
  }
  // libsndfile closes the descriptor it is given when it cannot open it, whatever it is told:
  // it gets a duplicate of its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    why = reason();
    return false;
  }
  const std::lock_guard<std::mutex> lock(openLock);
  s.info = {};
  s.file = sf_open_fd(own, SFM_READ, &s.info, SF_TRUE);
  if (s.file) return true;
  std::string text = sf_strerror(nullptr);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  why = "not a sound file: libsndfile: " + text + " (--raw reads it as adpenc does)";
  return false;
}

std::string format_name(int format) {
  SF_FORMAT_INFO fi{};
  fi.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) != 0 || !fi.name) {
    char t[32];
    std::snprintf(t, sizeof t, "format 0x%06X", static_cast<unsigned>(format));
    return t;
  }
  return fi.name;
}

// The source as given: a file name, or "-" for standard input. Nothing for a folder.
std::optional<Descriptor> open_given(const std::string& path, struct stat& st, std::string& why) {
  Descriptor in(path == "-" ? ::fcntl(0, F_DUPFD_CLOEXEC, 0)
                            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    why = reason();
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "is a directory";
    return std::nullopt;
  }
  return in;
}

// Copies `in` to the end of `copy` until `in` ends or `copy` holds `limit` bytes; false after
// setting `why` on an error. `ended` tells whether `in` ended.
bool copy_up_to(int in, int copy, std::uint64_t limit, std::uint64_t& copied, bool& ended,
                std::string& why) {
  std::vector<std::byte> buffer(1 << 16);
  ended = false;
  while (copied < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    const ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = reason();
      return false;
    }
    if (n == 0) {
      ended = true;
      return true;
    }
    if (!adp::files::write_all(copy, {buffer.data(), static_cast<std::size_t>(n)})) {
      why = "cannot copy the stream to a temporary file: " + reason();
      return false;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Bytes of the source that the samples up to the cap can take, with room to spare: what an
// uncompressed encoding takes, or 4 bytes a sample for a compressed one.
std::uint64_t bytes_for_cap(const SF_INFO& info, const ReadOptions& options) {
  const double rate = options.rate ? static_cast<double>(options.rate) : info.samplerate;
  const auto frames =
      static_cast<std::uint64_t>(static_cast<double>(kMaxSamples) * info.samplerate / rate) +
      (1 << 16);
  std::uint64_t bytes = 4;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      bytes = 1;
      break;
    case SF_FORMAT_PCM_16:
      bytes = 2;
      break;
    case SF_FORMAT_PCM_24:
      bytes = 3;
      break;
    case SF_FORMAT_DOUBLE:
      bytes = 8;
      break;
    default:
      break;
  }
  return frames * static_cast<std::uint64_t>(info.channels) * bytes + (1 << 20);
}

// Sniffing stops here: a sound's header (an MP3's tags with their pictures included) is shorter.
constexpr std::uint64_t kSniffLimit = 16 << 20;

// The source opened for reading from its start as often as needed. Some formats cannot be read
// from a pipe (FLAC's decoder reads the header libsndfile has already taken), so a source that
// is not a regular file is copied to a nameless temporary file first: disk rather than memory.
// The copy goes only as far as libsndfile needs to recognise the sound, and then as far as the
// samples up to the cap need: a stream that never ends is not copied for ever.
std::optional<Descriptor> open_source(const std::string& path, const ReadOptions& options,
                                      std::string& why) {
  struct stat st {};
  std::optional<Descriptor> in = open_given(path, st, why);
  if (!in || S_ISREG(st.st_mode)) return in;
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
      if (!copy_up_to(in->get(), copy.get(), copied + bytes_for_cap(sound.info, options), copied,
                      ended, why)) {
        return std::nullopt;
      }
      return copy;
    }
    if (probe >= kSniffLimit) return std::nullopt;  // `why` is libsndfile's reason
  }
}

struct Resampler {
  soxr_t s = nullptr;
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler() {
    if (s) soxr_delete(s);
  }
};

// Takes mono samples at the target rate (1.0 for full scale) before the gain; false stops the
// reading.
using Take = std::function<bool(std::span<const float>)>;

// One pass over the source: reads, mixes or picks the channel and resamples, handing blocks to
// `take`. `from` and `share` place this pass within the whole reading for `advance`.
bool convert(int fd, const ReadOptions& options, Reading& r, const Take& take,
             const Advance& advance, double from, double share, std::string& why) {
  SoundFile sound;
  if (!open_sound(fd, sound, why)) return false;
  const SF_INFO& info = sound.info;
  if (info.channels < 1 || info.samplerate < 1) {
    why = "not a sound file: libsndfile finds no channels or no rate in it";
    return false;
  }
  r.container = format_name(info.format & SF_FORMAT_TYPEMASK);
  r.encoding = format_name(info.format & SF_FORMAT_SUBMASK);
  r.channels = static_cast<unsigned>(info.channels);
  r.channel = options.channel;
  r.sourceRate = static_cast<std::uint32_t>(info.samplerate);
  r.rate = options.rate ? options.rate : r.sourceRate;
  // A stream that libsndfile could not measure gives a huge count.
  if (info.frames >= 0 && info.frames < (sf_count_t{1} << 48)) {
    r.sourceFrames = static_cast<std::uint64_t>(info.frames);
  }
  if (options.channel > r.channels) {
    why = "has " + std::to_string(r.channels) + " channel" + (r.channels == 1 ? "" : "s") +
          ", no channel " + std::to_string(options.channel);
    return false;
  }

  Resampler resampler;
  const double ratio = static_cast<double>(r.rate) / r.sourceRate;
  std::vector<float> out;
  if (r.rate != r.sourceRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // One thread: the batch runs files side by side instead, and the result does not depend
    // on how many there are.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    resampler.s = soxr_create(r.sourceRate, r.rate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler.s) {
      why = std::string("cannot resample: libsoxr: ") + (error ? error : "failed");
      return false;
    }
    out.resize(std::max<std::size_t>(
        kBlockFrames, static_cast<std::size_t>(std::ceil(kBlockFrames * ratio)) + 64));
  }
  // Feeds the resampler; `in` null means the end. False when `take` stopped or on an error.
  bool stopped = false;
  auto resample = [&](const float* in, std::size_t n) {
    for (;;) {
      std::size_t used = 0;
      std::size_t made = 0;
      if (const soxr_error_t e =
              soxr_process(resampler.s, in, n, &used, out.data(), out.size(), &made)) {
        why = std::string("cannot resample: libsoxr: ") + e;
        return false;
      }
      if (made > 0 && !take({out.data(), made})) {
        stopped = true;
        return false;
      }
      if (in == nullptr) {
        if (made == 0) return true;
        continue;
      }
      in += used;
      n -= used;
      if (n == 0 && made < out.size()) return true;
    }
  };

  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> frames(kBlockFrames * channels);
  std::vector<float> mono(kBlockFrames);
  const float mix = 1.0f / static_cast<float>(channels);
  std::uint64_t read = 0;
  // Tells the caller where the reading stands.
  auto tell = [&] {
    if (!advance || !r.sourceFrames || *r.sourceFrames == 0) return;
    const auto frames = static_cast<double>(*r.sourceFrames);
    advance(from + share * std::min(1.0, static_cast<double>(read) / frames), frames / r.sourceRate,
            std::min(kMaxSamples, static_cast<std::uint64_t>(std::ceil(frames * ratio))));
  };
  tell();
  for (;;) {
    const sf_count_t got =
        sf_readf_float(sound.file, frames.data(), static_cast<sf_count_t>(kBlockFrames));
    if (got <= 0) break;
    const auto n = static_cast<std::size_t>(got);
    read += n;
    const float* f = frames.data();
    if (options.channel != 0) {
      for (std::size_t i = 0; i < n; ++i) mono[i] = f[i * channels + options.channel - 1];
    } else if (channels == 1) {
      std::copy(f, f + n, mono.begin());
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += f[i * channels + c];
        mono[i] = sum * mix;
      }
    }
    if (resampler.s) {
      if (!resample(mono.data(), n)) return stopped;
    } else if (!take({mono.data(), n})) {
      return true;
    }
    tell();
  }
  if (sf_error(sound.file) != SF_ERR_NO_ERROR) {
    why = std::string("read error: libsndfile: ") + sf_strerror(sound.file);
    return false;
  }
  if (!r.sourceFrames) r.sourceFrames = read;
  if (resampler.s && !resample(nullptr, 0)) return stopped;
  return true;
}

}  // namespace

namespace {

std::optional<unsigned> channel_of(const std::string& text) {
  if (text == "mix") return 0u;
  const auto n = whole_number(text, 1, 1024);
  if (!n) return std::nullopt;
  return static_cast<unsigned>(*n);
}

std::string invalid_channel(const std::string& text) {
  if (channel_of(text)) return "";
  return "--channel must be mix or a channel number from 1, not '" + text + "'";
}

std::string invalid_sound_rate(const std::string& text) {
  if (whole_number(text, kMinRate, kMaxRate)) return "";
  return "--rate must be a whole number of Hz from " + std::to_string(kMinRate) + " to " +
         std::to_string(kMaxRate) + ", not '" + text + "'";
}

std::optional<double> gain_of(const std::string& text) {
  char* end = nullptr;
  const double db = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(db) || std::fabs(db) > kMaxGainDb) {
    return std::nullopt;
  }
  return db;
}

std::string invalid_gain(const std::string& text) {
  if (gain_of(text)) return "";
  return "--gain must be a number of dB from -120 to 120, not '" + text + "'";
}

}  // namespace

std::vector<Option> with_reading_options(std::vector<Option> own) {
  own.insert(own.end(), {{"--raw", false},
                         {"--channel", true, invalid_channel},
                         {"--rate", true, invalid_sound_rate},
                         {"--gain", true, invalid_gain},
                         {"--normalize", false}});
  return own;
}

ReadOptions reading_options(const Args& args) {
  ReadOptions o;
  o.raw = args.has("--raw");
  o.normalize = args.has("--normalize");
  // Each value was checked by the parser as it came.
  if (const std::string* text = args.value("--channel")) o.channel = *channel_of(*text);
  if (const std::string* text = args.value("--rate")) {
    o.rate = static_cast<std::uint32_t>(*whole_number(*text, kMinRate, kMaxRate));
  }
  if (const std::string* text = args.value("--gain")) o.gainDb = *gain_of(*text);
  if (o.raw && (args.has("--channel") || args.has("--gain") || o.normalize)) {
    throw UsageError{
        "--raw takes the bytes as adpenc does: no --channel, --gain or --normalize with it",
        args.command};
  }
  return o;
}

std::optional<std::string> stream_copy(const std::string& path, std::uint64_t limit, bool& goesOn,
                                       std::string& why) {
  goesOn = false;
  struct stat st {};
  std::optional<Descriptor> in = open_given(path, st, why);
  if (!in) return std::nullopt;
  if (S_ISREG(st.st_mode) && path != "-") return path;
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
  double gainDb = options.gainDb;
  double from = 0;
  double share = 1;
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
    share = 0.5;
    if (!convert(fd->get(), options, r, measure, advance, 0, share, why)) return std::nullopt;
    from = share;
    if (peak > 0 && std::isfinite(peak)) gainDb += kNormalPeakDb - 20 * std::log10(peak);
  }

  r.gainDb = gainDb;
  const float scale = static_cast<float>(32768.0 * std::pow(10.0, gainDb / 20));
  std::vector<std::int16_t> block(kBlockFrames);
  std::int32_t peak = 0;
  const Take deliver = [&](std::span<const float> in) {
    std::size_t n = in.size();
    if (r.samples + n > kMaxSamples) {
      n = static_cast<std::size_t>(kMaxSamples - r.samples);
      r.cut = true;
    }
    for (std::size_t at = 0; at < n; at += block.size()) {
      const std::size_t m = std::min(block.size(), n - at);
      for (std::size_t i = 0; i < m; ++i) {
        float v = std::nearbyint(in[at + i] * scale);
        if (!(v == v)) v = 0;  // NaN in a float file
        if (v > 32767.0f) {
          v = 32767.0f;
          ++r.clipped;
        } else if (v < -32768.0f) {
          v = -32768.0f;
          ++r.clipped;
        }
        const auto s = static_cast<std::int16_t>(v);
        block[i] = s;
        peak = std::max(peak, std::abs(std::int32_t{s}));
      }
      if (!sink({block.data(), m})) {
        r.samples += at + m;
        return false;
      }
    }
    r.samples += n;
    return !r.cut;
  };
  if (!convert(fd->get(), options, r, deliver, advance, from, 1 - from, why)) return std::nullopt;
  r.peak = peak / 32768.0;
  return r;
}

std::optional<Samples> read_samples(const std::string& path, const ReadOptions& options,
                                    const Advance& advance, std::string& why) {
  if (options.raw) {
    // As adpenc, read no further than the bytes that are coded.
    auto contents = adp::files::load(path == "-" ? "/dev/stdin" : path, why,
                                     adp::kHeaderBytes + adp::kSourceCap);
    if (!contents) return std::nullopt;
    Samples s;
    s.owner = contents->owner;
    s.data = adp::source_data(contents->bytes);
    s.length = contents->length;
    s.rate = options.rate ? options.rate : kRawRate;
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
    w.push_back(with_commas(r.clipped) + (r.clipped == 1 ? " sample" : " samples") +
                " clipped at 16 bits: lower the level with --gain -DB or --normalize");
  }
  if (r.cut) {
    w.push_back("the converted sound is longer than the " + with_commas(kMaxSamples) +
                " samples that adpenc codes: cut after " +
                seconds_text(static_cast<double>(kMaxSamples) / r.rate));
  }
  return w;
}

}  // namespace adptool
