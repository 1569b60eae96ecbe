#pragma once
// The shared parameter readers and guards of the command families. Every family reads its parameters
// through these, so a position is always samples, {"seconds": s} or a time text, a track always an id or
// a name, and a missing target always means the selection.

#include <halvorin/engine/error.hpp>
#include <halvorin/engine/registry.hpp>

#include <halvorin/json/value.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/time/units.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine {
class Engine;
}

namespace halvorin::engine::cmd {

// `BadParams`: "bad parameters for `{id}`: {message}".
EngineError bad(std::string_view id, std::string message);

// ---- guards --------------------------------------------------------------------------------------
GuardResult always(const Engine& engine);
GuardResult has_tracks(const Engine& engine);     // "the session has no tracks"
GuardResult has_selection(const Engine& engine);  // "nothing is selected"
GuardResult has_range(const Engine& engine);      // "make an edit selection first"
GuardResult has_clipboard(const Engine& engine);  // "the clipboard is empty"
GuardResult can_undo(const Engine& engine);       // "nothing to undo"
GuardResult can_redo(const Engine& engine);       // "nothing to redo"

// ---- plain values (never fail: a wrong kind gives the default) -----------------------------------
double f64_or(const json::Value& params, std::string_view key, double fallback);
// Rounded to the nearest 32-bit float after the finiteness test, so 1e39 gives infinity.
float f32_or(const json::Value& params, std::string_view key, float fallback);
// Floats round halves away from zero; everything saturates to the signed 64-bit range.
std::int64_t i64_or(const json::Value& params, std::string_view key, std::int64_t fallback);
bool bool_or(const json::Value& params, std::string_view key, bool fallback);
std::optional<std::string_view> str_param(const json::Value& params, std::string_view key);

// ---- optional values (none when the key is absent or holds another kind) ---------------------------
// The value under `key` when `params` is an object holding it, else null.
const json::Value* raw_param(const json::Value& params, std::string_view key);
std::optional<bool> bool_param(const json::Value& params, std::string_view key);
// Any JSON number, as a double.
std::optional<double> number_param(const json::Value& params, std::string_view key);
// Any JSON number, rounded to the nearest 32-bit float (beyond its range: the signed infinity).
std::optional<float> f32_param(const json::Value& params, std::string_view key);
// A finite JSON number.
std::optional<double> finite_param(const json::Value& params, std::string_view key);
// A whole count: integers as they are (saturating above 2^63-1), finite floats rounded halves away from
// zero and saturated.
std::optional<std::int64_t> whole_param(const json::Value& params, std::string_view key);
// A JSON integer that is 0 or more; floats and negatives are none.
std::optional<std::uint64_t> index_param(const json::Value& params, std::string_view key);
// The same reading of one value, such as an element of an id list.
std::optional<std::uint64_t> index_value(const json::Value& v);
// A JSON integer as a signed value (an unsigned one above the signed range saturates); none for null and
// for every other kind, floats included.
std::optional<std::int64_t> integer_value(const json::Value* v);

// ---- positions, ranges, tracks, clips --------------------------------------------------------------
// Every reader that fails gives `BadParams` with the command id.
template <class T>
using Read = std::expected<T, EngineError>;

// None when the key is absent; otherwise samples clamped into [-2^40, 2^40].
Read<std::optional<std::int64_t>> position_param(const Engine& engine, std::string_view id,
                                                 const json::Value& params, std::string_view key);
// "start" with "end" or "length"; the edit selection when "start" is absent.
Read<time::Range> range_param(const Engine& engine, std::string_view id, const json::Value& params);
Read<std::optional<model::TrackId>> track_param(const Engine& engine, std::string_view id,
                                                const json::Value& params, std::string_view key);
// "tracks" (array), else "track", else the selected tracks.
Read<std::vector<model::TrackId>> tracks_param(const Engine& engine, std::string_view id,
                                               const json::Value& params);
// As `tracks_param`, refusing an empty list.
Read<std::vector<model::TrackId>> tracks_required(const Engine& engine, std::string_view id,
                                                  const json::Value& params);
// "clips", else "clip", else the selected clips, else the clips of the selected tracks meeting the edit
// selection.
std::vector<model::ClipId> clip_ids_param(const Engine& engine, const json::Value& params);

}  // namespace halvorin::engine::cmd
