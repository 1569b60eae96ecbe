#pragma once
// Helpers of the track command tests.

#include "test_support.hpp"

#include <halvorin/engine/engine.hpp>

#include <gtest/gtest.h>

// Their own namespace, so helpers of the same name in other families' tests never meet these.
namespace halvorin::engine::testing::track_cmd {

inline json::Value run(Engine& e, std::string_view id, const json::Value& params = json::Value::object()) {
  auto r = e.execute(id, params);
  EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error().text());
  return r ? *r : json::Value();
}

// Runs a command that must fail and leave the session as it was; returns the error text.
inline std::string fail(Engine& e, std::string_view id, const json::Value& params) {
  const auto before = e.snapshot();
  auto r = e.execute(id, params);
  EXPECT_FALSE(r.has_value()) << id << " " << params.dump();
  EXPECT_EQ(*e.snapshot(), *before) << "a failed command must leave the session as it was";
  return r ? std::string() : r.error().text();
}

inline const model::track::Track& track(const Engine& e, std::uint64_t id) {
  return *e.session().track(TrackId{id});
}
inline const model::track::Track& track(const Engine& e, TrackId id) {
  return *e.session().track(id);
}

inline std::vector<std::string> names(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& t : e.session().tracks) out.push_back(t->name);
  return out;
}

}  // namespace halvorin::engine::testing::track_cmd
