/*
 * Two plain value types that refer to tracks by id alone, so a copy holds no link to the session,
 * and the codecs that write them to JSON and read them back.
 */
#pragma once
// Memory locations (markers and stored selections) and track groups.

#include <halvorin/json/codec.hpp>
#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::model::markers {

enum class MarkerKind : std::uint8_t { Marker, Selection, None };

struct MemoryLocation {
  MarkerId id{};
  std::uint32_t number = 1;  // as users see it
  std::string name;
  MarkerKind kind = MarkerKind::Marker;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string comments;
  std::optional<Rgb> color;
  std::uint8_t ruler = 1;  // marker ruler lane
  std::optional<TrackId> track;

  bool operator==(const MemoryLocation&) const = default;
};

struct Group {
  GroupId id{};
  std::string name;
  std::string letter;                  // one character, UTF-8
  // Raw numbers, not TrackId: a TrackId goes in through get(), and the compiler can't catch
  // another kind of id put here. Order and repeats count when groups are compared.
  std::vector<std::uint64_t> members;  // track ids
  bool edit = false;
  bool mix = false;
  bool active = true;
  // The braces zero all three bytes (black); without them a default-initialized group would hold
  // indeterminate values.
  Rgb color{};
  std::vector<std::string> attributes;

  bool operator==(const Group&) const = default;
};

}  // namespace halvorin::model::markers

namespace halvorin::json {

template <>
struct EnumNames<model::markers::MarkerKind> {
  // Same order as the enumerators; a kind added or moved there needs the same change here, array
  // size included.
  static constexpr std::array<std::string_view, 3> names{"Marker", "Selection", "None"};
};
template <>
struct Codec<model::markers::MemoryLocation> {
  static void write(Out& o, const model::markers::MemoryLocation& v);
  static Status read(const Node& n, model::markers::MemoryLocation& out);
};
template <>
struct Codec<model::markers::Group> {
  static void write(Out& o, const model::markers::Group& v);
  static Status read(const Node& n, model::markers::Group& out);
};

}  // namespace halvorin::json
