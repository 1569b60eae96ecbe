// The `mix` command table: fader, pan, switches, trim, busses, inserts, sends and automation lanes of
// the tracks' mixer strips. Every row is journaled and undoable.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::mix {

namespace {

// Builds the table that binds the mixer and automation command ids to their handlers. `specs`
// lists the commands, and this helper turns each entry into a `CommandSpec` through `table_row`,
// filling in what the rows have in common. A row joins an id, a label, an optional shortcut, a
// parameter description, a guard and a handler; the handlers themselves live in the sibling files
// and are declared in the shared header.
CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::string_view params, Guard guard, Handler run, bool automation_menu = false) {
  // The path stays empty unless the row asks for the Automation submenu, which the thinning,
  // write-to, clip gain conversion and copy-to-send rows do. Breakpoint, range write and clear
  // rows do not, as they need values or a parameter name in the request.
  std::vector<std::string_view> menu;
  if (automation_menu) menu = {"Edit", "Automation"};
  // The menu vector is local and is moved out, but its string views point at literals, which live
  // for the whole program. Text passed in for a new row should be a literal too, or otherwise
  // outlive the table.
  return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, true);
}

// Shared by the plain on/off rows: mute, solo safe, record enable, input monitoring and phase
// invert. Solo spells out its own text because it also takes "exclusive".
constexpr std::string_view kSwitch = "{tracks?, value?: bool}";

}  // namespace

// The guard of a row follows what its handler works on. Clearing solos or mutes and making a bus
// use `always`; thinning all uses `has_tracks`, since it walks the session's tracks and ignores
// the selection; the write-to and conversion rows use `has_range`, since they act over a stretch
// of time. The rest use `has_selection`.
std::vector<CommandSpec> specs() {
  constexpr auto none = std::nullopt;
  // The parameter texts are descriptions, while the handlers read the keys by name on their own. A
  // key renamed or added in a handler has to be changed here as well.
  return {
      row("mix.volume", "Set Volume", none, "{tracks?, db: -144..12 | delta_db}", has_selection, volume),
      row("mix.pan", "Set Pan", none, "{tracks?, pan: -1..1, index?: 0|1}", has_selection, pan),
      row("mix.mute", "Mute", "Shift+M", kSwitch, has_selection, mute),
      row("mix.solo", "Solo", "Shift+S", "{tracks?, value?: bool, exclusive?: bool}", has_selection, solo),
      row("mix.solo_safe", "Solo Safe", none, kSwitch, has_selection, solo_safe),
      row("mix.clear_solos", "Clear All Solos", none, "{}", always, clear_solos),
      row("mix.clear_mutes", "Clear All Mutes", none, "{}", always, clear_mutes),
      row("mix.record_arm", "Record Enable", "Shift+R", kSwitch, has_selection, record_arm),
      row("mix.input_monitor", "Input Monitoring", "Shift+I", kSwitch, has_selection, input_monitor),
      row("mix.phase_invert", "Phase Invert", none, kSwitch, has_selection, phase_invert),
      row("mix.trim", "Input Trim", none, "{tracks?, db}", has_selection, trim),
      row("mix.automation_mode", "Automation Mode", none,
          "{tracks?, mode: off|read|touch|latch|touch/latch|write|trim}", has_selection, automation_mode),
      row("mix.insert", "Insert Plugin", none,
          "{track?, slot?: 0..9 | a..j, plugin: id, params?: {id: value}}", has_selection, insert),
      row("mix.insert_remove", "Remove Insert", none, "{track?, slot}", has_selection, insert_remove),
      row("mix.insert_bypass", "Bypass Insert", none, "{track?, slot, value?: bool}", has_selection,
          insert_bypass),
      row("mix.insert_param", "Set Plugin Parameter", none, "{track?, slot, param, value}", has_selection,
          insert_param),
      row("mix.insert_params", "Set Plugin Parameters", none,
          "{track?, slot, params: {id: value}, preset?: name}", has_selection, insert_params),
      row("mix.insert_move", "Move Insert", none, "{track?, from, to}", has_selection, insert_move),
      row("mix.send", "Assign Send", none,
          "{track?, slot?: 0..9|a..j, bus: name, level_db?: 0 (kept when re-targeting), pre_fader?: false}",
          has_selection, send),
      row("mix.send_remove", "Remove Send", none, "{track?, slot}", has_selection, send_remove),
      row("mix.send_level", "Send Level", none, "{track?, slot, db?, pan?, mute?, pre_fader?}", has_selection,
          send_level),
      row("mix.new_bus", "New Bus", none, "{name, format?: stereo}", always, new_bus),
      row("automation.set_point", "Add Automation Breakpoint", none,
          "{track?, param: volume|pan|mute|send_a_level|plugin:a:<id>, at, value}", has_selection, set_point),
      row("automation.write_range", "Write Automation", none, "{track?, param, start?, end?, value}",
          has_selection, write_range),
      row("automation.clear", "Clear Automation", none, "{track?, param?, start?, end?}", has_selection,
          clear_lane),
      row("automation.thin", "Thin", "Cmd+Alt+T", "{tracks?, tolerance?: 0.1}", has_selection, thin, true),
      row("automation.thin_all", "Thin All", none, "{tolerance?: 0.1}", has_tracks, thin_all, true),
      row("automation.write_to_current", "Write to Current", "Cmd+/", "{tracks?}", has_range,
          write_to_current, true),
      row("automation.write_to_all", "Write to All Enabled", "Cmd+Alt+/", "{tracks?}", has_range,
          write_to_all, true),
      row("automation.volume_to_clip_gain", "Convert Volume Automation to Clip Gain", none, "{tracks?}",
          has_range, vol_to_clip_gain, true),
      row("automation.clip_gain_to_volume", "Convert Clip Gain to Volume Automation", none, "{tracks?}",
          has_range, clip_gain_to_vol, true),
      row("automation.copy_to_send", "Copy to Send...", "Cmd+Alt+H", "{tracks?, send: slot}", has_selection,
          copy_to_send, true),
  };
}

}  // namespace halvorin::engine::cmd::mix
