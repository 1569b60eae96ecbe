// `plugins`: one line per built-in plug-in, in registry order; on standard error, one line per external
// plug-in bundle the scan skipped, with the reason.

#include <halvorin/base/log.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/convert.hpp>
#include <halvorin/vst3_host/host.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"

namespace halvorin::cli {

namespace {

// The scans' warnings, each naming a bundle and why it was skipped.
std::vector<std::string> scan_external_plugins() {
  std::vector<std::string> skipped;
  auto previous =
      base::log::set_sink([&](base::log::Level level, std::string_view target, std::string_view message) {
        if (level == base::log::Level::Warn &&
            (target == "halvorin_clap_host::registry" || target == "halvorin_vst3_host::registry"))
          skipped.emplace_back(message);
      });
  (void)clap_host::scan();
  (void)vst3_host::scan();
  base::log::set_sink(std::move(previous));
  return skipped;
}

}  // namespace

int plugins_main(Args /*args*/) {
  for (const auto& line : dsp::plugin_listing()) outln(line);
  for (const auto& message : scan_external_plugins()) {
    const std::string line = "warning: skipped: " + message + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return 0;
}

}  // namespace halvorin::cli
