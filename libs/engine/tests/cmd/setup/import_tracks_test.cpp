/*
 * Imports tracks from a session document on disk into an open session and checks what arrives. One
 * fixture writes the document and a sound file into a temporary folder, and a helper builds the
 * receiving engine with clashing names and a different sample rate. The first test follows tracks,
 * sources, clips and routes through a full import and its undo. The second narrows the import by
 * track name, then runs failing imports and compares snapshots to show that they leave the session
 * untouched.
 */
#include "io_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;
using model::mixer::ChannelFormat;
using model::mixer::Route;

// The other session: "Gtr" and "Bass" share source 1 (a 44.1 kHz file beside the document), "Keys" plays
// a source whose file is gone; "Gtr" goes to bus "FX" and sends to a bus id the document does not list.
struct OtherSession {
  // Must stay ahead of `doc`: members are initialised in declaration order, and the document path
  // is built from the folder.
  TempDir dir;
  fs::path doc = dir / "other.json";

  OtherSession() {
    write_bytes(dir / "shared.wav", wav_bytes(sine(1, 4410, 44100)));
    Session s = Session::make("Other", 44100);
    model::source::Source shared;
    shared.id = SourceId{s.alloc()};
    shared.name = "shared";
    shared.path = "shared.wav";
    shared.channels = 1;
    shared.frames = 4410;
    shared.sample_rate = 44100;
    // The copy keeps the 44.1 kHz rate. Its odd frame count of 777 makes it visible later that the
    // missing source was not converted.
    model::source::Source gone = shared;
    gone.id = SourceId{s.alloc()};
    gone.name = "gone";
    gone.path = "/nonexistent/gone.wav";
    gone.channels = 2;
    gone.frames = 777;
    s.sources = {shared, gone};
    auto gtr = add_track(s, "Gtr");
    auto bass = add_track(s, "Bass");
    auto keys = add_track(s, "Keys");
    s.add_track(TrackKind::Master, ChannelFormat(ChannelFormat::Kind::Stereo), "Master");
    // Two of the three clips use the same source, so a correct import brings in two sources for
    // three tracks.
    for (auto [track, source] : {std::pair{gtr, shared.id}, {bass, shared.id}, {keys, gone.id}}) {
      auto& clips = s.track_mut(track)->active_mut()->clips.mut();
      clips.push_back(model::clip::Clip::audio(s.new_clip_id(), "c", source, 0, 100, 400));
    }
    const auto fx = s.add_bus("fx", ChannelFormat(ChannelFormat::Kind::Mono));
    s.track_mut(gtr)->mixer.output = Route::bus(fx);
    // Bus 999 is not among the document's busses, leaving this send with nothing to map to.
    s.track_mut(gtr)->mixer.sends[3] = send_to(Route::bus(model::BusId{999}));
    s.track_mut(bass)->mixer.output = Route::hardware("Out 3-4");
    EXPECT_TRUE(platform::write_file(doc, *s.to_json()));
  }
  Value params(std::string_view extra = "") const {
    // Dumping the path as a JSON value quotes and escapes it. `extra` lands directly before the
    // closing brace, so it has to begin with a comma.
    return Value::parse(fmt::format(R"({{"path": {}{}}})", Value(doc.string()).dump(), extra));
  }
};

// Already holds a "Gtr" track and an "FX" bus, which forces a rename and a bus match, and runs at
// 48000, which forces a rate conversion.
Engine target() {
  Session s = Session::make("Here", 48000);
  add_track(s, "Gtr");
  s.add_track(TrackKind::Master, ChannelFormat(ChannelFormat::Kind::Stereo), "Master");
  s.add_bus("FX", ChannelFormat(ChannelFormat::Kind::Stereo));
  return Engine(std::move(s));
}

TEST(ImportSessionData, CopiesTracksSourcesAndRoutes) {
  OtherSession other;
  auto e = target();
  auto r = e.execute("file.import_session_data", other.params());
  ASSERT_TRUE(r) << r.error().text();
  const auto& s = e.session();
  EXPECT_EQ((*r)["sources"], 2);
  EXPECT_EQ((*r)["missing"], Value::parse(R"(["/nonexistent/gone.wav"])"));
  ASSERT_EQ((*r)["tracks"].size(), 3u);

  std::vector<std::string> names;
  for (const auto& t : s.tracks) names.push_back(t->name);
  // Drops the Master, which must remain last: imported tracks are inserted before it, and the
  // clashing "Gtr" becomes "Gtr 1".
  names.pop_back();
  EXPECT_EQ(names, (std::vector<std::string>{"Gtr", "Gtr 1", "Bass", "Keys"}));
  EXPECT_EQ(s.tracks.back()->kind, TrackKind::Master);
  std::vector<model::TrackId> selected;
  for (const auto& id : (*r)["tracks"]) selected.push_back(model::TrackId{id.get<std::uint64_t>()});
  EXPECT_EQ(s.edit.selected_tracks, selected);

  ASSERT_EQ(s.sources.size(), 2u);
  const auto& loaded = s.sources[0];
  // The audio was converted to the session rate: 4410 × 48000 / 44100 = 4800 frames. The result
  // exists only in memory, hence unsaved, and the relative path was resolved against the
  // document's folder.
  EXPECT_TRUE(loaded.unsaved);
  EXPECT_EQ(loaded.sample_rate, 48000u);
  EXPECT_EQ(loaded.frames, 4800u);
  EXPECT_EQ(loaded.path, (other.dir / "shared.wav").string());
  ASSERT_NE(s.pool.get(loaded.id), nullptr);
  // The missing file does not stop the import. Its description arrives with the original frame
  // count, but the pool has no audio for it.
  EXPECT_FALSE(s.sources[1].unsaved);
  EXPECT_EQ(s.sources[1].frames, 777u);
  EXPECT_EQ(s.pool.get(s.sources[1].id), nullptr);

  const auto* gtr = s.track_by_name("Gtr 1");
  const auto* bass = s.track_by_name("Bass");
  const auto* keys = s.track_by_name("Keys");
  // Both clips must point to the one new source id, while their own clip ids stay distinct.
  EXPECT_EQ(gtr->clips()[0].content.audio()->source, loaded.id);
  EXPECT_EQ(bass->clips()[0].content.audio()->source, loaded.id);
  EXPECT_EQ(keys->clips()[0].content.audio()->source, s.sources[1].id);
  EXPECT_NE(gtr->clips()[0].id, bass->clips()[0].id);
  // "fx" meets the existing "FX": no bus is added; the unknown bus id goes nowhere.
  EXPECT_EQ(s.busses.size(), 1u);
  EXPECT_EQ(gtr->mixer.output, Route::bus(s.busses[0].id));
  EXPECT_TRUE(gtr->mixer.sends[3]->target.is_none());
  EXPECT_EQ(bass->mixer.output, Route::hardware("Out 3-4"));

  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"Session Data..."}));
  // A single undo removes the whole import, leaving the original "Gtr" and the Master.
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.session().tracks.size(), 2u);
}

TEST(ImportSessionData, ChoosingTracksAndFailures) {
  OtherSession other;
  auto e = target();
  // Names match without regard to case, the number is skipped, and naming a track twice imports it
  // twice: "Bass" and "Bass 1", sharing one source.
  auto r = e.execute("file.import_session_data", other.params(R"(, "tracks": ["bass", 7, "Bass"])"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["tracks"].size(), 2u);
  EXPECT_EQ((*r)["sources"], 1);
  EXPECT_NE(e.session().track_by_name("Bass 1"), nullptr);

  auto all = target();
  // A plain string is not a list, so it is ignored and all three tracks are imported.
  auto single = all.execute("file.import_session_data", other.params(R"(, "tracks": "Bass")"));
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)["tracks"].size(), 3u);

  // Taken after the successful import. Every failure below runs on this engine and must leave it
  // equal to this snapshot.
  const auto before = e.snapshot();
  const auto path = other.doc.string();
  // An empty list selects nothing and is an error, unlike leaving `tracks` out.
  EXPECT_EQ(error_text(e, "file.import_session_data", other.params(R"(, "tracks": [])")),
            "bad parameters for `file.import_session_data`: nothing to import");
  EXPECT_EQ(
      error_text(e, "file.import_session_data", other.params(R"(, "tracks": ["Gtr", "Drums"])")),
      fmt::format("bad parameters for `file.import_session_data`: `{}` has no track named `Drums`", path));
  // A path of only spaces counts as missing.
  EXPECT_EQ(error_text(e, "file.import_session_data", Value::parse(R"({"path": "  "})")),
            "bad parameters for `file.import_session_data`: `path` required");
  const auto missing = (other.dir / "none.json").string();
  // Failures to read or parse the file begin with its path instead of the parameter prefix.
  EXPECT_TRUE(
      error_text(e, "file.import_session_data", Value{{"path", missing}}).starts_with(missing + ": "));
  write_bytes(other.dir / "bad.json", {'{', 'x'});
  EXPECT_TRUE(error_text(e, "file.import_session_data", Value{{"path", (other.dir / "bad.json").string()}})
                  .starts_with((other.dir / "bad.json").string() + ": "));
  EXPECT_EQ(*e.snapshot(), *before);

  // A document with only its Master track has nothing to import.
  Session lone;
  lone.add_track(TrackKind::Master, ChannelFormat(ChannelFormat::Kind::Stereo), "Master");
  ASSERT_TRUE(platform::write_file(other.dir / "lone.json", *lone.to_json()));
  EXPECT_EQ(error_text(e, "file.import_session_data", Value{{"path", (other.dir / "lone.json").string()}}),
            "bad parameters for `file.import_session_data`: nothing to import");
}

}  // namespace
}  // namespace halvorin::engine
