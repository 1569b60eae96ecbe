/*
 * Reports a session as JSON values and as a tab-separated text listing, reading the engine through
 * a const reference. The JSON is built in layers: the session report calls the track report for
 * each track, which in turn calls the clip report for each clip, so an entry looks the same at
 * whatever level it is asked for. Lookups by id reuse those builders and add detail. Members
 * assembles the objects and expects its keys in ascending order, which explains the order of the
 * calls throughout.
 */
#include <halvorin/engine/inspect.hpp>

#include <halvorin/engine/engine.hpp>

#include <halvorin/json/codec.hpp>
#include <halvorin/model/auto_param.hpp>
#include <halvorin/time/format.hpp>
#include <halvorin/time/timecode.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace halvorin::engine::inspect {

namespace {

using json::Value;
using model::clip::Clip;
using model::track::Track;

// The members of an object, given in ascending key order as the reports list them: each goes in at the
// end of the map after one comparison, with no search (one given out of order still lands in its place).
// Members are moved in, never copied from a list.
class Members {
 public:
  // Returns itself so that calls chain, as in Members()("id", 1)("name", "x").take(). emplace_hint
  // does not overwrite: a key given twice keeps its first value.
  Members& operator()(std::string_view key, Value v) {
    auto& map = value_.get_ref<Value::object_t&>();
    map.emplace_hint(map.end(), key, std::move(v));
    return *this;
  }
  // Moves the object out, so this must be the last call on a builder.
  Value take() { return std::move(value_); }

 private:
  Value value_ = Value::object();
};

// 32-bit floats widen exactly; a value that is not finite is written as null.
Value number(double v) {
  return std::isfinite(v) ? Value(v) : Value(nullptr);
}
// The double shows the float's exact value, so 0.1f is reported as about 0.100000001490116 and not
// as 0.1.
Value number(float v) {
  return number(static_cast<double>(v));
}

std::string_view height_label(model::track::TrackHeight h) {
  // The enum's numeric value is the index, so the labels must stay in the order of the
  // enumerators: value 2 gives "small".
  static constexpr std::array<std::string_view, 8> labels{"micro", "mini",  "small",   "medium",
                                                          "large", "jumbo", "extreme", "fit to window"};
  return labels[static_cast<std::size_t>(h)];
}

// Takes samples and reads the rate, tempo and timecode settings from the session, so the same
// position can give another text in another session.
std::string min_secs(const model::session::Session& s, std::int64_t pos) {
  return time::format_position(pos, time::TimeFormat::MinSecs, s.sample_rate, s.tempo, s.frame_rate,
                               s.timecode_start);
}

// Unwraps typed ids to their plain values, in list order. An empty list gives an empty array, not
// null.
template <class T>
Value ids(const std::vector<T>& list) {
  Value out = Value::array();
  for (const auto& id : list) out.push_back(id.get());
  return out;
}

// `points` changes type with `detailed`: a lane of three points gives the number 3 in the short
// form and an array of three objects in the detailed one. Lanes without points are left out of
// both.
Value automation(const Track& t, bool detailed) {
  Value out = Value::array();
  for (const auto& lane : t.automation) {
    if (lane.points.empty()) continue;
    Value points;
    if (detailed) {
      points = Value::array();
      for (const auto& p : lane.points) points.push_back(json::to_value(p));
    } else {
      points = lane.points.size();
    }
    out.push_back(Members()("param", lane.param.label())("points", std::move(points)).take());
  }
  return out;
}

// Empty slots are skipped, but `slot` keeps the real index: plug-ins in slots 0 and 2 give two
// entries with slots 0 and 2, so an entry's place in the array is not its slot.
Value inserts(const Track& t, bool detailed) {
  Value out = Value::array();
  const auto& slots = t.mixer.inserts;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    const auto& ins = *slots[i];
    // Null means the parameters were not asked for; a detailed report of a plug-in without any
    // gives an empty object instead.
    Value params(nullptr);
    if (detailed) {
      params = Value::object();
      for (const auto& [name, v] : ins.params) params[name] = number(v);
    }
    out.push_back(
        Members()("bypass", ins.bypass)("params", std::move(params))("plugin", ins.plugin)("slot", i).take());
  }
  return out;
}

// Empty slots are skipped and `slot` keeps the index, as for inserts. `surround` is present on
// every send, null where the send has no surround settings.
Value sends(const Track& t) {
  Value out = Value::array();
  const auto& slots = t.mixer.sends;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    const auto& s = *slots[i];
    out.push_back(Members()("level_db", number(s.level_db))("mute", s.mute)("pan", number(s.pan))(
                      "pre_fader", s.pre_fader)("slot", i)(
                      "surround", s.surround ? json::to_value(*s.surround) : Value(nullptr))(
                      "target", json::to_value(s.target))
                      .take());
  }
  return out;
}

}  // namespace

// The key set depends on the clip: `gain_envelope` appears only when there are points, and the
// source keys only for the matching content. Readers must test for these keys instead of expecting
// null.
Value clip_json(const model::session::Session& session, const Clip& c) {
  Members out;
  out("end", c.end());
  out("fade_in", c.fade_in.len);
  out("fade_out", c.fade_out.len);
  out("gain_db", number(c.gain_db));
  if (!c.gain_env.empty()) {
    Value env = Value::array();
    // Each envelope point becomes a pair of offset and gain in dB, with null for a gain that is
    // not finite.
    for (const auto& [offset, db] : c.gain_env) env.push_back(Value::array({offset, number(db)}));
    out("gain_envelope", std::move(env));
  }
  out("id", c.id.get());
  out("length", c.length);
  // One flag stands for both locks, so the report does not tell an edit lock from a time lock.
  out("locked", c.edit_locked || c.time_locked);
  out("muted", c.muted);
  out("name", c.name);
  if (const auto* a = c.content.audio()) {
    out("offset", a->offset);
    out("source", a->source.get());
  } else if (const auto* m = c.content.midi()) {
    // Only the count goes here, which keeps session and track reports short; the lookup by id adds
    // the notes themselves.
    out("notes", m->sequence->notes.size());
  } else if (const auto* v = c.content.video()) {
    out("offset", v->offset);
    // `video` sorts after `start`, so it is given early here; the map still puts the two start
    // keys before it.
    out("video", v->source.get());
  }
  out("start", c.start);
  out("start_time", min_secs(session, c.start));
  return out.take();
}

// `detailed` reaches only the automation and the inserts; clips are reported the same way in
// either form. Absent values follow two rules: `comments` and `instrument` are left out, while
// `playlist` and `surround` are written as null.
Value track_json(const Engine& engine, const Track& t, bool detailed) {
  const auto& session = engine.session();
  const auto& m = t.mixer;
  Members out;
  out("automation", automation(t, detailed));
  out("automation_mode", std::string(model::automation::label(m.automation_mode)));
  Value clips = Value::array();
  for (const auto& c : t.clips()) clips.push_back(clip_json(session, c));
  out("clips", std::move(clips));
  if (!t.comments.empty()) out("comments", t.comments);
  out("format", std::string(t.format.label()));
  out("height", std::string(height_label(t.height)));
  out("hidden", t.hidden);
  out("id", t.id.get());
  out("inactive", t.inactive);
  out("input", json::to_value(m.input));
  out("inserts", inserts(t, detailed));
  if (t.instrument) out("instrument", t.instrument->plugin);
  out("kind", std::string(model::track::id(t.kind)));
  out("mute", m.mute);
  out("name", t.name);
  out("output", json::to_value(m.output));
  Value pan = Value::array();
  for (float p : m.pan) pan.push_back(number(p));
  out("pan", std::move(pan));
  // A track may have no active playlist, so the pointer is tested before its name is read.
  const auto* active = t.active();
  out("playlist", active ? Value(active->name) : Value(nullptr));
  out("playlists", t.playlists.size());
  out("record_arm", m.record_arm);
  out("sends", sends(t));
  out("solo", m.solo);
  out("surround", m.surround ? json::to_value(*m.surround) : Value(nullptr));
  out("view", t.view);
  out("volume_db", number(m.volume_db));
  return out.take();
}

// `detailed` is only passed on to the tracks; the session's own members do not change with it.
Value session(const Engine& engine, bool detailed) {
  const auto& s = engine.session();
  const auto& e = s.edit;
  Members out;
  out("bit_depth", json::to_value(s.bit_depth));

  Value busses = Value::array();
  for (const auto& b : s.busses)
    busses.push_back(
        Members()("format", std::string(b.format.label()))("id", b.id.get())("name", b.name).take());
  out("busses", std::move(busses));
  // is_dirty() may compare the whole session with the saved one, but it keeps the answer for the
  // current revision, so repeated reports without an edit stay cheap.
  out("dirty", engine.is_dirty());
  out("edit_mode", json::to_value(e.edit_mode));
  out("frame_rate", std::string(time::frame_rate_info(s.frame_rate).label));
  out("grid", e.grid.label());

  Value groups = Value::array();
  for (const auto& g : s.groups)
    groups.push_back(Members()("active", g.active)("id", g.id.get())("letter", g.letter)(
                         "members", g.members)("name", g.name)
                         .take());
  out("groups", std::move(groups));
  out("length_samples", s.content_end());
  out("main_format", std::string(s.main_format().label()));

  Value markers = Value::array();
  for (const auto& m : s.markers)
    markers.push_back(Members()("end", m.end)("id", m.id.get())("kind", json::to_value(m.kind))(
                          "name", m.name)("number", m.number)("start", m.start)
                          .take());
  out("markers", std::move(markers));

  Value meter = Value::array();
  for (const auto& m : s.tempo.meters) meter.push_back(json::to_value(m));
  out("meter", std::move(meter));
  out("name", s.name);
  out("nudge", e.nudge.label());
  out("path", engine.path() ? Value(engine.path()->string()) : Value(nullptr));
  // The back of the stack is the newest step, the one the next redo would apply. back() on an
  // empty stack is undefined, hence the test first; `undo` below works the same way.
  out("redo", engine.redo_stack().empty() ? Value(nullptr) : Value(engine.redo_stack().back().label));
  out("sample_rate", s.sample_rate);
  out("selection", Members()("clips", ids(e.selected_clips))("end", e.selection.end)(
                       "start", e.selection.start)("tracks", ids(e.selected_tracks))
                       .take());

  Value sources = Value::array();
  // `loaded` tells whether the session's pool holds an entry for the source's id; a source that is
  // not in the pool is still listed.
  for (const auto& src : s.sources)
    sources.push_back(Members()("channels", src.channels)("frames", src.frames)("id", src.id.get())(
                          "loaded", s.pool.contains(src.id))("name", src.name)("path", src.path)
                          .take());
  out("sources", std::move(sources));

  Value tempo = Value::array();
  for (const auto& t : s.tempo.tempos) tempo.push_back(json::to_value(t));
  out("tempo", std::move(tempo));
  out("tool", json::to_value(e.tool));

  Value tracks = Value::array();
  for (const auto& t : s.tracks) tracks.push_back(track_json(engine, *t, detailed));
  out("tracks", std::move(tracks));
  out("transport", json::to_value(engine.transport()));
  out("undo", engine.undo_stack().empty() ? Value(nullptr) : Value(engine.undo_stack().back().label));
  out("zoom", Members()("samples_per_px", number(e.zoom.samples_per_px))("scroll", e.zoom.scroll).take());
  return out.take();
}

// Searches the tracks in order and reports the match in detailed form. An unknown id gives
// nullopt, which leaves the choice of error to the caller.
std::optional<Value> track(const Engine& engine, model::TrackId id) {
  for (const auto& t : engine.session().tracks)
    if (t->id == id) return track_json(engine, *t, true);
  return std::nullopt;
}

// Walks every track's clips until the id matches, since a clip does not name its track. The match
// gets two members the nested reports do without: `track`, and for MIDI the full `note_list`
// beside the count in `notes`.
std::optional<Value> clip(const Engine& engine, model::ClipId id) {
  const auto& s = engine.session();
  for (const auto& t : s.tracks) {
    for (const auto& c : t->clips()) {
      if (c.id != id) continue;
      Value out = clip_json(s, c);
      out["track"] = t->id.get();
      if (const auto* m = c.content.midi()) {
        Value notes = Value::array();
        for (const auto& n : m->sequence->notes) notes.push_back(json::to_value(n));
        out["note_list"] = std::move(notes);
      }
      return out;
    }
  }
  return std::nullopt;
}

// Writes one line per fact, with tabs between the columns and empty lines between the sections.
// Names and comments go in as they are, so a tab or line break inside one shows up as an extra
// column or line.
std::string session_text(const Engine& engine) {
  const auto& s = engine.session();
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  // The totals stand above the track listing, so they are gathered in a pass of their own before
  // any line is written.
  std::size_t audio_tracks = 0;
  std::size_t clips = 0;
  for (const auto& t : s.tracks) {
    if (t->kind == model::track::TrackKind::Audio) ++audio_tracks;
    clips += t->clips().size();
  }
  line(fmt::format("SESSION NAME:\t{}", s.name));
  line(fmt::format("SAMPLE RATE:\t{}", s.sample_rate));
  // The enum's own name table gives plain text here, where to_value would give a JSON value.
  line(fmt::format(
      "BIT DEPTH:\t{}",
      json::EnumNames<model::session::BitDepthSetting>::names[static_cast<std::size_t>(s.bit_depth)]));
  line(fmt::format("TIMECODE FORMAT:\t{}", time::frame_rate_info(s.frame_rate).label));
  line(fmt::format("# OF AUDIO TRACKS:\t{}", audio_tracks));
  line(fmt::format("# OF AUDIO CLIPS:\t{}", clips));
  line(fmt::format("# OF AUDIO FILES:\t{}", s.sources.size()));
  line("");
  line("F I L E S  I N  S E S S I O N");
  line("Filename\tLocation");
  for (const auto& src : s.sources) line(fmt::format("{}\t{}", src.name, src.path));
  line("");
  line("T R A C K  L I S T I N G");
  for (const auto& t : s.tracks) {
    line(fmt::format("TRACK NAME:\t{}", t->name));
    line(fmt::format("COMMENTS:\t{}", t->comments));
    // The words add up: an inactive, muted and soloed track reads "Inactive Muted Solo", and a
    // track with none of these gets an empty state.
    std::string state;
    if (t->inactive) state += "Inactive ";
    if (t->mixer.mute) state += "Muted ";
    if (t->mixer.solo) state += "Solo";
    line(fmt::format("STATE:\t{}", state));
    line("CHANNEL\tEVENT\tCLIP NAME\tSTART TIME\tEND TIME\tDURATION\tSTATE");
    // Numbering restarts for each track, and the increment comes before the use, so the first clip
    // is event 1.
    std::size_t event = 0;
    for (const auto& c : t->clips())
      line(fmt::format("1\t{}\t{}\t{}\t{}\t{}\t{}", ++event, c.name, min_secs(s, c.start),
                       min_secs(s, c.end()), min_secs(s, c.length), c.muted ? "Muted" : "Unmuted"));
    line("");
  }
  line("M A R K E R S  L I S T I N G");
  line("#\tLOCATION\tNAME");
  for (const auto& m : s.markers) line(fmt::format("{}\t{}\t{}", m.number, min_secs(s, m.start), m.name));
  return out;
}

}  // namespace halvorin::engine::inspect
