#pragma once
// A parsed JSON tree for reading records. It comes from one of two places, and the reading rules differ
// between them:
//  - from text (`parse_text`): object members stay in text order with repeated keys, every node knows its
//    line and column, and errors end with " at line {} column {}";
//  - from a `Value` (`from_value`, `parse_value_tree`): members are in ascending byte order, a repeated key
//    kept only its last value, and errors carry no position.
//
// A `Tree` owns every node, text and key of one document; the nodes are small handles into that storage,
// valid while the tree lives. Session documents run to millions of nodes, so a node is 16 bytes: the
// children of a container sit side by side in one block, texts and keys sit in the tree's own storage
// (keys a document repeats are, as a rule, kept once), and the positions only a text tree has live beside
// its nodes, not in them.

#include <halvorin/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

class Node;
class Member;
class Tree;

namespace detail {
union Payload {
  std::uint64_t u;
  std::int64_t i;
  double f;
  const char* s;
  const Node* items;
  const Member* members;
};
struct TextInfo;
class Builder;
}  // namespace detail

class Node {
 public:
  // A null of the value kind (user-provided, so a `const Node` needs no initialiser).
  Node() noexcept {}

  Kind kind() const { return kind_; }
  // Whether the node was read from text (it then has positions and keeps repeated keys).
  bool from_text() const { return from_text_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }

  // The scalar of the node's kind (anything else for another kind is meaningless).
  bool b() const { return payload().u != 0; }
  std::uint64_t u() const { return payload().u; }
  std::int64_t i() const { return payload().i; }
  double f() const { return payload().f; }
  // A string's text; empty for other kinds.
  std::string_view str() const;
  // An array's elements; empty for other kinds.
  std::span<const Node> items() const;
  // An object's members; empty for other kinds.
  std::span<const Member> members() const;
  // First and last character of the value (text trees only; line 0 otherwise).
  Pos start() const;
  Pos end() const;

  // The member with this key: the last one in text order, or none.
  const Node* find(std::string_view key) const;
  // Back to an in-memory value (repeated keys: the last wins).
  Value to_value() const;

 private:
  friend class detail::Builder;
  friend class Member;

  const detail::Payload& payload() const;

  union {
    detail::Payload value_{.u = 0};  // value trees: the payload itself
    const detail::TextInfo* text_;   // text trees: payload and positions, beside the nodes
  };
  std::uint32_t size_ = 0;  // string length, element or member count
  Kind kind_ = Kind::Null;
  bool from_text_ = false;
};

class Member {
 public:
  std::string_view key() const { return {key_, key_size_}; }
  // Last character of the key (text trees only).
  Pos key_end() const;
  const Node& value() const { return value_; }

 private:
  friend class detail::Builder;
  const char* key_ = "";
  std::uint32_t key_size_ = 0;
  Node value_;
};

namespace detail {
struct TextInfo {
  Payload value;
  Pos start;
  Pos end;
  Pos key_end;  // of the member whose value this is
};
class Arena;
}  // namespace detail

// One document's nodes and the storage they point into. Moving a tree keeps every node where it is.
class Tree {
 public:
  Tree();
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  const Node& root() const { return root_; }

 private:
  friend class detail::Builder;
  Node root_;
  std::unique_ptr<detail::Arena> arena_;
};

// Parses JSON text into a tree of the text kind. Syntax errors carry a position. Nesting deeper than 128
// levels is refused.
Result<Tree> parse_text(std::string_view text);
// Parses JSON text into a value (repeated keys: the last wins).
Result<Value> parse_value(std::string_view text);
// A tree of the value kind.
Tree from_value(const Value& v);
// Parses JSON text straight into a tree of the value kind: the tree `from_value(parse_value(text))` gives,
// without building the value in between (large documents would be held three times over).
Result<Tree> parse_value_tree(std::string_view text);

// ---- inline accessors --------------------------------------------------------------------------------

inline const detail::Payload& Node::payload() const {
  return from_text_ ? text_->value : value_;
}

inline std::string_view Node::str() const {
  if (kind_ != Kind::String) return {};
  return {payload().s, size_};
}

inline std::span<const Node> Node::items() const {
  if (kind_ != Kind::Array) return {};
  return {payload().items, size_};
}

inline std::span<const Member> Node::members() const {
  if (kind_ != Kind::Object) return {};
  return {payload().members, size_};
}

inline Pos Node::start() const {
  return from_text_ ? text_->start : Pos{};
}
inline Pos Node::end() const {
  return from_text_ ? text_->end : Pos{};
}
inline Pos Member::key_end() const {
  return value_.from_text_ ? value_.text_->key_end : Pos{};
}

}  // namespace halvorin::json
