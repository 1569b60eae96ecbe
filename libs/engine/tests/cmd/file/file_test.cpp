// The file table's session, bounce and export commands through `Engine::execute`.

#include "io_support.hpp"
#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_file.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

using json::Value;
using model::session::BitDepthSetting;

// The tone session and a stereo bus.
Session tone_session_with_bus() {
  // The base session is named "Song" and holds one audio track, 0.1 s long in all. The bus is
  // there to be found by name in the bounce tests, and it does not count as a track.
  Session s = tone_session();
  s.add_bus("Drums", ChannelFormat(ChannelFormat::Kind::Stereo));
  return s;
}

// Each case starts from a session that already has tracks and a path, so the checks show that the
// command replaces both and does not merely fill an empty engine.
TEST(CmdFile, NewSession) {
  struct Case {
    Value params;
    std::uint32_t rate;
    BitDepthSetting depth;
  };
  // Values of the wrong type or an unknown depth fall back to 48000 and Int24 without an error.
  // The string "96000" is ignored, and so are depth 20 and the floating-point 16.0, although the
  // integer 16 and the string "16" both count. A fractional rate is rounded, so 44100.5 becomes
  // 44101.
  const std::vector<Case> ok = {
      {Value::object(), 48000, BitDepthSetting::Int24},
      {{{"sample_rate", 768000}}, 768000, BitDepthSetting::Int24},
      {{{"sample_rate", 44100.5}}, 44101, BitDepthSetting::Int24},
      {{{"sample_rate", "96000"}}, 48000, BitDepthSetting::Int24},
      {{{"bit_depth", "32f"}}, 48000, BitDepthSetting::Float32},
      {{{"bit_depth", 32}}, 48000, BitDepthSetting::Float32},
      {{{"bit_depth", 16}}, 48000, BitDepthSetting::Int16},
      {{{"bit_depth", "16"}}, 48000, BitDepthSetting::Int16},
      {{{"bit_depth", 16.0}}, 48000, BitDepthSetting::Int24},
      {{{"bit_depth", 20}}, 48000, BitDepthSetting::Int24},
  };
  for (const auto& c : ok) {
    Engine e(tone_session_with_bus());
    // A leftover path would let a later plain save write the new session over the old file, so the
    // command has to clear it.
    e.path() = "/somewhere/old.brakel";
    auto r = run(e, "session.new", c.params);
    EXPECT_EQ(r, (Value{{"name", "Untitled"}, {"sample_rate", c.rate}})) << c.params.dump();
    EXPECT_EQ(e.session().bit_depth, c.depth) << c.params.dump();
    EXPECT_TRUE(e.session().tracks.empty());
    EXPECT_FALSE(e.path().has_value());
  }
  // A numeric rate outside the range is an error, not a fallback. The text shows the value after
  // conversion: 7999 stays as it is, while -5 has already become 0.
  for (auto [rate, text] : {std::pair<Value, std::string>{7999, "7999"}, {-5, "0"}}) {
    Engine e(tone_session_with_bus());
    EXPECT_EQ(fail(e, "session.new", {{"sample_rate", rate}, {"name", "X"}}),
              "bad parameters for `session.new`: invalid sample rate " + text);
    // The rate is checked before anything is replaced, so the old name stays although the failing
    // call also passed "X".
    EXPECT_EQ(e.session().name, "Song");
  }
  Engine e;
  // The demo template brings its own sample rate, so the 96000 passed here has no effect.
  run(e, "session.new", {{"template", "demo"}, {"sample_rate", 96000}});
  EXPECT_EQ(e.session().name, "Untitled");
  EXPECT_FALSE(e.session().tracks.empty());
  EXPECT_NE(e.session().sample_rate, 96000u);
  // Template names are case-sensitive: "Demo" matches nothing and gives a plain empty session
  // without an error. An empty name is kept as given; "Untitled" stands in only when the name is
  // absent.
  run(e, "session.new", {{"template", "Demo"}, {"name", ""}});
  EXPECT_TRUE(e.session().tracks.empty());
  EXPECT_EQ(e.session().name, "");
}

// The steps share one engine and one folder, so their order matters: the first save creates
// mix.brakel, the template then overwrites it, and the revert at the end reads that template back.
TEST(CmdFile, SaveRulesAndRevert) {
  TempDir dir;
  Engine e(tone_session_with_bus());
  EXPECT_EQ(fail(e, "session.save", Value::object()),
            "bad parameters for `session.save`: no path yet: pass `path` (Save As)");
  const auto mix = (dir / "mix").string();
  // The result repeats the path as it was passed, while the file on disk gets the .brakel
  // extension. Callers that want to open the file have to add it.
  EXPECT_EQ(run(e, "session.save", {{"path", mix}}), (Value{{"audio_files_written", 1}, {"path", mix}}));
  EXPECT_TRUE(fs::exists(dir / "mix.brakel"));
  // Its own file needs no permission.
  run(e, "session.save", Value::object());
  run(e, "session.save_as", {{"path", mix}});

  const auto other = (dir / "other.brakel").string();
  // One junk byte is enough, because the refusal depends on the file being there and not on what
  // it holds.
  write_bytes(other, {'x'});
  for (const auto* id : {"session.save_as", "session.save_copy", "session.save"}) {
    // The string "true" and the number 1 are refused just like false, so a loosely typed parameter
    // cannot overwrite a file.
    for (const Value& replace : {Value(false), Value("true"), Value(1)})
      EXPECT_EQ(fail(e, id, {{"path", other}, {"replace", replace}}),
                fmt::format("bad parameters for `{}`: {} already exists: pass `replace: true` to replace it",
                            id, other));
  }
  // `session.save` is missing from this list because the engine has a path by now and may save
  // without one.
  for (const auto* id : {"session.open", "session.save_as", "session.save_copy", "session.save_template"})
    EXPECT_EQ(fail(e, id, Value::object()), fmt::format("bad parameters for `{}`: `path` required", id));

  // A copy leaves the engine's own file alone.
  run(e, "session.save_copy", {{"path", other}, {"replace", true}});
  EXPECT_EQ(e.path()->filename(), "mix.brakel");

  // The template to its own file: only with replace; the engine keeps its clips.
  const auto own = (dir / "mix.brakel").string();
  // Save As accepts the engine's own file without asking, but a template leaves out the sources,
  // so here the own file is protected like any other.
  EXPECT_EQ(
      fail(e, "session.save_template", {{"path", own}}),
      fmt::format("bad parameters for `session.save_template`: {} already exists: pass `replace: true` to "
                  "replace it",
                  own));
  EXPECT_EQ(run(e, "session.save_template", {{"path", own}, {"replace", true}}), (Value{{"path", own}}));
  auto doc = Value::parse(read_string(own));
  EXPECT_TRUE(doc["sources"].empty());
  EXPECT_FALSE(e.session().sources.empty());
  // Writing the template does not count as an edit and leaves the flag clear, even though the file
  // now holds less than the session in memory.
  EXPECT_FALSE(e.is_dirty());

  // Revert reads the file back: the template now, so the clips are gone and history is empty.
  e.session_mut().name = "changed";
  run(e, "session.revert", Value::object());
  EXPECT_TRUE(e.session().sources.empty());
  EXPECT_TRUE(e.undo_stack().empty());

  Engine fresh;
  // The command is refused for the engine's state and not for its parameters, hence the different
  // form of the message.
  EXPECT_EQ(fail(fresh, "session.revert", Value::object()),
            "`session.revert` is not available: the session has not been saved");
}

TEST(CmdFile, OpenCloseInfoQuit) {
  TempDir dir;
  Engine e(tone_session_with_bus());
  run(e, "session.save", {{"path", (dir / "a.brakel").string()}});
  Engine other;
  auto opened = run(other, "session.open", {{"path", (dir / "a.brakel").string()}});
  // The name is the stem of the file, "a", and no longer "Song". The single track is the tone
  // track; the bus is not counted.
  EXPECT_EQ(opened, (Value{{"missing", Value::array()}, {"name", "a"}, {"tracks", 1}}));
  EXPECT_EQ(run(other, "file.get_info", Value::object())["name"], "a");
  // Quitting only reports the request back to the caller. The engine stays usable, as the close on
  // the next line shows.
  EXPECT_EQ(run(other, "app.quit", Value::object()), (Value{{"quit", true}}));
  EXPECT_EQ(run(other, "session.close", Value::object()), Value::object());
  EXPECT_TRUE(other.session().tracks.empty());
  EXPECT_FALSE(other.path().has_value());
  EXPECT_EQ(fail(other, "session.open", {{"path", (dir / "none.brakel").string()}}).empty(), false);
}

TEST(CmdFile, BounceMixParameters) {
  TempDir dir;
  Engine e(tone_session_with_bus());
  const auto p = [&](const char* name) { return (dir / name).string(); };
  struct Bad {
    Value params;
    std::string message;
  };
  // An explicit `format` wins over the extension, so a.wav with mp3 fails, and "a." yields an
  // empty format name. Names are trimmed before they are looked up and quoted. At 48000 Hz four
  // hours are 691200000 samples, and the last case asks for one more.
  const std::vector<Bad> bad = {
      {Value::object(), "`path` required"},
      {{{"path", p("a.wav")}, {"format", "mp3"}},
       "cannot write `mp3` files (supported: wav, aif, aiff, flac)"},
      {{{"path", p("a.")}}, "cannot write `` files (supported: wav, aif, aiff, flac)"},
      {{{"path", p("a.wav")}, {"fold_down", " None "}}, "unknown fold_down `None` (use \"stereo\")"},
      {{{"path", p("a.wav")}, {"source", " Strings "}}, "unknown bus `Strings`"},
      {{{"path", p("a.wav")}, {"start", 0}, {"end", 48000LL * 14400 + 1}}, "bounces are limited to 4 hours"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(fail(e, "file.bounce_mix", c.params), "bad parameters for `file.bounce_mix`: " + c.message)
        << c.params.dump();
  // Several of the bad cases name a.wav, so its absence shows that parameters are checked before
  // the output is created.
  EXPECT_FALSE(fs::exists(dir / "a.wav"));

  struct Good {
    Value params;
    audio_io::FileFormat format;
    audio_io::SampleFormat sample;
  };
  // The extension is read without regard to case, a missing one means WAV, and `format` overrides
  // an unknown one such as .x. Depth 20 falls back to Int24, and 32 means float. `source` and
  // `fold_down` ignore case too.
  const std::vector<Good> good = {
      {{{"path", p("m.FLAC")}}, audio_io::FileFormat::Flac, audio_io::SampleFormat::Int24},
      {{{"path", p("m")}, {"bit_depth", 32}}, audio_io::FileFormat::Wav, audio_io::SampleFormat::Float32},
      {{{"path", p("m.wav")}, {"bit_depth", 20}, {"source", " MAIN "}},
       audio_io::FileFormat::Wav,
       audio_io::SampleFormat::Int24},
      {{{"path", p("m.x")},
        {"format", "aiff"},
        {"bit_depth", "16"},
        {"source", "drums"},
        {"fold_down", "Stereo"}},
       audio_io::FileFormat::Aiff,
       audio_io::SampleFormat::Int16},
  };
  for (const auto& c : good) {
    auto r = run(e, "file.bounce_mix", c.params);
    const auto path = c.params["path"].get<std::string>();
    // Unlike a session save, a bounce adds no extension: "m" is written as exactly "m".
    EXPECT_EQ(r["path"], path);
    auto bytes = read_bytes(path);
    EXPECT_EQ(r["bytes"], bytes.size());
    // The probe gets no format hint, so the format has to be recognised from the bytes alone. That
    // matters for "m" and "m.x", whose names say nothing useful.
    auto info = audio_io::probe(bytes, std::nullopt);
    ASSERT_TRUE(info.has_value()) << path;
    EXPECT_EQ(info->format, c.format) << path;
    EXPECT_EQ(info->sample_format, c.sample) << path;
    // No range and no selection: the whole session, 0.1 s.
    EXPECT_DOUBLE_EQ(r["seconds"].get<double>(), 0.1);
  }
  // The bus gets nothing routed into it: silence.
  auto bus = run(e, "file.bounce_mix", {{"path", p("bus.wav")}, {"source", "DRUMS"}});
  // Silence is reported as the floor of -144 dB, since its true level would be minus infinity,
  // which JSON cannot hold as a number.
  EXPECT_EQ(bus["peak_db"], -144.0);
  EXPECT_TRUE(e.undo_stack().empty());

  // A session without clips has no length, yet the bounce still renders one frame, 1/48000 s, and
  // its loudness lands on the same floor.
  Engine empty(Session::make("Empty", 48000));
  auto one = run(empty, "file.bounce_mix", {{"path", p("one.wav")}});
  EXPECT_DOUBLE_EQ(one["seconds"].get<double>(), 1.0 / 48000);
  EXPECT_EQ(one["lufs"], -144.0);
}

TEST(CmdFile, StemsAndExports) {
  TempDir dir;
  Engine e(tone_session_with_bus());
  EXPECT_EQ(fail(e, "file.bounce_stems", Value::object()),
            "bad parameters for `file.bounce_stems`: `dir` required");
  // Stems come out as WAV here even though FLAC is passed. Files are named after session and
  // track, the folder is created on demand, and the bus gets no stem.
  auto stems = run(e, "file.bounce_stems", {{"dir", (dir / "stems").string()}, {"format", "FLAC"}});
  EXPECT_EQ(stems, (Value{{"files", {(dir / "stems" / "Song - Tone.wav").string()}}}));
  EXPECT_EQ(fail(e, "file.bounce_stems", {{"dir", dir.path.string()}, {"fold_down", "mono"}}),
            "bad parameters for `file.bounce_stems`: unknown fold_down `mono` (use \"stereo\")");

  auto text = run(e, "file.export_session_text", Value::object());
  EXPECT_NE(text["text"].get<std::string>().find("Song"), std::string::npos);
  // With a path the text is written to the file and returned as well; without one it is only
  // returned.
  auto written = run(e, "file.export_session_text", {{"path", (dir / "s.txt").string()}});
  EXPECT_EQ(read_string(dir / "s.txt"), written["text"].get<std::string>());

  EXPECT_EQ(fail(e, "file.export_midi", Value::object()),
            "bad parameters for `file.export_midi`: `path` required");
  const auto tone = e.session().tracks.front()->id.get();
  // Naming an audio track explicitly is an error, whereas the call without a list below succeeds
  // on the same session.
  EXPECT_EQ(fail(e, "file.export_midi", {{"path", (dir / "m.mid").string()}, {"tracks", {tone}}}),
            "bad parameters for `file.export_midi`: none of the requested tracks hold MIDI");
  EXPECT_FALSE(fs::exists(dir / "m.mid"));
  // Without a list every track counts (none holds MIDI here): a file with the conductor track only.
  auto all = run(e, "file.export_midi", {{"path", (dir / "m.mid").string()}});
  EXPECT_EQ(all["bytes"], read_bytes(dir / "m.mid").size());
}

}  // namespace
}  // namespace halvorin::engine::testing
