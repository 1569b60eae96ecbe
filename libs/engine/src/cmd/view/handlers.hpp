#pragma once
// The handlers of the second view table that live outside its table file (displays.cpp).

#include <halvorin/engine/engine.hpp>

#include <halvorin/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace halvorin::engine::cmd::view_more {

using json::Value;

// rulers.cpp
// Shows or hides one ruler; showing puts the whole list in the full ruler order and drops repeats,
// hiding never reorders.
void set_ruler(std::vector<std::string>& rulers, std::string_view name, bool visible);
// Shows or hides one of the extra rulers: a boolean "visible" sets it, anything else flips it.
CmdResult toggle_ruler(Engine& engine, const Value& params, std::string_view name);
CmdResult all_marker_rulers(Engine& engine, const Value& params);
CmdResult all_rulers(Engine& engine, const Value& params);
CmdResult minimal_rulers(Engine& engine, const Value& params);

}  // namespace halvorin::engine::cmd::view_more
