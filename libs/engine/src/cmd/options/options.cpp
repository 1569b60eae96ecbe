// The `options` command table: the Options menu switches, record, scrolling, solo and keyboard-focus
// modes, pre- and post-roll amounts, and the session format, preferences and edit-settings reset of the
// Setup menu. Every option is a typed field of the edit state, so it is saved with the session.

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/text.hpp>

#include <algorithm>
#include <array>

namespace halvorin::engine::cmd::options {

namespace {

using json::Value;
using model::session::BitDepthSetting;
using model::session::EditState;

// A boolean "value" sets the option; anything else flips it.
template <bool EditState::*Field>
CmdResult switch_field(Engine& engine, const Value& params) {
  // The field is a template argument, so each option gets its own plain function that fits the
  // handler signature, and the rows need no captured state.
  auto& field = engine.session_mut().edit.*Field;
  // The negated value is computed before the assignment, so the flip always starts from the stored
  // state.
  field = bool_param(params, "value").value_or(!field);
  return Value{{"value", field}};
}

// `record_mode` holds "normal" or one mode name; toggling a mode that is not on switches straight to it.
CmdResult record_mode(Engine& engine, const Value& params, std::string_view mode) {
  auto& current = engine.session_mut().edit.record_mode;
  const auto value = bool_param(params, "value");
  // Without a "value" the mode toggles against its own name. With "lanepunch" on, toggling
  // "destructive" switches to "destructive", and toggling it once more returns to "normal".
  const bool on = value ? *value : current != mode;
  // One string holds the mode, so two modes can never be on together. An explicit false writes
  // "normal" whichever mode was on.
  current = on ? std::string(mode) : "normal";
  return Value{{"record_mode", current}};
}

CmdResult destructive_record(Engine& engine, const Value& params) {
  return record_mode(engine, params, "destructive");
}

CmdResult lanepunch(Engine& engine, const Value& params) {
  return record_mode(engine, params, "lanepunch");
}

CmdResult scrolling(Engine& engine, const Value& params) {
  static constexpr std::array<std::string_view, 5> kModes{"none", "after_playback", "page", "continuous",
                                                          "center"};
  auto mode = str_param(params, "mode");
  // Checked before the session is opened for changes, so an unknown or missing mode leaves the
  // current one in place.
  if (!mode || std::find(kModes.begin(), kModes.end(), *mode) == kModes.end())
    return std::unexpected(bad("options.scrolling", "unknown mode"));
  auto& edit = engine.session_mut().edit;
  edit.scrolling = std::string(*mode);
  return Value{{"mode", edit.scrolling}};
}

CmdResult solo_mode(Engine& engine, const Value& params) {
  // The text is rebuilt on each call, starting from "sip" when no mode is given. Leaving out `xor`
  // therefore also removes an earlier suffix.
  std::string mode(str_param(params, "mode").value_or("sip"));
  // The mixer's solo command searches the stored text for "xor" to decide whether a solo is
  // exclusive, so the suffix must keep that word.
  if (bool_or(params, "xor", false)) mode += "+xor";
  auto& edit = engine.session_mut().edit;
  // The mode is copied into the session here, because the reply takes the local string by move.
  edit.solo_mode = mode;
  return Value{{"mode", std::move(mode)}};
}

CmdResult keyboard_focus(Engine& engine, const Value& params) {
  static constexpr std::array<std::string_view, 4> kFocus{"none", "clips", "groups", "commands"};
  auto& edit = engine.session_mut().edit;
  std::string focus;
  if (auto given = str_param(params, "focus")) {
    // An explicit focus is validated first, and an unknown one returns before anything is stored.
    if (std::find(kFocus.begin(), kFocus.end(), *given) == kFocus.end())
      return std::unexpected(bad("options.keyboard_focus", fmt::format("unknown focus `{}`", *given)));
    focus = std::string(*given);
  } else {
    // Without a `focus` this toggles between "commands" and "none". From "clips" or "groups" it
    // goes to "commands", and the earlier focus is not remembered.
    focus = edit.keyboard_focus == "commands" ? "none" : "commands";
  }
  edit.keyboard_focus = focus;
  return Value{{"focus", std::move(focus)}};
}

template <std::int64_t EditState::*Field>
CmdResult roll_amount(Engine& engine, const Value& params, std::string_view id, std::string_view key) {
  // The result has two layers: an error for a length that cannot be read, and an empty optional
  // for an omitted one.
  auto length = position_param(engine, id, params, "length");
  if (!length) return std::unexpected(length.error());
  // An omitted length sets the roll to 0, and a negative one is raised to 0, so the stored amount
  // is never below zero.
  const std::int64_t amount = std::max<std::int64_t>(length->value_or(0), 0);
  // The target field is fixed at compile time, which lets pre-roll and post-roll share this body
  // and differ only in the id for errors and the key in the reply.
  engine.session_mut().edit.*Field = amount;
  return Value{{std::string(key), amount}};
}

CmdResult pre_roll(Engine& engine, const Value& params) {
  return roll_amount<&EditState::pre_roll>(engine, params, "options.pre_roll", "pre_roll");
}

CmdResult post_roll(Engine& engine, const Value& params) {
  return roll_amount<&EditState::post_roll>(engine, params, "options.post_roll", "post_roll");
}

// A number and a text read alike: 16 and "16" are the same, and anything beginning with 32 is float.
std::optional<BitDepthSetting> bit_depth(const Value& v) {
  std::string_view text;
  // Serialising first makes both forms alike: the number gives 16 and the text gives "16" in
  // quotes, which the loops below strip. The string has to stay alive while `text` points into it.
  const std::string dumped = v.dump();
  text = dumped;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const std::string lower = base::to_ascii_lower(text);
  // 16 and 24 must match exactly, so "16f" is refused, while "32", "32f" and "32F" all reach the
  // float case.
  if (lower == "16") return BitDepthSetting::Int16;
  if (lower == "24") return BitDepthSetting::Int24;
  if (lower.size() >= 2 && lower.starts_with("32")) return BitDepthSetting::Float32;
  return std::nullopt;
}

// Reports the settings as the session now holds them, so the caller also sees those it did not
// change.
Value session_reply(const model::session::Session& s) {
  // The enum value is the index into the name table, so the names must stay in the order of the
  // enumerators.
  return Value{{"bit_depth", json::EnumNames<BitDepthSetting>::names[static_cast<std::size_t>(s.bit_depth)]},
               {"frame_rate", time::frame_rate_info(s.frame_rate).label},
               {"sample_rate", s.sample_rate}};
}

}  // namespace

// Every value is checked before the session changes, so a bad bit depth leaves a good frame rate unset too.
CmdResult session_setup(Engine& engine, const Value& params) {
  constexpr std::string_view id = "setup.session";
  std::optional<time::FrameRate> rate;
  // The rate is matched against the display labels without regard to case, so "29.97 drop" finds
  // "29.97 Drop". An omitted label leaves `rate` empty, which later means "keep the current one".
  if (auto label = str_param(params, "frame_rate")) {
    for (auto r : time::kAllFrameRates)
      if (base::eq_ignore_ascii_case(*label, time::frame_rate_info(r).label)) {
        rate = r;
        break;
      }
    // Reached with an empty `rate` only when a label was given and none matched.
    if (!rate) return std::unexpected(bad(id, "unknown frame rate"));
  }
  std::optional<BitDepthSetting> depth;
  if (const auto* given = raw_param(params, "bit_depth")) {
    depth = bit_depth(*given);
    if (!depth) return std::unexpected(bad(id, "bit_depth must be 16, 24 or 32f"));
  }
  // The last value that can be refused. It has to stay above `session_mut()` to keep the update
  // all or nothing.
  auto start = position_param(engine, id, params, "timecode_start");
  if (!start) return std::unexpected(start.error());
  auto& s = engine.session_mut();
  if (rate) s.frame_rate = *rate;
  if (depth) s.bit_depth = *depth;
  // The outer layer was checked for an error above; the inner one tells whether a start was given
  // at all. Without one the old start stays.
  if (*start) s.timecode_start = **start;
  if (auto name = str_param(params, "name")) s.name = std::string(*name);
  return session_reply(s);
}

namespace {

CmdResult preferences(Engine& engine, const Value&) {
  // Reads the edit state through the const session and changes nothing.
  return Value{{"edit", json::to_value(engine.session().edit)}};
}

CmdResult reset_edit_state(Engine& engine, const Value&) {
  auto& edit = engine.session_mut().edit;
  // A default-constructed state supplies the defaults, so a new option field is reset without any
  // change here. A field that should survive the reset must be carried over explicitly, like the
  // two below.
  EditState fresh;
  // Moving is fine because the old state is overwritten two lines further down. The track
  // selection and the edit selection are contents the user is working on, not settings.
  fresh.selected_tracks = std::move(edit.selected_tracks);
  fresh.selection = edit.selection;
  edit = std::move(fresh);
  return Value::object();
}

CommandSpec row(std::string_view id, std::string_view label, std::optional<std::string_view> shortcut,
                std::vector<std::string_view> menu, std::string_view params, Handler run) {
  // Rows of this table are available at any time, journaled and not undoable unless changed
  // afterwards.
  return table_row(shortcut, id, label, std::move(menu), params, always, run, true, false);
}

}  // namespace

std::vector<CommandSpec> specs() {
  const auto none = std::nullopt;
  const std::vector<std::string_view> opts{"Options"};
  const std::vector<std::string_view> setup{"Setup"};
  // The parameter text shared by the rows whose handler reads just the boolean "value".
  constexpr std::string_view kBool = "{value?: bool}";
  using E = EditState;
  std::vector<CommandSpec> rows{
      row("options.loop_record", "Loop Record", "Alt+L", opts, kBool, switch_field<&E::loop_record>),
      row("options.briskpunch", "BriskPunch", "Cmd+Shift+P", opts, kBool, switch_field<&E::briskpunch>),
      row("options.pre_post_roll", "Pre/Post-Roll", "Cmd+K", opts, kBool, switch_field<&E::pre_post_roll>),
      row("options.loop_playback", "Loop Playback", "Cmd+Shift+L", opts, kBool,
          switch_field<&E::loop_playback>),
      row("options.link_timeline_edit", "Link Timeline and Edit Selection", "Shift+/", opts, kBool,
          switch_field<&E::link_timeline_edit>),
      row("options.link_track_edit", "Link Track and Edit Selection", none, opts, kBool,
          switch_field<&E::link_track_edit>),
      row("options.insertion_follows_playback", "Insertion Follows Playback", none, opts, kBool,
          switch_field<&E::insertion_follows_playback>),
      row("options.tab_to_transient", "Tab to Transient", "Cmd+Alt+Tab", opts, kBool,
          switch_field<&E::tab_to_transient>),
      row("options.mirrored_midi", "Mirrored MIDI Editing", none, opts, kBool,
          switch_field<&E::mirrored_midi>),
      row("options.automation_follows_edit", "Automation Follows Edit", none, opts, kBool,
          switch_field<&E::automation_follows_edit>),
      row("options.markers_follow_edit", "Markers Follow Edit", none, opts, kBool,
          switch_field<&E::markers_follow_edit>),
      row("options.layered_editing", "Layered Editing", none, opts, kBool, switch_field<&E::layered_editing>),
      row("options.click", "Click", none, opts, kBool, switch_field<&E::click>),
      row("options.countoff", "Count Off", none, {}, kBool, switch_field<&E::countoff>),
      row("options.midi_merge", "MIDI Merge", none, {}, kBool, switch_field<&E::midi_merge>),
      row("options.pre_fader_metering", "Pre-Fader Metering", none, opts, kBool,
          switch_field<&E::pre_fader_metering>),
      row("options.delay_compensation", "Delay Compensation", none, opts, kBool,
          switch_field<&E::delay_compensation>),
      row("options.destructive_record", "Destructive Record", none, opts, kBool, destructive_record),
      row("options.lanepunch", "LanePunch", "Cmd+Shift+T", opts, kBool, lanepunch),
      row("options.scrolling", "Edit Window Scrolling", none, {"Options", "Edit Window Scrolling"},
          "{mode: none|after_playback|page|continuous|center}", scrolling),
      row("options.solo_mode", "Solo Mode", none, {"Options", "Solo Mode"},
          "{mode: sip|afl|pfl, latch?: bool, xor?: bool}", solo_mode),
      row("options.keyboard_focus", "Keyboard Focus", none, {},
          "{focus?: commands|clips|groups|none} — toggles Commands Keyboard Focus when omitted",
          keyboard_focus),
      row("options.pre_roll", "Pre-Roll Amount", none, {}, "{length: samples|{seconds}}", pre_roll),
      row("options.post_roll", "Post-Roll Amount", none, {}, "{length}", post_roll),
      row("setup.session", "Session", "Cmd+2", setup,
          "{frame_rate?: '29.97 Drop'…, bit_depth?: 16|24|32f, timecode_start?: position, name?}",
          session_setup),
      row("setup.preferences", "Preferences...", none, setup, "{}", preferences),
      row("setup.reset_edit_state", "Reset Edit Settings", none, {}, "{}", reset_edit_state),
  };
  // `row` makes every entry non-undoable, so session setup, which changes the session itself
  // rather than an edit option, is switched over here. The match is by id text, and renaming the
  // row without this line would silently drop its undo.
  for (auto& r : rows)
    if (r.id == "setup.session") r.undoable = true;
  return rows;
}

}  // namespace halvorin::engine::cmd::options
