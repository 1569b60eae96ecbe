#pragma once
// The handlers of the `event_more` table and the functions its rows share: note values in ticks, the
// selection as a tick range, the time state, and which MIDI track or clips a command works on.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::engine::cmd::event_more {

using json::Value;
using model::session::Session;

// A note value ("1/8", "1/4t", "bar" ...) or a tick count, clamped to 1..=61440; anything else the default.
std::int64_t note_ticks(const Value* value, std::int64_t fallback);

struct TickRange {
  std::int64_t start = 0;  // samples
  std::int64_t end = 0;
  std::int64_t start_tick = 0;
  std::int64_t end_tick = 0;
};
std::expected<TickRange, EngineError> selection_ticks(const Engine& engine, const Value& params,
                                                      std::string_view id);
Value time_state(const Session& session);

// The MIDI or instrument track a command writes to: "track", else the first such selected track.
std::expected<model::TrackId, EngineError> midi_target(const Engine& engine, const Value& params,
                                                       std::string_view id);
// (track, clip) for each id whose clip, on the first active playlist holding it, is MIDI.
std::vector<std::pair<model::TrackId, model::ClipId>> midi_clip_ids(const Session& session,
                                                                    const std::vector<model::ClipId>& ids);
Value input_quantize_state(const Session& session);

CmdResult time_window(Engine& engine, const Value& params);
CmdResult move_song_start(Engine& engine, const Value& params);
CmdResult tempo_linear(Engine& engine, const Value& params);
CmdResult tempo_parabolic(Engine& engine, const Value& params);
CmdResult tempo_s_curve(Engine& engine, const Value& params);
CmdResult tempo_stretch(Engine& engine, const Value& params);
CmdResult identify_beat(Engine& engine, const Value& params);

CmdResult select_split(Engine& engine, const Value& params);
CmdResult step_input(Engine& engine, const Value& params);
CmdResult restore_performance(Engine& engine, const Value& params);
CmdResult flatten_performance(Engine& engine, const Value& params);
CmdResult retro_record(Engine& engine, const Value& params);

CmdResult midi_ops_window(Engine& engine, const Value& params);
CmdResult input_quantize(Engine& engine, const Value& params);
CmdResult midi_offsets(Engine& engine, const Value& params);
CmdResult midi_rtp(Engine& engine, const Value& params);

CmdResult extract_chords(Engine& engine, const Value& params);
CmdResult beat_tracer(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::event_more
