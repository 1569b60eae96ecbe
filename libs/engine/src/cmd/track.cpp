// The `track` command table. Rows land here together with their handlers.

#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::track {

std::vector<CommandSpec> specs() { return {}; }

}  // namespace halvorin::engine::cmd::track
