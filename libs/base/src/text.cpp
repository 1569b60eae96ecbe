/*
 * Works on UTF-8 text byte by byte without tables or locale. Trimming, validation, counting and
 * lossy decoding share decode_one(), which reports a bad sequence as length 0, and each caller
 * decides what that means: stop trimming, reject the text, count one byte or insert a replacement.
 * Case folding and shortening look at single bytes, relying on the fact that bytes of multi-byte
 * characters are all 0x80 or above.
 */
#include <halvorin/base/text.hpp>

#include <cstdint>
#include <cstring>

namespace halvorin::base {
namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length, or 0 when the bytes there are not valid UTF-8.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) noexcept {
  // The index must be below s.size(). When 0 is returned, out is left unset.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  // Allowed range for the next continuation byte. Some lead bytes narrow it for the second byte:
  // E0 and F0 to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    // The narrowed range holds for the second byte alone, so the full one is restored for the
    // rest.
    lo = 0x80;
    hi = 0xBF;
    // Each byte adds six bits: for E2 80 A6, c goes from 0x2 to 0x80 to 0x2026.
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Length of the maximal invalid prefix at s[i] that a decoder replaces with one U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) noexcept {
  // Called where decode_one() has failed, and its lead-byte ranges must stay the same as there.
  // The result is at least 1, so the caller moves on. E2 82 at the end of the text is one run of
  // 2, while in ED A0 80 the A0 is out of range, so each byte is a run of its own.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return k;
}

}  // namespace

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t n = decode_one(s, i, c);
    // An invalid byte counts as content and ends the trimming.
    if (n == 0 || !is_unicode_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    const std::size_t n = decode_one(s, start, c);
    // The scalar must reach exactly to the end. For a space followed by a stray 0x80 the step back
    // lands on the space, whose length 1 falls short of the end; without this check the stray byte
    // would be cut off with it.
    if (n == 0 || start + n != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::string to_ascii_lower(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return r;
}

std::string to_ascii_upper(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return r;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Folding ASCII letters never changes the length, so different sizes can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value isn't checked, so callers must pass a valid scalar. U+2026 takes the three-byte branch
// and gives E2 80 A6.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Just a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const std::size_t n = decode_one(bytes, i, c);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the bulk of documents and scripts, are passed over eight bytes at a time.
    if (bytes.size() - i >= 8) {
      std::uint64_t word;
      // memcpy allows any alignment. The mask tests the top bit of all eight bytes, so byte order
      // doesn't matter. If one is set, a single scalar is decoded below and the word test is tried
      // again from there.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t c;
    const std::size_t n = decode_one(bytes, i, c);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string shorten(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

std::size_t utf8_length(std::string_view s) noexcept {
  std::size_t count = 0, i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t n = decode_one(s, i, c);
    // Steps over one bad byte at a time, unlike utf8_lossy(): a truncated E2 82 counts as 2 here
    // but becomes one replacement there.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

}  // namespace halvorin::base
