// Saving and loading track presets.

#include "cmd/track/track_test_support.hpp"

#include <halvorin/json/codec.hpp>
#include <halvorin/model/insert.hpp>
#include <halvorin/model/send_slot.hpp>
#include <halvorin/platform/files.hpp>

#include <unistd.h>
#include <filesystem>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::mixer::Insert;
using model::mixer::Route;

// Gives each test a scratch directory that is created before it and removed after it. The process
// id in the name keeps test processes running at the same time out of each other's files.
class TrackPresets : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("halvorin-track-preset-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(std::string_view name) const { return (dir / name).string(); }
  // ASSERT macros need a function returning void, and a failure here leaves only this helper, not
  // the calling test.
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
  // The source gets its own bus output, and the mono target below gets a different output, a VCA
  // and record arm. Loading can then show which settings travel with a preset and which stay with
  // the track.
  m.output = Route::bus(model::BusId{77});
  s.track_mut(src)->instrument = Insert::make("sampler");
  auto& dst = s.track_mut(mono)->mixer;
  dst.output = Route::hardware("Out 3");
  dst.vca = TrackId{99};
  dst.record_arm = true;
  Engine e(s);
  const auto path = file("p.json");
  // Given several tracks, saving uses the first one and reports only that one.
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
  // The file text itself is pinned: two-space indent, `color` as the first key and no newline
  // after the closing brace.
  EXPECT_EQ(text->back(), '}');
  EXPECT_EQ(text->substr(0, 15), "{\n  \"color\": [\n");

  // The mono track is listed twice on purpose. The result repeats the ids as given, and the whole
  // load is still a single undo step.
  const auto r = run(e, "track.load_preset",
                     {{"path", path}, {"tracks", {mono.get(), inst.get(), midi.get(), mono.get()}}});
  EXPECT_EQ(r["tracks"], (Value{mono.get(), inst.get(), midi.get(), mono.get()}));
  const auto& got = track(e, mono).mixer;
  EXPECT_EQ(got.volume_db, -6.0f);
  EXPECT_TRUE(got.inserts[3]);
  // The stereo preset has two pan values, which do not fit a mono track, so the pan becomes one
  // centred value. The instrument track below takes both values unchanged.
  EXPECT_EQ(got.pan, std::vector<float>{0.0f});
  // Output, VCA and record arm stay as the target had them. The preset's bus 77 does not replace
  // the hardware output.
  EXPECT_EQ(got.output, Route::hardware("Out 3"));
  EXPECT_EQ(got.vca, TrackId{99});
  EXPECT_TRUE(got.record_arm);
  EXPECT_EQ(track(e, inst).mixer.pan, (std::vector<float>{-0.5f, 0.5f}));
  // The preset's instrument replaces the plug-in on an instrument track, while a MIDI track gets
  // the mixer settings but no instrument.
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
  // Saving treats a path of spaces as absent, but loading tries it as a file name. The error
  // therefore starts with the three spaces themselves, followed by a colon.
  const auto blank = fail(e, "track.load_preset", {{"path", "   "}, {"track", id}});
  EXPECT_EQ(blank.substr(0, 5), "   : ");
  EXPECT_EQ(fail(e, "track.load_preset", {{"track", id}}),
            "bad parameters for `track.load_preset`: `path` required");

  // A valid mixer makes sure the format string alone causes the refusals below. A trailing space
  // or a shortened name is enough to fail, so the comparison is exact. The array case has no
  // object to look in.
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
  // The format is right but the mixer is absent. Only the path prefix is compared, which leaves
  // the rest of the message free to change.
  write("nomixer", R"({"format": "brackenfel-track-preset"})");
  EXPECT_EQ(fail(e, "track.load_preset", {{"path", file("nomixer")}, {"track", id}})
                .substr(0, file("nomixer").size() + 2),
            file("nomixer") + ": ");
  // Truncated JSON has to surface the parser's position in the error.
  write("broken", "{\"format\": ");
  EXPECT_NE(fail(e, "track.load_preset", {{"path", file("broken")}, {"track", id}}).find("line 1"),
            std::string::npos);

  // Values outside the range are clamped instead of refused: 40 dB becomes 12, and pans of 3 and
  // -3 become 1 and -1. An instrument that is a plain number is ignored, so the track keeps the
  // synth it had.
  Value loud = json::to_value(model::mixer::Mixer{});
  loud["volume_db"] = 40;
  loud["pan"] = Value::array({3, -3});
  write("loud", json::dump(Value{{"format", "brackenfel-track-preset"}, {"mixer", loud}, {"instrument", 5}}));
  run(e, "track.load_preset", {{"path", file("loud")}, {"track", id}});
  EXPECT_EQ(track(e, a).mixer.volume_db, 12.0f);
  EXPECT_EQ(track(e, a).mixer.pan, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(track(e, a).instrument->plugin, "subtractive_synth");
}

}  // namespace
}  // namespace halvorin::engine
