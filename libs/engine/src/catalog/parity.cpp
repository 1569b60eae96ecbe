/*
 * Measures how much of a fixed menu catalog the command table covers. The catalog text is cut into
 * trimmed lines, each a full menu path with its parts joined by " > ". Each path is then resolved
 * to a command id through the alias table, the track widths, a table given by the caller and at
 * last the command specs. The report counts the resolved paths per top-level menu and in total,
 * and lists the unresolved ones in catalog order. Until the report is built the paths are views
 * into the catalog text, so that text must stay alive.
 */
#include <halvorin/engine/catalog.hpp>

#include <halvorin/engine/registry.hpp>

#include <halvorin/base/text.hpp>

#include <cmath>
#include <map>
#include <string>

namespace halvorin::engine::catalog {

// Without extern, a const at namespace scope has internal linkage, and this line would define a
// separate view instead of naming the shared one.
extern const std::string_view kMenus;

namespace {

// The spaces are part of the separator, so a bare ">" inside a label does not split it.
constexpr std::string_view kSeparator = " > ";

// Items whose command carries another label or serves several items.
constexpr PathCommand kAliases[] = {
    {"File > Open > Session...", "session.open"},
    {"Edit > Can't Undo", "edit.undo"},
    {"Edit > Can't Redo", "edit.redo"},
    {"Edit > Selection > Play Edit", "transport.play_selection"},
    {"Edit > Selection > Change Timeline to Match Edit", "edit.selection_to_timeline"},
    {"Edit > Selection > Change Edit to Match Timeline", "edit.timeline_to_selection"},
    {"Edit > Copy Selection to... > New Playlist", "edit.copy_to_new_playlist"},
    {"Edit > Paste Special > Repeat to Fill Selection", "edit.paste_repeat_to_fill"},
    {"Edit > Trim > Start to Fill Selection", "edit.trim_to_fill_selection"},
    {"Edit > Trim > End to Fill Selection", "edit.trim_to_fill_selection"},
    {"Edit > Trim > To File Start", "edit.trim_to_file_boundaries"},
    {"Edit > Trim > To File End", "edit.trim_to_file_boundaries"},
    {"Edit > Automation > Glide to Current", "automation.write_range"},
    {"Edit > Automation > Trim to Current", "automation.write_to_current"},
    {"Track > Bypass Inserts > All", "track.bypass_inserts"},
    {"Track > Mute Sends > All", "track.mute_sends"},
    {"Clip > Rating > none", "clip.rating"},
    {"Clip > Rating > 1", "clip.rating"},
    {"Clip > Rating > 2", "clip.rating"},
    {"Clip > Rating > 3", "clip.rating"},
    {"Clip > Rating > 4", "clip.rating"},
    {"Clip > Rating > 5", "clip.rating"},
    {"Clip > Clip Gain > Bypass", "clip.gain_bypass"},
    {"Clip > Clip Gain > Render", "clip.gain_render"},
    {"Event > Time Operations > Change Meter...", "event.meter"},
    {"Event > Tempo Operations > Constant...", "event.tempo_constant"},
    {"Event > Tempo Operations > Scale...", "event.tempo_scale"},
    {"Options > Solo Mode > SIP (Solo In Place)", "options.solo_mode"},
    {"Options > Solo Mode > AFL (After Fader Listen)", "options.solo_mode"},
    {"Options > Solo Mode > PFL (Pre Fader Listen)", "options.solo_mode"},
    {"Options > Solo Mode > X-OR (Cancels Previous Solo)", "options.solo_mode"},
    {"Options > Solo Mode > Latch", "options.solo_mode"},
    {"Options > Solo Mode > Momentary", "options.solo_mode"},
    {"Options > Edit Window Scrolling > No Scrolling", "options.scrolling"},
    {"Options > Edit Window Scrolling > After Playback", "options.scrolling"},
    {"Options > Edit Window Scrolling > Page", "options.scrolling"},
    {"Options > Edit Window Scrolling > Continuous", "options.scrolling"},
    {"Options > Edit Window Scrolling > Center Playhead", "options.scrolling"},
    {"View > Main Counter > Bars|Beats", "view.main_counter"},
    {"View > Main Counter > Min:Secs", "view.main_counter"},
    {"View > Main Counter > Timecode", "view.main_counter"},
    {"View > Main Counter > Feet+Frames", "view.main_counter"},
    {"View > Main Counter > Samples", "view.main_counter"},
    {"View > Rulers > Bars|Beats", "view.ruler"},
    {"View > Rulers > Min:Secs", "view.ruler"},
    {"View > Rulers > Timecode", "view.ruler"},
    {"View > Rulers > Feet+Frames", "view.ruler"},
    {"View > Rulers > Samples", "view.ruler"},
    {"View > Rulers > Meter", "view.ruler"},
    {"View > Rulers > Markers", "view.ruler"},
    {"View > Rulers > Chord Symbols", "view.ruler"},
};

// Every width of "Track > Change Track Width" is served by one command.
constexpr std::string_view kWidthMenu = "Track > Change Track Width > ";
constexpr std::string_view kWidthCommand = "track.change_width";
// Compared as whole strings, so "7.0" does not match "7.0 SDDS" and the order of the entries has
// no effect.
constexpr std::string_view kWidths[] = {
    "Mono",
    "Stereo",
    "LCR",
    "Quad",
    "LCRS",
    "5.0",
    "5.1",
    "6.0",
    "6.1",
    "7.0 SDDS",
    "7.1 SDDS",
    "7.0",
    "7.1",
    "7.0.2",
    "7.1.2",
    "1st Order Ambisonics",
    "2nd Order Ambisonics",
    "3rd Order Ambisonics",
    "4th Order Ambisonics",
    "5th Order Ambisonics",
    "6th Order Ambisonics",
    "7th Order Ambisonics",
    "5.0.2",
    "5.1.2",
    "5.0.4",
    "5.1.4",
    "7.0.4",
    "7.1.4",
    "7.0.6",
    "7.1.6",
    "9.0.4",
    "9.1.4",
    "9.0.6",
    "9.1.6",
};

// Exact, case-sensitive scan; if a path is listed twice, the first row wins. The result is a view,
// so the table's text must outlive its use.
std::optional<std::string_view> lookup(std::span<const PathCommand> table, std::string_view path) {
  for (const auto& [p, id] : table)
    if (p == path) return id;
  return std::nullopt;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = path.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(path.substr(0, at));
    path.remove_prefix(at + kSeparator.size());
  }
  // What follows the last separator is pushed even when empty, so the result has at least one
  // part. implemented_by relies on this when it calls back() and pop_back() without a check.
  out.push_back(path);
  return out;
}

}  // namespace

std::string_view menu_text() {
  return kMenus;
}

std::vector<std::string_view> parse(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // On the last line `end` is npos, and npos + 1 would wrap to 0 and repeat the same text
    // forever, so the rest is emptied instead. After a closing line feed, end + 1 equals the size,
    // which substr accepts and answers with an empty view.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = base::trim(line);  // also drops a carriage return before the line feed
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> catalog() {
  return parse(kMenus);
}

// The first hit wins, so an alias overrides a command row with the same path, and `extra` can add
// paths but cannot replace an alias or a listed width. Only the last step reads the command specs;
// the ids from the tables are returned as written there.
std::optional<std::string_view> implemented_by(std::string_view path, std::span<const PathCommand> extra) {
  if (auto id = lookup(kAliases, path)) return id;
  // A width that is not listed does not end the search: it falls through to `extra` and the
  // command specs.
  if (path.starts_with(kWidthMenu)) {
    auto width = path.substr(kWidthMenu.size());
    for (auto w : kWidths)
      if (w == width) return kWidthCommand;
  }
  if (auto id = lookup(extra, path)) return id;
  auto parts = components(path);
  const auto item = parts.back();
  parts.pop_back();
  for (const auto& row : cmd::command_specs()) {
    // The sizes must agree before std::equal runs, since it gets no end for the row's menu and
    // would read past a shorter one. "Clip > Rename..." becomes the item "Rename..." and the parts
    // {"Clip"}, and matches a row with that label and that menu.
    if (row.label != item || row.menu.size() != parts.size()) continue;
    if (std::equal(parts.begin(), parts.end(), row.menu.begin())) return row.id;
  }
  return std::nullopt;
}

json::Value parity_with(std::span<const PathCommand> extra) {
  struct Counts {
    std::uint64_t implemented = 0;
    std::uint64_t total = 0;
  };
  const auto paths = catalog();
  std::map<std::string, Counts> per_menu;  // ascending byte order of the menu name
  std::uint64_t implemented = 0;
  json::Value missing = json::Value::array();
  for (auto path : paths) {
    // A path without a separator makes find return npos, and substr then takes the whole path as
    // the menu name.
    auto top = path.substr(0, path.find(kSeparator));
    // The first path of a menu creates its entry with zero counts, so a menu with nothing
    // implemented still appears in the report.
    auto& counts = per_menu[std::string(top)];
    ++counts.total;
    if (implemented_by(path, extra)) {
      ++counts.implemented;
      ++implemented;
    } else {
      missing.push_back(std::string(path));
    }
  }
  const auto total = static_cast<std::uint64_t>(paths.size());
  // Stays 0 for an empty catalog, which avoids a division by zero. Otherwise the value is rounded
  // to one decimal: 2 of 3 gives 66.67, times ten rounds to 667, and so 66.7. Because of the
  // rounding, 2999 of 3000 reads 100.0 while `missing` still holds one path; test `missing` for
  // full coverage.
  double percent = 0.0;
  if (total > 0)
    percent = std::round(static_cast<double>(implemented) * 100.0 / static_cast<double>(total) * 10.0) / 10.0;

  json::Value menus = json::Value::array();
  for (const auto& [menu, counts] : per_menu)
    menus.push_back({{"implemented", counts.implemented}, {"menu", menu}, {"total", counts.total}});

  json::Value report = json::Value::object();
  report["implemented"] = implemented;
  report["missing"] = std::move(missing);
  report["per_menu"] = std::move(menus);
  report["percent"] = percent;
  report["total"] = total;
  return report;
}

// Passes an empty extra table, so only the aliases, the widths and the command specs count.
json::Value parity_json() {
  return parity_with({});
}

}  // namespace halvorin::engine::catalog
