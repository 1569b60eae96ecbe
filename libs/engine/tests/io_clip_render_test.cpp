// The shared clip renders called directly: what they leave on the track and where they report onsets.

#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

TEST(IoClipRender, TransientsOfEmptyRangeCoverTheSessionAtSessionPositions) {
  auto s = Session::make("t", 48000);
  const auto a = add_track(s, "A");
  const auto source = quiet_then_loud(s, 48000, 24000);
  s.track_mut(a)->active_mut()->clips.mut().push_back(
      Clip::audio(s.new_clip_id(), "x", source, 0, 48000, 72000));
  const auto onsets = io::transients_in(s, a, 5, 5, 0.5f);
  ASSERT_FALSE(onsets.empty());
  EXPECT_NEAR(static_cast<double>(onsets.front()), 96000.0, 2048.0);
  // A range that starts later still reports session positions, not offsets into the rendering.
  const auto later = io::transients_in(s, a, 60000, 200000, 0.5f);
  ASSERT_FALSE(later.empty());
  EXPECT_NEAR(static_cast<double>(later.front()), 96000.0, 2048.0);
  EXPECT_TRUE(io::transients_in(s, TrackId{999}, 0, 0, 0.5f).empty());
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

}  // namespace
}  // namespace halvorin::engine
