// Clip group files: export with audio, import checks, scaling, lane targets.

#include <halvorin/engine/io/clip_group_file.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/json/value.hpp>

#include "io_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

namespace cgf = engine::clip_group_file;
namespace io = engine::io;
using audio_io::FileFormat;
using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::track::TrackKind;

// Shared session for the export and import tests: two mono tracks and three clips, where "one" is
// alone on A and "two" and "three" share B. Clip arguments run source, offset, start, length, so
// "one" covers 44100 to 44600 and "three" ends at 60010. The odd starts make it visible that
// exported positions are relative to the earliest clip.
struct Fixture {
  Engine e;
  TrackId a, b;
  model::SourceId kick, gone;
  ClipId c1, c2, c3;

  Fixture() {
    auto& s = e.session_mut();
    a = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "A");
    b = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "B");
    kick = io::add_source(s, "Kick", sine(1, 1000, 48000), std::nullopt, FileFormat::Wav);
    gone = io::add_source(s, "Gone", sine(1, 10, 48000), std::nullopt, FileFormat::Wav);
    // Only the audio goes; the id stays in use, so clip "three" below refers to a source the pool
    // can no longer supply. Export must still count that clip and import must drop it.
    s.pool.remove(gone);
    c1 = put(s, a, Clip::audio(s.new_clip_id(), "one", kick, 0, 44100, 500));
    c2 = put(s, b, Clip::audio(s.new_clip_id(), "two", kick, 100, 50000, 300));
    c3 = put(s, b, Clip::audio(s.new_clip_id(), "three", gone, 0, 60000, 10));
  }
  // Adds the clip straight to the track's active playlist, without going through a command. The id
  // is copied out before the clip is moved, and the playlist is sorted after the append so that
  // callers may add clips in any order.
  static ClipId put(Session& s, TrackId t, Clip c) {
    const auto id = c.id;
    auto& pl = *s.track_mut(t)->active_mut();
    pl.clips.mut().push_back(std::move(c));
    pl.sort();
    return id;
  }
};

TEST(ClipGroupFile, ExportWritesLanesAndOneFilePerSource) {
  TempDir dir;
  Fixture f;
  // The ids are deliberately out of track order and include 999, which matches no clip. The
  // unknown id is skipped rather than refused, so the count is 3, and the lanes still follow the
  // session's tracks: A first, then B.
  auto n = cgf::export_file(f.e, {f.c2, f.c1, ClipId{999}, f.c3}, (dir / "Drums").string());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE(fs::exists(dir / "Drums.bfgrp"));
  const auto doc = json::Value::parse(read_string(dir / "Drums.bfgrp"));
  EXPECT_EQ(doc["format"], "brackenfel.clipgroup");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["sample_rate"], 48000);
  // The length runs from the earliest start to the latest end, 60010 - 44100 = 15910. The end
  // comes from "three", so a clip whose audio is gone still counts towards it.
  EXPECT_EQ(doc["length"], 60010 - 44100);
  ASSERT_EQ(doc["lanes"].size(), 2u);
  EXPECT_EQ(doc["lanes"][0][0]["start"], 0);
  EXPECT_EQ(doc["lanes"][1][0]["name"], "two");
  EXPECT_EQ(doc["lanes"][1][0]["start"], 50000 - 44100);
  // The entry name joins the source's name and id, so sources that share a name still get separate
  // files. The map has just this one entry although two sources are referenced, because "Gone" has
  // no audio to write.
  const std::string entry = fmt::format("Drums Audio/Kick_{}.wav", f.kick.value);
  EXPECT_EQ(doc["audio"], (json::Value{{std::to_string(f.kick.value), entry}}));
  EXPECT_TRUE(fs::exists(dir / entry));
  // Keys come in the documented order.
  const std::string text = read_string(dir / "Drums.bfgrp");
  EXPECT_LT(text.find("\"format\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"lanes\""), text.find("\"audio\""));

  // A path that already has an extension is used as given; ".bfgrp" is added only to the bare name
  // above.
  auto json_name = cgf::export_file(f.e, {f.c1}, (dir / "Drums.json").string());
  ASSERT_TRUE(json_name);
  EXPECT_TRUE(fs::exists(dir / "Drums.json"));
  // Unknown ids are tolerated only while at least one real clip remains. With none left the export
  // is refused.
  EXPECT_EQ(cgf::export_file(f.e, {ClipId{999}}, (dir / "X").string()).error().text(),
            "bad parameters for `file.export_clip_groups`: no clips to export");
}

// A source's audio goes into the group's folder a stretch at a time as it is read, never held whole: the
// bytes are those of encoding the whole source, for sources left in their files (one, two and six channels,
// lengths on and off the edges of the stretches read) and one held in memory.
TEST(ClipGroupFile, ExportedAudioIsTheWholeSourceEncoded) {
  TempDir dir;
  Engine e;
  std::vector<ClipId> clips;
  std::size_t k = 0;
  for (const auto& [channels, frames] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
           {1, 131072}, {2, 150001}, {6, 65537}, {2, 1}}) {
    const fs::path file = dir / fmt::format("n{}.wav", k++);
    // k was already increased for the file name, so the noise seeds run from 1 to 4 and each file
    // has different content. A mix-up between sources would therefore show in the byte comparison.
    write_bytes(file,
                wav_bytes(noise(channels, frames, static_cast<unsigned>(k)), audio_io::BitDepth::Float32));
    const auto r = run(e, "file.import_audio", json::Value{{"path", file.string()}});
    clips.push_back(ClipId{r["imported"][0]["clip"].get<std::uint64_t>()});
  }
  auto& s = e.session_mut();
  const auto t = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Stereo), "M");
  const auto held = io::add_source(s, "Held", noise(3, 70001, 9), std::nullopt, FileFormat::Wav);
  clips.push_back(Fixture::put(s, t, Clip::audio(s.new_clip_id(), "held", held, 0, 0, 70001)));
  // Guards the premise of the test: if this source were not held in memory, the in-memory export
  // path would go unchecked while everything below still passed.
  ASSERT_NE(s.pool.get(held)->in_memory(), nullptr);

  auto n = cgf::export_file(e, clips, (dir / "G").string());
  ASSERT_TRUE(n) << n.error().text();
  const auto doc = json::Value::parse(read_string(dir / "G.bfgrp"));
  // Each clip has a source of its own, so five clips must give five audio entries. The loop below
  // then covers every source, using the key as its decimal id.
  ASSERT_EQ(doc["audio"].size(), clips.size());
  for (const auto& [id, entry] : doc["audio"].items()) {
    SCOPED_TRACE(entry.get<std::string>());
    const auto audio = e.session().pool.get(model::SourceId{std::stoull(id)});
    ASSERT_TRUE(audio);
    const auto whole = audio->load();
    ASSERT_TRUE(whole);
    // The reference encoding has to match the exporter's settings exactly. Dither is off so that
    // the same samples give the same bytes on both sides.
    const auto bytes = audio_io::encode(**whole, {.format = FileFormat::Wav,
                                                  .bit_depth = audio_io::BitDepth::Float32,
                                                  .dither = false,
                                                  .bwf = std::nullopt});
    ASSERT_TRUE(bytes);
    // The comparison is made inside EXPECT_TRUE so that a failure reports just a false result and
    // the entry named by the trace, not the contents of two large buffers.
    EXPECT_TRUE(read_bytes(dir / entry.get<std::string>()) == *bytes);
  }
}

TEST(ClipGroupFile, ImportScalesPlacesAndGroups) {
  TempDir dir;
  Fixture f;
  {
    // Everything counted in samples along the clip is scaled with its audio, so it keeps its place in
    // the sound.
    auto& one = *f.e.session_mut().find_clip_mut(f.c1);
    one.fade_in = {100, model::clip::FadeShape::Linear};
    one.fade_out = {150, model::clip::FadeShape::SCurve, 300, 20};
    one.gain_env = {{0, 0.0f}, {249, 0.0f}, {250, -12.0f}};
    one.sync_point = 40;
  }
  ASSERT_TRUE(cgf::export_file(f.e, {f.c1, f.c2, f.c3}, (dir / "G").string()));
  // The group was written at 48000, so a 96000 session doubles every sample count. No target track
  // is given, so each lane gets a new track.
  Engine target(Session::make("T", 96000));
  // Taken before the import so that the group id can be shown to come from the session's own
  // counter: it must be at least this value and differ from the ids given to the clip and the
  // source.
  const std::size_t ids_before = target.session().next_id;
  auto placed = cgf::import_file(target, (dir / "G.bfgrp").string(), std::nullopt, 1000);
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_EQ(placed->size(), 2u);  // the clip without audio is dropped
  const auto& s = target.session();
  ASSERT_EQ(s.sources.size(), 1u);
  // The name comes from the audio file's stem, so the exporting session's source id becomes part
  // of it.
  EXPECT_EQ(s.sources[0].name, fmt::format("Kick_{}", f.kick.value));
  EXPECT_EQ(s.pool.get(s.sources[0].id)->frames(), 2000u);
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_EQ(s.tracks[0]->name, "Clip Group");
  EXPECT_EQ(s.tracks[1]->name, "Clip Group 1");
  EXPECT_EQ(s.tracks[0]->format, ChannelFormat(ChannelFormat::Kind::Mono));
  const auto& one = s.tracks[0]->clips()[0];
  const auto& two = s.tracks[1]->clips()[0];
  EXPECT_EQ(one.start, 1000);
  EXPECT_EQ(one.length, 1000);
  // Only the position inside the group is scaled; the requested start is already in the target's
  // samples. That gives 2 * 5900 + 1000 = 12800. Scaling the sum instead would give 13800.
  EXPECT_EQ(two.start, 2 * (50000 - 44100) + 1000);
  EXPECT_EQ(two.content.audio()->offset, 200);
  EXPECT_EQ(two.content.audio()->source, s.sources[0].id);
  ASSERT_TRUE(one.group.has_value());
  EXPECT_EQ(one.group, two.group);
  EXPECT_GE(*one.group, ids_before);
  EXPECT_NE(*one.group, one.id.value);
  EXPECT_NE(*one.group, s.sources[0].id.value);
  EXPECT_EQ(one.fade_in, (model::clip::Fade{200, model::clip::FadeShape::Linear}));
  EXPECT_EQ(one.fade_out, (model::clip::Fade{300, model::clip::FadeShape::SCurve, 600, 40}));
  // Times double while levels stay as they were. The points at 249 and 250 land on 498 and 500, so
  // the sharp drop keeps its order and both of its points.
  EXPECT_EQ(one.gain_env,
            (std::vector<std::pair<std::int64_t, float>>{{0, 0.0f}, {498, 0.0f}, {500, -12.0f}}));
  EXPECT_EQ(one.sync_point, 80);
}

TEST(ClipGroupFile, LanesGoToTracksFromTheTargetOn) {
  TempDir dir;
  Engine src;
  auto& s = src.session_mut();
  std::vector<ClipId> ids;
  // The first MIDI clip sits on an audio track, so the kinds of the source tracks do not match the
  // lanes' content.
  TrackId t0 = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "x");
  TrackId t1 = s.add_track(TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono), "y");
  TrackId t2 = s.add_track(TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono), "z");
  midi::Sequence seq;
  seq.notes.push_back(midi::Note{});
  ids.push_back(Fixture::put(s, t0, Clip::midi(s.new_clip_id(), "m0", 0, 100, seq)));
  ids.push_back(Fixture::put(s, t1, Clip::midi(s.new_clip_id(), "m1", 0, 100, seq)));
  ids.push_back(Fixture::put(s, t2, Clip::midi(s.new_clip_id(), "m2", 0, 100, seq)));
  ASSERT_TRUE(cgf::export_file(src, ids, (dir / "L").string()));

  Engine dst;
  auto& d = dst.session_mut();
  d.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Stereo), "first");
  const TrackId target = d.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Stereo), "second");
  d.add_track(TrackKind::Aux, ChannelFormat(ChannelFormat::Kind::Stereo), "last");
  // Three lanes start at the second of three tracks. They fill "second" and "last" whatever their
  // kind, here Audio and Aux, and the third lane runs off the end, so a fourth track is made with
  // the kind its MIDI clip needs.
  auto placed = cgf::import_file(dst, (dir / "L.bfgrp").string(), target, 0);
  ASSERT_TRUE(placed) << placed.error().text();
  const auto& r = dst.session();
  ASSERT_EQ(r.tracks.size(), 4u);
  EXPECT_EQ(r.tracks[1]->clips()[0].name, "m0");
  EXPECT_EQ(r.tracks[2]->clips()[0].name, "m1");
  EXPECT_EQ(r.tracks[3]->kind, TrackKind::Midi);
  EXPECT_EQ(r.tracks[3]->clips()[0].name, "m2");
  EXPECT_EQ(r.tracks[3]->clips()[0].content.midi()->sequence->notes.size(), 1u);
}

TEST(ClipGroupFile, ImportRefusals) {
  TempDir dir;
  // Left open after the last comma so that each case can add its own lanes and audio. Version 7 is
  // accepted, as the empty_lanes case imports with it.
  const std::string head =
      R"({"format": "brackenfel.clipgroup", "version": 7, "sample_rate": 48000, "length": 0, )";
  std::string many = head + R"("lanes": [[)";
  const std::string clip = json::to_text(Clip::audio(ClipId{1}, "c", model::SourceId{1}, 0, 0, 1));
  // Puts 10,001 clips in one lane. Their audio file does not exist, so getting the clip limit
  // error also shows that the count is checked before any audio is read.
  for (int i = 0; i < 10'001; ++i) many += (i ? "," : "") + clip;
  many += R"(]], "audio": {"1": "missing.wav"}})";
  std::string lanes = head + R"("lanes": [[])";
  for (int i = 0; i < 10'000; ++i) lanes += ",[]";
  lanes += R"(], "audio": {}})";
  // An empty error means the import must succeed. That holds for the array case too, whose values
  // stand in field order without keys. The path cases show that ".." is refused anywhere in the
  // text, even inside a plain name such as a..b.wav.
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"lanes.bfgrp", lanes, "clip group file has too many lanes"},
      {"empty_lanes.bfgrp", head + R"("lanes": [[]], "audio": {}})", ""},
      {"case.bfgrp",
       R"({"format": "Brackenfel.clipgroup", "version": 1, "sample_rate": 1, "length": 0, "lanes": [], "audio": {}})",
       "not a Halvorin clip group file"},
      {"trail.bfgrp",
       R"({"format": "brackenfel.clipgroup ", "version": 1, "sample_rate": 1, "length": 0, "lanes": [], "audio": {}})",
       "not a Halvorin clip group file"},
      {"missing.bfgrp",
       R"({"format": "brackenfel.clipgroup", "version": 1, "sample_rate": 1, "length": 0, "audio": {}})",
       "not a clip group file: missing field `lanes` at line 1 column 86"},
      {"array.bfgrp", R"(["brackenfel.clipgroup", 1, 48000, 0, [], {}])", ""},
      {"many.bfgrp", many, "clip group file has too many clips"},
      {"up.bfgrp", head + R"("lanes": [], "audio": {"1": "../x.wav"}})",
       "audio path escapes the group folder: ../x.wav"},
      {"mid.bfgrp", head + R"("lanes": [], "audio": {"1": "sub/../x.wav"}})",
       "audio path escapes the group folder: sub/../x.wav"},
      {"dots.bfgrp", head + R"("lanes": [], "audio": {"1": "a..b.wav"}})",
       "audio path escapes the group folder: a..b.wav"},
      {"abs.bfgrp", head + R"("lanes": [], "audio": {"1": "/etc/passwd"}})",
       "audio path escapes the group folder: /etc/passwd"},
  };
  for (const auto& c : cases) {
    (void)platform::write_file(dir / c.name, c.text);
    Engine e;
    // A refused import must leave the session untouched, which is checked by comparing this
    // revision afterwards.
    const auto revision = e.revision();
    auto r = cgf::import_file(e, (dir / c.name).string(), std::nullopt, 0);
    // The error text is streamed only when the expectation fails, so error() is not called on a
    // successful result.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::BadParams) << c.name;
    EXPECT_EQ(r.error().id(), "file.import_clip_groups");
    // Only the start of this message is compared, so the line and column given in the table are
    // not checked.
    if (c.name == "missing.bfgrp")
      EXPECT_TRUE(r.error().message().starts_with("not a clip group file: missing field `lanes`"))
          << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(e.revision(), revision) << c.name;
  }
  // Files that cannot be read or decoded.
  (void)platform::write_file(dir / "junk.wav", "junk");
  (void)platform::write_file(dir / "io.bfgrp",
                             head + R"("lanes": [], "audio": {"1": "absent.wav", "2": "junk.wav"}})");
  Engine e;
  // Both entries are bad, and the missing file is the one reported. No lane uses either, so listed
  // audio is read whether or not a clip needs it.
  auto absent = cgf::import_file(e, (dir / "io.bfgrp").string(), std::nullopt, 0);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            (dir / "absent.wav").string() + ": No such file or directory (os error 2)");
  (void)platform::write_file(dir / "io.bfgrp", head + R"("lanes": [], "audio": {"2": "junk.wav"}})");
  // With the absent entry gone the import reaches the file that exists but cannot be decoded. This
  // error starts with the entry as written in the group, while the one above gives the full path.
  auto junk = cgf::import_file(e, (dir / "io.bfgrp").string(), std::nullopt, 0);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("junk.wav: ")) << junk.error().text();
  EXPECT_TRUE(e.session().sources.empty());
}

TEST(ClipGroupFile, DamagedFilesAreRefusedNotFatal) {
  TempDir dir;
  Fixture f;
  ASSERT_TRUE(cgf::export_file(f.e, {f.c1, f.c2}, (dir / "G").string()));
  const std::string text = read_string(dir / "G.bfgrp");
  std::size_t refused = 0;
  // Every cut is shorter than the full text, so all of them must be refused. The cut file lies
  // beside the exported audio folder, so the audio can still be found and the refusal comes from
  // the text.
  for (std::size_t cut = 0; cut < text.size(); cut += 7) {
    (void)platform::write_file(dir / "cut.bfgrp", text.substr(0, cut));
    Engine e;
    if (!cgf::import_file(e, (dir / "cut.bfgrp").string(), std::nullopt, 0)) ++refused;
  }
  // This is the number of cuts, the size divided by 7 and rounded up: a text of 15 bytes is cut at
  // 0, 7 and 14, and (15 + 6) / 7 = 3.
  EXPECT_EQ(refused, (text.size() + 6) / 7);
  // Huge numbers saturate instead of overflowing.
  std::string huge = text;
  const auto at = huge.find("\"start\": ");
  ASSERT_NE(at, std::string::npos);
  // The key with its quotes, colon and space takes 9 characters, and the largest 64-bit signed
  // value has 19 digits. It is inserted before the old number, whose digits are then erased up to
  // the next comma or line end.
  huge.insert(at + 9, "9223372036854775807");
  huge.erase(at + 9 + 19, huge.find_first_of(",\n", at + 9 + 19) - (at + 9 + 19));
  (void)platform::write_file(dir / "huge.bfgrp", huge);
  // The doubled rate and the start of 1000 both push that value past the 64-bit range, so scaling
  // and placing are each put under strain.
  Engine e(Session::make("T", 96000));
  auto placed = cgf::import_file(e, (dir / "huge.bfgrp").string(), std::nullopt, 1000);
  ASSERT_TRUE(placed) << placed.error().text();
}

}  // namespace
}  // namespace halvorin::engine::testing
