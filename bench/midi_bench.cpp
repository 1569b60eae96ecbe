// Reading and writing a Standard MIDI File of 5,000,000 events, the reader's limit. Run with
// `--write-file=PATH` to leave the file for a side-by-side run of another reader (bench/midi_vs_mido.py).

#include <halvorin/midi/smf.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace halvorin::midi;

// A conductor track with one tempo and a named track of 2,499,998 notes: 5,000,000 events with the two
// end-of-track events.
const smf::Smf& big_smf() {
  static const smf::Smf smf = [] {
    smf::Smf s;
    s.globals.tempos = {{0, 120.0}};
    smf::SmfTrack track{"Notes", {}};
    track.sequence.notes.reserve(2'499'998);
    for (std::int64_t k = 0; k < 2'499'998; ++k)
      track.sequence.notes.push_back({static_cast<std::uint8_t>(36 + k % 48),
                                      static_cast<std::uint8_t>(1 + k % 127), 64,
                                      static_cast<std::uint8_t>(k % 16), k * 60, 90});
    s.tracks.push_back(std::move(track));
    return s;
  }();
  return smf;
}

const std::vector<std::uint8_t>& big_file() {
  static const std::vector<std::uint8_t> bytes = smf::write_smf(big_smf()).value();
  return bytes;
}

void BM_WriteSmf5M(benchmark::State& state) {
  const auto& smf = big_smf();
  for (auto _ : state) {
    auto bytes = smf::write_smf(smf);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 5'000'000);
}
BENCHMARK(BM_WriteSmf5M)->Unit(benchmark::kMillisecond);

void BM_ReadSmf5M(benchmark::State& state) {
  const auto& bytes = big_file();
  for (auto _ : state) {
    auto smf = smf::read_smf(bytes);
    if (!smf) state.SkipWithError(smf.error().message().c_str());
    benchmark::DoNotOptimize(smf);
  }
  state.SetItemsProcessed(state.iterations() * 5'000'000);
}
BENCHMARK(BM_ReadSmf5M)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kWrite = "--write-file=";
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], kWrite, std::strlen(kWrite)) != 0) continue;
    const auto& bytes = big_file();
    std::FILE* f = std::fopen(argv[k] + std::strlen(kWrite), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
    return std::fclose(f) == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
