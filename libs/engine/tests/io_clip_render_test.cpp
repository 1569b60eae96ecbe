// The shared clip renders called directly: what they leave on the track and where they report onsets.

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/dsp/silence.hpp>
#include <halvorin/dsp/transient.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "io_support.hpp"
#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using namespace testing;

// A mono source of `quiet` silent frames followed by `loud` frames of a half-scale square wave.
model::SourceId quiet_then_loud(Session& s, std::size_t quiet, std::size_t loud) {
  std::vector<float> samples(quiet + loud, 0.0f);
  for (std::size_t i = quiet; i < samples.size(); ++i) samples[i] = (i % 2) ? 0.5f : -0.5f;
  return io::add_source(s, "src", audio_io::AudioBuffer{{samples}, s.sample_rate}, std::nullopt,
                        audio_io::FileFormat::Wav);
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const Session& s, TrackId t) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& c : s.track(t)->clips()) out.emplace_back(c.start, c.length);
  return out;
}

TEST(IoClipRender, StripSilenceOnSilentTrackDropsOnlyWholeClips) {
  auto s = Session::make("t", 48000);
  const auto a = add_track(s, "A");
  const auto source = quiet_then_loud(s, 96000, 0);
  auto& pl = *s.track_mut(a)->active_mut();
  pl.clips.mut().push_back(Clip::audio(s.new_clip_id(), "x", source, 0, 0, 48000));
  pl.clips.mut().push_back(Clip::audio(s.new_clip_id(), "y", source, 0, 96000, 48000));
  // The first clip is cut at the range start; only its silent part inside the range goes.
  EXPECT_EQ(io::strip_silence(s, a, 24000, 10'000'000, -48.0f, 0, 0, 0), 0u);
  EXPECT_EQ(spans(s, a), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 24000}}));
  EXPECT_EQ(io::strip_silence(s, TrackId{999}, 0, 48000, -48.0f, 0, 0, 0), 0u);
}

TEST(IoClipRender, StripSilenceKeepsEveryBurstOfBackToBackClips) {
  auto s = Session::make("t", 48000);
  const auto a = add_track(s, "A");
  // Bursts of 40 frames every 100; three clips of 250 frames of it, back to back.
  std::vector<float> samples(250, 0.0f);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = i % 100 < 40 ? ((i % 2) ? 0.5f : -0.5f) : 0.0f;
  const auto source = io::add_source(s, "comb", audio_io::AudioBuffer{{samples}, s.sample_rate}, std::nullopt,
                                     audio_io::FileFormat::Wav);
  auto& pl = *s.track_mut(a)->active_mut();
  for (std::int64_t start : {0, 250, 500})
    pl.clips.mut().push_back(Clip::audio(s.new_clip_id(), "x", source, 0, start, 250));
  EXPECT_EQ(io::strip_silence(s, a, 0, 750, -48.0f, 1, 0, 0), 9u);
  std::vector<std::pair<std::int64_t, std::int64_t>> bursts;
  for (std::int64_t start : {0, 100, 200, 250, 350, 450, 500, 600, 700}) bursts.emplace_back(start, 40);
  EXPECT_EQ(spans(s, a), bursts);
}

TEST(IoClipRender, TransientsOfEmptyRangeCoverTheSessionAtSessionPositions) {
  auto s = Session::make("t", 48000);
  const auto a = add_track(s, "A");
  const auto source = quiet_then_loud(s, 48000, 24000);
  s.track_mut(a)->active_mut()->clips.mut().push_back(
      Clip::audio(s.new_clip_id(), "x", source, 0, 48000, 72000));
  const auto onsets = *io::transients_in(s, a, 5, 5, 0.5f);
  ASSERT_FALSE(onsets.empty());
  EXPECT_NEAR(static_cast<double>(onsets.front()), 96000.0, 2048.0);
  // A range that starts later still reports session positions, not offsets into the rendering.
  const auto later = *io::transients_in(s, a, 60000, 200000, 0.5f);
  ASSERT_FALSE(later.empty());
  EXPECT_NEAR(static_cast<double>(later.front()), 96000.0, 2048.0);
  EXPECT_TRUE(io::transients_in(s, TrackId{999}, 0, 0, 0.5f)->empty());
}

// A range of millions of frames is listened to a stretch at a time: the onsets are those of the whole
// render, wherever a stretch ends. Bursts of noise cut by silence, clips with gain, fades, an envelope and
// another speed, one over each of the first stretch ends.
TEST(IoClipRender, TransientsAndSilencesOfMillionsOfFramesAreThoseOfTheWholeRender) {
  auto s = Session::make("t", 48000);
  const auto a = add_track(s, "A");
  auto bursts = noise(2, 96'000, 7);
  for (auto& channel : bursts.channels)
    for (std::size_t i = 0; i < channel.size(); ++i)
      if (i % 12'000 >= 2'000 + i / 12'000 * 300) channel[i] = 0.0f;
  const auto source = io::add_source(s, "bursts", bursts, std::nullopt, audio_io::FileFormat::Wav);
  auto& clips = s.track_mut(a)->active_mut()->clips.mut();
  std::int64_t at = 0;
  for (int i = 0; i < 100; ++i) {
    Clip c = Clip::audio(s.new_clip_id(), "x", source, 311 * (i % 9), at, 90'001 - 7 * i);
    if (i % 5 == 1) c.gain_db = -9.0f;
    if (i % 7 == 2) c.fade_in = {4'000, model::clip::FadeShape::Linear};
    if (i % 11 == 3) c.gain_env = {{0, 0.0f}, {50'000, -20.0f}};
    if (i % 13 == 4) c.set_stretch(1.3);
    at = c.end();
    clips.push_back(std::move(c));
  }
  ASSERT_GT(at, 2 * (std::int64_t{1} << 22));
  const auto [lo, hi] = io::bounded_to_track(s, a, 0, at);
  std::vector<std::int64_t> whole;
  for (auto frame : dsp::offline::detect_transients(mix::render_clips(s, a, lo, hi), 48000.0f, 0.6f))
    whole.push_back(lo + static_cast<std::int64_t>(frame));
  ASSERT_GT(whole.size(), 300u);
  EXPECT_EQ(*io::transients_in(s, a, 0, at, 0.6f), whole);

  // Strip silence listens a stretch at a time too: what it keeps is exactly the audible ranges of the whole
  // render.
  const auto ranges = dsp::offline::non_silent_ranges(mix::render_clips(s, a, lo, hi), -30.0f, 100, 0, 0);
  ASSERT_GT(ranges.size(), 300u);
  auto stripped = s;
  EXPECT_EQ(*io::strip_silence(stripped, a, 0, at, -30.0f, 100, 0, 0), ranges.size());
  std::vector<dsp::offline::FrameRange> kept;
  for (const auto& c : stripped.track(a)->active()->clips.get()) {
    const auto start = static_cast<std::uint64_t>(c.start - lo),
               end = static_cast<std::uint64_t>(c.end() - lo);
    if (!kept.empty() && kept.back().end == start)
      kept.back().end = end;
    else
      kept.push_back({start, end});
  }
  EXPECT_EQ(kept, ranges);
}

TEST(IoClipRender, WrongKindsAndEmptyRangesChangeNothing) {
  auto s = Session::make("t", 48000);
  const auto audio = add_track(s, "A");
  add_clip(s, audio, "x", 0, 48000);
  const auto aux = add_track(s, "X", TrackKind::Aux);
  const auto midi = add_track(s, "M", TrackKind::Midi);
  Engine e(s);
  const auto revision = e.revision();
  EXPECT_EQ(io::consolidate(e, aux, 0, 48000), false);
  EXPECT_EQ(io::consolidate(e, midi, 0, 48000), false);
  EXPECT_EQ(io::consolidate(e, audio, 200000, 300000), false);  // past the track's material and tail
  EXPECT_EQ(io::commit_track(e, midi).value(), std::nullopt);
  EXPECT_EQ(io::commit_track(e, aux).value(), std::nullopt);  // no clips
  EXPECT_EQ(io::render_clip_gain(e, ClipId{999}), false);
  EXPECT_EQ(e.revision(), revision);
}

// Every command that renders a track's clips into new audio, files or notes refuses a range longer than one
// render holds, instead of working on a copy the renderer cut short: one message, the session and the
// clipboard as they were, no file written. The clip is long but its source is short: the limit is on the
// rendered range.
TEST(IoClipRender, RangesBeyondOneRenderAreRefusedAndChangeNothing) {
  TempDir dir;
  auto s = Session::make("t", 48000);
  const auto track = add_track(s, "Long");
  const auto source = quiet_then_loud(s, 0, 100);
  const auto clip = s.new_clip_id();
  constexpr std::int64_t kLength = 300'000'000;  // 1 h 44 min: over the stereo limit of 268435456 frames
  s.track_mut(track)->active_mut()->clips.mut().push_back(Clip::audio(clip, "Take", source, 0, 0, kLength));
  Engine e(std::move(s));

  auto over = [](std::string_view what, std::int64_t frames) {
    return fmt::format("{} of {} frames x 2 channels exceeds the renderer's limit of 268435456 frames", what,
                       frames);
  };
  const auto t = track.value;
  const auto c = clip.value;
  const std::string clips = fmt::format(R"("clips": [{}])", c);
  const std::string tracks = fmt::format(R"("tracks": [{}])", t);
  const std::string range = fmt::format(R"("start": 0, "end": {})", kLength);
  const std::string out = (dir / "out").string();
  struct Case {
    std::string_view id;
    std::string params;
    std::string error;
  };
  const Case cases[] = {
      {"edit.consolidate", fmt::format("{{{}, {}}}", tracks, range), over("track `Long`: render", kLength)},
      {"options.prepare_dpe_tracks", fmt::format("{{{}}}", tracks), over("track `Long`: render", kLength)},
      {"edit.strip_silence", fmt::format("{{{}, {}}}", tracks, range), over("track `Long`: render", kLength)},
      {"edit.copy_audio_as_midi", fmt::format("{{{}, {}}}", tracks, range),
       over("track `Long`: render", kLength)},
      {"track.commit", fmt::format("{{{}}}", tracks), over("track `Long`: render", kLength + 96000)},
      {"clip.gain_render", fmt::format("{{{}}}", clips), over("clip `Take`: render", kLength)},
      {"clip.effects_render", fmt::format("{{{}}}", clips), over("clip `Take`: render", kLength)},
      {"duzuzevavu.process", fmt::format(R"({{"process": "gain", "params": {{"db": 12}}, {}}})", clips),
       over("clip `Take`: render", kLength)},
      {"file.export_clips", fmt::format(R"({{"dir": "{}", {}}})", out, clips),
       over("clip `Take`: render", kLength)},
      {"file.bounce_mix", fmt::format(R"({{"path": "{}/mix.wav", {}}})", out, range),
       "bad parameters for `file.bounce_mix`: " + over("bounce", kLength)},
      {"file.bounce_stems", fmt::format(R"({{"dir": "{}", {}}})", out, range),
       "bad parameters for `file.bounce_stems`: " + over("stem bounce", kLength)},
  };
  for (const auto& k : cases) {
    const auto before = e.snapshot();
    auto r = e.execute(k.id, json::Value::parse(k.params));
    ASSERT_FALSE(r.has_value()) << k.id;
    EXPECT_EQ(r.error().text(), k.error) << k.id;
    EXPECT_EQ(e.snapshot(), before) << k.id;
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(e.clipboard().clips.empty());

  // Called directly on a session, the silence strip leaves it as it was too.
  auto direct = *e.snapshot();
  auto refused = io::strip_silence(direct, track, 0, kLength, -48.0f, 0, 0, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(spans(direct, track), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, kLength}}));
}

}  // namespace
}  // namespace halvorin::engine
