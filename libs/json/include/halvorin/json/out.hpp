#pragma once
// Writing records. A record writes itself once, field by field in declaration order, to an `Out`; the
// same code then gives both forms:
//  - `TextOut`: pretty text in declaration order (documents written as files), 32-bit floats in their own
//    shortest form;
//  - `ValueOut`: an in-memory `Value` (command results, inspection), keys in byte order, 32-bit floats
//    widened exactly.

#include <halvorin/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::json {

class Out {
 public:
  virtual ~Out() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(std::uint64_t v) = 0;
  virtual void i64(std::int64_t v) = 0;
  virtual void f64(double v) = 0;  // non-finite: null
  virtual void f32(float v) = 0;   // non-finite: null
  virtual void string(std::string_view s) = 0;
  // An already built value, written in its own (sorted) key order.
  virtual void value(const Value& v) = 0;

  // key then the value through its codec.
  template <class T>
  void field(std::string_view k, const T& v);
};

class TextOut final : public Out {
 public:
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void f32(float v) override;
  void string(std::string_view s) override;
  void value(const Value& v) override;

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Hands the text on to `sink` a part at a time, whenever what is held reaches `every` bytes, rather than
  // holding all of it: a document of tens of megabytes goes to its file as it is made. `flush` hands on
  // the rest.
  void pass_to(std::function<void(std::string_view)> sink, std::size_t every = std::size_t{1} << 20);
  void flush();

 private:
  struct Level {
    bool object;
    bool empty = true;
  };
  void before_value();
  void newline_indent();
  void pass_on() {
    if (sink_ && out_.size() >= every_) flush();
  }
  std::string out_;
  std::function<void(std::string_view)> sink_;
  std::size_t every_ = 0;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

class ValueOut final : public Out {
 public:
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t v) override;
  void i64(std::int64_t v) override;
  void f64(double v) override;
  void f32(float v) override;
  void string(std::string_view s) override;
  void value(const Value& v) override;

  Value take() { return std::move(root_); }

 private:
  Value* put(Value v);
  Value root_;
  std::vector<Value*> stack_;  // open containers; their parents are not touched while they are open
  std::vector<std::string> keys_;
};

}  // namespace halvorin::json
