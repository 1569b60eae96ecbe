// Setup and option values kept in the session's settings store: option switches, audio interface and
// playback engine, record folders, control surfaces, click and countoff, transcription, and the keyboard
// shortcut listing. The engine stores and reports these; a player or device layer acts on them.

#include "cmd/setup/handlers.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>
#include <halvorin/engine/settings_store.hpp>

#include <halvorin/base/text.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;
namespace mu = more_util;

// Stores setup choices in the session's edit state and replies with the values now in force. The
// settings handlers write only the parameters they were given and then read the store again, so a
// call without parameters is a plain query, and a reply shows what was kept, not what was asked
// for. Numbers go to edit.values, switches to edit.flags and texts through more_util, under dotted
// keys; the countoff and delay compensation are fields of their own. Fallbacks appear in replies
// and are not written. The shortcut listing reads the command table instead.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// Interfaces take power-of-two buffers between 16 and 8192 samples.
double buffer_size(std::uint64_t requested) {
  // Sizes up to 16 end here, zero included. Above that a size is rounded up to the next power of
  // two, so 1000 gives 1024 and 1024 stays as it is. Values over 8192 are cut off before bit_ceil,
  // whose result must fit the type.
  if (requested <= 16) return 16.0;
  if (requested > 8192) return 8192.0;
  return static_cast<double>(std::bit_ceil(requested));
}

// The enum value is used directly as an index, so the names table must follow the order of the
// enumerators and start at zero without gaps.
std::string_view bit_depth_name(model::session::BitDepthSetting d) {
  return json::EnumNames<model::session::BitDepthSetting>::names[static_cast<std::size_t>(d)];
}

}  // namespace

// Serves two commands. The flag decides only whether delay_compensation may be changed; the reply
// reports it either way. Sample rate and bit depth are read from the session and cannot be set
// here.
CmdResult engine_settings(Engine& engine, const Value& params, bool playback_engine) {
  auto& s = engine.session_mut();
  auto& edit = s.edit;
  if (playback_engine)
    if (auto dc = bool_param(params, "delay_compensation")) edit.delay_compensation = *dc;
  if (auto size = index_param(params, "buffer_size")) edit.values["engine.buffer_size"] = buffer_size(*size);
  if (auto device = str_param(params, "device")) mu::set_text(edit, "engine.device", *device);
  return Value{{"device", text_or_null(mu::text(edit, "engine.device"))},
               {"buffer_size", edit.value("engine.buffer_size", 1024.0)},
               {"sample_rate", s.sample_rate},
               {"bit_depth", bit_depth_name(s.bit_depth)},
               {"delay_compensation", edit.delay_compensation}};
}

CmdResult disk_allocation(Engine& engine, const Value& params) {
  auto track = track_param(engine, "setup.disk_allocation", params, "track");
  // A bad track parameter fails before anything is stored. A valid call without a track carries an
  // empty optional, which selects the session's root folder below.
  if (!track) return std::unexpected(track.error());
  auto& s = engine.session_mut();
  if (auto path = str_param(params, "path")) {
    const auto key = *track ? fmt::format("disk.track.{}", (*track)->get()) : std::string("disk.root");
    mu::set_text(s.edit, key, *path);
  }
  // The root is read after the write, so a new root shows at once for the tracks that have no
  // folder of their own. Their fallback is worked out for each reply and not saved per track.
  const std::string root = mu::text(s.edit, "disk.root").value_or("Audio Files");
  Value tracks = Value::array();
  for (const auto& t : s.tracks) {
    if (t->kind != model::track::TrackKind::Audio) continue;
    tracks.push_back(
        Value{{"track", t->id.get()},
              {"name", t->name},
              {"path", mu::text(s.edit, fmt::format("disk.track.{}", t->id.get())).value_or(root)}});
  }
  return Value{{"root", root}, {"tracks", std::move(tracks)}};
}

namespace {

// Setting names keep ASCII letters, digits, "-", "." and "_", at most 64 of them.
std::string peripheral_name(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    // The ranges are spelled out, so the bytes of non-ASCII letters are dropped as well. "Dock #1"
    // becomes "Dock1".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) continue;
    out.push_back(c);
    if (out.size() == 64) break;
  }
  return out;
}

}  // namespace

CmdResult peripherals(Engine& engine, const Value& params) {
  constexpr std::string_view kPrefix = "peripherals.";
  auto& edit = engine.session_mut().edit;
  if (const auto* it = raw_param(params, "settings"); it && it->is_object()) {
    std::size_t taken = 0;
    for (const auto& [name, value] : it->items()) {  // keys come in byte order
      // Entries are counted before their names are cleaned, so skipped ones use up the limit of
      // 256 too.
      if (taken++ == 256) break;
      const auto clean = peripheral_name(name);
      if (clean.empty()) continue;
      // Different names can clean to the same key. With numbers under both "a b" and "ab", the
      // second comes later in byte order and its value stays.
      const auto key = fmt::format("{}{}", kPrefix, clean);
      if (value.is_boolean()) {
        edit.set_flag(key, value.get<bool>());
      } else if (value.is_number()) {
        const double v = value.get<double>();
        // NaN and infinity are passed over, leaving an earlier value in place. Nulls, arrays and
        // objects match no branch and are ignored too.
        if (std::isfinite(v)) edit.values[key] = v;
      } else if (value.is_string()) {
        mu::set_text(edit, key, value.get_ref<const std::string&>());
      }
    }
  }
  Value flags = Value::array();
  // The flags are sorted, so the names with this prefix stand together: start at the first one not
  // below the prefix and stop at the first that lacks it. The reply keeps the full key, prefix
  // included.
  for (auto it = edit.flags.lower_bound(std::string(kPrefix));
       it != edit.flags.end() && it->starts_with(kPrefix); ++it)
    flags.push_back(*it);
  return Value{{"values", mu::values_with_prefix(edit, kPrefix)}, {"flags", std::move(flags)}};
}

CmdResult click_countoff(Engine& engine, const Value& params) {
  struct Number {
    std::string_view param, key;
    double min, max, fallback;
  };
  // One table drives both storing and reporting, so a new numeric setting needs only a row here.
  // The fallback is what the reply shows while nothing is stored.
  static constexpr Number kNumbers[] = {
      {"volume_db", "click.volume_db", -60.0, 12.0, -6.0},
      {"accent_note", "click.accent_note", 0.0, 127.0, 84.0},
      {"normal_note", "click.normal_note", 0.0, 127.0, 72.0},
      {"accent_velocity", "click.accent_velocity", 1.0, 127.0, 127.0},
      {"normal_velocity", "click.normal_velocity", 1.0, 127.0, 100.0},
  };
  auto& edit = engine.session_mut().edit;
  for (const auto& n : kNumbers) mu::store_value(edit, params, n.param, n.key, n.min, n.max);
  if (auto on = bool_param(params, "countoff")) edit.countoff = *on;
  // Clamped to 1..16 in 64 bits before narrowing, so 0 gives 1 and 4294967297 gives 16 instead of
  // wrapping to 1.
  if (auto bars = index_param(params, "countoff_bars"))
    edit.countoff_bars = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*bars, 1, 16));
  if (auto on = bool_param(params, "only_during_record")) edit.set_flag("click.only_during_record", *on);
  Value out{{"countoff", edit.countoff},
            {"countoff_bars", edit.countoff_bars},
            {"only_during_record", edit.flag("click.only_during_record")}};
  for (const auto& n : kNumbers) out[std::string(n.param)] = edit.value(n.key, n.fallback);
  return out;
}

CmdResult keyboard_shortcuts(Engine&, const Value& params) {
  std::optional<std::string> filter;
  if (auto f = str_param(params, "filter")) filter = base::to_ascii_lower(*f);
  Value out = Value::array();
  for (const auto& row : command_specs()) {
    if (!row.shortcut) continue;
    // The filter was lowered once above. Labels are lowered for the comparison while ids are
    // compared as written, so this relies on ids being lower case. An empty filter matches every
    // row.
    if (filter && row.id.find(*filter) == std::string_view::npos &&
        base::to_ascii_lower(row.label).find(*filter) == std::string::npos)
      continue;
    // The menu path is joined for display, so {"File", "Import"} reads "File > Import".
    std::string menu;
    for (auto part : row.menu) {
      if (!menu.empty()) menu += " > ";
      menu += part;
    }
    out.push_back(Value{{"id", row.id}, {"label", row.label}, {"menu", menu}, {"shortcut", *row.shortcut}});
  }
  return Value{{"shortcuts", std::move(out)}};
}

CmdResult transcription_settings(Engine& engine, const Value& params) {
  auto& edit = engine.session_mut().edit;
  if (auto on = bool_param(params, "enabled")) edit.set_flag("transcription.enabled", *on);
  if (auto language = str_param(params, "language")) mu::set_text(edit, "transcription.language", *language);
  return Value{{"enabled", edit.flag("transcription.enabled")},
               {"language", mu::text(edit, "transcription.language").value_or("en")}};
}

}  // namespace halvorin::engine::cmd::setup_more
