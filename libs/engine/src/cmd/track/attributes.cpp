// Attributes of tracks: switches, name, comments, colour, height, view, and the small Track menu commands.

#include "cmd/track/handlers.hpp"

#include <halvorin/base/text.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/model/auto_param.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace halvorin::engine::cmd::track {

namespace {

using Field = bool Track::*;

// One switch over tracks. The keys of all five rows are read by each of them, so a script may pass any.
CmdResult flag(Engine& engine, const Value& params, std::string_view id, Field field) {
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  std::optional<bool> wanted;
  bool decided = false;
  // The first of these keys that is present decides, even when it is not a boolean. Such a value
  // leaves `wanted` empty, which means toggle, and `value` is then not read: `{"hidden": 1,
  // "value": true}` toggles.
  for (std::string_view key : {"inactive", "hidden", "ticks"}) {
    const auto* it = raw_param(params, key);
    if (!it) continue;
    if (it->is_boolean()) wanted = it->get<bool>();
    decided = true;
    break;
  }
  if (!decided)
    if (auto v = bool_param(params, "value")) wanted = *v;

  Session& s = engine.session_mut();
  bool value = true;
  if (wanted) {
    value = *wanted;
  } else {
    // Without a wanted state the tracks move together: if one of them has the switch off, all go
    // on, and they go off only when all are on. With A on and B off, the first call turns both on
    // and the second turns both off. Ids without a track count as on, so they do not affect the
    // choice.
    value = !std::all_of(list->begin(), list->end(), [&](TrackId t) {
      const Track* track = s.track(t);
      return !track || track->*field;
    });
  }
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) track->*field = value;
  return Value{{"tracks", ids_value(*list)}, {"value", value}};
}

// Views that are accepted by name. `view` tries other texts as an automation parameter.
bool is_fixed_view(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kViews{"waveform", "blocks",    "notes",
                                                          "regions",  "clip_gain", "playlists"};
  return std::find(kViews.begin(), kViews.end(), text) != kViews.end();
}

}  // namespace

// This handler and the next four differ just in the command id used for errors and in the `Track`
// member that `flag` reads and writes.
CmdResult make_inactive(Engine& engine, const Value& params) {
  return flag(engine, params, "track.make_inactive", &Track::inactive);
}
CmdResult hide(Engine& engine, const Value& params) {
  return flag(engine, params, "track.hide", &Track::hidden);
}
CmdResult pin(Engine& engine, const Value& params) {
  return flag(engine, params, "track.pin", &Track::pinned);
}
CmdResult freeze(Engine& engine, const Value& params) {
  return flag(engine, params, "track.freeze", &Track::frozen);
}
CmdResult timebase(Engine& engine, const Value& params) {
  return flag(engine, params, "track.timebase", &Track::ticks_timebase);
}

// Renames one track. Blank names and names held by another track are refused before the session's
// tracks are touched.
CmdResult rename(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.rename";
  auto t = required_track(engine, id, params);
  if (!t) return std::unexpected(t.error());
  std::string name;
  // Trimmed before the empty check, so a name made of spaces is refused like a missing one.
  if (auto text = str_param(params, "name")) name = std::string(base::trim(*text));
  if (name.empty()) return std::unexpected(bad(id, "`name` required"));

  Session& s = engine.session_mut();
  // The track itself is left out of the comparison, so giving it the name it already has succeeds.
  // The match is exact, including case.
  for (const auto& other : s.tracks)
    if (other->id != *t && other->name == name)
      return std::unexpected(bad(id, fmt::format("a track named `{}` already exists", name)));
  if (Track* track = s.track_mut(*t)) {
    // Cut after 64 characters, never inside one.
    std::size_t cut = 0;
    std::size_t chars = 0;
    while (cut < name.size() && chars < 64) {
      // Steps over the first byte of a character, then over its UTF-8 continuation bytes, which
      // have the form 10xxxxxx. An "é" takes two bytes, so `cut` moves by 2 while `chars` grows by
      // 1.
      ++cut;
      while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
      ++chars;
    }
    track->name = name.substr(0, cut);
  }
  return Value{{"name", name}};
}

// Replaces the whole comment text of one track. A missing `comments` parameter leaves `text` empty
// and so clears the old comments.
CmdResult comments(Engine& engine, const Value& params) {
  auto t = required_track(engine, "track.comments", params);
  if (!t) return std::unexpected(t.error());
  std::string text;
  if (auto c = str_param(params, "comments")) text = std::string(*c);
  Session& s = engine.session_mut();
  if (Track* track = s.track_mut(*t)) track->comments = std::move(text);
  return Value::object();
}

// Gives all listed tracks one colour, taken from a palette index or from three components, and
// returns the components that were stored.
CmdResult color(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.color";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  std::optional<model::Rgb> rgb;
  if (const auto* it = raw_param(params, "color")) {
    if (auto index = index_value(*it)) {
      // The index wraps around the palette, so an index equal to the palette size picks the first
      // colour again and no index is out of range.
      rgb = model::session::kTrackPalette[*index % model::session::kTrackPalette.size()];
    } else if (it->is_array() && it->size() == 3) {
      model::Rgb c{};
      for (std::size_t k = 0; k < 3; ++k) {
        auto v = index_value((*it)[k]);
        // Components above 255 are held at 255, and one that is not a valid index becomes 0.
        // `[300, 20, 10]` is stored as 255, 20, 10.
        c[k] = v ? static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 255)) : 0;
      }
      rgb = c;
    }
  }
  if (!rgb) return std::unexpected(bad(id, "`color` must be [r,g,b] or a palette index"));
  Session& s = engine.session_mut();
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) track->color = *rgb;
  return Value{{"color", Value::array({(*rgb)[0], (*rgb)[1], (*rgb)[2]})}};
}

CmdResult height(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.height";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  std::optional<model::track::TrackHeight> h;
  if (auto text = str_param(params, "height")) h = model::track::track_height_from_id(*text);
  // `Fit` is a known height id, but it is refused here just like an unknown text.
  if (!h || *h == model::track::TrackHeight::Fit) return std::unexpected(bad(id, "unknown height"));
  Session& s = engine.session_mut();
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) track->height = *h;
  return Value{{"height", json::to_value(*h)}};
}

// Stores the view as text. It has to be one of the fixed names or something `AutoParam::parse`
// accepts; the check comes before the session is opened for change.
CmdResult view(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.view";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  auto text = str_param(params, "view");
  if (!text) return std::unexpected(bad(id, "`view` required"));
  if (!is_fixed_view(*text) && !model::automation::AutoParam::parse(*text))
    return std::unexpected(bad(id, fmt::format("unknown view `{}`", *text)));
  const std::string chosen(*text);
  Session& s = engine.session_mut();
  for (auto t : *list)
    if (Track* track = s.track_mut(t)) track->view = chosen;
  return Value{{"view", chosen}};
}

// Makes the track the sole selected one and returns its id. No scroll position is stored here.
CmdResult scroll_to(Engine& engine, const Value& params) {
  auto t = required_track(engine, "track.scroll_to", params);
  if (!t) return std::unexpected(t.error());
  Session& s = engine.session_mut();
  s.edit.selected_tracks = {*t};
  return Value{{"track", t->get()}};
}

// Switches input monitoring on for the record-armed tracks of the whole session, whatever is
// selected. Tracks that are not armed keep their monitoring state, and the count includes armed
// tracks that were monitoring already.
CmdResult record_to_input_only(Engine& engine, const Value&) {
  Session& s = engine.session_mut();
  std::uint64_t armed = 0;
  for (auto& t : s.tracks)
    if (t->mixer.record_arm) {
      t.mut().mixer.input_monitor = true;
      ++armed;
    }
  return Value{{"tracks", armed}};
}

// Clip indicators live in the players, not in the session.
CmdResult clear_clip_indicators(Engine&, const Value&) {
  // A fixed answer: the engine and the parameters are not used.
  return Value{{"cleared", true}};
}

CmdResult clear_trim_automation(Engine&, const Value&) {
  return Value::object();
}

}  // namespace halvorin::engine::cmd::track
