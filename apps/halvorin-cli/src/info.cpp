// `halvorin-cli info FILE`: the text report of a session file, or the report of an audio file.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/info_report.hpp>
#include <halvorin/engine/inspect.hpp>
#include <halvorin/engine/io/session_files.hpp>
#include <halvorin/json/value.hpp>
#include <halvorin/platform/files.hpp>
#include <halvorin/platform/files.hpp>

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
  // A report needs the header only: mapping the file reads just the pages the probe looks at.
  platform::MappedFile mapped;
  platform::Bytes copy;
  audio_io::Bytes bytes;
  if (auto m = platform::map_file(path, false)) {
    mapped = std::move(*m);
    bytes = mapped.bytes();
  } else {
    auto read = platform::read_file(path);
    if (!read) return fail(fmt::format("{}: {}", path, read.error().message));
    copy = std::move(*read);
    bytes = copy;
  }
  auto info = audio_io::probe(bytes, audio_io::extension_hint(path));
  if (!info) return fail(fmt::format("{}: {}", path, info.error().message()));
  outln(json::dump_pretty(audio_io::info_report(*info)));
  return 0;
}

}  // namespace halvorin::cli
