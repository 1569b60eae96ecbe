/*
 * Turns one sequence of begin, key, value and end calls into JSON, either as indented text
 * (TextOut) or as a Value tree (ValueOut). Both keep a stack of open containers, so begins and
 * ends must pair and a value inside an object needs a key call before it. TextOut can also hand
 * its text to a sink in parts, with flush giving out the rest.
 */
#include <halvorin/json/out.hpp>

#include <cmath>

namespace halvorin::json {

// ---- TextOut ---------------------------------------------------------------------------------------

void TextOut::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// After a key the comma and indent are already written, so this only clears the flag and the value
// stays on the key's line.
void TextOut::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline_indent();
}

void TextOut::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true});
}

void TextOut::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline_indent();
  quote_into(out_, k);
  out_ += ": ";
  after_key_ = true;
}

void TextOut::end_object() {
  const bool empty = stack_.back().empty;
  // Popping comes first so that the brace lines up with the line that opened the object; an object
  // without members stays {}.
  stack_.pop_back();
  if (!empty) newline_indent();
  out_.push_back('}');
  pass_on();
}

void TextOut::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false});
}

void TextOut::end_array() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline_indent();
  out_.push_back(']');
  pass_on();
}

void TextOut::pass_to(std::function<void(std::string_view)> sink, std::size_t every) {
  sink_ = std::move(sink);
  every_ = every;
  out_.reserve(every + (every >> 2));
}

void TextOut::flush() {
  if (!sink_ || out_.empty()) return;
  // The sink gets a view of out_, which is cleared right after, so it must copy what it keeps.
  sink_(out_);
  out_.clear();
}

void TextOut::null() {
  before_value();
  out_ += "null";
}

void TextOut::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextOut::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void TextOut::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void TextOut::f64(double v) {
  before_value();
  out_ += format_f64(v);
}

void TextOut::f32(float v) {
  before_value();
  out_ += format_f32(v);
}

void TextOut::string(std::string_view s) {
  before_value();
  quote_into(out_, s);
}

// Walks containers through the writer's own calls instead of dump, so nested text gets the current
// indent and can be handed on at inner ends.
void TextOut::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default:
      before_value();
      out_ += dump(v);
  }
}

// ---- ValueOut --------------------------------------------------------------------------------------

Value* ValueOut::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value& top = *stack_.back();
  if (top.is_object()) {
    Value& slot = top[keys_.back()];
    keys_.pop_back();
    slot = std::move(v);
    return &slot;
  }
  top.push_back(std::move(v));
  return &top.back();
}

void ValueOut::begin_object() { stack_.push_back(put(Value::object())); }
void ValueOut::key(std::string_view k) { keys_.emplace_back(k); }
void ValueOut::end_object() { stack_.pop_back(); }
void ValueOut::begin_array() { stack_.push_back(put(Value::array())); }
void ValueOut::end_array() { stack_.pop_back(); }
void ValueOut::null() { put(Value(nullptr)); }
void ValueOut::boolean(bool b) { put(Value(b)); }
void ValueOut::u64(std::uint64_t v) { put(Value(v)); }
void ValueOut::i64(std::int64_t v) {
  // Non-negative numbers are unsigned in a value, as a parser would give them.
  if (v >= 0)
    put(Value(static_cast<std::uint64_t>(v)));
  else
    put(Value(v));
}
void ValueOut::f64(double v) { put(std::isfinite(v) ? Value(v) : Value(nullptr)); }
void ValueOut::f32(float v) { put(std::isfinite(v) ? Value(static_cast<double>(v)) : Value(nullptr)); }
void ValueOut::string(std::string_view s) { put(Value(std::string(s))); }
void ValueOut::value(const Value& v) { put(v); }

}  // namespace halvorin::json
