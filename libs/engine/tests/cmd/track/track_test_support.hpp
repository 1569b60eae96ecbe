#pragma once
// Helpers of the track command tests.

#include "test_support.hpp"

#include <halvorin/engine/engine.hpp>

#include <gtest/gtest.h>

// Their own namespace, so helpers of the same name in other families' tests never meet these.
namespace halvorin::engine::testing::track_cmd {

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
