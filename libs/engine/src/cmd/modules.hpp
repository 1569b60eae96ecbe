#pragma once
// The command family tables, one module per file in this folder. The registry appends them in this
// order (the order listings show); a family lands here together with its handlers.

#include <halvorin/engine/registry.hpp>

#include <vector>

namespace halvorin::engine::cmd {

namespace query {
std::vector<CommandSpec> specs();
}

}  // namespace halvorin::engine::cmd
