#include "cmd/track/track_test_support.hpp"

#include <halvorin/json/codec.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/insert.hpp>
#include <halvorin/model/send_slot.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::automation::AutoParam;
using model::mixer::Insert;
using model::mixer::Route;

std::vector<std::pair<std::int64_t, float>> points(const model::track::Track& t, const AutoParam& p) {
  std::vector<std::pair<std::int64_t, float>> out;
  if (const auto* l = t.lane(p))
    for (const auto& pt : l->points) out.emplace_back(pt.at, pt.value);
  return out;
}

TEST(TrackMoreTable, RowsAndTexts) {
  const char* ids[] = {"track.object", "track.bypass_eq", "track.write_midi_rtp",
                       "track.toggle_recent_playlist"};
  for (auto id : ids) ASSERT_NE(find_command(id), nullptr) << id;
  EXPECT_FALSE(find_command("track.save_preset")->undoable);
  EXPECT_TRUE(find_command("track.load_preset")->undoable);
  EXPECT_EQ(find_command("track.toggle_recent_playlist")->shortcut, "Ctrl+Alt+Shift+Left");
  EXPECT_EQ(find_command("track.bypass_eq")->menu,
            (std::vector<std::string_view>{"Track", "Bypass Inserts"}));
}

TEST(TrackObject, TogglesOrSets) {
  Session s;
  const auto a = add_track(s, "A");
  Engine e(s);
  const Value one{{"track", a.get()}};
  EXPECT_EQ(run(e, "track.object", one)["tracks"][0], (Value{{"object", true}, {"track", a.get()}}));
  EXPECT_EQ(run(e, "track.object", one)["tracks"][0]["object"], false);
  for (int k = 0; k < 2; ++k) run(e, "track.object", {{"track", a.get()}, {"object", true}});
  EXPECT_TRUE(e.session().edit.flags.contains("object.1"));
}

TEST(TrackConvertAux, MembersFromTheInputBus) {
  Session s;
  const auto bus = s.add_bus("B7", ChannelFormat::Kind::Stereo);
  const auto aux = add_track(s, "Aux", TrackKind::Aux);
  const auto feeds = add_track(s, "Feeds");
  const auto sends = add_track(s, "Sends");
  s.track_mut(aux)->mixer.input = Route::bus(bus);
  s.track_mut(aux)->mixer.output = Route::bus(bus);
  s.track_mut(feeds)->mixer.output = Route::bus(bus);
  model::mixer::SendSlot send;
  send.target = Route::bus(bus);
  s.track_mut(sends)->mixer.sends[0] = send;
  Engine e(s);
  EXPECT_EQ(fail(e, "track.convert_aux_to_folder", {{"track", feeds.get()}}),
            "bad parameters for `track.convert_aux_to_folder`: select one or more aux input tracks");
  EXPECT_EQ(run(e, "track.convert_aux_to_folder", {{"tracks", {feeds.get(), aux.get()}}}),
            (Value{{"converted", {{{"members", 1}, {"track", aux.get()}}}}}));
  EXPECT_EQ(track(e, aux).kind, TrackKind::Folder);
  EXPECT_EQ(track(e, feeds).folder, aux);
  EXPECT_FALSE(track(e, sends).folder);
  EXPECT_FALSE(track(e, aux).folder);
}

TEST(TrackExtractMidi, CopiesMidiClipsToANewTrack) {
  Session s;
  const auto inst = add_track(s, "Keys", TrackKind::Instrument);
  add_track(s, "After");
  auto& pl = *s.track_mut(inst)->active_mut();
  pl.clips.mut().push_back(Clip::midi(ClipId{50}, "m1", 0, 100, {}));
  pl.clips.mut().push_back(Clip::midi(ClipId{51}, "m2", 200, 100, {}));
  pl.clips.mut().push_back(Clip::audio(ClipId{52}, "a", model::SourceId{0}, 0, 400, 100));
  s.next_id = 60;
  Engine e(s);
  const auto r = run(e, "track.extract_midi", {{"track", inst.get()}});
  ASSERT_EQ(r["tracks"].size(), 1u);
  EXPECT_EQ(r["tracks"][0]["clips"], 2);
  EXPECT_EQ(names(e), (std::vector<std::string>{"Keys", "Keys MIDI", "After"}));
  const auto& made = track(e, r["tracks"][0]["track"].get<std::uint64_t>());
  EXPECT_EQ(made.kind, TrackKind::Midi);
  EXPECT_EQ(made.color, track(e, inst).color);
  ASSERT_EQ(made.clips().size(), 2u);
  EXPECT_EQ(made.clips()[1].start, 200);
  EXPECT_EQ(made.clips()[0].id, ClipId{61});
  EXPECT_EQ(track(e, inst).clips().size(), 3u);
  EXPECT_EQ(fail(e, "track.extract_midi", {{"track", "After"}}),
            "bad parameters for `track.extract_midi`: select a MIDI or instrument track");
}

TEST(TrackBypassAndMuteBySlot, CategoriesAndRanges) {
  Session s;
  const auto a = add_track(s, "A");
  auto& m = s.track_mut(a)->mixer;
  m.inserts[0] = Insert::make("compressor");
  m.inserts[1] = Insert::make("eq_7band");
  m.inserts[2] = Insert::make("vst3:FabFilterEQ");
  m.inserts[6] = Insert::make("maximizer");
  m.inserts[6]->bypass = true;
  m.sends[6] = model::mixer::SendSlot{};
  Engine e(s);
  const auto id = a.get();
  EXPECT_EQ(run(e, "track.bypass_eq", {{"track", id}}), (Value{{"bypass", true}, {"inserts", 1}}));
  EXPECT_TRUE(track(e, a).mixer.inserts[1]->bypass);
  EXPECT_FALSE(track(e, a).mixer.inserts[2]->bypass);
  EXPECT_EQ(run(e, "track.bypass_dynamics", {{"track", id}}), (Value{{"bypass", true}, {"inserts", 2}}));
  EXPECT_EQ(run(e, "track.bypass_dynamics", {{"track", id}}), (Value{{"bypass", false}, {"inserts", 2}}));
  EXPECT_EQ(run(e, "track.bypass_inserts_fj", {{"track", id}, {"bypass", false}}),
            (Value{{"bypass", false}, {"inserts", 1}}));
  EXPECT_EQ(run(e, "track.bypass_reverb", {{"track", id}}), (Value{{"bypass", false}, {"inserts", 0}}));
  EXPECT_EQ(run(e, "track.mute_sends_ae", {{"track", id}}), (Value{{"mute", false}, {"sends", 0}}));
  EXPECT_EQ(run(e, "track.mute_sends_fj", {{"track", id}}), (Value{{"mute", true}, {"sends", 1}}));
  EXPECT_EQ(run(e, "track.mute_sends_fj", {{"track", id}}), (Value{{"mute", false}, {"sends", 1}}));
  EXPECT_EQ(fail(e, "track.bypass_delay", {{"tracks", {"nobody"}}}),
            "bad parameters for `track.bypass_inserts`: unknown track \"nobody\"");
}

TEST(TrackWriteRtp, RewritesNotesAndClearsValues) {
  Session s;
  const auto a = add_track(s, "A", TrackKind::Midi);
  midi::Sequence seq;
  seq.notes.push_back({.pitch = 60, .velocity = 120, .start = 0, .length = 960});
  seq.notes.push_back({.pitch = 10, .velocity = 5, .start = 200, .length = 0});
  s.track_mut(a)->active_mut()->clips.mut().push_back(Clip::midi(ClipId{40}, "m", 0, 1000, seq));
  auto& v = s.edit.values;
  v["rtp.1.velocity"] = 20;
  v["rtp.1.transpose"] = -12;
  v["rtp.1.duration"] = 50;
  v["rtp.1.delay"] = 480;
  v["rtp.1.other"] = 1;
  v["rtp.12.delay"] = 1;
  Engine e(s);
  EXPECT_EQ(run(e, "track.write_midi_rtp", {{"track", a.get()}}), (Value{{"notes", 2}}));
  const auto& notes = track(e, a).clips()[0].content.midi()->sequence->notes;
  EXPECT_EQ(notes[0].start, 480);
  EXPECT_EQ(notes[0].length, 480);
  EXPECT_EQ(notes[0].pitch, 48);
  EXPECT_EQ(notes[0].velocity, 127);
  EXPECT_EQ(notes[1].start, 680);
  EXPECT_EQ(notes[1].pitch, 0);
  EXPECT_EQ(notes[1].velocity, 25);
  EXPECT_EQ(notes[1].length, 1);
  EXPECT_EQ(e.session().edit.values.size(), 1u);  // only the other track's value is left
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().edit.values.size(), 6u);

  Session t = s;
  t.edit.values = {{"rtp.1.duration", 0.5}, {"rtp.1.delay", -1000}};
  Engine f(t);
  run(f, "track.write_midi_rtp", {{"track", a.get()}});
  const auto& n2 = track(f, a).clips()[0].content.midi()->sequence->notes;
  ASSERT_EQ(n2.size(), 2u);
  EXPECT_EQ(n2[1].start, 0);
  EXPECT_EQ(n2[1].pitch, 60);
  EXPECT_EQ(n2[1].length, 10);  // 1 percent of 960, rounded
}

class TrackPresets : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("halvorin-track-preset-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(std::string_view name) const { return (dir / name).string(); }
  void write(std::string_view name, const std::string& text) const {
    ASSERT_TRUE(platform::write_file(file(name), text));
  }
};

TEST_F(TrackPresets, SaveAndLoadKeepRoutesVcaAndPan) {
  Session s;
  const auto src = add_track(s, "Src");  // stereo
  const auto mono = s.add_track(TrackKind::Audio, ChannelFormat::Kind::Mono, "Mono");
  const auto inst = add_track(s, "Inst", TrackKind::Instrument);
  const auto midi = add_track(s, "Midi", TrackKind::Midi);
  auto& m = s.track_mut(src)->mixer;
  m.volume_db = -6.0f;
  m.pan = {-0.5f, 0.5f};
  m.inserts[3] = Insert::make("compressor");
  m.output = Route::bus(model::BusId{77});
  s.track_mut(src)->instrument = Insert::make("sampler");
  auto& dst = s.track_mut(mono)->mixer;
  dst.output = Route::hardware("Out 3");
  dst.vca = TrackId{99};
  dst.record_arm = true;
  Engine e(s);
  const auto path = file("p.json");
  EXPECT_EQ(run(e, "track.save_preset", {{"path", path}, {"tracks", {src.get(), mono.get()}}}),
            (Value{{"path", path}, {"track", src.get()}}));
  EXPECT_TRUE(e.undo_history().empty());
  auto text = platform::read_text(path);
  ASSERT_TRUE(text);
  auto doc = Value::parse(*text);
  EXPECT_EQ(doc["format"], "brackenfel-track-preset");
  EXPECT_EQ(doc["kind"], "audio");
  EXPECT_EQ(doc["width"], "Stereo");
  EXPECT_EQ(doc["elastic"], nullptr);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(text->back(), '}');
  EXPECT_EQ(text->substr(0, 15), "{\n  \"color\": [\n");

  const auto r = run(e, "track.load_preset",
                     {{"path", path}, {"tracks", {mono.get(), inst.get(), midi.get(), mono.get()}}});
  EXPECT_EQ(r["tracks"], (Value{mono.get(), inst.get(), midi.get(), mono.get()}));
  const auto& got = track(e, mono).mixer;
  EXPECT_EQ(got.volume_db, -6.0f);
  EXPECT_TRUE(got.inserts[3]);
  EXPECT_EQ(got.pan, std::vector<float>{0.0f});
  EXPECT_EQ(got.output, Route::hardware("Out 3"));
  EXPECT_EQ(got.vca, TrackId{99});
  EXPECT_TRUE(got.record_arm);
  EXPECT_EQ(track(e, inst).mixer.pan, (std::vector<float>{-0.5f, 0.5f}));
  EXPECT_EQ(track(e, inst).instrument->plugin, "sampler");
  EXPECT_FALSE(track(e, midi).instrument);
  EXPECT_EQ(e.undo_history(), std::vector<std::string>{"Load Track Preset"});
}

TEST_F(TrackPresets, RefusesBadFiles) {
  Session s;
  const auto a = add_track(s, "A", TrackKind::Instrument);
  s.track_mut(a)->instrument = Insert::make("subtractive_synth");
  Engine e(s);
  const auto id = a.get();
  EXPECT_EQ(fail(e, "track.save_preset", {{"path", "   "}, {"track", id}}),
            "bad parameters for `track.save_preset`: `path` required");
  const auto blank = fail(e, "track.load_preset", {{"path", "   "}, {"track", id}});
  EXPECT_EQ(blank.substr(0, 5), "   : ");
  EXPECT_EQ(fail(e, "track.load_preset", {{"track", id}}),
            "bad parameters for `track.load_preset`: `path` required");

  const std::string mixer = json::dump(json::to_value(model::mixer::Mixer{}));
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"space", R"({"format": "brackenfel-track-preset ", "mixer": )" + mixer + "}",
       "not a Halvorin track preset"},
      {"short", R"({"format": "brackenfel-track", "mixer": )" + mixer + "}", "not a Halvorin track preset"},
      {"array", "[1]", "not a Halvorin track preset"},
  };
  for (const auto& c : cases) {
    write(c.name, c.text);
    EXPECT_EQ(fail(e, "track.load_preset", {{"path", file(c.name)}, {"track", id}}),
              file(c.name) + ": " + c.message);
  }
  write("nomixer", R"({"format": "brackenfel-track-preset"})");
  EXPECT_EQ(fail(e, "track.load_preset", {{"path", file("nomixer")}, {"track", id}})
                .substr(0, file("nomixer").size() + 2),
            file("nomixer") + ": ");
  write("broken", "{\"format\": ");
  EXPECT_NE(fail(e, "track.load_preset", {{"path", file("broken")}, {"track", id}}).find("line 1"),
            std::string::npos);

  Value loud = json::to_value(model::mixer::Mixer{});
  loud["volume_db"] = 40;
  loud["pan"] = Value::array({3, -3});
  write("loud", json::dump(Value{{"format", "brackenfel-track-preset"}, {"mixer", loud}, {"instrument", 5}}));
  run(e, "track.load_preset", {{"path", file("loud")}, {"track", id}});
  EXPECT_EQ(track(e, a).mixer.volume_db, 12.0f);
  EXPECT_EQ(track(e, a).mixer.pan, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(track(e, a).instrument->plugin, "subtractive_synth");
}

TEST(TrackTrim, WriteAndCoalesce) {
  Session s;
  const auto a = add_track(s, "A");
  s.track_mut(a)->mixer.volume_db = -6.0f;
  Engine e(s);
  const auto id = a.get();
  EXPECT_EQ(
      run(e, "track.trim_automation_write", {{"track", id}, {"start", 48000}, {"end", 96000}, {"db", 40}}),
      (Value{{"db", 24.0}}));
  const auto trim = AutoParam::plugin(255, "trim");
  EXPECT_EQ(points(track(e, a), trim), (std::vector<std::pair<std::int64_t, float>>{
                                           {47999, 0.f}, {48000, 24.f}, {96000, 24.f}, {96001, 0.f}}));
  EXPECT_EQ(run(e, "track.trim_automation_write", {{"track", id}, {"start", 0}, {"end", 10}, {"db", -200}}),
            (Value{{"db", -144.0}}));
  EXPECT_EQ(fail(e, "track.trim_automation_write", {{"track", id}, {"start", 5}, {"end", 5}, {"db", 1}}),
            "bad parameters for `track.trim_automation_write`: the selection is empty");
  EXPECT_EQ(fail(e, "track.trim_automation_write", {{"track", id}, {"start", 0}, {"end", 5}, {"db", "1"}}),
            "bad parameters for `track.trim_automation_write`: `db` required");

  Session t;
  const auto b = add_track(t, "B");
  const auto c = add_track(t, "C");
  t.track_mut(b)->mixer.volume_db = -6.0f;
  auto& lane = t.track_mut(b)->lane_mut(trim);
  lane.set_point(0, 2.0f);
  lane.set_point(48000, -4.0f);
  t.track_mut(c)->lane_mut(trim);
  Engine f(t);
  EXPECT_EQ(run(f, "track.coalesce_trim", {{"tracks", {b.get(), c.get()}}}), (Value{{"tracks", 1}}));
  EXPECT_EQ(points(track(f, b), AutoParam::volume()),
            (std::vector<std::pair<std::int64_t, float>>{{0, -4.f}, {48000, -10.f}}));
  EXPECT_EQ(track(f, b).mixer.volume_db, -6.0f);
  EXPECT_FALSE(track(f, b).lane(trim));
  EXPECT_FALSE(track(f, c).lane(trim));
}

TEST(TrackVca, CoalescesIntoMembers) {
  Session s;
  const auto v = s.add_track(TrackKind::Vca, ChannelFormat::Kind::Mono, "V");
  const auto plain = add_track(s, "Plain");
  const auto low = add_track(s, "Low");
  const auto other = add_track(s, "Other");
  s.track_mut(v)->mixer.volume_db = -10.0f;
  s.track_mut(plain)->mixer.vca = v;
  s.track_mut(low)->mixer.vca = v;
  s.track_mut(low)->mixer.volume_db = -140.0f;
  Engine e(s);
  EXPECT_EQ(fail(e, "track.coalesce_vca", {{"track", other.get()}}),
            "bad parameters for `track.coalesce_vca`: select a VCA master");
  EXPECT_EQ(run(e, "track.coalesce_vca"),
            (Value{{"coalesced", {{{"members", {plain.get(), low.get()}}, {"vca", v.get()}}}}}));
  EXPECT_EQ(track(e, plain).mixer.volume_db, -10.0f);
  EXPECT_EQ(track(e, low).mixer.volume_db, -144.0f);
  EXPECT_EQ(track(e, v).mixer.volume_db, 0.0f);

  Session t;
  const auto w = t.add_track(TrackKind::Vca, ChannelFormat::Kind::Mono, "W");
  const auto m = add_track(t, "M");
  t.track_mut(m)->mixer.vca = w;
  t.track_mut(w)->lane_mut(AutoParam::volume()).set_point(0, -2.0f);
  t.track_mut(w)->lane_mut(AutoParam::volume()).set_point(48000, -6.0f);
  t.track_mut(m)->lane_mut(AutoParam::volume()).set_point(24000, -1.0f);
  Engine f(t);
  run(f, "track.coalesce_vca", {{"track", w.get()}});
  EXPECT_EQ(points(track(f, m), AutoParam::volume()),
            (std::vector<std::pair<std::int64_t, float>>{{0, -3.f}, {24000, -5.f}, {48000, -7.f}}));
  EXPECT_FALSE(track(f, w).lane(AutoParam::volume()));
}

TEST(TrackTargetPlaylists, DesignateShowToggle) {
  Session s;
  const auto a = add_track(s, "A");
  s.track_mut(a)->playlists.push_back({"two", {}});
  Engine e(s);
  const auto id = a.get();
  EXPECT_EQ(fail(e, "track.designate_target_playlist", {{"track", id}, {"index", 5}}),
            "bad parameters for `track.designate_target_playlist`: no such playlist");
  EXPECT_EQ(run(e, "track.designate_target_playlist", {{"track", id}, {"index", -1}}),
            (Value{{"tracks", {{{"target", 0}, {"track", id}}}}}));
  EXPECT_EQ(run(e, "track.show_target_playlist", {{"track", id}}), (Value{{"shown", 0}}));
  EXPECT_FALSE(e.session().edit.values.contains("playlist.recent.1"));
  run(e, "track.playlist_select", {{"track", id}, {"index", 1}});
  EXPECT_EQ(run(e, "track.show_target_playlist", {{"track", id}}), (Value{{"shown", 1}}));
  EXPECT_EQ(track(e, a).active_playlist, 0u);
  EXPECT_EQ(e.session().edit.values.at("playlist.recent.1"), 1.0);
  EXPECT_EQ(run(e, "track.toggle_recent_playlist", {{"track", id}}), (Value{{"toggled", 1}}));
  EXPECT_EQ(track(e, a).active_playlist, 1u);
  EXPECT_EQ(e.session().edit.values.at("playlist.recent.1"), 0.0);
  EXPECT_EQ(run(e, "track.toggle_recent_playlist", {{"track", id}}), (Value{{"toggled", 1}}));
  EXPECT_EQ(track(e, a).active_playlist, 0u);
}

}  // namespace
}  // namespace halvorin::engine
