// Clip groups and loops: putting clips back into one group, taking a loop apart; and the second clip
// table, whose other handlers live in tempo_conform.cpp (conforming clips to the session tempo) and
// effects.cpp (clip effects and the pitch-preserving re-render).

#include "cmd/clip/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvorin::engine::cmd::clip_more {

using json::Value;
using model::ClipId;
using model::clip::Clip;

bool same_material(const Clip& a, const Clip& b) {
  if (a.length != b.length) return false;
  if (const auto* x = a.content.audio()) {
    const auto* y = b.content.audio();
    return y != nullptr && x->source == y->source && x->offset == y->offset;
  }
  if (const auto* x = a.content.video()) {
    const auto* y = b.content.video();
    return y != nullptr && x->source == y->source && x->offset == y->offset;
  }
  const auto* x = a.content.midi();
  const auto* y = b.content.midi();
  return x != nullptr && y != nullptr && *x->sequence == *y->sequence;
}

namespace {

CmdResult regroup(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  if (ids.size() < 2) return std::unexpected(bad("clip.regroup", "select two or more clips"));
  auto& session = engine.session_mut();
  const more_util::ClipIndex index(session);
  std::map<std::uint64_t, std::uint64_t> counts;
  for (auto id : ids) {
    auto found = index.find(session, id);
    if (found && found->second->group) ++counts[*found->second->group];
  }
  std::optional<std::uint64_t> group;
  std::uint64_t best = 0;
  // Ascending ids with >=, so among equal counts the highest id wins.
  for (const auto& [g, n] : counts)
    if (n >= best) {
      best = n;
      group = g;
    }
  const auto g = group ? *group : session.alloc();
  std::uint64_t put = 0;
  for (auto id : ids)
    if (auto* c = index.find_mut(session, id)) {
      c->group = g;
      ++put;
    }
  return Value{{"group", g}, {"clips", put}};
}

// The loop chain through a clip on its playlist: back to the first clip, then forward over the copies.
std::vector<ClipId> loop_chain(const std::vector<Clip>& list, const Clip& from) {
  const Clip* current = &from;
  for (std::size_t step = 0; step < list.size(); ++step) {
    auto it = std::ranges::find_if(list, [&](const Clip& c) {
      return c.id != current->id && c.end() == current->start && same_material(c, *current);
    });
    if (it == list.end()) break;
    current = &*it;
  }
  std::vector<ClipId> chain{current->id};
  for (;;) {
    auto it = std::ranges::find_if(list, [&](const Clip& c) {
      return std::ranges::find(chain, c.id) == chain.end() && c.start == current->end() &&
             same_material(c, *current);
    });
    if (it == list.end()) break;
    chain.push_back(it->id);
    current = &*it;
  }
  return chain;
}

CmdResult unloop(Engine& engine, const Value& params) {
  bool remove = true;
  if (auto mode = str_param(params, "mode")) {
    if (*mode == "flatten")
      remove = false;
    else if (*mode != "remove")
      return std::unexpected(bad("clip.unloop", fmt::format("unknown mode `{}`", *mode)));
  }
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  std::vector<ClipId> handled;
  std::vector<ClipId> removed;
  std::uint64_t copies = 0;
  for (auto id : ids) {
    if (std::ranges::find(handled, id) != handled.end()) continue;
    auto found = clip::first_match(session, id);
    if (!found) continue;
    const auto track = found->first;
    const auto chain = loop_chain(session.track(track)->clips(), found->second);
    handled.insert(handled.end(), chain.begin(), chain.end());
    if (chain.size() < 2) continue;
    auto& list = session.track_mut(track)->active_mut()->clips.mut();
    if (remove) {
      std::erase_if(list, [&](const Clip& c) {
        return c.id != chain.front() && std::ranges::find(chain, c.id) != chain.end();
      });
      removed.insert(removed.end(), chain.begin() + 1, chain.end());
    } else {
      for (auto& c : list)
        if (std::ranges::find(chain, c.id) != chain.end()) c.group.reset();
    }
    copies += chain.size() - 1;
  }
  if (copies == 0) return std::unexpected(bad("clip.unloop", "the selection is not a looped clip"));
  std::erase_if(session.edit.selected_clips,
                [&](ClipId id) { return std::ranges::find(removed, id) != removed.end(); });
  return Value{{"copies", copies}, {"removed", remove}};
}

CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, std::string_view params, Handler run) {
  return table_row(shortcut, id, label, std::move(menu), params, has_selection, run, true, true);
}

}  // namespace

// Texts longer than a line, kept whole.
// clang-format off
constexpr std::string_view kUnloopParams = "{clips?, mode?: remove|flatten} — remove = keep only the original clip; flatten = keep the copies as ordinary clips";
constexpr std::string_view kConformParams = "{clips?, source_bpm?} — stretches audio clips so their length in bars follows the session tempo; the first conform records the clip's tempo";
// clang-format on

std::vector<CommandSpec> specs() {
  return {
      row("clip.regroup", "Regroup", "Cmd+Alt+R", {"Clip"},
          "{clips?} — puts the clips back into one clip group (reusing their most common group)", regroup),
      row("clip.unloop", "Unloop...", std::nullopt, {"Clip"}, kUnloopParams, unloop),
      row("clip.effects_set", "Set Clip Effects", std::nullopt, {},
          "{clips?, params: {name: number}} — stores clip-effect settings on the clips", effects_set),
      row("clip.effects_bypass", "Bypass", std::nullopt, {"Clip", "Clip Effects"},
          "{clips?, value?: bool} (toggles when omitted)", effects_bypass),
      row("clip.effects_render", "Render", std::nullopt, {"Clip", "Clip Effects"},
          "{clips?} — renders clip gain and fades into new audio and clears the clip effects",
          effects_render),
      row("clip.conform_to_tempo", "Conform to Tempo", std::nullopt, {"Clip"}, kConformParams, conform),
      row("clip.remove_pitch_shift", "Remove Pitch Shift", std::nullopt, {"Clip"},
          "{clips?} — re-renders vari-speed (stretched) clips with pitch preserved", remove_pitch_shift),
  };
}

}  // namespace halvorin::engine::cmd::clip_more
