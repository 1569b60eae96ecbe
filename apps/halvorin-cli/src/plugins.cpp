// `plugins`: one line per built-in plug-in, in registry order.

#include <halvorin/dsp/convert.hpp>

#include "cli.hpp"

namespace halvorin::cli {

int plugins_main(Args /*args*/) {
  for (const auto& line : dsp::plugin_listing()) outln(line);
  return 0;
}

}  // namespace halvorin::cli
