// Regression guard for the cost of one undoable command on a large session (128 tracks of 1000 clips): the
// time of `Engine::execute` for a change to one clip, and the memory each undo step keeps. Copy-on-write
// keeps both small: the command copies one track's clip list, never the session.

#include <halvorin/engine/engine.hpp>

#include <halvorin/model/session.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_live_bytes{0};

}  // namespace

// Counts live heap bytes so the benchmark can report what an undo step retains.
void* operator new(std::size_t size) {
  auto* p = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = size;
  g_live_bytes += static_cast<std::int64_t>(size);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* ptr) noexcept {
  if (!ptr) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
  g_live_bytes -= static_cast<std::int64_t>(*base);
  std::free(base);
}
void operator delete(void* ptr, std::size_t) noexcept {
  operator delete(ptr);
}

namespace {

using halvorin::engine::CmdResult;
using halvorin::engine::CommandSpec;
using halvorin::engine::Engine;
using halvorin::json::Value;
namespace model = halvorin::model;

constexpr int kTracks = 128;
constexpr int kClips = 1000;

model::session::Session big_session() {
  model::session::Session s;
  for (int t = 0; t < kTracks; ++t) {
    auto id = s.add_track(model::track::TrackKind::Audio,
                          model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo));
    auto& clips = s.track_mut(id)->active_mut()->clips.mut();
    clips.reserve(kClips);
    for (int c = 0; c < kClips; ++c)
      clips.push_back(model::clip::Clip::audio(s.new_clip_id(), "clip " + std::to_string(c),
                                               model::SourceId{1}, 0, static_cast<std::int64_t>(c) * 48000,
                                               24000));
  }
  return s;
}

CmdResult nudge_gain(Engine& engine, const Value& params) {
  auto* clip = engine.session_mut().find_clip_mut(model::ClipId{params["clip"].get<std::uint64_t>()});
  clip->gain_db += 0.5f;
  return Value();
}

const CommandSpec kRow{.shortcut = std::nullopt,
                       .id = "bench.clip_gain",
                       .label = "Clip Gain",
                       .menu = {},
                       .params = "{clip}",
                       .enabled = nullptr,
                       .run = nudge_gain,
                       .journaled = true,
                       .undoable = true,
                       .view_only = false};

// A clip in the middle of the session: the lookup walks half the tracks, as a typical command would.
Value middle_clip(const model::session::Session& s) {
  const auto& track = *s.tracks[kTracks / 2];
  return Value{{"clip", track.clips()[kClips / 2].id.get()}};
}

void BM_ExecuteUndoableClipChange(benchmark::State& state) {
  Engine engine(big_session());
  const Value params = middle_clip(engine.session());
  for (auto _ : state) {
    auto r = engine.execute_spec(kRow, params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExecuteUndoableClipChange)->Unit(benchmark::kMicrosecond);

void BM_UndoStepMemory(benchmark::State& state) {
  Engine engine(big_session());
  const Value params = middle_clip(engine.session());
  constexpr int kSteps = 100;
  std::int64_t retained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Engine fresh(big_session());
    state.ResumeTiming();
    const auto before = g_live_bytes.load();
    for (int i = 0; i < kSteps; ++i) (void)fresh.execute_spec(kRow, params);
    retained = g_live_bytes.load() - before;
  }
  state.counters["bytes_per_undo_step"] = static_cast<double>(retained) / kSteps;
  state.counters["session_bytes"] = 0;  // filled below for scale
  const auto before = g_live_bytes.load();
  auto s = big_session();
  state.counters["session_bytes"] = static_cast<double>(g_live_bytes.load() - before);
  benchmark::DoNotOptimize(s);
}
BENCHMARK(BM_UndoStepMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
