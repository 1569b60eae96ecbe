// Tracks imported from a session at another rate arrive with their audio converted to this session's rate;
// their clips must land where they were in time and keep their whole length, fades and envelope.

#include <halvorin/engine/engine.hpp>

#include <gtest/gtest.h>

#include "io_support.hpp"
#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using model::clip::FadeShape;
using testing::run;

TEST(ImportSessionRate, ClipsAreScaledToThisSessionsRate) {
  testing::TempDir dir;
  testing::write_bytes(dir / "tone.wav", testing::wav_bytes(testing::sine(1, 88200, 44100, 220.0)));
  Engine other;
  run(other, "session.new", Value{{"sample_rate", 44100}});
  run(other, "file.import_audio", Value{{"path", (dir / "tone.wav").string()}});
  {
    auto& s = other.session_mut();
    for (auto& t : s.tracks) {
      if (t->clips().empty()) continue;
      auto& clips = t.mut().active_mut()->clips.mut();
      auto& c = clips.front();
      c.start = 44100;
      c.length = 22050;
      c.content.audio()->offset = 4410;
      c.fade_in = {4410, FadeShape::Linear};
      c.fade_out = {2205, FadeShape::SCurve};
      c.gain_env = {{0, -6.0f}, {22050, 0.0f}};
      // A second clip meeting the first keeps meeting it.
      auto next = c;
      next.id = s.new_clip_id();
      next.start = 66150;
      next.length = 441;
      clips.push_back(next);
      break;
    }
  }
  run(other, "session.save_as", Value{{"path", (dir / "other.json").string()}});

  Engine e;
  ASSERT_EQ(e.session().sample_rate, 48000u);
  run(e, "file.import_session_data", Value{{"path", (dir / "other.json").string()}});
  const model::clip::Clip* c = nullptr;
  const model::clip::Clip* next = nullptr;
  for (const auto& t : e.session().tracks)
    if (t->clips().size() == 2) {
      c = &t->clips()[0];
      next = &t->clips()[1];
    }
  ASSERT_TRUE(c != nullptr && next != nullptr);
  EXPECT_EQ(c->start, 48000);
  EXPECT_EQ(c->length, 24000);
  EXPECT_EQ(c->content.audio()->offset, 4800);
  EXPECT_EQ(c->fade_in.len, 4800);
  EXPECT_EQ(c->fade_out.len, 2400);
  EXPECT_EQ(c->gain_env, (std::vector<std::pair<std::int64_t, float>>{{0, -6.0f}, {24000, 0.0f}}));
  EXPECT_EQ(next->start, c->end());
  EXPECT_EQ(next->length, 480);
  const auto* source = e.session().source(c->content.audio()->source);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->frames, 96000u);
}

}  // namespace
}  // namespace halvorin::engine
