// `halvorin-cli mcp [--connect PORT] [--demo]`: the MCP server on standard input and output.

#include <halvorin/automation/headless.hpp>
#include <halvorin/automation/mcp_server.hpp>
#include <halvorin/automation/remote.hpp>

#include <cstdio>
#include <memory>

#include "cli.hpp"

namespace halvorin::cli {

int mcp_main(Args args) {
  std::FILE* out = keep_stdout_for_output();
  std::unique_ptr<automation::Backend> backend;
  if (const auto connect = arg_value(args, "--connect")) {
    backend = std::make_unique<automation::Remote>(*connect);
  } else {
    // `--sample` is an alias of `--demo` for run and script only.
    std::expected<engine::Engine, std::string> engine =
        has_flag(args, "--demo") ? demo_engine()
                                 : std::expected<engine::Engine, std::string>(engine::Engine());
    if (!engine) return fail(engine.error());
    backend = std::make_unique<automation::Headless>(std::move(*engine));
  }
  automation::mcp::Server server(std::move(backend));
  if (auto r = server.serve(stdin, out); !r) return fail(r.error().message);
  return 0;
}

}  // namespace halvorin::cli
