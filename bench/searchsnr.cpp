// searchsnr: codes each source file as adpenc does, with the searching coder and with the exact
// search (the least squared error there is), plays the coded files back through the shared
// state update, and prints one Markdown table row per file: the SNR of each over all of the
// source's samples and over the steady part (from sample 32 on, past the start-up climb of the
// two states), the search's gain over adpenc and its gap to the optimum, and how fast the
// search ran on one thread, in times real time for 22050 Hz audio.
//
//   searchsnr [--search N] [--threads N] [--search-threads N] [--no-exact] FILE.wav...
//
// --threads N is for the exact search (each file is one segment per state there, so that the
// optimum is the whole state's); --search-threads N for the search (default 1, for the speed
// on one core); --no-exact leaves the exact search out.
#include <adp/adpcm.h>
#include <adp/file.h>
#include <adp/measure.h>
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
    const int part = n < adp::kSteadyFrom ? 0 : 1;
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
  unsigned threads = 2;
  unsigned searchThreads = 1;
  bool exact = true;
  int first = 1;
  for (; first < argc; ++first) {
    if (first + 1 < argc && std::strcmp(argv[first], "--search") == 0) {
      width = std::strtoul(argv[++first], nullptr, 10);
    } else if (first + 1 < argc && std::strcmp(argv[first], "--threads") == 0) {
      threads = static_cast<unsigned>(std::strtoul(argv[++first], nullptr, 10));
    } else if (first + 1 < argc && std::strcmp(argv[first], "--search-threads") == 0) {
      searchThreads = static_cast<unsigned>(std::strtoul(argv[++first], nullptr, 10));
    } else if (std::strcmp(argv[first], "--no-exact") == 0) {
      exact = false;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr,
                 "usage: searchsnr [--search N] [--threads N] [--search-threads N] [--no-exact] "
                 "FILE.wav...\n");
    return 2;
  }
  std::printf(
      "| file | seconds | greedy SNR all / steady (dB) | searched SNR all / steady (dB) "
      "| optimum SNR all / steady (dB) | steady gain (dB) | steady gap (dB) "
      "| speed (x real time) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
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
    adp::convert(greedy, data, 1);
    std::vector<std::uint8_t> searched(layout.fileBytes);
    const auto start = std::chrono::steady_clock::now();
    adp::SearchOptions options;
    options.width = width;
    options.threads = searchThreads;
    adp::convert(searched, data,
                 [&options](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                   adp::search_encode(dst, src, options);
                 });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    const Snr g = snr_of(greedy, data);
    const Snr s = snr_of(searched, data);
    const double seconds = static_cast<double>(data.size() / 2) / 22050.0;
    std::string optimum = "n/a";
    std::string gap = "n/a";
    if (exact) {
      adp::SearchOptions best;
      best.exact = true;
      best.threads = threads;
      best.segment = 0;
      std::vector<std::uint8_t> file(layout.fileBytes);
      adp::convert(file, data,
                   [&best](std::span<std::uint8_t> dst, std::span<const std::byte> src) {
                     const adp::SearchReport r = adp::search_encode(dst, src, best);
                     if (r.forcedFixes != 0)
                       std::fprintf(stderr, "searchsnr: %zu forced fixes\n", r.forcedFixes);
                   });
      const Snr o = snr_of(file, data);
      char text[64];
      std::snprintf(text, sizeof text, "%.2f / %.2f", o.all, o.steady);
      optimum = text;
      std::snprintf(text, sizeof text, "%.2f", o.steady - s.steady);
      gap = text;
    }
    std::printf("| %s | %.1f | %.2f / %.2f | %.2f / %.2f | %s | %+.2f | %s | %.0f |\n",
                base_name(argv[i]).c_str(), seconds, g.all, g.steady, s.all, s.steady,
                optimum.c_str(), s.steady - g.steady, gap.c_str(), seconds / took.count());
    std::fflush(stdout);
  }
  return 0;
}
