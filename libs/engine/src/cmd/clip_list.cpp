// The `clip_list` command table. Rows land here together with their handlers.

#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::clip_list {

std::vector<CommandSpec> specs() { return {}; }

}  // namespace halvorin::engine::cmd::clip_list
