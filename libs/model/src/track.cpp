/*
 * Holds the behaviour of tracks and their playlists: naming kinds and heights, creating a track
 * with its first playlist, finding clips and automation lanes, and the document format. A track
 * plays no part in choosing clips beyond its active_playlist index, which the accessors test on
 * each use. Clip lists are copy-on-write, so the code looks through the constant view first and
 * calls mut() only when it is about to change something.
 */
#include <halvorin/model/cow_json.hpp>
#include <halvorin/model/track.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace halvorin::model::track {

namespace {

// This table and the next two are indexed by the numeric value of TrackKind, and kHeightIds by
// that of TrackHeight. A new or moved enumerator needs the same change in each matching table.
constexpr std::array<std::string_view, 8> kKindIds{"audio",      "aux", "master", "midi",
                                                   "instrument", "vca", "folder", "video"};
constexpr std::array<std::string_view, 8> kKindLabels{
    "Audio Track",      "Aux Input",  "Master Fader",         "MIDI Track",
    "Instrument Track", "VCA Master", "Routing Folder Track", "Video Track"};
constexpr std::array<std::string_view, 8> kDefaultNames{"Audio", "Aux", "Master", "MIDI",
                                                        "Inst",  "VCA", "Folder", "Video"};
constexpr std::array<std::string_view, 7> kHeightIds{"micro", "mini",  "small",  "medium",
                                                     "large", "jumbo", "extreme"};

std::string_view view_of(TrackKind k) {
  switch (k) {
    case TrackKind::Audio:
    case TrackKind::Video:
      return "waveform";
    case TrackKind::Midi:
    case TrackKind::Instrument:
      return "notes";
    default:
      return "volume";
  }
}

// A static object, so that clips() can return a reference that stays valid when there is no active
// playlist.
const std::vector<clip::Clip>& no_clips() {
  static const std::vector<clip::Clip> empty;
  return empty;
}

}  // namespace

std::string_view id(TrackKind k) noexcept {
  return kKindIds[static_cast<std::size_t>(k)];
}
std::string_view label(TrackKind k) noexcept {
  return kKindLabels[static_cast<std::size_t>(k)];
}
std::string_view default_name(TrackKind k) noexcept {
  return kDefaultNames[static_cast<std::size_t>(k)];
}

// Accepts the id or the label in any ASCII case: "AUX" and "aux input" both give the kind at index
// 1. Default names are not looked at, so "Inst" gives nothing.
std::optional<TrackKind> track_kind_from_id(std::string_view text) {
  const std::string lowered = base::to_ascii_lower(text);
  for (std::size_t k = 0; k < kKindIds.size(); ++k)
    if (lowered == kKindIds[k] || base::eq_ignore_ascii_case(text, kKindLabels[k]))
      return static_cast<TrackKind>(k);
  return std::nullopt;
}

std::optional<TrackHeight> track_height_from_id(std::string_view text) {
  for (std::size_t k = 0; k < kHeightIds.size(); ++k)
    if (base::eq_ignore_ascii_case(text, kHeightIds[k])) return static_cast<TrackHeight>(k);
  return std::nullopt;
}

std::int64_t Playlist::end() const noexcept {
  if (clips->empty()) return 0;
  // Starting from the minimum and not from 0 keeps negative ends: clips ending at -500 and -200
  // give -200. All clips are visited, because in start order a clip from 0 to 1000 may precede one
  // from 100 to 200.
  std::int64_t e = std::numeric_limits<std::int64_t>::min();
  for (const auto& c : *clips) e = std::max(e, c.end());
  return e;
}

// Orders by start, then by id, the same order that repair after loading sets up.
void Playlist::sort() {
  const auto before = [](const clip::Clip& a, const clip::Clip& b) {
    return a.start != b.start ? a.start < b.start : a.id < b.id;
  };
  // Tested on the constant view, so a list already in order is not detached from its other
  // holders.
  if (std::is_sorted(clips->begin(), clips->end(), before)) return;
  auto& list = clips.mut();
  std::stable_sort(list.begin(), list.end(), before);
}

clip::Clip* Playlist::clip_mut(ClipId want) {
  const auto& list = *clips;
  const auto it = std::find_if(list.begin(), list.end(), [&](const clip::Clip& c) { return c.id == want; });
  if (it == list.end()) return nullptr;
  // The position is kept as an index because mut() may switch to another copy of the vector, where
  // the iterator found above would not belong. An unknown id returns before that. Changing the
  // clip's start through the pointer can break the order, which sort() restores.
  const auto index = static_cast<std::size_t>(it - list.begin());
  return &clips.mut()[index];
}

Track Track::make(TrackId id, std::string name, TrackKind kind, mixer::ChannelFormat format, Rgb color) {
  Track t;
  t.id = id;
  t.kind = kind;
  // A MIDI track is mono whatever format was asked for. The mixer below is made from t.format, so
  // it follows this choice.
  t.format = kind == TrackKind::Midi ? mixer::ChannelFormat(mixer::ChannelFormat::Kind::Mono) : format;
  t.color = color;
  t.height = TrackHeight::Medium;
  // The first playlist takes a copy of the name, so this must come before name is moved into the
  // track.
  t.playlists.push_back(Playlist{name, {}});
  t.active_playlist = 0;
  t.mixer = mixer::Mixer::make(t.format);
  t.view = std::string(view_of(kind));
  t.ticks_timebase = kind == TrackKind::Midi || kind == TrackKind::Instrument;
  t.name = std::move(name);
  return t;
}

const automation::AutomationLane* Track::lane(const automation::AutoParam& param) const {
  for (const auto& l : automation)
    if (l.param == param) return &l;
  return nullptr;
}

// Adds an enabled lane when none matches, where lane() returns null. Adding another lane later may
// move the lanes in memory, so the reference should not be kept across such a call.
automation::AutomationLane& Track::lane_mut(const automation::AutoParam& param) {
  for (auto& l : automation)
    if (l.param == param) return l;
  automation::AutomationLane lane;
  lane.param = param;
  lane.enabled = true;
  automation.push_back(std::move(lane));
  return automation.back();
}

// Null when the index is past the end, as with no playlists at all. Repair after loading resets
// such an index to 0 and adds a playlist if there is none.
const Playlist* Track::active() const {
  return active_playlist < playlists.size() ? &playlists[active_playlist] : nullptr;
}

Playlist* Track::active_mut() {
  return active_playlist < playlists.size() ? &playlists[active_playlist] : nullptr;
}

const std::vector<clip::Clip>& Track::clips() const {
  const Playlist* p = active();
  return p ? p->clips.get() : no_clips();
}

}  // namespace halvorin::model::track

namespace halvorin::json {

using model::track::Playlist;
using model::track::Track;

void Codec<Playlist>::write(Out& o, const Playlist& p) {
  o.begin_object();
  o.field("name", p.name);
  o.field("clips", p.clips);
  o.end_object();
}

Status Codec<Playlist>::read(const Node& n, Playlist& out) {
  Playlist p;
  auto st = Record(n, "Playlist").req("name", p.name).req("clips", p.clips).finish();
  if (st) out = std::move(p);
  return st;
}

void Codec<Track>::write(Out& o, const Track& t) {
  o.begin_object();
  o.field("id", t.id);
  o.field("name", t.name);
  o.field("kind", t.kind);
  o.field("format", t.format);
  o.field("color", t.color);
  o.field("height", t.height);
  o.field("playlists", t.playlists);
  o.field("active_playlist", t.active_playlist);
  o.field("mixer", t.mixer);
  o.field("automation", t.automation);
  o.field("view", t.view);
  o.field("hidden", t.hidden);
  o.field("inactive", t.inactive);
  o.field("frozen", t.frozen);
  o.field("comments", t.comments);
  o.field("folder", t.folder);
  o.field("folder_open", t.folder_open);
  o.field("instrument", t.instrument);
  o.field("ticks_timebase", t.ticks_timebase);
  o.field("elastic", t.elastic);
  o.field("pinned", t.pinned);
  o.end_object();
}

// The keys up to view must be present; the rest keep their defaults when absent. active_playlist
// is not compared with the number of playlists here, which is left to the repair after loading.
Status Codec<Track>::read(const Node& n, Track& out) {
  Track t;
  auto st = Record(n, "Track")
                .req("id", t.id)
                .req("name", t.name)
                .req("kind", t.kind)
                .req("format", t.format)
                .req("color", t.color)
                .req("height", t.height)
                .req("playlists", t.playlists)
                .req("active_playlist", t.active_playlist)
                .req("mixer", t.mixer)
                .req("automation", t.automation)
                .req("view", t.view)
                .opt("hidden", t.hidden)
                .opt("inactive", t.inactive)
                .opt("frozen", t.frozen)
                .opt("comments", t.comments)
                .opt("folder", t.folder)
                .opt("folder_open", t.folder_open)
                .opt("instrument", t.instrument)
                .opt("ticks_timebase", t.ticks_timebase)
                .opt("elastic", t.elastic)
                .opt("pinned", t.pinned)
                .finish();
  if (st) out = std::move(t);
  return st;
}

}  // namespace halvorin::json
