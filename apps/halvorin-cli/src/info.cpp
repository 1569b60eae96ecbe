// Placeholder until the info subcommand lands.
#include "cli.hpp"

namespace halvorin::cli {

int info_main(Args) { return fail("the `info` subcommand is not available in this build yet"); }

}  // namespace halvorin::cli
