#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for opaque byte state stored as text, such as a
// plug-in's saved state. The decoder is lenient about white space and missing padding and strict about
// everything else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::model::b64 {

using Bytes = std::vector<std::uint8_t>;

// The longest body (text without white space and padding) the decoder takes: 67,108,865 bytes' worth.
inline constexpr std::size_t kMaxBody = 89'478'487;

// Padded, no line breaks; 4 * ceil(n / 3) characters.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// The bytes, or nothing when the text is refused. Space, tab, LF, FF and CR are ignored anywhere (vertical
// tab is not white space here); padding is optional but must complete a group of four when given.
std::optional<Bytes> decode(std::string_view text);

}  // namespace halvorin::model::b64
