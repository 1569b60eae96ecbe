#pragma once
// A clip's effect chain as the session keeps it: numeric settings under "clip_fx.{clip}.{name}" and the
// bypass switch "clip_fx.bypass.{clip}". The settings are keyed by clip id, so whatever makes a clip from
// another one (a piece of a cut, a copy, a paste, a duplicate) hands them on under the new id here.

#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <string>
#include <utility>
#include <vector>

namespace halvorin::engine {

struct ClipEffects {
  std::vector<std::pair<std::string, double>> values;  // setting names after the clip's prefix, in key order
  bool bypass = false;

  bool empty() const { return values.empty() && !bypass; }
  bool operator==(const ClipEffects&) const = default;
};

// The clip's settings and switch; empty when it has none.
ClipEffects clip_effects(const model::session::Session& session, model::ClipId clip);
// Gives the clip exactly these settings and switch, dropping any it had.
void set_clip_effects(model::session::Session& session, model::ClipId clip, const ClipEffects& effects);
// Gives `to` the settings and switch of `from` (none when `from` has none).
void copy_clip_effects(model::session::Session& session, model::ClipId from, model::ClipId to);
// Whether any clip of the session has settings or a switch; lets the edits skip the look-ups.
bool any_clip_effects(const model::session::Session& session);

}  // namespace halvorin::engine
