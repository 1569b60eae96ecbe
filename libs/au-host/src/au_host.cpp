/*
 * Reads the three codes of an Audio Unit id and words the errors. The id parser hands each field's
 * leftover text to the next field, so the fields are taken strictly left to right. Creation uses
 * the parser only to decide whether to log a warning, then returns null either way. Nothing is
 * kept between calls, and the leftover text is a view into the caller's string.
 */
#include <halvorin/au_host/au_host.hpp>
#include <halvorin/base/log.hpp>

#include <fmt/format.h>

namespace halvorin::au_host {

namespace {

std::optional<std::uint32_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

// Does not check the length: eight digits fill the 32 bits exactly, and a ninth would push the
// first one out.
std::optional<std::uint32_t> hex_code(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    const auto d = hex_digit(c);
    if (!d) return std::nullopt;
    v = (v << 4) | *d;
  }
  return v;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::string_view>> parse_field(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  // Testing for size 9 first keeps `text[9]` from being read past the end.
  if (text.size() >= 9 && text[0] == '#' && (text.size() == 9 || text[9] == ':')) {
    // A bad digit is no refusal here: the text falls through and "#123" is read as four plain
    // characters.
    if (const auto code = hex_code(text.substr(1, 8))) return std::pair{*code, text.substr(9)};
  }
  // A four-character code may itself hold ":" or a blank, so fields are taken by length.
  if (text.size() < 4) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    code = (code << 8) | c;
  }
  return std::pair{code, text.substr(4)};
}

std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> parse_id(
    std::string_view id) noexcept {
  if (!id.starts_with("au:")) return std::nullopt;
  auto type = parse_field(id.substr(3));
  // With "abc:efgh" the field takes "abc:", leaving "efgh" without a separator, so a short code is
  // refused.
  if (!type || !type->second.starts_with(':')) return std::nullopt;
  auto subtype = parse_field(type->second.substr(1));
  if (!subtype || !subtype->second.starts_with(':')) return std::nullopt;
  auto manufacturer = parse_field(subtype->second.substr(1));
  if (!manufacturer || !manufacturer->second.empty()) return std::nullopt;
  const std::uint32_t t = type->first;
  // Compared as numbers, so "#61756D75" passes just as "aumu" does.
  if (t != kTypeEffect && t != kTypeMusicEffect && t != kTypeInstrument) return std::nullopt;
  return std::tuple{t, subtype->first, manufacturer->first};
}

std::string AuError::message() const {
  struct Text {
    std::string operator()(const NotFound& e) const { return fmt::format("no Audio Unit `{}`", e.id); }
    std::string operator()(const Create& e) const {
      return fmt::format("cannot create Audio Unit `{}`: {}", e.id, e.reason);
    }
    std::string operator()(const Process& e) const {
      return fmt::format("Audio Unit processing: {}", e.message);
    }
    std::string operator()(const Unsupported&) const {
      return "Audio Units are not supported on this platform";
    }
  };
  // Each alternative of `kind` needs an overload in `Text`, or this does not compile.
  return std::visit(Text{}, kind);
}

std::unique_ptr<dsp::Plugin> create(std::string_view id) {
  if (parse_id(id)) base::log::warn("halvorin_au_host", "{}", AuError{AuError::Unsupported{}}.message());
  return nullptr;
}

}  // namespace halvorin::au_host
