#include <halvorin/json/errors.hpp>

#include <fmt/format.h>

namespace halvorin::json {
namespace {

// Debug-style escaping of a text inside double quotes, as error texts show strings.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string found_text(const Node& n) {
  switch (n.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", n.b() ? "true" : "false");
    case Kind::U64: return fmt::format("integer `{}`", n.u());
    case Kind::I64: return fmt::format("integer `{}`", n.i());
    // The plain form keeps the ".0" of 2.0, so the message cannot be mistaken for one about an
    // integer.
    case Kind::F64: return fmt::format("floating point `{}`", format_f64_plain(n.f()));
    case Kind::String: return "string " + debug_quoted(n.str());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

Pos type_pos(const Node& n) {
  if (!n.from_text()) return {};
  // In [1, "ab"] a wrong string is reported at its closing quote, column 8, but a wrong array at
  // its opening bracket, column 1.
  return (n.kind() == Kind::Array || n.kind() == Kind::Object) ? n.start() : n.end();
}

Error invalid_type_found(std::string_view found, std::string_view expected, Pos pos) {
  return Error{fmt::format("invalid type: {}, expected {}", found, expected), pos};
}

Error invalid_type(const Node& n, std::string_view expected) {
  return invalid_type_found(found_text(n), expected, type_pos(n));
}

Error invalid_value_found(std::string_view found, std::string_view expected, Pos pos) {
  return Error{fmt::format("invalid value: {}, expected {}", found, expected), pos};
}

Error invalid_value(const Node& n, std::string_view expected) {
  return invalid_value_found(found_text(n), expected, type_pos(n));
}

Error invalid_length(std::size_t len, std::string_view expected, const Node& container) {
  return Error{fmt::format("invalid length {}, expected {}", len, expected),
               container.end()};
}

Error missing_field(std::string_view field, const Node& record) {
  return Error{fmt::format("missing field `{}`", field), record.end()};
}

Error duplicate_field(std::string_view field, Pos key_end) {
  return Error{fmt::format("duplicate field `{}`", field), key_end};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, Pos pos) {
  // An empty list needs its own wording, as one_of would return "one of " with nothing after it.
  if (variants.empty()) return Error{fmt::format("unknown variant `{}`, there are no variants", name), pos};
  return Error{fmt::format("unknown variant `{}`, expected {}", name, one_of(variants)), pos};
}

Error unknown_field(std::string_view name, std::span<const std::string_view> fields, Pos pos) {
  if (fields.empty()) return Error{fmt::format("unknown field `{}`, there are no fields", name), pos};
  return Error{fmt::format("unknown field `{}`, expected {}", name, one_of(fields)), pos};
}

Error trailing_element(const Node& extra) { return Error{"trailing characters", extra.start()}; }

Error too_long(const Node& array, std::size_t wanted) {
  const auto items = array.items();
  // For [1,2,3] with two wanted, a text tree points at the 3 with "trailing characters", and a
  // value tree says "invalid length 3". The size test keeps the index in range.
  if (array.from_text() && wanted < items.size()) return trailing_element(items[wanted]);
  return invalid_length(items.size(), "fewer elements in array", array);
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. Callers handle the
// empty list.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

std::string struct_with(std::string_view name, std::size_t n) {
  // Only a count of 1 drops the plural "s"; 0 gives "0 elements".
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace halvorin::json
