// DSP throughput: ten minutes of stereo 44.1 kHz resampled to 48 kHz, sixty minutes of stereo 48 kHz
// through the loudness meter, and the equalisers, the phaser, the reverbs and the instruments on 512-frame
// stereo blocks at 48 kHz (as multiples of real time). Run with `--write-file=PATH` to leave the ten-minute
// WAV for the side-by-side run of sox and ffmpeg (bench/dsp_vs_peers.py).

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/dsp/meter.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/registry.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace halvorin;

std::vector<std::vector<float>> tones(std::size_t frames, double rate) {
  std::vector<std::vector<float>> out(2, std::vector<float>(frames));
  std::uint32_t s = 1;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = double(i) / rate;
      s = s * 1664525u + 1013904223u;
      const double noise = double(static_cast<std::int32_t>(s)) * 0x1p-31 * 0.01;
      out[c][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (440.0 + 3 * c) * t) +
                                     0.2 * std::sin(2 * M_PI * 5000.0 * t) + noise);
    }
  return out;
}

const std::vector<std::vector<float>>& ten_minutes_44k() {
  static const auto audio = tones(44100 * 600, 44100.0);
  return audio;
}

void BM_Resample10MinStereo44kTo48k(benchmark::State& state) {
  const auto& in = ten_minutes_44k();
  for (auto _ : state) {
    auto out = dsp::offline::resample(in, 44100, 48000);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample10MinStereo44kTo48k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Sixty minutes fed as 360 ten-second calls: the meter's cost does not depend on how audio is split.
void BM_Loudness60MinStereo48k(benchmark::State& state) {
  auto block = tones(480000, 48000.0);
  for (auto _ : state) {
    dsp::meter::LoudnessMeter m(48000.0f, 2);
    for (int i = 0; i < 360; ++i) m.process(block, block[0].size());
    benchmark::DoNotOptimize(m.integrated_lufs());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(3600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Loudness60MinStereo48k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A bounce's reading: two minutes of a finished mix in one call.
void BM_Loudness2MinStereo48kOneCall(benchmark::State& state) {
  auto block = tones(5760000, 48000.0);
  for (auto _ : state) {
    dsp::meter::LoudnessMeter m(48000.0f, 2);
    m.process(block, block[0].size());
    benchmark::DoNotOptimize(m.integrated_lufs());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(120.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Loudness2MinStereo48kOneCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void eq_block(benchmark::State& state, const char* id, bool active) {
  auto eq = dsp::plugins::instantiate(id);
  if (active) {
    for (auto [param, value] : std::vector<std::pair<const char*, float>>{{"hpf_on", 1},
                                                                          {"hpf_slope", 3},
                                                                          {"low_shelf_gain", 3},
                                                                          {"low_mid_gain", -2},
                                                                          {"mid_gain", 4},
                                                                          {"high_mid_gain", -3},
                                                                          {"high_shelf_gain", 2},
                                                                          {"lpf_on", 1},
                                                                          {"gain", 6}})
      eq->set_param(param, value);
  }
  eq->prepare(48000.0f, 512, 2);
  auto audio = tones(512, 48000.0);
  auto spans = dsp::spans_of(audio);
  for (auto _ : state) {
    eq->process(spans, 512);
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(512.0 / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Eq1BandDefault(benchmark::State& s) {
  eq_block(s, "eq_1band", false);
}
void BM_Eq1BandPeak(benchmark::State& s) {
  eq_block(s, "eq_1band", true);
}
void BM_Eq7BandDefault(benchmark::State& s) {
  eq_block(s, "eq_7band", false);
}
void BM_Eq7BandAllSections(benchmark::State& s) {
  eq_block(s, "eq_7band", true);
}
// An effect at its defaults, 48 kHz stereo, on tones and noise in host-sized blocks.
void effect_block(benchmark::State& state, const char* id) {
  auto fx = dsp::plugins::instantiate(id);
  fx->prepare(48000.0f, 512, 2);
  auto audio = tones(512, 48000.0);
  auto spans = dsp::spans_of(audio);
  for (auto _ : state) {
    fx->process(spans, 512);
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(512.0 / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
// The phaser at its defaults has six stages.
void BM_Phaser48kStereo(benchmark::State& s) {
  effect_block(s, "phaser");
}
BENCHMARK(BM_Phaser48kStereo);
void BM_RoomReverb48kStereo(benchmark::State& s) {
  effect_block(s, "room_reverb");
}
void BM_PlateReverb48kStereo(benchmark::State& s) {
  effect_block(s, "plate_reverb");
}
BENCHMARK(BM_RoomReverb48kStereo);
BENCHMARK(BM_PlateReverb48kStereo);

// A note at a frame of a repeating two-second pattern; velocity 0 ends it.
struct Hit {
  std::size_t frame;
  std::uint8_t note;
  std::uint8_t velocity;
};

// An instrument at its defaults, 48 kHz stereo, playing `pattern` over and over in 512-frame blocks.
void instrument_block(benchmark::State& state, const char* id, const std::vector<Hit>& pattern) {
  constexpr std::size_t BLOCK = 512, LOOP = 96000;
  auto inst = dsp::plugins::instantiate(id);
  inst->prepare(48000.0f, BLOCK, 2);
  std::vector<std::vector<float>> audio(2, std::vector<float>(BLOCK));
  auto spans = dsp::spans_of(audio);
  std::size_t pos = 0;
  for (auto _ : state) {
    for (const Hit& h : pattern)
      if (h.frame >= pos && h.frame < pos + BLOCK) {
        if (h.velocity)
          inst->note_on(h.frame - pos, h.note, h.velocity);
        else
          inst->note_off(h.frame - pos, h.note);
      }
    inst->process(spans, BLOCK);
    benchmark::ClobberMemory();
    pos = (pos + BLOCK) % LOOP;
  }
  state.counters["x_realtime"] =
      benchmark::Counter(double(BLOCK) / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Four-note chords, one a second, each held for 600 ms and then released for 300 ms: four voices sound.
void BM_SubtractiveSynth48kStereo(benchmark::State& s) {
  static const std::vector<Hit> pattern = [] {
    std::vector<Hit> p;
    for (std::size_t k = 0; k < 2; ++k)
      for (std::uint8_t n : {0, 4, 7, 11}) {
        const auto note = static_cast<std::uint8_t>(48 + 5 * k + n);
        p.push_back({k * 48000, note, 100});
        p.push_back({k * 48000 + 28800, note, 0});
      }
    return p;
  }();
  instrument_block(s, "subtractive_synth", pattern);
}
// A rock beat at 120 beats a minute: kick on one and three, snare on two and four, closed hats on the
// eighths, a crash on the first beat.
void BM_DrumSynth48kStereo(benchmark::State& s) {
  static const std::vector<Hit> pattern = [] {
    std::vector<Hit> p;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t at = k * 12000;
      p.push_back({at, 42, 80});
      if (k % 4 == 0) p.push_back({at, 36, 120});
      if (k % 4 == 2) p.push_back({at, 38, 110});
    }
    p.push_back({0, 49, 100});
    return p;
  }();
  instrument_block(s, "drum_synth", pattern);
}
BENCHMARK(BM_SubtractiveSynth48kStereo);
BENCHMARK(BM_DrumSynth48kStereo);

BENCHMARK(BM_Eq1BandDefault);
BENCHMARK(BM_Eq1BandPeak);
BENCHMARK(BM_Eq7BandDefault);
BENCHMARK(BM_Eq7BandAllSections);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write-file=", 13) == 0) {
      audio_io::AudioBuffer b{ten_minutes_44k(), 44100};
      audio_io::EncodeOptions opt;
      opt.bit_depth = audio_io::BitDepth::Float32;
      auto bytes = audio_io::encode(b, opt);
      if (!bytes) return 1;
      std::FILE* f = std::fopen(argv[i] + 13, "wb");
      if (!f) return 1;
      std::fwrite(bytes->data(), 1, bytes->size(), f);
      return std::fclose(f) == 0 ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
