#pragma once
// The handlers of the mixer table and the helpers they share with the plug-in, surround and automation
// tables: slot syntax, track-and-slot reading, static parameter values, group linking, plug-in lookup.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/model/auto_param.hpp>
#include <halvorin/model/mixer.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::engine::cmd {

namespace clap {
// The description of a plug-in id: the built-in registry, then the CLAP host, then the VST3 host.
const dsp::PluginInfo* plugin_info(std::string_view id);
// The VST3 listing ({rescan?: bool}); it lives beside the CLAP listing, which it mirrors.
CmdResult vst3_listing(Engine& engine, const json::Value& params);
}  // namespace clap

namespace mix {

// A slot 0..9 from a number or a text ("3", "+3", "d", " D "); none for anything else.
std::optional<std::size_t> slot_of(const json::Value& params, std::string_view key);
// The first listed track (`tracks_required`).
Read<model::TrackId> first_track(const Engine& engine, std::string_view id, const json::Value& params);
// The first listed track and the "slot"; "`slot` must be 0..9 or a..j" when the slot is missing.
Read<std::pair<model::TrackId, std::size_t>> track_slot(const Engine& engine, const json::Value& params,
                                                        std::string_view id);
// The static value of an automatable parameter of a strip, unclamped.
float current_value(const model::mixer::Mixer& mixer, const model::automation::AutoParam& param);
// The track itself, then the members of every active mix group of it linking `word`.
std::vector<model::TrackId> linked_tracks(const model::session::Session& session, model::TrackId track,
                                          std::string_view word);
// A value limited to a parameter's range; a reversed range is taken the other way round.
float clamp_to(const dsp::ParamInfo& info, float value);
// An insert of `plugin`, described by `info`, with every parameter at its default.
model::mixer::Insert fresh_insert(std::string_view plugin, const dsp::PluginInfo& info);

// ---- strip (strip.cpp) ----
CmdResult volume(Engine& engine, const json::Value& params);
CmdResult pan(Engine& engine, const json::Value& params);
CmdResult mute(Engine& engine, const json::Value& params);
CmdResult solo(Engine& engine, const json::Value& params);
CmdResult solo_safe(Engine& engine, const json::Value& params);
CmdResult clear_solos(Engine& engine, const json::Value& params);
CmdResult clear_mutes(Engine& engine, const json::Value& params);
CmdResult record_arm(Engine& engine, const json::Value& params);
CmdResult input_monitor(Engine& engine, const json::Value& params);
CmdResult phase_invert(Engine& engine, const json::Value& params);
CmdResult trim(Engine& engine, const json::Value& params);
CmdResult new_bus(Engine& engine, const json::Value& params);

// ---- inserts (inserts.cpp) ----
CmdResult insert(Engine& engine, const json::Value& params);
CmdResult insert_remove(Engine& engine, const json::Value& params);
CmdResult insert_bypass(Engine& engine, const json::Value& params);
CmdResult insert_param(Engine& engine, const json::Value& params);
CmdResult insert_params(Engine& engine, const json::Value& params);
CmdResult insert_move(Engine& engine, const json::Value& params);

// ---- sends (sends.cpp) ----
CmdResult send(Engine& engine, const json::Value& params);
CmdResult send_remove(Engine& engine, const json::Value& params);
CmdResult send_level(Engine& engine, const json::Value& params);
CmdResult copy_to_send(Engine& engine, const json::Value& params);

// ---- automation (automation.cpp) ----
// "param" parsed as an automation parameter; Volume when absent or not a text.
Read<model::automation::AutoParam> lane_param(const json::Value& params, std::string_view id);
CmdResult automation_mode(Engine& engine, const json::Value& params);
CmdResult set_point(Engine& engine, const json::Value& params);
CmdResult write_range(Engine& engine, const json::Value& params);
CmdResult clear_lane(Engine& engine, const json::Value& params);
CmdResult thin(Engine& engine, const json::Value& params);
CmdResult thin_all(Engine& engine, const json::Value& params);
CmdResult write_to_current(Engine& engine, const json::Value& params);
CmdResult write_to_all(Engine& engine, const json::Value& params);

// ---- clip gain conversion (clip_gain.cpp) ----
CmdResult vol_to_clip_gain(Engine& engine, const json::Value& params);
CmdResult clip_gain_to_vol(Engine& engine, const json::Value& params);

}  // namespace mix

namespace plugin_state {
CmdResult insert_state(Engine& engine, const json::Value& params);
}

}  // namespace halvorin::engine::cmd
