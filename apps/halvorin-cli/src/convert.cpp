// `convert IN OUT [--rate HZ] [--normalize] [--bit-depth 16|24|32|32f]`

#include <halvorin/dsp/convert.hpp>

#include "cli.hpp"

namespace halvorin::cli {

int convert_main(Args args) {
  auto line = dsp::convert_command(args);
  if (!line) return fail(line.error().message);
  outln(*line);
  return 0;
}

}  // namespace halvorin::cli
