#pragma once
// Helpers shared by the event, MIDI and marker command tables (ticks_and_clips.cpp): converting positions
// to ticks through the session's tempo map and finding MIDI clips; and the handlers of the two event
// tables that live outside their table files (event.cpp, operations.cpp).

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/midi/sequence.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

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

namespace halvorin::engine::cmd::event_more {

// The handlers of the operations table (operations.cpp) and the functions its rows share: note values in
// ticks, the selection as a tick range, the time state, and which MIDI track or clips a command works on.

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
