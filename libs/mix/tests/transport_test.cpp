// Plug-ins hear where each block sits on the session's timeline: tempo, meter and musical position.

#include "fixture.hpp"

#include <halvorin/mix/engine.hpp>

#include <gtest/gtest.h>

namespace halvorin::mix {
namespace {

using namespace test;
using model::mixer::Insert;
using K = ChannelFormat::Kind;

// 90 bpm in 3/4, then 150 bpm from bar 3 (tick 5760, six quarter notes: four seconds at 90 bpm).
Session synced_session() {
  Session s = make_session();
  EXPECT_TRUE(s.tempo.set_tempo(0, 90.0));
  EXPECT_TRUE(s.tempo.set_meter(0, 3, 4));
  EXPECT_TRUE(s.tempo.set_tempo(5760, 150.0));
  return s;
}

dsp::Transport expected(std::int64_t position, double beats, double bar_start, std::int64_t bar, double tempo,
                        std::uint32_t numerator = 3, std::uint32_t denominator = 4) {
  return {position, beats, bar_start, bar, tempo, numerator, denominator};
}

TEST(Transport, FollowsTheSessionsTempoAndMeterMap) {
  const Session s = synced_session();
  const dsp::Transport cases[] = {
      expected(0, 0.0, 0.0, 0, 90.0),
      expected(48000, 1.5, 0.0, 0, 90.0),  // one second at 90 bpm
      expected(96000, 3.0, 3.0, 1, 90.0),  // the second bar starts on the fourth quarter
      expected(191999, 191999 * 1.5 / 48000, 3.0, 1, 90.0),
      expected(192000, 6.0, 6.0, 2, 150.0),   // bar 3 at the tempo change
      expected(240000, 8.5, 6.0, 2, 150.0),   // one second at 150 bpm later
      expected(264000, 9.75, 9.0, 3, 150.0),  // into the fourth bar
  };
  for (const auto& want : cases) {
    const auto got = transport_at(s, want.position);
    EXPECT_EQ(got.position, want.position);
    EXPECT_NEAR(got.beats, want.beats, 1e-9) << want.position;
    EXPECT_DOUBLE_EQ(got.bar_start_beats, want.bar_start_beats) << want.position;
    EXPECT_EQ(got.bar, want.bar) << want.position;
    EXPECT_DOUBLE_EQ(got.tempo, want.tempo) << want.position;
    EXPECT_EQ(got.numerator, want.numerator) << want.position;
    EXPECT_EQ(got.denominator, want.denominator) << want.position;
  }
  // A session without a tempo map of its own plays 120 bpm in 4/4.
  EXPECT_EQ(transport_at(make_session(), 48000), expected(48000, 2.0, 0.0, 0, 120.0, 4, 4));
}

TEST(Transport, RollsOnWithinABlockAndAcrossBars) {
  const dsp::Transport t = expected(0, 2.5, 0.0, 0, 90.0);
  // 48000 samples at 90 bpm are 1.5 quarter notes: past the bar line at 3.
  const auto later = t.advanced(48000, 48000.0);
  EXPECT_EQ(later, expected(48000, 4.0, 3.0, 1, 90.0));
  EXPECT_EQ(t.advanced(0, 48000.0), t);
  EXPECT_EQ(t.advanced(100, 0.0), t);  // no rate: nothing to advance by
}

class TransportRender : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_plugins();
    probe().transports.clear();
  }
};

TEST_F(TransportRender, EveryPluginHearsEachBlocksPlaceOnTheTimeline) {
  Session s = synced_session();
  const auto src = add_source(s, {ramp(64), ramp(64)});
  const auto track = add_audio_track(s, K::Stereo, src, 0, 64);
  track_mut(s, track).mixer.inserts[0] = Insert::make("clap:test.gain");
  for (const auto& t : s.tracks)
    if (t->kind == TrackKind::Master)
      track_mut(s, t->id).mixer.inserts[0] = Insert::make("clap:test.delay64");
  auto engine = MixEngine::make(48000.0f, 1024);
  std::vector<std::vector<float>> out(2, std::vector<float>(1024));
  // Consecutive blocks, then a jump past the tempo change (as a render of a later range starts).
  const std::int64_t starts[] = {0, 1024, 2048, 191488, 192512, 240000};
  for (const auto start : starts) {
    probe().transports.clear();
    engine.render(s, start, 1024, out);
    const auto want = transport_at(s, start);
    ASSERT_EQ(probe().transports.size(), 2u) << start;
    for (const auto& [id, got] : probe().transports) EXPECT_EQ(got, want) << id << " at " << start;
  }
  EXPECT_DOUBLE_EQ(transport_at(s, 191488).tempo, 90.0);
  EXPECT_DOUBLE_EQ(transport_at(s, 192512).tempo, 150.0);
}

}  // namespace
}  // namespace halvorin::mix
