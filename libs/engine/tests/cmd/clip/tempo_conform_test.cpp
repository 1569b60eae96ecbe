// Conforming audio clips to the session tempo.

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

// Conforms audio clips to the session tempo and checks the stretch, length and fades that result.
// The stretch is the source bpm divided by the tempo at the clip's start. The first conform stores
// the source bpm and the unstretched length in the edit values; later ones work from that length,
// so repeated calls do not compound. The steps share one Engine and depend on their order.
TEST(ClipMoreCommands, ConformFollowsTempo) {
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto keys = add_track(s, "K", TrackKind::Midi);
  const auto a = add_clip(s, track, "a", 0, 96000);
  s.find_clip_mut(a)->fade_out.len = 90000;
  const auto locked = add_clip(s, track, "l", 200000, 1000);
  s.find_clip_mut(locked)->edit_locked = true;
  const auto m = s.new_clip_id();
  s.track_mut(keys)->active_mut()->clips.mut().push_back(Clip::midi(m, "m", 0, 1000, {}));
  Engine e(std::move(s));
  const auto all = Value{{"clips", ids({a, locked, m})}};

  // With no source bpm given or stored, the current 120 is taken, so the stretch is 1. The locked
  // clip and the MIDI clip are left out of the reply.
  EXPECT_EQ(
      *e.execute("clip.conform_to_tempo", all),
      parse(fmt::format(R"({{"clips": [{{"clip": {}, "source_bpm": 120.0, "bpm": 120.0, "stretch": 1.0}}]}})",
                        a.get())));
  EXPECT_EQ(e.session().edit.values.at(fmt::format("clip.bpm.{}", a.get())), 120.0);
  EXPECT_EQ(e.session().edit.values.at(fmt::format("clip.len0.{}", a.get())), 96000.0);
  EXPECT_EQ(find(e, a)->length, 96000);

  e.session_mut().tempo.tempos[0].bpm = 60.0;
  auto r = e.execute("clip.conform_to_tempo", all);
  ASSERT_TRUE(r);
  // 120 / 60 gives 2, so 96000 samples become 192000. The fade still fits and is not scaled.
  EXPECT_EQ((*r)["clips"][0]["stretch"], 2.0);
  EXPECT_EQ(find(e, a)->length, 192000);
  EXPECT_EQ(find(e, a)->stretch, 2.0);
  EXPECT_EQ(find(e, a)->fade_out.len, 90000);

  e.session_mut().tempo.tempos[0].bpm = 20.0;
  r = e.execute("clip.conform_to_tempo", Value{{"clips", ids({a})}, {"source_bpm", 1000}});
  ASSERT_TRUE(r);
  // 1000 / 20 would be 50, but the stretch is held at 20, applied to the stored 96000.
  EXPECT_EQ((*r)["clips"][0]["stretch"], 20.0);
  EXPECT_EQ(find(e, a)->length, 96000 * 20);
  // A shorter clip takes its fades along.
  ASSERT_TRUE(e.execute("clip.conform_to_tempo", Value{{"clips", ids({a})}, {"source_bpm", 5}}));
  // 5 / 20 gives 0.25, so the length is 24000 and the 90000-sample fade is cut to fit.
  EXPECT_EQ(find(e, a)->length, 24000);
  EXPECT_EQ(find(e, a)->fade_out.len, 24000);
  EXPECT_EQ(error_text(e, "clip.conform_to_tempo", Value{{"clips", ids({a})}, {"source_bpm", 4}}),
            "bad parameters for `clip.conform_to_tempo`: source_bpm must be 5..1000");
}

TEST(ClipMoreCommands, ConformReadsTempoAtTheClip) {
  // 120 bpm to tick 3840 (one 4/4 bar: 96000 samples), then 60 bpm.
  Session s = Session::make("t", 48000);
  ASSERT_TRUE(s.tempo.set_tempo(3840, 60.0));
  const auto track = add_track(s, "A");
  const auto early = add_clip(s, track, "e", 0, 1000);
  const auto late = add_clip(s, track, "l", 96000, 1000);
  Engine e(std::move(s));
  // The second clip starts exactly on the tempo change and reads the new tempo: 90 / 60 gives 1.5,
  // so 1000 samples become 1500.
  auto r = e.execute("clip.conform_to_tempo", Value{{"clips", ids({early, late})}, {"source_bpm", 90}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["clips"][0]["bpm"], 120.0);
  EXPECT_EQ((*r)["clips"][1]["bpm"], 60.0);
  EXPECT_EQ(find(e, late)->length, 1500);
}

}  // namespace
}  // namespace halvorin::engine
