#pragma once
// Small fixtures shared by the engine tests: sessions with tracks and clips, running commands, and rows
// that exist only in tests.

#include <halvorin/engine/engine.hpp>

#include <halvorin/model/session.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvorin::engine::testing {

using model::ClipId;
using model::TrackId;
using model::clip::Clip;
using model::mixer::ChannelFormat;
using model::session::Session;
using model::track::TrackKind;

inline TrackId add_track(Session& s, std::string name, TrackKind kind = TrackKind::Audio) {
  return s.add_track(kind, ChannelFormat(ChannelFormat::Kind::Stereo), std::move(name));
}

// An audio clip on the track's active playlist, kept in (start, id) order.
inline ClipId add_clip(Session& s, TrackId track, std::string name, std::int64_t start, std::int64_t length) {
  const auto id = s.new_clip_id();
  auto* t = s.track_mut(track);
  auto& pl = *t->active_mut();
  pl.clips.mut().push_back(Clip::audio(id, std::move(name), model::SourceId{0}, 0, start, length));
  pl.sort();
  return id;
}

// A MIDI clip holding `notes` (sorted) on the track's active playlist, kept in (start, id) order.
inline ClipId add_midi_clip(Session& s, TrackId track, std::int64_t start, std::int64_t length,
                            std::vector<midi::Note> notes) {
  const auto id = s.new_clip_id();
  midi::Sequence seq;
  seq.notes = std::move(notes);
  seq.sort();
  auto& pl = *s.track_mut(track)->active_mut();
  pl.clips.mut().push_back(Clip::midi(id, "m", start, length, std::move(seq)));
  pl.sort();
  return id;
}

// An engine on an empty session whose edit selection is [start, end).
inline Engine with_selection(std::int64_t start, std::int64_t end) {
  Session s;
  s.edit.selection = {start, end};
  return Engine(std::move(s));
}

// A send slot feeding `target`, every other setting at its default.
inline model::mixer::SendSlot send_to(model::mixer::Route target) {
  model::mixer::SendSlot slot;
  slot.target = std::move(target);
  return slot;
}

// The clip with the id on the first active playlist holding it, or null.
inline const Clip* find(const Engine& e, ClipId id) {
  auto found = e.session().find_clip(id);
  return found ? found->second : nullptr;
}

// The notes of a MIDI clip that must exist.
inline const std::vector<midi::Note>& notes_of(const Engine& e, ClipId id) {
  return e.session().find_clip(id)->second->content.midi()->sequence->notes;
}

// ---- running commands ---------------------------------------------------------------------------------
// Parameters are JSON text (R"({"count": 2})") or a value ({{"count", 2}}); none means {}.

// Clip ids as the JSON array the clip commands take.
inline json::Value ids(std::initializer_list<ClipId> list) {
  json::Value out = json::Value::array();
  for (auto id : list) out.push_back(id.get());
  return out;
}

inline json::Value parse(std::string_view text) {
  return json::Value::parse(text);
}

// Text is parsed as JSON; anything else is taken as a value.
template <class P>
json::Value params_value(const P& params) {
  if constexpr (!std::is_same_v<P, json::Value> && std::is_constructible_v<std::string_view, const P&>)
    return parse(std::string_view(params));
  else
    return json::Value(params);
}

// The command's result; a failure fails the test and gives null.
template <class P = json::Value>
json::Value run(Engine& e, std::string_view id, const P& params) {
  const auto value = params_value(params);
  auto r = e.execute(id, value);
  EXPECT_TRUE(r.has_value()) << id << " " << value.dump() << ": " << (r ? "" : r.error().text());
  return r ? *r : json::Value();
}
inline json::Value run(Engine& e, std::string_view id) {
  return run(e, id, json::Value::object());
}

// The command's error text, or "(succeeded)".
template <class P = json::Value>
std::string error_text(Engine& e, std::string_view id, const P& params) {
  auto r = e.execute(id, params_value(params));
  return r ? std::string("(succeeded)") : r.error().text();
}
inline std::string error_text(Engine& e, std::string_view id) {
  return error_text(e, id, json::Value::object());
}

// Runs a command that must fail and leave the session as it was; returns the error text.
template <class P = json::Value>
std::string fail(Engine& e, std::string_view id, const P& params) {
  const auto before = e.snapshot();
  const auto value = params_value(params);
  auto r = e.execute(id, value);
  EXPECT_FALSE(r.has_value()) << id << " " << value.dump();
  EXPECT_EQ(*e.snapshot(), *before) << "a failed command must leave the session as it was";
  return r ? std::string() : r.error().text();
}

inline cmd::CommandSpec test_row(std::string_view id, cmd::Handler run, bool undoable = true,
                                 bool view_only = false, cmd::Guard guard = nullptr) {
  return cmd::CommandSpec{.shortcut = std::nullopt,
                          .id = id,
                          .label = id,
                          .menu = {},
                          .params = "",
                          .enabled = guard,
                          .run = run,
                          .journaled = undoable,
                          .undoable = undoable,
                          .view_only = view_only};
}

}  // namespace halvorin::engine::testing
