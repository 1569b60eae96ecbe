#include <halvorin/json/node.hpp>

#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace halvorin::json {

std::string Error::text() const {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& m : members)
    if (m.key == key) found = &m.value;
  return found;
}

Value Node::to_value() const {
  switch (kind) {
    case Kind::Null: return Value(nullptr);
    case Kind::Bool: return Value(b);
    case Kind::U64: return Value(u);
    case Kind::I64: return Value(i);
    case Kind::F64: return Value(f);
    case Kind::String: return Value(s);
    case Kind::Array: {
      Value a = Value::array();
      for (const auto& e : items) a.push_back(e.to_value());
      return a;
    }
    case Kind::Object: {
      Value o = Value::object();
      for (const auto& m : members) o[m.key] = m.value.to_value();
      return o;
    }
  }
  return Value(nullptr);
}

Node from_value(const Value& v) {
  Node n;
  switch (v.type()) {
    case Value::value_t::boolean:
      n.kind = Kind::Bool;
      n.b = v.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      n.kind = Kind::U64;
      n.u = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      // A value built in code may hold a non-negative number as signed: it is the same number.
      const auto x = v.get<std::int64_t>();
      if (x >= 0) {
        n.kind = Kind::U64;
        n.u = static_cast<std::uint64_t>(x);
      } else {
        n.kind = Kind::I64;
        n.i = x;
      }
      break;
    }
    case Value::value_t::number_float:
      n.kind = Kind::F64;
      n.f = v.get<double>();
      break;
    case Value::value_t::string:
      n.kind = Kind::String;
      n.s = v.get<std::string>();
      break;
    case Value::value_t::array:
      n.kind = Kind::Array;
      n.items.reserve(v.size());
      for (const auto& e : v) n.items.push_back(from_value(e));
      break;
    case Value::value_t::object:
      n.kind = Kind::Object;
      n.members.reserve(v.size());
      for (const auto& [k, e] : v.items()) n.members.push_back(Member{k, {}, from_value(e)});
      break;
    default:
      break;
  }
  return n;
}

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  Result<Node> document() {
    Node n;
    if (auto st = value(n, kMaxDepth); !st) return std::unexpected(st.error());
    skip_ws();
    if (i_ < t_.size()) return std::unexpected(err_at(i_, "trailing characters"));
    return n;
  }

 private:
  // Position of the character at byte index k.
  Pos pos_of(std::size_t k) {
    advance_to(k);
    return Pos{line_, static_cast<std::uint32_t>(k - line_start_ + 1)};
  }
  // Position reached after consuming everything (for end-of-input errors).
  Pos pos_end() {
    advance_to(t_.size());
    return Pos{line_, static_cast<std::uint32_t>(t_.size() - line_start_)};
  }
  void advance_to(std::size_t k) {
    // Positions are asked for in increasing order almost always; restart when not.
    if (k < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < k && scanned_ < t_.size(); ++scanned_)
      if (t_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
  }
  Error err_at(std::size_t k, std::string_view msg) {
    if (k >= t_.size()) return Error{std::string(msg), pos_end()};
    return Error{std::string(msg), pos_of(k)};
  }
  Error eof(std::string_view what) { return Error{fmt::format("EOF while parsing {}", what), pos_end()}; }

  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  Status value(Node& n, int depth) {
    skip_ws();
    if (i_ >= t_.size()) return std::unexpected(eof("a value"));
    n.from_text = true;
    const std::size_t begin = i_;
    n.start = pos_of(begin);
    const char c = t_[i_];
    Status st;
    switch (c) {
      case 'n': st = literal("null"); n.kind = Kind::Null; break;
      case 't': st = literal("true"); n.kind = Kind::Bool; n.b = true; break;
      case 'f': st = literal("false"); n.kind = Kind::Bool; n.b = false; break;
      case '"':
        n.kind = Kind::String;
        st = string(n.s);
        break;
      case '[':
        if (depth <= 1) return std::unexpected(err_at(i_, "recursion limit exceeded"));
        st = array(n, depth - 1);
        break;
      case '{':
        if (depth <= 1) return std::unexpected(err_at(i_, "recursion limit exceeded"));
        st = object(n, depth - 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9'))
          st = number(n);
        else
          return std::unexpected(err_at(i_, "expected value"));
    }
    if (!st) return st;
    n.end = pos_of(i_ - 1);
    return {};
  }

  Status literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= t_.size()) return std::unexpected(eof("a value"));
      if (t_[i_ + k] != word[k]) return std::unexpected(err_at(i_ + k, "expected ident"));
    }
    i_ += word.size();
    return {};
  }

  Status number(Node& n) {
    const std::size_t begin = i_;
    bool negative = false;
    if (t_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= t_.size()) return std::unexpected(eof("a value"));
    if (!(t_[i_] >= '0' && t_[i_] <= '9')) return std::unexpected(err_at(i_, "invalid number"));
    const std::size_t int_begin = i_;
    if (t_[i_] == '0') {
      ++i_;
      if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') return std::unexpected(err_at(i_, "invalid number"));
    } else {
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= t_.size()) return std::unexpected(eof("a value"));
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) return std::unexpected(err_at(i_, "invalid number"));
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size()) return std::unexpected(eof("a value"));
      if (!(t_[i_] >= '0' && t_[i_] <= '9')) return std::unexpected(err_at(i_, "invalid number"));
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    }
    const std::string_view digits = t_.substr(int_begin, int_end - int_begin);
    if (!is_float) {
      std::uint64_t mag = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (r.ec == std::errc()) {
        if (!negative) {
          n.kind = Kind::U64;
          n.u = mag;
          return {};
        }
        if (mag == 0) {  // "-0" is the float negative zero
          n.kind = Kind::F64;
          n.f = -0.0;
          return {};
        }
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = Kind::I64;
          n.i = static_cast<std::int64_t>(0 - mag);
          return {};
        }
      }
      // Out of both integer ranges: a float.
    }
    const std::string_view text = t_.substr(begin, i_ - begin);
    double v = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      if (underflows(text)) {
        v = negative ? -0.0 : 0.0;
      } else {
        return std::unexpected(err_at(i_ - 1, "number out of range"));
      }
    } else if (r.ec != std::errc()) {
      return std::unexpected(err_at(begin, "invalid number"));
    }
    n.kind = Kind::F64;
    n.f = v;
    return {};
  }

  // Whether an out-of-range decimal is too small rather than too large.
  static bool underflows(std::string_view text) {
    long exp10 = 0;
    const auto e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view ex = text.substr(e + 1);
      const bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      long v = 0;
      for (char c : ex) v = std::min<long>(v * 10 + (c - '0'), 100000);
      exp10 = neg ? -v : v;
    }
    const std::string_view mant = text.substr(0, e);
    // Position of the first non-zero digit relative to the decimal point.
    long point = 0, first = 0;
    bool seen_point = false, seen_digit = false;
    long k = 0;
    for (char c : mant) {
      if (c == '-') continue;
      if (c == '.') {
        seen_point = true;
        point = k;
        continue;
      }
      if (!seen_digit && c != '0') {
        seen_digit = true;
        first = k;
      }
      ++k;
    }
    if (!seen_point) point = k;
    if (!seen_digit) return true;
    return (point - first) + exp10 <= 0;
  }

  Status hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return std::unexpected(eof("a string"));
      const char c = t_[i_];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::unexpected(err_at(i_, "invalid escape"));
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return {};
  }

  Status string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    while (true) {
      if (i_ >= t_.size()) return std::unexpected(eof("a string"));
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20)
        return std::unexpected(err_at(i_, "control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return std::unexpected(eof("a string"));
        const char e = t_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp;
            if (auto st = hex4(cp); !st) return st;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return std::unexpected(err_at(i_ - 1, "lone leading surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
                return std::unexpected(err_at(i_ < t_.size() ? i_ : t_.size(), "unexpected end of hex escape"));
              i_ += 2;
              std::uint32_t lo;
              if (auto st = hex4(lo); !st) return st;
              if (lo < 0xDC00 || lo > 0xDFFF)
                return std::unexpected(err_at(i_ - 1, "lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            base::append_utf8(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            return std::unexpected(err_at(i_ - 1, "invalid escape"));
        }
        continue;
      }
      // A run of plain bytes; it must be valid UTF-8.
      const std::size_t run = i_;
      while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\\' && static_cast<unsigned char>(t_[i_]) >= 0x20) ++i_;
      const std::string_view bytes = t_.substr(run, i_ - run);
      if (!base::is_valid_utf8(bytes)) return std::unexpected(err_at(run, "invalid unicode code point"));
      out.append(bytes);
    }
  }

  Status array(Node& n, int depth) {
    n.kind = Kind::Array;
    ++i_;
    skip_ws();
    if (i_ >= t_.size()) return std::unexpected(eof("a list"));
    if (t_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      Node e;
      if (auto st = value(e, depth); !st) return st;
      n.items.push_back(std::move(e));
      skip_ws();
      if (i_ >= t_.size()) return std::unexpected(eof("a list"));
      if (t_[i_] == ']') {
        ++i_;
        return {};
      }
      if (t_[i_] != ',') return std::unexpected(err_at(i_, "expected `,` or `]`"));
      ++i_;
      skip_ws();
      if (i_ < t_.size() && t_[i_] == ']') return std::unexpected(err_at(i_, "trailing comma"));
    }
  }

  Status object(Node& n, int depth) {
    n.kind = Kind::Object;
    ++i_;
    skip_ws();
    if (i_ >= t_.size()) return std::unexpected(eof("an object"));
    if (t_[i_] == '}') {
      ++i_;
      return {};
    }
    while (true) {
      skip_ws();
      if (i_ >= t_.size()) return std::unexpected(eof("an object"));
      if (t_[i_] != '"') return std::unexpected(err_at(i_, "key must be a string"));
      Member m;
      if (auto st = string(m.key); !st) return st;
      m.key_end = pos_of(i_ - 1);
      skip_ws();
      if (i_ >= t_.size()) return std::unexpected(eof("an object"));
      if (t_[i_] != ':') return std::unexpected(err_at(i_, "expected `:`"));
      ++i_;
      if (auto st = value(m.value, depth); !st) return st;
      n.members.push_back(std::move(m));
      skip_ws();
      if (i_ >= t_.size()) return std::unexpected(eof("an object"));
      if (t_[i_] == '}') {
        ++i_;
        return {};
      }
      if (t_[i_] != ',') return std::unexpected(err_at(i_, "expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (i_ < t_.size() && t_[i_] == '}') return std::unexpected(err_at(i_, "trailing comma"));
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

Result<Node> parse_text(std::string_view text) { return Parser(text).document(); }

namespace {

// Turns a tree read from text into the tree of the value kind in place: no positions, members in ascending
// byte order, a repeated key keeping only its last value (as an object value would hold them).
void to_value_kind(Node& n) {
  n.from_text = false;
  n.start = {};
  n.end = {};
  for (auto& e : n.items) to_value_kind(e);
  auto& ms = n.members;
  for (auto& m : ms) {
    m.key_end = {};
    to_value_kind(m.value);
  }
  const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  const auto ascending = [](const Member& a, const Member& b) { return !(a.key < b.key); };
  if (std::adjacent_find(ms.begin(), ms.end(), ascending) == ms.end()) return;
  std::stable_sort(ms.begin(), ms.end(), by_key);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < ms.size(); ++k) {
    if (kept > 0 && ms[kept - 1].key == ms[k].key) {
      ms[kept - 1] = std::move(ms[k]);
    } else {
      if (kept != k) ms[kept] = std::move(ms[k]);
      ++kept;
    }
  }
  ms.erase(ms.begin() + static_cast<std::ptrdiff_t>(kept), ms.end());
}

}  // namespace

Result<Node> parse_value_tree(std::string_view text) {
  auto n = parse_text(text);
  if (!n) return std::unexpected(n.error());
  to_value_kind(*n);
  return n;
}

Result<Value> parse_value(std::string_view text) {
  auto n = parse_text(text);
  if (!n) return std::unexpected(n.error());
  return n->to_value();
}

}  // namespace halvorin::json
