/*
 * Keeps the effect settings of clips in the session's ordered edit values and flags, under keys
 * built from the clip id. A value named x of clip 7 is stored as "clip_fx.7.x", and its bypass is
 * the mere presence of the flag "clip_fx.bypass.7". Because the keys are sorted, one clip's values
 * form a single run that is read or erased from lower_bound onwards.
 */
#include <halvorin/engine/clip_effects.hpp>

#include <fmt/format.h>

#include <string_view>

namespace halvorin::engine {

namespace {

constexpr std::string_view kFamily = "clip_fx.";

// The closing dot keeps the prefix of clip 1 from also matching the keys of clip 12.
std::string prefix(model::ClipId clip) {
  return fmt::format("clip_fx.{}.", clip.value);
}
std::string bypass_flag(model::ClipId clip) {
  return fmt::format("clip_fx.bypass.{}", clip.value);
}

}  // namespace

ClipEffects clip_effects(const model::session::Session& session, model::ClipId clip) {
  ClipEffects out;
  const auto& values = session.edit.values;
  const std::string p = prefix(clip);
  for (auto it = values.lower_bound(p); it != values.end() && it->first.starts_with(p); ++it)
    out.values.emplace_back(it->first.substr(p.size()), it->second);
  out.bypass = session.edit.flags.contains(bypass_flag(clip));
  return out;
}

void set_clip_effects(model::session::Session& session, model::ClipId clip, const ClipEffects& effects) {
  auto& values = session.edit.values;
  const std::string p = prefix(clip);
  // The old run goes first; otherwise names absent from the new effects would survive.
  for (auto it = values.lower_bound(p); it != values.end() && it->first.starts_with(p);)
    it = values.erase(it);
  for (const auto& [name, value] : effects.values) values[p + name] = value;
  if (effects.bypass) {
    session.edit.flags.insert(bypass_flag(clip));
  } else {
    session.edit.flags.erase(bypass_flag(clip));
  }
}

void copy_clip_effects(model::session::Session& session, model::ClipId from, model::ClipId to) {
  // With no effects in the whole session there is nothing to copy or clear. Otherwise a source
  // without effects clears those of the target.
  if (from == to || !any_clip_effects(session)) return;
  set_clip_effects(session, to, clip_effects(session, from));
}

bool any_clip_effects(const model::session::Session& session) {
  const auto starts = [](const std::string& key) { return key.starts_with(kFamily); };
  // If some key has the family prefix, the first key not below the prefix has it too, so one
  // lookup per container is enough.
  const auto v = session.edit.values.lower_bound(std::string(kFamily));
  if (v != session.edit.values.end() && starts(v->first)) return true;
  const auto f = session.edit.flags.lower_bound(std::string(kFamily));
  return f != session.edit.flags.end() && starts(*f);
}

}  // namespace halvorin::engine
