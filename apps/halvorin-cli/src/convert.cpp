// Placeholder until the convert subcommand lands.
#include "cli.hpp"

namespace halvorin::cli {

int convert_main(Args) { return fail("the `convert` subcommand is not available in this build yet"); }

}  // namespace halvorin::cli
