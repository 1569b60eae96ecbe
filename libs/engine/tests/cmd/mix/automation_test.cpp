// Sends, automation lanes and the conversion between volume automation and clip gain, run through the
// engine on small sessions.

#include "test_support.hpp"

#include <halvorin/model/automation.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::automation::AutomationLane;
using model::automation::AutomationPoint;
using model::automation::AutoParam;
using Points = std::vector<AutomationPoint>;

// Each test starts from a fresh engine with two tracks, sends commands as an id plus JSON
// parameters, and checks both the JSON answer and the session left behind. The tracks are added to
// a local Session, which is then moved into the engine, so the ids are kept as members and the
// tracks are looked up again for each check. State a command would not produce is written straight
// into the session through the mutable accessors before the command runs. The later tests add one
// clip to track a and move level back and forth between its gain and the volume lane.
struct Fixture {
  Engine engine;
  TrackId a, b;
  Fixture() {
    Session s;
    a = add_track(s, "A");
    b = add_track(s, "B");
    engine.replace_session(std::move(s));
  }
  const model::track::Track& track(TrackId t) const { return *engine.session().track(t); }
  model::track::Track& track_mut(TrackId t) { return *engine.session_mut().track_mut(t); }
  // Returns a copy. A track without the lane and a lane without points both come back empty, so
  // tests that care about the difference look at the lane pointer itself.
  Points points(TrackId t, const AutoParam& p) const {
    const auto* lane = track(t).lane(p);
    return lane ? lane->points : Points{};
  }
  Value run(std::string_view id, const Value& params) { return testing::run(engine, id, params); }
};

TEST(MixSends, AssignRetargetAndLevels) {
  Fixture f;
  // With no slot given and no bus called "Reverb" yet, the command makes the bus and takes the
  // first free slot, 0. The new send starts at -144 dB, after the fader, following the main pan.
  const auto first = f.run("mix.send", Value{{"track", f.a.value}, {"bus", "Reverb"}});
  ASSERT_EQ(f.engine.session().busses.size(), 1u);
  const auto bus = f.engine.session().busses[0].id;
  EXPECT_EQ(first, (Value{{"slot", 0}, {"bus", bus.value}}));
  const auto& s0 = *f.track(f.a).mixer.sends[0];
  EXPECT_EQ(s0.level_db, -144.0f);
  EXPECT_TRUE(s0.follow_main_pan);
  EXPECT_FALSE(s0.pre_fader);
  EXPECT_EQ(s0.target, model::mixer::Route::bus(bus));

  // Pan is set by hand to show that assigning an occupied slot again keeps the fields the command
  // does not mention. "reverb" finds the existing bus whatever its case, so the bus count stays at
  // 1, and slot "a" is slot 0.
  f.track_mut(f.a).mixer.sends[0]->pan = 0.5f;
  f.run("mix.send", Value{{"track", f.a.value}, {"bus", "reverb"}, {"slot", "a"}, {"level_db", -6}});
  EXPECT_EQ(f.track(f.a).mixer.sends[0]->level_db, -6.0f);
  EXPECT_EQ(f.track(f.a).mixer.sends[0]->pan, 0.5f);
  EXPECT_EQ(f.engine.session().busses.size(), 1u);
  // Pointing slot 0 at a new bus keeps its level of -6 dB; just the target and the pre-fader
  // switch change.
  const auto other =
      f.run("mix.send", Value{{"track", f.a.value}, {"bus", "Delay"}, {"slot", 0}, {"pre_fader", true}});
  EXPECT_EQ(f.track(f.a).mixer.sends[0]->level_db, -6.0f);
  EXPECT_TRUE(f.track(f.a).mixer.sends[0]->pre_fader);
  EXPECT_EQ(f.track(f.a).mixer.sends[0]->target,
            model::mixer::Route::bus(model::BusId{other["bus"].get<std::uint64_t>()}));
  // A level of 40 dB is limited to 12.
  f.run("mix.send", Value{{"track", f.a.value}, {"bus", "Delay"}, {"slot", 1}, {"level_db", 40}});
  EXPECT_EQ(f.track(f.a).mixer.sends[1]->level_db, 12.0f);

  // Slot "b" is slot 1. Pan 5 is limited to 1, and the text given as `db` is no error: the level
  // simply stays at 12.
  EXPECT_EQ(f.run("mix.send_level",
                  Value{{"track", f.a.value}, {"slot", "b"}, {"pan", 5}, {"mute", true}, {"db", "x"}}),
            (Value{{"send",
                    {{"target", {{"Bus", other["bus"]}}},
                     {"level_db", 12.0f},
                     {"pan", 1.0f},
                     {"mute", true},
                     {"pre_fader", false},
                     {"follow_main_pan", true},
                     {"surround", nullptr}}}}));
  // Removing a send empties its slot but leaves the bus in the session, so both busses remain.
  f.run("mix.send_remove", Value{{"track", f.a.value}, {"slot", 1}});
  EXPECT_FALSE(f.track(f.a).mixer.sends[1].has_value());
  EXPECT_EQ(f.engine.session().busses.size(), 2u);

  // All ten slots of track b are filled so that a send without a slot has nowhere to go.
  for (std::size_t i = 0; i < 10; ++i) f.track_mut(f.b).mixer.sends[i] = model::mixer::SendSlot{};
  // The second row has both a wrong bus type and a full track, and the bus is what gets reported,
  // so that check comes first.
  const std::vector<std::tuple<std::string_view, Value, std::string>> errors{
      {"mix.send", {{"track", f.b.value}, {"bus", "Fresh"}}, "all send slots are in use"},
      {"mix.send", {{"track", f.b.value}, {"bus", 3}}, "`bus` required"},
      {"mix.send_level", {{"track", f.a.value}, {"slot", 1}}, "empty send slot"},
      {"mix.send_level", {{"track", f.a.value}}, "`slot` must be 0..9 or a..j"},
      {"mix.send_remove", {{"track", f.a.value}, {"slot", "z"}}, "`slot` must be 0..9 or a..j"},
  };
  for (const auto& [id, params, message] : errors)
    EXPECT_EQ(error_text(f.engine, id, params), fmt::format("bad parameters for `{}`: {}", id, message));
  // The refused send named a bus that did not exist. It must not stay behind, or a failed command
  // would have changed the session.
  EXPECT_EQ(f.engine.session().bus_by_name("Fresh"), nullptr);
}

TEST(MixSends, CopyVolumeAutomationToSend) {
  Fixture f;
  f.track_mut(f.a).mixer.volume_db = -3.0f;
  f.track_mut(f.b).lane_mut(AutoParam::volume()).points = {{0, -10.0f}, {100, 2.0f}};
  // Position 100 is in both lanes and 50 just in the send lane, so the copy has one point to
  // replace and one to keep.
  f.track_mut(f.b).lane_mut(AutoParam::send_level(0)).points = {{50, -1.0f}, {100, -1.0f}};
  // "z" is not a slot, yet here it falls back to the first send instead of raising the error that
  // the mix.send_* commands give.
  f.run("automation.copy_to_send", Value{{"tracks", {f.a.value, f.b.value}}, {"send", "z"}});
  // Track a has no volume lane, so its fader value is written as a single point at 0.
  EXPECT_EQ(f.points(f.a, AutoParam::send_level(0)), (Points{{0, -3.0f}}));
  // The copy merges by position: 0 is added, 50 survives, and at 100 the volume's 2.0 replaces
  // -1.0.
  EXPECT_EQ(f.points(f.b, AutoParam::send_level(0)), (Points{{0, -10.0f}, {50, -1.0f}, {100, 2.0f}}));
  f.run("automation.copy_to_send", Value{{"track", f.a.value}, {"send", "c"}});
  EXPECT_EQ(f.points(f.a, AutoParam::send_level(2)), (Points{{0, -3.0f}}));
  // The lane did not exist before the copy, so undo must take away the lane itself and not just
  // empty it.
  EXPECT_TRUE(f.engine.undo());
  EXPECT_EQ(f.track(f.a).lane(AutoParam::send_level(2)), nullptr);
}

TEST(MixAutomation, ModeAndBreakpoints) {
  Fixture f;
  // The mode is matched without regard to case, and the answer gives the mode's own spelling.
  EXPECT_EQ(f.run("mix.automation_mode", Value{{"track", f.a.value}, {"mode", "TOUCH_latch"}}),
            (Value{{"mode", "TouchLatch"}}));
  EXPECT_EQ(f.track(f.a).mixer.automation_mode, model::automation::AutomationMode::TouchLatch);
  EXPECT_EQ(error_text(f.engine, "mix.automation_mode", Value{{"track", f.a.value}, {"mode", "loud"}}),
            "bad parameters for `mix.automation_mode`: unknown mode");

  // Without `param` the point goes to the volume lane.
  f.run("automation.set_point", Value{{"track", f.a.value}, {"at", 100}, {"value", -4}});
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{100, -4.0f}}));
  // The name is trimmed and matched without case, and "PAN2" counts from one, so it means pan
  // index 1. Position -50 becomes 0. The answer repeats the value as sent, 3, while the lane
  // stores it limited to 1.
  EXPECT_EQ(f.run("automation.set_point",
                  Value{{"track", f.a.value}, {"param", " PAN2 "}, {"at", -50}, {"value", 3}}),
            (Value{{"at", 0}, {"value", 3.0f}}));
  EXPECT_EQ(f.points(f.a, AutoParam::pan(1)), (Points{{0, 1.0f}}));
  // A second point at the same position replaces the first, so a position holds one value.
  f.run("automation.set_point", Value{{"track", f.a.value}, {"at", 100}, {"value", -5}});
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{100, -5.0f}}));
  // Without `at`, the point lands on the start of the edit selection, 700.
  f.engine.session_mut().edit.selection = {700, 900};
  f.run("automation.set_point", Value{{"track", f.a.value}, {"value", 1}});
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{100, -5.0f}, {700, 1.0f}}));
  // 1e39 is beyond the largest float, about 3.4e38, so there is no finite number to report and the
  // answer holds null. The command does not fail, even though the test puts no plug-in in slot a.
  EXPECT_EQ(f.run("automation.set_point",
                  Value{{"track", f.a.value}, {"at", 5}, {"param", "plugin:a:gain"}, {"value", 1e39}}),
            (Value{{"at", 5}, {"value", nullptr}}));

  // Text is not converted to a number, so "1" counts as no value. In the last row "k" is one
  // letter past the tenth send, "j", which makes the whole parameter name unknown.
  const std::vector<std::tuple<std::string_view, Value, std::string>> errors{
      {"automation.set_point",
       {{"track", f.a.value}, {"param", "wobble"}, {"value", 1}},
       "unknown automation param `wobble`"},
      {"automation.set_point", {{"track", f.a.value}, {"value", "1"}}, "`value` required"},
      {"automation.write_range", {{"track", f.a.value}, {"start", 0}, {"end", 10}}, "`value` required"},
      {"automation.write_range",
       {{"track", f.a.value}, {"param", "send_k_lvl"}, {"value", 1}},
       "unknown automation param `send_k_lvl`"},
  };
  for (const auto& [id, params, message] : errors)
    EXPECT_EQ(error_text(f.engine, id, params), fmt::format("bad parameters for `{}`: {}", id, message));
}

TEST(MixAutomation, WriteClearThin) {
  Fixture f;
  f.track_mut(f.a).mixer.volume_db = -6.0f;
  // The range gets its value at both ends, and points one position outside, 999 and 2001, hold the
  // fader's old -6 dB. Without them the new value would reach beyond the range.
  f.run("automation.write_range", Value{{"track", f.a.value}, {"start", 1000}, {"end", 2000}, {"value", 0}});
  EXPECT_EQ(f.points(f.a, AutoParam::volume()),
            (Points{{999, -6.0f}, {1000, 0.0f}, {2000, 0.0f}, {2001, -6.0f}}));
  // A range starting at 0 has no position before it, so just the trailing point at 11 is added,
  // holding the unmuted value 0.
  f.run("automation.write_range",
        Value{{"track", f.b.value}, {"param", "mute"}, {"start", 0}, {"end", 10}, {"value", 1}});
  EXPECT_EQ(f.points(f.b, AutoParam::mute()), (Points{{0, 1.0f}, {10, 1.0f}, {11, 0.0f}}));
  // No range is given and the test sets no selection, so no points are written, though the lane is
  // still created.
  f.run("automation.write_range", Value{{"track", f.b.value}, {"param", "pan"}, {"value", 1}});
  ASSERT_NE(f.track(f.b).lane(AutoParam::pan(0)), nullptr);
  EXPECT_TRUE(f.points(f.b, AutoParam::pan(0)).empty());

  // An unknown parameter falls back to volume here, where set_point refuses it. The end is
  // exclusive: 1000 and 2000 go, 2001 stays.
  EXPECT_EQ(f.run("automation.clear",
                  Value{{"track", f.a.value}, {"param", "nonsense"}, {"start", 1000}, {"end", 2001}}),
            (Value{{"removed", 2}}));
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{999, -6.0f}, {2001, -6.0f}}));
  // With `end` missing the start is ignored as well: all three points go, including the one at 0,
  // which lies before 5.
  EXPECT_EQ(f.run("automation.clear", Value{{"track", f.b.value}, {"param", "mute"}, {"start", 5}}),
            (Value{{"removed", 3}}));
  // Clearing removes points, not lanes, so the mute and pan lanes are both still there.
  EXPECT_EQ(f.track(f.b).automation.size(), 2u);

  // The point at 10 lies exactly on the line from 0 to 20 and can go even with a negative
  // tolerance. The point at 20 lies off the line between its neighbours (1.75 at that position,
  // against 2.0) and stays.
  f.track_mut(f.a).lane_mut(AutoParam::volume()).points = {{0, 0.0f}, {10, 1.0f}, {20, 2.0f}, {30, 2.5f}};
  EXPECT_EQ(f.run("automation.thin", Value{{"track", f.a.value}, {"tolerance", -5}}),
            (Value{{"removed", 1}}));
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{0, 0.0f}, {20, 2.0f}, {30, 2.5f}}));
  f.track_mut(f.b).lane_mut(AutoParam::volume()).points = {{0, 0.0f}, {10, 5.0f}, {20, -3.0f}};
  // However large the tolerance, the first and last points of a lane are kept. One middle point
  // goes from each track's volume lane, 20 on a and 10 on b, which makes 2.
  EXPECT_EQ(f.run("automation.thin_all", Value{{"tolerance", 1000}}), (Value{{"removed", 2}}));
  EXPECT_EQ(f.points(f.b, AutoParam::volume()), (Points{{0, 0.0f}, {20, -3.0f}}));
}

TEST(MixAutomation, WriteCurrentValues) {
  Fixture f;
  // The track's view picks the lane to write: "pan" selects the first pan, while "waveform" shows
  // no automation and falls back to volume.
  f.track_mut(f.a).view = "pan";
  f.track_mut(f.a).mixer.pan = {-0.5f, 0.5f};
  f.track_mut(f.b).view = "waveform";
  f.track_mut(f.b).mixer.volume_db = -2.0f;
  f.run("automation.write_to_current", Value{{"tracks", {f.a.value, f.b.value}}, {"start", 0}, {"end", 100}});
  EXPECT_EQ(f.points(f.a, AutoParam::pan(0)), (Points{{0, -0.5f}, {100, -0.5f}, {101, -0.5f}}));
  EXPECT_EQ(f.track(f.a).lane(AutoParam::volume()), nullptr);
  EXPECT_EQ(f.points(f.b, AutoParam::volume()), (Points{{0, -2.0f}, {100, -2.0f}, {101, -2.0f}}));

  // Asking for the mutable lane creates it empty. That is enough for write_to_all, which covers
  // the lanes a track already has and adds volume and mute.
  f.track_mut(f.a).lane_mut(AutoParam::send_level(1));
  f.run("automation.write_to_all", Value{{"track", f.a.value}, {"start", 10}, {"end", 20}});
  std::vector<AutoParam> params;
  for (const auto& lane : f.track(f.a).automation) params.push_back(lane.param);
  EXPECT_EQ(params.size(), 4u);  // pan(0), send B level, volume, mute
  // Slot 1 holds no send, so its current level counts as -144 dB.
  EXPECT_EQ(f.points(f.a, AutoParam::send_level(1)),
            (Points{{9, -144.0f}, {10, -144.0f}, {20, -144.0f}, {21, -144.0f}}));
  EXPECT_EQ(f.points(f.a, AutoParam::mute()), (Points{{9, 0.0f}, {10, 0.0f}, {20, 0.0f}, {21, 0.0f}}));
  // The expected text carries the id of write_to_current although write_to_all was called; tools
  // that match on the id should know this.
  EXPECT_EQ(error_text(f.engine, "automation.write_to_all", Value{{"track", f.a.value}, {"start", "later"}}),
            "bad parameters for `automation.write_to_current`: cannot parse position `later`");
}

// The base constructor has already handed the session to the engine, so the clip goes into the
// live session. The clip accessors read index 0 unchecked and rely on this one clip being there.
struct GainFixture : Fixture {
  ClipId clip;
  GainFixture(std::int64_t start, std::int64_t length) {
    auto& s = engine.session_mut();
    clip = add_clip(s, a, "c", start, length);
  }
  model::clip::Clip& clip_mut() { return track_mut(a).active_mut()->clips.mut()[0]; }
  const model::clip::Clip& clip_ref() const { return track(a).clips()[0]; }
};

TEST(MixClipGain, ClipGainToVolume) {
  GainFixture f(0, 48000);
  f.clip_mut().gain_db = -6.0f;
  // The range 0 to 10 just picks the clip it touches. The whole clip is converted, with points on
  // its first and last positions, 0 and 47999, and its own gain returns to 0 so the level is not
  // applied twice.
  f.run("automation.clip_gain_to_volume", Value{{"track", f.a.value}, {"start", 0}, {"end", 10}});
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{0, -6.0f}, {47999, -6.0f}}));
  EXPECT_EQ(f.clip_ref().gain_db, 0.0f);

  // The fader, clip gain and envelope add up: 10 + 1 + 0 = 11 at 0, and 10 + 1 + 4 = 15 at 100,
  // limited to 12. The -6 at 47999 is left from the first conversion.
  f.track_mut(f.a).mixer.volume_db = 10.0f;
  f.clip_mut().gain_db = 1.0f;
  f.clip_mut().gain_env = {{0, 0.0f}, {100, 4.0f}};
  f.run("automation.clip_gain_to_volume", Value{{"track", f.a.value}, {"start", 0}, {"end", 10}});
  EXPECT_EQ(f.points(f.a, AutoParam::volume()), (Points{{0, 11.0f}, {100, 12.0f}, {47999, -6.0f}}));
  EXPECT_TRUE(f.clip_ref().gain_env.empty());

  // Track b has no clips, so its volume lane is created but stays empty.
  f.run("automation.clip_gain_to_volume", Value{{"track", f.b.value}, {"start", 0}, {"end", 10}});
  ASSERT_NE(f.track(f.b).lane(AutoParam::volume()), nullptr);
  EXPECT_TRUE(f.points(f.b, AutoParam::volume()).empty());
}

TEST(MixClipGain, VolumeToClipGain) {
  using Env = std::vector<std::pair<std::int64_t, float>>;
  {
    GainFixture f(0, 10000);
    // Without a volume lane there is nothing to move, and the command neither creates one nor
    // touches the envelope.
    f.run("automation.volume_to_clip_gain", Value{{"track", f.a.value}, {"start", 0}, {"end", 10000}});
    EXPECT_EQ(f.track(f.a).lane(AutoParam::volume()), nullptr);
    EXPECT_TRUE(f.clip_ref().gain_env.empty());

    // The lane's points move into the clip's envelope. Nothing lies beyond the range, so the lane
    // ends up empty.
    f.track_mut(f.a).lane_mut(AutoParam::volume()).points = {{0, -6.0f}, {9999, -6.0f}};
    f.run("automation.volume_to_clip_gain", Value{{"track", f.a.value}, {"start", 0}, {"end", 10000}});
    EXPECT_EQ(f.clip_ref().gain_env, (Env{{0, -6.0f}, {9999, -6.0f}}));
    EXPECT_TRUE(f.points(f.a, AutoParam::volume()).empty());
  }
  {
    GainFixture f(0, 10000);
    f.track_mut(f.a).lane_mut(AutoParam::volume()).points = {{0, -6.0f}, {9999, -6.0f}, {20000, 0.0f}};
    f.run("automation.volume_to_clip_gain", Value{{"track", f.a.value}, {"start", 0}, {"end", 10000}});
    EXPECT_EQ(f.clip_ref().gain_env, (Env{{0, -6.0f}, {9999, -6.0f}}));
    // The lane's own interpolation supplies the expected value just past the range, between -6 at
    // 9999 and 0 at 20000, so no rounded float has to be typed in.
    const float at_end =
        AutomationLane{AutoParam::volume(), {{0, -6.0f}, {9999, -6.0f}, {20000, 0.0f}}, true}.value_at(10000,
                                                                                                       0.0f);
    // Inside the range the volume is flat at 0 because the clip now carries the level. The point
    // at 10000 takes up the old curve, so what follows the range keeps its level.
    EXPECT_EQ(f.points(f.a, AutoParam::volume()),
              (Points{{0, 0.0f}, {9999, 0.0f}, {10000, at_end}, {20000, 0.0f}}));
  }
  {
    // The middle of a clip: the old envelope holds before and after the range.
    GainFixture f(1000, 1000);
    // Envelope positions count from the clip's start and lane positions from the session's. With
    // the clip at 1000, the range 1200 to 1400 covers envelope positions 200 to 399.
    f.clip_mut().gain_env = {{0, -1.0f}, {999, -1.0f}};
    f.track_mut(f.a).lane_mut(AutoParam::volume()).points = {{1200, -4.0f}, {1300, -4.0f}};
    f.run("automation.volume_to_clip_gain", Value{{"track", f.a.value}, {"start", 1200}, {"end", 1400}});
    // The two levels add up inside the range, -1 + -4 = -5, and the lane's point at 1300 appears
    // at 300. The points at 199 and 400 keep the old -1 right up to the edges.
    EXPECT_EQ(
        f.clip_ref().gain_env,
        (Env{
            {0, -1.0f}, {199, -1.0f}, {200, -5.0f}, {300, -5.0f}, {399, -5.0f}, {400, -1.0f}, {999, -1.0f}}));
    // The lane holds its end values beyond its points, so -4 is pinned at 1199 and 1400. The old
    // point at 1300 is gone, as its level now sits in the clip.
    EXPECT_EQ(f.points(f.a, AutoParam::volume()),
              (Points{{1199, -4.0f}, {1200, 0.0f}, {1399, 0.0f}, {1400, -4.0f}}));
    // One undo takes back the whole conversion and returns to the envelope that was set by hand.
    EXPECT_TRUE(f.engine.undo());
    EXPECT_EQ(f.clip_ref().gain_env, (Env{{0, -1.0f}, {999, -1.0f}}));
  }
}

}  // namespace
}  // namespace halvorin::engine
