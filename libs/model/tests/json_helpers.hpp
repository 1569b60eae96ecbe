#pragma once
// Reading records from JSON written inline in the tests: through a parsed value (no positions, last of
// repeated keys) or straight from text (positions, repeated keys refused).

#include <halvorin/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvorin::model::testing {

template <class T>
json::Result<T> from_json_value(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) ADD_FAILURE() << "test JSON does not parse: " << text;
  if (!v) return std::unexpected(v.error());
  return json::from_value<T>(*v);
}

// The message of a failed read from a value; "ok" when it succeeded.
template <class T>
std::string value_error(std::string_view text) {
  auto r = from_json_value<T>(text);
  return r ? std::string("ok") : r.error().text();
}

// The message of a failed read from text, without its position; "ok" when it succeeded.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

template <class T>
T read_ok(std::string_view text) {
  auto r = from_json_value<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : T{};
}

}  // namespace halvorin::model::testing
