/*
 * Builds trees of small nodes from JSON text or from a Value, and turns them back into a Value.
 * The recursive-descent Parser gathers children on shared stacks, and when a container closes, the
 * Builder copies them into one block of the Arena. The parser's Text flag decides whether nodes
 * get positions or whether members are sorted and stripped of repeated keys. Once the root is
 * done, ownership of the arena passes to the Tree, so the pointers inside the nodes hold for as
 * long as the tree lives.
 */
#include <halvorin/json/node.hpp>

#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace halvorin::json {

std::string Error::text() const {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace detail {

// Storage handed out in blocks that never move: a node keeps pointing at its children, texts and keys for
// as long as the tree lives.
class Arena {
 public:
  // The storage is uninitialised and the caller constructs the objects in it. No destructors are
  // run for them, so only types that need none belong here.
  template <class T>
  T* take(std::size_t count) {
    // A new block is aligned for kAlign and grow adds no padding, so a stricter type could be
    // misplaced.
    static_assert(alignof(T) <= kAlign);
    return static_cast<T*>(bytes(count * sizeof(T), alignof(T)));
  }
  template <class T>
  const T* copy(std::span<const T> from) {
    // A null pointer is enough for an empty container, because its count of 0 makes an empty span.
    if (from.empty()) return nullptr;
    T* to = take<T>(from.size());
    std::uninitialized_copy(from.begin(), from.end(), to);
    return to;
  }
  // The copy has no terminating zero, so its length must be kept beside the pointer.
  const char* text(std::string_view s) {
    if (s.empty()) return "";
    char* to = static_cast<char*>(bytes(s.size(), 1));
    std::memcpy(to, s.data(), s.size());
    return to;
  }
  // A key kept once however often the document repeats it (records repeat the same few dozen keys). The
  // keys sit in a small open-addressed table; past its limit (a map with many distinct keys) new keys are
  // simply copied.
  const char* key(std::string_view k) {
    if (k.size() > kMaxInterned) return text(k);
    const std::uint32_t h = hash(k);
    if (slots_.empty()) slots_.resize(kFirstSlots);
    // The table size starts at 64 and only doubles, so it stays a power of two and the mask can
    // replace a modulo.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      // An empty slot proves the key is not in the table. The search ends because at least half of
      // the slots are kept empty.
      if (slot.text == nullptr) break;
      if (slot.hash == h && slot.size == k.size() && std::memcmp(slot.text, k.data(), k.size()) == 0)
        return slot.text;
    }
    const char* kept = text(k);
    if (kept_ < kMaxKeys) {
      // The table grows before the key is placed: with 32 keys in 64 slots, the next one gives 66
      // > 64 and doubles it to 128. Keys beyond kMaxKeys are not entered, but those already in the
      // table are still found.
      if ((kept_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
      place(Slot{kept, static_cast<std::uint32_t>(k.size()), h});
      ++kept_;
    }
    return kept;
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kFirstBlock = 4096;
  static constexpr std::size_t kLargestBlock = std::size_t{8} << 20;
  static constexpr std::size_t kMaxInterned = 64;
  static constexpr std::size_t kMaxKeys = 4096;

  void* bytes(std::size_t n, std::size_t align) {
    // The padding up to the next multiple of align: an address 5 past a multiple of 8 gives (8 -
    // 5) % 8 = 3, and the outer modulo turns a full 8 into 0.
    const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    // left_ is compared with pad first, as left_ - pad would otherwise wrap round to a huge
    // number.
    if (left_ < pad || n > left_ - pad) {
      grow(n);
    } else {
      next_ += pad;
      left_ -= pad;
    }
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  // The unused rest of the current block is given up. Blocks double from 4 KiB to 8 MiB, and a
  // larger request gets a block of exactly its own size.
  void grow(std::size_t n) {
    block_ = std::min(block_ * 2, kLargestBlock);
    const std::size_t size = std::max(block_, n);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }

  struct Slot {
    const char* text = nullptr;
    std::uint32_t size = 0;
    std::uint32_t hash = 0;
  };
  static constexpr std::size_t kFirstSlots = 64;

  static std::uint32_t hash(std::string_view k) {
    std::uint32_t h = 2166136261u;
    // The product wraps modulo 2^32, which is well defined for unsigned numbers. Collisions do no
    // harm, since key() also compares size and bytes.
    for (unsigned char c : k) h = (h ^ c) * 16777619u;
    return h;
  }
  // The caller must have searched for the key already, as repeats are not noticed here, and a slot
  // must be free or the loop would not end.
  void place(const Slot& s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = s.hash & mask;
    while (slots_[at].text != nullptr) at = (at + 1) & mask;
    slots_[at] = s;
  }
  // size must be a power of two. The stored hashes are used again and the texts stay where they
  // are, so key pointers already handed out remain good.
  void rehash(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.text != nullptr) place(s);
  }

  // When this vector grows it moves the owning pointers, not the blocks they own.
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  // Half the first size, because grow doubles it before use.
  std::size_t block_ = kFirstBlock / 2;
  std::vector<Slot> slots_;
  std::size_t kept_ = 0;
};

// Makes nodes: the only code that writes their private fields.
class Builder {
 public:
  explicit Builder(Arena& arena) : arena_(arena) {}

  static void set_null(Node& n) { n = Node(); }
  static void set_bool(Node& n, bool b) { scalar(n, Kind::Bool).u = b ? 1 : 0; }
  static void set_u64(Node& n, std::uint64_t v) { scalar(n, Kind::U64).u = v; }
  static void set_i64(Node& n, std::int64_t v) { scalar(n, Kind::I64).i = v; }
  static void set_f64(Node& n, double v) { scalar(n, Kind::F64).f = v; }
  void set_string(Node& n, std::string_view s) {
    scalar(n, Kind::String).s = arena_.text(s);
    n.size_ = static_cast<std::uint32_t>(s.size());
  }
  // Only the handles are copied. The children's own children and texts already lie in the arena,
  // and the copies keep pointing at them.
  void set_array(Node& n, std::span<const Node> items) {
    scalar(n, Kind::Array).items = arena_.copy(items);
    n.size_ = static_cast<std::uint32_t>(items.size());
  }
  void set_object(Node& n, std::span<const Member> members) {
    scalar(n, Kind::Object).members = arena_.copy(members);
    n.size_ = static_cast<std::uint32_t>(members.size());
  }
  // Moves the node's payload beside it with its positions: it is then a node of the text kind.
  void to_text(Node& n, Pos start, Pos end, Pos key_end) {
    // value_ and text_ share storage, so the payload has to be copied out before text_ is written.
    // Kind and size stay in the node itself.
    auto* info = new (arena_.take<TextInfo>(1)) TextInfo{n.value_, start, end, key_end};
    n.text_ = info;
    n.from_text_ = true;
  }
  Member member(std::string_view key, const Node& value) {
    Member m;
    m.key_ = arena_.key(key);
    m.key_size_ = static_cast<std::uint32_t>(key.size());
    m.value_ = value;
    return m;
  }
  // Pairs a key that is already in the arena with its finished value, without looking the key up
  // again.
  static Member member(Member named, const Node& value) {
    named.value_ = value;
    return named;
  }
  static Tree tree(const Node& root, std::unique_ptr<Arena> arena) {
    Tree t;
    t.root_ = root;
    // This moves ownership only; the arena object and its blocks stay in place, so the pointers in
    // root stay valid.
    t.arena_ = std::move(arena);
    return t;
  }

 private:
  static Payload& scalar(Node& n, Kind k) {
    // The reset clears the size and the text flag and makes value_ the active union member, so a
    // setter has to run before to_text.
    n = Node();
    n.kind_ = k;
    return n.value_;
  }
  Arena& arena_;
};

}  // namespace detail

using detail::Arena;
using detail::Builder;

// These are defaulted here because the header only declares Arena, and destroying the unique_ptr
// needs the complete type.
Tree::Tree() = default;
// Nodes are copied as plain handles, so the root of a moved-from tree still points into the arena
// the new tree now owns. Do not read it after the move.
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

// Scans all members without stopping at the first match, so that the last of several repeated keys
// wins.
const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& m : members())
    if (m.key() == key) found = &m.value();
  return found;
}

Value Node::to_value() const {
  switch (kind_) {
    case Kind::Null: return Value(nullptr);
    case Kind::Bool:
      return Value(b());
    case Kind::U64:
      return Value(u());
    case Kind::I64:
      return Value(i());
    case Kind::F64:
      return Value(f());
    case Kind::String:
      return Value(std::string(str()));
    case Kind::Array: {
      // The type is set explicitly, since an empty container would otherwise come out as null.
      Value a = Value::array();
      for (const auto& e : items()) a.push_back(e.to_value());
      return a;
    }
    case Kind::Object: {
      Value o = Value::object();
      // Assigning through operator[] lets a later repeat of a key overwrite the earlier one.
      for (const auto& m : members()) o[std::string(m.key())] = m.value().to_value();
      return o;
    }
  }
  return Value(nullptr);
}

namespace {

void build_from_value(Builder& b, const Value& v, Node& n) {
  switch (v.type()) {
    case Value::value_t::boolean:
      Builder::set_bool(n, v.get<bool>());
      break;
    case Value::value_t::number_unsigned:
      Builder::set_u64(n, v.get<std::uint64_t>());
      break;
    case Value::value_t::number_integer: {
      // A value built in code may hold a non-negative number as signed: it is the same number.
      const auto x = v.get<std::int64_t>();
      // This gives the node the kind the parser would give. Left as I64, a 5 held as signed would
      // be refused by the unsigned read_integer.
      if (x >= 0)
        Builder::set_u64(n, static_cast<std::uint64_t>(x));
      else
        Builder::set_i64(n, x);
      break;
    }
    case Value::value_t::number_float:
      Builder::set_f64(n, v.get<double>());
      break;
    case Value::value_t::string:
      b.set_string(n, v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      // Sized up front, so the reference passed down to each element stays valid during the
      // recursion.
      std::vector<Node> items(v.size());
      for (std::size_t k = 0; k < items.size(); ++k) build_from_value(b, v[k], items[k]);
      b.set_array(n, items);
      break;
    }
    case Value::value_t::object: {
      std::vector<Member> members;
      members.reserve(v.size());
      // An object Value iterates in ascending key order, so a value tree's order comes without
      // sorting.
      for (const auto& [k, e] : v.items()) {
        Node child;
        build_from_value(b, e, child);
        members.push_back(b.member(k, child));
      }
      b.set_object(n, members);
      break;
    }
    // Null lands here, and so do the library's binary and discarded values, which become null too.
    default:
      Builder::set_null(n);
      break;
  }
}

}  // namespace

Tree from_value(const Value& v) {
  auto arena = std::make_unique<Arena>();
  Builder b(*arena);
  Node root;
  build_from_value(b, v, root);
  return Builder::tree(root, std::move(arena));
}

namespace {

// A scalar takes up a level as well: 127 nested containers pass, and the bracket of the 128th is
// refused.
constexpr int kMaxDepth = 128;

// Members in ascending byte order, a repeated key keeping only its last value (as an object value holds
// them); returns how many are kept at the front.
std::size_t order_members(std::span<Member> ms) {
  const auto before = [](const Member& a, const Member& b) { return a.key() < b.key(); };
  bool ascending = true;
  // The order must be strict: two equal neighbours also fail the test, so repeated keys go on to
  // be merged below.
  for (std::size_t k = 1; k < ms.size() && ascending; ++k) ascending = before(ms[k - 1], ms[k]);
  if (ascending) return ms.size();
  if (ms.size() <= 32) {
    // Records have a handful of members: an insertion sort, stable and without a buffer.
    for (std::size_t k = 1; k < ms.size(); ++k) {
      Member m = ms[k];
      std::size_t j = k;
      // before is strict, so equal keys never pass each other and keep their text order. The merge
      // below needs that to find the last one.
      for (; j > 0 && before(m, ms[j - 1]); --j) ms[j] = ms[j - 1];
      ms[j] = m;
    }
  } else {
    std::stable_sort(ms.begin(), ms.end(), before);
  }
  std::size_t kept = 0;
  // For b:1, a:2, b:3 the sorted run is a:2, b:1, b:3. The second b overwrites the first, leaving
  // a:2, b:3 and a count of 2.
  for (std::size_t k = 0; k < ms.size(); ++k) {
    if (kept > 0 && ms[kept - 1].key() == ms[k].key())
      ms[kept - 1] = ms[k];
    else
      ms[kept++] = ms[k];
  }
  return kept;
}

// Text trees keep positions, text order and repeated keys; value trees have none of these.
template <bool Text>
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text), arena_(std::make_unique<Arena>()), b_(*arena_) {}

  Result<Tree> document() {
    // Lengths and counts are kept in 32 bits, which no part of a smaller text can exceed.
    if (t_.size() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(Error{"JSON text too large (4 GiB or more)", {}});
    Node n;
    if (auto st = value(n, kMaxDepth, Pos{}); !st) return std::unexpected(st.error());
    skip_ws();
    if (i_ < t_.size()) return std::unexpected(err_at(i_, "trailing characters"));
    return Builder::tree(n, std::move(arena_));
  }

 private:
  // Position of the character at byte index k.
  Pos pos_of(std::size_t k) {
    // For a line break, two spaces and x, the x is at index 3 and its line starts at 1, so its
    // column is 3 - 1 + 1 = 3.
    advance_to(k);
    return Pos{line_, static_cast<std::uint32_t>(k - line_start_ + 1)};
  }
  // Position reached after consuming everything (for end-of-input errors).
  Pos pos_end() {
    advance_to(t_.size());
    // This is the column of the last character, not one past it: "[1" gives column 2, and a text
    // ending in a line break gives column 0 of the next line.
    return Pos{line_, static_cast<std::uint32_t>(t_.size() - line_start_)};
  }
  void advance_to(std::size_t k) {
    // Positions are asked for in increasing order almost always; restart when not.
    if (k < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    // Scanning resumes where the last call stopped, so rising positions cost one pass over the
    // text in total. The character at k is not scanned, so a line break counts as part of the line
    // it ends.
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

  // Skips leading white space and, on success, leaves i_ just past the value's last character. On
  // failure n may be partly set and must not be used.
  Status value(Node& n, int depth, Pos key_end) {
    skip_ws();
    if (i_ >= t_.size()) return std::unexpected(eof("a value"));
    Pos start;
    if constexpr (Text) start = pos_of(i_);
    const char c = t_[i_];
    Status st;
    switch (c) {
      case 'n':
        st = literal("null");
        Builder::set_null(n);
        break;
      case 't':
        st = literal("true");
        Builder::set_bool(n, true);
        break;
      case 'f':
        st = literal("false");
        Builder::set_bool(n, false);
        break;
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        // The text is copied into the arena at once, as the view may lie in the scratch buffer.
        b_.set_string(n, *s);
        break;
      }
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
    // Comes after the setters, which would wipe the text flag. i_ - 1 is the value's last
    // character, because no white space after it has been consumed.
    if constexpr (Text) b_.to_text(n, start, pos_of(i_ - 1), key_end);
    return {};
  }

  Status literal(std::string_view word) {
    // "nul" ends in an EOF error and "nulx" fails at the x. What follows the word is left to the
    // caller, so "nullx" fails there.
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= t_.size()) return std::unexpected(eof("a value"));
      if (t_[i_ + k] != word[k]) return std::unexpected(err_at(i_ + k, "expected ident"));
    }
    i_ += word.size();
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Status number(Node& n) {
    const std::size_t begin = i_;
    bool negative = false;
    if (t_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= t_.size()) return std::unexpected(eof("a value"));
    if (!digit(t_[i_])) return std::unexpected(err_at(i_, "invalid number"));
    const std::size_t int_begin = i_;
    if (t_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "01" is refused at the 1, while "0.5" and "0e1" go on.
      if (i_ < t_.size() && digit(t_[i_])) return std::unexpected(err_at(i_, "invalid number"));
    } else {
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= t_.size()) return std::unexpected(eof("a value"));
      if (!digit(t_[i_])) return std::unexpected(err_at(i_, "invalid number"));
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ >= t_.size()) return std::unexpected(eof("a value"));
      if (!digit(t_[i_])) return std::unexpected(err_at(i_, "invalid number"));
      while (i_ < t_.size() && digit(t_[i_])) ++i_;
    }
    const std::string_view digits = t_.substr(int_begin, int_end - int_begin);
    if (!is_float) {
      std::uint64_t mag = 0;
      // A magnitude above the 64-bit range fails here and falls through to the float path, so
      // 18446744073709551616 becomes an F64.
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (r.ec == std::errc()) {
        if (!negative) {
          Builder::set_u64(n, mag);
          return {};
        }
        if (mag == 0) {  // "-0" is the float negative zero
          Builder::set_f64(n, -0.0);
          return {};
        }
        // The negative range reaches one further than the positive, so a magnitude of 2^63 still
        // fits. 0 - mag wraps as unsigned and the cast turns it into the negative number.
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          Builder::set_i64(n, static_cast<std::int64_t>(0 - mag));
          return {};
        }
      }
      // Out of both integer ranges: a float.
    }
    const std::string_view text = t_.substr(begin, i_ - begin);
    double v = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars reports too large and too small alike and leaves v unset, so the text itself has
    // to decide. Too small becomes a signed zero; too large is an error.
    if (r.ec == std::errc::result_out_of_range) {
      if (underflows(text)) {
        v = negative ? -0.0 : 0.0;
      } else {
        return std::unexpected(err_at(i_ - 1, "number out of range"));
      }
    } else if (r.ec != std::errc()) {
      return std::unexpected(err_at(begin, "invalid number"));
    }
    Builder::set_f64(n, v);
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
      // Capping after each digit keeps a very long exponent from overflowing the long.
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
        // k counts digits only, so this is the number of digits before the decimal point.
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
    // For 0.001e-400, point is 1 and first is 3, giving -2 - 400 = -402, too small. For 1e400 it
    // is 1 + 400 = 401, too large.
    return (point - first) + exp10 <= 0;
  }

  // Reads exactly four hex digits and leaves i_ after them; "00e9" gives 0xE9. A bad digit is
  // reported at its own place.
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

  // A run of plain bytes: up to a quote, a backslash or a control character. It must be valid UTF-8.
  Result<std::string_view> plain_run() {
    const std::size_t run = i_;
    bool ascii = true;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ascii = ascii && c < 0x80;
      ++i_;
    }
    const std::string_view bytes = t_.substr(run, i_ - run);
    // The stopping bytes are all ASCII, so a run cannot end inside a valid multi-byte character
    // and can be checked by itself. Pure ASCII runs skip the check.
    if (!ascii && !base::is_valid_utf8(bytes))
      return std::unexpected(err_at(run, "invalid unicode code point"));
    return bytes;
  }

  // The string's text: a view of the input when it has no escapes, else of a scratch buffer that the next
  // string reuses.
  Result<std::string_view> string() {
    ++i_;  // opening quote
    auto first = plain_run();
    if (!first) return first;
    if (i_ < t_.size() && t_[i_] == '"') {
      ++i_;
      return *first;
    }
    // Reached when the first run stopped at something other than the closing quote; the loop sorts
    // out an escape, a control character or the end of the text.
    scratch_.assign(*first);
    while (true) {
      if (i_ >= t_.size()) return std::unexpected(eof("a string"));
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return std::string_view(scratch_);
      }
      if (c < 0x20)
        return std::unexpected(err_at(i_, "control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        if (auto st = escape(); !st) return std::unexpected(st.error());
        continue;
      }
      // Quotes, backslashes and control characters are handled above, so this run takes at least
      // one byte and the loop moves on.
      auto run = plain_run();
      if (!run) return run;
      scratch_.append(*run);
    }
  }

  // Starts with i_ at the backslash, appends the decoded character to scratch_ and leaves i_ after
  // the escape.
  Status escape() {
    ++i_;
    if (i_ >= t_.size()) return std::unexpected(eof("a string"));
    const char e = t_[i_++];
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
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
          // Both halves are in range by now, so neither subtraction wraps. D83D and DE00 give
          // 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        base::append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return std::unexpected(err_at(i_ - 1, "invalid escape"));
    }
    return {};
  }

  // Elements and members wait on these stacks until their container closes; then they move, side by
  // side, into the tree.
  Status array(Node& n, int depth) {
    ++i_;
    // Nested arrays share items_. Everything below mark belongs to arrays still open, and
    // everything above it to this one.
    const std::size_t mark = items_.size();
    auto st = elements(depth);
    // The span is taken only after elements returns, since pushing may reallocate the vector.
    if (st) b_.set_array(n, std::span<const Node>(items_).subspan(mark));
    // Runs on failure too, which returns the stack to how the enclosing array left it.
    items_.resize(mark);
    return st;
  }

  Status elements(int depth) {
    skip_ws();
    if (i_ >= t_.size()) return std::unexpected(eof("a list"));
    if (t_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      // A local node, not a slot in items_, because a nested array pushes onto the same vector and
      // could move that slot during the call.
      Node e;
      if (auto st = value(e, depth, Pos{}); !st) return st;
      items_.push_back(e);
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
    ++i_;
    const std::size_t mark = members_.size();
    auto st = entries(depth);
    if (st) {
      std::span<Member> ms = std::span<Member>(members_).subspan(mark);
      // Sorting and merging happen before the copy, so dropped members take no room in the tree's
      // member block.
      if constexpr (!Text) ms = ms.first(order_members(ms));
      b_.set_object(n, ms);
    }
    members_.resize(mark);
    return st;
  }

  Status entries(int depth) {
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
      auto key = string();
      if (!key) return std::unexpected(key.error());
      // The key is interned before the value's strings reuse the scratch buffer.
      const Member named = b_.member(*key, Node());
      Pos key_end;
      // i_ - 1 is the key's closing quote, and it has to be noted before i_ moves on to the colon.
      if constexpr (Text) key_end = pos_of(i_ - 1);
      skip_ws();
      if (i_ >= t_.size()) return std::unexpected(eof("an object"));
      if (t_[i_] != ':') return std::unexpected(err_at(i_, "expected `:`"));
      ++i_;
      Node v;
      if (auto st = value(v, depth, key_end); !st) return st;
      members_.push_back(Builder::member(named, v));
      skip_ws();
      if (i_ >= t_.size()) return std::unexpected(eof("an object"));
      if (t_[i_] == '}') {
        ++i_;
        return {};
      }
      if (t_[i_] != ',') return std::unexpected(err_at(i_, "expected `,` or `}`"));
      ++i_;
      skip_ws();
      // Without this check, {"a":1,} would be reported as a key that is not a string.
      if (i_ < t_.size() && t_[i_] == '}') return std::unexpected(err_at(i_, "trailing comma"));
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  // scanned_, line_ and line_start_ describe one point in the text and have to change together;
  // advance_to is their only writer.
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Must be declared before b_, which is built from a reference to the arena it owns.
  std::unique_ptr<Arena> arena_;
  Builder b_;
  std::string scratch_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

}  // namespace

Result<Tree> parse_text(std::string_view text) {
  return Parser<true>(text).document();
}

Result<Tree> parse_value_tree(std::string_view text) {
  return Parser<false>(text).document();
}

Result<Value> parse_value(std::string_view text) {
  auto n = parse_value_tree(text);
  if (!n) return std::unexpected(n.error());
  // to_value copies the keys and texts, so the result does not depend on the tree, which is
  // destroyed on return.
  return n->root().to_value();
}

}  // namespace halvorin::json
