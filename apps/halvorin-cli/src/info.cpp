// `halvorin-cli info FILE`: the text report of a session file, or the report of an audio file.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/info_report.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/engine/inspect.hpp>
#include <halvorin/engine/io/session_files.hpp>
#include <halvorin/json/value.hpp>
#include <halvorin/platform/reading.hpp>

#include <fmt/format.h>

#include <string>

#include "cli.hpp"

namespace halvorin::cli {

int info_main(Args args) {
  if (args.empty()) return fail("info FILE");
  const std::string& path = args[0];
  if (path.ends_with(".brakel")) {
    engine::Engine engine;
    auto missing = engine::io::open_session(engine, path);
    if (!missing) return fail(missing.error().text());
    warn_missing(*missing);
    outln(engine::inspect::session_text(engine));
    return 0;
  }
  // A report of a WAV or AIFF file reads its header only.
  auto file = platform::ReadFile::open(path);
  if (!file) return fail(fmt::format("{}: {}", path, file.error().message));
  auto info = audio_io::probe(*file, audio_io::extension_hint(path));
  if (!info) return fail(fmt::format("{}: {}", path, info.error().message()));
  outln(json::dump_pretty(audio_io::info_report(*info)));
  return 0;
}

}  // namespace halvorin::cli
