// Surround panner positions of tracks and sends and the main output format, through the engine.

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::mixer::Route;
using model::mixer::SurroundPan;

// Holds an engine whose session has a mono, a stereo and a master track. The ids are noted while
// the session is built and stay valid after it is moved into the engine. `track_mut` changes the
// session directly, without a command, to set up states for the next call.
struct Fixture {
  Engine engine;
  TrackId mono, stereo, master;
  Fixture() {
    Session s;
    mono = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "M");
    stereo = add_track(s, "S");
    master = s.add_track(TrackKind::Master, ChannelFormat(ChannelFormat::Kind::Stereo), "Master");
    s.track_mut(mono)->mixer.pan = {0.3f};
    engine.replace_session(std::move(s));
  }
  model::track::Track& track_mut(TrackId t) { return *engine.session_mut().track_mut(t); }
  const model::track::Track& track(TrackId t) const { return *engine.session().track(t); }
  Value run(std::string_view id, const Value& params) { return testing::run(engine, id, params); }
};

// Any field not set here keeps its default. The default y of 1 matches what the command stores
// when only x is given.
SurroundPan pan(float x, float y = 1.0f) {
  SurroundPan p;
  p.x = x;
  p.y = y;
  return p;
}

TEST(SurroundCommands, TrackPanner) {
  Fixture f;
  // x is held to 1 at most, so 2 is stored as 1. The master track is passed over without an error
  // and does not show up in the answer.
  const auto r = f.run("mix.surround_pan", Value{{"tracks", {f.mono.value, f.master.value}}, {"x", 2}});
  EXPECT_EQ(r, (Value{{"tracks", {{{"track", f.mono.value}, {"surround", json::to_value(pan(1.0f))}}}}}));
  EXPECT_EQ(f.track(f.mono).mixer.surround, pan(1.0f));
  EXPECT_FALSE(f.track(f.master).mixer.surround.has_value());

  f.run("mix.surround_pan", Value{{"track", f.stereo.value}, {"y", -0.5}});
  EXPECT_EQ(f.track(f.stereo).mixer.surround, pan(0.0f, -0.5f));
  // Only the sent fields change, so y stays at -0.5. The center given as text is ignored, and 20
  // dB is cut to 12.
  f.run("mix.surround_pan", Value{{"track", f.stereo.value}, {"center", "50"}, {"lfe_db", 20}});
  auto want = pan(0.0f, -0.5f);
  want.lfe_db = 12.0f;
  EXPECT_EQ(f.track(f.stereo).mixer.surround, want);
  // `clear` wins over any position sent with it, so x is not used.
  EXPECT_EQ(f.run("mix.surround_pan", Value{{"track", f.stereo.value}, {"clear", true}, {"x", 0.5}}),
            (Value{{"tracks", {{{"track", f.stereo.value}, {"surround", nullptr}}}}}));
  EXPECT_FALSE(f.track(f.stereo).mixer.surround.has_value());
  EXPECT_TRUE(f.engine.undo());
  EXPECT_EQ(f.track(f.stereo).mixer.surround, want);
}

TEST(SurroundCommands, SendPanner) {
  Fixture f;
  // The track's position and the send's own pan differ on purpose, so the result shows which of
  // them the send started from.
  f.track_mut(f.stereo).mixer.surround = pan(-1.0f);
  f.track_mut(f.stereo).mixer.sends[1] = model::mixer::SendSlot{};
  f.track_mut(f.stereo).mixer.sends[1]->pan = 0.5f;
  // A send without a position of its own starts from the track's panner, here x = -1, and then
  // takes the sent z. The slot letter is trimmed and read without regard to case, so " B " is slot
  // 1.
  EXPECT_EQ(f.run("mix.send_surround_pan", Value{{"track", f.stereo.value}, {"slot", " B "}, {"z", 0.5}}),
            (Value{{"track", f.stereo.value}, {"slot", 1}, {"surround", json::to_value([] {
                                                              auto p = pan(-1.0f);
                                                              p.z = 0.5f;
                                                              return p;
                                                            }())}}));
  f.track_mut(f.stereo).mixer.sends[1]->surround.reset();
  // When the send does not follow the main pan, its position starts from its own pan of 0.5. The
  // call below sends no coordinates and still creates that position.
  f.track_mut(f.stereo).mixer.sends[1]->follow_main_pan = false;
  f.run("mix.send_surround_pan", Value{{"track", f.stereo.value}, {"slot", 1}});
  EXPECT_EQ(f.track(f.stereo).mixer.sends[1]->surround, pan(0.5f));
  // Text slots may have a plus sign or leading zeros: "+1" and "001" both mean slot 1.
  f.run("mix.send_surround_pan", Value{{"track", f.stereo.value}, {"slot", "+1"}, {"clear", true}});
  EXPECT_FALSE(f.track(f.stereo).mixer.sends[1]->surround.has_value());
  f.run("mix.send_surround_pan", Value{{"track", f.stereo.value}, {"slot", "001"}, {"z", 0.5}});
  EXPECT_TRUE(f.track(f.stereo).mixer.sends[1]->surround.has_value());

  // Just outside what is accepted: 10 and "k" are one past the end, 1.0 is not a whole-number
  // type, and a sign alone, a double sign and hexadecimal are no numbers here.
  for (const auto& slot : {Value(10), Value("k"), Value("-1"), Value(nullptr), Value(-1), Value(1.0),
                           Value("10"), Value("+"), Value(""), Value("0x1"), Value("++1")})
    EXPECT_EQ(error_text(f.engine, "mix.send_surround_pan", Value{{"track", f.stereo.value}, {"slot", slot}}),
              "bad parameters for `mix.send_surround_pan`: `slot` must be 0..9 or a..j");
  // Slot 2 is in range but holds no send, which is a separate error.
  EXPECT_EQ(error_text(f.engine, "mix.send_surround_pan", Value{{"track", f.stereo.value}, {"slot", 2}}),
            "bad parameters for `mix.send_surround_pan`: empty send slot");
}

TEST(SurroundCommands, MainFormat) {
  Fixture f;
  f.track_mut(f.mono).mixer.output = Route::hardware("Out 1-2");
  f.track_mut(f.stereo).mixer.output = Route::hardware("Out 3-4");
  // The output name is rebuilt from the channel count, so "Out 1-2" becomes "Out 1-6".
  EXPECT_EQ(f.run("setup.main_format", Value{{"format", "5.1"}}),
            (Value{{"channels", 6}, {"format", "5.1"}, {"output", "Out 1-6"}}));
  const auto& out = f.engine.session().outputs;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].format, ChannelFormat(ChannelFormat::Kind::Surround51));
  // Tracks routed to the old main name follow the rename, while a route to another output is left
  // alone.
  EXPECT_EQ(f.track(f.mono).mixer.output, Route::hardware("Out 1-6"));
  EXPECT_EQ(f.track(f.stereo).mixer.output, Route::hardware("Out 3-4"));
  EXPECT_EQ(f.track(f.master).format, ChannelFormat(ChannelFormat::Kind::Surround51));
  // The master track takes the new format as well. Its pan list is emptied for 5.1 and filled with
  // left and right again for stereo below.
  EXPECT_TRUE(f.track(f.master).mixer.pan.empty());

  EXPECT_EQ(f.run("setup.main_format", Value{{"format", " stereo "}}),
            (Value{{"channels", 2}, {"format", "Stereo"}, {"output", "Out 1-2"}}));
  EXPECT_EQ(f.track(f.master).mixer.pan, (std::vector<float>{-1.0f, 1.0f}));
  // A name chosen by the user is kept when the format changes; only the "Out 1-n" kind is rebuilt.
  f.engine.session_mut().outputs[0].name = "Monitors";
  EXPECT_EQ(f.run("setup.main_format", Value{{"format", "quad"}})["output"], "Monitors");
  // With no output left, the command makes a new one, three channels wide for LCR.
  f.engine.session_mut().outputs.clear();
  EXPECT_EQ(f.run("setup.main_format", Value{{"format", "LCR"}})["output"], "Out 1-3");

  // Messages give the format's proper name and not the typed one. Fourth-order ambisonics needs (4
  // + 1)² = 25 channels, over the limit of 16.
  const std::vector<std::pair<Value, std::string>> errors{
      {{{"format", 5}}, "`format` required"},
      {{{"format", "5.3"}}, "unknown format `5.3`"},
      {{{"format", "mono"}}, "the main output must have 2 to 16 channels (`Mono` has 1)"},
      {{{"format", "4th order ambisonics"}},
       "the main output must have 2 to 16 channels (`4th Order Ambisonics` has 25)"},
  };
  for (const auto& [params, message] : errors)
    EXPECT_EQ(error_text(f.engine, "setup.main_format", params),
              "bad parameters for `setup.main_format`: " + message);
}

}  // namespace
}  // namespace halvorin::engine
