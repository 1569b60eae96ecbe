// `halvorin-cli info FILE`: the report of an audio file (session files come later).

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/info_report.hpp>
#include <halvorin/json/value.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::generic_category().message(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::generic_category().message(errno));
  return bytes;
}

}  // namespace

int info_main(Args args) {
  if (args.empty()) return fail("info FILE");
  const std::string& path = args[0];
  if (path.ends_with(".brakel")) return fail(fmt::format("{}: session files are not supported yet", path));
  auto bytes = read_whole(path);
  if (!bytes) return fail(fmt::format("{}: {}", path, bytes.error()));
  auto info = audio_io::probe(*bytes, audio_io::extension_hint(path));
  if (!info) return fail(fmt::format("{}: {}", path, info.error().message()));
  outln(json::dump_pretty(audio_io::info_report(*info)));
  return 0;
}

}  // namespace halvorin::cli
