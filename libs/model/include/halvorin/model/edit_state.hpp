#pragma once
// How a session is being edited and viewed: tool, edit mode, selections, grid, counters, zoom, option
// switches and the settings store.

#include <halvorin/json/codec.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/time/format.hpp>
#include <halvorin/time/grid.hpp>
#include <halvorin/time/units.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::model::session {

enum class Tool : std::uint8_t { Zoom, Trim, Selector, Grabber, Scrubber, Pencil, Smart };
enum class EditMode : std::uint8_t { Shuffle, Slip, Spot, Grid, GridRelative };

// Command-parameter ids, ASCII case folded, nothing trimmed: "zoom" .. "smart".
std::optional<Tool> tool_from_id(std::string_view id);
// "shuffle", "slip", "spot", "grid", "absolute_grid", "rel_grid", "relative_grid", "grid_relative".
std::optional<EditMode> edit_mode_from_id(std::string_view id);

struct ZoomState {
  double samples_per_px = 1024.0;  // positive and finite after loading
  std::int64_t scroll = 0;
  float waveform_zoom = 1.0f;
  std::array<double, 5> presets{64.0, 256.0, 1024.0, 4096.0, 16384.0};

  bool operator==(const ZoomState&) const = default;
};

struct EditState {
  Tool tool = Tool::Smart;
  EditMode edit_mode = EditMode::Slip;
  time::Range selection;
  std::vector<TrackId> selected_tracks;
  std::vector<ClipId> selected_clips;
  std::vector<SourceId> selected_sources;
  std::int64_t playhead = 0;
  time::GridValue grid = time::GridValue::note(time::NoteValue::Sixteenth);
  time::GridValue nudge = time::GridValue::seconds(1.0);
  bool grid_lines = true;
  time::TimeFormat main_counter = time::TimeFormat::MinSecs;
  std::optional<time::TimeFormat> sub_counter = time::TimeFormat::Samples;
  ZoomState zoom;
  std::vector<std::string> rulers{"bars_beats", "min_secs", "tempo", "meter", "markers"};
  bool link_timeline_edit = true;
  bool link_track_edit = false;
  bool insertion_follows_playback = false;
  bool loop_playback = false;
  bool pre_post_roll = false;
  std::int64_t pre_roll = 96000;
  std::int64_t post_roll = 96000;
  bool tab_to_transient = false;
  bool automation_follows_edit = true;
  bool markers_follow_edit = false;
  bool layered_editing = false;
  bool mirrored_midi = false;
  bool click = false;
  bool countoff = false;
  std::uint32_t countoff_bars = 2;
  bool midi_merge = false;
  std::string record_mode = "normal";
  bool loop_record = false;
  bool briskpunch = false;
  std::string scrolling = "page";
  std::string solo_mode = "sip";
  bool pre_fader_metering = false;
  bool delay_compensation = true;
  std::string keyboard_focus = "commands";
  time::Range timeline_selection;
  // Switches that are on and text settings "key=value", byte order, no repeats.
  std::set<std::string> flags{"view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows",
                              "view.marker.ruler_lines", "waveform.peak"};
  std::map<std::string, double> values;  // named numeric settings, finite

  // Whether `flags` holds exactly this text.
  bool flag(std::string_view name) const;
  // The finite number stored under the name, else the fallback.
  double value(std::string_view name, double fallback) const;
  void set_flag(std::string_view name, bool on);

  bool operator==(const EditState&) const = default;
};

}  // namespace halvorin::model::session

namespace halvorin::json {

template <>
struct EnumNames<model::session::Tool> {
  static constexpr std::array<std::string_view, 7> names{"Zoom",     "Trim",   "Selector", "Grabber",
                                                         "Scrubber", "Pencil", "Smart"};
};
template <>
struct EnumNames<model::session::EditMode> {
  static constexpr std::array<std::string_view, 5> names{"Shuffle", "Slip", "Spot", "Grid", "GridRelative"};
};
template <>
struct Codec<model::session::ZoomState> {
  static void write(Out& o, const model::session::ZoomState& v);
  static Status read(const Node& n, model::session::ZoomState& out);
};
template <>
struct Codec<model::session::EditState> {
  static void write(Out& o, const model::session::EditState& v);
  static Status read(const Node& n, model::session::EditState& out);
};

}  // namespace halvorin::json
