// Ten minutes of 48 kHz stereo 24-bit audio, held in memory: WAV and AIFF decode and encode, FLAC encode.
// Run with `--write-file=PATH` to leave the WAV for a side-by-side run of the peers
// (bench/audio_vs_peers.py). Each runs a few times and reports the median: the first pass over fresh
// memory also pays for the machine handing out pages, which says more about the host than about us.
//
// Medians on the shared 8-core build machine (busy, so +-20%), against the peers on the same files:
//                 before     after      peer
//   WAV decode    ~1100 ms   ~110 ms    sox  ~280 ms
//   WAV encode    ~1100 ms   ~230 ms    sox  ~300 ms
//   FLAC encode   ~2500 ms   ~850 ms    flac ~1300 ms (-l 0 -b 4096 -r 6 --no-mid-side), same bytes as before
// The wins: conversion in tight per-channel loops, rounding without a library call or a branch, huge
// pages for the big buffers, FLAC output reserved once and frames written 32 bits at a time.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/audio_io/wav_writer.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace halvorin::audio_io;

constexpr std::size_t kFrames = 48000 * 600;

// Stereo 48 kHz audio of `frames` frames: `tone(c, t)` in channel c at t seconds, plus noise of the given
// level from a generator seeded with `seed`.
template <class Tone>
AudioBuffer stereo_signal(std::size_t frames, std::uint32_t seed, double noise_level, Tone tone) {
  AudioBuffer b;
  b.sample_rate = 48000;
  b.channels.assign(2, std::vector<float>(frames));
  std::uint32_t s = seed;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      s = s * 1664525u + 1013904223u;
      const double noise = static_cast<double>(static_cast<std::int32_t>(s)) * 0x1p-31 * noise_level;
      b.channels[c][i] = static_cast<float>(tone(c, t) + noise);
    }
  return b;
}

// Two detuned tones with a slow level swell and a little noise, so the FLAC predictors have real work.
const AudioBuffer& ten_minutes() {
  static const AudioBuffer buffer = stereo_signal(kFrames, 1, 0.002, [](std::size_t c, double t) {
    const double level = 0.3 + 0.2 * std::sin(0.05 * t);
    return level *
           (std::sin(2 * M_PI * (220.0 + static_cast<double>(c)) * t) + 0.5 * std::sin(2 * M_PI * 331.0 * t));
  });
  return buffer;
}

const std::vector<std::uint8_t>& wav24() {
  static const std::vector<std::uint8_t> bytes =
      encode(ten_minutes(), EncodeOptions{FileFormat::Wav, BitDepth::Int24, false, std::nullopt}).value();
  return bytes;
}

void BM_WavDecode24(benchmark::State& state) {
  const auto& bytes = wav24();
  for (auto _ : state) {
    auto r = decode(bytes, "wav");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WavDecode24)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_WavEncode24(benchmark::State& state) {
  const auto& in = ten_minutes();
  for (auto _ : state) {
    auto r = encode(in, EncodeOptions{FileFormat::Wav, BitDepth::Int24, false, std::nullopt});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav24().size()));
}
BENCHMARK(BM_WavEncode24)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

const std::vector<std::uint8_t>& aiff24() {
  static const std::vector<std::uint8_t> bytes =
      encode(ten_minutes(), EncodeOptions{FileFormat::Aiff, BitDepth::Int24, false, std::nullopt}).value();
  return bytes;
}

void BM_AiffDecode24(benchmark::State& state) {
  const auto& bytes = aiff24();
  for (auto _ : state) {
    auto r = decode(bytes, "aiff");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AiffDecode24)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_AiffEncode24(benchmark::State& state) {
  const auto& in = ten_minutes();
  for (auto _ : state) {
    auto r = encode(in, EncodeOptions{FileFormat::Aiff, BitDepth::Int24, false, std::nullopt});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * aiff24().size()));
}
BENCHMARK(BM_AiffEncode24)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_FlacEncode24(benchmark::State& state) {
  const auto& in = ten_minutes();
  std::size_t size = 0;
  for (auto _ : state) {
    auto r = encode(in, EncodeOptions{FileFormat::Flac, BitDepth::Int24, false, std::nullopt});
    size = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["flac_bytes"] = static_cast<double>(size);
  state.counters["wav_bytes"] = static_cast<double>(wav24().size());
}
BENCHMARK(BM_FlacEncode24)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The run writer as a bounce drives it: two minutes of dithered stereo, each channel handed over in pieces
// of 16384 frames, every run's dither jumped to its place. Before timing, the bytes are checked against
// encoding the whole buffer in one go; a difference aborts the run.
//
// Medians on the same machine, old and new code built and run in one session:
//                 before    after
//   24-bit        ~38 ms    ~14 ms
//   16-bit        ~37 ms    ~13 ms
// The wins: the dither's generators run as 32 parts side by side, eight to a 512-bit vector, and a channel's
// words are stored 64 bytes at a time through a byte mask. What is left is about 8 ms of dither arithmetic
// and 4 ms of stores waiting on memory.
constexpr std::size_t kBounceFrames = 48000 * 120;
constexpr std::size_t kBouncePiece = 16384;

const AudioBuffer& two_minutes() {
  static const AudioBuffer buffer = stereo_signal(kBounceFrames, 7, 0.01, [](std::size_t c, double t) {
    return 0.6 * std::sin(2 * M_PI * (110.0 + 3.0 * static_cast<double>(c)) * t);
  });
  return buffer;
}

void write_in_pieces(const WavRunWriter& w, const AudioBuffer& in) {
  for (std::size_t start = 0; start < kBounceFrames; start += kBouncePiece)
    for (std::size_t c = 0; c < in.channels.size(); ++c)
      w.write(c, start, std::min(kBouncePiece, kBounceFrames - start), in.channels[c].data() + start);
}

void BM_WavRunWriter(benchmark::State& state, BitDepth depth) {
  const AudioBuffer& in = two_minutes();
  auto w = WavRunWriter::create(2, 48000, kBounceFrames, depth, true);
  if (!w) std::abort();
  write_in_pieces(*w, in);
  const auto want = wav::encode(in, depth, true, std::nullopt, false, std::nullopt);
  const Bytes got = w->bytes();
  if (!want || want->size() != got.size() || !std::equal(got.begin(), got.end(), want->begin())) {
    std::fprintf(stderr, "WavRunWriter's bytes differ from wav::encode's\n");
    std::abort();
  }
  for (auto _ : state) {
    write_in_pieces(*w, in);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBounceFrames * 2));
}
BENCHMARK_CAPTURE(BM_WavRunWriter, dithered24, BitDepth::Int24)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_WavRunWriter, dithered16, BitDepth::Int16)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write-file=", 13) == 0) {
      const auto& bytes = wav24();
      std::FILE* f = std::fopen(argv[i] + 13, "wb");
      if (!f) return 1;
      const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      return std::fclose(f) == 0 && ok ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
