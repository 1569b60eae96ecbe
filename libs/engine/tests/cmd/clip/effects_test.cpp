// The second clip table's order, clip effects and the pitch-preserving re-render.

#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;

// Runs the clip effect commands through an Engine and checks both the JSON reply and the session
// each one leaves. Settings are plain entries in the edit state, keyed by text holding the clip
// id, such as clip_fx.5.gain for a number and clip_fx.bypass.5 for a flag, so the tests seed and
// read them directly. Each session is built first and then moved into the Engine; later changes go
// through session_mut or a command.
SourceId add_source(Session& s, std::size_t frames) {
  // One channel with every sample at 0.25, so a rendered sample shows the gain applied to it.
  audio_io::AudioBuffer buffer{{std::vector<float>(frames, 0.25f)}, s.sample_rate};
  return io::add_source(s, "tone", std::move(buffer), std::nullopt, audio_io::FileFormat::Wav);
}

TEST(ClipMoreCommands, TableOrder) {
  const std::vector<std::string_view> expected{
      "clip.regroup",        "clip.unloop",           "clip.effects_set",       "clip.effects_bypass",
      "clip.effects_render", "clip.conform_to_tempo", "clip.remove_pitch_shift"};
  const auto rows = command_specs();
  auto first = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "clip.regroup"; });
  // Stops the test before the loop can index past the table. If clip.regroup is absent, find_if
  // returns the end, the difference is 0 and this fails too.
  ASSERT_GE(rows.end() - first, 7);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(first[static_cast<std::ptrdiff_t>(i)].id, expected[i]);
    EXPECT_TRUE(first[static_cast<std::ptrdiff_t>(i)].undoable);
  }
  EXPECT_EQ(find_command("clip.effects_bypass")->menu,
            (std::vector<std::string_view>{"Clip", "Clip Effects"}));
}

TEST(ClipMoreCommands, EffectsSetAndBypass) {
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto a = add_clip(s, track, "a", 0, 100);
  const auto b = add_clip(s, track, "b", 200, 100);
  Engine e(std::move(s));
  // Looks the map up again at each call, so no check reads a reference taken before the latest
  // command.
  const auto& values = [&]() -> const std::map<std::string, double>& { return e.session().edit.values; };

  // The text value of mix is skipped rather than refused, and the reply counts the two numbers
  // stored, not the three names given.
  EXPECT_EQ(*e.execute("clip.effects_set",
                       Value{{"clips", ids({a})}, {"params", parse(R"({"gain": 3, "mix": "x", "q": 0.7})")}}),
            parse(R"({"clips": 1, "params": 2})"));
  EXPECT_EQ(values().at(fmt::format("clip_fx.{}.gain", a.get())), 3.0);
  EXPECT_EQ(values().at(fmt::format("clip_fx.{}.q", a.get())), 0.7);
  EXPECT_FALSE(values().contains(fmt::format("clip_fx.{}.mix", a.get())));
  // A parameter name is cut to its first 64 characters. The id 999 names no clip here, yet its
  // setting is still stored.
  const std::string long_name(100, 'n');
  ASSERT_TRUE(
      e.execute("clip.effects_set", Value{{"clips", ids({ClipId{999}})}, {"params", {{long_name, 1}}}}));
  EXPECT_TRUE(values().contains("clip_fx.999." + std::string(64, 'n')));
  // An empty params object is accepted: it stores nothing but still raises the revision.
  const auto revision = e.revision();
  EXPECT_EQ(*e.execute("clip.effects_set", Value{{"clips", ids({a})}, {"params", Value::object()}}),
            parse(R"({"clips": 1, "params": 0})"));
  EXPECT_GT(e.revision(), revision);
  // Missing params and an array fail with the same message. The clips are filled in so that params
  // is the only cause.
  for (const auto* p : {"{}", R"({"params": [1]})"}) {
    auto params = parse(p);
    params["clips"] = ids({a});
    EXPECT_EQ(error_text(e, "clip.effects_set", params),
              "bad parameters for `clip.effects_set`: `params` must be an object of numbers");
  }

  const auto bypassed = [&](ClipId id) {
    return e.session().edit.flag(fmt::format("clip_fx.bypass.{}", id.get()));
  };
  // Without a value the command switches the selection as a whole. With a bypassed and b not, both
  // become bypassed; only when both already are does the next call turn both off.
  ASSERT_TRUE(e.execute("clip.effects_bypass", Value{{"clips", ids({a})}}));
  EXPECT_EQ(*e.execute("clip.effects_bypass", Value{{"clips", ids({a, b})}}),
            parse(R"({"bypass": true, "clips": 2})"));
  EXPECT_TRUE(bypassed(a) && bypassed(b));
  EXPECT_EQ((*e.execute("clip.effects_bypass", Value{{"clips", ids({a, b})}}))["bypass"], false);
  EXPECT_FALSE(bypassed(a) || bypassed(b));
  // An explicit value sets the flag instead of switching it, so giving true twice leaves the clip
  // bypassed.
  ASSERT_TRUE(e.execute("clip.effects_bypass", Value{{"clips", ids({a})}, {"value", true}}));
  ASSERT_TRUE(e.execute("clip.effects_bypass", Value{{"clips", ids({a})}, {"value", true}}));
  EXPECT_TRUE(bypassed(a));
  EXPECT_EQ(error_text(e, "clip.effects_bypass", Value{{"clips", Value::array()}}),
            "bad parameters for `clip.effects_bypass`: select a clip");
}

TEST(ClipMoreCommands, EffectsRenderClearsSettings) {
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto keys = add_track(s, "K", TrackKind::Midi);
  const auto src = add_source(s, 1000);
  auto audio = Clip::audio(s.new_clip_id(), "a", src, 0, 0, 1000);
  // The fade and the gain are treated differently by the render: the fade stays on the clip, the
  // gain goes into the audio.
  audio.fade_in.len = 400;
  audio.gain_db = -6.0f;
  const auto a = audio.id;
  s.track_mut(track)->active_mut()->clips.mut().push_back(audio);
  const auto m = s.new_clip_id();
  s.track_mut(keys)->active_mut()->clips.mut().push_back(Clip::midi(m, "m", 0, 1000, {}));
  // Both clips are bypassed, so the 2 dB set here must not be heard in the first render, though it
  // must still be cleared.
  for (auto id : {a, m}) {
    s.edit.values[fmt::format("clip_fx.{}.gain", id.get())] = 2.0;
    s.edit.set_flag(fmt::format("clip_fx.bypass.{}", id.get()), true);
  }
  s.edit.values[fmt::format("clip_fx.{}0.gain", a.get())] = 1.0;  // another clip's key with the same digits
  Engine e(std::move(s));

  // A MIDI clip has no audio to render and counts as 0, but its settings and bypass flag are
  // removed all the same.
  EXPECT_EQ(*e.execute("clip.effects_render", Value{{"clips", ids({m})}}), parse(R"({"rendered": 0})"));
  EXPECT_FALSE(e.session().edit.values.contains(fmt::format("clip_fx.{}.gain", m.get())));
  EXPECT_FALSE(e.session().edit.flag(fmt::format("clip_fx.bypass.{}", m.get())));

  EXPECT_EQ(*e.execute("clip.effects_render", Value{{"clips", ids({a})}}), parse(R"({"rendered": 1})"));
  const auto* c = find(e, a);
  EXPECT_EQ(c->fade_in.len, 400);
  EXPECT_EQ(c->gain_db, 0.0f);
  EXPECT_NE(c->content.audio()->source, src);
  EXPECT_FALSE(e.session().edit.values.contains(fmt::format("clip_fx.{}.gain", a.get())));
  // The dot after the id matters when keys are cleared: for id 5, the bare prefix clip_fx.5 would
  // also match clip_fx.50.gain.
  EXPECT_TRUE(e.session().edit.values.contains(fmt::format("clip_fx.{}0.gain", a.get())));
  const auto pool = e.session().pool.get(c->content.audio()->source);
  // The clip's -6 dB gives 0.25 * 0.501187, about 0.125; the bypassed 2 dB would have made it
  // about 0.158. Frame 0 is where a rendered fade in would show most.
  EXPECT_NEAR(pool->load().value()->channels[0][0], 0.25f * 0.501187f, 1e-3);  // no fade rendered in

  // Effects that are not bypassed go into the new audio.
  auto* w = e.session_mut().find_clip_mut(a);
  w->gain_db = 0.0f;
  // About 6.02 dB, a factor of 2. This render starts from the audio of the first one, so 0.125
  // becomes about 0.251; frame 500 lies past the 400-sample fade.
  e.session_mut().edit.values[fmt::format("clip_fx.{}.gain", a.get())] = 20.0 * std::log10(2.0);
  ASSERT_TRUE(e.execute("clip.effects_render", Value{{"clips", ids({a})}}));
  const auto louder = e.session().pool.get(find(e, a)->content.audio()->source);
  EXPECT_NEAR(louder->load().value()->channels[0][500], 2.0f * 0.25f * 0.501187f, 1e-3);

  // An empty selection succeeds and leaves the revision alone, whereas clip.effects_bypass refuses
  // one.
  const auto revision = e.revision();
  EXPECT_EQ(*e.execute("clip.effects_render", Value{{"clips", Value::array()}}), parse(R"({"rendered": 0})"));
  EXPECT_EQ(e.revision(), revision);
}

TEST(ClipMoreCommands, RemovePitchShiftRendersStretchedClips) {
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto src = add_source(s, 4800);
  // 4800 source frames stretched by 2 fill the clip's 9600 samples.
  auto slow = Clip::audio(s.new_clip_id(), "slow", src, 0, 0, 9600);
  slow.stretch = 2.0;
  auto plain = Clip::audio(s.new_clip_id(), "plain", src, 0, 20000, 1000);
  s.track_mut(track)->active_mut()->clips.mut() = {slow, plain};
  s.edit.values[fmt::format("clip.pitch.{}", plain.id.get())] = 3.0;
  Engine e(std::move(s));

  // The clip was given no stretch, so nothing is rendered and the count is 0, but its stored pitch
  // value still goes.
  EXPECT_EQ(*e.execute("clip.remove_pitch_shift", Value{{"clips", ids({plain.id})}}),
            parse(R"({"clips": 0})"));
  EXPECT_FALSE(e.session().edit.values.contains(fmt::format("clip.pitch.{}", plain.id.get())));
  // The unknown id 999 is passed over without an error and is not counted.
  EXPECT_EQ(*e.execute("clip.remove_pitch_shift", Value{{"clips", ids({slow.id, ClipId{999}})}}),
            parse(R"({"clips": 1})"));
  // The clip keeps its place and length while its stretch returns to 1, so the new source has to
  // hold 9600 frames, not the original 4800.
  const auto* c = find(e, slow.id);
  EXPECT_EQ(c->length, 9600);
  EXPECT_EQ(c->stretch, 1.0);
  EXPECT_EQ(c->start, 0);
  EXPECT_EQ(e.session().pool.get(c->content.audio()->source)->frames(), 9600u);
}

}  // namespace
}  // namespace halvorin::engine
