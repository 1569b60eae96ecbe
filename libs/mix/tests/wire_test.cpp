// The bytes between this program and the processes it starts: what is written reads back, and an empty
// channel (a source held in memory with no frames) crosses as one.

#include "wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvorin::mix::wire {
namespace {

TEST(Wire, ChannelsOfEveryLengthReadBackAsWritten) {
  const std::vector<std::vector<float>> channels = {{}, {0.25f, -1.0f, 3.5f}, {}};
  Writer w;
  for (const auto& ch : channels) w.floats(ch.data(), ch.size());
  Reader r(w.body());
  for (const auto& ch : channels) {
    std::vector<float> got;
    got.resize(r.float_count());
    r.floats(got.data(), got.size());
    EXPECT_EQ(got, ch);
  }
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.left(), 0u);
}

}  // namespace
}  // namespace halvorin::mix::wire
