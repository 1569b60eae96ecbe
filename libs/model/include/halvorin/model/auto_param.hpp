#pragma once
// What an automation lane automates, and the automation mode of a strip.

#include <halvorin/json/codec.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin::model::automation {

// A strip's volume, one of its pan positions, its mute, the level, pan or mute of a send, or a parameter of
// the plug-in in an insert slot. Slots are 0-based and not checked against the strip.
class AutoParam {
 public:
  enum class Kind : std::uint8_t { Volume, Pan, Mute, SendLevel, SendPan, SendMute, Plugin };

  AutoParam() = default;
  static AutoParam volume() { return AutoParam(Kind::Volume, 0, {}); }
  static AutoParam pan(std::uint8_t index) { return AutoParam(Kind::Pan, index, {}); }
  static AutoParam mute() { return AutoParam(Kind::Mute, 0, {}); }
  static AutoParam send_level(std::uint8_t slot) { return AutoParam(Kind::SendLevel, slot, {}); }
  static AutoParam send_pan(std::uint8_t slot) { return AutoParam(Kind::SendPan, slot, {}); }
  static AutoParam send_mute(std::uint8_t slot) { return AutoParam(Kind::SendMute, slot, {}); }
  static AutoParam plugin(std::uint8_t slot, std::string param) {
    return AutoParam(Kind::Plugin, slot, std::move(param));
  }

  Kind kind() const { return kind_; }
  // The pan index, or the send or insert slot; 0 for Volume and Mute.
  std::uint8_t index() const { return index_; }
  std::uint8_t slot() const { return index_; }
  // The plug-in parameter id of a Plugin parameter (empty for the other kinds).
  const std::string& param() const { return param_; }

  // Ids the commands accept: "volume", "pan2", "send_b_level", "plugin:a:gain" (trimmed, ASCII case
  // folded; a plug-in parameter id is kept in lower case).
  static std::optional<AutoParam> parse(std::string_view text);
  // "volume", "pan 2", "send C level", "insert A gain".
  std::string label() const;

  // The value range written points are clamped to, and whether points hold until the next one.
  float min() const noexcept;
  float max() const noexcept;
  bool stepped() const noexcept;

  // By kind in declaration order, then index or slot, then plug-in parameter id byte by byte.
  friend bool operator==(const AutoParam& a, const AutoParam& b) {
    return a.kind_ == b.kind_ && a.index_ == b.index_ && a.param_ == b.param_;
  }
  friend std::strong_ordering operator<=>(const AutoParam& a, const AutoParam& b) {
    if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
    if (auto c = a.index_ <=> b.index_; c != 0) return c;
    return a.param_.compare(b.param_) <=> 0;
  }

 private:
  AutoParam(Kind k, std::uint8_t index, std::string param)
      : kind_(k), index_(index), param_(std::move(param)) {}
  Kind kind_ = Kind::Volume;
  std::uint8_t index_ = 0;
  std::string param_;
};

// A slot written as one letter (a..z, either case, gives 0..25), one digit, or a decimal number 0..255
// with an optional leading "+".
std::optional<std::uint8_t> letter_slot(std::string_view text);

// "A" for slot 0 up to "Y" for 24; "Z" for 25 and above.
char slot_letter(std::uint8_t slot) noexcept;

enum class AutomationMode : std::uint8_t { Off, Read, Touch, Latch, TouchLatch, Write, Trim };

// "off", "read", "touch", "latch", "touch/latch", "write", "trim".
std::string_view label(AutomationMode m) noexcept;
// A label, the label with "_" for "/", or the variant name, in any ASCII case; no trimming.
std::optional<AutomationMode> mode_from_id(std::string_view text);

}  // namespace halvorin::model::automation

namespace halvorin::json {

template <>
struct EnumNames<model::automation::AutomationMode> {
  static constexpr std::array<std::string_view, 7> names{"Off",        "Read",  "Touch", "Latch",
                                                         "TouchLatch", "Write", "Trim"};
};

// "Volume", {"Pan": 1}, {"SendLevel": 2}, {"Plugin": {"slot": 0, "param": "gain"}}.
template <>
struct Codec<model::automation::AutoParam> {
  static void write(Out& o, const model::automation::AutoParam& p);
  static Status read(const Node& n, model::automation::AutoParam& out);
};

}  // namespace halvorin::json
