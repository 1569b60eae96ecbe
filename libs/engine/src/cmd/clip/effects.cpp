// Clip effects: their settings live in the session's numeric settings under "clip_fx.{clip}.{name}", the
// bypass switch under "clip_fx.bypass.{clip}"; the mix renderer reads both when it plays a clip. Also the
// pitch-preserving re-render of vari-speed clips.

#include "cmd/clip/handlers.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/params.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvorin::engine::cmd::clip_more {

namespace {

using json::Value;
using model::ClipId;

constexpr std::size_t kNameLimit = 64;

std::string bypass_key(ClipId id) {
  return fmt::format("clip_fx.bypass.{}", id.get());
}
std::string fx_prefix(ClipId id) {
  return fmt::format("clip_fx.{}.", id.get());
}

// The first 64 characters (code points) of a name.
std::string cut_name(const std::string& name) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == kNameLimit) return name.substr(0, i);
    ++chars;
  }
  return name;
}

}  // namespace

CmdResult effects_set(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  const auto* given = raw_param(params, "params");
  if (!given || !given->is_object())
    return std::unexpected(bad("clip.effects_set", "`params` must be an object of numbers"));
  // The value form keeps keys in byte order, which is the order the settings are stored in.
  std::vector<std::pair<std::string, double>> settings;
  for (const auto& [key, value] : given->items()) {
    if (!value.is_number()) continue;
    const double v = value.get<double>();
    if (!std::isfinite(v)) continue;
    settings.emplace_back(cut_name(key), v);
  }
  auto& session = engine.session_mut();
  for (auto id : ids)
    for (const auto& [name, v] : settings)
      session.edit.values[fmt::format("clip_fx.{}.{}", id.get(), name)] = v;
  return Value{{"clips", ids.size()}, {"params", settings.size()}};
}

CmdResult effects_bypass(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  if (ids.empty()) return std::unexpected(bad("clip.effects_bypass", "select a clip"));
  auto& session = engine.session_mut();
  auto& flags = session.edit.flags;
  bool value = false;
  if (auto given = bool_param(params, "value"))
    value = *given;
  else
    value = std::ranges::any_of(ids, [&](ClipId id) { return !flags.contains(bypass_key(id)); });
  for (auto id : ids) {
    if (value)
      flags.insert(bypass_key(id));
    else
      flags.erase(bypass_key(id));
  }
  return Value{{"bypass", value}, {"clips", ids.size()}};
}

CmdResult effects_render(Engine& engine, const Value& params) {
  std::uint64_t rendered = 0;
  const auto ids = clip_ids_param(engine, params);
  io::ClipGainRenderer renderer(engine);
  const more_util::ClipIndex index(engine.session());
  io::PlayedMedia played;
  const auto before = engine.snapshot();
  for (auto id : ids) {
    // A clip whose medium is not loaded is left as it is, its effects with it (its render would be
    // silence), and named.
    if (const auto found = index.find(*before, id); found && io::medium_not_loaded(*before, *found->second)) {
      played.add_clip(*found->second);
      continue;
    }
    auto done = renderer.render(id);
    if (!done) return std::unexpected(done.error());
    auto& session = engine.session_mut();
    auto& values = session.edit.values;
    const auto prefix = fx_prefix(id);
    for (auto it = values.lower_bound(prefix); it != values.end() && it->first.starts_with(prefix);)
      it = values.erase(it);
    session.edit.flags.erase(bypass_key(id));
    if (auto* c = index.find_mut(session, id)) {
      c->fade_in.len = std::min(c->fade_in.len, c->length);
      c->fade_out.len = std::min(c->fade_out.len, c->length);
    }
    if (!*done) continue;
    ++rendered;
    played.add_clip(*index.find(*before, id)->second);
  }
  Value out{{"rendered", rendered}};
  played.name_offline(out, engine, *before);
  return out;
}

CmdResult remove_pitch_shift(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  more_util::ClipReplacer clips(session);
  io::PlaceholderPaths paths(session);
  std::uint64_t count = 0;
  io::PlayedMedia unloaded;
  for (auto id : ids) {
    auto found = clips.find(id);
    if (!found) continue;
    const auto track = found->first;
    model::clip::Clip copy = *found->second;
    const auto pitch_key = fmt::format("clip.pitch.{}", id.get());
    const double s = copy.stretch;
    if (copy.content.audio() == nullptr || !std::isfinite(s) || std::abs(s - 1.0) < 1e-9) {
      session.edit.values.erase(pitch_key);
      continue;
    }
    auto made = more_util::render_stretched(session, "clip.remove_pitch_shift", copy, copy.length, &paths);
    if (!made) return std::unexpected(made.error());
    if (!*made) {
      // Its medium is not loaded: the clip stays as it is, its pitch setting with it (the shift is still
      // there to remove once the medium is back), and the result says why.
      unloaded.add_clip(copy);
      continue;
    }
    session.edit.values.erase(pitch_key);
    copy.content = model::clip::ClipContent{model::clip::AudioContent{**made, 0}};
    copy.set_stretch(1.0);
    clips.replace(track, id, std::move(copy));
    ++count;
  }
  Value out{{"clips", count}};
  unloaded.name_offline(out, engine, session);
  return out;
}

}  // namespace halvorin::engine::cmd::clip_more
