/*
 * Defines the command-line options that govern how a sound is read, and turns their parsed values
 * into a ReadOptions. Each option carries a check that runs while the arguments are parsed, and
 * the later conversion relies on it, dereferencing results without testing them again. Conflicts
 * between options are looked for only at the end, when all values are known.
 */
#include "adptool/reading_options.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace adptool {

namespace {

// Gives 0 for mix, which cannot clash with a channel number because those start at 1. Numbers
// above 1024 give nothing.
std::optional<unsigned> channel_of(const std::string& text) {
  if (text == "mix") return 0u;
  const auto n = whole_number(text, 1, 1024);
  if (!n) return std::nullopt;
  return static_cast<unsigned>(*n);
}

// Like the other checks here, returns an empty string for a good value and the message to show for
// a bad one. It calls the same function that later reads the value, so the two cannot disagree.
std::string invalid_channel(const std::string& text) {
  if (channel_of(text)) return "";
  return "--channel must be mix or a channel number from 1, not '" + text + "'";
}

std::string invalid_sound_rate(const std::string& text) {
  if (text == "source" || rate_number(text, kMinRate, kMaxRate)) return "";
  return "--rate must be 'source' or a whole number of Hz (or of kHz with k) from " +
         std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + ", not '" + text + "'";
}

std::optional<double> gain_of(const std::string& text) {
  return decimal_number(text, true, -kMaxGainDb, kMaxGainDb);
}

std::string invalid_gain(const std::string& text) {
  if (gain_of(text)) return "";
  return "--gain must be a number of dB from -120 to 120, not '" + text + "'";
}

}  // namespace

// Appends the shared options after the command's own, which keep their order.
std::vector<Option> with_reading_options(std::vector<Option> own) {
  own.insert(own.end(), {
                            {.name = "--raw",
                             .help = "read the bytes after the 44-byte header as adpenc does"},
                            {.name = "--channel",
                             .takesValue = true,
                             .invalid = invalid_channel,
                             .valueName = "mix|N",
                             .help = "take channel N, or mix them all (the default)",
                             .completes = "mix 1 2"},
                            {.name = "--rate",
                             .takesValue = true,
                             .invalid = invalid_sound_rate,
                             .valueName = "HZ|source",
                             .help = "resample to HZ or keep the source's (default 22050)",
                             .completes = "8000 11025 16000 22050 32000 44100 48000 source"},
                            {.name = "--gain",
                             .takesValue = true,
                             .invalid = invalid_gain,
                             .valueName = "DB",
                             .help = "add DB decibels, from -120 to 120",
                             .completes = "-6 -3 3 6"},
                            {.name = "--normalize", .help = "bring the peak to -1 dBFS first"},
                        });
  return own;
}

// The option comes first, then the environment variable, then kPlayerRate. A result of 0 means the
// source's own rate, and is given for the word source only where the caller allows it.
std::uint32_t player_rate(const Args& args, bool sourceAllowed) {
  // Each --rate value was checked by the command's parser as it came.
  if (const std::string* text = args.value("--rate")) {
    if (*text == "source" && sourceAllowed) return 0;
    // This range is wider than the one in invalid_sound_rate, so the limits on the option are left
    // to the command's own check.
    if (const auto hz = rate_number(*text, 1, 0x7FFFFFFF)) return *hz;
  }
  const char* env = std::getenv("ADPTOOL_RATE");
  if (!env || !*env) return kPlayerRate;  // empty counts as unset, as TMPDIR does
  const auto hz = rate_number(env, kMinRate, kMaxRate);
  if (!hz) {
    // The parser never sees the environment, so a bad value is reported here, and only when no
    // --rate value was taken.
    throw UsageError{"ADPTOOL_RATE must be a whole number of Hz from " + std::to_string(kMinRate) +
                         " to " + std::to_string(kMaxRate) + ", not '" + env + "'",
                     args.command};
  }
  return *hz;
}

ReadOptions reading_options(const Args& args) {
  ReadOptions o;
  o.raw = args.has("--raw");
  o.normalize = args.has("--normalize");
  // Each value was checked by the parser as it came.
  if (const std::string* text = args.value("--channel")) o.channel = *channel_of(*text);
  o.rate = player_rate(args, true);
  if (const std::string* text = args.value("--gain")) o.gainDb = *gain_of(*text);
  // Presence counts, not value: --channel mix or --gain 0 is refused with --raw although neither
  // asks for more than the default.
  if (o.raw && (args.has("--channel") || args.has("--gain") || o.normalize)) {
    throw UsageError{
        "--raw takes the bytes as adpenc does: no --channel, --gain or --normalize with it",
        args.command};
  }
  // Tests the resulting rate, where 0 stands for source.
  if (o.raw && o.rate == 0) {
    throw UsageError{"--raw bytes have no rate of their own: no --rate source with it",
                     args.command};
  }
  return o;
}

}  // namespace adptool
