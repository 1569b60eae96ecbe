// Track presets: one track's channel strip and instrument in a small JSON side file, applied to any
// number of tracks later.

#include "cmd/track/handlers.hpp"

#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

namespace halvorin::engine::cmd::track_more {

namespace {

using model::TrackId;
using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

// Written as "format" by preset_of and compared by load_preset. Changing it would make presets
// already saved unreadable.
constexpr std::string_view kTag = "brackenfel-track-preset";

// Writes the track as a JSON object. load_preset takes back only "format", "mixer" and
// "instrument"; the other fields describe the track the preset came from and are not applied.
Value preset_of(const Track& t) {
  Value doc = Value::object();
  doc["format"] = kTag;
  doc["version"] = 1;
  doc["name"] = t.name;
  doc["kind"] = model::track::id(t.kind);
  doc["width"] = t.format.label();
  doc["color"] = Value::array({t.color[0], t.color[1], t.color[2]});
  doc["mixer"] = json::to_value(t.mixer);
  // A missing instrument is written as null, which load_preset treats the same as a missing key.
  doc["instrument"] = t.instrument ? json::to_value(*t.instrument) : Value(nullptr);
  doc["elastic"] = t.elastic ? Value(*t.elastic) : Value(nullptr);
  doc["comments"] = t.comments;
  return doc;
}

// The preset's mixer on a track: routes, VCA, record switch and (unless the widths agree) pan stay.
void apply(Track& t, const model::mixer::Mixer& preset,
           const std::optional<model::mixer::Insert>& instrument) {
  // Works on a copy because load_preset passes the same preset for each track in its list.
  model::mixer::Mixer m = preset;
  // A VCA and bus routes are held as ids, which mean something only within a session, so the
  // track's own values are put back over the preset's before the mixer is replaced.
  m.vca = t.mixer.vca;
  m.input = t.mixer.input;
  m.output = t.mixer.output;
  m.record_arm = t.mixer.record_arm;
  // A preset with one pan value on a track with two would leave a channel without a position, so
  // the track's pan is kept when the counts differ.
  if (m.pan.size() != t.mixer.pan.size()) m.pan = t.mixer.pan;
  t.mixer = std::move(m);
  // Other kinds of track take the mixer alone, and a preset without an instrument does not remove
  // the one a track has.
  if (t.kind == TrackKind::Instrument && instrument) t.instrument = instrument;
}

}  // namespace

CmdResult save_preset(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.save_preset";
  auto path = str_param(params, "path");
  // Trimming serves only this test, to turn away a path of blanks; the file is written under the
  // path as given.
  if (!path || base::trim(*path).empty()) return std::unexpected(bad(id, "`path` required"));
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  // A preset holds one track, so only the first of the list is saved and the rest are ignored.
  const Track* t = list->empty() ? nullptr : engine.session().track(list->front());
  if (!t) return std::unexpected(bad(id, "no track"));
  const std::string text = json::dump_pretty(preset_of(*t));
  if (auto written = io::write_file(engine, std::string(*path), text); !written)
    return std::unexpected(written.error());
  return Value{{"path", std::string(*path)}, {"track", t->id.get()}};
}

// Reads and checks the whole file before it asks for the mutable session, so a missing, malformed
// or foreign file returns an error with no track changed.
CmdResult load_preset(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.load_preset";
  auto path_param = str_param(params, "path");
  if (!path_param) return std::unexpected(bad(id, "`path` required"));
  const std::string path(*path_param);
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());

  auto text = platform::read_text(path);
  if (!text) return std::unexpected(EngineError::io(fmt::format("{}: {}", path, text.error().message)));
  auto doc = json::parse_text(*text);
  if (!doc) return std::unexpected(EngineError::io(fmt::format("{}: {}", path, doc.error().text())));
  const json::Node& root = doc->root();
  // The root may be any JSON value, such as an array, so its kind is tested before a key is looked
  // up in it.
  const json::Node* format = root.kind() == json::Kind::Object ? root.find("format") : nullptr;
  if (!format || format->kind() != json::Kind::String || format->str() != kTag)
    return std::unexpected(EngineError::io(fmt::format("{}: not a Halvorin track preset", path)));
  // Stands in for a missing "mixer" key, so that json::read decides what an absent mixer means.
  const json::Node none;
  const json::Node* mixer_node = root.find("mixer");
  model::mixer::Mixer mixer;
  if (auto st = json::read(mixer_node ? *mixer_node : none, mixer); !st)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", path, st.error().text())));
  // The numbers come from a file that may have been edited by hand, so they are sanitized before
  // they reach a track.
  mixer.sanitize();
  std::optional<model::mixer::Insert> instrument;
  if (const json::Node* node = root.find("instrument"); node && !node->is_null()) {
    model::mixer::Insert read;
    // An instrument that cannot be read is dropped and the mixer still loads, whereas an
    // unreadable mixer ends the call.
    if (json::read(*node, read)) instrument = std::move(read);
  }

  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    if (Track* track = s.track_mut(t)) apply(*track, mixer, instrument);
    out.push_back(t.get());
  }
  return Value{{"tracks", out}};
}

}  // namespace halvorin::engine::cmd::track_more
