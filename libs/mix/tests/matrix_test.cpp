/*
 * Pins channel routing, stereo fold-down, strip metering and pan lookup to values worked out by
 * hand. A matrix is indexed by source channel first and destination second, so a row tells where
 * one source goes. build_matrix picks the gains from the two layouts and the pan, and apply_matrix
 * then mixes buffers through them. Each test builds its own inputs and shares no state with the
 * others. Most gains are compared exactly, so a change in rounding can fail them.
 */
#include <halvorin/dsp/pan.hpp>
#include <halvorin/mix/matrix.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin::mix {
namespace {

using model::mixer::ChannelFormat;
using K = ChannelFormat::Kind;

// Adds the gains from the first column on. Negative gains would cancel positive ones, so the sum
// alone does not prove that a row has no other entries.
float row_sum(const ChannelMatrix& m, std::size_t s) {
  float sum = 0.0f;
  for (float v : m[s]) sum += v;
  return sum;
}

// A single output has no sides, so it takes the mean of the left and right gains: about 0.707 each
// at centre under law 0. Law 3 leaves the centre at unity.
TEST(Matrix, MonoIntoOneChannelAveragesThePanLaw) {
  const PanSpec centre{{0.0f, 0.0f}, nullptr};
  const auto law0 = build_matrix(K::Mono, 1, K::Mono, 1, centre, 0);
  const auto [l, r] = dsp::pan::gains(0.0f, dsp::pan::PanLaw::Minus3Db);
  EXPECT_EQ(law0[0][0], (l + r) * 0.5f);
  EXPECT_NEAR(law0[0][0], 0.708f, 1e-3f);
  EXPECT_EQ(build_matrix(K::Mono, 1, K::Mono, 1, centre, 3)[0][0], 1.0f);
}

TEST(Matrix, StereoSourcesFollowTheBalanceRule) {
  const auto wide = build_matrix(K::Stereo, 2, K::Stereo, 2, PanSpec{{-1.0f, 1.0f}, nullptr}, 0);
  EXPECT_EQ(wide, identity_matrix(2));
  // Channel 1 has a NaN pan and must give the same row as channel 0 at centre. Balance leaves both
  // sides at 1.0 there, without the 3 dB drop of a panned mono source.
  const auto centred = build_matrix(K::Stereo, 2, K::Stereo, 2, PanSpec{{0.0f, std::nanf("")}, nullptr}, 0);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(centred[s][0], 1.0f);
    EXPECT_EQ(centred[s][1], 1.0f);
  }
}

TEST(Matrix, SameSurroundLayoutIsTheIdentityWhateverThePan) {
  // Both pans are set off centre, so using either one would disturb the identity.
  model::mixer::SurroundPan sp;
  sp.x = 0.7f;
  const auto m = build_matrix(K::Surround51, 6, K::Surround51, 6, PanSpec{{0.3f, 0.1f}, &sp}, 0);
  EXPECT_EQ(m, identity_matrix(6));
}

TEST(Matrix, FiveOneIntoSevenOneKeepsSharedRolesAndPansTheRest) {
  const auto m = build_matrix(K::Surround51, 6, K::Surround71, 8, PanSpec{}, 0);
  for (std::size_t s = 0; s < 4; ++s) {  // L R C LFE land on the same roles
    EXPECT_EQ(m[s][s], 1.0f) << s;
    EXPECT_EQ(row_sum(m, s), 1.0f) << s;
  }
  // Only the rule is fixed here, not the gains: each surround must reach some speaker, and column
  // 3, the LFE, must stay silent.
  for (std::size_t s = 4; s < 6; ++s) {  // Ls Rs have no match in 7.1
    int fed = 0;
    for (std::size_t d = 0; d < 8; ++d) fed += m[s][d] > 0.0f ? 1 : 0;
    EXPECT_GE(fed, 1) << s;
    EXPECT_EQ(m[s][3], 0.0f) << "nothing into the LFE";
  }
}

TEST(Matrix, MonoIntoFiveOne) {
  const auto plain = build_matrix(K::Mono, 1, K::Surround51, 6, PanSpec{}, 0);
  const auto [l, r] = dsp::pan::gains(0.0f, dsp::pan::PanLaw::Minus3Db);
  EXPECT_EQ(plain[0][0], l);
  EXPECT_EQ(plain[0][1], r);
  // Exact equality works because L and R are the first two columns, so row_sum adds them in this
  // same order.
  EXPECT_EQ(row_sum(plain, 0), l + r) << "only L and R, no centre";

  model::mixer::SurroundPan sp;  // front centre, no LFE send by default
  const auto panned = build_matrix(K::Mono, 1, K::Surround51, 6, PanSpec{{}, &sp}, 0);
  EXPECT_EQ(panned[0][3], 0.0f);
  EXPECT_GT(row_sum(panned, 0), 0.0f);
  sp.lfe_db = 0.0f;
  EXPECT_EQ(build_matrix(K::Mono, 1, K::Surround51, 6, PanSpec{{}, &sp}, 0)[0][3], 1.0f);
  // The LFE send is shared among the sources: at 0 dB mono feeds it at 1.0, while two channels
  // feed it at 0.5 each.
  const auto stereo = build_matrix(K::Stereo, 2, K::Surround51, 6, PanSpec{{-1, 1}, &sp}, 0);
  EXPECT_EQ(stereo[0][3], 0.5f);
  EXPECT_EQ(stereo[1][3], 0.5f);
}

TEST(Matrix, AmbisonicsDecodesAndTruncates) {
  // Rows run W, Y, Z, X. Y points left, hence its negative gain into the right channel, and the
  // height Z adds nothing to stereo.
  const auto foa = build_matrix(ChannelFormat::ambisonics(1), 4, K::Stereo, 2, PanSpec{}, 0);
  EXPECT_EQ(foa[0][0], 0.5f);
  EXPECT_EQ(foa[1][1], -0.75f);
  EXPECT_EQ(foa[2][0], 0.0f);
  EXPECT_EQ(foa[3][1], 1.299038f);
  // Lower orders are the first channels of higher ones, so going from 16 to 4 keeps rows 0 to 3
  // and leaves the rest zero.
  const auto third =
      build_matrix(ChannelFormat::ambisonics(3), 16, ChannelFormat::ambisonics(1), 4, PanSpec{}, 0);
  EXPECT_EQ(third, identity_matrix(4));
  // A mono source at centre pan encodes straight ahead: W = 1, X = 1.
  const auto enc = build_matrix(K::Mono, 1, ChannelFormat::ambisonics(1), 4, PanSpec{}, 0);
  EXPECT_EQ(enc[0][0], 1.0f);
  EXPECT_NEAR(enc[0][1], 0.0f, 1e-7f);
  EXPECT_EQ(enc[0][3], 1.0f);
}

TEST(Matrix, IdentityAndApply) {
  // Sizes above 16 are capped at 16.
  EXPECT_EQ(identity_matrix(40), identity_matrix(16));
  std::vector<std::vector<float>> src{{1.0f, 2.0f}, {10.0f}};
  std::vector<std::vector<float>> dst{{0.5f, 0.5f, 0.5f}, {7.0f, 7.0f}};
  ChannelMatrix m{};
  m[0][0] = 1.0f;
  m[1][0] = 0.5f;
  // Adds to what dst already holds: 0.5 + 2 * (1 * 1 + 0.5 * 10) = 12.5, then 0.5 + 2 * (1 * 2) =
  // 4.5.
  apply_matrix(src, 3, dst, m, 2.0f);
  EXPECT_EQ(dst[0], (std::vector<float>{12.5f, 4.5f, 0.5f}));  // the short source reads 0 past its end
  EXPECT_EQ(dst[1], (std::vector<float>{7.0f, 7.0f})) << "a column without terms is untouched";
}

TEST(FoldDown, RolesCountMismatchAndPassThrough) {
  std::vector<std::vector<float>> six(6, std::vector<float>{1.0f});
  // Six channels do not fill a 7.1 layout, and the result stays well below the 2.414 that the 5.1
  // roles give for the same input.
  const auto mismatch = fold_down_stereo(K::Surround71, six);
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[0][0], 0.70710677f);
  EXPECT_EQ(mismatch[1][0], 0.70710677f);

  const auto fold = fold_down_stereo(K::Surround51, six);
  EXPECT_EQ(fold[0][0], 1.0f + 0.70710677f + 0.70710677f);  // L, C, Ls; LFE dropped

  // Two channels come back as they are, whatever the layout says, and their unequal lengths are
  // not padded.
  std::vector<std::vector<float>> two{{1.0f, 2.0f}, {3.0f}};
  EXPECT_EQ(fold_down_stereo(K::Surround51, two), two);
}

TEST(StripMeter, SkipsNonFiniteAndShortBuffers) {
  StripMeter m;
  const float inf = std::numeric_limits<float>::infinity();
  // The second channel holds one sample where three are asked for, so it reads 0 as a whole; its
  // 1.0 is not counted.
  m.measure(std::vector<std::vector<float>>{{inf, -0.5f, 0.25f}, {1.0f}}, 3, -2.0f);
  EXPECT_EQ(m.peaks, (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(m.left, 0.5f);
  EXPECT_EQ(m.right, 0.0f);
  EXPECT_EQ(m.gain_reduction_db, -2.0f);
  m.measure(std::vector<std::vector<float>>{{-0.75f}}, 1, 0.0f);
  EXPECT_EQ(m.right, 0.75f) << "one channel is both sides";

  // Long buffers: the largest finite magnitude wherever it and the non-finite samples sit.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The peak is tried at both ends and in between, never on a non-finite sample. With 37 samples,
  // index 36 is left over by any loop that takes 4, 8 or 16 at a time.
  for (std::size_t at : {0u, 3u, 21u, 36u}) {
    std::vector<float> ch(37, 0.125f);
    ch[5] = inf;
    ch[14] = nan;
    ch[30] = -inf;
    ch[at] = -0.875f;
    m.measure(std::vector<std::vector<float>>{ch, std::vector<float>(37, nan)}, 37, 0.0f);
    EXPECT_EQ(m.peaks, (std::vector<float>{0.875f, 0.0f})) << at;
  }
}

TEST(PanAt, StaticAutomatedAndRepeatedPoints) {
  auto t = model::track::Track::make(model::TrackId{1}, "A", model::track::TrackKind::Audio, K::Stereo, {});
  t.mixer.pan = {-0.5f};
  EXPECT_EQ(pan_at(t, 0, 0), -0.5f);
  EXPECT_EQ(pan_at(t, 1, 0), 1.0f) << "missing entry of channel 1";
  auto& lane = t.lane_mut(model::automation::AutoParam::pan(0));
  // Values hold before the first point and after the last, and run straight between them: 250 lies
  // halfway from 1.0 to 0.5, giving 0.75.
  lane.points = {{100, -1.0f}, {200, 0.0f}, {200, 1.0f}, {300, 0.5f}};
  EXPECT_EQ(pan_at(t, 0, 50), -1.0f);
  EXPECT_EQ(pan_at(t, 0, 150), -0.5f);
  EXPECT_EQ(pan_at(t, 0, 200), 1.0f) << "the last of several points at one position";
  EXPECT_EQ(pan_at(t, 0, 250), 0.75f);
  EXPECT_EQ(pan_at(t, 0, 999), 0.5f);
  t.mixer.automation_mode = model::automation::AutomationMode::Off;
  EXPECT_EQ(pan_at(t, 0, 150), -0.5f);
}

}  // namespace
}  // namespace halvorin::mix
