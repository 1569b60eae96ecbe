// Regression guards for the conversions every command and the renderer run: tick/sample conversion through
// maps of 1, 10 and 1000 tempo events, and laying out an hour of grid lines.

#include <halvorin/time/grid.hpp>
#include <halvorin/time/tempo.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using halvorin::time::GridValue;
using halvorin::time::NoteValue;
using halvorin::time::TempoMap;

constexpr std::uint32_t kRate = 48000;

// A map with `events` tempo changes, one per bar, alternating between two tempos.
TempoMap map_with(std::int64_t events) {
  TempoMap m;
  for (std::int64_t k = 1; k < events; ++k) (void)m.set_tempo(k * 3840, k % 2 == 0 ? 120.0 : 97.0);
  return m;
}

void BM_TickToSamples(benchmark::State& state) {
  const TempoMap m = map_with(state.range(0));
  const std::int64_t last = state.range(0) * 3840;
  std::int64_t tick = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.tick_to_samples(tick, kRate));
    tick = tick >= last ? 0 : tick + 1237;
  }
}
BENCHMARK(BM_TickToSamples)->Arg(1)->Arg(10)->Arg(1000);

void BM_SamplesToTicks(benchmark::State& state) {
  const TempoMap m = map_with(state.range(0));
  const std::int64_t last = m.tick_to_samples(state.range(0) * 3840, kRate);
  std::int64_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.samples_to_ticks(pos, kRate));
    pos = pos >= last ? 0 : pos + 30011;
  }
}
BENCHMARK(BM_SamplesToTicks)->Arg(1)->Arg(10)->Arg(1000);

// Every sixteenth-note line of one hour at 120 bpm: 28800 lines.
void BM_GridLinesOneHour(benchmark::State& state) {
  const TempoMap m;
  const GridValue grid = GridValue::note(NoteValue::Sixteenth);
  const std::int64_t hour = std::int64_t{3600} * kRate;
  for (auto _ : state) {
    auto lines = grid.lines(0, hour, 1'000'000, kRate, m, halvorin::time::FrameRate::Fps30);
    benchmark::DoNotOptimize(lines.data());
  }
}
BENCHMARK(BM_GridLinesOneHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
