#pragma once
// Text helpers: Unicode white-space trimming, ASCII case folding, lossy UTF-8 decoding.

#include <string>
#include <string_view>

namespace halvorin::base {

// True for the code points Unicode calls White_Space.
bool is_unicode_space(char32_t c) noexcept;

// Removes leading and trailing Unicode white space (UTF-8 input; invalid bytes are never trimmed).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_length(std::string_view s) noexcept;

// At most `max_bytes` of `s` (whole characters) and "…" when it is longer: input quoted in a message
// stays readable however long it was.
std::string shorten(std::string_view s, std::size_t max_bytes = 100);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace halvorin::base
