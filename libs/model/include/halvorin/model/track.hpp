#pragma once
// A track: its playlists (one plays), its channel strip, its automation lanes and its display settings.

#include <halvorin/base/cow.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/model/automation.hpp>
#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/insert.hpp>
#include <halvorin/model/mixer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::model::track {

enum class TrackKind : std::uint8_t { Audio, Aux, Master, Midi, Instrument, Vca, Folder, Video };
enum class TrackHeight : std::uint8_t { Micro, Mini, Small, Medium, Large, Jumbo, Extreme, Fit };

// "audio", "aux", "master", "midi", "instrument", "vca", "folder", "video".
std::string_view id(TrackKind k) noexcept;
// "Audio Track", "Aux Input", "Master Fader", "MIDI Track", "Instrument Track", "VCA Master",
// "Routing Folder Track", "Video Track".
std::string_view label(TrackKind k) noexcept;
// The default name of a new track: "Audio", "Aux", "Master", "MIDI", "Inst", "VCA", "Folder", "Video".
std::string_view default_name(TrackKind k) noexcept;
// The id or the label in any ASCII case, nothing trimmed.
std::optional<TrackKind> track_kind_from_id(std::string_view text);
// "micro" .. "extreme" in any ASCII case; never Fit.
std::optional<TrackHeight> track_height_from_id(std::string_view text);

// One clip arrangement of a track. The clip list is shared copy-on-write between session snapshots.
struct Playlist {
  std::string name;
  base::Cow<std::vector<clip::Clip>> clips;  // ascending (start, id)

  // The latest clip end (saturating); 0 without clips.
  std::int64_t end() const noexcept;
  // Stable sort by (start, id).
  void sort();
  // The first clip with this id, writable (the list is unshared first), or none.
  clip::Clip* clip_mut(ClipId id);

  bool operator==(const Playlist&) const = default;
};

struct Track {
  TrackId id{};
  std::string name;
  TrackKind kind = TrackKind::Audio;
  mixer::ChannelFormat format{};
  Rgb color{};
  TrackHeight height = TrackHeight::Medium;
  std::vector<Playlist> playlists;
  std::uint64_t active_playlist = 0;
  mixer::Mixer mixer;
  std::vector<automation::AutomationLane> automation;  // at most one lane per parameter
  std::string view;
  bool hidden = false;
  bool inactive = false;
  bool frozen = false;
  std::string comments;
  std::optional<TrackId> folder;
  bool folder_open = true;
  std::optional<mixer::Insert> instrument;
  bool ticks_timebase = false;
  std::optional<std::string> elastic;
  bool pinned = false;

  // A new track: one empty playlist named like the track, a strip for the format (Mono for MIDI tracks),
  // the view of its kind.
  static Track make(TrackId id, std::string name, TrackKind kind, mixer::ChannelFormat format, Rgb color);

  // The first lane of this parameter, or none.
  const automation::AutomationLane* lane(const automation::AutoParam& param) const;
  // The lane of this parameter, appended (enabled, no points) when missing.
  automation::AutomationLane& lane_mut(const automation::AutoParam& param);
  // The active playlist, or none when the index is out of range.
  const Playlist* active() const;
  Playlist* active_mut();
  // The clips of the active playlist; empty when the index is out of range.
  const std::vector<clip::Clip>& clips() const;
  std::size_t channels() const noexcept { return format.channels(); }

  bool operator==(const Track&) const = default;
};

}  // namespace halvorin::model::track

namespace halvorin::json {

template <>
struct EnumNames<model::track::TrackKind> {
  static constexpr std::array<std::string_view, 8> names{"Audio",      "Aux", "Master", "Midi",
                                                         "Instrument", "Vca", "Folder", "Video"};
};
template <>
struct EnumNames<model::track::TrackHeight> {
  static constexpr std::array<std::string_view, 8> names{"Micro", "Mini",  "Small",   "Medium",
                                                         "Large", "Jumbo", "Extreme", "Fit"};
};
template <>
struct Codec<model::track::Playlist> {
  static void write(Out& o, const model::track::Playlist& v);
  static Status read(const Node& n, model::track::Playlist& out);
};
template <>
struct Codec<model::track::Track> {
  static void write(Out& o, const model::track::Track& v);
  static Status read(const Node& n, model::track::Track& out);
};

}  // namespace halvorin::json
