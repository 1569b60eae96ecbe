/*
 * Turns parsed nodes into scalars, enumeration choices and record fields, stopping at the first
 * mismatch with an Error. The scalar readers check the node's kind first, so a wrong kind gives
 * "invalid type" and a right kind with unacceptable content gives "invalid value". Enumerations go
 * through read_variant, whose result is then handed to an expect_ function that checks the data
 * beside the name. A Record holds its field list before finish runs the fields' read callbacks, by
 * key for an object and by position for an array. Fields read before a failure keep their new
 * values.
 */
#include <halvorin/json/codec.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <fmt/format.h>

namespace halvorin::json {

// An I64 node holds a negative number, because the parser and from_value store zero and above as
// U64. It is therefore an integer out of range here, not a wrong type. With max 255, 256 and -1
// give "invalid value" while 1.0 gives "invalid type".
Status read_integer(const Node& n, std::uint64_t max, std::uint64_t& out, std::string_view expected) {
  switch (n.kind()) {
    case Kind::U64:
      if (n.u() > max) return std::unexpected(invalid_value(n, expected));
      out = n.u();
      return {};
    case Kind::I64: return std::unexpected(invalid_value(n, expected));
    default: return std::unexpected(invalid_type(n, expected));
  }
}

Status read_integer(const Node& n, std::int64_t min, std::int64_t max, std::int64_t& out,
                    std::string_view expected) {
  switch (n.kind()) {
    case Kind::U64:
      // The comparison is unsigned so that a number above the int64 range is refused before the
      // cast below. It relies on max not being negative, and min is not looked at for U64 nodes.
      if (n.u() > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(n, expected));
      out = static_cast<std::int64_t>(n.u());
      return {};
    case Kind::I64:
      if (n.i() < min || n.i() > max) return std::unexpected(invalid_value(n, expected));
      out = n.i();
      return {};
    default: return std::unexpected(invalid_type(n, expected));
  }
}

Status read_f64(const Node& n, double& out) {
  switch (n.kind()) {
    case Kind::U64: out = static_cast<double>(n.u()); return {};
    case Kind::I64: out = static_cast<double>(n.i()); return {};
    case Kind::F64: out = n.f(); return {};
    default: return std::unexpected(invalid_type(n, "f64"));
  }
}

Status read_f32(const Node& n, float& out) {
  switch (n.kind()) {
    // Integers convert straight to float, so they are rounded once; going through double could
    // round a large one twice.
    case Kind::U64: out = static_cast<float>(n.u()); return {};
    case Kind::I64: out = static_cast<float>(n.i()); return {};
    case Kind::F64: out = base::narrow_f32(n.f()); return {};
    default: return std::unexpected(invalid_type(n, "f32"));
  }
}

Status Codec<bool>::read(const Node& n, bool& out) {
  if (n.kind() != Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
  out = n.b();
  return {};
}

Status Codec<std::string>::read(const Node& n, std::string& out) {
  if (n.kind() != Kind::String) return std::unexpected(invalid_type(n, "a string"));
  out.assign(n.str());
  return {};
}

// A string that is not exactly one character is a wrong value, not a wrong type, and out is left
// as it was.
Status Codec<Char>::read(const Node& n, Char& out) {
  if (n.kind() != Kind::String) return std::unexpected(invalid_type(n, "a character"));
  const std::string_view s = n.str();
  if (s.empty() || base::utf8_length(s) != 1 || !base::is_valid_utf8(s))
    return std::unexpected(invalid_value(n, "a character"));
  out.utf8 = s;
  return {};
}

std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }

Status read_integer_key(const Member& m, std::uint64_t& out, std::string_view expected) {
  const std::string_view k = m.key();
  const Pos at = m.value().from_text() ? m.key_end() : Pos{};
  const Error bad{"invalid value: expected key to be a number in quotes", at};
  // The ends of the key are checked by hand because the parser skips white space around a number
  // and would accept " 12" or "12 ". The parser still refuses forms such as "007", and "-5" parses
  // but fails in read_integer.
  if (k.empty() || !(k.front() == '-' || (k.front() >= '0' && k.front() <= '9')) ||
      !(k.back() >= '0' && k.back() <= '9'))
    return std::unexpected(bad);
  auto parsed = parse_value_tree(k);
  if (!parsed || !parsed->root().is_number()) return std::unexpected(bad);
  // The number has no place of its own: an error about it points at the key.
  auto st = read_integer(parsed->root(), std::numeric_limits<std::uint64_t>::max(), out, expected);
  if (!st) st.error().pos = at;
  return st;
}

// ---- enumerations ----------------------------------------------------------------------------------

Result<Variant> read_variant(const Node& n, std::span<const std::string_view> names) {
  const auto lookup = [&](std::string_view name, Pos pos) -> Result<std::size_t> {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return k;
    return std::unexpected(unknown_variant(name, names, pos));
  };
  // A bare string names a variant without data, so data is null. The Variant points into the tree
  // and must not outlive it.
  if (n.kind() == Kind::String) {
    auto idx = lookup(n.str(), n.end());
    if (!idx) return std::unexpected(idx.error());
    return Variant{*idx, nullptr, &n};
  }
  if (n.kind() == Kind::Object) {
    // A text tree keeps repeated keys, so {"A":1,"A":2} has two members and is refused there; a
    // value tree has already merged them into one.
    if (n.members().size() != 1) return std::unexpected(invalid_value(n, "map with a single key"));
    const Member& m = n.members().front();
    auto idx = lookup(m.key(), m.key_end());
    if (!idx) return std::unexpected(idx.error());
    return Variant{*idx, &m.value(), &n};
  }
  return std::unexpected(invalid_type(n, "string or map"));
}

Status expect_unit(const Variant& v) {
  // A missing payload and an explicit null both count as unit, so "A" and {"A":null} read the
  // same.
  if (!v.data || v.data->is_null()) return {};
  return std::unexpected(invalid_type(*v.data, "unit"));
}

Result<const Node*> expect_struct_variant(const Variant& v) {
  if (!v.data)
    return std::unexpected(invalid_type_found("unit variant", "struct variant", type_pos(*v.node)));
  // An array stands for the fields by position only in text trees; in a value tree it is a type
  // error.
  if (v.data->kind() == Kind::Object || (v.data->kind() == Kind::Array && v.data->from_text())) return v.data;
  return std::unexpected(invalid_type(*v.data, "struct variant"));
}

Result<const Node*> expect_newtype_variant(const Variant& v) {
  if (!v.data)
    return std::unexpected(invalid_type_found("unit variant", "newtype variant", type_pos(*v.node)));
  // The payload's kind is not checked here; that falls to whoever reads the returned node.
  return v.data;
}

Result<std::size_t> read_unit_enum(const Node& n, std::span<const std::string_view> names) {
  auto v = read_variant(n, names);
  if (!v) return std::unexpected(v.error());
  if (auto st = expect_unit(*v); !st) return std::unexpected(st.error());
  return v->index;
}

// ---- records ---------------------------------------------------------------------------------------

Status Record::finish() {
  if (node_.kind() == Kind::Object) return from_object();
  if (node_.kind() == Kind::Array) return from_array();
  return std::unexpected(invalid_type(node_, fmt::format("struct {}", name_)));
}

// Members are read in tree order, so the earliest bad member decides the error. Absent fields are
// looked at only afterwards, in the order they were declared.
Status Record::from_object() {
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& m : node_.members()) {
    std::size_t k = 0;
    while (k < fields_.size() && fields_[k].key != m.key()) ++k;
    if (k == fields_.size()) {
      if (deny_unknown_) {
        std::vector<std::string_view> names;
        for (const auto& f : fields_) names.push_back(f.key);
        return std::unexpected(unknown_field(m.key(), names, m.key_end()));
      }
      continue;
    }
    // This is checked before the read, so a repeat cannot overwrite the first value. Unknown keys
    // have already been skipped and may repeat.
    if (seen[k]) return std::unexpected(duplicate_field(m.key(), m.key_end()));
    seen[k] = true;
    if (auto st = fields_[k].read(m.value()); !st) return st;
  }
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (seen[k]) continue;
    switch (fields_[k].presence) {
      case Presence::Required: return std::unexpected(missing_field(fields_[k].key, node_));
      // No callback runs, so the target keeps what it held before.
      case Presence::Defaulted: break;
      case Presence::OptionalNone:
        if (fields_[k].on_missing) fields_[k].on_missing();
        break;
    }
  }
  return {};
}

// Only Defaulted fields may be absent by position. Two items for three required fields give
// "invalid length 2", since k is 2 when the items run out.
Status Record::from_array() {
  const auto items = node_.items();
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (k < items.size()) {
      if (auto st = fields_[k].read(items[k]); !st) return st;
      continue;
    }
    if (fields_[k].presence == Presence::Defaulted) continue;
    return std::unexpected(invalid_length(k, struct_with(name_, fields_.size()), node_));
  }
  if (items.size() > fields_.size()) return std::unexpected(too_long(node_, fields_.size()));
  return {};
}

}  // namespace halvorin::json
