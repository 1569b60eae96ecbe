// What running external plug-ins apart costs: the mix of sixteen two-minute stereo tracks of noise (WAV
// files), each through the CLAP test gain, rendered with the plug-ins in this process and then in one
// child started from the real program (HALVORIN_BENCH_CLI, built with this benchmark). The two results
// must be the same floats, or the benchmark fails.

#include <halvorin/audio_io/wav.hpp>
#include <halvorin/mix/isolation.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/platform/reading.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace halvorin;
using model::mixer::ChannelFormat;
using model::track::TrackKind;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kFrames = 2 * 60 * kRate;
constexpr int kTracks = 16;

// A folder of the benchmark's own with the plug-in where the CLAP host looks, its scan cache beside it.
fs::path work_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("halvorin-bench-apart-" + std::to_string(::getpid()));
    fs::create_directories(d / "clap");
    fs::copy_file(HALVORIN_BENCH_CLAP, d / "clap" / "Gain.clap", fs::copy_options::overwrite_existing);
    ::setenv("CLAP_PATH", (d / "clap").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    return d;
  }();
  return dir;
}

// White noise from a small generator, different for each track, as a 16-bit WAV file.
fs::path write_noise(int track) {
  const fs::path path = work_dir() / ("noise" + std::to_string(track) + ".wav");
  audio_io::AudioBuffer buf;
  buf.sample_rate = kRate;
  buf.channels.assign(2, std::vector<float>(static_cast<std::size_t>(kFrames)));
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(track) * 7919u;
  for (std::size_t j = 0; j < static_cast<std::size_t>(kFrames); ++j)
    for (auto& ch : buf.channels) {
      state = state * 1103515245u + 12345u;
      ch[j] = static_cast<float>(static_cast<int>((state >> 8) % 20000u) - 10000) / 32768.0f;
    }
  const auto bytes =
      audio_io::wav::encode(buf, audio_io::BitDepth::Int16, false, std::nullopt, false, std::nullopt);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return path;
}

const model::session::Session& session() {
  static const model::session::Session s = [] {
    auto s = model::session::Session::make("bench", kRate);
    s.add_track(TrackKind::Master, ChannelFormat::Kind::Stereo);
    for (int t = 0; t < kTracks; ++t) {
      const auto path = write_noise(t);
      auto file = platform::ReadFile::open(path);
      auto pcm = audio_io::PcmFile::open(std::move(*file));
      const model::SourceId src{s.alloc()};
      s.pool.insert(src, model::source::SourceAudio::shared(std::move(**pcm), path.string()));
      const auto id = s.add_track(TrackKind::Audio, ChannelFormat::Kind::Stereo);
      auto& track = *s.track_mut(id);
      track.active_mut()->clips.mut().push_back(
          model::clip::Clip::audio(model::ClipId{s.alloc()}, "noise", src, 0, 0, kFrames));
      track.mixer.volume_db = -12.0f;
      track.mixer.inserts[0] = model::mixer::Insert::make("clap:test.gain");
    }
    return s;
  }();
  return s;
}

// The mix rendered with the plug-ins in this process: what the render apart must give.
std::optional<mix::Channels> g_in_process;
// A result that differs fails the run, not only its row.
bool g_differs = false;

// Float for float: the same bits, so that a sign of zero or a NaN counts too.
bool same(const mix::Channels& a, const mix::Channels& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c)
    if (a[c].size() != b[c].size() || std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0)
      return false;
  return true;
}

void differs(benchmark::State& state, const char* what) {
  g_differs = true;
  state.SkipWithError(what);
}

void BM_Bounce16ClapInProcess(benchmark::State& state) {
  if (mix::external_plugins_isolated()) {
    state.SkipWithError("external plug-ins are already isolated in this process");
    return;
  }
  const auto& s = session();
  for (auto _ : state) {
    auto out = mix::render_range(s, 0, kFrames, 1024);
    if (!g_in_process) g_in_process = out;
    if (!same(out, *g_in_process)) differs(state, "two renders in process differ");
    benchmark::DoNotOptimize(out);
  }
}

void BM_Bounce16ClapApart(benchmark::State& state) {
  const auto& s = session();
  if (!g_in_process) {
    if (mix::external_plugins_isolated()) {
      state.SkipWithError("no render in process to compare with");
      return;
    }
    g_in_process = mix::render_range(s, 0, kFrames, 1024);
  }
  mix::isolate_external_plugins(HALVORIN_BENCH_CLI);
  for (auto _ : state) {
    auto out = mix::render_range(s, 0, kFrames, 1024);
    if (!same(out, *g_in_process)) differs(state, "the render apart differs from the render in process");
    benchmark::DoNotOptimize(out);
  }
}

// In process first: once external plug-ins are isolated they stay so.
BENCHMARK(BM_Bounce16ClapInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Bounce16ClapApart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return g_differs ? 1 : 0;
}
