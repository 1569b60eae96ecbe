// Where tracks take their signal from and send it to: inputs and outputs, VCA assignment, object or bed
// routing, aux inputs turned into routing folders; also the elastic setting and committing tracks into new
// audio tracks.

#include "cmd/track/handlers.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/io/clip_render.hpp>

#include <halvorin/base/text.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/model/channel_format.hpp>

#include <fmt/format.h>

#include <limits>

namespace halvorin::engine::cmd::track {

namespace {

using model::mixer::ChannelFormat;
using model::mixer::Route;

// Shared body of input and output. The text is turned into one route, which is then set on each
// track of the list, so all of them share the same bus or hardware path.
CmdResult route(Engine& engine, const Value& params, bool input) {
  constexpr std::string_view id = "track.route";
  const std::string_view key = input ? "input" : "output";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  auto text = str_param(params, key);
  if (!text) return std::unexpected(bad(id, fmt::format("`{}` required", key)));
  const bool create_bus = bool_or(params, "create_bus", true);
  const std::string given(*text);
  // The lower-case copy serves only to recognise the fixed words and the "in " prefix. Buses are
  // looked up and named with the spelling as given.
  const std::string lower = base::to_ascii_lower(given);

  Session& s = engine.session_mut();
  Route r;
  // The order of the cases decides what a text means. The fixed words come first, so a bus called
  // "Main" cannot be reached by name here; an empty text means no route.
  if (lower.empty() || lower == "none" || lower == "no input" || lower == "no output") {
    r = Route::none();
  } else if (lower == "main" || lower == "master" || lower == "out 1-2") {
    r = Route::main();
  } else if (const auto* bus = s.bus_by_name(given)) {
    r = Route::bus(bus->id);
  } else if (create_bus && !lower.starts_with("in ")) {
    const Track* first = s.track(list->front());
    // The bus gets the width of the first listed track if that is an aux, and is stereo otherwise;
    // later tracks in the list have no say.
    const ChannelFormat format =
        first && first->kind == TrackKind::Aux ? first->format : ChannelFormat(ChannelFormat::Kind::Stereo);
    r = Route::bus(s.add_bus(given, format));
  } else {
    r = Route::hardware(given);
  }
  // The conditional yields the field itself, not a copy, so the assignment writes to whichever
  // side was asked for.
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) (input ? track->mixer.input : track->mixer.output) = r;
  return Value{{std::string(key), json::to_value(r)}};
}

}  // namespace

CmdResult input(Engine& engine, const Value& params) {
  return route(engine, params, true);
}
CmdResult output(Engine& engine, const Value& params) {
  return route(engine, params, false);
}

// There are two layers here: the outer result holds a lookup error, and the optional inside it is
// empty when no master was named.
CmdResult vca(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.vca";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  auto master = track_param(engine, id, params, "vca");
  if (!master) return std::unexpected(master.error());
  if (*master) {
    // The kind is checked before any track is changed, so naming an ordinary track as master
    // leaves all assignments as they were.
    const Track* t = engine.session().track(**master);
    if (!t || t->kind != TrackKind::Vca) return std::unexpected(bad(id, "`vca` must be a VCA Master track"));
  }
  Session& s = engine.session_mut();
  // An empty master is assigned too, which takes the tracks off their VCA; the answer then holds
  // null.
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) track->mixer.vca = *master;
  return Value{{"vca", *master ? Value((*master)->get()) : Value(nullptr)}};
}

CmdResult elastic(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.elastic", params);
  if (!list) return std::unexpected(list.error());
  std::optional<std::string> algorithm;
  // A missing `algorithm` and the exact word "none" both leave the optional empty, which switches
  // elastic off on the listed tracks.
  if (auto text = str_param(params, "algorithm"); text && *text != "none") algorithm = std::string(*text);
  Session& s = engine.session_mut();
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) track->elastic = algorithm;
  return Value{{"algorithm", algorithm ? Value(*algorithm) : Value(nullptr)}};
}

CmdResult commit(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.commit", params);
  if (!list) return std::unexpected(list.error());
  std::vector<TrackId> made;
  io::PlayedMedia played;
  // Taken before the first commit, so the source tracks can still be read below as they were,
  // whatever the commits do to the session.
  const auto before = engine.snapshot();
  for (auto t : *list) {
    auto one = io::commit_track(engine, t);
    if (!one) return std::unexpected(one.error());
    // An empty result without an error means no track was made, so it appears neither in the
    // answer nor in the played media.
    if (!*one) continue;
    made.push_back(**one);
    // The range runs from 0 to the largest position, so the whole source track counts as played.
    played.add_track(*before->track(t), 0, std::numeric_limits<std::int64_t>::max());
  }
  Value out{{"tracks", ids_value(made)}};
  // Adds to the finished answer, using the media gathered from the committed tracks and the state
  // before the commits.
  played.name_offline(out, engine, *before);
  return out;
}

}  // namespace halvorin::engine::cmd::track

namespace halvorin::engine::cmd::track_more {

using model::session::Session;
using model::track::Track;
using model::track::TrackKind;

CmdResult object(Engine& engine, const Value& params) {
  auto list = tracks_required(engine, "track.object", params);
  if (!list) return std::unexpected(list.error());
  const auto wanted = bool_param(params, "object");
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    // The state is the mere presence of a flag such as "object.7" in the session's edit flags; a
    // track without it is not an object.
    const auto key = fmt::format("object.{}", t.get());
    // Without `object` each track flips on its own, so a mixed selection is swapped and not made
    // uniform.
    const bool state = wanted ? *wanted : !s.edit.flags.contains(key);
    if (state)
      s.edit.flags.insert(key);
    else
      s.edit.flags.erase(key);
    out.push_back(Value{{"object", state}, {"track", t.get()}});
  }
  return Value{{"tracks", out}};
}

CmdResult convert_aux(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.convert_aux_to_folder";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  Session& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *list) {
    Track* aux = s.track_mut(t);
    if (!aux || aux->kind != TrackKind::Aux) continue;
    // The track is changed in place and keeps its id, place and mixer, so whatever refers to it by
    // id still finds it and the bus still feeds it.
    aux->kind = TrackKind::Folder;
    aux->folder_open = true;
    const auto in = aux->mixer.input;
    std::uint64_t members = 0;
    // Only a bus input can have members. Without this test an aux with no input could match tracks
    // with no output, since the two routes might compare equal.
    if (in.is_bus())
      for (auto& other : s.tracks)
        if (other->id != t && other->mixer.output == in) {
          // A track sending to the same bus becomes a member and keeps its output, because that
          // bus already leads into the folder. The aux itself is left out, so it cannot become its
          // own folder.
          other.mut().folder = t;
          ++members;
        }
    out.push_back(Value{{"members", members}, {"track", t.get()}});
  }
  // An aux without feeding tracks is still converted and listed with 0 members; the error means
  // that no listed track was an aux.
  if (out.empty()) return std::unexpected(bad(id, "select one or more aux input tracks"));
  return Value{{"converted", out}};
}

}  // namespace halvorin::engine::cmd::track_more
