// `halvorin-cli info FILE`: the report of an audio file (session files come later).

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/info_report.hpp>
#include <halvorin/json/value.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <string>

#include "cli.hpp"

namespace halvorin::cli {

int info_main(Args args) {
  if (args.empty()) return fail("info FILE");
  const std::string& path = args[0];
  if (path.ends_with(".brakel")) return fail(fmt::format("{}: session files are not supported yet", path));
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("{}: {}", path, bytes.error().message));
  auto info = audio_io::probe(*bytes, audio_io::extension_hint(path));
  if (!info) return fail(fmt::format("{}: {}", path, info.error().message()));
  outln(json::dump_pretty(audio_io::info_report(*info)));
  return 0;
}

}  // namespace halvorin::cli
