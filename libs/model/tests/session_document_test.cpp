// The session document: the writer's layout, the reader's version rule and errors, the repair after
// loading, round trips, and a check of the text against Python's own JSON reader and writer.

#include "halvorin_test_data.hpp"

#include <halvorin/model/session.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace halvorin;
using namespace halvorin::model;
using namespace halvorin::model::session;
using mixer::ChannelFormat;

namespace {

// Exercises the session reader and writer by building sessions in memory, writing them with
// to_json and reading them back with from_json. Tests that need a broken or unusual document
// either set fields directly on a Session or edit the tree from doc_of, then send it through load
// or error_of, so that the input reaches the reader as text. The fully populated session from rich
// feeds the round trip, Python, non-finite and mangling tests, so a change to it reaches all of
// those. Repairs are seen by comparing what was set before writing with what comes back after
// loading.
constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Binary mode keeps the bytes as stored, since callers compare whole texts. A file that cannot be
// opened gives an empty string, so the comparison in the caller fails instead of this helper.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Going through the written text means the tree holds what the writer emits, not a separate
// conversion. Tests then change single keys in it before dumping it again.
json::Value doc_of(const Session& s) {
  return json::parse_value(s.to_json().value()).value();
}

// Success is reduced to the string "ok", so one table can list accepted and refused documents side
// by side.
std::string error_of(const std::string& text) {
  auto r = Session::from_json(text);
  return r ? std::string("ok") : r.error().message();
}

// A failed read records a non-fatal failure with the reader's message and hands back a default
// session, so the checks in the caller still run, but against defaults.
Session load(const json::Value& doc) {
  auto r = Session::from_json(json::dump(doc));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Session{};
}

// Only the pitch varies between calls. rich uses 60 for the clip and 62 for its original, so a
// mix-up of the two sequences would show as a difference.
midi::Sequence one_note(std::uint8_t pitch) {
  midi::Sequence s;
  s.notes.push_back(midi::Note{pitch, 90, 64, 1, 0, 480});
  s.ctrls.push_back(midi::CtrlEvent{10, 1, midi::CtrlKind::cc(7), 100});
  return s;
}

// A session using every record, with finite numbers only.
Session rich() {
  // The name needs both kinds of string handling: the quotes and the tab must be escaped, while
  // the accented letter must stay as plain UTF-8 to match Python's output with ensure_ascii off.
  Session s = Session::make("Rich \"Session\"\twith é", 44100);
  s.bit_depth = BitDepthSetting::Float32;
  s.frame_rate = time::FrameRate::Fps25;
  // One hour counted in samples at this session's rate: 3600 * 44100 = 158760000.
  s.timecode_start = 3600 * 44100;
  EXPECT_TRUE(s.tempo.set_tempo(3840, 96.5));
  s.key_signatures = {{0, "C major"}, {88200, "A minor"}};
  const TrackId a = s.add_track(track::TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Stereo), "Gtr");
  const TrackId m = s.add_track(track::TrackKind::Midi, ChannelFormat(ChannelFormat::Kind::Mono));
  const TrackId v = s.add_track(track::TrackKind::Video, ChannelFormat(ChannelFormat::Kind::Stereo));
  s.add_track(track::TrackKind::Master, ChannelFormat(ChannelFormat::Kind::Surround51));
  const SourceId src{s.alloc()};
  // The fingerprint needs 57 bits, more than the 53 a double holds exactly, so a reader or writer
  // that passed it through a double would change its low digits and break the round trip.
  s.sources.push_back(
      {src, "gtr", "Audio Files/gtr.wav", 2, 441000, 44100, audio_io::FileFormat::Wav, 12, false,
       platform::Vouch{.fingerprint = 0x0123456789abcdefULL,
                       .file = {.device = 64769, .inode = 1234, .size = 1764044, .modified = 5}}});
  const SourceId vid{s.alloc()};
  // 23.976 has no exact binary form, so the writer must print enough digits for the same double to
  // come back, and the same digits Python prints.
  s.videos.push_back({vid, "film", "Video Files/film.mov", 1920, 1080, 23.976, 12.5, "avc1"});

  // The pointer is used across later calls on the session, including add_bus. All four tracks are
  // added before it is taken, and none is added while it is in use.
  auto* gt = s.track_mut(a);
  clip::Clip c = clip::Clip::audio(s.new_clip_id(), "gtr-01", src, 100, 4410, 22050);
  // Values such as -3.5, 0.25 and -2.25 are exact in binary, so their digits are the same whether
  // printed from a 32-bit or a 64-bit number. A value like 0.1f would not have that property.
  c.gain_db = -3.5f;
  c.gain_env = {{0, -1.5f}, {1000, 0.25f}};
  c.fade_in = {441, clip::FadeShape::SCurve};
  c.fade_out = {882, clip::FadeShape::Logarithmic};
  c.muted = true;
  c.rating = 3;
  c.sync_point = 10;
  c.color = Rgb{10, 20, 30};
  c.stretch = 1.5;
  // Far above the identifiers handed out here. If loading counted it as one, next_id would rise to
  // 901 and the round trip would no longer match.
  c.group = 900;
  gt->playlists[0].clips.mut().push_back(c);
  gt->playlists.push_back({"Gtr.1", {}});
  gt->playlists[1].clips.mut().push_back(clip::Clip::audio(s.new_clip_id(), "alt", src, 0, 0, 100));
  // Both calls reach the same volume lane, which ends up with two points. The non-finite test
  // relies on that count: it spoils one point and expects one to remain.
  gt->lane_mut(automation::AutoParam::volume()).set_point(0, -6.0f);
  gt->lane_mut(automation::AutoParam::volume()).set_point(44100, 0.5f);
  gt->mixer.volume_db = -2.25f;
  gt->mixer.output = mixer::Route::bus(s.add_bus("Verb", ChannelFormat(ChannelFormat::Kind::Stereo)));
  gt->comments = "line1\nline2";

  // This id ties three places together: the clip, its entry in midi_originals and the clip
  // selection. Loading drops originals whose clip does not exist, so an entry under another id
  // would not survive the round trip.
  const ClipId mid = s.new_clip_id();
  s.track_mut(m)->playlists[0].clips.mut().push_back(clip::Clip::midi(mid, "riff", 0, 96000, one_note(60)));
  s.track_mut(m)->instrument = mixer::Insert::make("sampler");
  s.midi_originals[mid] = one_note(62);
  s.track_mut(v)->playlists[0].clips.mut().push_back(
      clip::Clip::video(s.new_clip_id(), "film", vid, 48, 0, 1000));

  s.add_marker("Verse", markers::MarkerKind::Marker, 44100, 44100);
  const MarkerId sel = s.add_marker("Take", markers::MarkerKind::Selection, 100, 50);
  s.markers[0].comments = "c";
  s.markers[0].color = Rgb{1, 2, 3};
  s.markers[0].track = a;
  (void)sel;
  s.groups.push_back(
      {GroupId{s.alloc()}, "Band", "B", {a.value, m.value}, true, false, true, {4, 5, 6}, {"volume"}});
  s.edit.tool = Tool::Grabber;
  s.edit.edit_mode = EditMode::GridRelative;
  s.edit.selection = {10, 20};
  s.edit.selected_tracks = {a, a};
  s.edit.selected_clips = {mid};
  s.edit.grid = time::GridValue::note(time::NoteValue::Eighth, true, false);
  s.edit.nudge = time::GridValue::samples(480);
  // An empty counter is written as null, which gives the round trip a null to read back.
  s.edit.sub_counter.reset();
  s.edit.zoom = {256.5, 1000, 2.5f, {1.0, 2.0, 3.0, 4.0, 5.0}};
  s.edit.values["click.gain"] = -6.5;
  // The embedded quotes check that escaping also works for the strings kept among the edit flags.
  s.edit.set_flag("score.title=My \"song\"", true);
  s.comments = "notes\u0001";
  return s;
}

}  // namespace

// The stored file pins the default document byte for byte, so a new field, a changed default or
// different spacing fails here. The narrower checks below show which layout rule broke: two-space
// indent, format_version first, whole doubles keeping their ".0", empty containers on one line and
// no newline at the end.
TEST(SessionDocument, DefaultSessionLayout) {
  const std::string text = Session{}.to_json().value();
  EXPECT_EQ(text, read_file(std::filesystem::path(HALVORIN_TEST_DATA) / "default_session.brakel"));
  EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,\n  \"name\": \"Untitled\","));
  EXPECT_TRUE(text.ends_with("\"midi_originals\": {}\n}"));
  EXPECT_NE(text.find("\"bpm\": 120.0"), std::string::npos);
  EXPECT_NE(text.find("\"tracks\": [],"), std::string::npos);
  EXPECT_EQ(Session::from_json(text).value(), Session{});
}

TEST(SessionDocument, VersionRuleAndReadingErrors) {
  // An empty text and trailing text after a complete value are both syntax errors, so they carry a
  // position, unlike the errors about fields below.
  const auto empty = error_of("");
  EXPECT_TRUE(empty.starts_with("not a Halvorin session: ")) << empty;
  EXPECT_NE(empty.find(" at line 1 column "), std::string::npos) << empty;
  EXPECT_NE(error_of("{} x").find(" at line 1 column "), std::string::npos);

  // Only a non-negative integer that fits 64 bits counts as a version; 1.0, -1, null, a string and
  // 2^64 all read as missing. The version is judged before the other fields, so version 2 with a
  // numeric name reports the version. 99999999999 fits 64 bits but not 32 and is reported as
  // 4294967295, the 32-bit maximum.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[]", "not a Halvorin session: missing format_version"},
      {"{}", "not a Halvorin session: missing format_version"},
      {R"({"format_version": 1.0})", "not a Halvorin session: missing format_version"},
      {R"({"format_version": -1})", "not a Halvorin session: missing format_version"},
      {R"({"format_version": null})", "not a Halvorin session: missing format_version"},
      {R"({"format_version": "1"})", "not a Halvorin session: missing format_version"},
      {R"({"format_version": 18446744073709551616})", "not a Halvorin session: missing format_version"},
      {R"({"format_version": 2, "name": 5})", "session file version 2 is newer than this Halvorin supports"},
      {R"({"format_version": 99999999999})",
       "session file version 4294967295 is newer than this Halvorin supports"},
      {R"({"format_version": 1})", "not a Halvorin session: missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

  // Two required keys are removed, and the error names tracks, so the message follows the reader's
  // field order and not the order of removal here.
  json::Value d = doc_of(Session{});
  d.erase("edit");
  d.erase("tracks");
  EXPECT_EQ(error_of(json::dump(d)), "not a Halvorin session: missing field `tracks`");

  d = doc_of(Session{});
  // Variant names are matched with their case, so "smart" is refused although "Smart" exists.
  d["edit"]["tool"] = "smart";
  EXPECT_EQ(error_of(json::dump(d)),
            "not a Halvorin session: unknown variant `smart`, expected one of `Zoom`, `Trim`, `Selector`, "
            "`Grabber`, `Scrubber`, `Pencil`, `Smart`");
  // The whole key has to be a number: a letter before the digits, a letter after them and an empty
  // key are each refused.
  for (const char* key : {"x12", "12x", ""}) {
    d = doc_of(Session{});
    d["midi_originals"][key] = json::to_value(midi::Sequence{});
    EXPECT_EQ(error_of(json::dump(d)),
              "not a Halvorin session: invalid value: expected key to be a number in quotes")
        << key;
  }
}

TEST(SessionDocument, OptionalKeysAndVersionZero) {
  json::Value d = doc_of(Session{});
  // These four keys may be absent and then read as empty, unlike name or tracks, whose absence is
  // an error. The extra key added below is ignored.
  for (const char* k : {"key_signatures", "videos", "comments", "midi_originals"}) d.erase(k);
  d["unknown"] = {1, 2, 3};
  // An older version number is accepted and kept as it was, so saving writes 0 again and does not
  // raise it to 1.
  d["format_version"] = 0;
  const Session s = load(d);
  EXPECT_EQ(s.format_version, 0u);
  EXPECT_TRUE(s.key_signatures.empty() && s.videos.empty() && s.comments.empty() && s.midi_originals.empty());
  EXPECT_TRUE(s.pool.empty());
  EXPECT_FALSE(s.path);
  EXPECT_TRUE(s.to_json().value().starts_with("{\n  \"format_version\": 0,"));

  Session with_edit_gaps = Session{};
  d = doc_of(with_edit_gaps);
  // Gaps are also allowed inside edit, although edit itself was in the document. A missing
  // sub_counter reads as no counter and is written back as null, not left out.
  d["edit"].erase("flags");
  d["edit"].erase("sub_counter");
  const Session g = load(d);
  EXPECT_TRUE(g.edit.flags.empty());
  EXPECT_NE(g.to_json().value().find("\"sub_counter\": null"), std::string::npos);
}

TEST(SessionDocument, RoundTripOfEveryRecord) {
  const Session s = rich();
  const std::string text = s.to_json().value();
  EXPECT_NE(text.find("\"12\": {") == std::string::npos, false) << "midi_originals keyed by decimal clip id";
  auto back = Session::from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  // Loading runs the repair step, so equality here also shows that repair leaves a sound session
  // unchanged. Comparing the text again covers what is written independently of operator==.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->to_json().value(), text);
}

TEST(SessionDocument, PythonReadsAndWritesTheSameText) {
  const std::string text = rich().to_json().value();
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("halvorin_session_py_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.brakel";
  const auto out = dir / "out.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(in, std::ios::binary) << text;
  // The options mirror the writer's layout: OrderedDict keeps the member order, indent=2 gives the
  // same spacing, and ensure_ascii=False leaves non-ASCII letters unescaped. Number formatting
  // then has to agree with Python's too, for example 120.0 and not 120.
  const std::string cmd =
      "/usr/bin/python3 -c \"import json,sys,collections; "
      "d=json.load(open(sys.argv[1],encoding='utf-8'),object_pairs_hook=collections.OrderedDict); "
      "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(d,indent=2,ensure_ascii=False))\" " +
      in.string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(read_file(out), text);
  std::filesystem::remove_all(dir);
}

// The loaded counter is the larger of the stored value and the highest identifier in use plus one,
// and at least 1. With bus 41, a stored 7 becomes 42, while a stored 100 is already high enough
// and stays; an empty session with 0 gets 1.
TEST(SessionRepair, IdCounter) {
  Session s;
  s.next_id = 7;
  s.busses.push_back({BusId{41}, "b", ChannelFormat(ChannelFormat::Kind::Stereo)});
  EXPECT_EQ(load(doc_of(s)).next_id, 42u);
  s.next_id = 100;
  EXPECT_EQ(load(doc_of(s)).next_id, 100u);
  Session empty;
  empty.next_id = 0;
  EXPECT_EQ(load(doc_of(empty)).next_id, 1u);

  // A clip's group id is not an identifier of the session.
  Session g;
  const TrackId t = g.add_track(track::TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono));
  auto c = clip::Clip::audio(ClipId{20}, "c", SourceId{1}, 0, 0, 10);
  c.group = 500;
  g.track_mut(t)->playlists[0].clips.mut().push_back(c);
  // Set after add_track so that this value is the one written. Clip 20 asks for at least 21, so
  // the result stays 21; counting group 500 would give 501.
  g.next_id = 21;
  EXPECT_EQ(load(doc_of(g)).next_id, 21u);
}

TEST(SessionRepair, TracksClipsLanesVideosOriginalsZoom) {
  Session s;
  const TrackId gtr = s.add_track(track::TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "Gtr");
  const TrackId two = s.add_track(track::TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "Two");
  const TrackId keep = s.add_track(track::TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono), "Keep");
  // A track without playlists gets one empty playlist named after the track, here "Gtr".
  s.track_mut(gtr)->playlists.clear();
  s.track_mut(two)->playlists.push_back({"alt", {}});
  // Index 5 is past the two playlists this track has, so loading falls back to 0. The third track
  // has index 1 of two, which is valid and must be kept.
  s.track_mut(two)->active_playlist = 5;
  s.track_mut(keep)->playlists.push_back({"alt", {}});
  s.track_mut(keep)->active_playlist = 1;

  auto& clips = s.track_mut(two)->playlists[0].clips.mut();
  const auto mk = [](std::uint64_t id, std::int64_t start, std::int64_t length) {
    return clip::Clip::audio(ClipId{id}, "c", SourceId{1}, 0, start, length);
  };
  // Clips come back sorted by start, with ties broken by id: 12 at 0, then 3 and 9 at 100, then 6
  // at 500. Clip 50 has no length and is dropped, so four of the five remain.
  clips = {mk(9, 100, 100), mk(3, 100, 100), mk(12, 0, 100), mk(50, 0, 0), mk(6, 500, 100)};
  // Fades are held between 0 and the clip length while their shape is kept: 500 on a clip of 100
  // becomes 100, and -3 becomes 0.
  clips[0].fade_in = {500, clip::FadeShape::Linear};
  clips[0].fade_out = {-3, clip::FadeShape::Exponential};
  // A large but finite gain is not limited and loads as 60. A stretch of zero, set next, is
  // replaced by 1.0, while the 0.5 on the last clip stays.
  clips[1].gain_db = 60.0f;
  clips[2].stretch = 0.0;
  clips[3].length = 0;
  clips[4].stretch = 0.5;
  // Only the original for clip 6 survives. Id 5 belongs to no clip, and clip 50 is itself removed
  // for having no length, so originals have to be matched against the clips that remain.
  s.midi_originals[ClipId{5}] = midi::Sequence{};
  s.midi_originals[ClipId{6}] = midi::Sequence{};
  s.midi_originals[ClipId{50}] = midi::Sequence{};
  auto& lane = s.track_mut(two)->lane_mut(automation::AutoParam::volume());
  // Points are sorted by position, and the two at 200 are both kept in their written order, -3
  // before -4. The point at 100 is turned into infinity below and disappears, leaving 200, 200 and
  // 300.
  lane.points = {{300, -1.0f}, {100, -2.0f}, {200, -3.0f}, {200, -4.0f}};
  // A negative duration becomes 0 while the frame rate beside it is left alone. The second video
  // checks that even the sign of a -0.0 frame rate survives writing and reading.
  s.videos.push_back({SourceId{60}, "v", "v.mov", 0, 0, 25.0, -2.5, ""});
  s.videos.push_back({SourceId{61}, "w", "w.mov", 0, 0, -0.0, 3.0, ""});
  s.edit.zoom.samples_per_px = -10.0;

  json::Value d = doc_of(s);
  // Values a 32-bit float cannot hold read as infinity.
  d["tracks"][1]["playlists"][0]["clips"][2]["gain_db"] = 1e39;
  // The indexes here and above follow the written, unsorted order: clip entry 2 is id 12, which is
  // first after loading, and lane entry 1 is the point at 100.
  d["tracks"][1]["automation"][0]["points"][1]["value"] = 1e39;
  const Session r = load(d);

  // The highest identifier in the document is video source 61, so the counter moves to 62.
  EXPECT_EQ(r.next_id, 62u);
  const auto& g = *r.tracks[0];
  ASSERT_EQ(g.playlists.size(), 1u);
  EXPECT_EQ(g.playlists[0].name, "Gtr");
  EXPECT_TRUE(g.playlists[0].clips->empty());
  EXPECT_EQ(r.tracks[1]->active_playlist, 0u);
  EXPECT_EQ(r.tracks[2]->active_playlist, 1u);

  const auto& out = *r.tracks[1]->playlists[0].clips;
  std::vector<std::pair<std::int64_t, std::uint64_t>> order;
  for (const auto& c : out) order.emplace_back(c.start, c.id.value);
  EXPECT_EQ(order,
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{0, 12}, {100, 3}, {100, 9}, {500, 6}}));
  EXPECT_EQ(out[2].fade_in, (clip::Fade{100, clip::FadeShape::Linear}));
  EXPECT_EQ(out[2].fade_out, (clip::Fade{0, clip::FadeShape::Exponential}));
  EXPECT_EQ(out[1].gain_db, 60.0f);
  EXPECT_EQ(out[0].stretch, 1.0);
  EXPECT_EQ(out[0].gain_db, 0.0f);  // 1e39
  EXPECT_EQ(out[3].stretch, 0.5);

  const auto& pts = r.tracks[1]->automation[0].points;
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].at, 200);
  EXPECT_EQ(pts[0].value, -3.0f);
  EXPECT_EQ(pts[1].value, -4.0f);
  EXPECT_EQ(pts[2].at, 300);

  EXPECT_EQ(r.videos[0].duration, 0.0);
  EXPECT_EQ(r.videos[0].frame_rate, 25.0);
  EXPECT_TRUE(std::signbit(r.videos[1].frame_rate));
  EXPECT_EQ(r.midi_originals.size(), 1u);
  EXPECT_TRUE(r.midi_originals.contains(ClipId{6}));
  EXPECT_EQ(r.edit.zoom.samples_per_px, 1024.0);

  // Repair must settle in one pass: running it again on a loaded session may not change anything.
  Session again = r;
  again.sanitize();
  EXPECT_EQ(again, r);
  // Zero is replaced by 1024 like the negative zoom above, but a positive value below one sample
  // per pixel is valid and kept.
  for (double spp : {0.0, 0.25}) {
    Session z;
    z.edit.zoom.samples_per_px = spp;
    EXPECT_EQ(load(doc_of(z)).edit.zoom.samples_per_px, spp == 0.0 ? 1024.0 : 0.25);
  }
}

// A value that is not finite used to be written as null, and the saved session then refused to open.
TEST(SessionDocument, NonFiniteNumbersAreWrittenSoTheSessionOpensAgain) {
  Session s = rich();
  auto* t = s.track_mut(s.tracks[0]->id);
  auto& c = t->playlists[0].clips.mut()[0];
  c.gain_db = kInfF;
  c.stretch = kNaN;
  c.gain_env[0].second = -kInfF;
  t->mixer.volume_db = std::numeric_limits<float>::quiet_NaN();
  t->automation[0].points[0].value = kInfF;
  s.videos[0].duration = kNaN;
  s.edit.zoom.samples_per_px = kNaN;
  s.edit.zoom.waveform_zoom = kInfF;
  s.edit.values["broken"] = kNaN;
  s.edit.nudge = time::GridValue::seconds(kNaN);

  const std::string text = s.to_json().value();
  // Covers the fields written under a name of their own; the pairs in the gain envelope and the
  // automation lane are checked after reading.
  for (const char* key :
       {"gain_db", "stretch", "volume_db", "duration", "samples_per_px", "waveform_zoom", "Seconds"})
    EXPECT_EQ(text.find(fmt::format("\"{}\": null", key)), std::string::npos) << key;
  auto back = Session::from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  const auto& bc = (*back->tracks[0]->playlists[0].clips)[0];
  EXPECT_EQ(bc.gain_db, 0.0f);
  EXPECT_EQ(bc.stretch, 1.0);
  // The two kinds of point are treated differently: a gain envelope point stays with its value set
  // to 0, while an automation point is removed, which takes the lane from two points to one.
  EXPECT_EQ(bc.gain_env[0].second, 0.0f);
  EXPECT_TRUE(std::isfinite(back->tracks[0]->mixer.volume_db));
  EXPECT_EQ(back->tracks[0]->automation[0].points.size(), 1u);
  EXPECT_EQ(back->videos[0].duration, 0.0);
  EXPECT_EQ(back->edit.zoom.samples_per_px, 1024.0);
  // A spoiled entry in the values map is dropped alone; the finite click.gain beside it must come
  // through.
  EXPECT_FALSE(back->edit.values.contains("broken"));
  EXPECT_EQ(back->edit.values.at("click.gain"), -6.5);
  // The session itself is left as it was.
  EXPECT_TRUE(std::isinf(s.tracks[0]->playlists[0].clips->front().gain_db));
}

// A counter at the top would hand out one identifier again and again.
TEST(SessionDocument, CounterWithoutRoomIsRefused) {
  Session s;
  s.next_id = kMaxId;
  EXPECT_EQ(
      error_of(s.to_json().value()),
      "not a Halvorin session: identifier counter 18446744073709551615 leaves no room for new identifiers");
  // The counter is also refused when it is derived: an id at the 64-bit maximum leaves no larger
  // number to continue from.
  Session big;
  big.busses.push_back({BusId{kMaxId}, "b", ChannelFormat(ChannelFormat::Kind::Stereo)});
  EXPECT_NE(error_of(big.to_json().value()), "ok");
  Session fine;
  // 2^63 is beyond the signed 64-bit range, so this also shows that the counter is read as
  // unsigned.
  fine.next_id = std::uint64_t{1} << 63;
  EXPECT_EQ(error_of(fine.to_json().value()), "ok");
}

// Every position is counted at the session's rate and tempos: a document whose values lie outside what the
// edit commands accept is refused with the field named, not opened to hang or misplace things later.
TEST(SessionDocument, RateAndTemposOutsideTheTimeLimitsAreRefused) {
  struct Case {
    std::uint32_t rate;
    std::string tempos;  // as written in the document
    std::string error;
  };
  // The error prints the tempo in full without an exponent, so 1e300 appears as a 1 followed by
  // 300 zeros.
  const std::string huge = "1" + std::string(300, '0');
  // Both ends of the rate range are accepted: 8000 and 768000 open, 7999 and 768001 do not. Tempos
  // of 5 and 1000 open, while 4.99 is refused. The index in the message is that of the offending
  // entry, and an empty tempo list is accepted.
  const Case cases[] = {
      {0, R"([[0, 120.0]])", "not a Halvorin session: invalid sample rate 0 at `sample_rate`"},
      {7999, R"([[0, 120.0]])", "not a Halvorin session: invalid sample rate 7999 at `sample_rate`"},
      {768001, R"([[0, 120.0]])", "not a Halvorin session: invalid sample rate 768001 at `sample_rate`"},
      {4294967295, R"([[0, 120.0]])",
       "not a Halvorin session: invalid sample rate 4294967295 at `sample_rate`"},
      {48000, R"([[0, 0]])", "not a Halvorin session: invalid tempo 0 at `tempo.tempos[0].bpm`"},
      {48000, R"([[0, 120.0], [3840, -90]])",
       "not a Halvorin session: invalid tempo -90 at `tempo.tempos[1].bpm`"},
      {48000, R"([[0, 120.0], [3840, 4.99]])",
       "not a Halvorin session: invalid tempo 4.99 at `tempo.tempos[1].bpm`"},
      {48000, R"([[0, 1e300]])",
       "not a Halvorin session: invalid tempo " + huge + " at `tempo.tempos[0].bpm`"},
      {8000, R"([[0, 5], [3840, 1000.0]])", "ok"},
      {768000, "[]", "ok"},
  };
  for (const auto& c : cases) {
    json::Value doc = doc_of(Session{});
    doc["sample_rate"] = c.rate;
    doc["tempo"]["tempos"] = "TEMPOS";
    std::string text = json::dump(doc);
    // The list is put in as raw text so that 0, 5 and 1e300 reach the reader exactly as spelled,
    // without passing through the dumper. The 8 is the length of the placeholder with its two
    // quotes.
    text.replace(text.find("\"TEMPOS\""), 8, c.tempos);
    EXPECT_EQ(error_of(text), c.error) << c.rate << " " << c.tempos;
  }
}

// A meter with no beat length (a zero numerator or denominator) leaves nothing to count bars with; it is
// refused at open like a rate or tempo out of range, naming the field. Every other meter a file holds
// opens as written, however unusual, as it did before the zeros were refused.
TEST(SessionDocument, OnlyMetersWithAZeroAreRefused) {
  struct Case {
    std::string meters;  // as written in the document
    std::string error;
  };
  // Each entry is position, numerator, denominator. When both parts are zero the numerator is
  // named, since it is checked first. The accepted rows show that neither an upper limit nor a
  // power-of-two denominator is demanded.
  const Case cases[] = {
      {R"([[0, 4, 0]])", "not a Halvorin session: invalid meter 4/0 at `tempo.meters[0].denominator`"},
      {R"([[0, 0, 3]])", "not a Halvorin session: invalid meter 0/3 at `tempo.meters[0].numerator`"},
      {R"([[0, 0, 0]])", "not a Halvorin session: invalid meter 0/0 at `tempo.meters[0].numerator`"},
      {R"([[0, 4, 4], [3840, 7, 0]])",
       "not a Halvorin session: invalid meter 7/0 at `tempo.meters[1].denominator`"},
      {R"([[0, 4, 4], [3840, 5, 3]])", "ok"},
      {R"([[0, 65, 4]])", "ok"},
      {R"([[0, 4, 128]])", "ok"},
      {R"([[0, 7, 12], [7680, 4294967295, 4294967295]])", "ok"},
      {R"([[0, 64, 64], [3840, 1, 1]])", "ok"},
  };
  for (const auto& c : cases) {
    json::Value doc = doc_of(Session{});
    doc["tempo"]["meters"] = "METERS";
    std::string text = json::dump(doc);
    text.replace(text.find("\"METERS\""), 8, c.meters);
    EXPECT_EQ(error_of(text), c.error) << c.meters;
  }
}

TEST(SessionDocument, TruncatedAndMangledDocumentsFailCleanly) {
  const std::string text = rich().to_json().value();
  // Gives at most 150 cuts whatever the size of the text, and the added 1 keeps the step from
  // being zero. The full length is not tried, so each piece lacks at least the closing brace and
  // must be refused.
  const std::size_t cut_step = text.size() / 150 + 1;
  for (std::size_t len = 0; len < text.size(); len += cut_step) {
    auto r = Session::from_json(std::string_view(text).substr(0, len));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind(), SessionError::Kind::NotSession);
  }
  // Swapping one character for another of a different kind: an error or a session, never a crash.
  std::size_t refused = 0;
  const std::size_t step = text.size() / 60 + 1;
  for (std::size_t at = 0; at < text.size(); at += step) {
    for (char c : {'0', '"', '[', '}', '-', 'n'}) {
      std::string mangled = text;
      mangled[at] = c;
      // Single outcomes are not asserted, because a swap may land inside a string, or put in the
      // character that was already there, and still leave a valid document. The total only shows
      // that some swaps are noticed.
      if (!Session::from_json(mangled)) ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(SessionDocument, SessionArrayForm) {
  json::Value obj = doc_of(Session{});
  // The array form carries values without keys, so they must stand in field order. That order is
  // taken from the parsed text of a written session, and the values are looked up by key in the
  // tree.
  const auto order = json::parse_text(Session{}.to_json().value()).value();
  json::Value arr = json::Value::array();
  for (const auto& m : order.root().members()) arr.push_back(obj[std::string(m.key())]);
  auto s = json::from_value<Session>(arr);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, Session{});
  json::Value seven(arr.begin(), arr.begin() + 7);
  EXPECT_EQ(json::from_value<Session>(seven).error().message,
            "invalid length 8, expected struct Session with 19 elements");
}
