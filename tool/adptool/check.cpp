// adptool check: what adpenc will make of a source, and a fix where it would code it wrongly.
#include <adp/search.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "adptool/advice.h"
#include "adptool/cli.h"
#include "adptool/diagnosis.h"
#include "adptool/guards.h"
#include "adptool/input.h"
#include "adptool/sound_file.h"
#include "adptool/sources.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/wav.h"

namespace adptool {

namespace {

// Of a stream, check reads a byte past what adpenc reads, to tell whether it goes on.
constexpr std::uint64_t kStreamLimit = adp::kReadBytes + 1;

// The chunk walk's view of the file: a regular file by position, reading only the chunk headers
// and the fmt chunk; a stream front to back up to kStreamLimit, dropping all else it passes.
class Walk final : public common::wav::Bytes {
 public:
  explicit Walk(common::files::Reader& reader)
      : reader_(reader), end_(reader.positioned() ? reader.length() : kStreamLimit) {}
  std::size_t read(std::uint64_t at, std::span<std::byte> into) override {
    if (at >= end_) return 0;
    return reader_.read(at, into.first(std::min<std::uint64_t>(into.size(), end_ - at)));
  }
  std::uint64_t reach(std::uint64_t to) override { return reader_.reach(std::min(to, end_)); }

 private:
  common::files::Reader& reader_;
  std::uint64_t end_;
};

// `frames`: the samples per channel that encode reads of it.
void print_report(const std::string& path, const common::wav::Info& info, std::uint64_t frames,
                  bool dataGoesOn) {
  if (info.verdict != common::wav::Verdict::ok) {
    std::printf("%s: %s\n", common::text::printable(path).c_str(),
                info.verdict == common::wav::Verdict::notWave ? "not a RIFF/WAVE file"
                                                              : "a damaged RIFF/WAVE file");
    return;
  }
  std::string formatText = common::wav::format_name(info.format());
  if (info.tag == common::wav::kExtensible) formatText += " (extensible fmt chunk)";
  std::printf("%s: RIFF/WAVE\n", common::text::printable(path).c_str());
  std::printf("  format:      %s\n", formatText.c_str());
  std::printf("  channels:    %u\n", info.channels);
  if (info.validBits != info.bits) {
    std::printf("  bits:        %u (%u of them used)\n", info.bits, info.validBits);
  } else {
    std::printf("  bits:        %u\n", info.bits);
  }
  std::printf("  rate:        %" PRIu32 " Hz\n", info.rate);
  const char* atLeast = dataGoesOn ? "at least " : "";
  std::printf("  duration:    %s%.3f s (%" PRIu64 " samples per channel)\n", atLeast,
              static_cast<double>(frames) / info.rate, frames);
  std::printf("  audio data:  starts at byte %" PRIu64 ", %s%" PRIu64 " bytes%s%s\n",
              info.dataOffset, atLeast, info.dataPresent,
              info.unsized() ? " (its chunk gives no length: to the end of the file)" : "",
              dataGoesOn ? " (the stream goes on past what adpenc reads)" : "");
  std::printf("  chunks:     ");
  for (std::size_t i = 0; i < info.chunks.size(); ++i) {
    const auto& c = info.chunks[i];
    std::printf("%s '%s' at %" PRIu64 " (%" PRIu32 " bytes)", i ? "," : "",
                common::text::printable(c.id).c_str(), c.offset, c.size);
  }
  if (info.chunkCount > info.chunks.size() || info.walkStopped) {
    std::printf(", and %s%s more", info.walkStopped ? "at least " : "",
                common::text::with_commas(info.chunkCount - info.chunks.size()).c_str());
  }
  std::printf("\n");
}

// The container of a file libsndfile reads (`format` its SF_INFO's), and sox's name for it.
void take_container(Sound& s, int format, bool rifx) {
  using C = Sound::Container;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
      s.container = rifx ? C::rifx : C::wave;
      s.soxType = "wav";
      break;
    case SF_FORMAT_W64:
      s.container = C::plain;
      s.soxType = "w64";
      break;
    case SF_FORMAT_AIFF:
      s.container = C::plain;
      s.soxType = "aiff";
      break;
    case SF_FORMAT_AU:
      s.container = C::plain;
      s.soxType = "au";
      break;
    case SF_FORMAT_FLAC:
      s.container = C::plain;
      s.soxType = "flac";
      break;
    default:
      s.container = C::other;
      break;
  }
}

// How the samples are coded, of a file whose container `s` already holds.
void take_coding(Sound& s, int format) {
  using C = Sound::Container;
  using K = Sound::Coding;
  s.coding = K::pcm;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      s.bits = 8;
      break;
    case SF_FORMAT_PCM_16:
      s.bits = 16;
      break;
    case SF_FORMAT_PCM_24:
      s.bits = 24;
      break;
    case SF_FORMAT_PCM_32:
      s.bits = 32;
      break;
    case SF_FORMAT_FLOAT:
      s.coding = K::floating;
      s.bits = 32;
      break;
    case SF_FORMAT_DOUBLE:
      s.coding = K::floating;
      s.bits = 64;
      break;
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      s.coding = K::companded;
      s.bits = 8;
      break;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
      s.coding = K::lossy;
      s.soxDecodes = s.container == C::wave || s.container == C::rifx;
      break;
    default:
      s.coding = K::lossy;
      break;
  }
}

// What libsndfile makes of the file, as the fix needs it. `head` is the file's first bytes.
Sound sound_of(const std::string& file, std::span<const std::byte> head) {
  Sound s;
  auto starts = [&](std::size_t at, const char* sig) {
    const std::size_t n = std::strlen(sig);
    return head.size() >= at + n && std::memcmp(head.data() + at, sig, n) == 0;
  };
  // Opened as encode opens it, by descriptor: by name libsndfile takes a file it does not
  // recognise for headerless sound by its extension (a text file named .au for mu-law).
  // `fd` stays open until the sound is closed: libsndfile may read through it.
  const struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held{common::platform::open_file(file, O_RDONLY)};
  SoundFile sound;
  std::string why;
  if (held.fd < 0 || !sound.open(held.fd, why)) {
    // Containers that ffmpeg reads and libsndfile does not: MP4, Matroska/WebM, ASF.
    if (starts(4, "ftyp") || starts(0, "\x1a\x45\xdf\xa3") || starts(0, "\x30\x26\xb2\x75")) {
      s.container = Sound::Container::ffmpegOnly;
    } else if (auto big = rifx_sound(head)) {
      s = std::move(*big);
    }
    return s;
  }
  const SF_INFO& info = sound.info;
  take_container(s, info.format, starts(0, "RIFX"));
  take_coding(s, info.format);
  SF_FORMAT_INFO name{};
  name.format = info.format & SF_FORMAT_SUBMASK;
  int status = 0;
  {
    // A call without a file may set libsndfile's global error.
    const std::lock_guard<std::mutex> lock(sndfile_lock());
    status = sf_command(nullptr, SFC_GET_FORMAT_INFO, &name, sizeof name);
  }
  if (status == 0 && name.name) s.encoding = name.name;
  s.channels = static_cast<unsigned>(std::max(info.channels, 0));
  s.rate = static_cast<std::uint32_t>(std::max(info.samplerate, 0));
  // A stream that libsndfile could not measure gives a huge count.
  if (info.frames >= 0 && info.frames < (sf_count_t{1} << 48)) {
    s.frames = static_cast<std::uint64_t>(info.frames);
  }
  if (s.channels == 0 || s.rate == 0) s.container = Sound::Container::none;
  return s;
}

// The sample count of a compressed WAVE file's fact chunk, if it has one.
std::optional<std::uint64_t> fact_frames(common::files::Reader& reader,
                                         const common::wav::Info& info) {
  for (const auto& c : info.chunks) {
    if (c.id != "fact" || c.size < 4) continue;
    std::array<std::byte, 4> b{};
    if (reader.read(c.offset + 8, b) != b.size()) return std::nullopt;
    return std::to_integer<std::uint32_t>(b[0]) | std::to_integer<std::uint32_t>(b[1]) << 8 |
           std::to_integer<std::uint32_t>(b[2]) << 16 | std::to_integer<std::uint32_t>(b[3]) << 24;
  }
  return std::nullopt;
}

// What adptool encode, with the same reading options, would do with the source; the reasons it
// would not code it as intended go into `problems`.
// `goesOn`: the source is a stream that goes on past the copy of it at `path`.
// Returns what encode read, or nothing.
std::optional<Reading> print_encode_view(const std::string& path, const ReadOptions& options,
                                         std::uint32_t player, bool goesOn, bool quiet,
                                         std::vector<std::string>& problems) {
  if (options.raw) {
    if (!quiet) std::printf("  encode:      --raw: codes it as adpenc does\n");
    return std::nullopt;
  }
  std::string why;
  std::uint64_t samples = 0;
  std::optional<Reading> r = read_sound(
      path, options,
      [&](std::span<const std::int16_t> b) {
        samples += b.size();
        return true;
      },
      {}, why);
  if (r && goesOn) {
    // The copy of a stream that goes on ends where check stopped copying: that its end is
    // missing says nothing of the stream's.
    r->missingFrames = 0;
    r->endMissing = false;
  }
  if (!r) {
    if (!quiet) std::printf("  encode:      %s\n", why.c_str());
    problems.push_back("adptool encode cannot read it: " + why);
    return std::nullopt;
  }
  const adp::Layout layout = adp::layout_for(canonical_length(r->samples));
  char peak[32] = "silent";
  if (r->peak > 0) std::snprintf(peak, sizeof peak, "%.2f dBFS", 20 * std::log10(r->peak));
  if (!quiet) {
    std::printf("  encode:      %s\n", describe(*r).c_str());
    std::printf("  player rate: %" PRIu32 " Hz, %s\n", r->rate,
                r->resampled() ? ("resampled from " + std::to_string(r->sourceRate) + " Hz").c_str()
                               : "the source's own: not resampled");
    std::printf(
        "               %" PRIu64 " samples (%.3f s), peak %s, %s clipped, into a %zu-byte file\n",
        r->samples, static_cast<double>(r->samples) / r->rate, peak,
        r->clipped ? common::text::with_commas(r->clipped).c_str() : "none", layout.fileBytes);
    for (const std::string& w : reading_warnings(*r)) std::printf("               %s\n", w.c_str());
  }
  if (r->rate != player) {
    problems.push_back("adptool encode will code it at " + std::to_string(r->rate) +
                       " Hz, but the player plays " + std::to_string(player) + " Hz: give --rate " +
                       std::to_string(player) + " to resample it");
  }
  if (r->incomplete()) {
    problems.push_back("adptool encode will code less than the source promises: it is incomplete");
  }
  if (r->firstStreamAlone()) {
    problems.push_back("adptool encode will code the first of its " +
                       std::to_string(r->oggStreams) + " Ogg audio streams alone");
  }
  if (r->cut) {
    problems.push_back("adptool encode will cut it: " + reading_warnings(*r).back());
  } else if (goesOn) {
    problems.push_back("the stream goes on past the " + common::text::with_commas(kStreamLimit) +
                       " bytes that check reads: adptool encode may cut it");
  }
  return r;
}

// The name the fix writes: fixed_name's, or where a file of that name (or the first of its
// pieces) is there already, NAME.fixed-2.wav, -3...: the fix never writes over a file.
std::string free_fixed_name(const std::string& path) {
  const auto taken = [](const std::string& name) {
    common::platform::FileStatus st;
    const std::string first = name.substr(0, name.size() - 4) + "001.wav";
    return common::platform::status_of(name, st, false) ||
           common::platform::status_of(first, st, false);
  };
  std::string name = fixed_name(path);
  for (int n = 2; taken(name) && n < 1000; ++n) {
    name = path + ".fixed-" + std::to_string(n) + ".wav";
  }
  return name;
}

// The diagnosis's findings on standard error, with the fix and what to know of it: with --raw
// warnings for adpenc, else notes beside the answer for adptool encode, which -q leaves out.
void print_findings(const std::string& shown, const Diagnosis& d, const ReadOptions& options,
                    bool quiet) {
  if (!options.raw && quiet) return;
  const char* kind = options.raw ? "warning" : "note";
  for (const Finding& f : d.findings) {
    std::fprintf(stderr, "adptool: %s: %s: %s\n  fix: %s\n", shown.c_str(), kind, f.text.c_str(),
                 d.fix.empty() ? ("none: " + d.fixNote).c_str() : d.fix.c_str());
  }
  if (!d.fix.empty() && !d.fixNote.empty()) {
    std::fprintf(stderr, "adptool: %s: of the fix: %s\n", shown.c_str(), d.fixNote.c_str());
  }
  if (!d.fix.empty() && (options.gainDb != 0 || options.normalize)) {
    std::fprintf(stderr,
                 "adptool: %s: of the fix: it keeps the source's level; --gain and --normalize "
                 "are encode's alone\n",
                 shown.c_str());
  }
}

// check --raw's answer, for adpenc: 0 where it codes the source as it is.
int raw_verdict(const std::string& shown, const Diagnosis& d, bool quiet) {
  if (d.findings.empty()) {
    if (!quiet) std::printf("ok: adpenc will code this source as it is\n");
    return 0;
  }
  std::fprintf(stderr, "adptool: %s: %zu problem%s for adpenc\n", shown.c_str(), d.findings.size(),
               d.findings.size() == 1 ? "" : "s");
  return 1;
}

// check's answer for adptool encode, with advice on the level and the channels for plain
// adptool encode (its search width): 0 where it codes the source as intended.
int encode_verdict(const std::string& shown, const std::string& file, const Diagnosis& d,
                   const ReadOptions& options, const std::optional<Reading>& reading,
                   const std::vector<std::string>& problems, bool quiet) {
  for (const std::string& p : problems)
    std::fprintf(stderr, "adptool: %s: %s\n", shown.c_str(), p.c_str());
  if (reading && !quiet) {
    for (const std::string& a : level_advice(file, options, *reading, adp::kDefaultSearch)) {
      std::fprintf(stderr, "adptool: %s: advice: %s\n", shown.c_str(), a.c_str());
    }
  }
  if (problems.empty()) {
    if (quiet) {
    } else if (d.findings.empty()) {
      std::printf("ok: adptool encode will code this source as intended, and adpenc as it is\n");
    } else {
      std::printf(
          "ok: adptool encode will code this source as intended (adpenc would not: "
          "%zu note%s)\n",
          d.findings.size(), d.findings.size() == 1 ? "" : "s");
    }
    return 0;
  }
  std::fprintf(stderr, "adptool: %s: %zu problem%s for adptool encode\n", shown.c_str(),
               problems.size(), problems.size() == 1 ? "" : "s");
  return 1;
}

// check of one source: its report, and 0 where adptool encode (adpenc with --raw) codes it as
// intended, else 1. -q: the problems alone.
int check_one(const std::string& path, const ReadOptions& options, std::uint32_t player,
              bool quiet) {
  const std::string shown = common::text::printable(path);  // the name as messages show it
  // A stream is read once, for the walk and for encode's view: its first kStreamLimit bytes
  // are copied to a temporary file first.
  bool streamGoesOn = false;
  std::string why;
  const std::optional<std::string> file = stream_copy(path, kStreamLimit, streamGoesOn, why);
  if (!file) {
    error(common::text::printable(path) + ": " + why);
    return 1;
  }
  const auto reader = open_reader(*file);
  if (!reader) return 1;
  Walk walk(*reader);
  const common::wav::Info info = common::wav::parse(walk);
  const std::uint64_t length =
      reader->positioned() ? reader->length() : reader->reach(kStreamLimit);
  const bool goesOn = streamGoesOn || (!reader->positioned() && length == kStreamLimit);
  // The first bytes: a big-endian WAVE file's header is read from them.
  std::vector<std::byte> head(1 << 16);
  head.resize(reader->read(0, head));
  const Sound sound = sound_of(*file, head);
  const Diagnosis d = diagnose(info, length, path, goesOn, sound, player, options.channel,
                               path == "-" ? "" : free_fixed_name(path));

  // The frames that encode reads: libsndfile's count, else what the file says of itself.
  std::uint64_t frames = info.blockAlign ? info.dataPresent / info.blockAlign : 0;
  if (sound.readable()) {
    frames = sound.frames;
  } else if (info.format() != common::wav::kPcm && info.format() != common::wav::kFloat) {
    frames = fact_frames(*reader, info).value_or(frames);
  }
  if (!quiet) {
    print_report(path, info, frames, goesOn && info.dataOffset + info.dataPresent >= length);
    std::printf("  adpenc:      codes %zu bytes from byte %" PRIu64
                " as %zu samples into a %zu-byte file\n",
                d.layout.dataBytes, adp::kHeaderBytes, d.layout.dataBytes / 2, d.layout.fileBytes);
  }
  std::vector<std::string> problems;
  const std::optional<Reading> reading =
      print_encode_view(*file, options, player, goesOn, quiet, problems);
  print_findings(shown, d, options, quiet);
  if (options.raw) return raw_verdict(shown, d, quiet);
  return encode_verdict(shown, *file, d, options, reading, problems, quiet);
}

int run_check(const Args& args) {
  const ReadOptions options = reading_options(args);
  // The rate the coded stream will be played at: --rate's, ADPTOOL_RATE's or 22050 Hz; with
  // --rate source still the player's, which the source's rate may miss.
  const std::uint32_t player = player_rate(args, false);
  refuse_two_stdins(args, args.operands);
  const bool quiet = args.has("-q");
  const Sources sources = sources_of(args.operands);
  if (!quiet) {
    for (const std::string& line : sources.skipped) error(line);
  }
  // One file given: its report alone, as ever; else a summary line after the reports.
  common::platform::FileStatus st;
  const bool many = sources.files.size() != 1 || args.operands.size() != 1 ||
                    (args.operands[0] != "-" && common::platform::status_of(args.operands[0], st) &&
                     st.type == common::platform::FileType::directory);
  int worst = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < sources.files.size(); ++i) {
    const Source& source = sources.files[i];
    if (many && i > 0 && !quiet) std::printf("\n");
    int status = 1;
    if (!source.problem.empty()) {
      error(shown(source.path) + ": " + source.problem);
    } else {
      status = check_one(source.path, options, player, quiet);
    }
    // Each report before the next file's lines, where both go to one file.
    std::fflush(stdout);
    worst = std::max(worst, status);
    failed += status != 0;
  }
  if (many && !quiet) {
    std::printf("%s%zu source%s checked: %zu ok, %zu with problems for %s\n",
                sources.files.empty() ? "" : "\n", sources.files.size(),
                sources.files.size() == 1 ? "" : "s", sources.files.size() - failed, failed,
                options.raw ? "adpenc" : "adptool encode");
  }
  return worst;
}

}  // namespace

const Command kCheck{"check",
                     run_check,
                     "check [OPTION]... SRC...",
                     "tell whether encode codes sources as meant; adpenc's traps, fixes",
                     with_reading_options({}),
                     1,
                     SIZE_MAX,
                     {"@file -"},
                     "@file"};

}  // namespace adptool
