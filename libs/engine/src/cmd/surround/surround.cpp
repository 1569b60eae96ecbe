// The `surround` command table: surround panner positions of tracks and sends, and the channel format
// of the main output. Panner positions are data only; the renderer turns them into speaker gains.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/model/session.hpp>

#include <cmath>
#include <limits>

namespace halvorin::engine::cmd::surround {

using json::Value;
using model::mixer::ChannelFormat;
using model::mixer::SurroundPan;
using model::track::TrackKind;

namespace {

// The position made from a strip's stereo pan: its single pan value, else centre.
SurroundPan from_strip(const model::mixer::Mixer& m) {
  // A position the strip already has is returned unchanged, so a later partial edit such as `x`
  // alone keeps its other fields.
  if (m.surround) return *m.surround;
  // The pan value counts only when the strip has exactly one. With none, or with two for left and
  // right, 0.0 is used.
  return SurroundPan::from_stereo(m.pan.size() == 1 ? m.pan[0] : 0.0f);
}

// An empty optional becomes a default `Value`, which is how a cleared position shows up in the
// results.
Value pan_json(const std::optional<SurroundPan>& p) {
  return p ? json::to_value(*p) : Value();
}

// "Out 1-" followed by an optional "+" and a decimal number that fits 64 bits.
bool default_output_name(std::string_view name) {
  constexpr std::string_view prefix = "Out 1-";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  // Checked again after the sign is dropped, so both "Out 1-" and "Out 1-+" are refused.
  if (name.empty()) return false;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that `v` cannot wrap: `v * 10 + d` fits exactly when `v
    // <= (max - d) / 10`. With v = 1844674407370955161, a next digit of 5 passes and gives the
    // 64-bit maximum, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

// Overlays the given parameters on a starting position. A key for which `finite_param` yields
// nothing leaves its field as it was, so the caller's choice of `pan` decides what a partial edit
// keeps.
SurroundPan apply_fields(SurroundPan pan, const Value& params) {
  const std::pair<std::string_view, float SurroundPan::*> fields[] = {
      {"x", &SurroundPan::x},           {"y", &SurroundPan::y},
      {"z", &SurroundPan::z},           {"divergence", &SurroundPan::divergence},
      {"center", &SurroundPan::center}, {"lfe_db", &SurroundPan::lfe_db},
  };
  for (const auto& [key, field] : fields)
    if (auto v = finite_param(params, key)) pan.*field = static_cast<float>(*v);
  // Runs once, after all the fields are in, so values taken from the parameters do not reach the
  // session before `sanitize` has seen them.
  pan.sanitize();
  return pan;
}

// Sets or clears the position of the listed tracks. With `clear` true the position fields in the
// same call are ignored. The result lists just the tracks that were handled, so it can be shorter
// than the input list.
CmdResult surround_pan(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, "mix.surround_pan", params);
  if (!tracks) return std::unexpected(tracks.error());
  const bool clear = bool_or(params, "clear", false);
  auto& s = engine.session_mut();
  Value out = Value::array();
  for (auto t : *tracks) {
    auto* track = s.track_mut(t);
    // Master and VCA tracks, and ids that no longer resolve, are passed over without an error.
    if (!track || track->kind == TrackKind::Master || track->kind == TrackKind::Vca) continue;
    auto& m = track->mixer;
    if (clear)
      m.surround.reset();
    else
      m.surround = apply_fields(from_strip(m), params);
    out.push_back(Value{{"track", t.value}, {"surround", pan_json(m.surround)}});
  }
  return Value{{"tracks", std::move(out)}};
}

// Works on one send of one track: the first of the resolved list. Further tracks in the list are
// ignored.
CmdResult send_surround_pan(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.send_surround_pan";
  auto tracks = tracks_required(engine, id, params);
  if (!tracks) return std::unexpected(tracks.error());
  auto slot = mix::slot_of(params, "slot");
  if (!slot) return std::unexpected(bad(id, fmt::format("`slot` must be 0..{} or a..j", 9)));
  const bool clear = bool_or(params, "clear", false);
  auto& s = engine.session_mut();
  auto* track = s.track_mut(tracks->front());
  if (!track) return std::unexpected(bad(id, "no track"));
  auto& sends = track->mixer.sends;
  // The index is compared with the size first, because `sends` may hold fewer slots than the
  // parameter allows. A slot within range can still be empty.
  if (*slot >= sends.size() || !sends[*slot]) return std::unexpected(bad(id, "empty send slot"));
  auto& send = *sends[*slot];
  if (clear) {
    send.surround.reset();
  } else {
    // The starting position is picked by overwriting, so the last match wins: the send's own
    // position, else its own stereo pan if it does not follow the main pan, else the strip's
    // position. A first edit with just `z` therefore keeps the left-right place the send already
    // had.
    SurroundPan start = from_strip(track->mixer);
    if (!send.follow_main_pan) start = SurroundPan::from_stereo(send.pan);
    if (send.surround) start = *send.surround;
    send.surround = apply_fields(start, params);
  }
  return Value{{"track", tracks->front().value}, {"slot", *slot}, {"surround", pan_json(send.surround)}};
}

// Changes the first output path and brings the tracks that depend on it into line: hardware routes
// that refer to it by name, then the master tracks. The parameter checks come before
// `session_mut`, so a refused format changes nothing.
CmdResult main_format(Engine& engine, const Value& params) {
  constexpr std::string_view id = "setup.main_format";
  auto text = str_param(params, "format");
  if (!text) return std::unexpected(bad(id, "`format` required"));
  auto format = ChannelFormat::from_id(*text);
  if (!format) return std::unexpected(bad(id, fmt::format("unknown format `{}`", *text)));
  const auto n = format->channels();
  if (n < 2 || n > 16)
    return std::unexpected(
        bad(id, fmt::format("the main output must have 2 to 16 channels (`{}` has {})", format->label(), n)));
  auto& s = engine.session_mut();
  const auto name = fmt::format("Out 1-{}", n);
  if (s.outputs.empty()) {
    s.outputs.push_back(model::mixer::OutputPath{.name = name, .first_channel = 0, .format = *format});
  } else {
    auto& main = s.outputs.front();
    main.format = *format;
    // A name the user chose is kept; one of the default form follows the channel count. Going from
    // stereo to 5.1 turns "Out 1-2" into "Out 1-6", while "Monitors" stays.
    if (default_output_name(main.name) && main.name != name) {
      // Copied before the rename, because routes refer to the output by its name and have to be
      // matched against the old one.
      const auto old = main.name;
      main.name = name;
      for (auto& t : s.tracks) {
        const auto& out = t->mixer.output;
        if (out.is_hardware() && out.port() == old)
          t.mut().mixer.output = model::mixer::Route::hardware(name);
      }
    }
  }
  for (auto& t : s.tracks) {
    // A master that already has the format is skipped, which preserves its present pan.
    if (t->kind != TrackKind::Master || t->format == *format) continue;
    auto& master = t.mut();
    master.format = *format;
    // The pan list is taken from a fresh mixer of the new format, so the master's earlier pan
    // values are lost.
    master.mixer.pan = model::mixer::Mixer::make(*format).pan;
  }
  return Value{{"format", std::string(format->label())}, {"channels", n}, {"output", s.outputs.front().name}};
}

std::vector<CommandSpec> specs() {
  // These rows have no shortcut and no menu path, so the helper fills in both as empty.
  auto row = [](std::string_view id, std::string_view label, std::string_view params, Guard guard,
                Handler run) {
    return table_row(std::nullopt, id, label, {}, params, guard, run, true, true);
  };
  return {
      row("mix.surround_pan", "Set Surround Pan",
          "{tracks?, x?: -1..1 (left..right), y?: -1..1 (back..front), z?: 0..1 (height), divergence?: 0..1, "
          "center?: 0..100, lfe_db?: -144..12, clear?: bool}",
          has_selection, surround_pan),
      row("mix.send_surround_pan", "Set Send Surround Pan",
          "{track?, slot: 0..9|a..j, x?, y?, z?, divergence?, center?, lfe_db?, clear?: bool}", has_selection,
          send_surround_pan),
      row("setup.main_format", "Main Output Format",
          "{format: stereo|LCR|Quad|5.0|5.1|6.1|7.0|7.1|7.1.2|5.1.4|7.1.4|9.1.6|1st Order Ambisonics…}",
          always, main_format),
  };
}

}  // namespace halvorin::engine::cmd::surround
