// The `vst3` command table. Rows land here together with their handlers.

#include "cmd/modules.hpp"

namespace halvorin::engine::cmd::vst3 {

std::vector<CommandSpec> specs() { return {}; }

}  // namespace halvorin::engine::cmd::vst3
