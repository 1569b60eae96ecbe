#pragma once
// Audio Unit ids ("au:" type ":" subtype ":" manufacturer) are recognised so that sessions naming them load,
// but Audio Units do not exist on this platform: nothing is ever created.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::au_host {

inline constexpr std::uint32_t kTypeEffect = 0x61756678;       // 'aufx'
inline constexpr std::uint32_t kTypeMusicEffect = 0x61756D66;  // 'aumf'
inline constexpr std::uint32_t kTypeInstrument = 0x61756D75;   // 'aumu'

// One code of an id: "#" and eight hexadecimal digits (followed by ":" or the end), or four printable
// ASCII characters read big-endian. Returns the code and the text after it.
std::optional<std::pair<std::uint32_t, std::string_view>> parse_field(std::string_view text) noexcept;

// (type, subtype, manufacturer) of an Audio Unit id whose type is an effect, music effect or instrument.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> parse_id(std::string_view id) noexcept;

struct AuError {
  struct NotFound {
    std::string id;
  };
  struct Create {
    std::string id;
    std::string reason;
  };
  struct Process {
    std::string message;
  };
  struct Unsupported {};

  std::variant<NotFound, Create, Process, Unsupported> kind;

  // The message users see.
  std::string message() const;
};

// Always none; a well-formed Audio Unit id is logged as unsupported, anything else is refused silently.
std::unique_ptr<dsp::Plugin> create(std::string_view id);

}  // namespace halvorin::au_host
