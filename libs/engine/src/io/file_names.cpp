/*
 * Takes file names from paths as checked UTF-8 text, splits names at the last dot, and decodes and
 * classifies code points.
 */
#include "io/file_names.hpp"

#include <halvorin/base/text.hpp>

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace halvorin::engine::io {

std::optional<std::string> extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot starts a name, not an extension: ".profile" gives none, while "a.tar.gz" gives
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> file_stem_text(const std::filesystem::path& path) {
  // The whole name is checked before the cut, so invalid bytes after the dot also give none.
  auto name = file_name_text(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::u32string decode_utf8(std::string_view text) {
  const std::string clean = base::utf8_lossy(text);
  std::u32string out;
  for (std::size_t i = 0; i < clean.size();) {
    const auto b = static_cast<unsigned char>(clean[i]);
    // The lead byte alone settles the length, which relies on the replacement pass above: E2 82 AC
    // takes three bytes and folds 0x2, 0x82, 0x20AC.
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < clean.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  // The C library's Unicode tables; built once and never changed.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without the locale, every non-ASCII character counts as not alphanumeric; ASCII was answered
  // above.
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace halvorin::engine::io
