#pragma once
// A parsed JSON tree for reading records. It comes from one of two places, and the reading rules differ
// between them:
//  - from text (`parse_text`): object members stay in text order with repeated keys, every node knows its
//    line and column, and errors end with " at line {} column {}";
//  - from a `Value` (`from_value`): members are in ascending byte order, a repeated key kept only its last
//    value, and errors carry no position.

#include <halvorin/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::json {

struct Pos {
  std::uint32_t line = 0;    // 1-based; 0 when unknown
  std::uint32_t column = 0;  // 1-based byte column of the character
};

struct Error {
  std::string message;
  Pos pos;  // line 0 when the error has no position
  // The message, with " at line {} column {}" when it has a position.
  std::string text() const;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Member;

class Node {
 public:
  Kind kind = Kind::Null;
  bool from_text = false;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;
  Pos start;  // first character of the value
  Pos end;    // last character of the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::U64 || kind == Kind::I64 || kind == Kind::F64; }
  // The member with this key: the last one in text order, or none.
  const Node* find(std::string_view key) const;
  // Back to an in-memory value (repeated keys: the last wins).
  Value to_value() const;
};

struct Member {
  std::string key;
  Pos key_end;
  Node value;
};

// Parses JSON text into a tree of the text kind. Syntax errors carry a position. Nesting deeper than 128
// levels is refused.
Result<Node> parse_text(std::string_view text);
// Parses JSON text into a value (repeated keys: the last wins).
Result<Value> parse_value(std::string_view text);
// A tree of the value kind.
Node from_value(const Value& v);
// Parses JSON text straight into a tree of the value kind: the tree `from_value(parse_value(text))` gives,
// without building the value in between (large documents would be held three times over).
Result<Node> parse_value_tree(std::string_view text);

}  // namespace halvorin::json
