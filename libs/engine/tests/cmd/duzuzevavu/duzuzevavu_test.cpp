// Offline processing of audio clips through the engine: each clip is replaced by one playing the
// processed audio from a new source.

#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

constexpr std::int64_t kLen = 1000;

struct Fixture {
  Engine engine;
  TrackId a;
  ClipId clip, after;
  Fixture() {
    Session s;
    s.sample_rate = 48000;
    a = add_track(s, "A");
    audio_io::AudioBuffer buf;
    buf.sample_rate = 48000;
    buf.channels.assign(2, std::vector<float>(kLen));
    for (std::int64_t i = 0; i < kLen; ++i) {
      buf.channels[0][i] = static_cast<float>(i) / kLen * 0.5f;
      buf.channels[1][i] = -static_cast<float>(i) / kLen * 0.5f;
    }
    const auto source = io::add_source(s, "ramp", std::move(buf), std::nullopt, audio_io::FileFormat::Wav);
    clip = s.new_clip_id();
    auto c = Clip::audio(clip, "ramp", source, 0, 100, kLen);
    c.gain_db = -3.0f;
    c.gain_env = {{0, -1.0f}};
    c.fade_in.len = 50;
    after = s.new_clip_id();
    auto& list = s.track_mut(a)->active_mut()->clips.mut();
    list.push_back(c);
    list.push_back(Clip::audio(after, "later", source, 0, 100 + kLen + 10, kLen));
    engine.replace_session(std::move(s));
  }
  const Clip* find(ClipId id) const {
    auto f = engine.session().find_clip(id);
    return f ? f->second : nullptr;
  }
  // A copy: the processed audio is read from its file, and nothing holds what is loaded from it.
  std::vector<float> audio_of(ClipId id, std::size_t channel = 0) const {
    const auto* c = find(id);
    return engine.session().pool.get(c->content.audio()->source)->load().value()->channels[channel];
  }
  Value run(const Value& params) { return testing::run(engine, "duzuzevavu.process", params); }
};

TEST(OfflineProcess, ReverseReplacesTheClipKeepingIdStartAndFades) {
  Fixture f;
  EXPECT_EQ(f.run(Value{{"process", "reverse"}, {"clip", f.clip.value}}),
            (Value{{"process", "reverse"}, {"processed", 1}}));
  const auto* c = f.find(f.clip);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "ramp-reve");
  EXPECT_EQ(c->start, 100);
  EXPECT_EQ(c->length, kLen);
  EXPECT_EQ(c->gain_db, 0.0f);
  EXPECT_TRUE(c->gain_env.empty());
  EXPECT_EQ(c->fade_in.len, 50);
  const auto& out = f.audio_of(f.clip);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kLen));
  // Unfaded, at the clip's level (-3 dB and an envelope at -1 dB), which the replacement no longer has.
  EXPECT_NEAR(out[0], static_cast<float>(kLen - 1) / kLen * 0.5f * std::pow(10.0f, -4.0f / 20.0f), 1e-6);
  EXPECT_FLOAT_EQ(out[kLen - 1], 0.0f);
  EXPECT_TRUE(f.engine.undo());
  EXPECT_EQ(f.find(f.clip)->name, "ramp");
}

TEST(OfflineProcess, OperationsAndTheirParameters) {
  {
    Fixture f;
    f.run(Value{{"process", "gain"}, {"params", {{"db", -200}}}, {"clip", f.clip.value}});
    for (float v : f.audio_of(f.clip)) ASSERT_EQ(v, 0.0f);
  }
  {
    Fixture f;
    f.run(Value{{"process", "invert"}, {"params", {{"db", "x"}, {"flag", true}}}, {"clip", f.clip.value}});
    EXPECT_FLOAT_EQ(f.audio_of(f.clip)[500], -0.25f);
    EXPECT_EQ(f.find(f.clip)->gain_db, -3.0f);  // invert keeps the clip's gain
    EXPECT_EQ(f.find(f.clip)->gain_env.size(), 1u);
    EXPECT_EQ(f.find(f.clip)->name, "ramp-inve");
  }
  {
    Fixture f;
    f.run(Value{{"process", "normalize"}, {"params", {{"target_db", 0}}}, {"clip", f.clip.value}});
    float peak = 0.0f;
    for (float v : f.audio_of(f.clip)) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 1.0f, 1e-5);
    EXPECT_TRUE(f.find(f.clip)->gain_env.empty());
  }
  {
    Fixture f;
    f.run(Value{{"process", "varispeed"}, {"params", {{"speed", 2}}}, {"clip", f.clip.value}});
    EXPECT_EQ(f.find(f.clip)->length, kLen / 2);
    EXPECT_EQ(f.find(f.clip)->name, "ramp-vari");
  }
  {
    Fixture f;
    f.run(Value{{"process", "time_stretch"}, {"params", {{"ratio", 10}}}, {"clip", f.clip.value}});
    EXPECT_NEAR(static_cast<double>(f.find(f.clip)->length), 4.0 * kLen, kLen * 0.1);
    EXPECT_EQ(f.find(f.clip)->name, "ramp-timestre");
    EXPECT_EQ(f.find(f.after), nullptr);  // overwritten by the longer replacement
  }
  {
    Fixture f;
    f.run(Value{{"plugin", "gain"}, {"params", {{"gain", -6}}}, {"clips", {f.clip.value, 999}}});
    // The plug-in's -6 dB over the clip's own -4 dB, played into the new audio.
    EXPECT_NEAR(f.audio_of(f.clip)[500], 0.25f * std::pow(10.0f, -10.0f / 20.0f), 1e-3);
    EXPECT_EQ(f.find(f.clip)->name, "ramp-gain");
  }
}

TEST(OfflineProcess, Refusals) {
  Fixture f;
  const std::vector<std::pair<Value, std::string>> errors{
      {{{"clip", 1}}, "`process` required"},
      {{{"process", "clap:x"}, {"clip", 1}}, "unknown process `clap:x`"},
      {{{"process", "Normalize"}, {"clip", 1}}, "unknown process `Normalize`"},
      {{{"process", "reverse"}, {"clips", Value::array()}, {"track", f.a.value}}, "select audio clips first"},
  };
  for (const auto& [params, message] : errors)
    EXPECT_EQ(error_text(f.engine, "duzuzevavu.process", params),
              "bad parameters for `duzuzevavu.process`: " + message);

  const auto undo = f.engine.undo_stack().size();
  EXPECT_EQ(f.run(Value{{"process", "reverse"}, {"clips", {12345}}}),
            (Value{{"process", "reverse"}, {"processed", 0}}));
  EXPECT_EQ(f.engine.undo_stack().size(), undo);
}

// A result longer than the offline processors hold is refused before anything is rendered, where it used
// to come back cut (or, for a pitch shift, stretched from a cut copy) and replace the clip.
TEST(OfflineProcess, ResultsLongerThanTheProcessorsHoldAreRefused) {
  Fixture f;
  f.engine.session_mut().find_clip_mut(f.clip)->length = 200'000'000;
  const std::vector<std::pair<Value, std::string>> cases{
      {{{"process", "time_stretch"}, {"params", {{"ratio", 2}}}},
       "clip `ramp`: time_stretch of 200000000 frames gives 400000000 frames (at most 268435456)"},
      {{{"process", "varispeed"}, {"params", {{"speed", 0.5}}}},
       "clip `ramp`: varispeed of 200000000 frames gives 400000000 frames (at most 268435456)"},
      {{{"process", "pitch_shift"}, {"params", {{"semitones", 12}}}},
       "clip `ramp`: pitch_shift of 200000000 frames gives 400000000 frames (at most 268435456)"},
  };
  for (auto [params, message] : cases) {
    params["clip"] = f.clip.value;
    const auto before = f.engine.snapshot();
    EXPECT_EQ(error_text(f.engine, "duzuzevavu.process", params),
              "bad parameters for `duzuzevavu.process`: " + message);
    EXPECT_EQ(f.engine.snapshot(), before);
  }
}

}  // namespace
}  // namespace halvorin::engine
