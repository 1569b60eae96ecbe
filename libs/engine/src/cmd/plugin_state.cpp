// The `plugin_state` command table. Rows land here together with their handlers.

#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::plugin_state {

std::vector<CommandSpec> specs() { return {}; }

}  // namespace halvorin::engine::cmd::plugin_state
