/*
 * Maps text identifiers to tools and edit modes, keeps named switches and numbers in an edit
 * state, and converts edit and zoom state to and from JSON. Writing an EditState writes its zoom
 * as a nested object through the ZoomState codec, and reading goes the same way. Both readers fill
 * a local object and assign it to the caller's once the whole record has been read, so a failed
 * read leaves the caller's object as it was. A key is spelled once in a writer and once in its
 * reader, and the two have to be changed together.
 */
#include <halvorin/model/edit_state.hpp>

#include <halvorin/base/text.hpp>

#include <cmath>
#include <utility>

namespace halvorin::model::session {

// Matches without regard to ASCII case by lowering the id and comparing it with the table, so
// "Trim" and "TRIM" both give Tool::Trim. An unknown or empty id gives nullopt.
std::optional<Tool> tool_from_id(std::string_view id) {
  // Names here must be lower case: the id is lowered before the comparison, so an entry with a
  // capital could not match.
  static constexpr std::array<std::pair<std::string_view, Tool>, 7> kIds{{
      {"zoom", Tool::Zoom},
      {"trim", Tool::Trim},
      {"selector", Tool::Selector},
      {"grabber", Tool::Grabber},
      {"scrubber", Tool::Scrubber},
      {"pencil", Tool::Pencil},
      {"smart", Tool::Smart},
  }};
  const std::string lowered = base::to_ascii_lower(id);
  for (const auto& [name, tool] : kIds)
    if (lowered == name) return tool;
  return std::nullopt;
}

// Works like tool_from_id, but several spellings may lead to one mode: "REL_GRID" is lowered to
// "rel_grid" and gives GridRelative, as do "relative_grid" and "grid_relative". The mapping
// therefore cannot be turned round to get a single id for a mode.
std::optional<EditMode> edit_mode_from_id(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, EditMode>, 8> kIds{{
      {"shuffle", EditMode::Shuffle},
      {"slip", EditMode::Slip},
      {"spot", EditMode::Spot},
      {"grid", EditMode::Grid},
      {"absolute_grid", EditMode::Grid},
      {"rel_grid", EditMode::GridRelative},
      {"relative_grid", EditMode::GridRelative},
      {"grid_relative", EditMode::GridRelative},
  }};
  const std::string lowered = base::to_ascii_lower(id);
  for (const auto& [name, mode] : kIds)
    if (lowered == name) return mode;
  return std::nullopt;
}

// A flag is on when its name is in the set, so a name that was never set reads as off.
bool EditState::flag(std::string_view name) const {
  return flags.contains(std::string(name));
}

// A stored NaN or infinity counts as absent and yields the fallback, which lets callers calculate
// with the result as long as their fallback is finite.
double EditState::value(std::string_view name, double fallback) const {
  const auto it = values.find(std::string(name));
  if (it == values.end() || !std::isfinite(it->second)) return fallback;
  return it->second;
}

// Switching off removes the name instead of storing a false, so the set holds just the names that
// are on. Setting the same state twice changes nothing.
void EditState::set_flag(std::string_view name, bool on) {
  if (on)
    flags.insert(std::string(name));
  else
    flags.erase(std::string(name));
}

}  // namespace halvorin::model::session

namespace halvorin::json {

using model::session::EditState;
using model::session::ZoomState;

void Codec<ZoomState>::write(Out& o, const ZoomState& z) {
  o.begin_object();
  // When a session is saved, prepare_for_writing has already replaced a non-finite value here by
  // 1024; otherwise DocumentOut would write it as 0.
  o.field("samples_per_px", z.samples_per_px);
  o.field("scroll", z.scroll);
  o.field("waveform_zoom", z.waveform_zoom);
  o.field("presets", z.presets);
  o.end_object();
}

// All four keys are required, so there is no default to prepare before reading.
Status Codec<ZoomState>::read(const Node& n, ZoomState& out) {
  ZoomState z;
  auto st = Record(n, "ZoomState")
                .req("samples_per_px", z.samples_per_px)
                .req("scroll", z.scroll)
                .req("waveform_zoom", z.waveform_zoom)
                .req("presets", z.presets)
                .finish();
  if (st) out = z;
  return st;
}

// Keys that the reader treats as optional, such as `grid_lines` or `flags`, are written without a
// condition, so a saved state does not lean on the reader's defaults.
void Codec<EditState>::write(Out& o, const EditState& e) {
  o.begin_object();
  o.field("tool", e.tool);
  o.field("edit_mode", e.edit_mode);
  o.field("selection", e.selection);
  o.field("selected_tracks", e.selected_tracks);
  o.field("selected_clips", e.selected_clips);
  o.field("selected_sources", e.selected_sources);
  o.field("playhead", e.playhead);
  o.field("grid", e.grid);
  o.field("nudge", e.nudge);
  o.field("grid_lines", e.grid_lines);
  o.field("main_counter", e.main_counter);
  o.field("sub_counter", e.sub_counter);
  o.field("zoom", e.zoom);
  o.field("rulers", e.rulers);
  o.field("link_timeline_edit", e.link_timeline_edit);
  o.field("link_track_edit", e.link_track_edit);
  o.field("insertion_follows_playback", e.insertion_follows_playback);
  o.field("loop_playback", e.loop_playback);
  o.field("pre_post_roll", e.pre_post_roll);
  o.field("pre_roll", e.pre_roll);
  o.field("post_roll", e.post_roll);
  o.field("tab_to_transient", e.tab_to_transient);
  o.field("automation_follows_edit", e.automation_follows_edit);
  o.field("markers_follow_edit", e.markers_follow_edit);
  o.field("layered_editing", e.layered_editing);
  o.field("mirrored_midi", e.mirrored_midi);
  o.field("click", e.click);
  o.field("countoff", e.countoff);
  o.field("countoff_bars", e.countoff_bars);
  o.field("midi_merge", e.midi_merge);
  o.field("record_mode", e.record_mode);
  o.field("loop_record", e.loop_record);
  o.field("briskpunch", e.briskpunch);
  o.field("scrolling", e.scrolling);
  o.field("solo_mode", e.solo_mode);
  o.field("pre_fader_metering", e.pre_fader_metering);
  o.field("delay_compensation", e.delay_compensation);
  o.field("keyboard_focus", e.keyboard_focus);
  o.field("timeline_selection", e.timeline_selection);
  // Names of switches that are on; one that is off leaves no trace in the document.
  o.field("flags", e.flags);
  o.field("values", e.values);
  o.end_object();
}

Status Codec<EditState>::read(const Node& n, EditState& out) {
  // What a document that leaves a defaulted key out gets; differs from a new edit state in `flags`.
  EditState e;
  // An optional key that is left out keeps what the field held before, so the lists are emptied
  // here to make a missing key mean "nothing selected".
  e.selected_clips.clear();
  e.selected_sources.clear();
  // A document without this key gets its grid lines shown.
  e.grid_lines = true;
  // Without this, a document that has no `flags` key would come back with the flags a new edit
  // state starts with.
  e.flags.clear();
  e.values.clear();
  auto st = Record(n, "EditState")
                .req("tool", e.tool)
                .req("edit_mode", e.edit_mode)
                .req("selection", e.selection)
                .req("selected_tracks", e.selected_tracks)
                .opt("selected_clips", e.selected_clips)
                .opt("selected_sources", e.selected_sources)
                .req("playhead", e.playhead)
                .req("grid", e.grid)
                .req("nudge", e.nudge)
                .opt("grid_lines", e.grid_lines)
                .req("main_counter", e.main_counter)
                .maybe("sub_counter", e.sub_counter)
                .req("zoom", e.zoom)
                .req("rulers", e.rulers)
                .req("link_timeline_edit", e.link_timeline_edit)
                .req("link_track_edit", e.link_track_edit)
                .req("insertion_follows_playback", e.insertion_follows_playback)
                .req("loop_playback", e.loop_playback)
                .req("pre_post_roll", e.pre_post_roll)
                .req("pre_roll", e.pre_roll)
                .req("post_roll", e.post_roll)
                .req("tab_to_transient", e.tab_to_transient)
                .req("automation_follows_edit", e.automation_follows_edit)
                .req("markers_follow_edit", e.markers_follow_edit)
                .req("layered_editing", e.layered_editing)
                .req("mirrored_midi", e.mirrored_midi)
                .req("click", e.click)
                .req("countoff", e.countoff)
                .req("countoff_bars", e.countoff_bars)
                .req("midi_merge", e.midi_merge)
                .req("record_mode", e.record_mode)
                .req("loop_record", e.loop_record)
                .req("briskpunch", e.briskpunch)
                .req("scrolling", e.scrolling)
                .req("solo_mode", e.solo_mode)
                .req("pre_fader_metering", e.pre_fader_metering)
                .req("delay_compensation", e.delay_compensation)
                .req("keyboard_focus", e.keyboard_focus)
                .req("timeline_selection", e.timeline_selection)
                .opt("flags", e.flags)
                .opt("values", e.values)
                .finish();
  // The move hands over the lists, flags and values without copying them; `e` is not used
  // afterwards.
  if (st) out = std::move(e);
  return st;
}

}  // namespace halvorin::json
