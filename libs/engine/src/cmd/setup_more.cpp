// The `setup_more` command table. Rows land here together with their handlers.

#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::setup_more {

std::vector<CommandSpec> specs() { return {}; }

}  // namespace halvorin::engine::cmd::setup_more
