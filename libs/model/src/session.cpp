/*
 * Creates sessions and adds tracks, busses and markers to them, and looks up their parts by id or
 * name. The adding methods draw identifiers from the one counter behind alloc, so an id is not
 * shared between, say, a track and a bus. Tracks sit in copy-on-write handles: const lookups read
 * through them, and the mutable ones unshare just the track they return or change. Lookups that
 * find nothing return null or nullopt, and the pointers they give refer into the session itself.
 */
#include <halvorin/model/session.hpp>

#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

namespace halvorin::model::session {

using track::Track;
using track::TrackKind;

// Taken in order by next_track_color, so moving an entry changes the color new tracks get.
const std::array<Rgb, 16> kTrackPalette{{
    {0x56, 0x84, 0xd6},
    {0x5e, 0xaa, 0xd6},
    {0x50, 0xbe, 0xa8},
    {0x68, 0xba, 0x62},
    {0xa8, 0xc4, 0x4c},
    {0xde, 0xc4, 0x48},
    {0xe6, 0x98, 0x3e},
    {0xde, 0x68, 0x48},
    {0xd6, 0x52, 0x6e},
    {0xc4, 0x56, 0xa8},
    {0x96, 0x62, 0xce},
    {0x6e, 0x68, 0xd6},
    {0x82, 0x96, 0xaa},
    {0xb2, 0x8c, 0x6e},
    {0x78, 0xaa, 0x8c},
    {0xbe, 0x78, 0x96},
}};

namespace {

// Default names that are numbered even for the first track of their kind ("Audio 1").
constexpr std::array<std::string_view, 7> kAlwaysNumbered{"Aux",   "VCA",    "MIDI",  "Inst",
                                                          "Audio", "Folder", "Master"};

}  // namespace

// The version is used for TooNew alone; otherwise the detail text follows a fixed opening.
std::string SessionError::message() const {
  if (kind_ == Kind::TooNew)
    return fmt::format("session file version {} is newer than this Halvorin supports", version_);
  return fmt::format("not a Halvorin session: {}", detail_);
}

Session Session::make(std::string name, std::uint32_t sample_rate) {
  Session s;
  s.name = std::move(name);
  s.sample_rate = sample_rate;
  // Two seconds in samples, 96000 at a rate of 48000. The cast comes before the multiplication so
  // that it is done in 64 bits and a very high rate cannot wrap.
  s.edit.pre_roll = 2 * static_cast<std::int64_t>(sample_rate);
  s.edit.post_roll = 2 * static_cast<std::int64_t>(sample_rate);
  return s;
}

std::uint64_t Session::alloc() {
  // Zero is never handed out: a counter at 0 gives 1 and moves on to 2. At the largest value the
  // counter stays put instead of wrapping, and from_json refuses documents that come near it.
  const std::uint64_t id = next_id == 0 ? 1 : next_id;
  next_id = id == std::numeric_limits<std::uint64_t>::max() ? id : id + 1;
  return id;
}

// Keeps Master tracks behind the others. A Master is appended with its fixed color and main
// routes, and any other track goes in front of the first Master.
TrackId Session::add_track(TrackKind kind, mixer::ChannelFormat format, std::optional<std::string> name) {
  const TrackId id{alloc()};
  std::string unique = unique_track_name(name ? std::string_view(*name) : track::default_name(kind));
  if (kind == TrackKind::Master) {
    Track t = Track::make(id, std::move(unique), kind, format, kMasterColor);
    t.mixer.input = mixer::Route::main();
    t.mixer.output = mixer::Route::main();
    tracks.emplace_back(std::move(t));
    return id;
  }
  // The color has to be chosen before the insertion, because it depends on how many tracks there
  // are now.
  const Rgb color = next_track_color();
  Track t = Track::make(id, std::move(unique), kind, format, color);
  const auto master = std::find_if(tracks.begin(), tracks.end(),
                                   [](const base::Cow<Track>& x) { return x->kind == TrackKind::Master; });
  // Without a Master the search gives end(), so this appends. With Kick, Snare and Master present,
  // the new track lands at index 2.
  tracks.insert(master, base::Cow<Track>(std::move(t)));
  return id;
}

// A free name is kept as it is; a taken one gets the first free number, so a second "Kick" becomes
// "Kick 1". Names in kAlwaysNumbered skip the first step, and the first "Audio" is "Audio 1". The
// comparison respects case.
std::string Session::unique_track_name(std::string_view name) const {
  // One lookup set, so that naming the n-th of many same-named tracks stays linear.
  std::unordered_set<std::string_view> names;
  names.reserve(tracks.size());
  // The set holds views into the tracks' own names, which is sound because this const method
  // changes no track while the set lives.
  for (const auto& t : tracks) names.insert(t->name);
  const auto taken = [&](std::string_view candidate) { return names.contains(candidate); };
  const bool numbered =
      std::find(kAlwaysNumbered.begin(), kAlwaysNumbered.end(), name) != kAlwaysNumbered.end();
  if (!name.empty() && !numbered && !taken(name)) return std::string(name);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{} {}", name, n);
    if (!taken(candidate)) return candidate;
  }
}

// Counts the present tracks other than Masters: none gives the first color, and 16 wraps round to
// it again. As this is no running counter, removing a track can make a color come up twice.
Rgb Session::next_track_color() const {
  const auto count = std::count_if(tracks.begin(), tracks.end(),
                                   [](const base::Cow<Track>& t) { return t->kind != TrackKind::Master; });
  return kTrackPalette[static_cast<std::size_t>(count) % kTrackPalette.size()];
}

BusId Session::add_bus(std::string_view bus_name, mixer::ChannelFormat format) {
  // A bus whose name differs only in case is reused. It keeps its own format, whatever was asked
  // for, and no identifier is spent.
  if (const auto* b = bus_by_name(bus_name)) return b->id;
  const BusId id{alloc()};
  busses.push_back(mixer::Bus{id, std::string(bus_name), format});
  return id;
}

MarkerId Session::add_marker(std::string_view marker_name, markers::MarkerKind kind, std::int64_t start,
                             std::int64_t end) {
  const MarkerId id{alloc()};
  std::uint32_t number = 1;
  if (!markers.empty()) {
    // One above the largest number in use, not the count plus one: markers 1, 2 and 5 are followed
    // by 6. At the 32-bit maximum the number repeats instead of wrapping to 0.
    std::uint32_t largest = 0;
    for (const auto& m : markers) largest = std::max(largest, m.number);
    number = largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
  }
  markers::MemoryLocation m;
  m.id = id;
  m.number = number;
  m.name = std::string(marker_name);
  m.kind = kind;
  m.start = start;
  // A marker cannot end before it starts: start 100 with end 40 is stored as 100 to 100.
  m.end = std::max(start, end);
  markers.push_back(std::move(m));
  // The stable sort puts a new marker after older ones with the same start. Positions in the list
  // shift, so callers get the id and not an index.
  std::stable_sort(
      markers.begin(), markers.end(),
      [](const markers::MemoryLocation& a, const markers::MemoryLocation& b) { return a.start < b.start; });
  return id;
}

std::int64_t Session::content_end() const {
  // Empty until a track with an active playlist is seen, so that ends before zero are not hidden:
  // -500 and -200 give -200, while no playlist at all gives 0.
  std::optional<std::int64_t> end;
  for (const auto& t : tracks) {
    const auto* p = t->active();
    if (!p) continue;
    const std::int64_t e = p->end();
    end = end ? std::max(*end, e) : e;
  }
  return end.value_or(0);
}

// The format of the first output counts if it has 2 to 16 channels; a mono first output or an
// empty list gives stereo.
mixer::ChannelFormat Session::main_format() const {
  const mixer::ChannelFormat stereo(mixer::ChannelFormat::Kind::Stereo);
  if (outputs.empty()) return stereo;
  const auto f = outputs.front().format;
  const std::size_t ch = f.channels();
  return ch >= 2 && ch <= 16 ? f : stereo;
}

const Track* Session::track(TrackId id) const {
  for (const auto& t : tracks)
    if (t->id == id) return &t.get();
  return nullptr;
}

// Searches by const access and calls mut() on the match alone, so the other tracks stay shared
// with copies of the session.
Track* Session::track_mut(TrackId id) {
  const auto index = track_index(id);
  return index ? &tracks[*index].mut() : nullptr;
}

std::optional<std::size_t> Session::track_index(TrackId id) const {
  for (std::size_t k = 0; k < tracks.size(); ++k)
    if (tracks[k]->id == id) return k;
  return std::nullopt;
}

// Two passes, so that an exact match wins even when it comes later: with "kick" before "Kick",
// asking for "Kick" gives the second track.
const Track* Session::track_by_name(std::string_view track_name) const {
  for (const auto& t : tracks)
    if (t->name == track_name) return &t.get();
  for (const auto& t : tracks)
    if (base::eq_ignore_ascii_case(t->name, track_name)) return &t.get();
  return nullptr;
}

const mixer::Bus* Session::bus(BusId id) const {
  for (const auto& b : busses)
    if (b.id == id) return &b;
  return nullptr;
}

const mixer::Bus* Session::bus_by_name(std::string_view bus_name) const {
  for (const auto& b : busses)
    if (base::eq_ignore_ascii_case(b.name, bus_name)) return &b;
  return nullptr;
}

const source::Source* Session::source(SourceId id) const {
  // Sources are added at the end under fresh ids, so the list is in id order but for a document written
  // otherwise: a search by halves finds a source then, and commands asking once per clip stay linear. A
  // source it misses is looked for in turn.
  std::size_t lo = 0;
  std::size_t hi = sources.size();
  while (lo < hi) {
    const auto mid = lo + (hi - lo) / 2;
    if (sources[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  // `lo` is now the first position whose id is not below the wanted one. For ids 3, 7, 9 and a
  // search for 7, the range shrinks from 0..3 to 0..1 and then to 1..1, where 7 is found.
  if (lo < sources.size() && sources[lo].id == id) return &sources[lo];
  // Needed for lists out of order: with ids 9, 3, 7 the halving runs past the end looking for 9,
  // and this loop finds it at the front.
  for (const auto& s : sources)
    if (s.id == id) return &s;
  return nullptr;
}

const source::VideoSource* Session::video(SourceId id) const {
  for (const auto& v : videos)
    if (v.id == id) return &v;
  return nullptr;
}

const markers::MemoryLocation* Session::marker(MarkerId id) const {
  for (const auto& m : markers)
    if (m.id == id) return &m;
  return nullptr;
}

std::optional<std::pair<TrackId, const clip::Clip*>> Session::find_clip(ClipId id) const {
  for (const auto& t : tracks)
    for (const auto& c : t->clips())
      if (c.id == id) return std::pair<TrackId, const clip::Clip*>{t->id, &c};
  return std::nullopt;
}

clip::Clip* Session::find_clip_mut(ClipId id) {
  // Find it read-only first, so only the track and list that hold it are unshared.
  for (auto& handle : tracks) {
    const auto& list = handle->clips();
    if (std::none_of(list.begin(), list.end(), [&](const clip::Clip& c) { return c.id == id; })) continue;
    return handle.mut().active_mut()->clip_mut(id);
  }
  return nullptr;
}

// Goes through all playlists of a track, not just the active one, in track, playlist and clip
// order. The pointers refer to clips inside the session and must not be kept across changes to it.
std::vector<const clip::Clip*> Session::all_clips() const {
  std::vector<const clip::Clip*> out;
  for (const auto& t : tracks)
    for (const auto& p : t->playlists)
      for (const auto& c : *p.clips) out.push_back(&c);
  return out;
}

// Clips on inactive playlists count as users too, since the list comes from all_clips. A clip
// without audio content is passed over.
std::vector<const clip::Clip*> Session::clips_using(SourceId src) const {
  std::vector<const clip::Clip*> out;
  for (const auto* c : all_clips())
    if (const auto* a = c->content.audio(); a && a->source == src) out.push_back(c);
  return out;
}

// The identifier counter is compared as well, so sessions with equal content are unequal if one of
// them has handed out more ids.
bool Session::operator==(const Session& o) const {
  return format_version == o.format_version && name == o.name && sample_rate == o.sample_rate &&
         bit_depth == o.bit_depth && frame_rate == o.frame_rate && timecode_start == o.timecode_start &&
         tempo == o.tempo && key_signatures == o.key_signatures && tracks == o.tracks &&
         sources == o.sources && videos == o.videos && busses == o.busses && outputs == o.outputs &&
         markers == o.markers && groups == o.groups && edit == o.edit && next_id == o.next_id &&
         comments == o.comments && midi_originals == o.midi_originals && pool == o.pool;
}

}  // namespace halvorin::model::session
