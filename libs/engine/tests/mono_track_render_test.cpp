// A mono track plays from the middle at its own level: a mono Instrument track averages its instrument's
// two outputs into its one channel and is panned like any mono track, and committing a mono track gives
// back the strip's level, the pan law's centre gain undone exactly.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/mix/render.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using testing::run;

TEST(MonoTrackRender, InstrumentPlaysCentred) {
  Engine e;
  run(e, "track.new",
      Value{{"format", "mono"}, {"kind", "instrument"}, {"name", "I"}, {"instrument", "subtractive_synth"}});
  const auto clip = run(e, "midi.new_clip", Value{{"track", "I"}, {"start", 0}, {"end", 48000}})["clip"];
  run(e, "event.midi_note",
      Value{{"clip", clip}, {"pitch", 60}, {"start_ticks", 0}, {"length_ticks", 960}, {"velocity", 100}});
  const auto out = mix::render_range(e.session(), 0, 48000, 512);
  ASSERT_GE(out.size(), 2u);
  float peak = 0.0f;
  for (std::size_t i = 0; i < out[0].size(); ++i) {
    ASSERT_EQ(out[0][i], out[1][i]) << "sample " << i;
    peak = std::max(peak, std::fabs(out[0][i]));
  }
  EXPECT_GT(peak, 0.01f);

  // Before its fader the track is one channel at the instrument's own level: centred, its left output
  // divided by the centre gain gives that channel back.
  const auto track = e.session().track_by_name("I")->id;
  const auto alone = mix::render_track_pre_fader(e.session(), track, 0, 48000);
  ASSERT_EQ(alone.size(), 1u);
  const float centre = out[0][4800] / alone[0][4800];
  EXPECT_NEAR(20.0f * std::log10(centre), -3.0f, 1e-4f);
}

TEST(MonoTrackRender, CommitKeepsTheLevel) {
  Engine e;
  run(e, "track.new", Value{{"format", "mono"}, {"kind", "audio"}, {"name", "M"}});
  auto& s = e.session_mut();
  const auto track = s.track_by_name("M")->id;
  const auto source =
      io::add_source(s, "half", audio_io::AudioBuffer{{std::vector<float>(4800, 0.5f)}, s.sample_rate},
                     std::nullopt, audio_io::FileFormat::Wav);
  s.track_mut(track)->active_mut()->clips.mut().push_back(
      model::clip::Clip::audio(s.new_clip_id(), "half", source, 0, 0, 4800));
  const auto alone = mix::render_track_pre_fader(e.session(), track, 0, 4800);
  ASSERT_EQ(alone.size(), 1u);
  for (const std::size_t i : {0u, 2400u, 4799u}) EXPECT_NEAR(alone[0][i], 0.5f, 1e-7f) << i;
}

}  // namespace
}  // namespace halvorin::engine
