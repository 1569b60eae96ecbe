// `halvorin-cli run`: commands from `--cmd` options against one engine, then the finishing steps that
// `script` shares.

#include <halvorin/base/text.hpp>
#include <halvorin/engine/demo.hpp>
#include <halvorin/engine/inspect.hpp>
#include <halvorin/engine/io/session_files.hpp>
#include <halvorin/json/node.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli.hpp"

namespace halvorin::cli {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal floating-point syntax: sign, digits with an optional point (a digit on at least one side),
// optional exponent; or inf, infinity and nan in any letter case. Nothing else, no surrounding space.
bool is_decimal_number(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"})
    if (s.size() == word.size() && base::eq_ignore_ascii_case(s, word)) return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

std::expected<std::vector<std::string>, std::string> open_session_file(engine::Engine& engine,
                                                                       const std::string& path,
                                                                       engine::io::HeardBytes heard) {
  auto missing = engine::io::open_session(engine, path, heard);
  if (!missing) return std::unexpected(missing.error().text());
  return std::move(*missing);
}

// The commands whose "missing" names media: those a save could not write, a render played as silence or
// left alone, an export could not carry, or an import could not load.
bool names_media(std::string_view id) {
  static constexpr std::string_view kRenders[] = {
      "file.export_clips",
      "file.export_clip_groups",
      "track.bounce",
      "track.commit",
      "edit.consolidate",
      "edit.strip_silence",
      "edit.separate_at_transients",
      "edit.copy_audio_as_midi",
      "event.beat_tracer",
      "clip.gain_render",
      "clip.effects_render",
      "clip.remove_pitch_shift",
      "clip.elastic_properties",
      "duzuzevavu.process",
      "options.prepare_dpe_tracks",
      "file.import_session_data",
  };
  return id.starts_with("session.save") || id.starts_with("file.bounce") ||
         std::ranges::find(kRenders, id) != std::end(kRenders);
}

// "{path}: {why}", as the other commands' "missing" has it. The session-data import lists bare paths (the
// paths its new sources keep); the reason of each is in the engine's log, where the import put it as the
// open puts its own.
std::string with_reason(const engine::Engine& engine, std::string_view id, std::string entry) {
  if (id != "file.import_session_data") return entry;
  constexpr std::string_view kLogged = "missing media: ";
  const std::string logged = fmt::format("{}{}: ", kLogged, entry);
  const auto& messages = engine.messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->starts_with(logged)) return it->substr(kLogged.size());
  return entry;
}

// What the session's media keep of the bytes a run reads: nothing when the run can neither save the
// session nor ask what its media hold, as one that only bounces or inspects it. Any command might (a save,
// an export of tracks as a session, a copy), so a run that names one keeps them.
engine::io::HeardBytes heard_bytes(Args args) {
  const bool may_save = arg_value(args, "--save") || std::ranges::find(args, "--cmd") != args.end();
  return may_save ? engine::io::HeardBytes::fingerprinted : engine::io::HeardBytes::unkept;
}

}  // namespace

// Every demo engine is a copy of the one demo session built in this process.
std::expected<engine::Engine, std::string> demo_engine() {
  return engine::demo::demo_engine();
}

json::Value time_arg(std::string_view text) {
  if (!is_decimal_number(text)) return json::Value(std::string(text));
  // The syntax is checked above; strtod reads it in the C locale, overflowing to infinity.
  const std::string s(text);
  const double v = std::strtod(s.c_str(), nullptr);
  json::Value out = json::Value::object();
  out["seconds"] = std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
  return out;
}

std::expected<std::pair<std::string, json::Value>, std::string> parse_cmd_spec(std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos) return std::pair{std::string(spec), json::Value::object()};
  std::string id(spec.substr(0, eq));
  auto params = json::parse_value(spec.substr(eq + 1));
  if (!params)
    return std::unexpected(fmt::format("{}: bad JSON: {}", base::shorten(id), params.error().text()));
  return std::pair{std::move(id), std::move(*params)};
}

std::vector<std::string> missing_warnings(const std::vector<std::string>& missing) {
  std::vector<std::string> lines;
  lines.reserve(missing.size());
  for (const auto& m : missing) lines.push_back(fmt::format("warning: missing media: {}", m));
  return lines;
}

void warn_missing(const std::vector<std::string>& missing) {
  for (const auto& line : missing_warnings(missing)) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
}

void warn_saved_missing(const engine::Engine& engine, std::string_view id, const json::Value& result) {
  if (!names_media(id) || !result.is_object() || !result.contains("missing")) return;
  std::vector<std::string> missing;
  for (const auto& m : result["missing"])
    if (m.is_string()) missing.push_back(with_reason(engine, id, m.get<std::string>()));
  warn_missing(missing);
}

std::expected<engine::Engine, std::string> load_engine(Args args, engine::io::HeardBytes heard) {
  if (const auto in = arg_value(args, "--in")) {
    engine::Engine engine;
    auto missing = open_session_file(engine, *in, heard);
    if (!missing) return std::unexpected(missing.error());
    warn_missing(*missing);
    return engine;
  }
  if (has_flag(args, "--demo") || has_flag(args, "--sample")) return demo_engine();
  return engine::Engine();
}

int finish(engine::Engine& engine, Args args) {
  if (const auto out = arg_value(args, "--bounce")) {
    json::Value params = json::Value::object();
    params["path"] = *out;
    if (const auto start = arg_value(args, "--start")) params["start"] = time_arg(*start);
    if (const auto end = arg_value(args, "--end")) params["end"] = time_arg(*end);
    auto r = engine.execute("file.bounce_mix", params);
    warn_plugin_notices();
    if (!r) return fail(r.error().text());
    warn_saved_missing(engine, "file.bounce_mix", *r);
    outln(json::dump(*r));
  }
  if (const auto path = arg_value(args, "--save")) {
    json::Value params = json::Value::object();
    params["path"] = *path;
    params["replace"] = true;
    auto r = engine.execute("session.save", params);
    warn_plugin_notices();
    if (!r) return fail(r.error().text());
    warn_saved_missing(engine, "session.save", *r);
    outln(json::dump(*r));
  }
  if (has_flag(args, "--inspect")) outln(json::dump_pretty(engine::inspect::session(engine, false)));
  return 0;
}

int run_main(Args args) {
  keep_stdout_for_output();
  auto engine = load_engine(args, heard_bytes(args));
  if (!engine) return fail(engine.error());
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] != "--cmd" || i + 1 >= args.size()) {
      ++i;
      continue;
    }
    auto spec = parse_cmd_spec(args[i + 1]);
    if (!spec) return fail(spec.error());
    const auto& [id, params] = *spec;
    auto r = engine->execute(id, params);
    warn_plugin_notices();
    if (!r) return fail(fmt::format("{}: {}", base::shorten(id), r.error().text()));
    warn_saved_missing(*engine, id, *r);
    outln(fmt::format("{}: {}", id, json::dump(*r)));
    i += 2;
  }
  return finish(*engine, args);
}

}  // namespace halvorin::cli
