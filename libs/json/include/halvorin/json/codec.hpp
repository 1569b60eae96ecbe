#pragma once
// Reading and writing of every document type through one `Codec<T>` per type:
//   static void write(Out&, const T&);
//   static Status read(const Node&, T&);
// Numbers, booleans, texts, optionals, lists, pairs, fixed arrays, maps and sets are here; records use
// `Record` below; enumerations without data only need an `EnumNames<E>` specialisation.
//
// Example of a record:
//   template <> struct Codec<Fade> {
//     static void write(Out& o, const Fade& f) {
//       o.begin_object(); o.field("len", f.len); o.field("shape", f.shape); o.end_object();
//     }
//     static Status read(const Node& n, Fade& f) {
//       return Record(n, "Fade").req("len", f.len).req("shape", f.shape).finish();
//     }
//   };

#include <halvorin/json/errors.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/json/out.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvorin::json {

template <class T, class = void>
struct Codec;

template <class T>
void write(Out& o, const T& v) {
  Codec<T>::write(o, v);
}

template <class T>
Status read(const Node& n, T& out) {
  return Codec<T>::read(n, out);
}

template <class T>
void Out::field(std::string_view k, const T& v) {
  key(k);
  json::write(*this, v);
}

// Pretty text in declaration order, no trailing newline.
template <class T>
std::string to_text(const T& v) {
  TextOut o;
  json::write(o, v);
  return o.take();
}

// In-memory value, keys in byte order.
template <class T>
Value to_value(const T& v) {
  ValueOut o;
  json::write(o, v);
  return o.take();
}

// Reads a T from a value (no positions, last of repeated keys).
template <class T>
Result<T> from_value(const Value& v) {
  T out{};
  const Tree t = json::from_value(v);
  if (auto st = json::read(t.root(), out); !st) return std::unexpected(st.error());
  return out;
}

// Reads a T from text: a syntax error or a reading error, both with line and column.
template <class T>
Result<T> from_text(std::string_view text) {
  auto n = parse_text(text);
  if (!n) return std::unexpected(n.error());
  T out{};
  if (auto st = json::read(n->root(), out); !st) return std::unexpected(st.error());
  return out;
}

// ---- numbers ---------------------------------------------------------------------------------------

template <class T>
inline constexpr std::string_view int_name = "";
template <> inline constexpr std::string_view int_name<std::uint8_t> = "u8";
template <> inline constexpr std::string_view int_name<std::uint16_t> = "u16";
template <> inline constexpr std::string_view int_name<std::uint32_t> = "u32";
template <> inline constexpr std::string_view int_name<std::uint64_t> = "u64";
template <> inline constexpr std::string_view int_name<std::int8_t> = "i8";
template <> inline constexpr std::string_view int_name<std::int16_t> = "i16";
template <> inline constexpr std::string_view int_name<std::int32_t> = "i32";
template <> inline constexpr std::string_view int_name<std::int64_t> = "i64";

Status read_integer(const Node& n, std::uint64_t max, std::uint64_t& out, std::string_view expected);
Status read_integer(const Node& n, std::int64_t min, std::int64_t max, std::int64_t& out,
                    std::string_view expected);

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static void write(Out& o, T v) {
    if constexpr (std::is_signed_v<T>)
      o.i64(v);
    else
      o.u64(v);
  }
  static Status read(const Node& n, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      auto st = read_integer(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, int_name<T>);
      if (st) out = static_cast<T>(v);
      return st;
    } else {
      std::uint64_t v = 0;
      auto st = read_integer(n, std::numeric_limits<T>::max(), v, int_name<T>);
      if (st) out = static_cast<T>(v);
      return st;
    }
  }
};

Status read_f64(const Node& n, double& out);
Status read_f32(const Node& n, float& out);

template <>
struct Codec<double> {
  static void write(Out& o, double v) { o.f64(v); }
  static Status read(const Node& n, double& out) { return read_f64(n, out); }
};
template <>
struct Codec<float> {
  static void write(Out& o, float v) { o.f32(v); }
  static Status read(const Node& n, float& out) { return read_f32(n, out); }
};
template <>
struct Codec<bool> {
  static void write(Out& o, bool v) { o.boolean(v); }
  static Status read(const Node& n, bool& out);
};
template <>
struct Codec<std::string> {
  static void write(Out& o, const std::string& v) { o.string(v); }
  static Status read(const Node& n, std::string& out);
};
// A single character (one Unicode scalar value), held as its UTF-8 text.
struct Char {
  std::string utf8;
  bool operator==(const Char&) const = default;
  auto operator<=>(const Char&) const = default;
};
template <>
struct Codec<Char> {
  static void write(Out& o, const Char& v) { o.string(v.utf8); }
  static Status read(const Node& n, Char& out);
};
template <>
struct Codec<Value> {
  static void write(Out& o, const Value& v) { o.value(v); }
  static Status read(const Node& n, Value& out) {
    out = n.to_value();
    return {};
  }
};

// ---- containers ------------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void write(Out& o, const std::optional<T>& v) {
    if (v)
      json::write(o, *v);
    else
      o.null();
  }
  static Status read(const Node& n, std::optional<T>& out) {
    if (n.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    auto st = json::read(n, v);
    if (st) out = std::move(v);
    return st;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Out& o, const std::vector<T>& v) {
    o.begin_array();
    for (const auto& e : v) json::write(o, e);
    o.end_array();
  }
  static Status read(const Node& n, std::vector<T>& out) {
    if (n.kind() != Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<T> r;
    r.reserve(n.items().size());
    for (const auto& e : n.items()) {
      T v{};
      if (auto st = json::read(e, v); !st) return st;
      r.push_back(std::move(v));
    }
    out = std::move(r);
    return {};
  }
};

// A set of texts: written in set order; read from an array in any order, repeats collapse.
template <class T>
struct Codec<std::set<T>> {
  static void write(Out& o, const std::set<T>& v) {
    o.begin_array();
    for (const auto& e : v) json::write(o, e);
    o.end_array();
  }
  static Status read(const Node& n, std::set<T>& out) {
    if (n.kind() != Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    std::set<T> r;
    for (const auto& e : n.items()) {
      T v{};
      if (auto st = json::read(e, v); !st) return st;
      r.insert(std::move(v));
    }
    out = std::move(r);
    return {};
  }
};


template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Out& o, const std::pair<A, B>& v) {
    o.begin_array();
    json::write(o, v.first);
    json::write(o, v.second);
    o.end_array();
  }
  static Status read(const Node& n, std::pair<A, B>& out) {
    if (n.kind() != Kind::Array) return std::unexpected(invalid_type(n, "a tuple of size 2"));
    if (n.items().size() < 2)
      return std::unexpected(invalid_length(n.items().size(), "a tuple of size 2", n));
    std::pair<A, B> r{};
    if (auto st = json::read(n.items()[0], r.first); !st) return st;
    if (auto st = json::read(n.items()[1], r.second); !st) return st;
    if (n.items().size() > 2) return std::unexpected(too_long(n, 2));
    out = std::move(r);
    return {};
  }
};

std::string array_of_length(std::size_t n);

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void write(Out& o, const std::array<T, N>& v) {
    o.begin_array();
    for (const auto& e : v) json::write(o, e);
    o.end_array();
  }
  static Status read(const Node& n, std::array<T, N>& out) {
    if (n.kind() != Kind::Array) return std::unexpected(invalid_type(n, array_of_length(N)));
    if (n.items().size() < N) return std::unexpected(invalid_length(n.items().size(), array_of_length(N), n));
    std::array<T, N> r{};
    for (std::size_t k = 0; k < N; ++k)
      if (auto st = json::read(n.items()[k], r[k]); !st) return st;
    if (n.items().size() > N) return std::unexpected(too_long(n, N));
    out = std::move(r);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Out& o, const std::map<std::string, T>& v) {
    o.begin_object();
    for (const auto& [k, e] : v) o.field(k, e);
    o.end_object();
  }
  static Status read(const Node& n, std::map<std::string, T>& out) {
    if (n.kind() != Kind::Object) return std::unexpected(invalid_type(n, "a map"));
    std::map<std::string, T> r;
    for (const auto& m : n.members()) {
      T v{};
      if (auto st = json::read(m.value(), v); !st) return st;
      r.insert_or_assign(std::string(m.key()), std::move(v));
    }
    out = std::move(r);
    return {};
  }
};

// Integer keys written as decimal texts.
Status read_integer_key(const Member& m, std::uint64_t& out, std::string_view expected);

template <class T>
struct Codec<std::map<std::uint64_t, T>> {
  static void write(Out& o, const std::map<std::uint64_t, T>& v) {
    o.begin_object();
    for (const auto& [k, e] : v) o.field(std::to_string(k), e);
    o.end_object();
  }
  static Status read(const Node& n, std::map<std::uint64_t, T>& out) {
    if (n.kind() != Kind::Object) return std::unexpected(invalid_type(n, "a map"));
    std::map<std::uint64_t, T> r;
    for (const auto& m : n.members()) {
      std::uint64_t k = 0;
      if (auto st = read_integer_key(m, k, "u64"); !st) return st;
      T v{};
      if (auto st = json::read(m.value(), v); !st) return st;
      r.insert_or_assign(k, std::move(v));
    }
    out = std::move(r);
    return {};
  }
};

// ---- enumerations ----------------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names{...}` in declaration order; the
// enumerators must be 0..N-1 in the same order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// The variant name and its data, as found in an enumeration's JSON: a bare string, or a one-key object.
struct Variant {
  std::size_t index = 0;
  const Node* data = nullptr;  // null for a bare string
  const Node* node = nullptr;  // the whole enumeration value
};

// Reads the variant name: checks the shape ("string or map", "map with a single key") and the name.
Result<Variant> read_variant(const Node& n, std::span<const std::string_view> names);
// A variant without data: no value, or null; anything else is refused expecting "unit".
Status expect_unit(const Variant& v);
// A variant with named fields needs an object (text readers also take an array); returns the node.
Result<const Node*> expect_struct_variant(const Variant& v);
// A variant with one value.
Result<const Node*> expect_newtype_variant(const Variant& v);

Result<std::size_t> read_unit_enum(const Node& n, std::span<const std::string_view> names);

template <NamedEnum E>
struct Codec<E> {
  static void write(Out& o, E v) { o.string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
  static Status read(const Node& n, E& out) {
    auto r = read_unit_enum(n, EnumNames<E>::names);
    if (!r) return std::unexpected(r.error());
    out = static_cast<E>(*r);
    return {};
  }
};

template <NamedEnum E>
std::string_view enum_name(E v) {
  return EnumNames<E>::names[static_cast<std::size_t>(v)];
}

// ---- records ---------------------------------------------------------------------------------------

// Reads a record from its object or array form. Fields are declared in declaration order:
//   req    - required;
//   opt    - has a default: the target keeps its current value when the field is absent;
//   maybe  - optional without a default: none when the key is missing, but required in the array form.
// `finish` runs the read: object keys are visited in node order (byte order from a value, text order
// from text, where a repeated known key is refused), unknown keys skipped, then the first missing
// required field in declaration order is reported.
class Record {
 public:
  enum class Presence : std::uint8_t { Required, Defaulted, OptionalNone };
  using Reader = std::function<Status(const Node&)>;
  using Reset = std::function<void()>;

  Record(const Node& n, std::string_view name) : node_(n), name_(name) {}

  template <class T>
  Record& req(std::string_view key, T& out) {
    return custom(key, Presence::Required, [&out](const Node& v) { return json::read(v, out); });
  }
  template <class T>
  Record& opt(std::string_view key, T& out) {
    return custom(key, Presence::Defaulted, [&out](const Node& v) { return json::read(v, out); });
  }
  template <class T>
  Record& maybe(std::string_view key, std::optional<T>& out) {
    return custom(key, Presence::OptionalNone, [&out](const Node& v) { return json::read(v, out); },
                  [&out] { out.reset(); });
  }
  Record& custom(std::string_view key, Presence p, Reader r, Reset on_missing = {}) {
    fields_.push_back({key, p, std::move(r), std::move(on_missing)});
    return *this;
  }
  // Refuse keys the record does not know, with "unknown field `{}`, expected one of ..." (only for the
  // few records whose rules say so).
  Record& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

  Status finish();

 private:
  struct Field {
    std::string_view key;
    Presence presence;
    Reader read;
    Reset on_missing;
  };
  Status from_object();
  Status from_array();
  const Node& node_;
  std::string_view name_;
  std::vector<Field> fields_;
  bool deny_unknown_ = false;
};

}  // namespace halvorin::json
