/*
 * Checks the peak pyramid built from float samples: how many (min, max) pairs each level holds,
 * and which values survive. The size tests reduce a pyramid to its level lengths; the value test
 * plants NaN, infinity and extremes in chosen buckets and follows them upward.
 */
#include <halvorin/audio_io/peaks.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace halvorin::audio_io {
namespace {

std::vector<std::size_t> sizes(const peaks::Peaks& p) {
  std::vector<std::size_t> s;
  for (const auto& l : p.levels) s.push_back(l.size());
  return s;
}

TEST(Peaks, PyramidSizes) {
  // Level 0 has one pair per 32 samples, and each further level merges four, rounding up: 48000 /
  // 32 = 1500, then 375, then 93.75 becomes 94.
  EXPECT_EQ(sizes(peaks::Peaks::build(std::vector<float>(48000))),
            (std::vector<std::size_t>{1500, 375, 94, 24, 6, 2, 1}));
  EXPECT_EQ(sizes(peaks::Peaks::build(std::vector<float>(32))), (std::vector<std::size_t>{1}));
  EXPECT_EQ(sizes(peaks::Peaks::build(std::vector<float>(1))), (std::vector<std::size_t>{1}));
  // The 33rd sample opens a second bucket, so another level is needed to reach one pair.
  EXPECT_EQ(sizes(peaks::Peaks::build(std::vector<float>(33))), (std::vector<std::size_t>{2, 1}));
  auto empty = peaks::Peaks::build({});
  EXPECT_TRUE(empty.levels.empty());
  EXPECT_EQ(empty.sample_count, 0u);
  EXPECT_EQ(peaks::Peaks::build(std::vector<float>(48000)).sample_count, 48000u);
}

TEST(Peaks, MinimaMaximaNanAndInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> s(32 * 5, 0.1f);
  for (int i = 0; i < 32; ++i) s[i] = nan;  // bucket 0: all NaN
  s[40] = -0.5f;                            // bucket 1
  s[41] = nan;
  s[70] = inf;    // bucket 2
  s[159] = 0.7f;  // bucket 4
  auto p = peaks::Peaks::build(s);
  ASSERT_EQ(sizes(p), (std::vector<std::size_t>{5, 2, 1}));
  using P = std::pair<float, float>;
  EXPECT_EQ(p.levels[0][0], (P{0.0f, 0.0f}));
  EXPECT_EQ(p.levels[0][1], (P{-0.5f, 0.1f}));
  EXPECT_EQ(p.levels[0][2], (P{0.1f, inf}));
  // The NaN bucket's (0, 0) takes part above.
  EXPECT_EQ(p.levels[1][0], (P{-0.5f, inf}));
  // Covers bucket 4 alone, so the short group adds no zero to the minimum.
  EXPECT_EQ(p.levels[1][1], (P{0.1f, 0.7f}));
  EXPECT_EQ(p.levels[2][0], (P{-0.5f, inf}));
}

}  // namespace
}  // namespace halvorin::audio_io
