// Track groups, folder tracks and the track order.

#include "cmd/track/handlers.hpp"

#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/marker.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace halvorin::engine::cmd::track {

namespace {

using model::GroupId;
using model::mixer::ChannelFormat;
using model::mixer::Route;

// "group" as an id, or as a name or letter (both tried for each group before the next).
Read<GroupId> find_group(const Session& s, const Value& params, std::string_view id) {
  if (const auto* it = raw_param(params, "group")) {
    // A value that reads as an index is matched against ids only. When no id equals it, the names
    // are not tried and the call ends in the error below.
    if (auto number = index_value(*it)) {
      for (const auto& g : s.groups)
        if (g.id.get() == *number) return g.id;
    } else if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      // The first group that fits by either field wins, in session order. With a first group named
      // "b" and a second one lettered "b", the text "b" gives the first.
      for (const auto& g : s.groups)
        if (g.name == text || g.letter == text) return g.id;
    }
  }
  // A missing key, a value of another type and a group that does not exist all end here with the
  // same message.
  return std::unexpected(bad(id, "unknown `group`"));
}

}  // namespace

// Builds the whole group in a local value and adds it to the session as the last step. The track
// list is resolved before the mutable session is asked for, so a bad list returns without using up
// an id.
CmdResult group(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.group";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  std::optional<std::string> name;
  if (auto text = str_param(params, "name")) name = std::string(*text);
  const bool edit = bool_or(params, "edit", true);
  const bool mix = bool_or(params, "mix", true);

  Session& s = engine.session_mut();
  model::markers::Group g;
  g.id = GroupId{s.alloc()};
  // The lowest free letter is taken: with a and c in use the new group gets b. When all 26 are in
  // use the loop finds nothing and z stays, so letters need not be unique; the id is what
  // identifies a group.
  char chosen = 'z';
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string letter(1, c);
    if (std::none_of(s.groups.begin(), s.groups.end(), [&](const auto& x) { return x.letter == letter; })) {
      chosen = c;
      break;
    }
  }
  g.letter = std::string(1, chosen);
  // The default number is the count of groups before this one is added, plus one, so with two
  // groups present it is "Group 3". It is not tied to the id or the letter.
  g.name = name ? *name : fmt::format("Group {}", s.groups.size() + 1);
  g.color = s.next_track_color();
  for (auto t : *list) g.members.push_back(t.get());
  g.edit = edit;
  g.mix = mix;
  g.active = true;
  g.attributes = {"volume", "mute", "solo", "record"};
  // The id is copied out first because g is moved into the list on the next line.
  const auto made = g.id;
  s.groups.push_back(std::move(g));
  return Value{{"group", made.get()}};
}

// The lookup turns an id, name or letter into one id, and the erase goes by that id alone, so
// another group with the same name or letter stays. An unknown group is an error, not an empty
// success.
CmdResult delete_group(Engine& engine, const Value& params) {
  auto found = find_group(engine.session(), params, "track.ungroup");
  if (!found) return std::unexpected(found.error());
  Session& s = engine.session_mut();
  std::erase_if(s.groups, [&](const auto& g) { return g.id == *found; });
  return Value::object();
}

CmdResult toggle_group(Engine& engine, const Value& params) {
  auto found = find_group(engine.session(), params, "track.group_toggle");
  if (!found) return std::unexpected(found.error());
  Session& s = engine.session_mut();
  for (auto& g : s.groups)
    if (g.id == *found) {
      g.active = !g.active;
      return Value{{"active", g.active}};
    }
  // find_group took the id from the engine's own groups, so the loop normally returns first. This
  // answer covers the case of no match.
  return Value{{"active", false}};
}

CmdResult move_to_folder(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.move_to_new_folder";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  std::string name = "Folder";
  if (auto text = str_param(params, "name")) name = std::string(*text);

  Session& s = engine.session_mut();
  // Starts one past the last track, so the folder goes to the end when none of the listed tracks
  // has an index. Otherwise it becomes the index of the topmost listed track.
  std::size_t top = s.tracks.size();
  for (auto t : *list)
    if (auto at = s.track_index(t)) top = std::min(top, *at);
  const TrackId folder = s.add_track(TrackKind::Folder, ChannelFormat(ChannelFormat::Kind::Stereo), name);
  // The folder is taken from wherever add_track put it and set in front of the topmost member.
  // With A B C D E and the members C and D, top is 2 and the order becomes A B Folder C D E.
  const auto at = *s.track_index(folder);
  auto moved = std::move(s.tracks[at]);
  s.tracks.erase(s.tracks.begin() + static_cast<std::ptrdiff_t>(at));
  // Measured after the erase, so the insert position cannot lie past the end of the shortened
  // list.
  top = std::min(top, s.tracks.size());
  s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(top), std::move(moved));

  Track* f = s.track_mut(folder);
  const auto bus = s.add_bus(fmt::format("{} Bus", f->name), ChannelFormat(ChannelFormat::Kind::Stereo));
  // The folder is looked up again by id, so no track pointer is carried across add_bus, which
  // changes the session.
  s.track_mut(folder)->mixer.input = Route::bus(bus);
  for (auto t : *list) {
    Track* member = s.track_mut(t);
    if (!member) continue;
    // Membership is only this field: members keep their places in the track order, even when they
    // are not next to each other.
    member->folder = folder;
    // Only tracks that fed the main output are sent through the folder's bus. A member already
    // routed elsewhere, such as to another bus, keeps that output.
    if (member->mixer.output.is_main()) member->mixer.output = Route::bus(bus);
  }
  return Value{{"bus", bus.get()}, {"folder", folder.get()}};
}

CmdResult folder_toggle(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.folder_toggle";
  auto t = required_track(engine, id, params);
  if (!t) return std::unexpected(t.error());
  const auto open = bool_param(params, "open");
  Session& s = engine.session_mut();
  Track* track = s.track_mut(*t);
  if (!track) return std::unexpected(bad(id, "no track"));
  // An explicit `open` sets the state, so repeating the call changes nothing; without it each call
  // flips the state.
  track->folder_open = open ? *open : !track->folder_open;
  return Value{{"open", track->folder_open}};
}

CmdResult move_track(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.move";
  auto t = required_track(engine, id, params);
  if (!t) return std::unexpected(t.error());
  const std::int64_t to = i64_or(params, "to", 0);
  Session& s = engine.session_mut();
  const auto at = s.track_index(*t);
  // A track that has no place in the order is left alone, and the call still succeeds.
  if (!at) return Value::object();
  auto moved = std::move(s.tracks[*at]);
  s.tracks.erase(s.tracks.begin() + static_cast<std::ptrdiff_t>(*at));
  const auto last = static_cast<std::int64_t>(s.tracks.size());
  // `to` is an index in the list with the track already taken out, which is also its final index.
  // Moving A to 2 in A B C D gives B C A D. The clamp runs on signed numbers before the cast, so
  // -5 becomes 0 and 99 becomes the end; a missing `to` means the top.
  const auto dest = static_cast<std::size_t>(std::clamp<std::int64_t>(to, 0, last));
  s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(dest), std::move(moved));
  return Value::object();
}

}  // namespace halvorin::engine::cmd::track
