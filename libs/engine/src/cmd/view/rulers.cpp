// The extra rulers: a second timecode ruler and four more marker rulers beside the main ones, shown or
// hidden one by one or as groups. Showing a ruler puts the whole list in the full ruler order; the
// `view.ruler` row of the view table, which keeps its own order, lives in view.cpp.

#include "cmd/view/handlers.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/time/format.hpp>

#include <algorithm>
#include <array>
#include <cstddef>

namespace halvorin::engine::cmd::view_more {

namespace {

constexpr std::array<std::string_view, 15> kFullOrder{
    "bars_beats", "min_secs", "timecode", "timecode2", "feet_frames", "samples",  "tempo",   "meter",
    "key",        "chords",   "markers",  "markers2",  "markers3",    "markers4", "markers5"};

constexpr std::array<std::string_view, 5> kMarkerRulers{"markers", "markers2", "markers3", "markers4",
                                                        "markers5"};

// Unknown names sort after every ranked one.
std::size_t full_rank(std::string_view name) {
  auto it = std::find(kFullOrder.begin(), kFullOrder.end(), name);
  return static_cast<std::size_t>(it - kFullOrder.begin());
}

bool shown(const std::vector<std::string>& rulers, std::string_view name) {
  return std::find(rulers.begin(), rulers.end(), name) != rulers.end();
}

Value ruler_list(const std::vector<std::string>& rulers) {
  return Value{{"rulers", rulers}};
}

std::string_view counter_ruler(time::TimeFormat format) {
  switch (format) {
    case time::TimeFormat::BarsBeats:
      return "bars_beats";
    case time::TimeFormat::MinSecs:
      return "min_secs";
    case time::TimeFormat::Timecode:
      return "timecode";
    case time::TimeFormat::FeetFrames:
      return "feet_frames";
    case time::TimeFormat::Samples:
      break;
  }
  return "samples";
}

}  // namespace

void set_ruler(std::vector<std::string>& rulers, std::string_view name, bool visible) {
  std::erase(rulers, name);
  if (!visible) return;
  rulers.emplace_back(name);
  std::stable_sort(rulers.begin(), rulers.end(),
                   [](const std::string& a, const std::string& b) { return full_rank(a) < full_rank(b); });
  rulers.erase(std::unique(rulers.begin(), rulers.end()), rulers.end());
}

CmdResult toggle_ruler(Engine& engine, const Value& params, std::string_view name) {
  auto& rulers = engine.session_mut().edit.rulers;
  const bool visible = bool_param(params, "visible").value_or(!shown(rulers, name));
  set_ruler(rulers, name, visible);
  return Value{{"ruler", std::string(name)}, {"visible", visible}};
}

CmdResult all_marker_rulers(Engine& engine, const Value& params) {
  auto& rulers = engine.session_mut().edit.rulers;
  const bool all_shown =
      std::all_of(kMarkerRulers.begin(), kMarkerRulers.end(), [&](auto n) { return shown(rulers, n); });
  const bool visible = bool_param(params, "visible").value_or(!all_shown);
  for (auto name : kMarkerRulers) set_ruler(rulers, name, visible);
  return ruler_list(rulers);
}

CmdResult all_rulers(Engine& engine, const Value&) {
  auto& rulers = engine.session_mut().edit.rulers;
  rulers.assign(kFullOrder.begin(), kFullOrder.end());
  return ruler_list(rulers);
}

CmdResult minimal_rulers(Engine& engine, const Value&) {
  auto& edit = engine.session_mut().edit;
  // Both names are ranked and the time ruler ranks before "markers", so this is already the sorted list.
  edit.rulers = {std::string(counter_ruler(edit.main_counter)), "markers"};
  return ruler_list(edit.rulers);
}

}  // namespace halvorin::engine::cmd::view_more
