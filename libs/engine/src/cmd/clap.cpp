// The `clap` command table. Rows land here together with their handlers.

#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::clap {

std::vector<CommandSpec> specs() { return {}; }

}  // namespace halvorin::engine::cmd::clap
