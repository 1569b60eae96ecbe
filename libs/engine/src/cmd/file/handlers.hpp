#pragma once
// The handlers of the `file` table, split by what they hold: session files (session.cpp), bounce and
// export (bounce.cpp), imports and clip group files (import.cpp), scores (score.cpp).

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

namespace halvorin::engine::cmd::file {

// ---- session files ---------------------------------------------------------------------------------
CmdResult new_session(Engine& engine, const json::Value& params);
CmdResult open(Engine& engine, const json::Value& params);
CmdResult close(Engine& engine, const json::Value& params);
CmdResult save(Engine& engine, const json::Value& params);
CmdResult save_as(Engine& engine, const json::Value& params);
CmdResult save_copy(Engine& engine, const json::Value& params);
CmdResult save_template(Engine& engine, const json::Value& params);
GuardResult has_path(const Engine& engine);  // "the session has not been saved"
CmdResult revert(Engine& engine, const json::Value& params);
CmdResult get_info(Engine& engine, const json::Value& params);
CmdResult quit(Engine& engine, const json::Value& params);

// ---- bounce and export -----------------------------------------------------------------------------
// Whether "fold_down" asks for a stereo fold-down; unknown texts are refused for the command `id`.
Read<bool> fold_down_param(const json::Value& params, std::string_view id);
CmdResult bounce(Engine& engine, const json::Value& params);
CmdResult bounce_stems(Engine& engine, const json::Value& params);
CmdResult export_midi(Engine& engine, const json::Value& params);
CmdResult export_session_text(Engine& engine, const json::Value& params);
CmdResult export_clips(Engine& engine, const json::Value& params);
CmdResult export_selected_tracks_as_session(Engine& engine, const json::Value& params);
CmdResult export_clip_groups(Engine& engine, const json::Value& params);

// ---- scores ---------------------------------------------------------------------------------------
// MusicXML, or one SVG page with `svg`, of the MIDI and instrument tracks; refusals name the command `id`.
CmdResult write_score(Engine& engine, const json::Value& params, std::string_view id, bool svg);
CmdResult export_quillon(Engine& engine, const json::Value& params);
CmdResult send_to_quillon(Engine& engine, const json::Value& params);
CmdResult print_score(Engine& engine, const json::Value& params);
CmdResult score_setup(Engine& engine, const json::Value& params);

// ---- import ----------------------------------------------------------------------------------------
CmdResult import_audio(Engine& engine, const json::Value& params);
CmdResult import_midi(Engine& engine, const json::Value& params);
CmdResult import_video(Engine& engine, const json::Value& params);
CmdResult import_clip_groups(Engine& engine, const json::Value& params);

}  // namespace halvorin::engine::cmd::file
