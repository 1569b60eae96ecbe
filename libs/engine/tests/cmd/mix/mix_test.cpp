// The mixer strip and insert commands, run through the engine on small sessions.

#include "test_support.hpp"

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::automation::AutoParam;
using model::mixer::Insert;
using model::mixer::SendSlot;

// The mixer strip and insert commands are sent to a small session with two audio tracks and an aux
// track, and the answer and the changed mixer are compared with exact values. Most tests go
// through the engine, so lookup, parameter checks, group links and undo take part; slot parsing
// and the current-value lookup are called directly. Starting values are often written into the
// session by hand, as are states the commands refuse to create. Within a test the steps build on
// each other, so moving a call can change what later lines should see.
struct Fixture {
  Engine engine;
  TrackId a, b, aux;
  Fixture() {
    Session s;
    a = add_track(s, "A");
    b = add_track(s, "B");
    aux = add_track(s, "FX", TrackKind::Aux);
    engine.replace_session(std::move(s));
  }
  // Refers to the live session, so what it returns changes with the next command. The track must
  // exist, as the lookup is used unchecked.
  const model::mixer::Mixer& mixer(TrackId t) const { return engine.session().track(t)->mixer; }
  Value run(std::string_view id, const Value& params) { return testing::run(engine, id, params); }
  // Members are stored as plain numbers, and the attribute names decide which controls the group
  // links. The group is added directly to the session, without a command.
  void add_group(std::vector<TrackId> members, std::vector<std::string> attributes, bool active = true) {
    auto& s = engine.session_mut();
    model::markers::Group g;
    for (auto m : members) g.members.push_back(m.value);
    g.mix = true;
    g.active = active;
    g.attributes = std::move(attributes);
    s.groups.push_back(g);
  }
};

TEST(MixCommands, TableRowsInOrderWithFlags) {
  const auto rows = cmd::mix::specs();
  // A lower bound lets the table grow without touching this test.
  ASSERT_GE(rows.size(), 12u);
  EXPECT_EQ(rows[0].id, "mix.volume");
  for (const auto& r : rows) {
    EXPECT_TRUE(r.journaled && r.undoable && !r.view_only) << r.id;
    // Comparing addresses, not contents, proves that the lookup returns the table's own row, and
    // the first one with that id, so an earlier row with the same id would show up here.
    EXPECT_EQ(find_command(r.id), &*std::find_if(command_specs().begin(), command_specs().end(),
                                                 [&](const auto& x) { return x.id == r.id; }));
  }
  EXPECT_EQ(find_command("mix.mute")->shortcut, "Shift+M");
  // An engine without tracks has no target for the command. It is reported as unavailable, which
  // is a different message from the one for bad parameters.
  Engine empty;
  EXPECT_EQ(error_text(empty, "mix.volume", Value{{"db", 0}}),
            "`mix.volume` is not available: nothing is selected");
}

TEST(MixCommands, SlotSyntax) {
  // Slots may be numbers 0 to 9 or letters a to j, with surrounding blanks, either case, a plus
  // sign and leading zeros allowed in text. The number 3.0 is refused although it equals 3,
  // because it is not an integer. "k" and "10" are each one past the end, and the long run of
  // digits must be refused rather than wrap round to a valid slot.
  const std::vector<std::pair<Value, std::optional<std::size_t>>> cases{{3, 3},
                                                                        {"d", 3},
                                                                        {" D ", 3},
                                                                        {"+3", 3},
                                                                        {"03", 3},
                                                                        {" B ", 1},
                                                                        {3.0, {}},
                                                                        {-1, {}},
                                                                        {12, {}},
                                                                        {"k", {}},
                                                                        {"+", {}},
                                                                        {"-", {}},
                                                                        {"", {}},
                                                                        {"10", {}},
                                                                        {"-2", {}},
                                                                        {"3.0", {}},
                                                                        {nullptr, {}},
                                                                        {true, {}},
                                                                        {"++3", {}},
                                                                        {"99999999999999999999999", {}},
                                                                        {Value::array(), {}}};
  for (const auto& [v, want] : cases)
    EXPECT_EQ(cmd::mix::slot_of(Value{{"slot", v}}, "slot"), want) << v.dump();
  // Parameters that are not an object give no slot, instead of an exception.
  EXPECT_EQ(cmd::mix::slot_of(Value::array(), "slot"), std::nullopt);
}

TEST(MixCommands, CurrentValue) {
  model::mixer::Mixer m;
  m.volume_db = -3.0f;
  SendSlot send;
  send.level_db = -6.0f;
  send.pan = 0.5f;
  send.mute = true;
  m.sends[1] = send;
  m.inserts[2] = Insert::make("eq_1band");
  m.inserts[2]->params["gain"] = 4.0f;
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::volume()), -3.0f);
  // Nothing has set the pans here, so index 1 shows the default right side of a stereo strip, 1.
  // Index 2 does not exist and reads as 0.
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::pan(1)), 1.0f);
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::pan(2)), 0.0f);
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::send_level(1)), -6.0f);
  // An empty slot and one far outside the ten both read as -144 dB, so an index taken from an
  // automation lane cannot read past the array.
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::send_level(0)), -144.0f);
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::send_level(40)), -144.0f);
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::send_pan(1)), 0.5f);
  // Switches are given as numbers, 1 for on, because automation points hold floats.
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::send_mute(1)), 1.0f);
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::plugin(2, "gain")), 4.0f);
  // Parameter ids are matched with their case, so "Gain" is unknown and reads as 0, just like a
  // parameter of the empty slot 3.
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::plugin(2, "Gain")), 0.0f);
  EXPECT_EQ(cmd::mix::current_value(m, AutoParam::plugin(3, "gain")), 0.0f);
}

TEST(MixCommands, SwitchesToggleAndApplyTheirRules) {
  Fixture f;
  f.engine.session_mut().track_mut(f.a)->mixer.mute = true;
  const Value both{{"tracks", {f.a.value, f.b.value}}};
  // One track is muted and the other is not. A mixed selection is switched on as a whole, so the
  // tracks end up alike instead of swapping states.
  EXPECT_EQ(f.run("mix.mute", both), (Value{{"value", true}}));
  EXPECT_TRUE(f.mixer(f.a).mute && f.mixer(f.b).mute);
  // Text is not a boolean and counts as no value, so the command toggles; as both tracks are
  // muted, both are switched off.
  auto with_text = both;
  with_text["value"] = "yes";
  EXPECT_EQ(f.run("mix.mute", with_text), (Value{{"value", false}}));
  EXPECT_FALSE(f.mixer(f.a).mute || f.mixer(f.b).mute);

  // The aux track is left unarmed without an error, and the answer still reports the requested
  // value.
  EXPECT_EQ(f.run("mix.record_arm", Value{{"tracks", {f.aux.value, f.a.value}}, {"value", true}}),
            (Value{{"value", true}}));
  EXPECT_FALSE(f.mixer(f.aux).record_arm);
  EXPECT_TRUE(f.mixer(f.a).record_arm);

  // Pointers to members let one loop check three switches. Each starts off, is toggled once on the
  // track found by its name "B", and must leave track a alone.
  for (auto [id, sw] : {std::pair{"mix.solo_safe", &model::mixer::Mixer::solo_safe},
                        std::pair{"mix.input_monitor", &model::mixer::Mixer::input_monitor},
                        std::pair{"mix.phase_invert", &model::mixer::Mixer::phase_invert}}) {
    f.run(id, Value{{"track", "B"}});
    EXPECT_TRUE(f.mixer(f.b).*sw) << id;
    EXPECT_FALSE(f.mixer(f.a).*sw) << id;
  }
  // A single undo takes back just the last command of the loop, the phase switch.
  EXPECT_TRUE(f.engine.undo());
  EXPECT_FALSE(f.mixer(f.b).phase_invert);
}

TEST(MixCommands, GroupLinking) {
  Fixture f;
  f.add_group({f.a, f.b}, {"mute", "volume"});
  // Just track a is named, so track b can become muted through the group alone.
  f.run("mix.mute", Value{{"track", f.a.value}, {"value", true}});
  EXPECT_TRUE(f.mixer(f.b).mute);
  // An inactive group links nothing: a is unmuted and b keeps its mute.
  f.engine.session_mut().groups[0].active = false;
  f.run("mix.mute", Value{{"track", f.a.value}, {"value", false}});
  EXPECT_TRUE(f.mixer(f.b).mute);
  EXPECT_FALSE(f.mixer(f.a).mute);

  f.engine.session_mut().groups[0].active = true;
  // The linked track moves by the same step, not to the same level: a goes from -2 to 1, while b
  // would reach 13 and is limited to 12.
  f.engine.session_mut().track_mut(f.a)->mixer.volume_db = -2.0f;
  f.engine.session_mut().track_mut(f.b)->mixer.volume_db = 10.0f;
  f.run("mix.volume", Value{{"track", f.a.value}, {"delta_db", 3}});
  EXPECT_EQ(f.mixer(f.a).volume_db, 1.0f);
  EXPECT_EQ(f.mixer(f.b).volume_db, 12.0f);

  f.engine.session_mut().track_mut(f.b)->mixer.volume_db = 0.0f;
  f.engine.session_mut().track_mut(f.a)->mixer.volume_db = 0.0f;
  // Both tracks are named and also linked, so each moves once for itself and once for the other: 0
  // + 1 + 1 = 2. The answer counts the two named tracks.
  EXPECT_EQ(f.run("mix.volume", Value{{"tracks", {f.a.value, f.b.value}}, {"delta_db", 1}}),
            (Value{{"tracks", 2}}));
  EXPECT_EQ(f.mixer(f.a).volume_db, 2.0f);
  EXPECT_EQ(f.mixer(f.b).volume_db, 2.0f);
}

TEST(MixCommands, SoloExclusiveAndClearing) {
  Fixture f;
  f.engine.session_mut().track_mut(f.a)->mixer.solo = true;
  // Switching a solo off must not clear the others, even with `exclusive` set; the flag acts when
  // a solo is switched on.
  f.run("mix.solo", Value{{"track", f.b.value}, {"value", false}, {"exclusive", true}});
  EXPECT_TRUE(f.mixer(f.a).solo);
  f.run("mix.solo", Value{{"track", f.b.value}, {"value", true}, {"exclusive", true}});
  EXPECT_FALSE(f.mixer(f.a).solo);
  EXPECT_TRUE(f.mixer(f.b).solo);
  // In "xor" mode a solo is exclusive without the flag. With no value given, a toggles from off to
  // on and b loses its solo.
  f.engine.session_mut().edit.solo_mode = "xor";
  f.run("mix.solo", Value{{"track", f.a.value}});
  EXPECT_TRUE(f.mixer(f.a).solo);
  EXPECT_FALSE(f.mixer(f.b).solo);
  f.engine.session_mut().track_mut(f.b)->mixer.mute = true;
  // Neither command names a track, as they act on the whole session.
  f.run("mix.clear_solos", Value::object());
  f.run("mix.clear_mutes", Value::object());
  EXPECT_FALSE(f.mixer(f.a).solo || f.mixer(f.b).mute);
}

TEST(MixCommands, VolumePanTrim) {
  Fixture f;
  const Value t{{"track", f.a.value}};
  struct Case {
    Value params;
    float want;
  };
  f.engine.session_mut().track_mut(f.a)->mixer.volume_db = 0.0f;
  // The cases run one after another on the same track, so a delta starts from the level before it:
  // 12 - 200 = -188, limited to -144. When both are given, `db` wins over `delta_db`. 1e300 does
  // not fit a float and gives 0 dB, not the upper limit.
  for (const auto& c : std::vector<Case>{{{{"db", 20}}, 12.0f},
                                         {{{"delta_db", -200}}, -144.0f},
                                         {{{"db", 0}, {"delta_db", 6}}, 0.0f},
                                         {{{"db", 1e300}}, 0.0f},
                                         {{{"db", -6.5}}, -6.5f}}) {
    auto p = c.params;
    p["track"] = f.a.value;
    f.run("mix.volume", p);
    EXPECT_EQ(f.mixer(f.a).volume_db, c.want) << p.dump();
  }
  // Text is not read as a number, so the call counts as having neither value.
  EXPECT_EQ(error_text(f.engine, "mix.volume", Value{{"track", f.a.value}, {"db", "3"}}),
            "bad parameters for `mix.volume`: `db` or `delta_db` required");
  EXPECT_EQ(error_text(f.engine, "mix.volume", Value{{"track", 999}, {"db", 3}}),
            "bad parameters for `mix.volume`: no track with id 999");

  // The mono and surround tracks cover strips with one pan and with none, next to the two pans of
  // track a.
  auto mono = f.engine.session_mut().add_track(
      TrackKind::Audio, model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Mono));
  auto surround = f.engine.session_mut().add_track(
      TrackKind::Audio, model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Surround51));
  // Index 1 exists just on the stereo strip, so the other two tracks are skipped without an error.
  // -3 is limited to -1, and the first pan of track a was at -1 already.
  EXPECT_EQ(
      f.run("mix.pan", Value{{"tracks", {f.a.value, mono.value, surround.value}}, {"pan", -3}, {"index", 1}}),
      (Value{{"pan", -1.0f}}));
  EXPECT_EQ(f.mixer(f.a).pan, (std::vector<float>{-1.0f, -1.0f}));
  EXPECT_EQ(f.mixer(mono).pan, (std::vector<float>{0.0f}));
  EXPECT_TRUE(f.mixer(surround).pan.empty());
  // A fractional index is rounded to the nearest whole one: 0.4 means the first pan and 0.5 the
  // second.
  f.run("mix.pan", Value{{"track", f.a.value}, {"pan", 0.25}, {"index", 0.4}});
  EXPECT_EQ(f.mixer(f.a).pan[0], 0.25f);
  f.run("mix.pan", Value{{"track", f.a.value}, {"pan", 0.5}, {"index", 0.5}});
  EXPECT_EQ(f.mixer(f.a).pan[1], 0.5f);

  // Trim has a higher ceiling than volume, 24 dB instead of 12.
  EXPECT_EQ(f.run("mix.trim", Value{{"track", f.a.value}, {"db", 30}}), (Value{{"db", 24.0f}}));
  EXPECT_EQ(f.mixer(f.a).trim_db, 24.0f);
  // Without `db` the trim goes back to 0, whereas mix.volume treats a missing value as an error.
  f.run("mix.trim", Value{{"track", f.a.value}});
  EXPECT_EQ(f.mixer(f.a).trim_db, 0.0f);
}

TEST(MixCommands, NewBus) {
  Fixture f;
  // A name made of blanks counts as missing.
  EXPECT_EQ(error_text(f.engine, "mix.new_bus", Value{{"name", "   "}}),
            "bad parameters for `mix.new_bus`: `name` required");
  // The name is stored as typed, trailing blank included, and an unknown format falls back to
  // stereo instead of failing.
  const auto first = f.run("mix.new_bus", Value{{"name", "Verb "}, {"format", "no such format"}});
  const auto& busses = f.engine.session().busses;
  ASSERT_EQ(busses.size(), 1u);
  EXPECT_EQ(busses[0].name, "Verb ");
  EXPECT_EQ(busses[0].format, model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo));
  // A name that differs just in case finds the existing bus and returns the same answer. The
  // requested mono format is ignored, so a bus already in use keeps its width.
  EXPECT_EQ(f.run("mix.new_bus", Value{{"name", "VERB "}, {"format", "mono"}}), first);
  EXPECT_EQ(f.engine.session().busses.size(), 1u);
  EXPECT_EQ(f.engine.session().busses[0].format,
            model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo));
}

TEST(MixInserts, InsertFillsDefaultsAndFindsASlot) {
  Fixture f;
  auto& m = f.engine.session_mut().track_mut(f.a)->mixer;
  // Slots 0 and 1 are taken beforehand, which makes 2 the first free one. The letter "k" names no
  // slot, and the command then searches for a free one instead of refusing.
  m.inserts[0] = Insert::make("eq_1band");
  m.inserts[1] = Insert::make("eq_1band");
  EXPECT_EQ(f.run("mix.insert", Value{{"track", f.a.value}, {"plugin", "eq_7band"}, {"slot", "k"}}),
            (Value{{"track", f.a.value}, {"slot", 2}, {"plugin", "eq_7band"}}));
  const auto* info = cmd::clap::plugin_info("eq_7band");
  ASSERT_NE(info, nullptr);
  const auto& ins = *f.mixer(f.a).inserts[2];
  ASSERT_EQ(ins.params.size(), info->params.size());
  for (const auto& p : info->params) EXPECT_EQ(ins.params.at(std::string(p.id)), p.default_value) << p.id;

  // Two parameters are needed, one for a value that is too large and one for a value of the wrong
  // type.
  const auto& p0 = info->params[0];
  const auto& p1 = info->params[1];
  // An explicit slot replaces whatever sits in it. The huge number is limited to the range, while
  // the text is passed over and leaves the default in place.
  f.run("mix.insert", Value{{"track", f.a.value},
                            {"plugin", "eq_7band"},
                            {"slot", 0},
                            {"params", {{std::string(p0.id), 1e9}, {std::string(p1.id), "loud"}}}});
  EXPECT_EQ(f.mixer(f.a).inserts[0]->plugin, "eq_7band");
  // Taking the larger of the two limits keeps the check right whichever way round the registry
  // states the range.
  EXPECT_EQ(f.mixer(f.a).inserts[0]->params.at(std::string(p0.id)), std::max(p0.min, p0.max));
  EXPECT_EQ(f.mixer(f.a).inserts[0]->params.at(std::string(p1.id)), p1.default_value);

  // A copy, not a reference: a reference would follow the session and the comparison below could
  // not fail.
  const auto before = f.mixer(f.a);
  // One unknown parameter refuses the whole insert, and the strip must be left exactly as it was.
  EXPECT_EQ(error_text(f.engine, "mix.insert",
                       Value{{"track", f.a.value}, {"plugin", "eq_7band"}, {"params", {{"nope", 1}}}}),
            "bad parameters for `mix.insert`: `eq_7band` has no parameter `nope`");
  EXPECT_EQ(f.mixer(f.a), before);
  EXPECT_EQ(error_text(f.engine, "mix.insert", Value{{"track", f.a.value}, {"plugin", "au:aufx:dely:appl"}}),
            "bad parameters for `mix.insert`: unknown plugin `au:aufx:dely:appl`");
  EXPECT_EQ(error_text(f.engine, "mix.insert", Value{{"track", f.a.value}}),
            "bad parameters for `mix.insert`: `plugin` required");
  // With all ten slots filled there is no free one to fall back on.
  for (std::size_t i = 0; i < 10; ++i)
    f.engine.session_mut().track_mut(f.b)->mixer.inserts[i] = Insert::make("gain");
  EXPECT_EQ(error_text(f.engine, "mix.insert", Value{{"track", f.b.value}, {"plugin", "gain"}}),
            "bad parameters for `mix.insert`: all insert slots are in use");
}

TEST(MixInserts, EditingSlots) {
  Fixture f;
  const auto* info = cmd::clap::plugin_info("eq_1band");
  ASSERT_NE(info, nullptr);
  const std::string p0(info->params[0].id);
  f.run("mix.insert", Value{{"track", f.a.value}, {"plugin", "eq_1band"}, {"slot", "a"}});
  const Value at{{"track", f.a.value}, {"slot", 0}};
  // Lays the extra keys over a copy of the shared track and slot, so `at` itself stays usable for
  // later calls.
  auto with = [&](Value extra) {
    auto p = at;
    p.update(extra);
    return p;
  };
  EXPECT_EQ(f.run("mix.insert_param", with({{"param", p0}, {"value", 1e12}})),
            (Value{{"value", std::max(info->params[0].min, info->params[0].max)}}));
  // The bulk command skips the unknown id and counts just what it set, 1, while mix.insert and
  // mix.insert_param refuse unknown ids.
  EXPECT_EQ(f.run("mix.insert_params", with({{"params", {{p0, 0.0}, {"bogus", 1}}}, {"preset", "Mine"}})),
            (Value{{"set", 1}}));
  EXPECT_EQ(f.mixer(f.a).inserts[0]->preset, "Mine");
  // Without a value the bypass toggles on each call; with one it is set directly.
  EXPECT_EQ(f.run("mix.insert_bypass", at), (Value{{"bypass", true}}));
  EXPECT_EQ(f.run("mix.insert_bypass", at), (Value{{"bypass", false}}));
  EXPECT_EQ(f.run("mix.insert_bypass", with({{"value", true}})), (Value{{"bypass", true}}));
  // From here on slot 0 is empty and slot 5 holds the equaliser. The error rows below rely on
  // both.
  f.run("mix.insert_move", Value{{"track", f.a.value}, {"from", "a"}, {"to", 5}});
  EXPECT_FALSE(f.mixer(f.a).inserts[0].has_value());
  EXPECT_TRUE(f.mixer(f.a).inserts[5].has_value());

  // Slot 0 is empty in the rows built on `at`, yet a missing `param`, a text value or a wrong
  // `params` type is reported first. "empty slot" therefore appears just where the other
  // parameters are in order.
  const std::vector<std::pair<std::pair<std::string_view, Value>, std::string>> errors{
      {{"mix.insert_remove", {{"track", f.a.value}, {"slot", "k"}}}, "`slot` must be 0..9 or a..j"},
      {{"mix.insert_bypass", at}, "empty slot"},
      {{"mix.insert_param", with({{"value", 1}})}, "`param` required"},
      {{"mix.insert_param", with({{"param", p0}, {"value", "1"}})}, "`value` must be a number"},
      {{"mix.insert_param", {{"track", f.a.value}, {"slot", 5}, {"param", "x"}, {"value", 1}}},
       "`eq_1band` has no parameter `x`"},
      {{"mix.insert_params", with({{"params", 3}})}, "`params` must be an object"},
      {{"mix.insert_params", with({{"params", Value::object()}})}, "empty slot"},
      {{"mix.insert_move", {{"track", f.a.value}, {"to", 1}}}, "`from` slot"},
      {{"mix.insert_move", {{"track", f.a.value}, {"from", 1}}}, "`to` slot"},
  };
  for (const auto& [call, message] : errors)
    EXPECT_EQ(error_text(f.engine, call.first, call.second),
              fmt::format("bad parameters for `{}`: {}", call.first, message));

  // mix.insert refuses unknown plug-ins, so one is placed by hand, as in a session whose plug-in
  // is no longer available. Its parameters cannot be set, but the insert can still be removed.
  f.engine.session_mut().track_mut(f.a)->mixer.inserts[1] = Insert::make("gone_plugin");
  EXPECT_EQ(error_text(f.engine, "mix.insert_param",
                       Value{{"track", f.a.value}, {"slot", 1}, {"param", "x"}, {"value", 1}}),
            "bad parameters for `mix.insert_param`: unknown plugin");
  f.run("mix.insert_remove", Value{{"track", f.a.value}, {"slot", "B"}});
  EXPECT_FALSE(f.mixer(f.a).inserts[1].has_value());
}

TEST(PluginState, StoresAndClearsWithoutUndoOrJournal) {
  Fixture f;
  auto inst = f.engine.session_mut().add_track(
      TrackKind::Instrument, model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo), "Synth");
  f.engine.session_mut().track_mut(inst)->instrument = Insert::make("subtractive_synth");
  f.engine.session_mut().track_mut(f.a)->mixer.inserts[3] = Insert::make("gain");
  // The sizes are taken after the setup, so any growth found later must come from the state
  // commands.
  f.engine.mark_clean();
  const auto undo = f.engine.undo_stack().size();
  const auto journal = f.engine.journal().size();
  // The track is found by name, and the slot word is trimmed and matched without case. Four base64
  // characters without padding stand for 3 bytes; the answer counts those, while the session keeps
  // the text itself.
  EXPECT_EQ(f.run("mix.insert_state", Value{{"track", "Synth"}, {"slot", " Instrument "}, {"state", "AQID"}}),
            (Value{{"bytes", 3}}));
  EXPECT_EQ(f.engine.session().track(inst)->instrument->state, "AQID");
  // "+03" is slot 3, and two padding characters leave 1 byte.
  EXPECT_EQ(f.run("mix.insert_state", Value{{"track", f.a.value}, {"slot", "+03"}, {"state", "AA=="}}),
            (Value{{"bytes", 1}}));
  // Null removes the stored state altogether, so the field is unset and not an empty text.
  EXPECT_EQ(f.run("mix.insert_state", Value{{"track", f.a.value}, {"slot", "d"}, {"state", nullptr}}),
            (Value{{"bytes", 0}}));
  EXPECT_FALSE(f.mixer(f.a).inserts[3]->state.has_value());
  EXPECT_EQ(f.engine.undo_stack().size(), undo);
  EXPECT_EQ(f.engine.journal().size(), journal);

  // The slot errors fall into two groups: a whole number or text that names no slot is "out of
  // range", while -1 and 1.5 are not accepted as slot numbers at all. In the last two rows `state`
  // is missing too, but the empty slot is what gets reported.
  const std::vector<std::pair<Value, std::string>> errors{
      {{{"slot", 0}}, "`track` required"},
      {{{"track", f.a.value}}, "`slot` required"},
      {{{"track", f.a.value}, {"slot", 10}}, "slot out of range"},
      {{{"track", f.a.value}, {"slot", "k"}}, "slot out of range"},
      {{{"track", f.a.value}, {"slot", "+"}}, "slot out of range"},
      {{{"track", f.a.value}, {"slot", "12"}}, "slot out of range"},
      {{{"track", f.a.value}, {"slot", -1}}, "`slot` must be a number or a letter"},
      {{{"track", f.a.value}, {"slot", 1.5}}, "`slot` must be a number or a letter"},
      {{{"track", f.a.value}, {"slot", 3}, {"state", "!!"}}, "`state` is not valid base64 (or is too large)"},
      {{{"track", f.a.value}, {"slot", 3}, {"state", 5}}, "`state` must be a base64 string or null"},
      {{{"track", f.a.value}, {"slot", 4}}, "empty slot"},
      {{{"track", f.a.value}, {"slot", "instrument"}}, "empty slot"},
  };
  for (const auto& [params, message] : errors)
    EXPECT_EQ(error_text(f.engine, "mix.insert_state", params),
              "bad parameters for `mix.insert_state`: " + message)
        << params.dump();
}

}  // namespace
}  // namespace halvorin::engine
