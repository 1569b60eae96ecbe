// Reading rules of the session's records: required keys, defaults, array forms, enumerations by name.

#include <halvorin/model/session.hpp>

#include "json_helpers.hpp"

#include <gtest/gtest.h>

using namespace halvorin;
using namespace halvorin::model;
using halvorin::model::testing::read_ok;
using halvorin::model::testing::value_error;

namespace {

// One row of a table: the text to read and the exact error wording expected. Changing the wording
// in the reader means changing these rows too.
struct Case {
  const char* json;
  const char* message;  // "ok" when the read succeeds
};

// A record's JSON value with one key changed (null: removed).
template <class T>
std::string with(const T& record, std::initializer_list<std::pair<const char*, json::Value>> changes,
                 std::initializer_list<const char*> removed = {}) {
  json::Value v = json::to_value(record);
  // A nullptr given here stores a JSON null under the key. Only `removed` takes a key out, and it
  // runs second, so a key in both lists ends up absent.
  for (const auto& [k, x] : changes) v[k] = x;
  for (const char* k : removed) v.erase(k);
  return json::dump(v);
}

template <class T>
std::string error_of(const std::string& text) {
  return value_error<T>(text);
}

// Holds just the eleven keys a track cannot do without, so every other field reads as its default.
// MIXER is a placeholder, and the text is not valid JSON until track_json fills it in.
const char* kTrack = R"({"id": 1, "name": "Gtr", "kind": "Audio", "format": "Mono", "color": [1, 2, 3],
  "height": "Medium", "playlists": [{"name": "Gtr", "clips": []}], "active_playlist": 0,
  "mixer": MIXER, "automation": [], "view": "waveform"})";

// The extra value is raw JSON text, so a string needs its own quotes. Pass only keys that kTrack
// lacks, as one it already has would appear twice.
std::string track_json(std::string_view extra_key = "", std::string_view extra_value = "") {
  std::string t = kTrack;
  const std::string mixer =
      json::to_text(mixer::Mixer::make(mixer::ChannelFormat(mixer::ChannelFormat::Kind::Mono)));
  t.replace(t.find("MIXER"), 5, mixer);
  // Position 1 is just after the opening brace, which is why the inserted pair ends with a comma.
  if (!extra_key.empty()) t.insert(1, fmt::format("\"{}\": {}, ", extra_key, extra_value));
  return t;
}

}  // namespace

TEST(TrackJson, DefaultsAndErrors) {
  const auto t = read_ok<track::Track>(track_json());
  EXPECT_TRUE(t.folder_open);
  EXPECT_FALSE(t.hidden || t.inactive || t.frozen || t.ticks_timebase || t.pinned);
  EXPECT_FALSE(t.folder || t.instrument || t.elastic);
  // An unknown key is skipped along with its whole value, and the track reads as if it were not
  // there.
  EXPECT_EQ(read_ok<track::Track>(track_json("unknown", "[1, 2]")), t);
  // Null means none for an optional field such as folder. Plain fields like hidden and comments
  // refuse it, as the table below shows, though they may be left out.
  EXPECT_FALSE(read_ok<track::Track>(track_json("folder", "null")).folder);
  EXPECT_EQ(read_ok<track::Track>(track_json("elastic", "\"Polyphonic\"")).elastic, "Polyphonic");

  json::Value v = json::parse_value(track_json()).value();
  v.erase("view");
  EXPECT_EQ(value_error<track::Track>(json::dump(v)), "missing field `view`");
  // Both view and kind are now missing, and the error names kind. The first missing field in the
  // record's own order is reported, whatever the order of the text.
  v.erase("kind");
  EXPECT_EQ(value_error<track::Track>(json::dump(v)), "missing field `kind`");
  // Each row replaces one key of a good track. Variant names are case-sensitive, so "MIDI" fails,
  // while {"Midi": null} is another accepted way to write Midi. A playlist in array form has two
  // elements, so a third is refused.
  const struct {
    const char* key;
    const char* value;
    const char* message;
  } cases[] = {
      {"kind", R"("MIDI")",
       "unknown variant `MIDI`, expected one of `Audio`, `Aux`, `Master`, `Midi`, `Instrument`, `Vca`, "
       "`Folder`, "
       "`Video`"},
      {"kind", R"({"Midi": null})", "ok"},
      {"hidden", "null", "invalid type: null, expected a boolean"},
      {"comments", "null", "invalid type: null, expected a string"},
      {"active_playlist", "-1", "invalid value: integer `-1`, expected u64"},
      {"color", "[1, 2, 256]", "invalid value: integer `256`, expected u8"},
      {"playlists", R"([{"name": "a"}])", "missing field `clips`"},
      {"playlists", R"([["a", [], 3]])", "invalid length 3, expected fewer elements in array"},
      {"playlists", "[7]", "invalid type: integer `7`, expected struct Playlist"},
  };
  for (const auto& c : cases) {
    // Goes through a parsed value so that an existing key is overwritten. Inserting into the text
    // would leave two of them.
    json::Value t = json::parse_value(track_json()).value();
    t[c.key] = json::parse_value(c.value).value();
    EXPECT_EQ(value_error<track::Track>(json::dump(t)), c.message) << c.key << " " << c.value;
  }
  EXPECT_EQ(value_error<track::Track>("true"), "invalid type: boolean `true`, expected struct Track");
}

TEST(TrackJson, ArrayForm) {
  json::Value obj = json::parse_value(track_json()).value();
  json::Value arr = json::Value::array();
  // In the array form position decides the field, so this list must follow the record's order. The
  // keys of a JSON value are sorted and could not supply it.
  for (const char* k : {"id", "name", "kind", "format", "color", "height", "playlists", "active_playlist",
                        "mixer", "automation", "view"})
    arr.push_back(obj[k]);
  // Eleven elements are enough: the ten fields after view take their defaults, just as when their
  // keys are absent from an object.
  const auto t = read_ok<track::Track>(json::dump(arr));
  EXPECT_EQ(t, read_ok<track::Track>(track_json()));
  // Without view, the last required element, the read fails. The error gives 10 as the length and
  // the full 21 as what was expected.
  arr.erase(arr.size() - 1);
  EXPECT_EQ(value_error<track::Track>(json::dump(arr)),
            "invalid length 10, expected struct Track with 21 elements");
}

TEST(TrackJson, RoundTrip) {
  session::Session s;
  const TrackId id =
      s.add_track(track::TrackKind::Instrument, mixer::ChannelFormat(mixer::ChannelFormat::Kind::Stereo));
  // Fills the optional fields as well as a lane and a clip, since a track left at its defaults
  // would not show that these are written and read back.
  auto& t = *s.track_mut(id);
  t.instrument = mixer::Insert::make("sampler");
  t.folder = TrackId{9};
  t.elastic = "Rhythmic";
  t.lane_mut(automation::AutoParam::volume()).set_point(100, -3.0f);
  t.playlists[0].clips.mut().push_back(clip::Clip::audio(ClipId{5}, "c", SourceId{6}, 0, 0, 10));
  EXPECT_EQ(read_ok<track::Track>(json::to_text(t)), t);
}

TEST(SourceJson, Rules) {
  // Out-of-range numbers are refused, not cut down: 70000 is above the u16 limit of 65535. The
  // array form needs its first seven elements, so six fail, and seven pass with the last three at
  // their defaults.
  const Case sources[] = {
      {R"({"id": 1, "name": "a", "path": "a.wav", "channels": 2, "frames": 10, "sample_rate": 48000, "format": "Wav"})",
       "ok"},
      {R"({"id": 1, "name": "a", "path": "a.wav", "channels": 2, "frames": 10, "sample_rate": 48000})",
       "missing field `format`"},
      {R"({"id": 1, "name": "a", "path": "a.wav", "channels": 70000, "frames": 10, "sample_rate": 1, "format": "Wav"})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"id": 1, "name": "a", "path": "a.wav", "channels": 1, "frames": 10, "sample_rate": -1, "format": "Wav"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id": 1, "name": "a", "path": "a.wav", "channels": 1, "frames": 10, "sample_rate": 1, "format": "Wav",
           "unsaved": null})",
       "invalid type: null, expected a boolean"},
      {R"([1, "a", "a.wav", 2, 10, 48000])", "invalid length 6, expected struct Source with 10 elements"},
      {R"([1, "a", "a.wav", 2, 10, 48000, {"Flac": null}])", "ok"},
  };
  for (const auto& c : sources) EXPECT_EQ(value_error<source::Source>(c.json), c.message) << c.json;
  const auto s = read_ok<source::Source>(sources[0].json);
  EXPECT_EQ(s.time_reference, 0u);
  EXPECT_FALSE(s.unsaved);
  EXPECT_EQ(s.fingerprint, std::nullopt);
  // A fingerprint is kept as its text; any other text is as none.
  const std::string base =
      R"({"id": 1, "name": "a", "path": "a.wav", "channels": 2, "frames": 10, "sample_rate": 48000, "format": "Wav", )";
  // In the text form the hex fingerprint is followed by size, modified time, device and inode:
  // "0123456789abcdef 1044 -5 2049 77". That is not the order of the fields here, so swapping two
  // numbers would read without an error.
  const platform::Vouch vouch{.fingerprint = 0x0123456789abcdefULL,
                              .file = {.device = 2049, .inode = 77, .size = 1044, .modified = -5}};
  EXPECT_EQ(
      read_ok<source::Source>(base + R"("fingerprint": "0123456789abcdef 1044 -5 2049 77"})").fingerprint,
      vouch);
  // This local hides the `with` helper for the rest of the test.
  source::Source with = read_ok<source::Source>(sources[0].json);
  with.fingerprint = vouch;
  EXPECT_EQ(json::from_text<source::Source>(json::to_text(with)), with);
  // Anything else is as none, whatever its type: the session opens and its next save writes one. A
  // fingerprint alone does not say which file it was taken from.
  for (const char* other :
       {R"("0123")", R"("0123456789abcdef")", R"("0123456789abcdef 1044 -5 2049")",
        R"("0123456789abcdef 1044 -5 2049 77 ")", R"("0123456789abcdef +1044 -5 2049 77")", "null", "5",
        "-1.5", "true", "[]", R"({"a": 1})"})
    EXPECT_EQ(read_ok<source::Source>(base + R"("fingerprint": )" + other + "}").fingerprint, std::nullopt)
        << other;

  // A whole number is accepted for the floating-point frame_rate, and the fields left out read as
  // zero or empty.
  const auto v = read_ok<source::VideoSource>(R"({"id": 3, "name": "m", "path": "m.mov", "frame_rate": 25})");
  EXPECT_EQ(v.width, 0u);
  EXPECT_EQ(v.frame_rate, 25.0);
  EXPECT_EQ(v.duration, 0.0);
  EXPECT_EQ(v.codec, "");
  // The elements are read in turn, so the wrong type of the first is reported before the array is
  // found to be too short.
  EXPECT_EQ(value_error<source::VideoSource>(R"(["a"])"), "invalid type: string \"a\", expected u64");
  EXPECT_EQ(value_error<source::VideoSource>("[3, \"m\"]"),
            "invalid length 2, expected struct VideoSource with 8 elements");
}

TEST(MarkerJson, MemoryLocationRules) {
  const auto m = read_ok<markers::MemoryLocation>(
      R"({"id": 1, "number": 2, "name": "v", "kind": "Marker", "start": 5, "end": 9})");
  EXPECT_EQ(m.ruler, 1);
  EXPECT_EQ(m.comments, "");
  EXPECT_FALSE(m.color || m.track);
  // The array form with only the six required values must give the same marker as the object,
  // including ruler 1.
  EXPECT_EQ(read_ok<markers::MemoryLocation>(R"([1, 2, "v", "Marker", 5, 9])"), m);
  EXPECT_EQ(read_ok<markers::MemoryLocation>(
                R"({"id": 1, "number": 2, "name": "v", "kind": "Marker", "start": 5, "end": 9, "color": null,
                    "track": null})"),
            m);
  // Ruler 0 is accepted although the default is 1, and only the u8 range is checked, so 300 fails.
  // The row without number also lacks kind, and number is reported because it comes first.
  const Case cases[] = {
      {R"({"id": 1, "number": 2, "name": "v", "kind": "Marker", "start": 5, "end": 9, "ruler": 0})", "ok"},
      {R"({"id": 1, "number": 2, "name": "v", "kind": "Marker", "start": 5, "end": 9, "ruler": 300})",
       "invalid value: integer `300`, expected u8"},
      {R"({"id": 1, "name": "v", "start": 5, "end": 9})", "missing field `number`"},
      {R"({"id": 1, "number": 2, "name": "v", "kind": "marker", "start": 5, "end": 9})",
       "unknown variant `marker`, expected one of `Marker`, `Selection`, `None`"},
      {R"({"id": 1, "number": 2, "name": "v", "kind": {"Selection": null}, "start": 5, "end": 9})", "ok"},
      {R"({"id": 1, "number": -1, "name": "v", "kind": "None", "start": 5, "end": 9})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id": 1, "number": 2, "name": "v", "kind": "None", "start": 5, "end": 9, "comments": null})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<markers::MemoryLocation>(c.json), c.message) << c.json;

  // Sets the fields the short form leaves out, so the round trip covers values other than the
  // defaults.
  markers::MemoryLocation full = m;
  full.color = Rgb{9, 8, 7};
  full.track = TrackId{4};
  full.comments = "c";
  full.kind = markers::MarkerKind::None;
  EXPECT_EQ(read_ok<markers::MemoryLocation>(json::to_text(full)), full);
}

TEST(MarkerJson, GroupRules) {
  const char* base =
      R"({"id": 1, "name": "Drums", "letter": "a", "members": [2, 3], "edit": true, "mix": false,
                         "active": true, "color": [1, 2, 3]})";
  const auto g = read_ok<markers::Group>(base);
  EXPECT_EQ(g.letter, "a");
  EXPECT_TRUE(g.attributes.empty());
  // The letter must be one character, not one byte: "é" takes two bytes in UTF-8 and passes, while
  // "ab" fails. An array of seven stops short of color, the eighth and last required element.
  const Case cases[] = {
      {R"({"id": 1, "name": "D", "letter": "é", "members": [], "edit": true, "mix": false, "active": true,
           "color": [1, 2, 3]})",
       "ok"},
      {R"({"id": 1, "name": "D", "letter": "ab", "members": [], "edit": true, "mix": false, "active": true,
           "color": [1, 2, 3]})",
       "invalid value: string \"ab\", expected a character"},
      {R"({"id": 1, "name": "D", "letter": "a", "members": [], "edit": true, "mix": false, "active": true})",
       "missing field `color`"},
      {R"([1, "D", "a", [], true, false, true])", "invalid length 7, expected struct Group with 9 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<markers::Group>(c.json), c.message) << c.json;
  // Attributes are empty by default, so they are filled here to make the round trip prove
  // something.
  markers::Group full = g;
  full.attributes = {"volume", "mute"};
  EXPECT_EQ(read_ok<markers::Group>(json::to_text(full)), full);
}

TEST(EditStateJson, MissingKeysAndDefaults) {
  const session::EditState d;
  EXPECT_EQ(read_ok<session::EditState>(json::to_text(d)), d);

  // Absent flags read as an empty set, not as the flags a new EditState starts with. A missing
  // grid_lines, by contrast, reads as true.
  const auto no_flags =
      read_ok<session::EditState>(with(d, {}, {"flags", "values", "grid_lines", "sub_counter"}));
  EXPECT_TRUE(no_flags.flags.empty());
  EXPECT_TRUE(no_flags.values.empty());
  EXPECT_TRUE(no_flags.grid_lines);
  EXPECT_FALSE(no_flags.sub_counter);
  // Null is accepted for sub_counter and reads as false, unlike the booleans of a track, which
  // refuse it.
  EXPECT_FALSE(read_ok<session::EditState>(with(d, {{"sub_counter", nullptr}})).sub_counter);

  // Flags are a set, so the repeated "b" collapses and the order in the text does not matter.
  const auto flags = read_ok<session::EditState>(with(d, {{"flags", {"b", "a", "b"}}, {"extra", 1}}));
  EXPECT_EQ(flags.flags, (std::set<std::string>{"a", "b"}));

  // 4294967296 is one more than u32 can hold, and the row after it shows the limit itself passing.
  // A whole value written as 48000.0 is still refused for an integer. The length in an array error
  // is where the first required element is missing, not how many were given: four elements are
  // reported as 6, because the two after them may be left out.
  const struct {
    std::string json;
    const char* message;
  } cases[] = {
      {with(d, {}, {"countoff_bars"}), "missing field `countoff_bars`"},
      {with(d, {}, {"countoff_bars", "tool"}), "missing field `tool`"},
      {with(d, {{"countoff_bars", -1}}), "invalid value: integer `-1`, expected u32"},
      {with(d, {{"countoff_bars", 4294967296}}), "invalid value: integer `4294967296`, expected u32"},
      {with(d, {{"countoff_bars", 4294967295u}}), "ok"},
      {with(d, {{"playhead", 48000.0}}), "invalid type: floating point `48000.0`, expected i64"},
      {with(d, {{"tool", "smart"}}),
       "unknown variant `smart`, expected one of `Zoom`, `Trim`, `Selector`, `Grabber`, `Scrubber`, "
       "`Pencil`, "
       "`Smart`"},
      {with(d, {{"values", {{"x", "1"}}}}), "invalid type: string \"1\", expected f64"},
      {"[\"Smart\", \"Slip\", {\"start\": 0, \"end\": 0}, []]",
       "invalid length 6, expected struct EditState with 41 elements"},
      {"[]", "invalid length 0, expected struct EditState with 41 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<session::EditState>(c.json), c.message) << c.json;

  // The array form: 41 values read, 42 refused.
  json::Value obj = json::to_value(d);
  json::Value arr = json::Value::array();
  // The text form keeps the record's own order, whereas the keys of `obj` are sorted. The order is
  // therefore taken from the parsed text and the values from `obj`.
  const std::string ordered = json::to_text(d);
  auto order = json::parse_text(ordered).value();
  for (const auto& m : order.root().members()) arr.push_back(obj[std::string(m.key())]);
  EXPECT_EQ(read_ok<session::EditState>(json::dump(arr)), d);
  // Too many elements is an error of its own, so an array cannot carry extra data the way an
  // object can carry unknown keys.
  arr.push_back(1);
  EXPECT_EQ(value_error<session::EditState>(json::dump(arr)),
            "invalid length 42, expected fewer elements in array");
}

TEST(EditStateJson, ZoomAndValueForms) {
  // Reading does not judge whether a zoom makes sense, so samples_per_px 0 passes. The presets
  // must number exactly five, and the short list is reported even though an unknown key follows
  // it.
  const Case cases[] = {
      {R"({"samples_per_px": 0, "scroll": 0, "waveform_zoom": 2, "presets": [1, 2, 3, 4, 5]})", "ok"},
      {R"({"samples_per_px": 1, "scroll": 0, "waveform_zoom": 2, "presets": [1, 2, 3, 4], "x": 1})",
       "invalid length 4, expected an array of length 5"},
      {R"({"samples_per_px": 1, "scroll": 0, "waveform_zoom": 2})", "missing field `presets`"},
      {R"({"samples_per_px": 1, "scroll": 12.5, "waveform_zoom": 2, "presets": [1, 2, 3, 4, 5]})",
       "invalid type: floating point `12.5`, expected i64"},
      {R"({"samples_per_px": null, "scroll": 1, "waveform_zoom": 2, "presets": [1, 2, 3, 4, 5]})",
       "invalid type: null, expected f64"},
      {R"([1024, 0, 1.0])", "invalid length 3, expected struct ZoomState with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<session::ZoomState>(c.json), c.message) << c.json;
  // Whole numbers are accepted for the floating-point fields in the array form too.
  EXPECT_EQ(read_ok<session::ZoomState>(R"([1024, 0, 1, [1, 2, 3, 4, 5]])").samples_per_px, 1024.0);

  // As JSON values: variant names, sorted keys, a non-finite zoom as null.
  session::EditState e;
  // JSON has no way to write infinity, so the value becomes null.
  e.zoom.samples_per_px = std::numeric_limits<double>::infinity();
  const json::Value v = json::to_value(e);
  // Every field is written, including those that a read allows to be absent.
  EXPECT_EQ(v.size(), 41u);
  EXPECT_EQ(v["tool"], "Smart");
  EXPECT_EQ(v["edit_mode"], "Slip");
  EXPECT_TRUE(v["zoom"]["samples_per_px"].is_null());
  // Sorted keys put this one first, although tool comes first in the record's own order.
  EXPECT_EQ(v.begin().key(), "automation_follows_edit");
  EXPECT_EQ(json::to_value(session::BitDepthSetting::Float32), "Float32");
  EXPECT_EQ(json::to_value(markers::MarkerKind::None), "None");
  EXPECT_EQ(json::to_value(track::TrackHeight::Fit), "Fit");
  EXPECT_EQ(read_ok<track::TrackHeight>(R"({"Medium": null})"), track::TrackHeight::Medium);
  // The object form of a variant without data must carry null. Any other value is refused, even
  // though the name is known.
  EXPECT_EQ(value_error<track::TrackHeight>(R"({"Medium": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error<session::BitDepthSetting>(R"("int16")"),
            "unknown variant `int16`, expected one of `Int16`, `Int24`, `Float32`");
}
