#pragma once
// File names as text, and the Unicode text they are made of, for the file functions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin::engine::io {

// The part of a file name after its last '.' when that '.' is not the first character ("Song." gives "").
std::optional<std::string> extension_of(std::string_view file_name);
// The file name of a path given as text, when it has one and it is valid UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);
// The text before the last '.' that is not the first character; none when the path has no file name or
// the stem is not valid UTF-8.
std::optional<std::string> file_stem_text(const std::filesystem::path& path);
// Code points of a UTF-8 text (invalid sequences become U+FFFD).
std::u32string decode_utf8(std::string_view text);
// Alphabetic or numeric in the Unicode sense.
bool is_alphanumeric(char32_t c);

}  // namespace halvorin::engine::io
