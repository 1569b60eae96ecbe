// Time references, sync offsets and MIDI setup: re-anchoring timecode and feet+frames at the insertion
// point, offsets for incoming timecode and video, and the MIDI studio, beat clock, input filter and input
// devices. The engine stores and reports these; timecode readers and MIDI drivers act on them.

#include "cmd/setup/handlers.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>
#include <halvorin/engine/settings_store.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/time/timecode.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;
namespace mu = more_util;

// Sets a session's time references and MIDI options and replies with what is now stored. The two
// position commands turn a typed reading into the start value that makes the insertion point show
// it, and they check the text before asking for the writable session. offset_setting serves
// several commands through a key and keeps samples whichever unit came in. The MIDI lists live in
// the settings store, the studio's as one joined text, the filters and input devices as one flag
// per name. Names for input devices go through device_key first, so that enabling and disabling
// reach the same flag.
constexpr std::size_t kMaxNames = 64;
// These names are both the accepted parameter values and the ends of the stored flag keys, so
// renaming one leaves flags saved under the old name unread. Their order is the order of the
// reply.
constexpr std::array<std::string_view, 8> kMidiKinds{
    "notes", "pitch_bend", "mono_aftertouch", "poly_aftertouch", "program", "cc", "sysex", "realtime"};

// A selection that starts before zero counts as zero, so the position commands never work from a
// negative point.
std::int64_t insertion_point(const Engine& engine) {
  return std::max<std::int64_t>(engine.session().edit.selection.start, 0);
}

// The rate is a fraction, num/den frames per second. At 48000 Hz and 30000/1001 a frame is 48000 *
// 1001 / 30000 = 1601.6 samples, which is why the result is not an integer.
double samples_per_frame(const model::session::Session& s) {
  const auto& info = time::frame_rate_info(s.frame_rate);
  return static_cast<double>(s.sample_rate) * info.den / info.num;
}

// An optional sign and digits only; none for anything else. Too many digits read as the largest value, so
// the range check names the problem.
std::optional<std::int64_t> decimal(std::string_view text) {
  text = base::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The empty test is needed because all_of is true for an empty range, and a lone "+" is empty by
  // now. Checking all the digits first also matters since from_chars would accept "12a" as 12.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves the value untouched on overflow, so without this line a number that is too
  // long would read as 0 and pass a range check.
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<std::int64_t>::max();
  return negative ? -value : value;
}

// The first 64 string elements of an array parameter.
std::vector<std::string> names_param(const Value& params, std::string_view key) {
  std::vector<std::string> out;
  const auto* it = raw_param(params, key);
  if (!it || !it->is_array()) return out;
  // Elements that are not strings are skipped and do not count towards the limit.
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    out.push_back(v.get<std::string>());
    if (out.size() == kMaxNames) break;
  }
  return out;
}

// Decodes one UTF-8 code point (JSON strings are valid UTF-8); returns its byte length.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, which keeps the reads
  // below and the caller's substr inside the text.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    c = b;
    return 1;
  }
  // The mask keeps the data bits of the lead byte: five for a length of 2, four for 3, three for
  // 4. For the bytes C3 A9 that is 3, then (3 << 6) | 0x29 = 0xE9.
  c = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

// Makes the form of a device name that is used in flag keys. Control characters and "=" are
// dropped and the ends are trimmed last, so "Port=A" gives "PortA", and names that differ only in
// dropped characters share one key. The limit of 64 counts kept code points, not bytes, and a
// character is never cut in half.
std::string device_key(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < kMaxNames;) {
    char32_t c = 0;
    const auto len = next_code_point(name, i, c);
    // The test needs decoded code points: 0x80 to 0x9F are controls as characters, but the same
    // values occur as ordinary trailing bytes inside other letters.
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (!control && c != '=') {
      out.append(name.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return std::string(base::trim(out));
}

CmdResult current_timecode(Engine& engine, const Value& params) {
  constexpr std::string_view id = "setup.current_timecode";
  auto text = str_param(params, "timecode");
  if (!text) return std::unexpected(bad(id, "`timecode` required (HH:MM:SS:FF)"));
  auto tc = time::Timecode::parse(*text);
  if (!tc) return std::unexpected(bad(id, tc.error().message()));
  const auto at = insertion_point(engine);
  auto& s = engine.session_mut();
  // The start is the wanted reading minus the insertion point. At 25 fps and 48000 Hz, 01:00:00:00
  // is 172800000 samples; with the insertion point at 96000 the start becomes 172704000. It turns
  // negative when the insertion point lies further in than the reading.
  s.timecode_start = base::sat_sub(tc->to_samples(s.frame_rate, s.sample_rate), at);
  return Value{{"timecode_start", s.timecode_start}, {"at", at}};
}

CmdResult current_feet_frames(Engine& engine, const Value& params) {
  constexpr std::string_view id = "setup.current_feet_frames";
  auto text = str_param(params, "feet_frames");
  if (!text) return std::unexpected(bad(id, "`feet_frames` required (F+FF)"));
  // Splits at the first plus, so a signed "+12+08" leaves the feet empty and is refused as bad
  // feet.
  const auto plus = text->find('+');
  if (plus == std::string_view::npos) return std::unexpected(bad(id, "use F+FF, e.g. 12+08"));
  auto feet = decimal(text->substr(0, plus));
  if (!feet) return std::unexpected(bad(id, "bad feet"));
  auto frames = decimal(text->substr(plus + 1));
  if (!frames) return std::unexpected(bad(id, "bad frames"));
  // A foot holds 16 frames, hence 0..15. The cap on feet also keeps the multiplication below far
  // from overflow, even when decimal returned its largest value.
  if (*feet < 0 || *feet > 10'000'000 || *frames < 0 || *frames > 15)
    return std::unexpected(bad(id, "feet must be 0.. and frames 0..15"));
  const auto at = insertion_point(engine);
  auto& s = engine.session_mut();
  const auto elapsed = time::frames_at(s.frame_rate, at, s.sample_rate);
  // 12+08 is 12 * 16 + 8 = 200 frames. With the insertion point 50 frames in, the start is 150,
  // and the count reaches 200 at that point.
  const std::int64_t start = *feet * 16 + *frames - elapsed;
  s.edit.values["feet_frames.start"] = static_cast<double>(start);
  return Value{{"feet_frames_start", start}};
}

CmdResult offset_setting(Engine& engine, const Value& params, std::string_view key) {
  auto& s = engine.session_mut();
  const double spf = samples_per_frame(s);
  std::optional<double> offset;
  // `frames` wins when both are given. It is limited to 10000 frames either way before conversion,
  // while `samples` is limited to one hour at the session's rate.
  if (auto frames = finite_param(params, "frames")) {
    offset = std::clamp(*frames, -10'000.0, 10'000.0) * spf;
  } else if (auto samples = finite_param(params, "samples")) {
    const double hour = static_cast<double>(s.sample_rate) * 3600.0;
    offset = std::clamp(*samples, -hour, hour);
  }
  // Only whole samples are kept, so frames may not come back exactly: 2 frames of 1601.6 samples
  // are 3203.2, and the stored whole number reads as slightly off 2. A later change of frame rate
  // changes the reported frames, not the stored offset.
  if (offset) s.edit.values[std::string(key)] = static_cast<double>(base::f64_to_i64(*offset));
  const double stored = s.edit.value(key, 0.0);
  // The lower bound keeps the division defined if a frame comes out as zero samples.
  return Value{{"samples", stored}, {"frames", stored / std::max(spf, 1e-9)}};
}

CmdResult midi_studio(Engine& engine, const Value& params) {
  constexpr std::string_view key = "midi.studio.devices";
  auto& edit = engine.session_mut().edit;
  // The array test is repeated here because names_param returns an empty list both for a missing
  // parameter and for an empty array. Only an array that was really given may replace the stored
  // list.
  if (const auto* it = raw_param(params, "devices"); it && it->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& name : names_param(params, "devices")) {
      // A separate marker is used because the joined text can still be empty after the first name:
      // an empty name followed by "A" must give "|A".
      if (!first) joined += '|';
      joined += name;
      first = false;
    }
    mu::set_text(edit, key, joined);
  }
  Value devices = Value::array();
  if (auto text = mu::text(edit, key)) {
    std::string_view rest = *text;
    for (;;) {
      const auto bar = rest.find('|');
      // Without a further bar, substr(0, npos) takes the whole rest, so the last name is added
      // before the loop ends.
      devices.push_back(std::string(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return Value{{"devices", std::move(devices)}};
}

CmdResult midi_beat_clock(Engine& engine, const Value& params) {
  auto& edit = engine.session_mut().edit;
  if (auto on = bool_param(params, "enabled")) edit.set_flag("midi.beat_clock", *on);
  mu::store_value(edit, params, "offset", "midi.beat_clock.offset", -10'000'000.0, 10'000'000.0);
  if (auto dest = str_param(params, "destination")) mu::set_text(edit, "midi.beat_clock.destination", *dest);
  // Read back from the store, so the reply names the destination even when this call did not set
  // one.
  const auto dest = mu::text(edit, "midi.beat_clock.destination");
  return Value{{"enabled", edit.flag("midi.beat_clock")},
               {"offset", edit.value("midi.beat_clock.offset", 0.0)},
               {"destination", dest ? Value(*dest) : Value(nullptr)}};
}

CmdResult midi_input_filter(Engine& engine, const Value& params) {
  auto& edit = engine.session_mut().edit;
  auto apply = [&](std::string_view key, bool on) {
    const auto* it = raw_param(params, key);
    if (!it || !it->is_array()) return;
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      const auto& kind = v.get_ref<const std::string&>();
      // Checking against the table keeps arbitrary texts out of the flag keys; unknown kinds are
      // passed over without an error.
      if (std::find(kMidiKinds.begin(), kMidiKinds.end(), kind) != kMidiKinds.end())
        edit.set_flag(fmt::format("midi.filter.{}", kind), on);
    }
  };
  // The order decides conflicts. With filter ["cc", "notes"] and allow ["cc"], cc is set and then
  // cleared, and the reply lists only notes.
  apply("filter", true);
  apply("allow", false);
  Value filtered = Value::array();
  for (auto kind : kMidiKinds)
    if (edit.flag(fmt::format("midi.filter.{}", kind))) filtered.push_back(kind);
  return Value{{"filtered", std::move(filtered)}};
}

CmdResult midi_input_devices(Engine& engine, const Value& params) {
  constexpr std::string_view kPrefix = "midi.input.";
  auto& edit = engine.session_mut().edit;
  auto apply = [&](std::string_view key, bool on) {
    for (const auto& name : names_param(params, key)) {
      if (base::trim(name).empty()) continue;
      const auto device = device_key(name);
      // A name made only of removed characters names no device.
      if (device.empty()) continue;
      edit.set_flag(fmt::format("{}{}", kPrefix, device), on);
    }
  };
  // Disabling runs last, so a device named in both lists ends up disabled.
  apply("enable", true);
  apply("disable", false);
  Value enabled = Value::array();
  for (auto it = edit.flags.lower_bound(std::string(kPrefix));
       it != edit.flags.end() && it->starts_with(kPrefix); ++it)
    enabled.push_back(it->substr(kPrefix.size()));
  return Value{{"enabled", std::move(enabled)}};
}

}  // namespace halvorin::engine::cmd::setup_more
