// The basic clip table: commands that change clips as whole objects (locks, layering, rating, groups,
// loops, names, clip gain, sync point, colour, stretch, placing an audio file and capture). The short
// handlers live here, the longer ones in properties.cpp, and the clip renders in io/clip_render.cpp.

#include "cmd/clip/handlers.hpp"
#include "cmd/modules.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

namespace halvorin::engine::cmd::clip {

// Returns a copy of the clip, which stays usable after the session changes, unlike the pointer
// find_clip gives.
std::optional<std::pair<TrackId, Clip>> first_match(const Session& session, ClipId id) {
  auto found = session.find_clip(id);
  if (!found) return std::nullopt;
  return std::pair<TrackId, Clip>{found->first, *found->second};
}

namespace {

// Sets or toggles one boolean field of the target clips.
CmdResult flag(Engine& engine, const Value& params, bool Clip::*field) {
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  // Only a field of each clip changes below, so the positions held by the index stay right for the
  // whole loop.
  const more_util::ClipIndex index(session);
  // Without a given value the targets are switched together, not one by one: if one is locked and
  // the other is not, the first call locks both and the next unlocks both. With no targets it
  // stays false and nothing changes.
  bool value = false;
  if (auto given = bool_param(params, "value")) {
    value = *given;
  } else if (!ids.empty()) {
    // Clears only when every target is there and already set; anything missing or unset sets it.
    value = std::ranges::any_of(ids, [&](ClipId id) {
      auto found = index.find(session, id);
      return !found || !(found->second->*field);
    });
  }
  for (auto id : ids)
    if (auto* c = index.find_mut(session, id)) c->*field = value;
  return Value{{"value", value}};
}

// Moves the listed clips to the end (front) or the start (back) of every active playlist's clip list;
// nothing is sorted.
CmdResult layer(Engine& engine, const Value& params, bool front) {
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  std::unordered_set<std::uint64_t> wanted;
  for (auto id : ids) wanted.insert(id.value);
  auto listed = [&](const Clip& c) { return wanted.contains(c.id.value); };
  for (auto& handle : session.tracks) {
    // Tested on the read-only list first, so a track without a listed clip is not taken for
    // change. It also passes over tracks with no clips before active_mut() is dereferenced.
    if (std::ranges::none_of(handle->clips(), listed)) continue;
    auto& list = handle.mut().active_mut()->clips.mut();
    // The partition is stable, so clips keep their order within each part. From A B C D with B and
    // D listed, front gives A C B D and back gives B D A C.
    if (front)
      std::stable_partition(list.begin(), list.end(), [&](const Clip& c) { return !listed(c); });
    else
      std::stable_partition(list.begin(), list.end(), listed);
  }
  return Value::object();
}

// Runs `change` on each target id's first-match clip, after taking the session for change.
template <class F>
std::vector<ClipId> for_each_target(Engine& engine, const Value& params, F change) {
  // `change` may alter fields but must not add, remove or move clips, since the index is built
  // once before the loop. Ids without a clip are skipped, yet they are still in the returned list.
  auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  const more_util::ClipIndex index(session);
  for (auto id : ids)
    if (auto* c = index.find_mut(session, id)) change(*c);
  return ids;
}

CmdResult rating(Engine& engine, const Value& params) {
  // Clamped as a 64-bit number before it is narrowed, so 300 becomes 5 instead of wrapping to 44,
  // and -1 becomes 0.
  const auto r = static_cast<std::uint8_t>(std::clamp<std::int64_t>(i64_or(params, "rating", 0), 0, 5));
  for_each_target(engine, params, [&](Clip& c) { c.rating = r; });
  return Value{{"rating", r}};
}

CmdResult group(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  // Refused before the session is taken for change or an id is allocated, so a failed call leaves
  // nothing behind.
  if (ids.size() < 2) return std::unexpected(bad("clip.group", "select two or more clips"));
  auto& session = engine.session_mut();
  // One new id is shared by all targets and replaces whatever group a clip was in before.
  const auto g = session.alloc();
  const more_util::ClipIndex index(session);
  for (auto id : ids)
    if (auto* c = index.find_mut(session, id)) c->group = g;
  return Value{{"group", g}};
}

// Only the targets leave their group; other members that are not targets keep it.
CmdResult ungroup(Engine& engine, const Value& params) {
  for_each_target(engine, params, [](Clip& c) { c.group.reset(); });
  return Value::object();
}

// Every playlist, active or not.
CmdResult ungroup_all(Engine& engine, const Value&) {
  auto& session = engine.session_mut();
  auto grouped = [](const Clip& c) { return c.group.has_value(); };
  for (auto& handle : session.tracks) {
    // The read-only test is made twice, per track and then per playlist, so mut() is called only
    // on tracks and clip lists that hold a grouped clip.
    const auto& lists = handle->playlists;
    if (std::ranges::none_of(lists, [&](const auto& p) { return std::ranges::any_of(*p.clips, grouped); }))
      continue;
    for (auto& playlist : handle.mut().playlists) {
      if (std::ranges::none_of(*playlist.clips, grouped)) continue;
      for (auto& c : playlist.clips.mut()) c.group.reset();
    }
  }
  return Value::object();
}

CmdResult gain_render(Engine& engine, const Value& params) {
  std::uint64_t rendered = 0;
  const auto ids = clip_ids_param(engine, params);
  io::ClipGainRenderer renderer(engine);
  io::PlayedMedia played;
  // Taken before the first render, and the index is built on it. The medium test and the clips
  // named in the result thus refer to the state at the start of the command, whatever the renders
  // do to the live session.
  const auto before = engine.snapshot();
  const more_util::ClipIndex index(*before);
  for (auto id : ids) {
    // A clip whose medium is not loaded is left as it is (its render would be silence), and named.
    if (const auto found = index.find(*before, id); found && io::medium_not_loaded(*before, *found->second)) {
      played.add_clip(*found->second);
      continue;
    }
    // An error ends the command at once. A false result means nothing was rendered for this clip,
    // so it is neither counted nor added to the played media.
    auto done = renderer.render(id);
    if (!done) return std::unexpected(done.error());
    if (!*done) continue;
    ++rendered;
    // Relies on a rendered id being in the snapshot, as the result of `find` is dereferenced
    // without a check.
    played.add_clip(*index.find(*before, id)->second);
  }
  Value out{{"rendered", rendered}};
  played.name_offline(out, engine, *before);
  return out;
}

// Removes the gain rather than switching it off: both parts that clip_db adds up are cleared, so
// every position of the clip reads 0 dB.
CmdResult gain_bypass(Engine& engine, const Value& params) {
  for_each_target(engine, params, [](Clip& c) {
    c.gain_db = 0.0f;
    c.gain_env.clear();
  });
  return Value::object();
}

CmdResult identify_sync_point(Engine& engine, const Value& params) {
  auto at = position_param(engine, "clip.identify_sync_point", params, "at");
  if (!at) return std::unexpected(at.error());
  // Without a given position the start of the edit selection is used.
  const auto p = at->value_or(engine.session().edit.selection.start);
  for_each_target(engine, params, [&](Clip& c) {
    // Stored as an offset from the clip's start and kept inside the clip: position 1500 on a clip
    // that starts at 1000 with length 400 gives 400, and a position before the clip gives 0. The
    // subtraction saturates, so extreme positions cannot overflow. std::clamp needs its upper
    // bound not to be below the lower, hence the inner maximum for a negative length.
    c.sync_point =
        std::clamp<std::int64_t>(base::sat_sub(p, c.start), 0, std::max<std::int64_t>(c.length, 0));
  });
  return Value::object();
}

// An element of a colour array: an unsigned integer capped at 255, anything else 0.
std::uint8_t color_part(const Value& array, std::size_t i) {
  // A short array is filled up with zeros, so [255] becomes 255, 0, 0.
  if (i >= array.size()) return 0;
  const auto& v = array[i];
  if (v.is_number_unsigned())
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 255));
  // A non-negative number can also be held as a signed integer, which the test above does not
  // match. Negative numbers, fractions and other types end at 0.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint8_t>(std::min<std::int64_t>(v.get<std::int64_t>(), 255));
  return 0;
}

// Anything but an array, a null or missing "color" included, leaves the value empty, and the
// targets then lose their own colour.
CmdResult color(Engine& engine, const Value& params) {
  std::optional<model::Rgb> value;
  if (const auto* given = raw_param(params, "color"); given && given->is_array()) {
    const auto& a = *given;
    value = model::Rgb{color_part(a, 0), color_part(a, 1), color_part(a, 2)};
  }
  for_each_target(engine, params, [&](Clip& c) { c.color = value; });
  return Value::object();
}

// Capture names the target clips in place; nothing else is made.
CmdResult capture(Engine& engine, const Value& params) {
  const std::string name(str_param(params, "name").value_or("Captured"));
  const auto ids = for_each_target(engine, params, [&](Clip& c) { c.name = name; });
  // Counts the target ids as for_each_target returns them, not the clips that were found and
  // named.
  return Value{{"clips", ids.size()}};
}

// Puts the shortcut where table_row expects it and supplies the two closing arguments, which are
// true for every row of this table.
CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, std::string_view params, Guard guard, Handler run) {
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, true);
}

}  // namespace

// Texts longer than a line, kept whole.
// clang-format off
constexpr std::string_view kElasticParams = "{clips?, ratio?: 1.0} — on Zizirud Uzozo tracks (polyphonic/rhythmic/monophonic/x-form) the stretch is rendered pitch-preserving; elsewhere it is varispeed";
// clang-format on

std::vector<CommandSpec> specs() {
  using V = const Value&;
  // The catalog's implemented_by compares a row's menu and label with the parts of a path:
  // {"Clip"} with "Group" stands for "Clip > Group". Changing either text changes the path the row
  // answers to, and the old path then needs an alias. Rows with an empty menu could match only a
  // path of a single part.
  const std::vector<std::string_view> menu{"Clip"};
  return {
      row("clip.edit_lock", "Edit Lock/Unlock", "Cmd+L", menu, "{clips?}", has_selection,
          [](Engine& e, V p) { return flag(e, p, &Clip::edit_locked); }),
      row("clip.time_lock", "Time Lock/Unlock", "Ctrl+Alt+L", menu, "{clips?}", has_selection,
          [](Engine& e, V p) { return flag(e, p, &Clip::time_locked); }),
      row("clip.send_to_back", "Send to Back", "Alt+Shift+B", menu, "{clips?}", has_selection,
          [](Engine& e, V p) { return layer(e, p, false); }),
      row("clip.bring_to_front", "Bring to Front", "Alt+Shift+F", menu, "{clips?}", has_selection,
          [](Engine& e, V p) { return layer(e, p, true); }),
      row("clip.rating", "Rating", "Cmd+Alt+0-5", {"Clip", "Rating"}, "{clips?, rating: 0..5}", has_selection,
          rating),
      row("clip.group", "Group", "Cmd+Alt+G", menu, "{clips?}", has_selection, group),
      row("clip.ungroup", "Ungroup", "Cmd+Alt+U", menu, "{clips?}", has_selection, ungroup),
      row("clip.ungroup_all", "Ungroup All", std::nullopt, menu, "{}", always, ungroup_all),
      row("clip.loop", "Loop...", "Cmd+Alt+L", menu, "{clips?, count?: n, length?: samples}", has_selection,
          loop_clips),
      row("clip.rename", "Rename...", "Cmd+Alt+Shift+R", menu, "{clip?, name}", has_selection, rename),
      row("clip.gain", "Clip Gain", std::nullopt, {}, "{clips?, db | delta_db}", has_selection, gain),
      row("clip.gain_nudge_up", "Nudge Clip Gain Up", "Ctrl+Shift+Up", {}, "{clips?}", has_selection,
          [](Engine& e, V p) { return nudge_gain(e, p, 1.0); }),
      row("clip.gain_nudge_down", "Nudge Clip Gain Down", "Ctrl+Shift+Down", {}, "{clips?}", has_selection,
          [](Engine& e, V p) { return nudge_gain(e, p, -1.0); }),
      row("clip.gain_render", "Render", std::nullopt, {"Clip", "Clip Gain"}, "{clips?}", has_selection,
          gain_render),
      row("clip.gain_bypass", "Bypass", std::nullopt, {"Clip", "Clip Gain"}, "{clips?}", has_selection,
          gain_bypass),
      row("clip.identify_sync_point", "Identify Sync Point", "Cmd+,", menu, "{clip?, at?}", has_selection,
          identify_sync_point),
      row("clip.quantize_to_grid", "Quantize to Grid", "Cmd+0", menu, "{clips?}", has_selection,
          quantize_to_grid),
      row("clip.color", "Clip Color", std::nullopt, {}, "{clips?, color: [r,g,b] | null}", has_selection,
          color),
      row("clip.elastic_properties", "Elastic Properties", "Alt+5", menu, kElasticParams, has_selection,
          elastic),
      row("clip.remove_warp", "Remove Warp", std::nullopt, menu, "{clips?}", has_selection, remove_warp),
      row("clip.place_source", "Place Audio File", std::nullopt, {},
          "{source: id, track?: id|name (default: a new track), at?: position}", always, place_source),
      row("clip.capture", "Capture...", "Cmd+R", menu, "{name?}", has_range, capture),
  };
}

}  // namespace halvorin::engine::cmd::clip
