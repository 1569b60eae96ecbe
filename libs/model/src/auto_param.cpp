/*
 * Turns automation parameters and modes into text and back, and gives each parameter its value
 * range. Typed ids go through `AutoParam::parse`, which reads slots with `letter_slot`; labels for
 * display go the other way through `slot_letter` and are not an input form: "send B level" does
 * not parse. The JSON codec keeps slots and pan indices as plain numbers, so it can tell apart
 * slots whose labels look alike. Both name tables are indexed by enum value, so their order has to
 * change together with the enums.
 */
#include <halvorin/model/auto_param.hpp>

#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>

namespace halvorin::model::automation {

// A single character is a letter in either case or a zero-based digit, so "b" and "1" both give
// slot 1. Longer text is decimal with an optional leading plus: "+12" gives 12, "007" gives 7,
// "ab" gives none.
std::optional<std::uint8_t> letter_slot(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() == 1) {
    const char c = text.front();
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `value` stays below 2560 and a long run of digits cannot wrap
    // round into the valid range.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Slots from 25 up all show as 'Z', so the letter identifies a slot only below 25.
char slot_letter(std::uint8_t slot) noexcept {
  return slot >= 25 ? 'Z' : static_cast<char>('A' + slot);
}

std::optional<AutoParam> AutoParam::parse(std::string_view text) {
  const std::string t = base::to_ascii_lower(base::trim(text));
  if (t == "vol" || t == "volume") return volume();
  if (t == "pan" || t == "pan1") return pan(0);
  if (t == "pan2") return pan(1);
  if (t == "mute") return mute();
  if (t.starts_with("send_")) {
    // Cut as a view of `t`, which outlives it; `t.substr` would return a temporary string and
    // leave the view dangling.
    const std::string_view rest = std::string_view(t).substr(5);
    const auto cut = rest.find('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const auto slot = letter_slot(rest.substr(0, cut));
    if (!slot) return std::nullopt;
    const std::string_view kind = rest.substr(cut + 1);
    if (kind == "level") return send_level(*slot);
    if (kind == "pan") return send_pan(*slot);
    if (kind == "mute") return send_mute(*slot);
    return std::nullopt;
  }
  if (t.starts_with("plugin:")) {
    const std::string_view rest = std::string_view(t).substr(7);
    // Only the first colon separates, so the parameter may contain more of them or be empty:
    // "plugin:c:eq:1" gives slot 2 and "eq:1".
    const auto cut = rest.find(':');
    if (cut == std::string_view::npos) return std::nullopt;
    const auto slot = letter_slot(rest.substr(0, cut));
    if (!slot) return std::nullopt;
    return plugin(*slot, std::string(rest.substr(cut + 1)));
  }
  return std::nullopt;
}

std::string AutoParam::label() const {
  switch (kind_) {
    case Kind::Volume:
      return "volume";
    case Kind::Pan:
      // The index is zero-based and shown from one: index 1 reads "pan 2", in step with "pan2" in
      // `parse`.
      return index_ == 0 ? std::string("pan") : fmt::format("pan {}", unsigned{index_} + 1);
    case Kind::Mute:
      return "mute";
    case Kind::SendLevel:
      return fmt::format("send {} level", slot_letter(index_));
    case Kind::SendPan:
      return fmt::format("send {} pan", slot_letter(index_));
    case Kind::SendMute:
      return fmt::format("send {} mute", slot_letter(index_));
    case Kind::Plugin:
      return fmt::format("insert {} {}", slot_letter(index_), param_);
  }
  return {};
}

float AutoParam::min() const noexcept {
  switch (kind_) {
    case Kind::Volume:
    case Kind::SendLevel:
      return -144.0f;
    case Kind::Pan:
    case Kind::SendPan:
      return -1.0f;
    case Kind::Mute:
    case Kind::SendMute:
      return 0.0f;
    case Kind::Plugin:
      // `lowest` is the most negative float; `numeric_limits<float>::min` would be the smallest
      // positive normal value and shut out zero and negatives.
      return std::numeric_limits<float>::lowest();
  }
  return 0.0f;
}

float AutoParam::max() const noexcept {
  switch (kind_) {
    case Kind::Volume:
    case Kind::SendLevel:
      return 12.0f;
    case Kind::Pan:
    case Kind::SendPan:
    case Kind::Mute:
    case Kind::SendMute:
      return 1.0f;
    case Kind::Plugin:
      return std::numeric_limits<float>::max();
  }
  return 0.0f;
}

bool AutoParam::stepped() const noexcept {
  return kind_ == Kind::Mute || kind_ == Kind::SendMute;
}

namespace {
// In the order of the `AutomationMode` values: `label` indexes it unchecked, and `mode_from_id`
// casts the position back to a mode.
constexpr std::array<std::string_view, 7> kModeLabels{"off",         "read",  "touch", "latch",
                                                      "touch/latch", "write", "trim"};
}

std::string_view label(AutomationMode m) noexcept {
  return kModeLabels[static_cast<std::size_t>(m)];
}

// Takes the label, the label with '_' for '/', or the JSON name, in any ASCII case: "Touch_Latch"
// matches "touch/latch". Unlike `AutoParam::parse` it trims nothing, so surrounding spaces give
// none.
std::optional<AutomationMode> mode_from_id(std::string_view text) {
  const std::string t = base::to_ascii_lower(text);
  for (std::size_t k = 0; k < kModeLabels.size(); ++k) {
    const auto mode = static_cast<AutomationMode>(k);
    std::string underscored(kModeLabels[k]);
    for (char& c : underscored)
      if (c == '/') c = '_';
    if (t == kModeLabels[k] || t == underscored || t == base::to_ascii_lower(json::enum_name(mode)))
      return mode;
  }
  return std::nullopt;
}

}  // namespace halvorin::model::automation

namespace halvorin::json {

using model::automation::AutoParam;

namespace {
// In the order of `AutoParam::Kind`: `write` looks names up by kind and `read` casts the matched
// position back. Renaming an entry changes the stored form.
constexpr std::array<std::string_view, 7> kParamNames{"Volume",  "Pan",      "Mute",  "SendLevel",
                                                      "SendPan", "SendMute", "Plugin"};
}

// Three shapes: a bare string for kinds without data ("Volume"), an object holding a number for
// indexed ones ({"Pan":1}), and a nested object for plug-ins
// ({"Plugin":{"slot":0,"param":"gain"}}).
void Codec<AutoParam>::write(Out& o, const AutoParam& p) {
  const std::string_view name = kParamNames[static_cast<std::size_t>(p.kind())];
  switch (p.kind()) {
    case AutoParam::Kind::Volume:
    case AutoParam::Kind::Mute:
      o.string(name);
      return;
    case AutoParam::Kind::Plugin:
      o.begin_object();
      o.key(name);
      o.begin_object();
      o.field("slot", p.slot());
      o.field("param", p.param());
      o.end_object();
      o.end_object();
      return;
    // Pan and the three send kinds. A new kind with other data needs its own case, or just its
    // index would be written.
    default:
      o.begin_object();
      o.field(name, p.index());
      o.end_object();
      return;
  }
}

// Accepts the shapes `write` makes. `out` is assigned only once everything has been read, so a
// failure leaves it as it was.
Status Codec<AutoParam>::read(const Node& n, AutoParam& out) {
  auto v = read_variant(n, kParamNames);
  if (!v) return std::unexpected(v.error());
  const auto kind = static_cast<AutoParam::Kind>(v->index);
  switch (kind) {
    case AutoParam::Kind::Volume:
    case AutoParam::Kind::Mute:
      if (auto st = expect_unit(*v); !st) return st;
      out = kind == AutoParam::Kind::Volume ? AutoParam::volume() : AutoParam::mute();
      return {};
    case AutoParam::Kind::Plugin: {
      auto data = expect_struct_variant(*v);
      if (!data) return std::unexpected(data.error());
      // Unlike other records, the fields of a plug-in parameter are never taken from an array.
      if ((*data)->kind() != Kind::Object) return std::unexpected(invalid_type(**data, "struct variant"));
      std::uint8_t slot = 0;
      std::string param;
      if (auto st =
              Record(**data, "variant AutoParam::Plugin").req("slot", slot).req("param", param).finish();
          !st)
        return st;
      out = AutoParam::plugin(slot, std::move(param));
      return {};
    }
    default: {
      auto data = expect_newtype_variant(*v);
      if (!data) return std::unexpected(data.error());
      std::uint8_t index = 0;
      if (auto st = json::read(**data, index); !st) return st;
      switch (kind) {
        case AutoParam::Kind::Pan:
          out = AutoParam::pan(index);
          break;
        case AutoParam::Kind::SendLevel:
          out = AutoParam::send_level(index);
          break;
        case AutoParam::Kind::SendPan:
          out = AutoParam::send_pan(index);
          break;
        // Only SendMute is left here; a further indexed kind without a case of its own would be
        // read as a send mute.
        default:
          out = AutoParam::send_mute(index);
          break;
      }
      return {};
    }
  }
}

}  // namespace halvorin::json
