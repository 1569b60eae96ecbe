// `commands`, `describe` and `parity`: read-only reports on what the program offers.

#include <halvorin/base/text.hpp>
#include <halvorin/engine/catalog.hpp>
#include <halvorin/engine/registry.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <filesystem>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

namespace fs = std::filesystem;

// Pads to a width counted in characters; longer texts stay whole.
std::string pad(std::string_view text, std::size_t width) {
  // Characters and bytes differ in UTF-8: "é" is two bytes but one character, so at width 3 it
  // gets two spaces.
  std::string out(text);
  const std::size_t len = base::utf8_length(text);
  if (len < width) out.append(width - len, ' ');
  return out;
}

// An empty needle is found in any text.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A report number as compact JSON; a missing key reads null.
std::string number_text(const json::Value& report, std::string_view key) {
  // A report that isn't an object takes the same way as a missing key, so `find` runs on objects
  // only.
  const auto it = report.is_object() ? report.find(key) : report.end();
  return report.is_object() && it != report.end() ? json::dump(*it) : "null";
}

// A value of another type gives an empty text, so a malformed entry still gets its table row or
// list item.
std::string text_or_empty(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Builds the whole text in memory, so that the same string can go to a file or to standard output.
// The figures are copied from `report`, not computed here; a missing one shows as "null", and a
// missing list leaves its heading with nothing under it.
std::string parity_markdown(const json::Value& report) {
  std::string md;
  const auto line = [&md](std::string_view text) {
    md += text;
    md += '\n';
  };
  line("# Parity report");
  line("");
  line(
      "Regenerate with `halvorin-cli parity --write docs/PARITY.md` (or `cmake --build build --target "
      "parity`).");
  line(
      "It compares the menu tree of Tessaril, the incumbent workstation (feature names observed from "
      "outside, "
      "listed in `libs/engine/src/catalog/menus.cpp`), with Halvorin's command registry.");
  // clang-format off
  line("UI-layer commands (windows, DuzuzEvavu) are counted by the app's own report (`engine.parity` over the control channel).");
  // clang-format on
  line("");
  line(fmt::format("**Menu items implemented by the engine: {} / {} ({}%)**",
                   number_text(report, "implemented"), number_text(report, "total"),
                   number_text(report, "percent")));
  line("");
  line("| Menu | Implemented | Total |");
  line("|---|---:|---:|");
  if (const auto it = report.find("per_menu"); it != report.end() && it->is_array())
    for (const auto& m : *it)
      line(fmt::format("| {} | {} | {} |",
                       text_or_empty(m.is_object() ? m.value("menu", json::Value()) : json::Value()),
                       number_text(m, "implemented"), number_text(m, "total")));
  line("");
  line("## Not yet implemented");
  line("");
  if (const auto it = report.find("missing"); it != report.end() && it->is_array())
    for (const auto& m : *it) line(fmt::format("- {}", text_or_empty(m)));
  return md;
}

// The report is replaced whole: a failed write never leaves a half-written report where a good one was.
platform::IoStatus write_whole_file(const fs::path& path, std::string_view text) {
  return platform::replace_file(path, text);
}

}  // namespace

int commands_main(Args args) {
  const std::string filter = args.empty() ? std::string() : args[0];
  // Only the label is matched without regard to ASCII letter case; the id is compared with the
  // filter as typed. `Track` finds a label "New track" but not an id "track.bounce".
  const std::string filter_lower = base::to_ascii_lower(filter);
  // `info` needs an engine to answer for, so the listing describes the commands as they stand in a
  // new, empty session.
  const engine::Engine engine;
  for (const auto& row : engine::command_specs()) {
    // A row is dropped only when both its id and its label fail to match; without a filter every
    // row passes. The test comes before `info`, so dropped rows never ask for it.
    if (!filter.empty() && !contains(row.id, filter) &&
        !contains(base::to_ascii_lower(row.label), filter_lower))
      continue;
    const auto info = row.info(engine);
    std::string menu;
    // The separator goes before each part but the first: parts "A", "B" and "C" give "A > B > C",
    // and no parts give an empty text.
    for (std::size_t i = 0; i < info.menu.size(); ++i) {
      if (i) menu += " > ";
      menu += info.menu[i];
    }
    // An id over 36 characters isn't cut; it pushes the rest of its line to the right.
    outln(fmt::format("{} {} {}", pad(info.id, 36), pad(info.label, 34), menu));
  }
  return 0;
}

int describe_main(Args args) {
  if (args.empty()) return fail("describe ID");
  // A null result means that no command was found, and it must be ruled out before `row` is used
  // below.
  const auto* row = engine::find_command(args[0]);
  if (!row) return fail(fmt::format("unknown command `{}`", args[0]));
  const engine::Engine engine;
  outln(json::to_text(row->info(engine)));
  return 0;
}

// The Markdown and the summary line come from one report, so their figures agree.
int parity_main(Args args) {
  const json::Value report = engine::catalog::parity_json();
  const std::string md = parity_markdown(report);
  // With `--write` the Markdown goes to the file and standard output gets only a one-line summary.
  if (const auto path = arg_value(args, "--write")) {
    // A failed write returns before the summary, so "wrote" is printed only after the file was
    // replaced.
    if (auto w = write_whole_file(*path, md); !w)
      return fail(fmt::format("{}: {}", *path, w.error().message));
    outln(fmt::format("wrote {}: {}% ({}/{})", *path, number_text(report, "percent"),
                      number_text(report, "implemented"), number_text(report, "total")));
    return 0;
  }
  outln(md);
  return 0;
}

}  // namespace halvorin::cli
