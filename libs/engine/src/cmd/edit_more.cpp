// The edit extras: special cut, copy and paste of automation and clip gain. The table is here; the
// handlers live in the edit_*.cpp files.

#include "cmd/edit_more_handlers.hpp"
#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::edit_more {

namespace {

using edit::LaneFilter;

// Builds the table of extra cut, copy and paste commands. Each small function fixes a lane filter
// and a cut-or-copy flag and passes the rest to auto_copy, while specs() pairs those functions and
// the clip gain and paste handlers with a guard, a menu path and parameter help. An automation cut
// or copy names its command id twice, in its row and in its auto_copy call, so a rename must
// change both. Rows that cut or paste are undoable; rows that only copy are not.
CmdResult cut_pan(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Pan, true, "edit.cut_pan_automation");
}
CmdResult cut_plugin(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Plugin, true, "edit.cut_plugin_automation");
}
CmdResult copy_all(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::All, false, "edit.copy_all_automation");
}
CmdResult copy_pan(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Pan, false, "edit.copy_pan_automation");
}
CmdResult copy_plugin(Engine& e, const Value& p) {
  return auto_copy(e, p, LaneFilter::Plugin, false, "edit.copy_plugin_automation");
}

}  // namespace

// No row has a shortcut; every row is journaled and none is view-only.
std::vector<CommandSpec> specs() {
  // Takes the menu by value so that one shared path can serve several rows: each call copies it,
  // then moves the copy into the spec. The other texts are views of string literals, which last as
  // long as the program.
  auto row = [](std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::string_view params, Guard guard, Handler run, bool undoable) {
    // Designated initializers must follow the order in which CommandSpec declares its fields, so a
    // reordering there has to be repeated here.
    return CommandSpec{.shortcut = std::nullopt,
                       .id = id,
                       .label = label,
                       .menu = std::move(menu),
                       .params = params,
                       .enabled = guard,
                       .run = run,
                       .journaled = true,
                       .undoable = undoable,
                       .view_only = false};
  };
  const std::vector<std::string_view> cut_special{"Edit", "Cut Special"};
  const std::vector<std::string_view> copy_special{"Edit", "Copy Special"};
  // A vector built from a braced list copies its elements, so CommandSpec has to stay copyable for
  // this return to compile.
  return {
      row("edit.cut_pan_automation", "Pan Automation", cut_special,
          "{tracks?, start?, end?} — cuts pan automation only to the clipboard", has_range, cut_pan, true),
      row("edit.cut_plugin_automation", "Plugin Automation", cut_special,
          "{tracks?, start?, end?} — cuts plug-in automation only", has_range, cut_plugin, true),
      row("edit.copy_all_automation", "All Automation", copy_special,
          "{tracks?, start?, end?} — copies automation only (no clips)", has_range, copy_all, false),
      row("edit.copy_pan_automation", "Pan Automation", copy_special, "{tracks?, start?, end?}", has_range,
          copy_pan, false),
      row("edit.copy_plugin_automation", "Plugin Automation", copy_special, "{tracks?, start?, end?}",
          has_range, copy_plugin, false),
      row("edit.copy_clip_gain", "Clip Gain", copy_special,
          "{tracks?, start?, end?} — copies the clip gain curve under the selection", has_range,
          copy_clip_gain, false),
      row("edit.paste_clip_gain", "Paste Clip Gain", {},
          "{tracks?, at?} — pastes copied clip gain onto the clips under the paste range",
          has_clip_gain_clipboard, paste_clip_gain, true),
      row("edit.paste_to_current_automation", "To Current Automation Type", {"Edit", "Paste Special"},
          "{tracks?, at?, param?} — pastes copied automation into the shown lane (track view) or `param`, "
          "rescaled "
          "to its range",
          has_automation_clipboard, paste_to_current_automation, true),
  };
}

}  // namespace halvorin::engine::cmd::edit_more
