// Advice on a source's level and channels that check and encode -v give: --normalize where
// the source is quiet enough that normalizing gains at least kNormalizeGainDb of segmental SNR,
// --channel N where one channel of a stereo source is near silent or the two cancel when mixed.
// The figures come from the real coder on the source's first kAdviceSeconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adptool/input.h"

namespace adptool {

// Normalizing is advised where it gains at least this much segmental SNR.
inline constexpr double kNormalizeGainDb = 1.0;
// A channel this far below the other is near silent: mixed, the other loses 6 dB for nothing.
inline constexpr double kSilentChannelDb = 30.0;
// A mix this far below its louder channel is one whose channels cancel (two channels that do
// not depend on each other mix 3 dB below, one alone 6 dB below).
inline constexpr double kCancelDb = 10.0;
// The stretch of the source, from its start, that the advice is measured on.
inline constexpr double kAdviceSeconds = 10.0;

// The segmental SNR (dB) that the searching coder (`width`, as encode's --search, 0 adpenc's
// own codes) gets on `samples` at `rate`; nothing where every frame is below the floor.
std::optional<double> coded_segmental_db(std::span<const std::int16_t> samples, std::uint32_t rate,
                                         std::size_t width);

// The advice for the source at `path` that encode, reading it with `options`, read as
// `reading`: one sentence each, none where there is nothing to advise. `width` is the search
// width the figures are measured with. Nothing for --raw reading.
std::vector<std::string> level_advice(const std::string& path, const ReadOptions& options,
                                      const Reading& reading, std::size_t width);

}  // namespace adptool
