// The searching coder's speed against the greedy encode on the same audio, in one run: each
// iteration times both, so a busy machine slows them alike and the ratio stays meaningful. One
// thread throughout; the exact search codes a fiftieth of the audio.
//   x_greedy:   search time / greedy time
//   x_realtime: seconds of 22050 Hz audio coded per second by the search
#include <adp/adpcm.h>
#include <adp/search.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "signals.h"

namespace {

constexpr std::size_t kSamples = 22050 * 5;  // five seconds

void BM_Search(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  adp::SearchOptions options;
  options.width = width;
  options.exact = state.range(1) != 0;
  const std::size_t samples = options.exact ? kSamples / 50 : kSamples;
  const std::vector<std::uint8_t> data = signals::to_bytes(signals::music(samples, 1));
  const auto src = std::as_bytes(std::span(data));
  std::vector<std::uint8_t> greedy(data.size() / 4);
  std::vector<std::uint8_t> searched(data.size() / 4);
  double greedySeconds = 0;
  double searchSeconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    adp::encode(greedy, src);
    benchmark::DoNotOptimize(greedy.data());
    const auto t1 = Clock::now();
    adp::search_encode(searched, src, options);
    benchmark::DoNotOptimize(searched.data());
    const auto t2 = Clock::now();
    greedySeconds += std::chrono::duration<double>(t1 - t0).count();
    const double s = std::chrono::duration<double>(t2 - t1).count();
    searchSeconds += s;
    state.SetIterationTime(s);
  }
  state.counters["x_greedy"] = searchSeconds / greedySeconds;
  state.counters["x_realtime"] = static_cast<double>(state.iterations()) *
                                 static_cast<double>(samples) / 22050.0 / searchSeconds;
}

BENCHMARK(BM_Search)
    ->ArgNames({"width", "exact"})
    ->Args({0, 0})
    ->Args({4, 0})
    ->Args({static_cast<long>(adp::kDefaultSearch), 0})
    ->Args({32, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
