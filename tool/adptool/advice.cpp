/*
 * Measures on a source's opening stretch whether other encode options would code it better, and
 * words the result as sentences. level_advice starts from the peak and channel count already in
 * the Reading, and reads the source again when these leave something to test. Each stretch to be
 * judged goes through coded_segmental_db, which encodes it, decodes it and compares, so the advice
 * quotes measured figures. A stretch that cannot be read or measured drops the advice or its
 * figures rather than raising an error.
 */
#include "adptool/advice.h"

#include <adp/decode.h>
#include <adp/measure.h>
#include <adp/search.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace adptool {

namespace {

// The first `seconds` of the source as encode reads it with `options`; nothing where it
// cannot be read.
std::optional<std::vector<std::int16_t>> first_stretch(const std::string& path,
                                                       const ReadOptions& options,
                                                       std::uint32_t rate) {
  // At 44100 samples a second this is 441000 samples. A shorter source gives what it has, so
  // callers quote the length of the returned stretch, not kAdviceSeconds.
  const auto most = static_cast<std::size_t>(kAdviceSeconds * rate);
  std::vector<std::int16_t> kept;
  std::string why;
  const auto r = read_sound(
      path, options,
      [&](std::span<const std::int16_t> b) {
        // The last block is cut to fit, so `kept` never passes `most` and the subtraction cannot
        // wrap.
        const auto take = b.first(std::min(b.size(), most - kept.size()));
        kept.insert(kept.end(), take.begin(), take.end());
        return kept.size() < most;
      },
      {}, why);
  if (!r) return std::nullopt;
  return kept;
}

// The level relative to full scale: samples all at 16384 give 10 * log10(0.25), about -6.02 dB. An
// empty or silent stretch gives -INFINITY, which callers must test with isfinite before printing.
// The sum is a double because squares of up to 2^30 soon overflow an int.
double rms_db(std::span<const std::int16_t> s) {
  double sum = 0;
  for (const std::int16_t v : s) sum += static_cast<double>(v) * v;
  if (s.empty() || sum == 0) return -INFINITY;
  return 10 * std::log10(sum / static_cast<double>(s.size()) / (32768.0 * 32768.0));
}

std::string db(double v) {
  char t[32];
  std::snprintf(t, sizeof t, "%.2f dB", v);
  return t;
}

std::string seconds_of(std::size_t samples, std::uint32_t rate) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f s", static_cast<double>(samples) / rate);
  return t;
}

}  // namespace

std::optional<double> coded_segmental_db(std::span<const std::int16_t> samples, std::uint32_t rate,
                                         std::size_t width) {
  // The coder takes bytes, low byte first whatever the machine's order: -2 is 0xFFFE and becomes
  // FE FF.
  std::vector<std::byte> bytes(2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::byte>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<std::byte>(v >> 8);
  }
  // Two samples share a byte, rounded up: 5 samples need 3 bytes. The comparison below therefore
  // runs over the source's samples, not over the decoded levels.
  std::vector<std::uint8_t> codes((samples.size() + 1) / 2);
  adp::SearchOptions o;
  o.width = width;
  // A few threads: the bytes are the same on any number, and a 10 s stretch is four segments.
  o.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  adp::search_encode(codes, bytes, o);
  const std::vector<std::int16_t> levels = adp::decode(codes);
  adp::SegmentalSnr seg(adp::frame_length(rate));
  for (std::size_t i = 0; i < samples.size(); ++i) seg.add(samples[i], adp::sample_of(levels[i]));
  return seg.mean_db();
}

std::vector<std::string> level_advice(const std::string& path, const ReadOptions& options,
                                      const Reading& reading, std::size_t width) {
  std::vector<std::string> advice;
  if (options.raw || reading.samples == 0) return advice;
  const std::uint32_t rate = reading.rate;

  // Normalizing raises the level by its gain, and with it the SNR by at most about as much:
  // below kNormalizeGainDb of gain it is not measured.
  const double peakDb = reading.peak > 0 ? 20 * std::log10(reading.peak) : -INFINITY;
  // With a peak of 0.5, peakDb is about -6 and the gain to -1 dBFS about +5 dB. A silent source
  // has peakDb -INFINITY, which the clamp turns into kMaxGainDb, so the isfinite test below is
  // what keeps it out.
  const double gain = std::clamp(kNormalPeakDb - peakDb, -kMaxGainDb, kMaxGainDb);
  if (!options.normalize && options.gainDb == 0 && std::isfinite(peakDb) &&
      gain >= kNormalizeGainDb) {
    if (const auto piece = first_stretch(path, options, rate)) {
      // The samples scaled as --normalize would scale them, peak included (never clipped: the
      // gain brings the whole source's peak to -1 dBFS).
      const double scale = std::pow(10.0, gain / 20);
      std::vector<std::int16_t> louder(piece->size());
      for (std::size_t i = 0; i < louder.size(); ++i) {
        louder[i] = static_cast<std::int16_t>(
            std::clamp(std::nearbyint((*piece)[i] * scale), -32768.0, 32767.0));
      }
      const auto as = coded_segmental_db(*piece, rate, width);
      const auto normalized = coded_segmental_db(louder, rate, width);
      // The level gain was only a reason to measure. The advice rests on the difference between
      // the two coded results, and is dropped if either has no figure.
      if (as && normalized && *normalized - *as >= kNormalizeGainDb) {
        char t[64];
        std::snprintf(t, sizeof t, "it peaks at %.1f dBFS: --normalize (%+.1f dB) ", peakDb, gain);
        advice.push_back(std::string(t) + "codes it at " + db(*normalized) +
                         " of segmental SNR instead of " + db(*as) + " (+" + db(*normalized - *as) +
                         ", measured on its first " + seconds_of(piece->size(), rate) + ")");
      }
    }
  }

  // Two channels mixed: one near silent halves the other, and two that cancel lose what they
  // share. Measured at the source's level, each channel as --channel takes it.
  if (reading.channels == 2 && options.channel == 0) {
    // Gain and normalizing are switched off so that the three stretches share one scale;
    // normalizing each by its own peak would hide the differences in level compared below.
    ReadOptions one = options;
    one.normalize = false;
    one.gainDb = 0;
    // Copied before `one.channel` is set, so it keeps channel 0, the mix.
    ReadOptions mixed = one;
    one.channel = 1;
    const auto left = first_stretch(path, one, rate);
    one.channel = 2;
    const auto right = first_stretch(path, one, rate);
    const auto mix = first_stretch(path, mixed, rate);
    if (left && right && mix) {
      const double l = rms_db(*left), r = rms_db(*right), m = rms_db(*mix);
      // On a tie channel 1 is kept; 3 - loud names the other one.
      const unsigned loud = l >= r ? 1 : 2;
      const double louder = std::max(l, r), quieter = std::min(l, r);
      const auto& kept = loud == 1 ? *left : *right;
      const std::string n = std::to_string(loud);
      const std::string other = std::to_string(3 - loud);
      std::string what;
      // A wholly silent channel has a level of -INFINITY, so the difference is infinite and passes
      // the test. If both are silent, `louder` is not finite and neither branch advises. This test
      // comes before the cancelling one, as a near silent channel also lowers the mix.
      if (std::isfinite(louder) && louder - quieter >= kSilentChannelDb) {
        what = "channel " + other +
               (std::isfinite(quieter)
                    ? " is near silent (" + db(louder - quieter) + " below channel " + n + ")"
                    : std::string(" is silent")) +
               ", and mixing halves channel " + n;
      } else if (std::isfinite(louder) && louder - m >= kCancelDb) {
        // For example, channels at -20 dB whose mix is at -32 dB differ by 12 dB, past kCancelDb.
        what = "the channels cancel when mixed (the mix is " + db(louder - m) + " below channel " +
               n + ")";
      }
      if (!what.empty()) {
        const auto alone = coded_segmental_db(kept, rate, width);
        const auto both = coded_segmental_db(*mix, rate, width);
        std::string figures;
        const std::string on = " (measured on its first " + seconds_of(kept.size(), rate) + ")";
        // The advice stands on the levels alone: where the kept channel has no figure either,
        // `figures` stays empty and the sentence ends without numbers.
        if (alone && both) {
          figures =
              " at " + db(*alone) + " of segmental SNR instead of the mix's " + db(*both) + on;
        } else if (alone) {
          figures = " at " + db(*alone) +
                    " of segmental SNR, where the mix is below -60 dBFS throughout" + on;
        }
        advice.push_back(what + ": --channel " + n + " codes it alone" + figures);
      }
    }
  }
  return advice;
}

}  // namespace adptool
