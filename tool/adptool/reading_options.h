// The options that govern how a source is read (--raw, --channel, --rate, --gain,
// --normalize), as encode, compare, check and report take them, and the player's rate: their
// entries in a command's table and what they come to. libsndfile's reading of a source is
// input.h's.
#pragma once

#include <adp/file.h>

#include <cstdint>
#include <vector>

#include "adptool/cli.h"

namespace adptool {

// The rate the player plays, unless ADPTOOL_RATE or --rate says otherwise: the coded stream has
// no header to tell it.
inline constexpr std::uint32_t kPlayerRate = adp::kPlayRate;
// What a sound's rate may be, the source's and the player's: outside it no sound is meant, and
// the resampler's ratio stays within what it handles in bounded memory.
inline constexpr std::uint32_t kMinRate = 1000;
inline constexpr std::uint32_t kMaxRate = 768000;

struct ReadOptions {
  bool raw = false;                  // adpenc's reading: no sound file, no conversion
  unsigned channel = 0;              // 0: the average of all channels; else this one, from 1
  std::uint32_t rate = kPlayerRate;  // 0: the source's own rate (--rate source)
  double gainDb = 0;                 // added after the mix and the resampling
  bool normalize = false;            // first brings the peak to kNormalPeakDb, within kMaxGainDb
};

inline constexpr double kNormalPeakDb = -1.0;
// The most --gain takes either way, and the most --normalize adds or takes away.
inline constexpr double kMaxGainDb = 120;

// A command's own options followed by the reading options, as written on its command line;
// and their parsing (a UsageError for --raw with a conversion; the values themselves are
// checked by the parser as they come).
std::vector<Option> with_reading_options(std::vector<Option> own);
// The player's rate for a command (--rate HZ, else ADPTOOL_RATE, else kPlayerRate); 0 for
// --rate source where `sourceAllowed`. A usage error for an ADPTOOL_RATE that is no rate.
std::uint32_t player_rate(const Args& args, bool sourceAllowed);
ReadOptions reading_options(const Args& args);

}  // namespace adptool
