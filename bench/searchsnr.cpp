// searchsnr: codes each source file as adpenc does and with the searching coder, plays both
// coded files back through the shared state update, and prints one Markdown table row per file:
// the SNR of each over all of the source's samples and over the steady part (from sample 32 on,
// past the start-up climb of the two states), the gain, and how fast the search ran on one core,
// in times real time for 22050 Hz audio.
//
//   searchsnr [--search N] FILE.wav...
#include <adp/adpcm.h>
#include <adp/search.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "layout.h"

namespace {

struct Snr {
  double all;
  double steady;
};

// SNR = 10 log10(sum src^2 / sum (src - dec)^2) of the coded file's decoded samples against the
// source's whole samples.
Snr snr_of(std::span<const std::uint8_t> file, std::span<const std::byte> data) {
  const std::size_t samples = std::min(data.size() / 2, 2 * file.size());
  adp::CoderState state[2];
  double signal[2] = {0, 0};
  double noise[2] = {0, 0};
  for (std::size_t n = 0; n < samples; ++n) {
    const std::uint8_t byte = file[n / 2];
    adp::CoderState& s = state[n % 2];
    adp::update(s, n % 2 ? static_cast<std::uint8_t>(byte >> 4) : byte & 15);
    const double src = adp::sample_at(data, n);
    const double err = src - adp::sample_of(s.prediction);
    const int part = n < 32 ? 0 : 1;
    signal[part] += src * src;
    noise[part] += err * err;
  }
  auto db = [](double sig, double err) { return 10 * std::log10(sig / err); };
  return {db(signal[0] + signal[1], noise[0] + noise[1]), db(signal[1], noise[1])};
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t width = adp::kDefaultSearch;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--search") == 0) {
    width = std::strtoul(argv[2], nullptr, 10);
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: searchsnr [--search N] FILE.wav...\n");
    return 2;
  }
  std::printf(
      "| file | seconds | greedy SNR all / steady (dB) | searched SNR all / steady (dB) "
      "| steady gain (dB) | speed (x real time) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "searchsnr: can't open %s\n", argv[i]);
      return 1;
    }
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    const auto source = std::as_bytes(std::span(raw));
    const adp::Layout layout = adp::layout_for(source.size());
    const auto data =
        source.subspan(std::min<std::size_t>(source.size(), adp::kHeaderBytes), layout.dataBytes);

    std::vector<std::uint8_t> greedy(layout.fileBytes);
    adp::adp_convert(greedy, data, 1);
    std::vector<std::uint8_t> searched(layout.fileBytes);
    const auto start = std::chrono::steady_clock::now();
    adp::adp_convert(searched, data,
                     [width](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                       adp::search_encode(dst, src, width, false);
                     });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    const Snr g = snr_of(greedy, data);
    const Snr s = snr_of(searched, data);
    const double seconds = static_cast<double>(data.size() / 2) / 22050.0;
    std::printf("| %s | %.1f | %.2f / %.2f | %.2f / %.2f | %+.2f | %.0f |\n",
                base_name(argv[i]).c_str(), seconds, g.all, g.steady, s.all, s.steady,
                s.steady - g.steady, seconds / took.count());
    std::fflush(stdout);
  }
  return 0;
}
