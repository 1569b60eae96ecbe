// The `view` command table: how the session is looked at rather than what it holds. Zoom and scroll go
// through the engine's zoom access, so they leave no undo step and no journal entry; counters, grid, nudge
// and rulers are saved settings of the session.

#include "cmd/modules.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/time/format.hpp>
#include <halvorin/time/grid.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace halvorin::engine::cmd::view {

namespace {

using json::Value;

// Turns JSON command parameters into changes of zoom, scroll, counters, rulers, grid and nudge.
// Each handler first reads its parameters, then clamps a number into range or refuses a value it
// can't use, and only then writes. Zoom and scroll handlers write through zoom_mut(), the others
// through session_mut().edit, and most reply with the value now in force. The zoom state has two
// linked parts: samples_per_px is the scale and scroll is the sample at the left edge, so sample x
// is drawn at (x - scroll) / samples_per_px. specs() binds each handler to its id and marks which
// kind of state it writes.
constexpr double kMinSpp = 0.25;
constexpr double kMaxSpp = 1'000'000.0;
constexpr std::int64_t kMaxScroll = std::int64_t{1} << 40;
// zoom() isn't told the window width, so an insertion point less than this many pixels from the
// left edge counts as on screen.
constexpr double kOnScreenPx = 4000.0;
constexpr double kDefaultWidth = 1200.0;
constexpr double kMinWidth = 100.0;

// Every scale this table puts into samples_per_px passes through here. The lower bound, one sample
// across 4 px, also keeps the divisor in zoom() above zero.
double clamp_spp(double v) {
  return std::clamp(v, kMinSpp, kMaxSpp);
}

std::int64_t clamp_scroll(std::int64_t v) {
  return std::clamp<std::int64_t>(v, 0, kMaxScroll);
}

// Uses the enumerator's number as the index, so the name table must list the formats in enum
// order.
std::string_view format_name(time::TimeFormat f) {
  return json::EnumNames<time::TimeFormat>::names[static_cast<std::size_t>(f)];
}

// One zoom step by `factor`, keeping the sample under the anchor pixel where it was. Without an explicit
// anchor the insertion point holds still while it is on screen.
Value zoom(Engine& engine, double factor, std::optional<double> anchor) {
  const auto insertion = engine.session().edit.selection.start;
  auto& z = engine.zoom_mut();
  const double old = z.samples_per_px;
  // Clamped before the scroll is worked out: at either limit old equals now, so a further zoom
  // step doesn't move the view.
  const double now = clamp_spp(old * factor);
  if (!anchor) {
    // Distance of the insertion point from the left edge in pixels. Left of the view it is
    // negative, the test below fails, and scroll stays as it is.
    const double a = static_cast<double>(base::sat_sub(insertion, z.scroll)) / old;
    if (a >= 0.0 && a < kOnScreenPx) anchor = a;
  }
  if (anchor) {
    // The anchored sample is scroll + anchor * old and must equal new scroll + anchor * now. With
    // scroll 48,000, anchor 480 and a scale going from 100 to 50, scroll becomes 72,000, and
    // sample 96,000 stays at pixel 480.
    const double moved = static_cast<double>(z.scroll) + *anchor * (old - now);
    // An infinite anchor times an unchanged scale gives NaN, which goes to 0. Near the start,
    // zooming out can ask for a negative scroll; it stops at 0 and the anchor then drifts.
    z.scroll = std::isnan(moved) ? 0 : clamp_scroll(base::f64_to_i64(moved));
  }
  z.samples_per_px = now;
  return Value{{"samples_per_px", z.samples_per_px}, {"scroll", z.scroll}};
}

CmdResult zoom_in(Engine& engine, const Value&) {
  return zoom(engine, 0.5, std::nullopt);
}

CmdResult zoom_out(Engine& engine, const Value&) {
  return zoom(engine, 2.0, std::nullopt);
}

CmdResult zoom_by(Engine& engine, const Value& params) {
  auto factor = number_param(params, "factor");
  // Written as a negated comparison so that NaN is refused along with zero and negative factors.
  if (!factor || !(*factor > 0.0))
    return std::unexpected(bad("view.zoom_by", "factor must be a positive number"));
  // The parameter counts magnification while zoom() scales samples per pixel, hence the
  // reciprocal: factor 2 halves the scale.
  return zoom(engine, 1.0 / *factor, number_param(params, "x"));
}

// Sets the scale alone. Scroll is untouched, so the left edge holds still; without a usable number
// the scale becomes 1024.
CmdResult zoom_set(Engine& engine, const Value& params) {
  const double spp = clamp_spp(finite_param(params, "samples_per_px").value_or(1024.0));
  engine.zoom_mut().samples_per_px = spp;
  return Value{{"samples_per_px", spp}};
}

CmdResult zoom_preset(Engine& engine, const Value& params) {
  // Presets count from 1 and slots from 0. Out-of-range numbers go to the nearest preset: 0 uses
  // slot 0 and 9 uses slot 4.
  const auto slot = static_cast<std::size_t>(std::clamp<std::int64_t>(i64_or(params, "preset", 1), 1, 5) - 1);
  auto& z = engine.zoom_mut();
  // Storing leaves the view alone. Recalling clamps, because a slot's content may not have come
  // from this handler.
  if (bool_param(params, "store").value_or(false))
    z.presets[slot] = z.samples_per_px;
  else
    z.samples_per_px = clamp_spp(z.presets[slot]);
  return Value{{"samples_per_px", z.samples_per_px}};
}

// The minimum keeps the divisor positive for both callers, even when a width of zero or less is
// sent.
double width_param(const Value& params) {
  auto w = finite_param(params, "width_px");
  return w ? std::max(*w, kMinWidth) : kDefaultWidth;
}

CmdResult zoom_to_selection(Engine& engine, const Value& params) {
  const double width = width_param(params);
  const auto sel = engine.session().edit.selection;
  // An empty selection leaves zoom and scroll alone, yet the command still succeeds.
  if (sel.start < sel.end) {
    auto& z = engine.zoom_mut();
    // 480,000 samples over 1200 px give a scale of 400. A very short selection meets the lower
    // limit and doesn't fill the width: 120 samples would need 0.1, get 0.25 and cover 480 px.
    z.samples_per_px = clamp_spp(static_cast<double>(base::sat_sub(sel.end, sel.start)) / width);
    z.scroll = sel.start;
  }
  return Value::object();
}

CmdResult zoom_fit(Engine& engine, const Value& params) {
  const double width = width_param(params);
  const auto& s = engine.session();
  // At least 30 seconds are shown, so an empty session still gets a usable scale. At 48 kHz that
  // is 1,440,000 samples, 1,512,000 with the 5% margin, or 1260 per pixel at 1200 px.
  const auto floor = base::f64_to_i64(static_cast<double>(s.sample_rate) * 30.0);
  const double length = static_cast<double>(std::max(s.content_end(), floor)) * 1.05;
  auto& z = engine.zoom_mut();
  z.samples_per_px = clamp_spp(length / width);
  z.scroll = 0;
  return Value::object();
}

CmdResult scroll(Engine& engine, const Value& params) {
  // Three outcomes: an error, no "to" at all, or a position. A position wins over "by_px".
  auto to = position_param(engine, "view.scroll", params, "to");
  if (!to) return std::unexpected(to.error());
  const double by_px = finite_param(params, "by_px").value_or(0.0);
  auto& z = engine.zoom_mut();
  // Pixels become samples at the current scale: -100 px at 1024 moves 102,400 samples to the left.
  // With neither parameter the offset is 0.
  const std::int64_t target =
      *to ? **to : base::sat_add(z.scroll, base::f64_to_i64(z.samples_per_px * by_px));
  z.scroll = clamp_scroll(target);
  return Value{{"scroll", z.scroll}};
}

// An absolute "value" wins over the relative "factor", which doubles the current height when left
// out.
CmdResult waveform_zoom(Engine& engine, const Value& params) {
  auto& z = engine.zoom_mut();
  float next;
  if (auto v = number_param(params, "value"))
    next = static_cast<float>(*v);
  else
    next = z.waveform_zoom * f32_or(params, "factor", 2.0f);
  // The finite test has to come first, since std::clamp hands NaN back unchanged. Infinity also
  // becomes 1, not 64.
  next = std::isfinite(next) ? std::clamp(next, 0.25f, 64.0f) : 1.0f;
  z.waveform_zoom = next;
  return Value{{"waveform_zoom", next}};
}

// The ten rulers the view order knows; anything else a loaded session holds sorts before them.
constexpr std::array<std::string_view, 10> kViewRulers{"bars_beats", "min_secs", "timecode", "feet_frames",
                                                       "samples",    "tempo",    "meter",    "markers",
                                                       "key",        "chords"};
// Ranks in the view order: markers come before key and chords here.
int view_rank(std::string_view name) {
  // Read with the same index as kViewRulers, so a change to one array needs the matching change in
  // the other.
  static constexpr std::array<int, 10> rank{0, 1, 2, 3, 4, 5, 6, 8, 9, 7};
  for (std::size_t i = 0; i < kViewRulers.size(); ++i)
    if (kViewRulers[i] == name) return rank[i];
  // Also the sign by which ruler() refuses a name. Rulers known only to the extra ruler commands,
  // such as "markers2", land here.
  return -1;
}

CmdResult ruler(Engine& engine, const Value& params) {
  auto name = str_param(params, "ruler");
  // Checked before session_mut(), so a refused name changes nothing.
  if (!name || view_rank(*name) < 0) return std::unexpected(bad("view.ruler", "unknown ruler"));
  const std::string ruler_name(*name);
  auto& rulers = engine.session_mut().edit.rulers;
  // The flip must be worked out before the erase below, which removes the name in either case.
  bool visible = std::find(rulers.begin(), rulers.end(), ruler_name) == rulers.end();
  if (auto shown = bool_param(params, "visible")) visible = *shown;
  std::erase(rulers, ruler_name);
  if (visible) {
    rulers.push_back(ruler_name);
    // Being stable, the sort keeps rulers that share rank -1 in the order they already had.
    std::stable_sort(rulers.begin(), rulers.end(),
                     [](const std::string& a, const std::string& b) { return view_rank(a) < view_rank(b); });
  }
  return Value{{"ruler", ruler_name}, {"visible", visible}};
}

CmdResult main_counter(Engine& engine, const Value& params) {
  auto text = str_param(params, "format");
  auto format = text ? time::time_format_from_id(*text) : std::nullopt;
  if (!format) return std::unexpected(bad("view.main_counter", "unknown format"));
  engine.session_mut().edit.main_counter = *format;
  return Value{{"format", format_name(*format)}};
}

// Unlike the main counter, this one may be off: a missing or unknown format clears it and the
// reply carries null.
CmdResult sub_counter(Engine& engine, const Value& params) {
  auto text = str_param(params, "format");
  auto format = text ? time::time_format_from_id(*text) : std::nullopt;
  engine.session_mut().edit.sub_counter = format;
  return Value{{"format", format ? Value(format_name(*format)) : Value(nullptr)}};
}

// Matches whole spellings only and expects lower-case, trimmed text, which grid_text() supplies.
std::optional<time::NoteValue> note_value(std::string_view part) {
  using time::NoteValue;
  if (part == "1" || part == "bar" || part == "1/1" || part == "1 bar") return NoteValue::Bar;
  if (part == "1/2") return NoteValue::Half;
  if (part == "1/4") return NoteValue::Quarter;
  if (part == "1/8") return NoteValue::Eighth;
  if (part == "1/16") return NoteValue::Sixteenth;
  if (part == "1/32") return NoteValue::ThirtySecond;
  if (part == "1/64") return NoteValue::SixtyFourth;
  return std::nullopt;
}

// Letters are let in for "bar". Leaving out 't' ends the scan at a triplet mark, and '.' ends it
// too.
bool note_part_char(char c) {
  const bool lower = c >= 'a' && c <= 'z';
  return (c >= '0' && c <= '9') || c == '/' || c == ' ' || (lower && c != 't');
}

// "1/8T" becomes "1/8t": the triplet flag is set, the scan stops after three characters and "1/8"
// gives an eighth. "1/4." works the same way with the dotted flag, while "1 bar" is scanned to its
// end.
std::optional<time::GridValue> grid_text(std::string_view raw) {
  const std::string text = base::to_ascii_lower(base::trim(raw));
  const bool triplet = text.ends_with('t') || text.find("triplet") != std::string::npos;
  const bool dotted = text.ends_with('.') || text.find("dotted") != std::string::npos;
  std::size_t n = 0;
  while (n < text.size() && note_part_char(text[n])) ++n;
  auto value = note_value(base::trim(std::string_view(text).substr(0, n)));
  if (!value) return std::nullopt;
  return time::GridValue::note(*value, dotted, triplet);
}

// A key with the wrong type is passed over and the next one tried; a non-finite "seconds" ends the
// search. The lower clamps keep each step above zero.
std::optional<time::GridValue> grid_object(const Value& obj) {
  if (auto it = obj.find("seconds"); it != obj.end() && it->is_number()) {
    const double s = it->get<double>();
    if (!std::isfinite(s)) return std::nullopt;
    return time::GridValue::seconds(std::clamp(s, 0.00001, 3600.0));
  }
  if (auto it = obj.find("frames"); it != obj.end() && it->is_number_integer()) {
    // An unsigned number above the signed 64-bit maximum can't be read as int64, so it is caught
    // before the get. For frames the search then moves on to "samples".
    const bool too_big = it->is_number_unsigned() &&
                         it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (!too_big)
      return time::GridValue::frames(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 100'000));
  }
  if (auto it = obj.find("samples"); it != obj.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return time::GridValue::samples(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, 4'294'967'295));
  }
  return std::nullopt;
}

}  // namespace

// The "value" of `view.grid` and `view.nudge`: a note text ("1/8t", "1/4.", "1 bar") or an object with
// "seconds", "frames" or "samples", tried in that order.
std::optional<time::GridValue> grid_param(const Value& params) {
  const auto* it = raw_param(params, "value");
  if (!it) return std::nullopt;
  if (it->is_string()) return grid_text(it->get_ref<const std::string&>());
  if (it->is_object()) return grid_object(*it);
  return std::nullopt;
}

namespace {

CmdResult grid(Engine& engine, const Value& params) {
  // Parsed before the session is opened for writing, so an unknown value leaves both the grid and
  // its lines as they were.
  auto value = grid_param(params);
  if (!value) return std::unexpected(bad("view.grid", "unknown grid value"));
  auto& edit = engine.session_mut().edit;
  edit.grid = *value;
  if (auto lines = bool_param(params, "lines")) edit.grid_lines = *lines;
  return Value{{"grid", edit.grid.label()}};
}

CmdResult grid_lines(Engine& engine, const Value& params) {
  auto& edit = engine.session_mut().edit;
  // Without a "value" the current setting is flipped.
  edit.grid_lines = bool_or(params, "value", !edit.grid_lines);
  return Value{{"value", edit.grid_lines}};
}

CmdResult nudge(Engine& engine, const Value& params) {
  auto value = grid_param(params);
  if (!value) return std::unexpected(bad("view.nudge", "unknown nudge value"));
  auto& edit = engine.session_mut().edit;
  edit.nudge = *value;
  return Value{{"nudge", edit.nudge.label()}};
}

// The flag is used twice, inverted as an argument to table_row() and as it is on the finished
// spec.
CommandSpec row(std::string_view id, std::string_view label, std::vector<std::string_view> menu,
                std::optional<std::string_view> shortcut, std::string_view params, Handler run,
                bool view_only) {
  auto spec = table_row(shortcut, id, label, std::move(menu), params, always, run, !view_only, false);
  spec.view_only = view_only;
  return spec;
}

}  // namespace

// kView goes with handlers that write only through zoom_mut(), kSaved with those that write
// through session_mut(). A row's flag has to follow its handler if that changes.
std::vector<CommandSpec> specs() {
  constexpr bool kView = true;
  constexpr bool kSaved = false;
  const auto none = std::nullopt;
  return {
      row("view.zoom_in", "Zoom In", {}, "Cmd+]", "{}", zoom_in, kView),
      row("view.zoom_out", "Zoom Out", {}, "Cmd+[", "{}", zoom_out, kView),
      row("view.zoom_by", "Zoom By", {}, none,
          "{factor: >1 zooms in, x?: px into the timeline to hold (else the insertion point if on screen)}",
          zoom_by, kView),
      row("view.zoom_set", "Set Zoom", {}, none, "{samples_per_px}", zoom_set, kView),
      row("view.zoom_preset", "Zoom Preset", {}, "Cmd+Ctrl+1-5", "{preset: 1..5, store?: bool}", zoom_preset,
          kView),
      row("view.zoom_to_selection", "Zoom to Selection", {}, "Alt+F", "{width_px?: 1200}", zoom_to_selection,
          kView),
      row("view.zoom_fit", "Fill Window With Session", {}, "Alt+A", "{width_px?: 1200}", zoom_fit, kView),
      row("view.scroll", "Scroll Timeline", {}, none, "{to?: position, by_px?: n}", scroll, kView),
      row("view.waveform_zoom", "Waveform Zoom", {}, "Cmd+Alt+[ / ]", "{factor?: 2 | value}", waveform_zoom,
          kView),
      row("view.ruler", "Rulers", {"View", "Rulers"}, none,
          "{ruler: bars_beats|min_secs|timecode|feet_frames|samples|tempo|meter|markers|key|chords, "
          "visible?: bool}",
          ruler, kSaved),
      row("view.main_counter", "Main Counter", {"View", "Main Counter"}, none,
          "{format: bars_beats|min_secs|timecode|feet_frames|samples}", main_counter, kSaved),
      row("view.sub_counter", "Sub Counter", {}, none, "{format?: … | null}", sub_counter, kSaved),
      row("view.grid", "Grid Value", {}, none,
          "{value: '1/16' | '1 bar' | '1/8t' | '1/4.' | {seconds} | {frames} | {samples}, lines?: bool}",
          grid, kSaved),
      row("view.grid_lines", "Show Grid Lines", {}, none, "{value?: bool}", grid_lines, kSaved),
      row("view.nudge", "Nudge Value", {}, none, "{value: like grid}", nudge, kSaved),
  };
}

}  // namespace halvorin::engine::cmd::view
