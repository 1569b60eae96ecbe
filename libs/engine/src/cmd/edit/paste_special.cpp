// Clip-effect settings through the clipboard, and the merging pastes of MIDI clips and markers.

#include <halvorin/base/numbers.hpp>
#include <halvorin/engine/edit.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "cmd/edit/handlers.hpp"

namespace halvorin::engine::cmd::edit_more {

using model::ClipId;
using model::clip::Clip;

namespace {

// The dot after the id keeps clip 12's settings apart from clip 123's.
std::string fx_prefix(ClipId id) {
  return fmt::format("clip_fx.{}.", id.value);
}

// The keys with the prefix sit together from the first at or after it: one search, not a look at every
// clip's settings for each clip.
std::size_t remove_prefixed(std::map<std::string, double>& values, const std::string& prefix) {
  // The map is sorted by key, so the matching keys form one unbroken run. They are counted before
  // the erase, because erasing a range from a map returns an iterator and not a count.
  const auto from = values.lower_bound(prefix);
  auto to = from;
  std::size_t n = 0;
  for (; to != values.end() && to->first.starts_with(prefix); ++to) ++n;
  values.erase(from, to);
  return n;
}

}  // namespace

// An empty result means the command may run; the error string is the reason it may not.
GuardResult has_clip_effects_clipboard(const Engine& engine) {
  if (engine.clipboard().clip_effects.empty())
    return std::unexpected(std::string("no clip effects have been copied"));
  return {};
}

GuardResult has_marker_clipboard(const Engine& engine) {
  if (engine.clipboard().markers.empty()) return std::unexpected(std::string("no markers on the clipboard"));
  return {};
}

// Copying reads the first clip alone, while removing acts on each clip given. With both flags the
// copy comes first, so a clip without settings is refused before anything is removed.
CmdResult clip_effects(Engine& engine, const Value& params, bool copy, bool remove, std::string_view id) {
  const auto ids = clip_ids_param(engine, params);
  if (ids.empty()) return std::unexpected(bad(id, "select a clip"));
  if (copy) {
    const auto prefix = fx_prefix(ids.front());
    // The board is filled apart from the engine's, so a refused copy leaves the old clipboard as
    // it was. A successful one replaces the whole clipboard, including any clips or markers on it.
    // Names are stored without the clip's prefix, so "clip_fx.12.x" becomes "x" and can be pasted
    // under another id.
    Clipboard board;
    for (const auto& [name, value] : engine.session().edit.values)
      if (name.starts_with(prefix)) board.clip_effects.emplace_back(name.substr(prefix.size()), value);
    if (board.clip_effects.empty()) return std::unexpected(bad(id, "the clip has no clip effects"));
    engine.clipboard() = std::move(board);
  }
  std::size_t removed = 0;
  if (remove) {
    auto& e = engine.session_mut().edit;
    for (auto c : ids) {
      removed += remove_prefixed(e.values, fx_prefix(c));
      // The bypass flag is not under the clip's own prefix, so remove_prefixed does not reach it
      // and it has to be cleared separately.
      e.set_flag(fmt::format("clip_fx.bypass.{}", c.value), false);
    }
  }
  return Value{
      {"clips", ids.size()}, {"copied", engine.clipboard().clip_effects.size()}, {"removed", removed}};
}

CmdResult paste_clip_effects(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  if (ids.empty()) return std::unexpected(bad("edit.paste_clip_effects", "select a clip"));
  const auto pairs = engine.clipboard().clip_effects;
  auto& values = engine.session_mut().edit.values;
  for (auto c : ids) {
    const auto prefix = fx_prefix(c);
    // Old settings go first, so the clip ends up with exactly the copied set and not a mix. A clip
    // with a and b that receives b and c keeps no a.
    remove_prefixed(values, prefix);
    for (const auto& [name, value] : pairs) values[prefix + name] = value;
  }
  return Value{{"clips", ids.size()}};
}

// A MIDI clip that lands inside a MIDI clip of the active playlist is merged into it; any other
// clip is placed as a new one. The parameters and the clipboard's sources are checked before the
// session is opened for change, so a refusal alters nothing.
CmdResult paste_merge_midi(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.paste_merge_midi";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  if (auto ok = edit::clipboard_sources_present(engine, id, tracks->size()); !ok)
    return std::unexpected(ok.error());
  const auto board = engine.clipboard();
  auto& s = engine.session_mut();
  // Clip starts on the clipboard are offsets from the paste position, so this value is added to
  // each of them. A position before zero is raised to zero.
  const auto p = std::max<std::int64_t>(at->value_or(s.edit.selection.start), 0);
  const auto n = board.clips.size();
  std::size_t merged = 0;
  std::size_t placed = 0;
  // Clipboard columns repeat when there are more tracks than columns: with two columns, tracks 0,
  // 1 and 2 take columns 0, 1 and 0. The test on n also keeps the modulo from dividing by zero on
  // an empty clipboard.
  for (std::size_t i = 0; i < tracks->size() && n > 0; ++i) {
    const auto t = (*tracks)[i];
    const auto& column = board.clips[i % n];
    if (std::ranges::none_of(column, [](const Clip& c) { return c.content.midi() != nullptr; })) {
      // Nothing to merge: every clip is placed, in one pass over the playlist.
      engine::edit::ClipPlacer placer(s);
      for (const auto& c : column) {
        Clip copy = c;
        copy.id = s.new_clip_id();
        copy.start = base::sat_add(c.start, p);
        placer.place(t, std::move(copy));
        ++placed;
      }
      continue;
    }
    for (const auto& c : column) {
      const auto start = base::sat_add(c.start, p);
      // The track is looked up again for each clip, because the previous clip may have changed the
      // playlist.
      const auto* track = s.track(t);
      std::optional<std::size_t> host;
      if (c.content.midi() && track && track->active()) {
        const auto& list = track->clips();
        // The host is the first MIDI clip whose half-open span holds the paste start. For a host
        // at 1000 to 2000, a start of 1000 merges, while 2000 is placed as a new clip.
        for (std::size_t k = 0; k < list.size() && !host; ++k)
          if (list[k].content.midi() && list[k].start <= start && start < list[k].end()) host = k;
      }
      if (!host) {
        Clip copy = c;
        copy.id = s.new_clip_id();
        copy.start = start;
        engine::edit::place_clip(s, t, std::move(copy));
        ++placed;
        continue;
      }
      const auto& list = track->clips();
      const auto host_start = list[*host].start;
      // The nearest clip start after the host's start limits how far the host may be lengthened
      // below.
      std::optional<std::int64_t> next;
      for (std::size_t k = 0; k < list.size(); ++k)
        if (k != *host && list[k].start > host_start)
          next = next ? std::min(*next, list[k].start) : list[k].start;
      // Notes are in ticks from their clip's start, so they move by the distance between the two
      // clip starts. Both positions are converted before subtracting, because the tempo can change
      // along the timeline. With the host at tick 960 and the paste at 1920, a note at 240 goes to
      // 1200.
      const auto delta = base::sat_sub(s.tempo.samples_to_ticks(start, s.sample_rate),
                                       s.tempo.samples_to_ticks(host_start, s.sample_rate));
      auto& target = s.track_mut(t)->active_mut()->clips.mut()[*host];
      auto& seq = target.content.midi()->sequence.mut();
      for (auto note : c.content.midi()->sequence->notes) {
        note.start = base::sat_add(note.start, delta);
        seq.notes.push_back(note);
      }
      for (auto ev : c.content.midi()->sequence->ctrls) {
        ev.tick = base::sat_add(ev.tick, delta);
        seq.ctrls.push_back(ev);
      }
      // The new events were appended behind the host's own, so the sequence has to be put back in
      // order.
      seq.sort();
      const auto end = base::sat_add(start, c.length);
      // The host grows to cover the pasted clip but stops at the next clip. If it ends at 2000,
      // the pasted clip at 2600 and the next clip starts at 2400, the host ends at 2400. Notes
      // beyond that point stay in the sequence.
      if (end > target.end()) target.trim_end_to(next && *next < end ? *next : end);
      ++merged;
    }
  }
  return Value{{"merged", merged}, {"placed", placed}};
}

CmdResult paste_merge_markers(Engine& engine, const Value& params) {
  constexpr std::string_view id = "edit.paste_merge_markers";
  if (engine.clipboard().markers.empty())
    return std::unexpected(bad(id, "no markers on the clipboard (copy a range that contains markers)"));
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  const auto markers = engine.clipboard().markers;
  auto& s = engine.session_mut();
  const auto p = std::max<std::int64_t>(at->value_or(s.edit.selection.start), 0);
  std::size_t added = 0;
  for (const auto& m : markers) {
    const auto start = base::sat_add(p, m.start);
    // A marker counts as present when start, name and ruler all match; a different end or color
    // does not make it new. Pasting twice at one position therefore adds nothing the second time.
    const bool present = std::ranges::any_of(
        s.markers, [&](const auto& o) { return o.start == start && o.name == m.name && o.ruler == m.ruler; });
    if (present) continue;
    // The length is kept: a marker at 100 to 300 pasted at 1000 spans 1100 to 1300.
    const auto mid = s.add_marker(m.name, m.kind, start, base::sat_add(start, base::sat_sub(m.end, m.start)));
    // add_marker takes just the name, kind and span, so the remaining fields are filled in by
    // finding the new marker by its id.
    for (auto& o : s.markers)
      if (o.id == mid) {
        o.comments = m.comments;
        o.color = m.color;
        o.ruler = m.ruler;
      }
    ++added;
  }
  return Value{{"added", added}};
}

}  // namespace halvorin::engine::cmd::edit_more
