// Creating, copying, splitting, widening and deleting tracks.

#include "cmd/track/handlers.hpp"

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/insert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace halvorin::engine::cmd::track {

namespace {

using model::mixer::ChannelFormat;

// Width a new track gets when the caller names a kind but no format. Kinds not listed, audio among
// them, start as mono.
ChannelFormat default_format(TrackKind kind) {
  switch (kind) {
    case TrackKind::Aux:
    case TrackKind::Master:
    case TrackKind::Instrument:
    case TrackKind::Folder:
      return ChannelFormat(ChannelFormat::Kind::Stereo);
    default:
      return ChannelFormat(ChannelFormat::Kind::Mono);
  }
}

std::optional<std::size_t> index_of(const Session& s, TrackId id) {
  return s.track_index(id);
}

}  // namespace

// Resolves the `track` parameter for commands that act on exactly one track. It separates two
// failures: an error from `track_param` is passed on as it is, while a lookup that succeeds
// without a track gets the "required" message.
Read<TrackId> required_track(const Engine& engine, std::string_view id, const Value& params) {
  auto track = track_param(engine, id, params, "track");
  if (!track) return std::unexpected(track.error());
  if (!*track) return std::unexpected(bad(id, "`track` required"));
  return **track;
}

// Creates one or more tracks with the same settings and selects them. Kind and format are checked
// before `session_mut`, so an unknown one leaves no half-made tracks.
CmdResult new_track(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.new";
  // Out-of-range counts are adjusted, not refused: 0 gives 1 track and 500 gives 128.
  const auto count = std::clamp<std::int64_t>(i64_or(params, "count", 1), 1, 128);
  TrackKind kind = TrackKind::Audio;
  ChannelFormat format(ChannelFormat::Kind::Mono);
  if (auto text = str_param(params, "kind")) {
    auto known = model::track::track_kind_from_id(*text);
    if (!known) return std::unexpected(bad(id, fmt::format("unknown kind `{}`", *text)));
    kind = *known;
    // Has to come before `format` is read, so that an explicit format overrides the default of the
    // kind. An aux without a format is stereo; with "mono" it is mono.
    format = default_format(kind);
  }
  if (auto text = str_param(params, "format")) {
    auto known = ChannelFormat::from_id(*text);
    if (!known) return std::unexpected(bad(id, fmt::format("unknown format `{}`", *text)));
    format = *known;
  }
  std::optional<std::string> name;
  if (auto text = str_param(params, "name")) name = std::string(*text);
  std::optional<bool> ticks;
  // A given text other than "ticks" switches ticks off. Without the parameter, `ticks` stays empty
  // and the track keeps what `add_track` gave it.
  if (auto text = str_param(params, "timebase")) ticks = *text == "ticks";
  std::string instrument = "subtractive_synth";
  if (auto text = str_param(params, "instrument")) instrument = std::string(*text);

  Session& s = engine.session_mut();
  std::vector<TrackId> made;
  for (std::int64_t k = 0; k < count; ++k) {
    const TrackId t = s.add_track(kind, format, name);
    Track* track = s.track_mut(t);
    if (ticks) track->ticks_timebase = *ticks;
    // The instrument name has an effect on instrument tracks alone; for other kinds it is ignored.
    if (kind == TrackKind::Instrument) track->instrument = model::mixer::Insert::make(instrument);
    made.push_back(t);
  }
  // Replaces the previous selection with the new tracks.
  s.edit.selected_tracks = made;
  return Value{{"tracks", ids_value(made)}};
}

// Copies each listed track and places the copy right after its source, so A, B becomes A, A.dup,
// B, B.dup when those names are free. The four switches default to true and decide which parts of
// the copy are kept.
CmdResult duplicate(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.duplicate";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  const bool playlists = bool_or(params, "playlists", true);
  const bool automation = bool_or(params, "automation", true);
  const bool inserts = bool_or(params, "inserts", true);
  const bool sends = bool_or(params, "sends", true);

  Session& s = engine.session_mut();
  std::vector<TrackId> copies;
  for (const TrackId source : *list) {
    // Looked up afresh for each source, because the insertion at the end of the loop shifts the
    // tracks behind it.
    const auto at = index_of(s, source);
    if (!at) continue;
    Track copy = s.tracks[*at].get();
    // The copy starts with the source's id and name. Both are replaced before it joins the
    // session, since other parts refer to tracks by id.
    copy.id = TrackId{s.alloc()};
    copy.name = s.unique_track_name(fmt::format("{}.dup", copy.name));
    for (auto& pl : copy.playlists) {
      // The playlists themselves remain, emptied of clips, so the copy has as many as its source.
      if (!playlists) {
        pl.clips = std::vector<model::clip::Clip>{};
        continue;
      }
      for (auto& c : pl.clips.mut()) {
        // The old id is saved before it is overwritten, because `copy_clip_effects` needs both:
        // the clip to copy from and the clip to copy to.
        const auto copied = c.id;
        c.id = s.new_clip_id();
        copy_clip_effects(s, copied, c.id);
      }
    }
    if (!automation) copy.automation.clear();
    // Slots are emptied but not removed, so the slot positions stay as they were. The sends below
    // are treated the same way.
    if (!inserts)
      for (auto& slot : copy.mixer.inserts) slot.reset();
    if (!sends)
      for (auto& slot : copy.mixer.sends) slot.reset();
    // The id is noted before `copy` is moved into the session.
    copies.push_back(copy.id);
    s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(*at) + 1, std::move(copy));
  }
  s.edit.selected_tracks = copies;
  return Value{{"tracks", ids_value(copies)}};
}

// Makes one mono audio track per channel of each multichannel audio track. The source stays in the
// session. Tracks that are mono already or not audio are skipped, so the result may be an empty
// list.
CmdResult split_mono(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.split_into_mono";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());

  Session& s = engine.session_mut();
  std::vector<TrackId> made;
  for (const TrackId source : *list) {
    const Track* src = s.track(source);
    if (!src || src->kind != TrackKind::Audio || src->format == ChannelFormat::Kind::Mono) continue;
    // Format, name and clips are copied out before the loop adds tracks, so `src` is not read
    // after the session has changed.
    const ChannelFormat format = src->format;
    const std::size_t n = format.channels();
    const std::string name = src->name;
    const std::vector<model::clip::Clip> clips = src->clips();
    const bool stereo = format == ChannelFormat::Kind::Stereo;
    for (std::size_t i = 0; i < n; ++i) {
      // Stereo tracks use letters, other formats count from 1: "Vox" becomes "Vox.L" and "Vox.R",
      // and a three-channel "Vox" becomes "Vox.1" to "Vox.3".
      const std::string suffix = stereo ? std::string(i == 0 ? "L" : "R") : std::to_string(i + 1);
      const TrackId t = s.add_track(TrackKind::Audio, ChannelFormat(ChannelFormat::Kind::Mono),
                                    fmt::format("{}.{}", name, suffix));
      // A new set of clips per channel, with ids of their own, so an edit on one mono track does
      // not touch the clips of the next.
      std::vector<model::clip::Clip> copies = clips;
      for (auto& c : copies) {
        const auto copied = c.id;
        c.id = s.new_clip_id();
        copy_clip_effects(s, copied, c.id);
        c.name = fmt::format("{}.{}", c.name, suffix);
      }
      Track* track = s.track_mut(t);
      track->mixer.pan = {i == 0 ? -1.0f : 1.0f};
      // Records which channel the track stands for. It counts from 0, while the numbers in the
      // names count from 1, so "Vox.3" has `source_channel=2`.
      track->comments = fmt::format("source_channel={}", i);
      if (auto* pl = track->active_mut()) pl->clips = std::move(copies);
      made.push_back(t);
    }
  }
  return Value{{"tracks", ids_value(made)}};
}

// Sets one format on all listed tracks. A missing format and an unknown one both leave `format`
// empty and give the same error.
CmdResult change_width(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.change_width";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());
  std::optional<ChannelFormat> format;
  if (auto text = str_param(params, "format")) format = ChannelFormat::from_id(*text);
  if (!format) return std::unexpected(bad(id, "`format` required"));

  Session& s = engine.session_mut();
  for (const TrackId t : *list) {
    Track* track = s.track_mut(t);
    if (!track) continue;
    track->format = *format;
    // The pan list is replaced by the default of the new format, so earlier pan settings are lost
    // even if the format is the same as before.
    track->mixer.pan = model::mixer::Mixer::make(*format).pan;
  }
  return Value{{"format", json::to_value(*format)}};
}

// Removes the tracks and then the references to them in the selection, the groups and the folder
// links, so that none of these is left with an id that has no track.
CmdResult delete_tracks(Engine& engine, const Value& params) {
  constexpr std::string_view id = "track.delete";
  auto list = tracks_required(engine, id, params);
  if (!list) return std::unexpected(list.error());

  Session& s = engine.session_mut();
  std::unordered_set<TrackId> gone(list->begin(), list->end());
  std::erase_if(s.tracks, [&](const auto& t) { return gone.contains(t->id); });
  std::erase_if(s.edit.selected_tracks, [&](TrackId t) { return gone.contains(t); });
  // Group members are stored as plain numbers and are wrapped in a `TrackId` for the lookup. A
  // group that loses all its members is kept.
  for (auto& g : s.groups)
    std::erase_if(g.members, [&](std::uint64_t m) { return gone.contains(TrackId{m}); });
  // Tracks inside a deleted folder are not deleted with it; they lose their folder link.
  for (auto& t : s.tracks)
    if (t->folder && gone.contains(*t->folder)) t.mut().folder.reset();
  return Value{{"deleted", list->size()}};
}

// Adds a mono aux track named "Click" and switches the session's click on. Each call adds another
// track, as there is no check for an existing one.
CmdResult create_click(Engine& engine, const Value&) {
  Session& s = engine.session_mut();
  const TrackId t = s.add_track(TrackKind::Aux, ChannelFormat(ChannelFormat::Kind::Mono), "Click");
  s.track_mut(t)->comments = "click";
  s.edit.click = true;
  return Value{{"track", t.get()}};
}

}  // namespace halvorin::engine::cmd::track
