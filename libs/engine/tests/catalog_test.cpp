/*
 * Checks the menu catalogue, the lookup that maps a menu path to the command carrying it out, and
 * the parity report that counts how many paths have such a command. The catalogue tests pin 512
 * distinct paths and show that the parser rebuilds the same list from untidy text. The lookup
 * tests fix which source of answers wins, and the report test recomputes the sums and the
 * percentage from the report's own figures.
 */
#include <halvorin/engine/catalog.hpp>
#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace halvorin::engine::catalog {
namespace {

TEST(Catalog, HoldsTheMenuPathsInOrder) {
  const auto paths = catalog();
  ASSERT_EQ(paths.size(), 512u);
  EXPECT_EQ(paths.front(), "File > New...");
  EXPECT_EQ(paths.back(), "Window > System Usage");
  EXPECT_EQ(std::set<std::string_view>(paths.begin(), paths.end()).size(), 512u);
  // The stored text has the single ellipsis character here, while "File > New..." has three dots;
  // the two spellings are different paths.
  EXPECT_NE(std::ranges::find(paths, "Edit > Space Clips\u2026"), paths.end());
  EXPECT_EQ(std::ranges::find(paths, "Edit > Space Clips..."), paths.end());
}

TEST(Catalog, ParsingIgnoresLineEndsBlankLinesAndIndents) {
  std::string messy;
  for (auto p : catalog()) {
    messy += "  ";
    messy += p;
    messy += " \r\n\n";
  }
  EXPECT_EQ(parse(messy), catalog());
  EXPECT_TRUE(parse("").empty());
  // The last line needs no line end, and the spaces inside a path stay.
  EXPECT_EQ(parse("a > b"), (std::vector<std::string_view>{"a > b"}));
}

TEST(Catalog, TablesMatchBeforeTheRegistry) {
  EXPECT_EQ(implemented_by("Edit > Trim > To File Start"), "edit.trim_to_file_boundaries");
  EXPECT_EQ(implemented_by("Edit > Trim > To File End"), "edit.trim_to_file_boundaries");
  EXPECT_EQ(implemented_by("Track > Change Track Width > 9.1.6"), "track.change_width");
  // A width is accepted only if it is a known one; the shared beginning of the path isn't enough.
  EXPECT_EQ(implemented_by("Track > Change Track Width > 9.1.7"), std::nullopt);
  EXPECT_EQ(implemented_by("Window > Undo History"), "engine.history");
  // The registry match is exact: menu and label, component by component.
  EXPECT_EQ(implemented_by("Window > undo history"), std::nullopt);
  EXPECT_EQ(implemented_by("Undo History"), std::nullopt);
  // The first and last parts match the command, but the extra level between them makes it another
  // path.
  EXPECT_EQ(implemented_by("Window > Sub > Undo History"), std::nullopt);
  // Mappings passed by the caller fill gaps but don't override the built-in tables, so the second
  // entry has no effect.
  const PathCommand extra[] = {{"Window > Renderer", "x.render"}, {"Edit > Trim > To File Start", "x.other"}};
  EXPECT_EQ(implemented_by("Window > Renderer", extra), "x.render");
  EXPECT_EQ(implemented_by("Edit > Trim > To File Start", extra), "edit.trim_to_file_boundaries");
}

TEST(Parity, FiguresAddUp) {
  const auto report = parity_json();
  const auto total = report["total"].get<std::uint64_t>();
  const auto implemented = report["implemented"].get<std::uint64_t>();
  EXPECT_EQ(total, 512u);
  EXPECT_EQ(report["missing"].size(), total - implemented);
  std::uint64_t sum_total = 0, sum_implemented = 0;
  std::vector<std::string> menus;
  for (const auto& m : report["per_menu"]) {
    sum_total += m["total"].get<std::uint64_t>();
    sum_implemented += m["implemented"].get<std::uint64_t>();
    menus.push_back(m["menu"].get<std::string>());
  }
  EXPECT_EQ(sum_total, total);
  EXPECT_EQ(sum_implemented, implemented);
  EXPECT_TRUE(std::ranges::is_sorted(menus));
  EXPECT_EQ(menus.size(), 10u);
  // Aliases and widths count whether or not their commands are registered yet.
  EXPECT_GE(implemented, 85u + 1u);
  EXPECT_TRUE(report["percent"].is_number_float());
  // One decimal place: 86 implemented paths give 86000 / 512 = 167.97, which rounds to 168 and
  // becomes 16.8.
  const double expected = std::round(static_cast<double>(implemented) * 1000.0 / 512.0) / 10.0;
  EXPECT_EQ(report["percent"].get<double>(), expected);

  // Mapping a missing path to a registered command counts it (whichever families have landed).
  if (!report["missing"].empty()) {
    const std::string path = report["missing"][0].get<std::string>();
    const PathCommand extra[] = {{path, "session.inspect"}};
    const auto more = parity_with(extra);
    EXPECT_EQ(more["implemented"].get<std::uint64_t>(), implemented + 1);
  }
}

}  // namespace
}  // namespace halvorin::engine::catalog
