// The whole registry, as the families built it: its size, its flags and the shape of every row.

#include "halvorin_test_data.hpp"

#include <halvorin/engine/registry.hpp>

#include <halvorin/json/value.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace halvorin::engine::cmd {
namespace {

bool valid_id(std::string_view id) {
  const auto dot = id.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == id.size()) return false;
  if (id.find('.', dot + 1) != std::string_view::npos) return false;
  for (char c : id)
    if (!(c == '.' || c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

TEST(Registry, HoldsEveryFamilyWithItsFlags) {
  const auto rows = command_specs();
  EXPECT_EQ(rows.size(), 469u);
  std::size_t undoable = 0, journaled_only = 0, neither = 0, view_only = 0, shortcuts = 0, no_menu = 0;
  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    EXPECT_TRUE(valid_id(row.id)) << row.id;
    EXPECT_TRUE(ids.insert(row.id).second) << "repeated id " << row.id;
    EXPECT_NE(row.run, nullptr) << row.id;
    EXPECT_FALSE(row.undoable && !row.journaled) << row.id;
    EXPECT_FALSE(row.view_only && (row.journaled || row.undoable)) << row.id;
    if (row.view_only)
      ++view_only;
    else if (row.undoable)
      ++undoable;
    else if (row.journaled)
      ++journaled_only;
    else
      ++neither;
    shortcuts += row.shortcut ? 1 : 0;
    no_menu += row.menu.empty() ? 1 : 0;
    EXPECT_EQ(find_command(row.id), &row) << row.id;
  }
  EXPECT_EQ(undoable, 233u);
  EXPECT_EQ(journaled_only, 207u);
  EXPECT_EQ(neither, 20u);
  EXPECT_EQ(view_only, 9u);
  EXPECT_EQ(shortcuts, 110u);
  EXPECT_EQ(no_menu, 136u);
}

// Listings and `describe` show each row's parameter text as the one documentation of its parameters; the
// table in the data folder holds every text as it is meant to read, so a clipped or altered text shows here.
TEST(Registry, ParameterTextsReadAsDocumented) {
  std::ifstream in(std::string(HALVORIN_TEST_DATA) + "/command_params.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto table = json::Value::parse(text.str());
  ASSERT_TRUE(table.is_object());
  const auto rows = command_specs();
  EXPECT_EQ(table.size(), rows.size());
  for (const auto& row : rows) {
    const auto it = table.find(row.id);
    if (it == table.end()) {
      ADD_FAILURE() << row.id << " is not in the table";
      continue;
    }
    EXPECT_EQ(row.params, it->get<std::string>()) << row.id;
  }
}

}  // namespace
}  // namespace halvorin::engine::cmd
