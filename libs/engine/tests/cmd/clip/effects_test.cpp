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

Value ids(std::initializer_list<ClipId> list) {
  Value out = Value::array();
  for (auto id : list) out.push_back(id.get());
  return out;
}

const Clip* find(const Engine& e, ClipId id) {
  auto found = e.session().find_clip(id);
  return found ? found->second : nullptr;
}

SourceId add_source(Session& s, std::size_t frames) {
  audio_io::AudioBuffer buffer{{std::vector<float>(frames, 0.25f)}, s.sample_rate};
  return io::add_source(s, "tone", std::move(buffer), std::nullopt, audio_io::FileFormat::Wav);
}

// One track holding clips of one source, each given as (offset, start, length, group).
struct Lane {
  Session s = Session::make("t", 48000);
  TrackId track;
  SourceId src{7};
  std::vector<ClipId> clips;
  explicit Lane(std::initializer_list<std::tuple<std::int64_t, std::int64_t, std::int64_t>> list) {
    track = add_track(s, "A");
    for (auto [offset, start, length] : list) {
      auto c = Clip::audio(s.new_clip_id(), "c", src, offset, start, length);
      c.group = 3;
      clips.push_back(c.id);
      s.track_mut(track)->active_mut()->clips.mut().push_back(c);
    }
  }
};

TEST(ClipMoreCommands, TableOrder) {
  const std::vector<std::string_view> expected{
      "clip.regroup",        "clip.unloop",           "clip.effects_set",       "clip.effects_bypass",
      "clip.effects_render", "clip.conform_to_tempo", "clip.remove_pitch_shift"};
  const auto rows = command_specs();
  auto first = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "clip.regroup"; });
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
  const auto& values = [&]() -> const std::map<std::string, double>& { return e.session().edit.values; };

  EXPECT_EQ(*e.execute("clip.effects_set",
                       Value{{"clips", ids({a})}, {"params", parse(R"({"gain": 3, "mix": "x", "q": 0.7})")}}),
            parse(R"({"clips": 1, "params": 2})"));
  EXPECT_EQ(values().at(fmt::format("clip_fx.{}.gain", a.get())), 3.0);
  EXPECT_EQ(values().at(fmt::format("clip_fx.{}.q", a.get())), 0.7);
  EXPECT_FALSE(values().contains(fmt::format("clip_fx.{}.mix", a.get())));
  const std::string long_name(100, 'n');
  ASSERT_TRUE(
      e.execute("clip.effects_set", Value{{"clips", ids({ClipId{999}})}, {"params", {{long_name, 1}}}}));
  EXPECT_TRUE(values().contains("clip_fx.999." + std::string(64, 'n')));
  const auto revision = e.revision();
  EXPECT_EQ(*e.execute("clip.effects_set", Value{{"clips", ids({a})}, {"params", Value::object()}}),
            parse(R"({"clips": 1, "params": 0})"));
  EXPECT_GT(e.revision(), revision);
  for (const auto* p : {"{}", R"({"params": [1]})"}) {
    auto params = parse(p);
    params["clips"] = ids({a});
    EXPECT_EQ(error_text(e, "clip.effects_set", params),
              "bad parameters for `clip.effects_set`: `params` must be an object of numbers");
  }

  const auto bypassed = [&](ClipId id) {
    return e.session().edit.flag(fmt::format("clip_fx.bypass.{}", id.get()));
  };
  ASSERT_TRUE(e.execute("clip.effects_bypass", Value{{"clips", ids({a})}}));
  EXPECT_EQ(*e.execute("clip.effects_bypass", Value{{"clips", ids({a, b})}}),
            parse(R"({"bypass": true, "clips": 2})"));
  EXPECT_TRUE(bypassed(a) && bypassed(b));
  EXPECT_EQ((*e.execute("clip.effects_bypass", Value{{"clips", ids({a, b})}}))["bypass"], false);
  EXPECT_FALSE(bypassed(a) || bypassed(b));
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
  audio.fade_in.len = 400;
  audio.gain_db = -6.0f;
  const auto a = audio.id;
  s.track_mut(track)->active_mut()->clips.mut().push_back(audio);
  const auto m = s.new_clip_id();
  s.track_mut(keys)->active_mut()->clips.mut().push_back(Clip::midi(m, "m", 0, 1000, {}));
  for (auto id : {a, m}) {
    s.edit.values[fmt::format("clip_fx.{}.gain", id.get())] = 2.0;
    s.edit.set_flag(fmt::format("clip_fx.bypass.{}", id.get()), true);
  }
  s.edit.values[fmt::format("clip_fx.{}0.gain", a.get())] = 1.0;  // another clip's key with the same digits
  Engine e(std::move(s));

  EXPECT_EQ(*e.execute("clip.effects_render", Value{{"clips", ids({m})}}), parse(R"({"rendered": 0})"));
  EXPECT_FALSE(e.session().edit.values.contains(fmt::format("clip_fx.{}.gain", m.get())));
  EXPECT_FALSE(e.session().edit.flag(fmt::format("clip_fx.bypass.{}", m.get())));

  EXPECT_EQ(*e.execute("clip.effects_render", Value{{"clips", ids({a})}}), parse(R"({"rendered": 1})"));
  const auto* c = find(e, a);
  EXPECT_EQ(c->fade_in.len, 400);
  EXPECT_EQ(c->gain_db, 0.0f);
  EXPECT_NE(c->content.audio()->source, src);
  EXPECT_FALSE(e.session().edit.values.contains(fmt::format("clip_fx.{}.gain", a.get())));
  EXPECT_TRUE(e.session().edit.values.contains(fmt::format("clip_fx.{}0.gain", a.get())));
  const auto pool = e.session().pool.get(c->content.audio()->source);
  EXPECT_NEAR(pool->buffer.channels[0][0], 0.25f * 0.501187f, 1e-3);  // no fade rendered in

  // Effects that are not bypassed go into the new audio.
  auto* w = e.session_mut().find_clip_mut(a);
  w->gain_db = 0.0f;
  e.session_mut().edit.values[fmt::format("clip_fx.{}.gain", a.get())] = 20.0 * std::log10(2.0);
  ASSERT_TRUE(e.execute("clip.effects_render", Value{{"clips", ids({a})}}));
  const auto louder = e.session().pool.get(find(e, a)->content.audio()->source);
  EXPECT_NEAR(louder->buffer.channels[0][500], 2.0f * 0.25f * 0.501187f, 1e-3);

  const auto revision = e.revision();
  EXPECT_EQ(*e.execute("clip.effects_render", Value{{"clips", Value::array()}}), parse(R"({"rendered": 0})"));
  EXPECT_EQ(e.revision(), revision);
}

TEST(ClipMoreCommands, RemovePitchShiftRendersStretchedClips) {
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto src = add_source(s, 4800);
  auto slow = Clip::audio(s.new_clip_id(), "slow", src, 0, 0, 9600);
  slow.stretch = 2.0;
  auto plain = Clip::audio(s.new_clip_id(), "plain", src, 0, 20000, 1000);
  s.track_mut(track)->active_mut()->clips.mut() = {slow, plain};
  s.edit.values[fmt::format("clip.pitch.{}", plain.id.get())] = 3.0;
  Engine e(std::move(s));

  EXPECT_EQ(*e.execute("clip.remove_pitch_shift", Value{{"clips", ids({plain.id})}}),
            parse(R"({"clips": 0})"));
  EXPECT_FALSE(e.session().edit.values.contains(fmt::format("clip.pitch.{}", plain.id.get())));
  EXPECT_EQ(*e.execute("clip.remove_pitch_shift", Value{{"clips", ids({slow.id, ClipId{999}})}}),
            parse(R"({"clips": 1})"));
  const auto* c = find(e, slow.id);
  EXPECT_EQ(c->length, 9600);
  EXPECT_EQ(c->stretch, 1.0);
  EXPECT_EQ(c->start, 0);
  EXPECT_EQ(e.session().pool.get(c->content.audio()->source)->frames(), 9600u);
}

TEST(ClipMoreCommands, UnloopChains) {
  // A, B, C back to back, same material; D after a one-sample gap; E the same length at another offset.
  auto lane = [] { return Lane{{0, 0, 48000}, {0, 48000, 48000}, {0, 96000, 48000}, {0, 144001, 48000}}; };
  {
    Lane f = lane();
    f.s.edit.selected_clips = {f.clips[2], f.clips[0]};
    Engine e(f.s);
    EXPECT_EQ(*e.execute("clip.unloop", Value{{"clips", ids({f.clips[1]})}}),
              parse(R"({"copies": 2, "removed": true})"));
    EXPECT_NE(find(e, f.clips[0]), nullptr);
    EXPECT_EQ(find(e, f.clips[1]), nullptr);
    EXPECT_EQ(find(e, f.clips[2]), nullptr);
    EXPECT_NE(find(e, f.clips[3]), nullptr);
    EXPECT_EQ(e.session().edit.selected_clips, (std::vector<ClipId>{f.clips[0]}));
  }
  {
    Lane f = lane();
    Engine e(f.s);
    EXPECT_EQ(*e.execute("clip.unloop", Value{{"clips", ids({f.clips[0], f.clips[2]})}, {"mode", "flatten"}}),
              parse(R"({"copies": 2, "removed": false})"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(find(e, f.clips[i])->group);
    EXPECT_EQ(find(e, f.clips[3])->group, 3u);
    EXPECT_EQ(*e.execute("clip.unloop", Value{{"clips", ids({f.clips[0]})}, {"mode", 3}}),
              parse(R"({"copies": 2, "removed": true})"));
  }
  {
    Lane f{{0, 0, 48000}, {100, 48000, 48000}};
    Engine e(f.s);
    EXPECT_EQ(error_text(e, "clip.unloop", Value{{"clips", ids({f.clips[0]})}}),
              "bad parameters for `clip.unloop`: the selection is not a looped clip");
    EXPECT_EQ(error_text(e, "clip.unloop", Value{{"clips", ids({f.clips[0]})}, {"mode", "Flatten"}}),
              "bad parameters for `clip.unloop`: unknown mode `Flatten`");
  }
}

TEST(ClipMoreCommands, RegroupUsesMostCommonGroup) {
  struct Case {
    std::vector<std::optional<std::uint64_t>> groups;
    std::optional<std::uint64_t> expected;  // none: a new group
  };
  for (const auto& [groups, expected] :
       {Case{{7, 7, 9}, 7}, Case{{7, 9}, 9}, Case{{std::nullopt, std::nullopt}, {}}}) {
    Session s = Session::make("t", 48000);
    const auto track = add_track(s, "A");
    Value list = Value::array();
    std::vector<ClipId> made;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto id = add_clip(s, track, "c", static_cast<std::int64_t>(i) * 1000, 100);
      s.find_clip_mut(id)->group = groups[i];
      list.push_back(id.get());
      made.push_back(id);
    }
    const auto next = s.next_id;
    Engine e(std::move(s));
    auto r = e.execute("clip.regroup", Value{{"clips", list}});
    ASSERT_TRUE(r);
    const auto g = expected.value_or(next);
    EXPECT_EQ(*r, (Value{{"group", g}, {"clips", groups.size()}}));
    for (auto id : made) EXPECT_EQ(find(e, id)->group, g);
  }
  Engine e;
  EXPECT_EQ(error_text(e, "clip.regroup", Value{{"clips", ids({ClipId{1}})}}),
            "bad parameters for `clip.regroup`: select two or more clips");
}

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
  EXPECT_EQ((*r)["clips"][0]["stretch"], 2.0);
  EXPECT_EQ(find(e, a)->length, 192000);
  EXPECT_EQ(find(e, a)->stretch, 2.0);
  EXPECT_EQ(find(e, a)->fade_out.len, 90000);

  e.session_mut().tempo.tempos[0].bpm = 20.0;
  r = e.execute("clip.conform_to_tempo", Value{{"clips", ids({a})}, {"source_bpm", 1000}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["clips"][0]["stretch"], 20.0);
  EXPECT_EQ(find(e, a)->length, 96000 * 20);
  // A shorter clip takes its fades along.
  ASSERT_TRUE(e.execute("clip.conform_to_tempo", Value{{"clips", ids({a})}, {"source_bpm", 5}}));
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
  auto r = e.execute("clip.conform_to_tempo", Value{{"clips", ids({early, late})}, {"source_bpm", 90}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["clips"][0]["bpm"], 120.0);
  EXPECT_EQ((*r)["clips"][1]["bpm"], 60.0);
  EXPECT_EQ(find(e, late)->length, 1500);
}

}  // namespace
}  // namespace halvorin::engine
