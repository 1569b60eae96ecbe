/*
 * Pins down, mostly to the exact float, what the mixer produces for single clips, for per-clip
 * effect settings and for the metronome click. Each test builds a fresh session, adds sources,
 * tracks or settings to it, renders into plain float buffers and compares these with values worked
 * out in the test. Clip renders add to their target by default, so buffers start as zeros unless
 * the replacing mode is under test. The effect and click tests steer the code through string keys
 * in the session's `edit.values` and `edit.flags`, and some repeat the check through the full
 * render.
 */
#include "fixture.hpp"

#include <halvorin/mix/click.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/render.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>

namespace halvorin::mix {
namespace {

using namespace test;
using K = ChannelFormat::Kind;

// The order here is start, length, offset, while the factory takes offset, start, length; swapping
// them would still compile, as all are integers.
model::clip::Clip audio_clip(model::SourceId src, std::int64_t start, std::int64_t length,
                             std::int64_t offset = 0) {
  return model::clip::Clip::audio(model::ClipId{77}, "c", src, offset, start, length);
}

TEST(RenderClip, OverlapOffsetsAndChannelMapping) {
  Session s = make_session();
  const auto src = add_source(s, {{1, 2, 3, 4, 5, 6, 7, 8}, {-1, -2, -3, -4, -5, -6, -7, -8}});
  Channels one(1, std::vector<float>(4, 0.0f));
  // The clip covers frames 2 to 4 and the block ends after frame 3, so only the first two source
  // samples land.
  render_clip(s.pool, audio_clip(src, 2, 3), 0, 4, one);
  EXPECT_EQ(one[0], (std::vector<float>{0, 0, 1, 2})) << "stereo source on one channel plays its left";
  Channels four(4, std::vector<float>(4, 0.0f));
  // Frame 0 lies 2 samples into the clip, and the offset of 1 makes that source index 3, value 4.
  // The clip ends at frame 3, which stays silent although the source has more samples.
  render_clip(s.pool, audio_clip(src, -2, 5, 1), 0, 4, four);
  EXPECT_EQ(four[0], (std::vector<float>{4, 5, 6, 0})) << "ends with the clip";
  EXPECT_EQ(four[3], (std::vector<float>{-4, -5, -6, 0}));
  Channels outside(1, std::vector<float>(4, 0.0f));
  render_clip(s.pool, audio_clip(src, 10, 3), 0, 4, outside);
  // Both renders go into the same buffer, so a stray sample from either would show. Here the
  // offset of 100 lies far beyond the 8 source samples.
  render_clip(s.pool, audio_clip(src, 0, 4, 100), 0, 4, outside);
  EXPECT_EQ(outside[0], std::vector<float>(4, 0.0f)) << "outside the block, or past the source end";

  const auto mono = add_source(s, {{0.5f, 0.25f}});
  Channels six(6, std::vector<float>(2, 0.0f));
  render_clip(s.pool, audio_clip(mono, 0, 2), 0, 2, six);
  for (const auto& ch : six) EXPECT_EQ(ch, (std::vector<float>{0.5f, 0.25f}));
}

// Writing a clip over a block gives, bit for bit, what adding it into a cleared block gives, whatever the
// block held before: inside and outside the clip, across fades, gain, envelope and varispeed, past the
// source's end, a mono source on more channels, and negative zeros (which the addition makes positive).
TEST(RenderClip, WritingOverEqualsAddingIntoSilence) {
  Session s = make_session();
  std::vector<float> left(3000), right(3000);
  for (std::size_t j = 0; j < left.size(); ++j) {
    left[j] = j % 7 == 0 ? -0.0f : std::sin(static_cast<float>(j) * 0.05f) * 0.5f;
    right[j] = j % 5 == 0 ? -0.0f : std::cos(static_cast<float>(j) * 0.03f) * 0.25f;
  }
  const auto stereo = add_source(s, {left, right});
  const auto mono = add_source(s, {left});
  // Occupies frames 100 to 2599, so the blocks below meet its start (0 and 96), its end (1000 and
  // 2560) and nothing of it (5000).
  auto plain = audio_clip(stereo, 100, 2500, 40);
  auto shaped = plain;
  shaped.gain_db = -3.5f;
  shaped.fade_in = {700, model::clip::FadeShape::EqualPower};
  shaped.fade_out = {900, model::clip::FadeShape::Linear};
  shaped.gain_env = {{0, 0.0f}, {1200, -9.0f}};
  // At this stretch 4000 frames use about 2920 source samples, so the clip stays within the 3000
  // available.
  auto slow = audio_clip(stereo, 0, 4000);
  slow.stretch = 1.37;
  auto past = audio_clip(stereo, 0, 2000, 2500);  // runs off the source's end
  const auto on_more = audio_clip(mono, 300, 1000);
  for (const auto& [clip, channels] :
       {std::pair{plain, 2u}, {shaped, 2u}, {slow, 2u}, {past, 2u}, {on_more, 3u}}) {
    for (const std::int64_t block : {0, 96, 1000, 2560, 5000}) {
      constexpr std::size_t kFrames = 1024;
      Channels added(channels, std::vector<float>(kFrames, 0.0f));
      // NaN survives any addition, so a frame that was skipped, or added to instead of
      // overwritten, cannot match the other buffer.
      Channels written(channels, std::vector<float>(kFrames, std::numeric_limits<float>::quiet_NaN()));
      render_clip(s.pool, clip, block, kFrames, added);
      render_clip(s.pool, clip, block, kFrames, written, ClipWrite::Replace);
      // Bits are compared because `==` takes -0 and +0 as equal and would hide a sign difference.
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < kFrames; ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(written[c][j]), std::bit_cast<std::uint32_t>(added[c][j]))
              << "clip at " << clip.start << ", block at " << block << ", channel " << c << ", frame " << j;
    }
  }
}

TEST(RenderClip, VarispeedInterpolatesAndBadFactorsPlayAtOne) {
  Session s = make_session();
  const auto src = add_source(s, {{0, 1, 2, 3}});
  // A factor that is zero, negative, infinite or not a number must neither fail nor silence the
  // clip: it plays at its natural speed.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto clip = audio_clip(src, 0, 4);
    clip.stretch = bad;
    Channels out(1, std::vector<float>(4, 0.0f));
    render_clip(s.pool, clip, 0, 4, out);
    EXPECT_EQ(out[0], (std::vector<float>{0, 1, 2, 3})) << bad;
  }
  auto slow = audio_clip(src, 0, 8);
  // With factor 2, clip frame j reads source position j / 2. Frame 7 falls at 3.5, halfway between
  // the last sample, 3, and the silence after it, hence 1.5.
  slow.stretch = 2.0;
  Channels out(1, std::vector<float>(8, 0.0f));
  render_clip(s.pool, slow, 0, 8, out);
  EXPECT_EQ(out[0], (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 1.5f}));
}

// Every sample is scaled by the gain of its own offset, read where the gain changes (fades, an envelope's
// slope and a one-sample step) and multiplied plainly where it holds: the same bits whatever blocks the
// render is cut into, so nothing that moves a block edge or a clip start moves a gain step.
TEST(RenderClip, GainFollowsFadesAndEnvelopeStepsPerSample) {
  Session s = make_session();
  std::uint32_t state = 12345;
  // A fixed seed gives the same noise on every run. The top 24 bits fit a float exactly, and the
  // result lies in [-0.5, 0.5).
  auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  };
  std::vector<std::vector<float>> channels(2, std::vector<float>(5000));
  for (auto& ch : channels)
    for (auto& x : ch) x = noise();
  const auto src = add_source(s, channels);
  // Runs from 100 to 4099, so the 4200 rendered frames include 100 silent ones on either side.
  auto clip = audio_clip(src, 100, 4000, 30);
  clip.gain_db = 3.0f;
  // Holds level from 1500 to 1517, drops 12 dB within one sample, then holds again to 2600; the
  // rest are slopes. The points stay clear of the fade-out, which starts at offset 3100.
  clip.gain_env = {{0, 0.0f}, {1500, -3.0f}, {1517, -3.0f}, {1518, -15.0f}, {2600, -15.0f}, {3000, 2.0f}};
  clip.fade_in = {700, model::clip::FadeShape::Exponential};
  clip.fade_out = {900, model::clip::FadeShape::SCurve};
  constexpr std::int64_t kLength = 4200;
  // The whole length at once, then sizes that put block edges in different places: 37 leaves a
  // last block of 19 frames, and 1 makes every sample its own block.
  for (const std::int64_t block : {kLength, std::int64_t{512}, std::int64_t{37}, std::int64_t{1}}) {
    Channels out(2, std::vector<float>(kLength, 0.0f));
    Channels part(2);
    for (std::int64_t at = 0; at < kLength; at += block) {
      const auto n = static_cast<std::size_t>(std::min(block, kLength - at));
      // Needed on each pass, since the render adds to what the buffer holds.
      for (auto& ch : part) ch.assign(n, 0.0f);
      render_clip(s.pool, clip, at, n, part);
      for (std::size_t c = 0; c < 2; ++c) std::copy(part[c].begin(), part[c].end(), out[c].begin() + at);
    }
    for (std::size_t c = 0; c < 2; ++c)
      for (std::int64_t t = 0; t < kLength; ++t) {
        const std::int64_t offset = t - clip.start;
        // The leading `0.0f +` mirrors adding into a cleared buffer: a product of -0 becomes +0,
        // which the bit comparison would otherwise reject.
        const float want =
            offset < 0 || offset >= clip.length
                ? 0.0f
                : 0.0f + channels[c][static_cast<std::size_t>(offset + 30)] * clip.gain_at(offset);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[c][static_cast<std::size_t>(t)]),
                  std::bit_cast<std::uint32_t>(want))
            << "block " << block << " channel " << c << " sample " << t;
      }
  }
}

TEST(ClipFx, SettingsPrefixBypassAndGain) {
  Session s = make_session();
  auto& v = s.edit.values;
  // `clip_fx.1` is also the beginning of `clip_fx.17`, so a lookup by prefix has to include the
  // dot after the id.
  v["clip_fx.17.gain"] = -12.0;
  v["clip_fx.1.gain"] = -6.0;
  v["clip_fx.1.foo"] = 3.0;
  const auto params = clip_fx_params(s, model::ClipId{1});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, (ClipFxParams{{"foo", 3.0f}, {"gain", -6.0f}})) << "clip 17's keys are not clip 1's";
  EXPECT_FALSE(clip_fx_params(s, model::ClipId{2}).has_value());
  // Bypassing hides the settings while their values stay in the session, and it affects this clip
  // alone.
  s.edit.flags.insert("clip_fx.bypass.1");
  EXPECT_FALSE(clip_fx_params(s, model::ClipId{1}).has_value());
  EXPECT_FALSE(has_clip_fx(s, model::ClipId{1}));
  EXPECT_TRUE(has_clip_fx(s, model::ClipId{17}));

  ClipFx fx;
  fx.channels = 2;
  fx.configure(ClipFxParams{{"gain", -6.0f}});
  EXPECT_FALSE(fx.eq);
  EXPECT_FALSE(fx.comp);
  Channels buf(2, std::vector<float>(4, 1.0f));
  // Only 3 of the 4 frames are processed, so the last keeps its 1.0.
  fx.apply(buf, 3);
  EXPECT_EQ(buf[0], (std::vector<float>{std::pow(10.0f, -6.0f / 20.0f), std::pow(10.0f, -6.0f / 20.0f),
                                        std::pow(10.0f, -6.0f / 20.0f), 1.0f}));
  // Each call replaces the whole configuration: the earlier -6 dB gain is gone because this set
  // doesn't name it.
  fx.configure(ClipFxParams{{"eq.no_such_param", 1.0f}});
  EXPECT_TRUE(fx.eq) << "an unknown equaliser parameter still creates the equaliser";
  EXPECT_EQ(fx.gain_db, 0.0f);
  fx.configure(ClipFxParams{});
  EXPECT_FALSE(fx.eq);
}

TEST(ClipFx, TrackRenderAndMixAgreeOnClipGain) {
  Session s = make_session();
  const auto sig = ramp(100);
  const auto id = add_audio_track(s, K::Stereo, add_source(s, {sig, sig}), 0, 100);
  const auto clip_id = s.track(id)->clips().front().id;
  s.edit.values["clip_fx." + std::to_string(clip_id.value) + ".gain"] = -6.0;
  const float g = std::pow(10.0f, -6.0f / 20.0f);
  const auto raw = render_clips(s, id, 0, 100);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0][40], sig[40] * g);
  // Frame 40 falls in the second block of 32, and the mix must match the track render exactly,
  // with no further gain on the way.
  EXPECT_EQ(render_range(s, 0, 100, 32)[1][40], sig[40] * g);
  s.edit.flags.insert("clip_fx.bypass." + std::to_string(clip_id.value));
  EXPECT_EQ(render_clips(s, id, 0, 100)[0][40], sig[40]) << "bypassed: dry";
  EXPECT_TRUE(render_clips(s, model::TrackId{999}, 0, 100).empty());
  // The last two arguments are start and end; a reversed range still returns the channels, each of
  // them empty.
  EXPECT_EQ(render_clips(s, id, 50, 10)[0].size(), 0u);
}

TEST(Click, BeatsAccentsAndLevels) {
  Session s = make_session();
  Channels out(2, std::vector<float>(48000 * 2, 0.0f));
  click::render(s, 0, out[0].size(), out);
  const float amp = std::pow(10.0f, -6.0f / 20.0f);
  // The comparisons are exact, so the rounding matters: sine and decay are computed in double,
  // each rounded to float, and only then multiplied in this grouping. The decay spans 1440
  // samples, which is 30 ms at 48 kHz.
  auto expected = [&](double hz, double vel, std::size_t k) {
    const float sn =
        static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / 48000.0));
    const float env = static_cast<float>(std::exp(-6.0 * static_cast<double>(k) / 1440.0));
    return sn * env * (static_cast<float>(vel / 127.0) * amp);
  };
  // 15 and 3 semitones above 440 Hz, about 1046.5 and 523.3 Hz, so the accent sounds an octave
  // higher.
  const double accent = 440.0 * std::pow(2.0, 15.0 / 12.0), normal = 440.0 * std::pow(2.0, 3.0 / 12.0);
  EXPECT_EQ(out[0][10], expected(accent, 127, 10));
  EXPECT_EQ(out[1][24010], expected(normal, 100, 10));
  // Beats are 24000 samples apart, so this is 5 samples into the fourth beat.
  EXPECT_EQ(out[0][72005], expected(normal, 100, 5));
  EXPECT_EQ(out[0][1440], 0.0f) << "a click lasts 30 ms";
  EXPECT_EQ(out[0][23999], 0.0f) << "no stray click before a beat";

  // A block 10 ms after the beat still holds the end of its click.
  Channels late(1, std::vector<float>(100, 0.0f));
  click::render(s, 480, 100, late);
  EXPECT_EQ(late[0][0], expected(accent, 127, 480));

  // Both settings are out of range and get limited: the volume to 12 dB, the velocity to 1, as the
  // expected level below shows.
  s.edit.values["click.volume_db"] = 40.0;
  s.edit.values["click.accent_velocity"] = 0.0;
  Channels loud(1, std::vector<float>(16, 0.0f));
  click::render(s, 0, 16, loud);
  const float loud_amp = (1.0f / 127.0f) * std::pow(10.0f, 12.0f / 20.0f);
  EXPECT_EQ(loud[0][3], static_cast<float>(std::sin(2.0 * std::numbers::pi * accent * 3.0 / 48000.0)) *
                            static_cast<float>(std::exp(-6.0 * 3.0 / 1440.0)) * loud_amp);
  // An empty channel list must be accepted.
  click::render(s, 0, 16, {});
}

TEST(Click, SixEightAccentsOnlyTheBar) {
  Session s = make_session();
  s.tempo.meters = {time::MeterEvent{0, 6, 8}};
  Channels out(1, std::vector<float>(48000 * 3, 0.0f));
  click::render(s, 0, out[0].size(), out);
  // An eighth at 120 bpm is 12000 samples; bars of six eighths, accents every 72000.
  EXPECT_NE(out[0][12001], 0.0f);
  EXPECT_GT(std::fabs(out[0][72002]), std::fabs(out[0][60002]) * 1.0f) << "the bar's first eighth is louder";
  EXPECT_EQ(out[0][6000], 0.0f);
}

TEST(Click, OnlyWhenTheEngineAsks) {
  Session s = make_session();
  // The session's own click setting isn't enough for a range render; the engine's `click` has to
  // be on as well.
  s.edit.click = true;
  EXPECT_EQ(render_range(s, 0, 100, 64)[0], std::vector<float>(100, 0.0f)) << "offline renders have no click";
  auto engine = MixEngine::make(48000.0f, 64);
  engine.click = true;
  Channels out(2, std::vector<float>(64, 0.0f));
  engine.render(s, 0, 64, out);
  EXPECT_NE(out[0][5], 0.0f);
  s.edit.flags.insert("click.only_during_record");
  engine.render(s, 0, 64, out);
  // The same buffer held a click before this render, so silence here also shows that the engine
  // overwrites its output.
  EXPECT_EQ(out[0][5], 0.0f);
}

}  // namespace
}  // namespace halvorin::mix
