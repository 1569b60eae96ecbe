// Instruments, the built-in Sampler and the external plug-in listings, through the engine.

#include "test_support.hpp"

#include <halvorin/dsp/registry.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::mixer::Insert;

// These tests give an instrument track a built-in instrument, change its parameters, load a sound
// file into the sampler and read the plug-in listings. Each test gets its own engine with one
// instrument track and one audio track, the latter there mainly to be refused. Expected defaults
// and limits are read from the plug-in registry, so the tests follow the registry when its numbers
// change. The sampler test works in order: the instrument set first is what the later undo steps
// must bring back.
struct Fixture {
  Engine engine;
  TrackId synth, audio;
  Fixture() {
    Session s;
    synth = add_track(s, "Synth", TrackKind::Instrument);
    audio = add_track(s, "Audio");
    engine.replace_session(std::move(s));
  }
  const model::track::Track& track(TrackId t) const { return *engine.session().track(t); }
  Value run(std::string_view id, const Value& params) { return testing::run(engine, id, params); }
};

// The plug-in id must be a registered one, since the lookup result is used unchecked. An unknown
// parameter id aborts the test program, because there is no object the returned reference could
// name.
const dsp::ParamInfo& param_of(std::string_view plugin, std::string_view id) {
  for (const auto& p : dsp::plugins::plugin_info(plugin)->params)
    if (p.id == id) return p;
  std::abort();
}

TEST(InstrumentCommands, SetInstrumentAndParameters) {
  Fixture f;
  EXPECT_EQ(f.run("mix.instrument", Value{{"track", f.synth.value}, {"plugin", "drum_synth"}}),
            (Value{{"plugin", "drum_synth"}, {"track", f.synth.value}}));
  const auto& ins = *f.track(f.synth).instrument;
  const auto* info = dsp::plugins::plugin_info("drum_synth");
  // Equal sizes together with a match for each listed id prove that the instrument holds exactly
  // the registry's defaults, with no extra entries.
  ASSERT_EQ(ins.params.size(), info->params.size());
  for (const auto& p : info->params) EXPECT_EQ(ins.params.at(std::string(p.id)), p.default_value);

  f.run("mix.instrument", Value{{"track", f.synth.value}, {"plugin", "sampler"}});
  const auto& root = param_of("sampler", "root_note");
  // 1000 is above the parameter's range, so both the stored and the reported value are its
  // maximum.
  EXPECT_EQ(
      f.run("mix.instrument_param", Value{{"track", f.synth.value}, {"param", "root_note"}, {"value", 1000}}),
      (Value{{"param", "root_note"}, {"track", f.synth.value}, {"value", root.max}}));
  // 1.6 comes back as 2: this parameter takes whole steps, and values in between are rounded.
  EXPECT_EQ(f.run("mix.instrument_param",
                  Value{{"track", f.synth.value}, {"param", "loop_mode"}, {"value", 1.6}})["value"],
            2.0f);

  // The command refuses instruments on an audio track, so this one is placed by hand to reach the
  // error for a plug-in that is not built in.
  f.engine.session_mut().track_mut(f.audio)->instrument = Insert::make("clap:com.example.synth");
  // The rows also fix the order of the checks: with value "1" and the unknown parameter "x", the
  // wrong value type is reported first. The row naming `sampler` depends on the instrument set
  // further up.
  const std::vector<std::tuple<std::string_view, Value, std::string>> errors{
      {"mix.instrument", {{"track", f.synth.value}}, "`plugin` required"},
      {"mix.instrument",
       {{"track", f.synth.value}, {"plugin", "eq_7band"}},
       "`eq_7band` is not an instrument"},
      {"mix.instrument",
       {{"track", f.synth.value}, {"plugin", "au:aumu:xyz:abc"}},
       "unknown plugin `au:aumu:xyz:abc`"},
      {"mix.instrument",
       {{"track", f.audio.value}, {"plugin", "drum_synth"}},
       "only instrument tracks have an instrument"},
      {"mix.instrument_param", {{"track", f.synth.value}, {"value", 1}}, "`param` required"},
      {"mix.instrument_param",
       {{"track", f.synth.value}, {"param", "x"}, {"value", "1"}},
       "`value` must be a number"},
      {"mix.instrument_param",
       {{"track", f.synth.value}, {"param", "x"}, {"value", 1}},
       "`sampler` has no parameter `x`"},
      {"mix.instrument_param",
       {{"track", f.audio.value}, {"param", "x"}, {"value", 1}},
       "`clap:com.example.synth` is not a built-in instrument"},
  };
  for (const auto& [id, params, message] : errors)
    EXPECT_EQ(error_text(f.engine, id, params), fmt::format("bad parameters for `{}`: {}", id, message));
  // With the instrument gone, the same call must report that the track has none.
  f.engine.session_mut().track_mut(f.audio)->instrument.reset();
  EXPECT_EQ(error_text(f.engine, "mix.instrument_param",
                       Value{{"track", f.audio.value}, {"param", "x"}, {"value", 1}}),
            "bad parameters for `mix.instrument_param`: the track has no instrument");
}

TEST(SamplerCommands, LoadAndClear) {
  Fixture f;
  auto dir = platform::make_temp_dir("halvorin-sampler");
  ASSERT_TRUE(dir.has_value());
  const auto wav = *dir / "Kick.WAV";
  // The sound is made by the sox tool, which must be installed. Half a second at 44100 Hz is 22050
  // frames, which become 0.5 × 48000 = 24000 at the session's rate.
  const auto cmd = fmt::format("sox -q -n -r 44100 -c 2 -b 16 '{}' synth 0.5 sine 440", wav.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Another instrument goes in first, so that loading has to replace it and undo has something to
  // return to.
  f.run("mix.instrument", Value{{"track", f.synth.value}, {"plugin", "subtractive_synth"}});
  const auto r =
      f.run("mix.sampler_load",
            Value{{"track", f.synth.value}, {"path", wav.string()}, {"params", {{"root_note", 200}}}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["channels"], 2);
  EXPECT_EQ(r["frames"], 24000);  // resampled to the session's 48 kHz
  EXPECT_EQ(r["sample_rate"], 48000);
  // The name is the file name without its extension, and the upper-case ".WAV" is accepted.
  EXPECT_EQ(r["name"], "Kick");
  const auto& ins = *f.track(f.synth).instrument;
  EXPECT_EQ(ins.plugin, "sampler");
  EXPECT_EQ(ins.sample, model::SourceId{r["source"].get<std::uint64_t>()});
  // The root note of 200 is limited to the maximum, and parameters not named in the call are still
  // filled in, as the matching count shows.
  EXPECT_EQ(ins.params.at("root_note"), param_of("sampler", "root_note").max);
  EXPECT_EQ(ins.params.size(), dsp::plugins::plugin_info("sampler")->params.size());

  EXPECT_EQ(f.run("mix.sampler_clear", Value{{"track", f.synth.value}}),
            (Value{{"cleared", r["source"]}, {"track", f.synth.value}}));
  // Clearing an already empty sampler succeeds and answers null instead of failing.
  EXPECT_EQ(f.run("mix.sampler_clear", Value{{"track", f.synth.value}}),
            (Value{{"cleared", nullptr}, {"track", f.synth.value}}));
  // The three steps are the second clear, the first clear and the load, so a clear that found
  // nothing still adds an undo step. Otherwise the third undo would take back the earlier
  // instrument as well.
  EXPECT_TRUE(f.engine.undo());
  EXPECT_TRUE(f.engine.undo());
  EXPECT_TRUE(f.engine.undo());
  EXPECT_EQ(f.track(f.synth).instrument->plugin, "subtractive_synth");

  const auto text = *dir / "notes.txt";
  ASSERT_TRUE(platform::write_file(text, "not audio at all").has_value());
  const auto missing = (*dir / "missing.wav").string();
  // The path "x" is never reported as unreadable in these rows, so the track and the parameters
  // are checked before the file is opened.
  const std::vector<std::tuple<std::string_view, Value, std::string>> errors{
      {"mix.sampler_load",
       {{"track", f.synth.value}},
       "bad parameters for `mix.sampler_load`: `path` required"},
      {"mix.sampler_load",
       {{"track", f.audio.value}, {"path", "x"}},
       "bad parameters for `mix.sampler_load`: only instrument tracks have a sampler"},
      {"mix.sampler_load",
       {{"track", f.synth.value}, {"path", "x"}, {"params", nullptr}},
       "bad parameters for `mix.sampler_load`: `params` must be an object"},
      {"mix.sampler_load",
       {{"track", f.synth.value}, {"path", "x"}, {"params", {{"pitch_wheel", 1}}}},
       "bad parameters for `mix.sampler_load`: the sampler has no parameter `pitch_wheel`"},
      {"mix.sampler_load",
       {{"track", f.synth.value}, {"path", "x"}, {"params", {{"root_note", true}}}},
       "bad parameters for `mix.sampler_load`: `root_note` must be a number"},
      {"mix.sampler_clear",
       {{"track", f.audio.value}},
       "bad parameters for `mix.sampler_clear`: only instrument tracks have a sampler"},
  };
  for (const auto& [id, params, message] : errors) EXPECT_EQ(error_text(f.engine, id, params), message);
  // A missing file is reported with its full path, a file that cannot be decoded with its name
  // alone. Just the beginning is compared, as the rest describes the cause.
  EXPECT_TRUE(error_text(f.engine, "mix.sampler_load", Value{{"track", f.synth.value}, {"path", missing}})
                  .starts_with(missing + ": "));
  EXPECT_TRUE(
      error_text(f.engine, "mix.sampler_load", Value{{"track", f.synth.value}, {"path", text.string()}})
          .starts_with("notes.txt: "));
  // After the undos the track holds the subtractive synth again, which is why clearing is refused
  // here.
  EXPECT_EQ(error_text(f.engine, "mix.sampler_clear", Value{{"track", f.synth.value}}),
            "bad parameters for `mix.sampler_clear`: the track's instrument is not the sampler");
  std::filesystem::remove_all(*dir);
}

TEST(PluginListings, AnswerArraysWithoutTouchingTheSession) {
  Fixture f;
  const auto revision = f.engine.revision();
  // What is installed differs between machines, so the test asks just for an array. A `rescan`
  // value that is not a boolean must not cause an error.
  for (const auto* id : {"engine.clap_plugins", "engine.vst3_plugins"}) {
    EXPECT_TRUE(f.run(id, Value{{"rescan", "yes"}}).is_array()) << id;
    EXPECT_FALSE(find_command(id)->journaled || find_command(id)->undoable) << id;
  }
  // An unchanged revision shows that listing plug-ins does not count as an edit of the session.
  EXPECT_EQ(f.engine.revision(), revision);
}

}  // namespace
}  // namespace halvorin::engine
