// Placeholder until the plugins subcommand lands.
#include "cli.hpp"

namespace halvorin::cli {

int plugins_main(Args) { return fail("the `plugins` subcommand is not available in this build yet"); }

}  // namespace halvorin::cli
