/*
 * Turns a command's JSON parameters into typed values and tells whether the engine's current state
 * lets a command run. The guards return either success or a reason as text. The scalar readers
 * share one key lookup and fold missing and mistyped values into a fallback or an empty result.
 * The position and track readers keep the two apart: an absent key is success with nothing inside,
 * while a present but unusable one is an error carrying the command id. Ranges, track lists and
 * clip lists build on these and fall back to the session's selection or target tracks when nothing
 * was passed.
 */
#include <halvorin/engine/params.hpp>

#include <halvorin/engine/engine.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/time/format.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace halvorin::engine::cmd {

namespace {

// Positions beyond about 265 days at 48 kHz are refused by clamping, so later arithmetic on them stays
// far from the 64-bit limits.
constexpr std::int64_t kPositionLimit = std::int64_t{1} << 40;

// The result points into `params`, so it must not outlive that value. A key holding JSON null
// still yields a pointer; only a missing key or a non-object gives nullptr.
const json::Value* find(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// Integers as they are (saturating above 2^63-1), floats rounded halves away from zero and saturated.
std::optional<std::int64_t> integral(const json::Value& v) {
  // Unsigned values are tested first so that one too large for the signed type, such as 2^63,
  // saturates to 2^63-1 instead of reaching the signed read below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return base::f64_to_i64(v.get<double>());
  return std::nullopt;
}

// Infinite or NaN floats pass through unchanged; finite_param is the reader that drops them.
// Integers beyond 2^53 can lose their lowest digits in the conversion.
std::optional<double> number(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

// Tries candidate formats in turn and takes the first that parses, so for ambiguous text the order
// decides the meaning. The array has room for the main counter plus every format, the largest
// count reached; the main counter's format then appears twice, which costs only a repeated
// attempt.
std::optional<std::int64_t> parse_text(const Session& s, std::string_view text) {
  // A known format before the first colon picks that format alone; otherwise the main counter's format
  // comes first, then every format in declaration order.
  std::array<time::TimeFormat, 1 + time::kAllTimeFormats.size()> candidates{};
  std::size_t count = 0;
  std::string_view body = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    // When the text before the colon is no format id, as in a clock-like `10:30`, the body stays
    // whole and the colon is left for the parsers. When it is one, a failed parse does not fall
    // back to other formats.
    if (auto f = time::time_format_from_id(text.substr(0, colon))) {
      candidates[count++] = *f;
      body = text.substr(colon + 1);
    }
  }
  if (count == 0) {
    candidates[count++] = s.edit.main_counter;
    for (auto f : time::kAllTimeFormats) candidates[count++] = f;
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto r =
        time::parse_position(body, candidates[i], s.sample_rate, s.tempo, s.frame_rate, s.timecode_start);
    if (r) return *r;
  }
  return std::nullopt;
}

// The id is looked up in the session rather than wrapped as it is, so a returned id belongs to an
// existing track.
std::optional<model::TrackId> track_by_number(const Session& s, std::uint64_t n) {
  if (auto* t = s.track(model::TrackId{n})) return t->id;
  return std::nullopt;
}

std::optional<model::TrackId> track_by_text(const Session& s, std::string_view name) {
  if (auto* t = s.track_by_name(name)) return t->id;
  return std::nullopt;
}

bool contains(const std::vector<model::TrackId>& ids, model::TrackId id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

EngineError bad(std::string_view id, std::string message) {
  return EngineError::bad_params(std::string(id), std::move(message));
}

// ---- guards -----------------------------------------------------------------------------------------

GuardResult always(const Engine&) {
  return {};
}

GuardResult has_tracks(const Engine& engine) {
  if (engine.session().tracks.empty()) return std::unexpected(std::string("the session has no tracks"));
  return {};
}

// Looser than has_range: selected tracks are enough here even when the time selection is empty.
GuardResult has_selection(const Engine& engine) {
  const auto& e = engine.session().edit;
  if (e.selected_tracks.empty() && e.selected_clips.empty())
    return std::unexpected(std::string("nothing is selected"));
  return {};
}

// Selected clips suffice on their own, whatever the time selection. Without them there must be
// both a selected track and a range of non-zero length: a selection of 100 to 100 fails, 100 to
// 101 passes.
GuardResult has_range(const Engine& engine) {
  const auto& e = engine.session().edit;
  if ((!e.selected_tracks.empty() && e.selection.end > e.selection.start) || !e.selected_clips.empty())
    return {};
  return std::unexpected(std::string("make an edit selection first"));
}

GuardResult has_clipboard(const Engine& engine) {
  if (engine.clipboard().clips.empty()) return std::unexpected(std::string("the clipboard is empty"));
  return {};
}

GuardResult can_undo(const Engine& engine) {
  if (engine.undo_stack().empty()) return std::unexpected(std::string("nothing to undo"));
  return {};
}

GuardResult can_redo(const Engine& engine) {
  if (engine.redo_stack().empty()) return std::unexpected(std::string("nothing to redo"));
  return {};
}

// ---- plain values -----------------------------------------------------------------------------------

double f64_or(const json::Value& params, std::string_view key, double fallback) {
  return finite_param(params, key).value_or(fallback);
}

float f32_or(const json::Value& params, std::string_view key, float fallback) {
  const auto n = finite_param(params, key);
  return n ? base::narrow_f32(*n) : fallback;
}

// Accepts floats by rounding them, so 2.5 becomes 3 rather than the fallback. Only a missing or
// non-numeric value uses the fallback.
std::int64_t i64_or(const json::Value& params, std::string_view key, std::int64_t fallback) {
  const auto* v = find(params, key);
  if (!v) return fallback;
  return integral(*v).value_or(fallback);
}

bool bool_or(const json::Value& params, std::string_view key, bool fallback) {
  return bool_param(params, key).value_or(fallback);
}

// The view refers to the string inside `params` and copies nothing, so keep `params` alive and
// unchanged while using it.
std::optional<std::string_view> str_param(const json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

// ---- optional values ---------------------------------------------------------------------------------

const json::Value* raw_param(const json::Value& params, std::string_view key) {
  return find(params, key);
}

// Strict about type: 0, 1 and the string "true" are not booleans and read as absent.
std::optional<bool> bool_param(const json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> number_param(const json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v) return std::nullopt;
  return number(*v);
}

// Goes through number_param, so unlike f32_or it hands non-finite input on to the narrowing step
// instead of dropping it.
std::optional<float> f32_param(const json::Value& params, std::string_view key) {
  auto n = number_param(params, key);
  if (!n) return std::nullopt;
  return base::narrow_f32(*n);
}

std::optional<double> finite_param(const json::Value& params, std::string_view key) {
  auto n = number_param(params, key);
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

// Rounds like i64_or, but a non-finite float counts as absent, so it is never turned into a
// saturated sample count or index.
std::optional<std::int64_t> whole_param(const json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_float() && !std::isfinite(v->get<double>())) return std::nullopt;
  return integral(*v);
}

// A JSON integer written without fraction or exponent that is 0 or more (values built in code may hold
// non-negative numbers as signed).
std::optional<std::uint64_t> index_value(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Takes a pointer so that the result of raw_param can be passed straight in, null included. Floats
// are refused even when whole, so 3.0 gives nothing while 3 and -3 are kept.
std::optional<std::int64_t> integer_value(const json::Value* v) {
  if (!v || v->is_number_float()) return std::nullopt;
  return integral(*v);
}

// A missing key and an unusable value such as -1 or 2.0 look alike here; callers that must report
// the difference look up the value first, as track_param does.
std::optional<std::uint64_t> index_param(const json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v) return std::nullopt;
  return index_value(*v);
}

// ---- positions, ranges, tracks, clips ---------------------------------------------------------------

Read<std::optional<std::int64_t>> position_param(const Engine& engine, std::string_view id,
                                                 const json::Value& params, std::string_view key) {
  // Absence is not an error: it returns success holding an empty optional, which lets range_param
  // choose a default. A key present with JSON null does not count as absent and ends in the error
  // below.
  const auto* v = find(params, key);
  if (!v) return std::optional<std::int64_t>{};
  const auto& s = engine.session();
  std::optional<std::int64_t> pos;
  if (v->is_number()) {
    pos = integral(*v);
  } else if (v->is_object()) {
    auto it = v->find("seconds");
    if (it != v->end()) {
      // Seconds are scaled by the session's sample rate and rounded: 1.5 at 48000 gives 72000. A
      // missing or non-numeric `seconds` leaves `pos` empty and falls to the general type error.
      if (auto secs = number(*it)) pos = base::f64_to_i64(*secs * static_cast<double>(s.sample_rate));
    }
  } else if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    pos = parse_text(s, text);
    if (!pos) return std::unexpected(bad(id, fmt::format("cannot parse position `{}`", text)));
  }
  if (!pos)
    return std::unexpected(bad(id, fmt::format("`{}` must be samples, {{seconds}}, or a time string", key)));
  // Clamping applies to all three input forms, so any position leaving here lies within 2^40
  // samples of zero on either side.
  return std::optional<std::int64_t>{std::clamp(*pos, -kPositionLimit, kPositionLimit)};
}

// All three keys are parsed before any is used, so a malformed `end` or `length` is reported even
// when it would not have mattered. Without `start` the edit selection is returned and the other
// two are ignored; `end` takes precedence over `length`.
Read<time::Range> range_param(const Engine& engine, std::string_view id, const json::Value& params) {
  auto start = position_param(engine, id, params, "start");
  if (!start) return std::unexpected(start.error());
  auto end = position_param(engine, id, params, "end");
  if (!end) return std::unexpected(end.error());
  auto length = position_param(engine, id, params, "length");
  if (!length) return std::unexpected(length.error());
  if (!*start) return engine.session().edit.selection;
  const auto s = **start;
  if (*end) return time::Range{std::min(s, **end), std::max(s, **end)};
  if (*length) {
    // A negative length extends backwards: start 1000 with length -200 gives 800 to 1000. Ordering
    // the two ends keeps start no greater than end.
    const auto e = base::sat_add(s, **length);
    return time::Range{std::min(s, e), std::max(s, e)};
  }
  // With `start` alone the range is empty and marks a point.
  return time::Range{s, s};
}

Read<std::optional<model::TrackId>> track_param(const Engine& engine, std::string_view id,
                                                const json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v) return std::optional<model::TrackId>{};
  const auto& s = engine.session();
  // Only JSON integers are taken as ids. The string "3" is looked up as a track name, and -1 or
  // 3.0 reaches the final type error.
  if (auto n = index_value(*v)) {
    if (auto t = track_by_number(s, *n)) return std::optional<model::TrackId>{*t};
    return std::unexpected(bad(id, fmt::format("no track with id {}", *n)));
  }
  if (v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (auto t = track_by_text(s, name)) return std::optional<model::TrackId>{*t};
    return std::unexpected(bad(id, fmt::format("no track named `{}`", name)));
  }
  return std::unexpected(bad(id, fmt::format("`{}` must be a track id or name", key)));
}

// An array in `tracks` wins over `track`, and its order and duplicates are kept. One unknown entry
// fails the whole call, so no partial list is returned. An empty array yields an empty list, not
// the engine's target tracks, which are used only when neither key supplies anything.
Read<std::vector<model::TrackId>> tracks_param(const Engine& engine, std::string_view id,
                                               const json::Value& params) {
  const auto* list = find(params, "tracks");
  if (list && list->is_array()) {
    const auto& s = engine.session();
    std::vector<model::TrackId> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
      std::optional<model::TrackId> t;
      if (auto n = index_value(e))
        t = track_by_number(s, *n);
      else if (e.is_string())
        t = track_by_text(s, e.get_ref<const std::string&>());
      if (!t) return std::unexpected(bad(id, fmt::format("unknown track {}", json::dump(e))));
      out.push_back(*t);
    }
    return out;
  }
  auto one = track_param(engine, id, params, "track");
  if (!one) return std::unexpected(one.error());
  if (*one) return std::vector<model::TrackId>{**one};
  return engine.target_tracks();
}

Read<std::vector<model::TrackId>> tracks_required(const Engine& engine, std::string_view id,
                                                  const json::Value& params) {
  auto tracks = tracks_param(engine, id, params);
  // An error from tracks_param passes through unchanged; only a successful but empty list is
  // replaced by this message.
  if (tracks && tracks->empty())
    return std::unexpected(bad(id, "no tracks: pass `track`/`tracks` or select tracks"));
  return tracks;
}

// Has no error path: entries that are not valid indexes are skipped, and ids are not checked
// against the session, so callers must handle unknown ones. A `clips` array ends the search even
// when empty. After that come `clip`, the selected clips, and finally clips on selected tracks
// that meet the time selection, in session track order.
std::vector<model::ClipId> clip_ids_param(const Engine& engine, const json::Value& params) {
  std::vector<model::ClipId> out;
  if (const auto* list = find(params, "clips"); list && list->is_array()) {
    for (const auto& e : *list)
      if (auto n = index_value(e)) out.emplace_back(*n);
    return out;
  }
  if (const auto* one = find(params, "clip")) {
    if (auto n = index_value(*one)) return {model::ClipId{*n}};
  }
  const auto& s = engine.session();
  if (!s.edit.selected_clips.empty()) return s.edit.selected_clips;
  const auto& selected = s.edit.selected_tracks;
  const auto sel = s.edit.selection;
  for (const auto& t : s.tracks) {
    if (!contains(selected, t->id)) continue;
    for (const auto& c : t->clips()) {
      const auto end = c.end();
      // Ends are exclusive. For a selection of 100 to 200, clips at 50 to 100 and 200 to 300 both
      // miss. An empty selection at 100 needs its own test, because the first one would ask for a
      // start below 100 and lose a clip beginning exactly there.
      const bool meets = sel.start < sel.end ? (c.start < sel.end && end > sel.start)
                                             : (c.start <= sel.start && end > sel.start);
      if (meets) out.push_back(c.id);
    }
  }
  return out;
}

}  // namespace halvorin::engine::cmd
