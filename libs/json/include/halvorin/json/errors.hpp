#pragma once
// The record-level reading messages shared by every document type. The found text describes the value
// that was given ("null", "boolean `true`", "integer `5`", "floating point `2.0`", "string \"x\"",
// "sequence", "map"); the expected text names what the field wants ("u8", "struct Clip", ...).

#include <halvorin/json/node.hpp>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace halvorin::json {

std::string found_text(const Node& n);

// Where an error about a node points: containers at their opening bracket, scalars at their last
// character.
Pos type_pos(const Node& n);

// "invalid type: {found}, expected {expected}"
Error invalid_type(const Node& n, std::string_view expected);
Error invalid_type_found(std::string_view found, std::string_view expected, Pos pos = {});
// "invalid value: {found}, expected {expected}"
Error invalid_value(const Node& n, std::string_view expected);
Error invalid_value_found(std::string_view found, std::string_view expected, Pos pos = {});
// "invalid length {n}, expected {expected}"; points at the end of the container.
Error invalid_length(std::size_t len, std::string_view expected, const Node& container);
// "missing field `{}`"; points at the end of the record's object.
Error missing_field(std::string_view field, const Node& record);
// "duplicate field `{}`" (text only); points at the end of the repeated key.
Error duplicate_field(std::string_view field, Pos key_end);
// "unknown variant `{}`, expected {one_of}"
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, Pos pos = {});
// "unknown field `{}`, expected {one_of}" for the few records that refuse unknown keys.
Error unknown_field(std::string_view name, std::span<const std::string_view> fields, Pos pos = {});
// A text reader's refusal of an array with more elements than wanted; points at the first extra element.
Error trailing_element(const Node& extra);
// For an array that is too long: from text, `trailing_element` at the first extra element; from a value,
// "invalid length {array length}, expected fewer elements in array".
Error too_long(const Node& array, std::size_t wanted);

// "one of `A`, `B`", "`A` or `B`", "`A`"
std::string one_of(std::span<const std::string_view> names);
// "struct {name} with {n} elements" ("element" for one).
std::string struct_with(std::string_view name, std::size_t n);

}  // namespace halvorin::json
