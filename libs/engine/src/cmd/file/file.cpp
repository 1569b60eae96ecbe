// The `file` command table: the File menu's session, import, bounce, export and score commands.

#include "cmd/file/handlers.hpp"
#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::file {

// Journaled and neither undoable nor view-only unless a row says otherwise.
std::vector<CommandSpec> specs() {
  // Takes the id and label first so the table below reads by command, then hands them to
  // table_row, which wants the shortcut first. The menu path arrives by value, so a row can pass
  // one of the shared lists below or a braced list of its own.
  auto row = [](std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, std::string_view params, Guard guard, Handler run) {
    // The closing true and false are the journaled and undoable settings that every row starts
    // from. The two wrappers below each change one of them on a finished spec.
    return table_row(shortcut, id, label, std::move(menu), params, guard, run, true, false);
  };
  // Works on its own copy of the spec and returns it, so it can wrap a row in place. It suits a
  // command that only reads, such as file.get_info, which leaves nothing to replay.
  auto silent = [&](CommandSpec spec) {
    spec.journaled = false;
    return spec;
  };
  // For commands that edit the open session in place: the imports and the score setup. Commands
  // that swap the whole session, such as session.new and session.open, stay without it, as do
  // those that only write files.
  auto undoable = [&](CommandSpec spec) {
    spec.undoable = true;
    return spec;
  };
  // Menu paths run from the outermost menu inwards. A row with an empty path, such as
  // file.bounce_stems or app.quit, names no menu place.
  const std::vector<std::string_view> file{"File"};
  const std::vector<std::string_view> exports{"File", "Export"};
  // Import and export both have a row labelled "MIDI...", so the submenu and the id are what tell
  // them apart.
  const std::vector<std::string_view> imports{"File", "Import"};
  // The braces in each row describe the parameters for a reader, while the handlers parse them and
  // apply the defaults themselves. A default or range changed in a handler must be changed here
  // too: new_session starts from 48000, and score_setup clamps bars_per_system to 1..16. A guard
  // other than `always` states a condition on the engine, while conditions on parameters, such as
  // a required path, are checked in the handler.
  return {
      row("session.new", "New...", file, "Cmd+N",
          "{name?: 'Untitled', sample_rate?: 48000, bit_depth?: 24, template?: blank|demo}", always,
          new_session),
      row("session.open", "Open Session...", file, "Cmd+O", "{path}", always, open),
      row("session.close", "Close Session", file, "Cmd+Shift+W", "{}", always, close),
      row("session.save", "Save Session", file, "Cmd+S", "{path?, replace?: false}", always, save),
      row("session.save_as", "Save Session As...", file, "Cmd+Shift+S", "{path, replace?: false}", always,
          save_as),
      row("session.save_copy", "Save Session Copy In...", file, std::nullopt, "{path, replace?: false}",
          always, save_copy),
      row("session.save_template", "Save As Template...", file, std::nullopt, "{path, replace?: false}",
          always, save_template),
      row("session.revert", "Revert Session to Saved...", file, std::nullopt, "{}", has_path, revert),
      undoable(
          row("file.import_audio", "Audio...", imports, "Cmd+Shift+I",
              "{path | paths: [..], track?: target track, at?: position, new_tracks?: true (default; false "
              "uses `track` or the selected audio track)}",
              always, import_audio)),
      undoable(row("file.import_midi", "MIDI...", imports, "Cmd+Alt+I", "{path, at?}", always, import_midi)),
      // clang-format off
      undoable(row("file.import_video", "Video...", imports, "Cmd+Ctrl+I", "{path, at?} — adds a Video track clip for the movie's picture (H.264, ProRes, Motion JPEG) and imports its audio onto a new track", always, import_video)),
      // clang-format on
      row("file.bounce_mix", "Bounce Mix...", file, "Cmd+Alt+B",
          "{path, format?: wav|aiff|flac, bit_depth?: 16|24|32f, start?, end?, source?: main|bus name, "
          "normalize?: false, dither?: true, fold_down?: stereo}",
          always, bounce),
      row("file.bounce_stems", "Bounce Stems...", {}, std::nullopt,
          "{dir, format?: wav|aiff|flac, bit_depth?: 16|24|32f, start?, end?, fold_down?: stereo}",
          has_tracks, bounce_stems),
      row("file.export_midi", "MIDI...", exports, std::nullopt, "{path, tracks?}", always, export_midi),
      row("file.export_session_text", "Session Info as Text...", exports, std::nullopt, "{path?}", always,
          export_session_text),
      row("file.export_clips", "Export Clips as Files...", {}, "Cmd+Shift+K", "{dir, clips?, format?: wav}",
          always, export_clips),
      row("file.export_selected_tracks_as_session", "Selected Tracks as New Session...", exports,
          std::nullopt, "{path, tracks?, replace?: false}", has_selection, export_selected_tracks_as_session),
      row("file.export_quillon", "Quillon...", exports, std::nullopt,
          "{path, tracks?} — MIDI tracks as MusicXML (.musicxml)", always, export_quillon),
      row("file.send_to_quillon", "Quillon", {"File", "Send To..."}, std::nullopt,
          "{path?, tracks?} — writes MusicXML for a notation program (to the temp folder when no `path`)",
          always, send_to_quillon),
      row("file.print_score", "Print Score...", file, "Cmd+P",
          "{path?, tracks?} — engraves the MIDI tracks as a printable SVG page", always, print_score),
      undoable(row(
          "file.score_setup", "Score Setup...", file, std::nullopt,
          "{title?, composer?, bars_per_system?: 1..16, show_track_names?: bool} — returns the current setup",
          always, score_setup)),
      row("file.export_clip_groups", "Export Clip Groups...", {}, std::nullopt,
          "{path, clips?} — writes a .bfgrp clip group file with its audio", always, export_clip_groups),
      undoable(row("file.import_clip_groups", "Clip Groups...", imports, std::nullopt,
                   "{path, track?: first target track, at?}", always, import_clip_groups)),
      silent(row("file.get_info", "Get Info...", file, std::nullopt, "{}", always, get_info)),
      row("app.quit", "Quit", {}, "Cmd+Q", "{}", always, quit),
  };
}

}  // namespace halvorin::engine::cmd::file
