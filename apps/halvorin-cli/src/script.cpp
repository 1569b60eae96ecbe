// `halvorin-cli script FILE`: one `ID JSON` command per line against one engine, then the finishing steps
// of `run`.

#include <halvorin/base/text.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <cstdio>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

// Splits a trimmed command line at its first white-space character (any Unicode white space).
std::pair<std::string_view, std::string_view> split_id(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, line.size() - i);
    char32_t cp = c;
    if (len > 1) {
      cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    }
    if (base::is_unicode_space(cp)) return {line.substr(0, i), line.substr(i)};
    i += len;
  }
  return {line, {}};
}

void print_error_line(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int script_main(Args args) {
  if (args.empty()) return fail("script FILE");
  const std::string& path = args[0];
  // A script may come down a pipe as well as from a file ("-" is standard input), never past the size
  // every document is held to.
  auto read = platform::read_piped_text(path, platform::kMaxTextBytes);
  if (!read) return fail(fmt::format("{}: {}", path, read.error().message));
  const std::string_view text = *read;
  if (!base::is_valid_utf8(text)) return fail(fmt::format("{}: stream did not contain valid UTF-8", path));

  // Results are the only lines on standard output, as for `run`: plug-ins print elsewhere.
  keep_stdout_for_output();
  auto engine = load_engine(args);
  if (!engine) return fail(engine.error());
  const bool keep_going = has_flag(args, "--keep-going");

  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view raw = text.substr(start, nl - start);
    start = nl + 1;
    ++number;
    const std::string_view line = base::trim(raw);
    if (line.empty() || line.front() == '#') continue;

    const auto [id, rest] = split_id(line);
    const std::string_view params_text = rest.empty() ? std::string_view("{}") : base::trim(rest);
    auto params = json::parse_value(params_text);
    if (!params) return fail(fmt::format("{}:{}: bad JSON: {}", path, number, params.error().text()));

    auto r = engine->execute(id, *params);
    warn_plugin_notices();
    if (r) {
      warn_saved_missing(*engine, id, *r);
      outln(fmt::format("{}: {}", id, json::dump(*r)));
      continue;
    }
    print_error_line(fmt::format("{}:{}: {}: {}", path, number, base::shorten(id), r.error().text()));
    if (!keep_going) return 1;
  }
  return finish(*engine, args);
}

}  // namespace halvorin::cli
