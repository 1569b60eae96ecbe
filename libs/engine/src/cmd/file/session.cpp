// Creating, opening, closing, saving and reverting the session, its information and quitting.

#include "cmd/file/handlers.hpp"
#include "io/media_targets.hpp"
#include "io/saving.hpp"

#include <halvorin/engine/demo.hpp>
#include <halvorin/engine/inspect.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/time/error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace halvorin::engine::cmd::file {

namespace {

using json::Value;
namespace fs = std::filesystem;

// Overwriting has to be asked for: an absent flag counts as false.
bool replace_flag(const Value& params) {
  return bool_param(params, "replace").value_or(false);
}

// Refuses to overwrite an existing file unless "replace": true; the session's own file needs no
// permission for Save, Save As and Save Copy.
std::expected<void, EngineError> check_target(const Engine& engine, std::string_view id, const Value& params,
                                              const fs::path& path) {
  // Works on the file the session would really be written to, which session_file derives from the
  // given path.
  const fs::path target = io::session_file(path);
  // Comes before the replace flag is looked at, so `replace: true` cannot override this refusal.
  if (auto refused = io::medium_target(engine, target)) return std::unexpected(std::move(*refused));
  if (!io::replaces(engine, id, target) || replace_flag(params)) return {};
  return std::unexpected(
      bad(id, fmt::format("{} already exists: pass `replace: true` to replace it", target.string())));
}

// The rate as JSON gives it, saturated into 0..2^32-1.
std::uint32_t sample_rate_of(const Value& v) {
  // Each JSON number form is first brought to a signed 64-bit value, and one clamp at the end then
  // serves all three.
  std::int64_t wide = 0;
  if (v.is_number_unsigned()) {
    // An unsigned value above the signed maximum would turn negative in a plain cast and end up as
    // 0. Saturating keeps it at the high end.
    auto u = v.get<std::uint64_t>();
    wide = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    wide = v.get<std::int64_t>();
  } else {
    wide = base::f64_to_i64(v.get<double>());
  }
  // Clamping instead of truncating keeps absurd rates absurd: 4295015296, which is 2^32 + 48000,
  // would wrap to a valid 48000, but here becomes 4294967295 and new_session refuses it.
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(wide, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The compact JSON text with its surrounding quotes trimmed: "16", "32"/"32f", else 24-bit.
model::session::BitDepthSetting bit_depth_setting(const Value& v) {
  // Going through the JSON text lets the number 16 and the text "16" take the same path.
  auto text = json::dump(v);
  auto first = text.find_first_not_of('"');
  // For the quoted text "32f" the first character that is no quote is at 1 and the last at 3, so
  // three characters are kept. Text made of quotes alone has no such character and becomes empty.
  text =
      first == std::string::npos ? std::string{} : text.substr(first, text.find_last_not_of('"') - first + 1);
  if (text == "16") return model::session::BitDepthSetting::Int16;
  if (text == "32" || text == "32f") return model::session::BitDepthSetting::Float32;
  return model::session::BitDepthSetting::Int24;
}

// "missing", when there are any, lists the media the save could not write, as an open lists those it
// could not load.
CmdResult saved(std::string_view path, std::uint64_t files, const std::vector<std::string>& missing) {
  Value out{{"audio_files_written", files}, {"path", std::string(path)}};
  if (!missing.empty()) out["missing"] = missing;
  return out;
}

// The common end of Save and Save As: check the target, write, report. The reply repeats the path
// as given, not the file name derived from it.
CmdResult save_to(Engine& engine, std::string_view id, const Value& params, std::string_view path) {
  if (auto ok = check_target(engine, id, params, fs::path(path)); !ok) return std::unexpected(ok.error());
  auto written = io::save_reporting(engine, fs::path(path));
  if (!written) return std::unexpected(written.error());
  return saved(path, written->files_written, written->missing);
}

}  // namespace

// Validates and builds the new session completely before it replaces the open one, so a refused
// rate leaves the current session in place.
CmdResult new_session(Engine& engine, const Value& params) {
  constexpr std::string_view id = "session.new";
  std::string name = std::string(str_param(params, "name").value_or("Untitled"));
  std::uint32_t rate = 48000;
  // A rate that is not a number is ignored and 48000 stays.
  if (const auto* given = raw_param(params, "sample_rate"); given && given->is_number())
    rate = sample_rate_of(*given);
  // Both ends are allowed: 8000 and 768000 pass, 7999 does not.
  if (rate < 8000 || rate > 768000)
    return std::unexpected(bad(id, time::TimeError::invalid_sample_rate(rate).message()));

  auto template_name = str_param(params, "template");
  // Only the text "demo" picks the demo session; other values give a plain one. The demo takes no
  // rate argument, which is why the reply reads the rate back from the engine.
  Session session =
      template_name == std::string_view("demo") ? demo::demo_session() : Session::make(name, rate);
  // Gives the demo the requested name as well. It must follow the line above, which still reads
  // `name`.
  session.name = std::move(name);
  if (const auto* depth = raw_param(params, "bit_depth")) session.bit_depth = bit_depth_setting(*depth);
  engine.replace_session(std::move(session));
  // Forgets the old file, so the next Save without a path is refused instead of writing the new
  // session over the previous one.
  engine.path().reset();
  return Value{{"name", engine.session().name}, {"sample_rate", engine.session().sample_rate}};
}

// Media that cannot be loaded do not fail the command; they are listed under "missing" in the
// reply.
CmdResult open(Engine& engine, const Value& params) {
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad("session.open", "`path` required"));
  auto missing = io::open_session(engine, *path);
  if (!missing) return std::unexpected(missing.error());
  return Value{
      {"missing", *missing}, {"name", engine.session().name}, {"tracks", engine.session().tracks.size()}};
}

// Puts a default session in place of the open one, so the engine still holds a session, and clears
// the path along with it.
CmdResult close(Engine& engine, const Value&) {
  engine.replace_session(Session{});
  engine.path().reset();
  return Value::object();
}

// A given path wins over the session's own path. With neither there is nowhere to write and the
// command is refused.
CmdResult save(Engine& engine, const Value& params) {
  constexpr std::string_view id = "session.save";
  std::string path;
  if (auto p = str_param(params, "path"))
    path = std::string(*p);
  else if (engine.path())
    path = engine.path()->string();
  else
    return std::unexpected(bad(id, "no path yet: pass `path` (Save As)"));
  return save_to(engine, id, params, path);
}

// Needs an explicit path even when the session already has one.
CmdResult save_as(Engine& engine, const Value& params) {
  constexpr std::string_view id = "session.save_as";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  return save_to(engine, id, params, std::string(*path));
}

// Runs the same target check as Save As but writes through the copy variant of the saver.
CmdResult save_copy(Engine& engine, const Value& params) {
  constexpr std::string_view id = "session.save_copy";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  if (auto ok = check_target(engine, id, params, fs::path(*path)); !ok) return std::unexpected(ok.error());
  auto written = io::save_copy_reporting(engine, fs::path(*path));
  if (!written) return std::unexpected(written.error());
  return saved(*path, written->files_written, written->missing);
}

// Strips a copy of the session of its clips and media and writes only the JSON, keeping tracks and
// playlists.
CmdResult save_template(Engine& engine, const Value& params) {
  constexpr std::string_view id = "session.save_template";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  auto checked = io::session_target(fs::path(*path));
  if (!checked) return std::unexpected(checked.error());
  const fs::path target = *checked;
  if (auto ok = check_target(engine, id, params, target); !ok) return std::unexpected(ok.error());

  // All the stripping below happens on this copy; the open session keeps its clips.
  Session copy = engine.session();
  for (auto& track : copy.tracks) {
    // Looks at every playlist of the track, not just one, since each is stored in the template.
    bool has_clips = std::any_of(track->playlists.begin(), track->playlists.end(),
                                 [](const auto& p) { return !p.clips->empty(); });
    // Tracks that have nothing to remove are never asked for write access.
    if (!has_clips) continue;
    for (auto& playlist : track.mut().playlists) playlist.clips = std::vector<model::clip::Clip>{};
  }
  // With all clips gone, nothing on the tracks needs the sources or videos any more.
  copy.sources.clear();
  copy.videos.clear();
  auto text = copy.to_json();
  if (!text) return std::unexpected(EngineError::io(text.error().message()));
  // The temporary file sits in the target's own folder, and its name comes from swapping the
  // extension: band.brakel is written as band.brakel.tmp first.
  fs::path tmp = target;
  tmp.replace_extension("brakel.tmp");
  if (auto done = io::replace_file(tmp, target, *text); !done) return std::unexpected(done.error());
  return Value{{"path", target.string()}};
}

GuardResult has_path(const Engine& engine) {
  if (engine.path()) return {};
  return std::unexpected(std::string("the session has not been saved"));
}

// Opens the session's file again, which discards what changed since the last save. The path is
// tested here as well as in the guard, because it is dereferenced just below.
CmdResult revert(Engine& engine, const Value&) {
  if (!engine.path()) return std::unexpected(bad("session.revert", "the session has not been saved"));
  // A copy, so the text stays valid whatever opening does to the engine's own path.
  const std::string path = engine.path()->string();
  auto missing = io::open_session(engine, path);
  if (!missing) return std::unexpected(missing.error());
  return Value::object();
}

CmdResult get_info(Engine& engine, const Value&) {
  return inspect::session(engine, false);
}

// Only answers that quitting was asked for and leaves the engine alone; ending the program is up
// to the caller.
CmdResult quit(Engine&, const Value&) {
  return Value{{"quit", true}};
}

}  // namespace halvorin::engine::cmd::file
