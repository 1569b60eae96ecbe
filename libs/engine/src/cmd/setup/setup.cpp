// The setup table: option switches of the settings store, device-facing setup values, I/O setup, importing
// session data, and the timecode, sync and MIDI setup dialogs. The handlers live in settings.cpp,
// io.cpp, sync.cpp, destructive_punch.cpp and import_tracks.cpp.

#include "cmd/modules.hpp"
#include "cmd/setup/handlers.hpp"
#include "cmd/switch_row.hpp"

#include <halvorin/engine/params.hpp>
#include <halvorin/engine/settings_store.hpp>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;

// Builds the command rows for the Options and Setup menus and for session import, tying each
// command id to its label, menu path, parameter help and handler. specs() assembles the list
// through row(), which fills in the arguments the rows share. Shared handlers that need one more
// argument are reached through small adapters: offset fixes the settings key at compile time,
// while hardware and playback_engine fix a flag. Switch rows likewise carry their key as a
// template argument, so a handler need not find out which row called it.
template <Name Key>
CmdResult offset(Engine& engine, const Value& params) {
  return offset_setting(engine, params, Key.view());
}

// Passes false, so a delay_compensation parameter sent to this command is ignored, although the
// reply still reports the current value.
CmdResult hardware(Engine& engine, const Value& params) {
  return engine_settings(engine, params, false);
}

// Passes true, which lets delay_compensation be changed along with the device and buffer size.
CmdResult playback_engine(Engine& engine, const Value& params) {
  return engine_settings(engine, params, true);
}

// The defaults suit a command that writes to the settings store: journaled but not undoable. A row
// that differs must say so with the last two arguments, and since both are plain bools their order
// matters.
CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::string_view params, Handler run, bool journaled = true, bool undoable = false) {
  return table_row(std::nullopt, id, label, std::move(menu), params, always, run, journaled, undoable);
}

// Help texts longer than a line, kept whole so they can be searched for.
// clang-format off
constexpr std::string_view kImportParams = "{path, tracks?: [names]} — imports tracks (clips, playlists, mixer, automation, audio) from another session";
// Without `tracks` the handler takes the record-armed tracks. In both cases it drops those that
// are not audio, and it returns an error when none remain or the session has no content.
constexpr std::string_view kDpeParams = "{tracks?} — consolidates each record-armed (or given) audio track into one continuous clip for destructive punch";
// The kinds listed here must match the kMidiKinds table in sync.cpp, because a kind missing from
// that table is skipped without an error. `filter` is applied before `allow`, so a kind given in
// both ends up allowed.
constexpr std::string_view kFilterParams = "{filter?: [notes|pitch_bend|mono_aftertouch|poly_aftertouch|program|cc|sysex|realtime], allow?: [...]} — filtered kinds are not recorded";
// clang-format on

CommandSpec import_row() {
  // Both flags are true because an import adds tracks to the session, not just a stored setting.
  auto r = row("file.import_session_data", "Session Data...", {"File", "Import"}, kImportParams,
               import_session_data, true, true);
  // row() has no parameter for a shortcut, so it is set on the finished row. The keyboard shortcut
  // listing skips rows where this field is empty.
  r.shortcut = "Alt+Shift+I";
  return r;
}

}  // namespace

std::vector<CommandSpec> specs() {
  // The three menu paths are copied into the rows, as row() takes its menu by value. The views
  // inside them point at string literals and stay valid after this function returns.
  const std::vector<std::string_view> opts{"Options"};
  const std::vector<std::string_view> setup{"Setup"};
  const std::vector<std::string_view> midi{"Setup", "MIDI"};
  constexpr std::string_view kToggle = "{value?: bool} (toggles when omitted)";
  // The id and the key given to switch_row are separate texts and differ in two rows, marker
  // target and keyboard lock, so neither may be derived from the other. Handlers also repeat their
  // id for error messages, for example "setup.io" in io.cpp, and a renamed command has to be
  // changed in both places. The shortcut listing passes false for journaled because it only reads.
  // The rows marked undoable change the session beyond its settings store, such as its busses,
  // tracks or timecode start.
  return {
      row("options.destructive_punch", "OverPunch", opts, kToggle, switch_row<"options.destructive_punch">),
      row("options.transport_online", "Transport Online", opts, kToggle,
          switch_row<"options.transport_online">),
      row("options.dynamic_transport", "Dynamic Transport", opts, kToggle,
          switch_row<"options.dynamic_transport">),
      row("options.marker_target_follows_selection", "Marker Target Follows First Selected Track", opts,
          kToggle, switch_row<"options.marker_target_follows_first_selected_track">),
      row("options.midi_thru", "MIDI Thru", opts, kToggle, switch_row<"options.midi_thru">),
      row("options.auto_spot_clips", "Auto-Spot Clips", opts, kToggle, switch_row<"options.auto_spot_clips">),
      row("options.keyboard_lock", "Edit/Tool Mode Keyboard Lock", opts, kToggle,
          switch_row<"options.edit_tool_mode_keyboard_lock">),
      row("options.calibration_mode", "Calibration Mode", opts, kToggle,
          switch_row<"options.calibration_mode">),
      row("options.midi_live_mode", "MIDI Live Mode", opts, kToggle, switch_row<"options.midi_live_mode">),
      row("options.low_latency_monitoring", "Low Latency Monitoring", opts, kToggle,
          switch_row<"options.low_latency_monitoring">),
      row("setup.hardware", "Hardware...", setup,
          "{device?, buffer_size?: 16..8192} — audio interface settings (sample rate is the session's)",
          hardware),
      row("setup.playback_engine", "Playback Engine...", setup,
          "{device?, buffer_size?: 16..8192, delay_compensation?: bool}", playback_engine),
      row("setup.disk_allocation", "Disk Allocation...", setup,
          "{path?, track?} — the record folder for the session, or for one track", disk_allocation),
      row("setup.peripherals", "Peripherals...", setup,
          "{settings?: {name: number|bool|string}} — control surface / sync device settings", peripherals),
      row("setup.click_countoff", "Click/Countoff...", setup,
          "{volume_db?: -60..12, accent_note?: 0..127, normal_note?: 0..127, accent_velocity?, "
          "normal_velocity?, "
          "countoff?: bool, countoff_bars?: 1..16, only_during_record?: bool}",
          click_countoff),
      row("setup.keyboard_shortcuts", "Keyboard Shortcuts...", setup, "{filter?} — every command shortcut",
          keyboard_shortcuts, false),
      row("setup.transcription_settings", "Transcription Settings...", setup,
          "{enabled?: bool, language?: 'en'}", transcription_settings),
      row("setup.io", "I/O...", setup,
          "{action?: list|create_bus|rename_bus|delete_bus|create_output|rename_output|delete_output, name?, "
          "new_name?, format?: stereo, first_channel?: 0}",
          io_setup, true, true),
      row("options.prepare_dpe_tracks", "Prepare DPE Tracks", opts, kDpeParams, prepare_dpe, true, true),
      import_row(),
      row("setup.current_timecode", "Current Timecode Position...", setup,
          "{timecode: 'HH:MM:SS:FF'} — sets the session start so the insertion point reads this timecode",
          current_timecode, true, true),
      row("setup.current_feet_frames", "Current Feet+Frames Position...", setup,
          "{feet_frames: 'F+FF'} — the feet+frames reading at the insertion point", current_feet_frames),
      row("setup.external_timecode_offset", "External Timecode Offset...", setup,
          "{frames?: ±, samples?: ±} — offset applied to incoming timecode", offset<"sync.external_offset">),
      row("setup.video_sync_offset", "Video Sync Offset...", setup,
          "{frames?: ±, samples?: ±} — offset between audio and video playback", offset<"video.sync_offset">),
      row("setup.midi_studio", "MIDI Studio...", midi, "{devices?: [names]} — the MIDI devices in the studio",
          midi_studio),
      row("setup.midi_beat_clock", "MIDI Beat Clock...", midi,
          "{enabled?: bool, offset?: samples, destination?: name}", midi_beat_clock),
      row("setup.midi_input_filter", "MIDI Input Filter...", midi, kFilterParams, midi_input_filter),
      row("setup.midi_input_devices", "MIDI Input Devices...", midi, "{enable?: [names], disable?: [names]}",
          midi_input_devices),
  };
}

}  // namespace halvorin::engine::cmd::setup_more
