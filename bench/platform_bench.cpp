// Fingerprinting 64 MiB held in memory, as a reader or writer does while the bytes go by: whole, and in
// 1 MiB parts at odd offsets (as reads of a file come). Throughput is the bytes fingerprinted per second.

#include <halvorin/platform/fingerprint.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

namespace hp = halvorin::platform;

const std::vector<std::uint8_t>& bytes() {
  static const std::vector<std::uint8_t> out = [] {
    std::vector<std::uint8_t> v(std::size_t{64} << 20);
    std::mt19937_64 g(1);
    for (std::size_t i = 0; i + 8 <= v.size(); i += 8) {
      const std::uint64_t w = g();
      for (int b = 0; b < 8; ++b) v[i + b] = static_cast<std::uint8_t>(w >> (8 * b));
    }
    return v;
  }();
  return out;
}

void BM_FingerprintWhole(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    hp::Fingerprint f;
    f.add(0, b);
    benchmark::DoNotOptimize(f.value(b.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_FingerprintWhole)->Unit(benchmark::kMillisecond);

void BM_FingerprintParts(benchmark::State& state) {
  const auto& b = bytes();
  constexpr std::size_t kPart = (std::size_t{1} << 20) + 3;
  for (auto _ : state) {
    hp::Fingerprint f;
    for (std::size_t at = 0; at < b.size(); at += kPart)
      f.add(at, std::span(b.data() + at, std::min(kPart, b.size() - at)));
    benchmark::DoNotOptimize(f.value(b.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_FingerprintParts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
