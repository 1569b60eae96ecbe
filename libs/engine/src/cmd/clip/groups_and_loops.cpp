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
#include <unordered_map>
#include <unordered_set>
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

// One playlist's clips by where they start and where they end, for walking loop chains without scanning
// the playlist at every step. Clips taken out by an earlier unloop of the same command are skipped as if
// they were gone, so the walks see what they would see had each unloop changed the list at once.
class Neighbours {
 public:
  explicit Neighbours(const std::vector<Clip>& list) : list_(list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      by_start_[list[i].start].push_back(i);
      by_end_[list[i].end()].push_back(i);
    }
  }

  // The first clip in list order that ends where `c` starts, holds another id, plays the same material and
  // is still there.
  const Clip* before(const Clip& c, const std::unordered_set<std::uint64_t>& gone) const {
    return first(by_end_, c.start, [&](const Clip& o) {
      return o.id != c.id && !gone.contains(o.id.value) && same_material(o, c);
    });
  }
  // The first clip in list order that starts where `c` ends, is not in `chain`, plays the same material and
  // is still there.
  const Clip* after(const Clip& c, const std::unordered_set<std::uint64_t>& chain,
                    const std::unordered_set<std::uint64_t>& gone) const {
    return first(by_start_, c.end(), [&](const Clip& o) {
      return !chain.contains(o.id.value) && !gone.contains(o.id.value) && same_material(o, c);
    });
  }
  std::size_t size() const { return list_.size(); }

 private:
  using Places = std::unordered_map<std::int64_t, std::vector<std::size_t>>;
  template <class Fits>
  const Clip* first(const Places& places, std::int64_t at, Fits fits) const {
    const auto it = places.find(at);
    if (it == places.end()) return nullptr;
    for (auto i : it->second)
      if (fits(list_[i])) return &list_[i];
    return nullptr;
  }

  const std::vector<Clip>& list_;
  Places by_start_;
  Places by_end_;
};

// The loop chain through a clip on its playlist: back to the first clip, then forward over the copies.
std::vector<ClipId> loop_chain(const Neighbours& list, const Clip& from, const std::unordered_set<std::uint64_t>& gone) {
  const Clip* current = &from;
  for (std::size_t step = 0; step < list.size(); ++step) {
    const Clip* earlier = list.before(*current, gone);
    if (earlier == nullptr) break;
    current = earlier;
  }
  std::vector<ClipId> chain{current->id};
  std::unordered_set<std::uint64_t> in_chain{current->id.value};
  while (const Clip* later = list.after(*current, in_chain, gone)) {
    chain.push_back(later->id);
    in_chain.insert(later->id.value);
    current = later;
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
  // Every chain is found on the playlists as they were, the copies removed so far skipped; the removals
  // and group changes are made at the end, once per playlist.
  struct Playlist {
    Neighbours clips;
    std::unordered_set<std::uint64_t> removed;
    std::unordered_set<std::uint64_t> flattened;
  };
  const more_util::ClipIndex index(session);
  std::map<std::uint64_t, Playlist> playlists;
  std::unordered_set<std::uint64_t> handled;
  std::uint64_t copies = 0;
  for (auto id : ids) {
    if (handled.contains(id.value)) continue;
    auto found = index.find(session, id);
    if (!found) continue;
    const auto track = found->first;
    auto at = playlists.find(track.value);
    if (at == playlists.end())
      at = playlists.emplace(track.value, Playlist{Neighbours(session.track(track)->clips()), {}, {}}).first;
    auto& playlist = at->second;
    const auto chain = loop_chain(playlist.clips, *found->second, playlist.removed);
    for (auto c : chain) handled.insert(c.value);
    if (chain.size() < 2) continue;
    for (auto c : chain) {
      if (!remove)
        playlist.flattened.insert(c.value);
      else if (c != chain.front())
        playlist.removed.insert(c.value);
    }
    copies += chain.size() - 1;
  }
  if (copies == 0) return std::unexpected(bad("clip.unloop", "the selection is not a looped clip"));
  std::unordered_set<std::uint64_t> removed;
  for (auto& [track, playlist] : playlists) {
    if (playlist.removed.empty() && playlist.flattened.empty()) continue;
    auto& list = session.track_mut(model::TrackId{track})->active_mut()->clips.mut();
    if (remove)
      std::erase_if(list, [&](const Clip& c) { return playlist.removed.contains(c.id.value); });
    else
      for (auto& c : list)
        if (playlist.flattened.contains(c.id.value)) c.group.reset();
    removed.merge(playlist.removed);
  }
  std::erase_if(session.edit.selected_clips, [&](ClipId id) { return removed.contains(id.value); });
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
