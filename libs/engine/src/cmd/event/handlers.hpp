#pragma once
// Helpers shared by the event, MIDI and marker command tables (ticks_and_clips.cpp): converting positions
// to ticks through the session's tempo map and finding MIDI clips.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace halvorin::engine::cmd::ticks_and_clips {

using json::Value;
using model::session::Session;

std::int64_t to_ticks(const Session& s, std::int64_t samples);
std::int64_t to_samples(const Session& s, std::int64_t ticks);

// The sequence of the clip with this id on the first active playlist that holds it, writable; null when
// the clip is missing or not MIDI. The caller already holds the session for writing.
midi::Sequence* midi_sequence_mut(Session& s, model::ClipId id);
bool is_midi_track(const Session& s, model::TrackId id);

}  // namespace halvorin::engine::cmd::ticks_and_clips

namespace halvorin::engine::cmd::event {

using model::session::Session;

// Tempo, meter, key and time rows.
CmdResult tempo(Engine& engine, const json::Value& params);
CmdResult tempo_remove(Engine& engine, const json::Value& params);
CmdResult meter(Engine& engine, const json::Value& params);
CmdResult tempo_scale(Engine& engine, const json::Value& params);
CmdResult insert_time(Engine& engine, const json::Value& params);
CmdResult cut_time(Engine& engine, const json::Value& params);
CmdResult add_key_change(Engine& engine, const json::Value& params);
CmdResult renumber_bars(Engine& engine, const json::Value& params);

// Note edits over a set of MIDI clips.
CmdResult quantize(Engine& engine, const json::Value& params);
CmdResult transpose(Engine& engine, const json::Value& params);
CmdResult velocity(Engine& engine, const json::Value& params);
CmdResult duration(Engine& engine, const json::Value& params);
CmdResult remove_duplicates(Engine& engine, const json::Value& params);
CmdResult all_notes_off(Engine& engine, const json::Value& params);
CmdResult add_note(Engine& engine, const json::Value& params);

// Memory locations.
CmdResult add_marker(Engine& engine, const json::Value& params);
CmdResult delete_marker(Engine& engine, const json::Value& params);
CmdResult edit_marker(Engine& engine, const json::Value& params);
CmdResult recall_marker(Engine& engine, const json::Value& params);
CmdResult step_marker(Engine& engine, int direction);
CmdResult next_marker(Engine& engine, const json::Value& params);
CmdResult previous_marker(Engine& engine, const json::Value& params);
// The position in `markers` of the location named by "number", "id" or "name".
std::expected<std::size_t, EngineError> marker_index(const Session& session, const json::Value& params,
                                                     std::string_view id);

}  // namespace halvorin::engine::cmd::event
