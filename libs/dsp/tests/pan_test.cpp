/*
 * Checks the functions that turn a pan position into speaker gains, from plain stereo pan laws to
 * surround, height and first-order ambisonics. Most cases compare against values worked out by
 * hand, and output buffers often start filled with a nonzero number so that a slot left unwritten
 * shows up. Angles are in degrees, 0 in front and positive to the right, and NaN coordinates are
 * fed in to check that they produce finite results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include <halvorin/dsp/pan.hpp>

namespace halvorin::dsp::pan {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The order matters, because the tests index gains by it: 2 is the centre at 0 degrees and 3 is
// the LFE, the one entry whose flag is set.
const std::vector<SpeakerPos> LAYOUT_51{{-30, 0, false}, {30, 0, false},   {0, 0, false},
                                        {0, 0, true},    {-110, 0, false}, {110, 0, false}};

float sum_of_squares(std::span<const float> g) {
  return std::accumulate(g.begin(), g.end(), 0.0f, [](float a, float b) { return a + b * b; });
}

TEST(PanLaw, CentreLevelsAndEdges) {
  struct Case {
    PanLaw law;
    float centre;
  };
  // The centre values are 10^(dB/20), so -3 dB is 0.70795 and not 1/sqrt(2) = 0.70711; the 1e-5
  // tolerance tells the two apart.
  for (auto c : {Case{PanLaw::Minus3Db, 0.70795f}, Case{PanLaw::Minus4_5Db, 0.59566f},
                 Case{PanLaw::Minus6Db, 0.50119f}, Case{PanLaw::Balance, 1.0f}}) {
    auto [l, r] = gains(0.0f, c.law);
    EXPECT_NEAR(l, c.centre, 1e-5f);
    EXPECT_NEAR(r, c.centre, 1e-5f);
    EXPECT_EQ(gains(-1.0f, c.law), std::pair(1.0f, 0.0f));
    EXPECT_EQ(gains(1.0f, c.law), std::pair(0.0f, 1.0f));
    EXPECT_EQ(gains(-5.0f, c.law), gains(-1.0f, c.law));
    EXPECT_EQ(gains(NaN, c.law), gains(0.0f, c.law));
  }
  // Balance lowers only the side panned away from, linearly: 1 - 0.5 on the left, full level on
  // the right.
  EXPECT_EQ(gains(0.5f, PanLaw::Balance), std::pair(0.5f, 1.0f));
}

TEST(PairPower, SplitsBetweenNeighbours) {
  const std::vector<SpeakerPos> pair{{-30, 0, false}, {30, 0, false}};
  Accumulator acc{};
  EXPECT_TRUE(pair_power(pair, false, 0.0f, 1.0f, acc));
  // The accumulator holds power, not amplitude: midway each speaker gets 0.5, whose root is
  // 0.70711.
  EXPECT_NEAR(std::sqrt(acc[0]), 0.70711f, 1e-5f);
  EXPECT_NEAR(std::sqrt(acc[1]), 0.70711f, 1e-5f);

  Accumulator on{};
  pair_power(pair, false, 30.0f, 1.0f, on);
  EXPECT_EQ(on[1], 1.0f);
  EXPECT_EQ(on[0], 0.0f);

  Accumulator none{};
  EXPECT_FALSE(pair_power(pair, true, 0.0f, 1.0f, none));
  EXPECT_FALSE(pair_power({}, false, 0.0f, 1.0f, none));
  const std::vector<SpeakerPos> lone{{90, 0, false}};
  // A lone speaker takes the whole power even from the opposite side, here 180 degrees away.
  EXPECT_TRUE(pair_power(lone, false, -90.0f, 0.5f, none));
  EXPECT_EQ(none[0], 0.5f);
}

TEST(PuckAzimuth, WarpsOntoTheLayout) {
  struct Case {
    float x, y, az;
  };
  // Corners snap to speakers, so the plain angles 45 and 135 become 30 and 110, while 90 and 180
  // stay where they are.
  for (auto c : {Case{1, 1, 30}, Case{1, 0, 90}, Case{1, -1, 110}, Case{0, -1, 180}, Case{-1, 1, -30},
                 Case{0, 0, 0}, Case{-1, -1, -110}})
    EXPECT_NEAR(puck_azimuth(LAYOUT_51, c.x, c.y), c.az, 1e-4f) << c.x << "," << c.y;
  EXPECT_NEAR(puck_azimuth({}, 1, 1), 45.0f, 1e-4f);
  EXPECT_NEAR(puck_azimuth({}, 1, -1), 135.0f, 1e-4f);
  EXPECT_EQ(puck_azimuth(LAYOUT_51, NaN, NaN), 0.0f);  // NaN y counts as front
}

TEST(SurroundGains, FrontCentreAndCentrePercentage) {
  std::vector<float> g(6, 9.0f);
  surround_gains(LAYOUT_51, {0, 1, 0, 0, 1}, g);
  EXPECT_EQ(g, (std::vector<float>{0, 0, 1, 0, 0, 0}));
  // With the last field at 0 the centre speaker is unused and the front pair shares the power, 0.5
  // each.
  surround_gains(LAYOUT_51, {0, 1, 0, 0, 0}, g);
  EXPECT_NEAR(g[0], 0.70711f, 1e-5f);
  EXPECT_NEAR(g[1], 0.70711f, 1e-5f);
  EXPECT_EQ(g[2], 0.0f);
  EXPECT_EQ(g[3], 0.0f);

  std::vector<float> longer(8, 9.0f);
  surround_gains(LAYOUT_51, {0.3f, -0.4f, 0, 0.2f, 0.5f}, longer);
  EXPECT_EQ(longer[3], 0.0f);  // the LFE never
  EXPECT_EQ(longer[6], 0.0f);  // past the layout: zeroed
  EXPECT_NEAR(sum_of_squares(longer), 1.0f, 1e-5f);
}

TEST(SurroundGains, CentreOfThePuckSpreadsEverywhere) {
  std::vector<float> g(6);
  surround_gains(LAYOUT_51, {0, 0, 0, 0, 1}, g);
  EXPECT_NEAR(sum_of_squares(g), 1.0f, 1e-5f);
  for (std::size_t i : {0, 1, 2, 4, 5}) EXPECT_GT(g[i], 0.1f) << i;
  EXPECT_EQ(g[3], 0.0f);
}

TEST(SurroundGains, HeightLayer) {
  std::vector<SpeakerPos> with_height = LAYOUT_51;
  with_height.push_back({-45, 45, false});
  with_height.push_back({45, 45, false});
  std::vector<float> g(8);
  // The source is straight ahead at full height, midway between the two added speakers at indices
  // 6 and 7, so they split the power and the ear-level centre falls silent.
  surround_gains(with_height, {0, 1, 1, 0, 1}, g);
  EXPECT_NEAR(g[6], 0.70711f, 1e-5f);
  EXPECT_NEAR(g[7], 0.70711f, 1e-5f);
  EXPECT_NEAR(g[2], 0.0f, 1e-5f);

  std::vector<float> flat(6);
  surround_gains(LAYOUT_51, {0, 1, 1, 0, 1}, flat);  // no height speakers: z ignored
  EXPECT_EQ(flat[2], 1.0f);
}

TEST(DirectionGains, HeightFallsBackToTheEarLayerAtHalfPower) {
  std::vector<float> g(6, 7.0f);
  direction_gains(LAYOUT_51, 0.0f, 45.0f, g);
  EXPECT_NEAR(sum_of_squares(g), 0.5f, 1e-6f);
  EXPECT_NEAR(g[2], std::sqrt(0.5f), 1e-6f);

  std::vector<float> longer(18, 7.0f);
  direction_gains(LAYOUT_51, 15.0f, 0.0f, longer);
  // A total of 1 also proves that slots 6 to 15 were overwritten, since one leftover 7 would add
  // 49.
  EXPECT_NEAR(sum_of_squares(std::span(longer).first(16)), 1.0f, 1e-5f);
  EXPECT_EQ(longer[16], 7.0f);  // beyond 16: left alone
}

TEST(Ambisonics, EncodeAndDecode) {
  std::vector<float> out(6, 5.0f);
  ambisonic_encode(90.0f, 0.0f, 0.0f, out);
  EXPECT_EQ(out[0], 1.0f);
  // The second coefficient is positive to the left, so a source at 90 degrees right gives -1.
  EXPECT_NEAR(out[1], -1.0f, 1e-6f);
  EXPECT_NEAR(out[2], 0.0f, 1e-6f);
  EXPECT_NEAR(out[3], 0.0f, 1e-6f);
  EXPECT_EQ(out[4], 0.0f);
  std::vector<float> two(2);
  ambisonic_encode(NaN, 0, 1, two);
  EXPECT_EQ(two, (std::vector<float>{1.0f, 0.0f}));

  const auto d = ambisonic_decode(0, 90, 0);
  EXPECT_EQ(d[0], 1.0f);
  // Decoding weights a first-order component by 3, where encoding gives it at most 1.
  EXPECT_NEAR(d[2], 3.0f, 1e-6f);
  EXPECT_NEAR(d[3], 0.0f, 1e-6f);
}

TEST(Wrap, IntoHalfOpenRange) {
  EXPECT_EQ(wrap(180.0f), 180.0f);
  // The range is (-180, 180], so -180 maps to its upper end; 190 - 360 = -170 and -370 + 360 =
  // -10.
  EXPECT_EQ(wrap(-180.0f), 180.0f);
  EXPECT_EQ(wrap(190.0f), -170.0f);
  EXPECT_EQ(wrap(-370.0f), -10.0f);
  EXPECT_EQ(wrap(NaN), 0.0f);
}

}  // namespace
}  // namespace halvorin::dsp::pan
