// A program that links the installed coder: codes a tone greedily and with the search, decodes
// both, and checks the round trip and the version header against what it was told to expect.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/measure.h>
#include <adp/search.h>
#include <adp/version.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

double snr_of(const std::vector<std::int16_t>& samples, const std::vector<std::uint8_t>& codes) {
  const std::vector<std::int16_t> levels = adp::decode(codes);
  adp::Sums sums;
  for (std::size_t i = adp::kSteadyFrom; i < samples.size(); ++i) {
    sums.add(samples[i], adp::sample_of(levels[i]));
  }
  return adp::snr_db(sums).value_or(-1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version = std::to_string(ADP_VERSION_MAJOR) + "." +
                              std::to_string(ADP_VERSION_MINOR) + "." +
                              std::to_string(ADP_VERSION_PATCH);
  if (argc != 2 || version != argv[1] || version != ADP_VERSION_STRING) {
    std::fprintf(stderr, "consumer: the headers say %s (\"%s\"), expected %s\n", version.c_str(),
                 ADP_VERSION_STRING, argc > 1 ? argv[1] : "a version argument");
    return 1;
  }

  // Half a second of a 440 Hz tone at 22050 Hz, as the little-endian bytes of a sound file.
  constexpr std::size_t kSamples = 11025;
  std::vector<std::int16_t> samples(kSamples);
  std::vector<std::byte> source(2 * kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / 22050.0;
    samples[i] = static_cast<std::int16_t>(
        std::lround(12000.0 * std::sin(2 * std::numbers::pi * 440.0 * t)));
    const auto bits = static_cast<std::uint16_t>(samples[i]);
    source[2 * i] = static_cast<std::byte>(bits & 0xFF);
    source[2 * i + 1] = static_cast<std::byte>(bits >> 8);
  }

  std::vector<std::uint8_t> greedy((kSamples + 1) / 2);
  adp::encode(greedy, source);
  std::vector<std::uint8_t> searched(greedy.size());
  adp::search_encode(searched, source, adp::kDefaultSearch);

  const double greedyDb = snr_of(samples, greedy);
  const double searchedDb = snr_of(samples, searched);
  std::printf("adpcm %s: a 440 Hz tone codes at %.2f dB greedily, %.2f dB searched\n",
              ADP_VERSION_STRING, greedyDb, searchedDb);
  // A working coder follows a loud tone closely, and the search never does worse.
  return greedyDb > 15.0 && searchedDb >= greedyDb ? 0 : 1;
}
