// A program that links the installed coder: codes a tone greedily and with the search, decodes
// both, and checks the round trip and the version header against what it was told to expect.
// Given a source file and a tag, it also writes the source's coded file TAG.dat, as the data
// come in pieces, and checks it against the conversion of the whole source in memory.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>
#include <adp/search.h>
#include <adp/version.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <span>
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

// The coded file of the source at `path`, written to TAG.dat through the streaming converter
// fed 1000 bytes at a time; false if it differs from convert_source of the whole source.
bool write_coded_file(const char* path, const std::string& tag) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
  const auto* bytes = reinterpret_cast<const std::byte*>(chars.data());
  const std::span<const std::byte> whole(bytes, chars.size());

  std::ofstream out(tag + ".dat", std::ios::binary);
  std::vector<std::uint8_t> streamed;
  adp::StreamConvert convert([&](std::span<const std::uint8_t> coded) {
    streamed.insert(streamed.end(), coded.begin(), coded.end());
    out.write(reinterpret_cast<const char*>(coded.data()),
              static_cast<std::streamsize>(coded.size()));
    return static_cast<bool>(out);
  });
  for (std::size_t at = std::min<std::size_t>(whole.size(), adp::kHeaderBytes); at < whole.size();
       at += 1000) {
    if (!convert.take(whole.subspan(at, std::min<std::size_t>(1000, whole.size() - at)))) {
      return false;
    }
  }
  if (!convert.finish(whole.size()) || !out.flush()) return false;
  return streamed == adp::convert_source(whole);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version = std::to_string(ADP_VERSION_MAJOR) + "." +
                              std::to_string(ADP_VERSION_MINOR) + "." +
                              std::to_string(ADP_VERSION_PATCH);
  if ((argc != 2 && argc != 4) || version != argv[1] || version != ADP_VERSION_STRING ||
      version != adp::version()) {
    std::fprintf(stderr, "consumer: the headers say %s (\"%s\"), the library %s, expected %s\n",
                 version.c_str(), ADP_VERSION_STRING, adp::version(),
                 argc > 1 ? argv[1] : "a version argument");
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
  adp::SearchOptions options;
  options.threads = 2;
  adp::search_encode(searched, source, options);

  const double greedyDb = snr_of(samples, greedy);
  const double searchedDb = snr_of(samples, searched);
  std::printf("adpcm %s: a 440 Hz tone codes at %.2f dB greedily, %.2f dB searched\n",
              ADP_VERSION_STRING, greedyDb, searchedDb);
  // A working coder follows a loud tone closely, and the search never does worse.
  if (greedyDb <= 15.0 || searchedDb < greedyDb) return 1;
  if (argc == 4 && !write_coded_file(argv[2], argv[3])) {
    std::fprintf(stderr, "consumer: the coded file of %s, streamed, is not the whole one's\n",
                 argv[2]);
    return 1;
  }
  return 0;
}
