// The renderer's cost on a large session: 64 stereo tracks of one-second clips, each through the
// seven-band equaliser, into the master, rendered for a minute of audio in blocks of 1024, on the worker
// pool and on one thread. A third benchmark counts heap allocations in steady-state blocks, which must
// stay at zero apart from what the worker pool does for itself.

#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/model/source.hpp>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Times offline rendering of a synthetic session and counts the heap use of single engine blocks.
// make_session builds the input for all the benchmarks; the two timing runs share render_minute
// and differ only in the thread cap, while the allocation run drives one MixEngine block by block.
// The replaced operator new adds to this counter from whichever thread allocates, so it is atomic,
// and a reader takes a difference because set-up is counted too.
std::atomic<std::int64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would look like exhaustion here, so a zero-size request asks
  // for one byte. Memory comes from malloc, so both deletes below must use free.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* ptr) noexcept {
  std::free(ptr);
}
void operator delete(void* ptr, std::size_t) noexcept {
  std::free(ptr);
}

namespace {

using namespace halvorin;
using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kMinute = 60 * kRate;

model::session::Session make_session(int tracks) {
  auto s = model::session::Session::make("bench", kRate);
  s.add_track(TrackKind::Master, ChannelFormat::Kind::Stereo);
  for (int t = 0; t < tracks; ++t) {
    audio_io::AudioBuffer buf;
    buf.sample_rate = kRate;
    buf.channels.assign(2, std::vector<float>(kRate));
    for (std::size_t j = 0; j < kRate; ++j) {
      const float v = 0.1f * std::sin(0.001f * static_cast<float>(j) * static_cast<float>(t + 1));
      buf.channels[0][j] = v;
      buf.channels[1][j] = -v;
    }
    const model::SourceId src{s.alloc()};
    s.pool.insert(src, model::source::SourceAudio::shared(std::move(buf)));
    const auto id = s.add_track(TrackKind::Audio, ChannelFormat::Kind::Stereo);
    auto& track = *s.track_mut(id);
    auto& clips = track.active_mut()->clips.mut();
    // Sixty clips per track, at 0, 48000 and so on up to 2832000, all playing the track's one
    // source from its start.
    for (std::int64_t at = 0; at < kMinute; at += kRate)
      clips.push_back(model::clip::Clip::audio(model::ClipId{s.alloc()}, "c", src, 0, at, kRate));
    track.mixer.volume_db = -12.0f;
    track.mixer.pan = {-0.5f, 0.5f};
    auto eq = model::mixer::Insert::make("eq_7band");
    track.mixer.inserts[0] = eq;
  }
  return s;
}

void render_minute(benchmark::State& state, std::size_t threads) {
  const auto session = make_session(static_cast<int>(state.range(0)));
  // The cap holds while this object lives, so it must outlast the loop. A value of 1 leaves only
  // the calling thread.
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
  for (auto _ : state) {
    auto out = mix::render_range(session, 0, kMinute, 1024);
    benchmark::DoNotOptimize(out);
  }
  // Items are sample frames, so items per second divided by 48000 gives the speed relative to real
  // time.
  state.SetItemsProcessed(state.iterations() * kMinute);
}

void BM_RenderMinuteParallel(benchmark::State& state) {
  render_minute(state, static_cast<std::size_t>(tbb::info::default_concurrency()));
}

void BM_RenderMinuteSingleThread(benchmark::State& state) {
  render_minute(state, 1);
}

void BM_SteadyBlockAllocations(benchmark::State& state) {
  const auto session = make_session(16);
  auto engine = mix::MixEngine::make(kRate, 1024);
  std::vector<std::vector<float>> out(2, std::vector<float>(1024));
  std::int64_t at = 0;
  for (int i = 0; i < 4; ++i, at += 1024) engine.render(session, at, 1024, out);  // sync and first-use sizing
  std::int64_t allocations = 0;
  for (auto _ : state) {
    const std::int64_t before = g_allocations;
    engine.render(session, at, 1024, out);
    allocations += g_allocations - before;
    // A minute is 2812.5 blocks: the block at 2879488 runs 512 frames past the end, and the next
    // starts at 512, not 0.
    at = (at + 1024) % kMinute;
  }
  // An average, so a rare allocation shows as a fraction: 3 over 1000 blocks gives 0.003.
  state.counters["allocations_per_block"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

}  // namespace

// Wall time is used because work done on pool threads would not show in the main thread's CPU
// time.
BENCHMARK(BM_RenderMinuteParallel)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderMinuteSingleThread)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SteadyBlockAllocations)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
