// Samples per second of the naive model, the fast coder and the parallel coder on the same
// music-like signal, in one run so that their ratios hold on a noisy machine.
#include <adp/adpcm.h>
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "model.h"
#include "signals.h"

namespace {

// 8 M samples (16 MB): well past the caches, as a real source is. Each coder codes exactly
// these samples, 4 M bytes.
const std::vector<std::uint8_t>& source() {
  static const std::vector<std::uint8_t> bytes = signals::to_bytes(signals::music(8 << 20, 7));
  return bytes;
}

std::span<const std::byte> src() {
  return std::as_bytes(std::span(source()));
}

void set_rate(benchmark::State& state, std::size_t codedBytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * codedBytes));
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(2 * codedBytes) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_Model(benchmark::State& state) {
  const auto& area = source();
  for (auto _ : state) {
    auto out = model::encode_area(area, static_cast<int>(area.size() / 2));
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, area.size() / 4);
}

void BM_Fast(benchmark::State& state) {
  std::vector<std::uint8_t> out(source().size() / 4);
  for (auto _ : state) {
    adp::encode(out, src());
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, out.size());
}

void BM_Parallel(benchmark::State& state) {
  std::vector<std::uint8_t> out(source().size() / 4);
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    adp::encode_parallel(out, src(), threads);
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, out.size());
}

}  // namespace

BENCHMARK(BM_Model)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parallel)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
