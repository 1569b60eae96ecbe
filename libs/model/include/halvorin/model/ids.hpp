#pragma once
// Session-wide identifiers. Every kind is drawn from the session's one counter, so an identifier is unique
// across kinds within a session and 0 is never issued. Each kind is its own type: a track id never turns
// into a clip id by accident, and identifiers have no arithmetic.

#include <halvorin/json/codec.hpp>

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace halvorin::model {

template <class Tag>
struct Id {
  std::uint64_t value = 0;

  constexpr Id() = default;
  constexpr explicit Id(std::uint64_t v) : value(v) {}

  constexpr std::uint64_t get() const { return value; }
  friend constexpr bool operator==(Id, Id) = default;
  friend constexpr auto operator<=>(Id, Id) = default;
};

using TrackId = Id<struct TrackTag>;
using ClipId = Id<struct ClipTag>;
using SourceId = Id<struct SourceTag>;
using BusId = Id<struct BusTag>;
using MarkerId = Id<struct MarkerTag>;
using GroupId = Id<struct GroupTag>;

// Plain decimal, no prefix or padding.
template <class Tag>
std::string to_string(Id<Tag> id) {
  return std::to_string(id.value);
}

}  // namespace halvorin::model

template <class Tag>
struct std::hash<halvorin::model::Id<Tag>> {
  std::size_t operator()(halvorin::model::Id<Tag> id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <class Tag>
struct fmt::formatter<halvorin::model::Id<Tag>> : fmt::formatter<std::uint64_t> {
  auto format(halvorin::model::Id<Tag> id, format_context& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value, ctx);
  }
};

namespace halvorin::json {

// A plain JSON integer from 0 to 2^64-1; fractions, exponents (7.0 included), signs, strings and null are
// refused like any other value that is not a u64.
template <class Tag>
struct Codec<model::Id<Tag>> {
  static void write(Out& o, model::Id<Tag> id) { o.u64(id.value); }
  static Status read(const Node& n, model::Id<Tag>& out) {
    std::uint64_t v = 0;
    auto st = read_integer(n, std::numeric_limits<std::uint64_t>::max(), v, "u64");
    if (st) out = model::Id<Tag>{v};
    return st;
  }
};

}  // namespace halvorin::json
