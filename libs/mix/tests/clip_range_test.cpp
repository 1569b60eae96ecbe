// A track's clips rendered over a range for the offline commands give, bit for bit, what playing every clip
// over the whole range gives: each clip with effects through its own chain from the start of the range to
// its end, on chunks counted from the range's start, its output added in the playlist's order.

#include "fixture.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/dsp/plugins/dynamics.hpp>
#include <halvorin/dsp/plugins/eq.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tuple>

namespace halvorin::mix {
namespace {

namespace fs = std::filesystem;
using namespace test;
using K = ChannelFormat::Kind;
using model::clip::FadeShape;

constexpr std::size_t kChunk = 4096;

// Every clip over the whole range: a clip with effects into a silent buffer of the range, its chain over
// all of it a chunk at a time, the result added.
Channels every_clip_over_the_range(const Session& s, TrackId id, std::int64_t start, std::int64_t end) {
  const auto* track = s.track(id);
  const std::size_t channels = std::max<std::size_t>(track->format.channels(), 1);
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0));
  Channels out(channels, std::vector<float>(frames, 0.0f));
  for (const auto& clip : track->active()->clips.get()) {
    if (clip.muted) continue;
    const auto params = clip_fx_params(s, clip.id);
    if (!params) {
      render_clip(s.pool, clip, start, frames, out);
      continue;
    }
    Channels temp(channels, std::vector<float>(frames, 0.0f));
    render_clip(s.pool, clip, start, frames, temp);
    ClipFx fx;
    fx.channels = channels;
    fx.sample_rate = static_cast<float>(s.sample_rate);
    fx.configure(*params);
    Channels chunk(channels);
    for (std::size_t at = 0; at < frames; at += kChunk) {
      const std::size_t n = std::min(kChunk, frames - at);
      for (std::size_t c = 0; c < channels; ++c)
        chunk[c].assign(temp[c].begin() + static_cast<std::ptrdiff_t>(at),
                        temp[c].begin() + static_cast<std::ptrdiff_t>(at + n));
      fx.apply(chunk, n);
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < n; ++j) out[c][at + j] += chunk[c][j];
    }
  }
  return out;
}

class ClipRange : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *platform::make_temp_dir("halvorin-clip-range-test"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A stereo noise source left in a 24-bit WAV file, read from it as the render goes.
  model::SourceId file_source(Session& s, std::size_t frames, std::uint64_t seed) {
    return add_file_source(s, (dir_ / fmt::format("s{}.wav", seed)).string(), 2, frames,
                           audio_io::BitDepth::Int24, seed);
  }

  // One track of clips that share a file, clips with files of their own and one held in memory, with
  // fades, gain, an envelope, varispeed, a muted clip, overlaps, and effects: gain alone, an equaliser whose
  // low band rings on long after its clip, a compressor with look-ahead, both, and a bypassed chain. Clips
  // start on, just before and just after chunk boundaries.
  TrackId fx_track(Session& s) {
    const auto shared = file_source(s, 60000, 1);
    const TrackId id = add_audio_track(s, K::Stereo, shared, 100, 3000);
    auto& clips = track_mut(s, id).active_mut()->clips.mut();
    std::uint64_t seed = 2;
    auto add = [&](model::SourceId source, std::int64_t start, std::int64_t length, std::int64_t offset) {
      clips.push_back(model::clip::Clip::audio(model::ClipId{s.alloc()}, "c", source, offset, start, length));
      return clips.size() - 1;
    };
    auto own = [&](std::int64_t start, std::int64_t length) {
      return add(file_source(s, static_cast<std::size_t>(length) + 500, seed++), start, length, 250);
    };
    const std::size_t faded = add(shared, 4090, 1500, 7000);  // across a chunk boundary
    clips[faded].fade_in = {.len = 300, .shape = FadeShape::SCurve};
    clips[faded].fade_out = {.len = 700, .shape = FadeShape::Exponential};
    const std::size_t gained = own(6000, 2500);
    clips[gained].gain_db = -4.5f;
    const std::size_t enveloped = add(shared, 8191, 2000, 20000);
    clips[enveloped].gain_env = {{0, 0.0f}, {900, -12.0f}, {901, 3.0f}, {1999, -30.0f}};
    const std::size_t stretched = own(12288, 3000);
    clips[stretched].set_stretch(1.37);
    const std::size_t muted = own(15000, 1000);
    clips[muted].muted = true;
    const std::size_t gain_fx = own(16385, 1800);
    const std::size_t eq_fx = add(shared, 20000, 1200, 31000);
    const std::size_t comp_fx = own(20500, 3000);  // over the equaliser's clip and its tail
    const std::size_t both_fx = add(shared, 28671, 2200, 1000);
    clips[both_fx].gain_db = 2.0f;
    const std::size_t bypassed = own(33000, 900);
    const std::size_t memory = add(add_source(s, noise(2, 3000, 99)), 34000, 2800, 100);
    clips[memory].fade_out = {.len = 2800, .shape = FadeShape::Linear};
    const std::size_t late_fx = own(49000, 4000);  // runs past the end of the ranges below
    track_mut(s, id).active_mut()->sort();
    auto fx = [&](std::size_t k, std::string_view name, double value) {
      s.edit.values[fmt::format("clip_fx.{}.{}", clips[k].id.value, name)] = value;
    };
    fx(gain_fx, "gain", -6.0);
    fx(eq_fx, "eq.low_shelf_gain", 12.0);
    fx(eq_fx, "eq.low_shelf_freq", 40.0);
    fx(eq_fx, "eq.high_mid_gain", -9.0);
    fx(comp_fx, "comp.threshold", -30.0);
    fx(comp_fx, "comp.lookahead", 5.0);
    fx(comp_fx, "comp.makeup", 6.0);
    fx(both_fx, "eq.low_mid_gain", 8.0);
    fx(both_fx, "comp.threshold", -40.0);
    fx(both_fx, "comp.lookahead", 2.0);
    fx(both_fx, "gain", -3.0);
    fx(bypassed, "gain", -20.0);
    fx(late_fx, "eq.low_shelf_gain", -6.0);
    fx(late_fx, "gain", 1.5);
    s.edit.flags.insert(fmt::format("clip_fx.bypass.{}", clips[bypassed].id.value));
    return id;
  }

  fs::path dir_;
};

// One track of clips that share a file, clips with files of their own and one held in memory, with fades,
// gain, an envelope, varispeed, a muted clip, overlaps, and effects: gain alone, an equaliser whose low
// band rings on long after its clip, a compressor with look-ahead, both, and a bypassed chain. Clips start
// on, just before and just after chunk boundaries, before the ranges and past their ends.
TEST_F(ClipRange, TrackRangeEqualsEveryClipOverTheWholeRange) {
  Session s = make_session();
  const TrackId id = fx_track(s);
  for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 52000}, {5000, 40000}, {20100, 21000}, {-3000, 70000}, {30000, 30001}, {50000, 50000}}) {
    const auto want = every_clip_over_the_range(s, id, start, end);
    const auto got = render_clips(s, id, start, end);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t c = 0; c < want.size(); ++c) {
      ASSERT_EQ(got[c].size(), want[c].size());
      for (std::size_t j = 0; j < want[c].size(); ++j)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[c][j]), std::bit_cast<std::uint32_t>(want[c][j]))
            << "range " << start << ".." << end << ", channel " << c << ", frame " << j;
    }
  }
}

// A long range rendered a stretch after another is, bit for bit, the render of the whole range: the
// chains of clips with effects run on from stretch to stretch, those over a stretch's edge included, and
// a chain at rest after its clip stops as in the whole render.
TEST_F(ClipRange, RangeRenderedInStretchesIsTheWholeRender) {
  Session s = make_session();
  const TrackId id = fx_track(s);
  auto& clips = track_mut(s, id).active_mut()->clips.mut();
  const auto source = file_source(s, 160000, 40);
  for (const auto& [start, length, name, value] :
       std::vector<std::tuple<std::int64_t, std::int64_t, const char*, double>>{
           {60000, 20000, "eq.low_shelf_gain", 12.0},
           {65000, 70000, "comp.threshold", -30.0},
           {131000, 2000, "gain", -6.0},
           {140000, 9000, "comp.lookahead", 5.0}}) {
    clips.push_back(model::clip::Clip::audio(model::ClipId{s.alloc()}, "c", source, 100, start, length));
    s.edit.values[fmt::format("clip_fx.{}.{}", clips.back().id.value, name)] = value;
  }
  clips.back().gain_env = {{0, 0.0f}, {4000, -12.0f}};
  track_mut(s, id).active_mut()->sort();
  for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-3000, 150000}, {5000, 40000}, {60001, 200000}, {131072, 131073}, {7, 7}}) {
    const auto want = every_clip_over_the_range(s, id, start, end);
    const auto& playlist = track_mut(s, id).active()->clips.get();
    ClipRangeRender render(s, id, std::span(playlist), start, end);
    ASSERT_EQ(render.channels(), want.size());
    ASSERT_EQ(render.frames(), want[0].size());
    Channels piece;
    std::size_t at = 0;
    while (const std::size_t n = render.next(piece)) {
      ASSERT_EQ(piece.size(), want.size());
      for (std::size_t c = 0; c < want.size(); ++c)
        for (std::size_t j = 0; j < n; ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(piece[c][j]), std::bit_cast<std::uint32_t>(want[c][at + j]))
              << "range " << start << ".." << end << ", channel " << c << ", frame " << at + j;
      at += n;
    }
    EXPECT_EQ(at, want[0].size()) << "range " << start << ".." << end;
  }
}

// A track's clips heard a stretch after another are, bit for bit, the render of the whole range: clips
// overlapping three deep (added in the playlist's order), a long one under many short ones, a muted one,
// fades, gain, varispeed, clips before the range and past its end, whatever the stretches' length. With
// a clip with effects, each stretch is the track's render over it.
TEST_F(ClipRange, StretchesAreTheRenderOfTheirRange) {
  Session s = make_session();
  const auto shared = file_source(s, 60000, 11);
  const TrackId id = add_audio_track(s, K::Stereo, shared, 100, 3000);
  auto& clips = track_mut(s, id).active_mut()->clips.mut();
  auto add = [&](model::SourceId source, std::int64_t start, std::int64_t length, std::int64_t offset) {
    clips.push_back(model::clip::Clip::audio(model::ClipId{s.alloc()}, "c", source, offset, start, length));
    return clips.size() - 1;
  };
  add(shared, -5000, 2000, 0);    // over before any range starts
  add(shared, 1000, 40000, 500);  // under the short ones below
  for (std::int64_t at = 1500; at < 38000; at += 1777) add(shared, at, 1500 + at % 7, (at * 331) % 40000);
  add(file_source(s, 9000, 12), 9000, 8000, 0);  // a third layer
  clips[add(shared, 12000, 3000, 100)].muted = true;
  const std::size_t faded = add(shared, 20000, 5000, 3000);
  clips[faded].fade_in = {.len = 900, .shape = FadeShape::SCurve};
  clips[faded].gain_db = -3.5f;
  clips[add(shared, 26000, 4000, 9000)].set_stretch(0.81);
  add(add_source(s, noise(2, 5000, 13)), 30000, 4000, 100);
  add(shared, 45000, 30000, 0);  // past the end of the ranges
  track_mut(s, id).active_mut()->sort();
  const auto check = [&](std::int64_t start, std::int64_t end, std::size_t stretch, bool whole) {
    const auto want = render_clips(s, id, start, end);
    ClipStretches stretches(s, id);
    Channels piece;
    for (std::int64_t at = start; at < end; at += static_cast<std::int64_t>(stretch)) {
      const std::int64_t to = std::min(end, at + static_cast<std::int64_t>(stretch));
      stretches.render(at, to, piece);
      const auto part = whole ? Channels{} : render_clips(s, id, at, to);
      ASSERT_EQ(piece.size(), want.size());
      for (std::size_t c = 0; c < want.size(); ++c) {
        ASSERT_EQ(piece[c].size(), static_cast<std::size_t>(to - at));
        for (std::size_t j = 0; j < piece[c].size(); ++j) {
          const float expected = whole ? want[c][static_cast<std::size_t>(at - start) + j] : part[c][j];
          ASSERT_EQ(std::bit_cast<std::uint32_t>(piece[c][j]), std::bit_cast<std::uint32_t>(expected))
              << "range " << start << ".." << end << " in stretches of " << stretch << ", channel " << c
              << ", frame " << at - start + static_cast<std::int64_t>(j);
        }
      }
    }
  };
  for (const std::size_t stretch : {std::size_t{1000}, std::size_t{4096}, std::size_t{65536}})
    for (const auto& [start, end] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 50000}, {-3000, 41000}, {11000, 27001}})
      check(start, end, stretch, true);
  check(17000, 17100, 1, true);
  s.edit.values[fmt::format("clip_fx.{}.gain", clips[faded].id.value)] = -6.0;
  check(0, 50000, 4096, false);
}

// The equaliser and the compressor tell when silence would give silence: fresh ones, not after noise,
// again once what they were given has died away (the equaliser's states flush to zero, the compressor's
// look-ahead delay empties), and then silence in gives silence out.
TEST(ClipFxRest, AtRestFreshAndOnceTheirInputHasDiedAway) {
  auto eq = dsp::plugins::Eq::seven_band();
  eq.set_param("low_shelf_gain", 12.0f);
  eq.set_param("low_shelf_freq", 40.0f);
  eq.prepare(48000.0f, kChunk, 2);
  dsp::plugins::Compressor comp;
  comp.set_param("lookahead", 5.0f);
  comp.prepare(48000.0f, kChunk, 2);
  auto check = [](auto& fx, const char* name) {
    EXPECT_TRUE(fx.at_rest()) << name << " fresh";
    auto buf = noise(2, kChunk, 5);
    auto run = [&] {
      std::array<std::span<float>, 2> spans{buf[0], buf[1]};
      fx.process(dsp::Buffers(spans.data(), 2), kChunk);
    };
    run();
    EXPECT_FALSE(fx.at_rest()) << name << " after noise";
    int chunks = 0;
    for (; chunks < 2000 && !fx.at_rest(); ++chunks) {
      for (auto& c : buf) std::fill(c.begin(), c.end(), 0.0f);
      run();
    }
    EXPECT_TRUE(fx.at_rest()) << name << " still ringing after " << chunks << " chunks of silence";
    for (auto& c : buf) std::fill(c.begin(), c.end(), 0.0f);
    run();
    for (const auto& c : buf)
      for (float x : c) ASSERT_EQ(x, 0.0f) << name;
  };
  check(eq, "equaliser");
  check(comp, "compressor");
}

}  // namespace
}  // namespace halvorin::mix
