/*
 * Drives the clip commands through the engine by name, and checks both the JSON they return and
 * the clips they leave behind. Tests build a session, hand it to an engine, and look clips up
 * again by id after a command. Several rules recur: numbers out of range are clamped, a value of
 * the wrong type is refused or treated as absent depending on the command, and ids that name no
 * clip can still add to the reported count. Commands that render sound create a new source and
 * point the clip at it, so the old source remains for undo or for removing the stretch.
 */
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

// Returns a reference to the clip held in the engine's current session. Look the clip up again
// after a command instead of keeping the reference across it.
const Clip& clip_of(const Engine& e, ClipId id) {
  auto found = e.session().find_clip(id);
  EXPECT_TRUE(found.has_value()) << id.get();
  return *found->second;
}

// A source of `frames` frames of a constant level, in the pool.
SourceId add_source(Session& s, std::string name, std::size_t channels, std::size_t frames,
                    float level = 0.25f) {
  // The buffer has the session's own sample rate, so its frame count can be compared directly with
  // clip lengths.
  audio_io::AudioBuffer buffer{std::vector<std::vector<float>>(channels, std::vector<float>(frames, level)),
                               s.sample_rate};
  return io::add_source(s, name, std::move(buffer), std::nullopt, audio_io::FileFormat::Wav);
}

// Three clips on one audio track at 0, 20000 and 40000, each 10000 long.
struct Three {
  Session s = Session::make("t", 48000);
  TrackId track;
  ClipId a, b, c;
  Three() {
    track = add_track(s, "A");
    a = add_clip(s, track, "a", 0, 10000);
    b = add_clip(s, track, "b", 20000, 10000);
    c = add_clip(s, track, "c", 40000, 10000);
  }
};

TEST(ClipCommands, TableOrderAndRows) {
  const std::vector<std::string_view> expected{"clip.edit_lock",
                                               "clip.time_lock",
                                               "clip.send_to_back",
                                               "clip.bring_to_front",
                                               "clip.rating",
                                               "clip.group",
                                               "clip.ungroup",
                                               "clip.ungroup_all",
                                               "clip.loop",
                                               "clip.rename",
                                               "clip.gain",
                                               "clip.gain_nudge_up",
                                               "clip.gain_nudge_down",
                                               "clip.gain_render",
                                               "clip.gain_bypass",
                                               "clip.identify_sync_point",
                                               "clip.quantize_to_grid",
                                               "clip.color",
                                               "clip.elastic_properties",
                                               "clip.remove_warp",
                                               "clip.place_source",
                                               "clip.capture"};
  // The rows are compared in order from `clip.edit_lock` on, so rows of other families may stand
  // before or after this run, but not inside it.
  const auto rows = command_specs();
  auto first = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "clip.edit_lock"; });
  ASSERT_NE(first, rows.end());
  // Without this check the loop below could index past the end of the table.
  ASSERT_GE(rows.end() - first, static_cast<std::ptrdiff_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = first[static_cast<std::ptrdiff_t>(i)];
    EXPECT_EQ(r.id, expected[i]);
    EXPECT_TRUE(r.journaled && r.undoable && !r.view_only) << r.id;
  }
  const auto* rating = find_command("clip.rating");
  EXPECT_EQ(rating->menu, (std::vector<std::string_view>{"Clip", "Rating"}));
  EXPECT_EQ(rating->shortcut, "Cmd+Alt+0-5");
  EXPECT_EQ(find_command("clip.color")->params, "{clips?, color: [r,g,b] | null}");
  // A default engine has nothing selected. Availability is tested before the parameters, so an
  // empty object gives these messages and not one about bad parameters.
  Engine e;
  EXPECT_EQ(error_text(e, "clip.capture", Value::object()),
            "`clip.capture` is not available: make an edit selection first");
  EXPECT_EQ(error_text(e, "clip.rating", Value::object()),
            "`clip.rating` is not available: nothing is selected");
}

TEST(ClipCommands, LocksToggleSetAndCountMissingIds) {
  Three f;
  f.s.find_clip_mut(f.a)->edit_locked = true;
  Engine e(f.s);
  // Clip a starts locked and b unlocked. Without `value` the command locks the whole set unless
  // all of it is locked already, so the first call locks both and the second unlocks both.
  const auto both = Value{{"clips", ids({f.a, f.b})}};
  EXPECT_EQ(*e.execute("clip.edit_lock", both), parse(R"({"value": true})"));
  EXPECT_TRUE(clip_of(e, f.a).edit_locked && clip_of(e, f.b).edit_locked);
  EXPECT_EQ(*e.execute("clip.edit_lock", both), parse(R"({"value": false})"));
  EXPECT_FALSE(clip_of(e, f.a).edit_locked || clip_of(e, f.b).edit_locked);
  // An explicit `value` sets the lock instead of toggling it.
  EXPECT_EQ((*e.execute("clip.edit_lock", Value{{"clips", ids({f.a})}, {"value", true}}))["value"], true);
  // A missing id always locks, even when every found clip is locked.
  EXPECT_EQ((*e.execute("clip.edit_lock", Value{{"clips", ids({f.a, ClipId{999}})}}))["value"], true);
  EXPECT_EQ(*e.execute("clip.time_lock", Value{{"clips", ids({f.c})}}), parse(R"({"value": true})"));
  EXPECT_TRUE(clip_of(e, f.c).time_locked);
  EXPECT_FALSE(clip_of(e, f.c).edit_locked);
  // In an empty list no clip is unlocked, so the set counts as fully locked and the toggle yields
  // false.
  EXPECT_EQ((*e.execute("clip.edit_lock", Value{{"clips", Value::array()}}))["value"], false);
}

TEST(ClipCommands, LayeringReordersWithoutSorting) {
  Three f;
  Engine e(f.s);
  // The order of the clips in the playlist is their layering, with the front clip last. It need
  // not follow their start times.
  auto order = [&] {
    std::vector<ClipId> out;
    for (const auto& c : e.session().track(f.track)->clips()) out.push_back(c.id);
    return out;
  };
  ASSERT_TRUE(e.execute("clip.bring_to_front", Value{{"clips", ids({f.b})}}));
  EXPECT_EQ(order(), (std::vector<ClipId>{f.a, f.c, f.b}));
  // Layering leaves the position alone: b now comes after c in the list but still starts earlier.
  EXPECT_EQ(clip_of(e, f.b).start, 20000);
  ASSERT_TRUE(e.execute("clip.send_to_back", Value{{"clips", ids({f.c, f.b})}}));
  // Clips moved together keep their order: c stood before b and still does.
  EXPECT_EQ(order(), (std::vector<ClipId>{f.c, f.b, f.a}));
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(order(), (std::vector<ClipId>{f.a, f.c, f.b}));
}

TEST(ClipCommands, RatingColourSyncPointAndCapture) {
  Three f;
  Engine e(f.s);
  struct RatingCase {
    const char* params;
    int stored;
  };
  // Ratings are rounded and then held to 0..5, so 2.5 becomes 3 and 9 becomes 5. A string counts
  // as 0, even one that spells a number.
  for (const auto& [p, stored] : {RatingCase{R"({"rating": 9})", 5}, RatingCase{R"({"rating": "3"})", 0},
                                  RatingCase{R"({"rating": 2.5})", 3}, RatingCase{R"({"rating": -2})", 0},
                                  RatingCase{R"({"rating": 4})", 4}}) {
    auto params = parse(p);
    params["clips"] = ids({f.a});
    auto r = e.execute("clip.rating", params);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ((*r)["rating"], stored) << p;
    EXPECT_EQ(clip_of(e, f.a).rating, stored) << p;
  }

  struct ColorCase {
    const char* color;
    std::optional<model::Rgb> stored;
  };
  // Components are clamped to 0..255, missing ones are 0 and extra ones are ignored. A fraction or
  // a string counts as 0 instead of failing the command. Anything that isn't an array, null
  // included, removes the colour.
  for (const auto& [c, stored] :
       {ColorCase{"[300, -1]", model::Rgb{255, 0, 0}}, ColorCase{"[]", model::Rgb{0, 0, 0}},
        ColorCase{"[1, 2, 3, 4]", model::Rgb{1, 2, 3}}, ColorCase{"[1.5, \"x\", 7]", model::Rgb{0, 0, 7}},
        ColorCase{"null", std::nullopt}, ColorCase{"5", std::nullopt}}) {
    auto params = Value{{"clips", ids({f.b})}, {"color", parse(c)}};
    ASSERT_TRUE(e.execute("clip.color", params)) << c;
    EXPECT_EQ(clip_of(e, f.b).color, stored) << c;
  }

  // Clip b spans 20000..30000.
  for (const auto& [at, stored] : {std::pair{100, 0}, std::pair{26000, 6000}, std::pair{90000, 10000}}) {
    // The sync point is stored relative to the clip's start and held within its length: 26000 -
    // 20000 = 6000, while 90000 is cut to 10000.
    ASSERT_TRUE(e.execute("clip.identify_sync_point", Value{{"clip", f.b.get()}, {"at", at}}));
    EXPECT_EQ(clip_of(e, f.b).sync_point, stored) << at;
  }
  // `rfind` with position 0 matches only at the start of the text, so the wording after the prefix
  // is left open.
  EXPECT_EQ(error_text(e, "clip.identify_sync_point", Value{{"clip", f.b.get()}, {"at", Value::array()}})
                .rfind("bad parameters for `clip.identify_sync_point`: ", 0),
            0u);

  // The count is that of the ids given, including the one that names no clip.
  EXPECT_EQ(*e.execute("clip.capture", Value{{"clips", ids({f.a, f.c, ClipId{999}})}}),
            parse(R"({"clips": 3})"));
  EXPECT_EQ(clip_of(e, f.a).name, "Captured");
  EXPECT_EQ(clip_of(e, f.c).name, "Captured");
  // The default name applies only when `name` is absent. An empty name is stored as given, whereas
  // `clip.rename` refuses one.
  ASSERT_TRUE(e.execute("clip.capture", Value{{"clips", ids({f.a})}, {"name", ""}}));
  EXPECT_EQ(clip_of(e, f.a).name, "");
}

TEST(ClipCommands, GroupsUngroupAndUngroupAll) {
  Three f;
  // A second, inactive playlist on the track with a grouped clip.
  auto* t = f.s.track_mut(f.track);
  // The copy has clips with the same ids as the active playlist, so the checks below can tell
  // whether a command reached the active clip only or its twin as well.
  t->playlists.push_back(t->playlists[0]);
  t->playlists[1].clips.mut()[0].group = 77;
  Engine e(f.s);
  EXPECT_EQ(error_text(e, "clip.group", Value{{"clips", ids({f.a})}}),
            "bad parameters for `clip.group`: select two or more clips");
  // Group numbers come from the session's id counter, so the next free id is read before the
  // command uses it up.
  const auto next = e.session().next_id;
  // The minimum of two is applied to the ids given, not to the clips found: a alone is refused,
  // while a with an unknown id passes.
  auto r = e.execute("clip.group", Value{{"clips", ids({f.a, ClipId{999}})}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["group"], next);
  EXPECT_EQ(clip_of(e, f.a).group, next);
  EXPECT_FALSE(clip_of(e, f.b).group);
  // Grouping a again moves it to a new group with a fresh number; a clip holds one group at a
  // time.
  ASSERT_TRUE(e.execute("clip.group", Value{{"clips", ids({f.a, f.b})}}));
  EXPECT_EQ(clip_of(e, f.a).group, next + 1);

  ASSERT_TRUE(e.execute("clip.ungroup", Value{{"clips", ids({f.a, f.b})}}));
  EXPECT_FALSE(clip_of(e, f.a).group || clip_of(e, f.b).group);
  // `clip.ungroup` was given the id of this clip too, but it changed only the one on the active
  // playlist. `clip.ungroup_all` below reaches the inactive playlists as well.
  EXPECT_EQ(e.session().track(f.track)->playlists[1].clips->at(0).group, 77u);
  ASSERT_TRUE(e.execute("clip.ungroup_all", Value::object()));
  EXPECT_FALSE(e.session().track(f.track)->playlists[1].clips->at(0).group);
}

TEST(ClipCommands, GainSetDeltaClampAndNudges) {
  Three f;
  Engine e(f.s);
  auto gain = [&](ClipId id) { return clip_of(e, id).gain_db; };
  EXPECT_EQ(error_text(e, "clip.gain", Value{{"clips", ids({f.a})}}),
            "bad parameters for `clip.gain`: `db` or `delta_db` required");
  // A string isn't accepted as a number; it is treated as if `db` were absent.
  EXPECT_EQ(error_text(e, "clip.gain", Value{{"clips", ids({f.a})}, {"db", "3"}}),
            "bad parameters for `clip.gain`: `db` or `delta_db` required");
  // 50 dB is held at the upper limit of 36. The unknown id is counted here as well.
  EXPECT_EQ(*e.execute("clip.gain", Value{{"clips", ids({f.a, ClipId{999}})}, {"db", 50}}),
            parse(R"({"clips": 2})"));
  EXPECT_EQ(gain(f.a), 36.0f);
  // From 0 dB a change of -200 stops at the lower limit of -144.
  ASSERT_TRUE(e.execute("clip.gain", Value{{"clips", ids({f.b})}, {"delta_db", -200}}));
  EXPECT_EQ(gain(f.b), -144.0f);
  // When both are given, `db` wins and `delta_db` is ignored; otherwise the result would not be
  // 1.5.
  ASSERT_TRUE(e.execute("clip.gain", Value{{"clips", ids({f.b})}, {"db", 1.5}, {"delta_db", 10}}));
  EXPECT_EQ(gain(f.b), 1.5f);

  ASSERT_TRUE(e.execute("clip.gain", Value{{"clips", ids({f.c})}, {"db", 30}}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(e.execute("clip.gain_nudge_up", Value{{"clips", ids({f.c})}}));
  EXPECT_EQ(gain(f.c), 36.0f);
  ASSERT_TRUE(e.execute("clip.gain", Value{{"clips", ids({f.c})}, {"db", 35.5}}));
  // Starting half a decibel below the limit, the nudge lands on exactly 36 and does not overshoot.
  // The clip is counted even though it moved by less than a full step.
  EXPECT_EQ(*e.execute("clip.gain_nudge_up", Value{{"clips", ids({f.c})}}), parse(R"({"clips": 1})"));
  EXPECT_EQ(gain(f.c), 36.0f);
  // A nudge is 1 dB, so one step down from 36 gives 35.
  ASSERT_TRUE(e.execute("clip.gain_nudge_down", Value{{"clips", ids({f.c})}}));
  EXPECT_EQ(gain(f.c), 35.0f);

  auto* w = e.session_mut().find_clip_mut(f.c);
  w->gain_env = {{0, -3.0f}, {100, 2.0f}};
  // Bypass clears the clip gain and the envelope together, since either one alone would still
  // change the level.
  ASSERT_TRUE(e.execute("clip.gain_bypass", Value{{"clips", ids({f.c})}}));
  EXPECT_EQ(gain(f.c), 0.0f);
  EXPECT_TRUE(clip_of(e, f.c).gain_env.empty());
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(gain(f.c), 35.0f);
}

TEST(ClipCommands, RenameTrimsAndRefusesEmpty) {
  Three f;
  Engine e(f.s);
  EXPECT_EQ(*e.execute("clip.rename", Value{{"clip", f.a.get()}, {"name", "  Kick\t"}}),
            parse(R"({"clips": 1})"));
  EXPECT_EQ(clip_of(e, f.a).name, "Kick");
  // A name of spaces is empty once trimmed, so it gets the same refusal as a number or no name at
  // all.
  for (const auto* p : {R"({"name": "   "})", R"({"name": 5})", "{}"}) {
    auto params = parse(p);
    params["clip"] = f.a.get();
    EXPECT_EQ(error_text(e, "clip.rename", params), "bad parameters for `clip.rename`: `name` required") << p;
  }
}

TEST(ClipCommands, LoopPlacesCopies) {
  struct Case {
    const char* params;
    std::uint64_t loops;
  };
  // `count` is the total number of passes including the original, and `loops` is the number of
  // copies added. With no usable `count` the total is 4, hence 3 copies. A count of 2.5 rounds to
  // 3 and gives 2 copies, and anything below 1 adds none. A length of 45000 gives four passes of
  // 10000, again 3 copies.
  for (const auto& [p, loops] :
       {Case{"{}", 3}, Case{R"({"count": 1})", 0}, Case{R"({"length": 45000})", 3},
        Case{R"({"count": -7})", 0}, Case{R"({"count": 2.5})", 2}, Case{R"({"count": "x"})", 3}}) {
    Session s = Session::make("t", 48000);
    const auto track = add_track(s, "A");
    const auto id = add_clip(s, track, "a", 5000, 10000);
    s.find_clip_mut(id)->gain_db = -3.0f;
    Engine e(std::move(s));
    auto params = parse(p);
    params["clips"] = ids({id});
    auto r = e.execute("clip.loop", params);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ((*r)["loops"], loops) << p;
    const auto& clips = e.session().track(track)->clips();
    ASSERT_EQ(clips.size(), loops + 1) << p;
    // The copies lie end to end after the original, 10000 apart from 5000 on, and carry its gain.
    for (std::size_t k = 0; k < clips.size(); ++k) {
      EXPECT_EQ(clips[k].start, 5000 + static_cast<std::int64_t>(k) * 10000);
      EXPECT_EQ(clips[k].gain_db, -3.0f);
    }
    if (loops > 0) {
      // A copy needs an id of its own, or commands given an id could not tell it from the
      // original.
      EXPECT_NE(clips[1].id, id);
    }
  }
  Three f;
  Engine e(f.s);
  // A `length` of the wrong type is an error, unlike a `count` of the wrong type, which falls back
  // to the default.
  EXPECT_EQ(error_text(e, "clip.loop", Value{{"clips", ids({f.a})}, {"length", Value::array()}})
                .rfind("bad parameters for `clip.loop`: ", 0),
            0u);
}

TEST(ClipCommands, QuantizeAlignsSyncPointToNearestLine) {
  // The default grid is a sixteenth: 6000 samples at 120 bpm and 48 kHz.
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto near = add_clip(s, track, "near", 10000, 500);  // anchor 11000 -> 12000
  const auto tie = add_clip(s, track, "tie", 20000, 500);    // anchor 21000 -> 18000 (tie goes earlier)
  const auto locked = add_clip(s, track, "locked", 30500, 500);
  s.find_clip_mut(near)->sync_point = 1000;
  s.find_clip_mut(tie)->sync_point = 1000;
  s.find_clip_mut(locked)->time_locked = true;
  Engine e(std::move(s));
  // Four ids are given and two clips move, yet the count is 3, so it must not be read as the
  // number of clips moved.
  EXPECT_EQ(*e.execute("clip.quantize_to_grid", Value{{"clips", ids({near, tie, locked, ClipId{999}})}}),
            parse(R"({"clips": 3})"));
  // The sync point lands on the line, not the clip's start: 12000 - 1000 = 11000. For the tie,
  // 21000 lies 3000 from both 18000 and 24000, and 18000 - 1000 = 17000.
  EXPECT_EQ(clip_of(e, near).start, 11000);
  EXPECT_EQ(clip_of(e, tie).start, 17000);
  // The nearest line is 30000, but the time lock keeps the clip where it was.
  EXPECT_EQ(clip_of(e, locked).start, 30500);
}

TEST(ClipCommands, ElasticVarispeedPitchPreservingAndRemoveWarp) {
  Session s = Session::make("t", 48000);
  const auto plain = add_track(s, "plain");
  const auto elastic = add_track(s, "elastic");
  // The track's `elastic` setting decides how a ratio is applied: without it the clip only stores
  // the ratio as its stretch, with it new audio is rendered.
  s.track_mut(elastic)->elastic = "polyphonic";
  const auto src = add_source(s, "tone", 1, 4800);
  auto clip_a = Clip::audio(s.new_clip_id(), "a", src, 0, 0, 2400);
  auto clip_b = Clip::audio(s.new_clip_id(), "b", src, 100, 0, 2400);
  // Longer than the 1200 samples the clip shrinks to further down, so the test can tell whether
  // the fade survives that.
  clip_b.fade_out.len = 2000;
  const auto a = clip_a.id;
  const auto b = clip_b.id;
  s.track_mut(plain)->active_mut()->clips.mut().push_back(clip_a);
  s.track_mut(elastic)->active_mut()->clips.mut().push_back(clip_b);
  Engine e(std::move(s));

  // The ratio is raised to the command's lower limit of 0.05. On the plain track nothing is
  // rendered and the length stays the same.
  EXPECT_EQ(*e.execute("clip.elastic_properties", Value{{"clips", ids({a})}, {"ratio", 0.01}}),
            parse(R"({"ratio": 0.05, "rendered": 0})"));
  EXPECT_EQ(clip_of(e, a).stretch, 0.05);
  EXPECT_EQ(clip_of(e, a).length, 2400);

  EXPECT_EQ(*e.execute("clip.elastic_properties", Value{{"clips", ids({b})}, {"ratio", 1.5}}),
            parse(R"({"ratio": 1.5, "rendered": 1})"));
  const auto& stretched = clip_of(e, b);
  // 2400 samples at a ratio of 1.5 make 3600. The stretch is already in the rendered audio, so the
  // clip's own stretch must be 1, or it would be applied twice.
  EXPECT_EQ(stretched.length, 3600);
  EXPECT_EQ(stretched.stretch, 1.0);
  ASSERT_NE(stretched.content.audio(), nullptr);
  const auto made = stretched.content.audio()->source;
  EXPECT_NE(made, src);
  // The new source holds just the stretched piece, so the clip reads it from its start and no
  // longer from offset 100.
  EXPECT_EQ(stretched.content.audio()->offset, 0);
  EXPECT_EQ(e.session().pool.get(made)->frames(), 3600u);
  // The original source, offset and length are kept in the session's edit values under the clip's
  // id; a later stretch and `clip.remove_warp` work from them.
  const auto key = [&](const char* suffix) { return fmt::format("elastic.{}.{}", b.get(), suffix); };
  EXPECT_EQ(e.session().edit.values.at(key("src")), static_cast<double>(src.get()));
  EXPECT_EQ(e.session().edit.values.at(key("off")), 100.0);
  EXPECT_EQ(e.session().edit.values.at(key("len")), 2400.0);

  // A new ratio renders from the recorded material, not from the last render.
  ASSERT_TRUE(e.execute("clip.elastic_properties", Value{{"clips", ids({b})}, {"ratio", 0.5}}));
  // 0.5 of the original 2400 is 1200; working from the last render of 3600 would have given 1800.
  EXPECT_EQ(clip_of(e, b).length, 1200);
  EXPECT_EQ(e.session().edit.values.at(key("src")), static_cast<double>(src.get()));
  EXPECT_EQ(e.session().edit.values.at(key("ratio")), 0.5);
  // A ratio the stretcher refuses fails the whole command and leaves the clip as it was.
  EXPECT_EQ(error_text(e, "clip.elastic_properties", Value{{"clips", ids({b})}, {"ratio", 0.05}}),
            "bad parameters for `clip.elastic_properties`: stretch ratio 0.050 is outside 0.1..10");
  // 0.05 passes the command's own limit but lies below the stretcher's 0.1. The plain track
  // accepted it because nothing was rendered there.
  EXPECT_EQ(clip_of(e, b).length, 1200);

  // Only b had recorded material to go back to, so the count is 1, although a also gets its
  // stretch reset to 1.
  EXPECT_EQ(*e.execute("clip.remove_warp", Value{{"clips", ids({a, b})}}), parse(R"({"restored": 1})"));
  EXPECT_EQ(clip_of(e, a).stretch, 1.0);
  const auto& back = clip_of(e, b);
  EXPECT_EQ(back.length, 2400);
  EXPECT_EQ(back.content.audio()->source, src);
  EXPECT_EQ(back.content.audio()->offset, 100);
  // The fade is back at its full 2000 samples, although the clip was only 1200 long in between.
  EXPECT_EQ(back.fade_out.len, 2000);
  // Once the clip is restored, its recorded values have to go, or they would describe a stretch
  // that no longer exists.
  for (const auto* suffix : {"src", "off", "len", "ratio"})
    EXPECT_FALSE(e.session().edit.values.contains(key(suffix)));
}

TEST(ClipCommands, PlaceSource) {
  Session s = Session::make("t", 48000);
  const auto midi = add_track(s, "Keys", TrackKind::Midi);
  const auto audio = add_track(s, "Audio");
  const auto six = add_source(s, "surround.wav", 6, 100);
  const auto empty = add_source(s, "empty.wav", 1, 0);
  Engine e(std::move(s));

  // Without `track` the command creates an audio track named after the file, less its extension.
  // The new track is stereo even for six channels, and a negative position becomes 0.
  auto r = e.execute("clip.place_source", Value{{"source", six.get()}, {"at", -100}});
  ASSERT_TRUE(r);
  const TrackId made{(*r)["track"].get<std::uint64_t>()};
  const auto* t = e.session().track(made);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "surround");
  EXPECT_EQ(t->kind, TrackKind::Audio);
  EXPECT_EQ(t->channels(), 2u);
  const auto& c = clip_of(e, ClipId{(*r)["clip"].get<std::uint64_t>()});
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(c.length, 100);
  EXPECT_EQ(c.name, "surround");
  EXPECT_EQ(c.content.audio()->source, six);

  // A source without frames still gets a clip of 1 sample, so the command never places one of zero
  // length.
  r = e.execute("clip.place_source", Value{{"source", empty.get()}, {"track", audio.get()}, {"at", 500}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["track"], audio.get());
  EXPECT_EQ(clip_of(e, ClipId{(*r)["clip"].get<std::uint64_t>()}).length, 1);

  // Taken before the refused calls, to show that a refusal changes neither the session nor the
  // undo stack.
  const auto before = e.snapshot();
  const auto undo = e.undo_stack().size();
  EXPECT_EQ(error_text(e, "clip.place_source", Value{{"source", six.get()}, {"track", midi.get()}}),
            "bad parameters for `clip.place_source`: audio files go on audio tracks");
  EXPECT_EQ(e.session(), *before);
  EXPECT_EQ(e.undo_stack().size(), undo);
  // An id has to be a non-negative integer in the JSON; 1.0 is refused although its value is
  // whole.
  for (const auto& source : {Value("x"), Value(-1), Value(1.0), Value(nullptr)})
    EXPECT_EQ(error_text(e, "clip.place_source", Value{{"source", source}}),
              "bad parameters for `clip.place_source`: `source` id required");
  EXPECT_EQ(error_text(e, "clip.place_source", Value::object()),
            "bad parameters for `clip.place_source`: `source` id required");
  // A well-formed id that names no source gets a message of its own.
  EXPECT_EQ(error_text(e, "clip.place_source", Value{{"source", 4242}}),
            "bad parameters for `clip.place_source`: no such audio file");
}

TEST(ClipCommands, GainRenderBakesGainAndKeepsFades) {
  Session s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto keys = add_track(s, "Keys", TrackKind::Midi);
  const auto src = add_source(s, "tone", 2, 1000, 0.25f);
  auto audio = Clip::audio(s.new_clip_id(), "a", src, 0, 500, 1000);
  // This gain is a factor of exactly 2, about 6.02 dB, so the level of 0.25 should come out as
  // 0.5.
  audio.gain_db = 20.0f * std::log10(2.0f);
  audio.fade_in.len = 100;
  const auto a = audio.id;
  s.track_mut(track)->active_mut()->clips.mut().push_back(audio);
  const auto m = s.new_clip_id();
  s.track_mut(keys)->active_mut()->clips.mut().push_back(Clip::midi(m, "m", 0, 1000, {}));
  Engine e(std::move(s));

  const auto undo = e.undo_stack().size();
  // MIDI clips and unknown ids are skipped without an error. Nothing was rendered, so no undo step
  // may be added.
  EXPECT_EQ(*e.execute("clip.gain_render", Value{{"clips", ids({m, ClipId{999}})}}),
            parse(R"({"rendered": 0})"));
  EXPECT_EQ(e.undo_stack().size(), undo);

  EXPECT_EQ(*e.execute("clip.gain_render", Value{{"clips", ids({a})}}), parse(R"({"rendered": 1})"));
  const auto& c = clip_of(e, a);
  // The gain is now part of the audio, so the clip's own gain must return to 0 or it would be
  // heard twice. The fade was left out of the render, so it has to stay on the clip.
  EXPECT_EQ(c.gain_db, 0.0f);
  EXPECT_EQ(c.fade_in.len, 100);
  EXPECT_EQ(c.start, 500);
  const auto made = c.content.audio()->source;
  ASSERT_NE(made, src);
  EXPECT_EQ(e.session().source(made)->name, "a_gain");
  const auto pool = e.session().pool.get(made);
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->frames(), 1000u);
  // Twice the level throughout: the fade-in was not rendered into the audio.
  EXPECT_NEAR(pool->load().value()->channels[0][0], 0.5f, 1e-3);
  // Checking the last frame of the second channel shows that the gain covers the whole length and
  // both channels.
  EXPECT_NEAR(pool->load().value()->channels[1][999], 0.5f, 1e-3);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(clip_of(e, a).content.audio()->source, src);

  // A muted clip keeps its mute and its sound; a clip beyond what one render holds is refused, not cut.
  e.session_mut().find_clip_mut(a)->muted = true;
  ASSERT_TRUE(e.execute("clip.gain_render", Value{{"clips", ids({a})}}));
  EXPECT_TRUE(clip_of(e, a).muted);
  EXPECT_NEAR(e.session().pool.get(clip_of(e, a).content.audio()->source)->load().value()->channels[0][10], 0.5f,
              1e-3);
  // One frame over the limit of 2^28 = 268435456. The source still has 1000 frames, so it is the
  // clip's length that is checked.
  e.session_mut().find_clip_mut(a)->length = (std::int64_t{1} << 28) + 1;
  const auto before = e.snapshot();
  EXPECT_EQ(error_text(e, "clip.gain_render", Value{{"clips", ids({a})}}),
            "clip `a`: render of 268435457 frames x 2 channels exceeds the renderer's limit of 268435456 "
            "frames");
  EXPECT_EQ(e.snapshot(), before);
}

}  // namespace
}  // namespace halvorin::engine
