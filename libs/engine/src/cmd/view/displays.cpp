// The View menu's display switches: edit window columns, marker, clip and waveform displays, automation
// views, expanded sends and transport window parts; and the second view table, whose ruler rows live in
// rulers.cpp. Every switch is a name in the session's settings store, saved with the session; the engine
// only keeps and reports them.

#include "cmd/modules.hpp"
#include "cmd/switch_row.hpp"
#include "cmd/view/handlers.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>
#include <halvorin/engine/settings_store.hpp>

#include <array>

namespace halvorin::engine::cmd::view_more {

namespace {

// The names of one either-or choice. Each `clip_time` row passes this whole group along with its
// own name, so a new time display must be added here as well as to the table, spelled the same in
// both.
constexpr std::array<std::string_view, 4> kClipTime{"view.clip.time.current", "view.clip.time.original",
                                                    "view.clip.time.user", "view.clip.time.none"};
// Only peak and power exclude each other. The rectified, outlines and overlapped crossfades names
// share the `waveform.` prefix but are independent switches, so they stay out of this group.
constexpr std::array<std::string_view, 2> kWaveform{"waveform.peak", "waveform.power"};
// The set that "All" and "Minimal" write. It also holds `edit_view.track_number`, whose own row
// sits directly in the View menu and not among the Edit Window Views, so both commands change that
// one too. A column missing here would keep its state when either command runs.
constexpr std::array<std::string_view, 14> kEditColumns{
    "edit_view.comments",      "edit_view.mic_preamps",
    "edit_view.instruments",   "edit_view.inserts_ae",
    "edit_view.inserts_fj",    "edit_view.sends_ae",
    "edit_view.sends_fj",      "edit_view.io",
    "edit_view.object",        "edit_view.realtime_properties",
    "edit_view.track_color",   "edit_view.marker_controls",
    "edit_view.pinned_tracks", "edit_view.track_number"};
// Must hold the same names as the ten single-send rows in the table, or "All" and "None" would
// pass over a send.
constexpr std::array<std::string_view, 10> kExpandedSends{
    "expanded_send.a", "expanded_send.b", "expanded_send.c", "expanded_send.d", "expanded_send.e",
    "expanded_send.f", "expanded_send.g", "expanded_send.h", "expanded_send.i", "expanded_send.j"};

// The flag name is a template argument, so each literal yields a plain function of its own with
// the usual handler signature, and no name has to be handed over at run time. The request's params
// are ignored, which is why these rows show `{}`: the command picks its display and does not
// toggle it.
template <Name F>
CmdResult clip_time(Engine& engine, const Value&) {
  return more_util::exclusive_flag(engine, F.view(), kClipTime);
}

// Works like `clip_time`, over the peak and power pair.
template <Name F>
CmdResult waveform(Engine& engine, const Value&) {
  return more_util::exclusive_flag(engine, F.view(), kWaveform);
}

// Here the literal is a ruler name such as `markers2`, not a flag name. Unlike the two templates
// above, this one passes the params on, since the caller may state `visible`. Rulers are kept in a
// list of their own, `edit.rulers`, which `list_flags` reports beside the flags.
template <Name F>
CmdResult ruler_row(Engine& engine, const Value& params) {
  return toggle_ruler(engine, params, F.view());
}

// Writes the columns as one group whatever their present state, so running it twice gives the same
// result as once. The params are not read.
CmdResult edit_all(Engine& engine, const Value&) {
  return more_util::set_flags(engine, kEditColumns, true);
}

// The counterpart of `edit_all` over the same array, so the two always cover the same columns, the
// track number included.
CmdResult edit_minimal(Engine& engine, const Value&) {
  return more_util::set_flags(engine, kEditColumns, false);
}

// Turns on sends A to J together; the rows for single sends can still switch each one afterwards.
CmdResult sends_all(Engine& engine, const Value&) {
  return more_util::set_flags(engine, kExpandedSends, true);
}

CmdResult sends_none(Engine& engine, const Value&) {
  return more_util::set_flags(engine, kExpandedSends, false);
}

CmdResult list_flags(Engine& engine, const Value& params) {
  // A missing prefix becomes the empty string, which every name starts with, so all flags are
  // listed. That takes in names set by other command tables, such as `video.offline`, which is
  // present while the video track is off line.
  const std::string prefix(str_param(params, "prefix").value_or(""));
  const auto& edit = engine.session().edit;
  Value flags = Value::array();
  // The flags are kept sorted, so names with a common prefix stand side by side: the loop starts
  // at the first possible match and stops at the first name that differs. With `edit_view.io`,
  // `view.clip.name`, `view.clip.rating` and `view.marker.track_lane` set, the prefix `view.clip.`
  // starts at the second and ends before the fourth. An unordered container would break this.
  for (auto it = edit.flags.lower_bound(prefix); it != edit.flags.end() && it->starts_with(prefix); ++it)
    flags.push_back(*it);
  // The prefix narrows only the flags; the rulers are returned in full.
  return Value{{"flags", std::move(flags)}, {"rulers", edit.rulers}};
}

// The default text for plain switches. Rows whose handler reads something else, or nothing, must
// pass their own.
constexpr std::string_view kSwitchParams = "{value?: bool} (toggles when omitted)";

CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu, Handler run,
                std::string_view params = kSwitchParams) {
  // These rows need no selection and have no shortcut. They are journaled but not undoable, so an
  // undo step is not spent on a change of display.
  return table_row(std::nullopt, id, label, std::move(menu), params, always, run, true, false);
}

}  // namespace

// Two sets of names meet in this table. The first column is the command id, such as
// `view.edit_comments`; the template argument is the stored flag, such as `edit_view.comments`,
// and the two often differ. Since flags are saved with the session, renaming one would leave the
// old name behind in existing sessions, whereas a label can change freely.
std::vector<CommandSpec> specs() {
  const std::vector<std::string_view> edit_views{"View", "Edit Window Views"};
  // The tempo editor and key signature staff rows use deeper paths below this one. They are also
  // ordinary flags and not rulers, so they take `value` instead of `visible` and show up in the
  // flag list.
  const std::vector<std::string_view> rulers{"View", "Rulers"};
  const std::vector<std::string_view> markers{"View", "Marker Displays"};
  const std::vector<std::string_view> other{"View", "Other Displays"};
  // Holds both kinds of row: the four time displays, of which one is chosen, and independent
  // switches such as the clip name or rating.
  const std::vector<std::string_view> clip{"View", "Clip"};
  const std::vector<std::string_view> waveforms{"View", "Waveforms"};
  const std::vector<std::string_view> automation{"View", "Automation"};
  // Labels such as "All" come back in several submenus, here as well as under Edit Window Views
  // and Rulers, so a label identifies a row only together with its path.
  const std::vector<std::string_view> sends{"View", "Expanded Sends"};
  const std::vector<std::string_view> view{"View"};
  const std::vector<std::string_view> transport{"View", "Transport"};
  // Ruler rows read `visible` where the flag switches read `value`, so the default params text
  // would mislead there.
  constexpr std::string_view kVisible = "{visible?: bool}";

  // Not const, because one more row is appended after the list.
  std::vector<CommandSpec> rows{
      row("view.edit_comments", "Comments", edit_views, switch_row<"edit_view.comments">),
      row("view.edit_mic_preamps", "Mic Preamps", edit_views, switch_row<"edit_view.mic_preamps">),
      row("view.edit_instruments", "Instruments", edit_views, switch_row<"edit_view.instruments">),
      row("view.edit_inserts_ae", "Inserts A-E", edit_views, switch_row<"edit_view.inserts_ae">),
      row("view.edit_inserts_fj", "Inserts F-J", edit_views, switch_row<"edit_view.inserts_fj">),
      row("view.edit_sends_ae", "Sends A-E", edit_views, switch_row<"edit_view.sends_ae">),
      row("view.edit_sends_fj", "Sends F-J", edit_views, switch_row<"edit_view.sends_fj">),
      row("view.edit_io", "I/O", edit_views, switch_row<"edit_view.io">),
      row("view.edit_object", "Object", edit_views, switch_row<"edit_view.object">),
      row("view.edit_realtime_properties", "Real-Time Properties", edit_views,
          switch_row<"edit_view.realtime_properties">),
      row("view.edit_track_color", "Track Color", edit_views, switch_row<"edit_view.track_color">),
      row("view.edit_marker_controls", "Marker Controls", edit_views,
          switch_row<"edit_view.marker_controls">),
      row("view.edit_pinned_tracks", "Pinned Tracks", edit_views, switch_row<"edit_view.pinned_tracks">),
      row("view.edit_all", "All", edit_views, edit_all, "{} — shows every Edit window column"),
      row("view.edit_minimal", "Minimal", edit_views, edit_minimal,
          "{} — hides every optional Edit window column"),

      row("view.ruler_timecode2", "Timecode 2", rulers, ruler_row<"timecode2">, kVisible),
      row("view.ruler_markers2", "Markers 2", rulers, ruler_row<"markers2">, kVisible),
      row("view.ruler_markers3", "Markers 3", rulers, ruler_row<"markers3">, kVisible),
      row("view.ruler_markers4", "Markers 4", rulers, ruler_row<"markers4">, kVisible),
      row("view.ruler_markers5", "Markers 5", rulers, ruler_row<"markers5">, kVisible),
      row("view.ruler_all_markers", "All Marker Rulers", rulers, all_marker_rulers,
          "{visible?: bool} — shows (or hides) all five marker rulers"),
      row("view.ruler_all", "All", rulers, all_rulers, "{} — shows every ruler"),
      row("view.ruler_minimal", "Minimal", rulers, minimal_rulers,
          "{} — only the main time ruler and markers"),
      row("view.ruler_tempo_editor", "Tempo Editor", {"View", "Rulers", "Tempo"},
          switch_row<"view.ruler.tempo_editor">),
      row("view.ruler_key_staff", "Key Signature Staff", {"View", "Rulers", "Key Signature"},
          switch_row<"view.ruler.key_staff">),

      row("view.marker_track_lane", "Track Lane", markers, switch_row<"view.marker.track_lane">),
      row("view.marker_ruler_lines", "Ruler Lines", markers, switch_row<"view.marker.ruler_lines">),
      row("view.marker_folder_lines", "Folder Lines", markers, switch_row<"view.marker.folder_lines">),
      row("view.marker_ruler_lane_color", "Ruler Lane Color", markers,
          switch_row<"view.marker.ruler_lane_color">),
      row("view.marker_track_lane_color", "Track Lane Color", markers,
          switch_row<"view.marker.track_lane_color">),
      row("view.midi_input_display", "MIDI Input Display", other, switch_row<"view.midi_input_display">),
      row("view.midi_editor_clip_effects", "Clip Effects",
          {"View", "Other Displays", "Lower Dock", "MIDI Editor"},
          switch_row<"view.lower_dock.midi_editor.clip_effects">),
      row("view.clip_sync_point", "Sync Point", clip, switch_row<"view.clip.sync_point">),
      row("view.clip_processing_state", "Processing State", clip, switch_row<"view.clip.processing_state">),
      row("view.clip_name", "Name", clip, switch_row<"view.clip.name">),
      row("view.clip_channel_name", "Channel Name", clip, switch_row<"view.clip.channel_name">),
      row("view.clip_scene_take", "Scene And Take", clip, switch_row<"view.clip.scene_take">),
      row("view.clip_rating", "Rating", clip, switch_row<"view.clip.rating">),
      row("view.clip_overlap_shadows", "Overlap Shadows", clip, switch_row<"view.clip.overlap_shadows">),
      row("view.clip_transparency", "Transparency", clip, switch_row<"view.clip.transparency">),
      row("view.clip_overwrite_indicator", "Overwrite Indicator", clip,
          switch_row<"view.clip.overwrite_indicator">),
      row("view.clip_copy_move_indicators", "Copy/Move Indicators", clip,
          switch_row<"view.clip.copy_move_indicators">),
      row("view.clip_gain_line", "Clip Gain Line", clip, switch_row<"view.clip.gain_line">),
      row("view.clip_gain_info", "Clip Gain Info", clip, switch_row<"view.clip.gain_info">),
      row("view.clip_effects_status", "Clip Effects Status", clip, switch_row<"view.clip.effects_status">),
      row("view.clip_ara_note_overlay", "ARA Note Overlay", clip, switch_row<"view.clip.ara_note_overlay">),
      row("view.clip_time_current", "Current Time", clip, clip_time<"view.clip.time.current">, "{}"),
      row("view.clip_time_original", "Original Time Stamp", clip, clip_time<"view.clip.time.original">, "{}"),
      row("view.clip_time_user", "User Time Stamp", clip, clip_time<"view.clip.time.user">, "{}"),
      row("view.clip_time_none", "No Time", clip, clip_time<"view.clip.time.none">, "{}"),
      row("view.clip_all_channels", "Display on All Channels", clip, switch_row<"view.clip.all_channels">),

      row("view.waveform_peak", "Peak", waveforms, waveform<"waveform.peak">, "{}"),
      row("view.waveform_power", "Power", waveforms, waveform<"waveform.power">, "{}"),
      row("view.waveform_rectified", "Rectified", waveforms, switch_row<"waveform.rectified">),
      row("view.waveform_outlines", "Outlines", waveforms, switch_row<"waveform.outlines">),
      row("view.waveform_overlapped_crossfades", "Overlapped Crossfades", waveforms,
          switch_row<"waveform.overlapped_crossfades">),
      row("view.automation_trim_playlist", "Trim Playlist", automation,
          switch_row<"view.automation.trim_playlist">),
      row("view.automation_composite_playlist", "Composite Playlist", automation,
          switch_row<"view.automation.composite_playlist">),
      row("view.expanded_sends_all", "All", sends, sends_all, "{} — expands every send in the sends view"),
      row("view.expanded_sends_none", "None", sends, sends_none, "{}"),
      row("view.expanded_send_a", "Send A", sends, switch_row<"expanded_send.a">),
      row("view.expanded_send_b", "Send B", sends, switch_row<"expanded_send.b">),
      row("view.expanded_send_c", "Send C", sends, switch_row<"expanded_send.c">),
      row("view.expanded_send_d", "Send D", sends, switch_row<"expanded_send.d">),
      row("view.expanded_send_e", "Send E", sends, switch_row<"expanded_send.e">),
      row("view.expanded_send_f", "Send F", sends, switch_row<"expanded_send.f">),
      row("view.expanded_send_g", "Send G", sends, switch_row<"expanded_send.g">),
      row("view.expanded_send_h", "Send H", sends, switch_row<"expanded_send.h">),
      row("view.expanded_send_i", "Send I", sends, switch_row<"expanded_send.i">),
      row("view.expanded_send_j", "Send J", sends, switch_row<"expanded_send.j">),
      row("view.track_number", "Track Number", view, switch_row<"edit_view.track_number">),
      row("view.track_transcription_lane", "Track Transcription Lane", view,
          switch_row<"view.track_transcription_lane">),
      row("view.dropped_video_frame_indicator", "Dropped Video Frame Indicator", view,
          switch_row<"view.dropped_video_frame_indicator">),
      row("view.transport_counters", "Counters", transport, switch_row<"view.transport.counters">),
      row("view.transport_midi_controls", "MIDI Controls", transport,
          switch_row<"view.transport.midi_controls">),
      row("view.transport_synchronization", "Synchronization", transport,
          switch_row<"view.transport.synchronization">),
      row("view.transport_ableton_link", "Ableton Link", transport,
          switch_row<"view.transport.ableton_link">),
      row("view.transport_output_meters", "Output Meters", transport,
          switch_row<"view.transport.output_meters">),
      row("view.transport_expanded", "Expanded", transport, switch_row<"view.transport.expanded">),
  };
  // Built apart from the list because `row` marks each command as journaled, and this one needs a
  // different setting.
  auto flags =
      row("view.flags", "View Flags", {}, list_flags, "{prefix?} — lists the view/option flags that are on");
  // `list_flags` only reads the session, so there is no change to record. `row` has already made
  // it not undoable.
  flags.journaled = false;
  rows.push_back(std::move(flags));
  return rows;
}

}  // namespace halvorin::engine::cmd::view_more
