#pragma once
// The whole session document: tracks, media, busses, outputs, markers, groups, tempo, edit state, the one
// identifier counter, and the pool of decoded audio (never written to the document).
//
// Copying a session is cheap: tracks, clip lists and MIDI sequences sit behind copy-on-write handles and
// decoded audio is shared, so undo snapshots cost only what a command changes. Reading a track is
// `s.tracks[i]->name`; changing it is `s.tracks[i].mut().name = ...`.

#include <halvorin/base/cow.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/clip.hpp>
#include <halvorin/model/edit_state.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/marker.hpp>
#include <halvorin/model/route.hpp>
#include <halvorin/model/source.hpp>
#include <halvorin/model/track.hpp>
#include <halvorin/time/tempo.hpp>
#include <halvorin/time/timecode.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::model::session {

enum class BitDepthSetting : std::uint8_t { Int16, Int24, Float32 };

inline constexpr std::uint32_t kFormatVersion = 1;

// The palette new tracks take their colours from, and the colour of Master tracks.
extern const std::array<Rgb, 16> kTrackPalette;
inline constexpr Rgb kMasterColor{0x8c, 0x8c, 0x8c};

class SessionError {
 public:
  enum class Kind : std::uint8_t { NotSession, TooNew };

  static SessionError not_session(std::string detail) {
    return SessionError(Kind::NotSession, std::move(detail), 0);
  }
  static SessionError too_new(std::uint32_t version) { return SessionError(Kind::TooNew, {}, version); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::uint32_t version() const noexcept { return version_; }
  // "not a Halvorin session: {}", "session file version {} is newer than this Halvorin supports".
  std::string message() const;

  bool operator==(const SessionError&) const = default;

 private:
  SessionError(Kind k, std::string detail, std::uint32_t version)
      : kind_(k), detail_(std::move(detail)), version_(version) {}
  Kind kind_;
  std::string detail_;
  std::uint32_t version_;
};

struct Session {
  std::uint32_t format_version = kFormatVersion;
  std::string name = "Untitled";
  std::uint32_t sample_rate = 48000;
  BitDepthSetting bit_depth = BitDepthSetting::Int24;
  time::FrameRate frame_rate = time::FrameRate::Fps30;
  std::int64_t timecode_start = 0;  // samples
  time::TempoMap tempo;
  std::vector<std::pair<std::int64_t, std::string>> key_signatures;
  std::vector<base::Cow<track::Track>> tracks;  // display order; Master tracks last
  std::vector<source::Source> sources;
  std::vector<source::VideoSource> videos;
  std::vector<mixer::Bus> busses;
  std::vector<mixer::OutputPath> outputs{mixer::OutputPath{}};
  std::vector<markers::MemoryLocation> markers;  // ascending start
  std::vector<markers::Group> groups;
  EditState edit;
  std::uint64_t next_id = 1;
  std::string comments;
  std::map<ClipId, base::Cow<midi::Sequence>> midi_originals;
  // Not part of the document, and not compared.
  std::optional<std::string> path;
  // Not part of the document; compared by identity of the shared audio.
  source::SourcePool pool;

  // `Session{}` is the empty default session; `make` gives it a name and rate, with two seconds of pre-
  // and post-roll at that rate.
  static Session make(std::string name, std::uint32_t sample_rate);

  // The next identifier: `next_id` (1 when 0); the counter stops at the largest value.
  std::uint64_t alloc();
  ClipId new_clip_id() { return ClipId{alloc()}; }

  // Adds a track with a unique name (the kind's default name when none is given); Master tracks go last,
  // every other track before the first Master track.
  TrackId add_track(track::TrackKind kind, mixer::ChannelFormat format,
                    std::optional<std::string> name = std::nullopt);
  // The name itself when free and not one of the always-numbered names, else "name n" for the first free n.
  std::string unique_track_name(std::string_view name) const;
  // Palette entry (number of non-Master tracks mod 16).
  Rgb next_track_color() const;
  // The bus with this name ignoring ASCII case (unchanged), or a new one.
  BusId add_bus(std::string_view name, mixer::ChannelFormat format);
  // A new marker numbered one above the largest number, end at least start, markers kept by start.
  MarkerId add_marker(std::string_view name, markers::MarkerKind kind, std::int64_t start, std::int64_t end);

  // The latest clip end over the active playlists; 0 without clips.
  std::int64_t content_end() const;
  // The first output's format when it has 2 to 16 channels, else Stereo.
  mixer::ChannelFormat main_format() const;

  const track::Track* track(TrackId id) const;
  // Writable (unshared first), or none.
  track::Track* track_mut(TrackId id);
  std::optional<std::size_t> track_index(TrackId id) const;
  // Exact name first, then ignoring ASCII case.
  const track::Track* track_by_name(std::string_view name) const;
  const mixer::Bus* bus(BusId id) const;
  const mixer::Bus* bus_by_name(std::string_view name) const;
  // By a search by halves in a list in id order (as commands keep it), else by a walk; of an id listed
  // twice out of order (only a document written so has that) either may be found.
  const source::Source* source(SourceId id) const;
  const source::VideoSource* video(SourceId id) const;
  const markers::MemoryLocation* marker(MarkerId id) const;
  // Searches the active playlists only.
  std::optional<std::pair<TrackId, const clip::Clip*>> find_clip(ClipId id) const;
  // Writable (the track and its clip list are unshared first), or none.
  clip::Clip* find_clip_mut(ClipId id);

  // Every clip of every playlist (not only the active ones), in track, playlist and clip order.
  std::vector<const clip::Clip*> all_clips() const;
  // The audio clips that play this source, in the same order.
  std::vector<const clip::Clip*> clips_using(SourceId source) const;

  // The repair after loading: id counter, strips, playlists, clips, lanes, videos, stored sequences, zoom.
  void sanitize();

  // The document text (pretty, keys in declaration order, no trailing newline). A number that is not
  // finite is written as the repair after loading would leave it, so every written session reads back.
  std::expected<std::string, SessionError> to_json() const;
  // The same text handed to `sink` a part at a time as it is made, never held whole.
  void write_json(const std::function<void(std::string_view)>& sink) const;
  // Parse, version check, typed read, repair. The pool of the result is empty and its path unset.
  static std::expected<Session, SessionError> from_json(std::string_view text);

  // Over the 20 document members and the pool; the path does not count.
  bool operator==(const Session& o) const;
};

}  // namespace halvorin::model::session

namespace halvorin::json {

template <>
struct EnumNames<model::session::BitDepthSetting> {
  static constexpr std::array<std::string_view, 3> names{"Int16", "Int24", "Float32"};
};
template <>
struct Codec<model::session::Session> {
  static void write(Out& o, const model::session::Session& v);
  static Status read(const Node& n, model::session::Session& out);
};

}  // namespace halvorin::json
