// Trim automation and folding trim and VCA levels into volume automation.

#include "cmd/track/track_test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::automation::AutoParam;

// Flattens a lane into (sample, value) pairs so a whole curve compares in one go. A missing lane
// and a lane without points both give an empty list, so the tests ask lane() itself when absence
// matters.
std::vector<std::pair<std::int64_t, float>> points(const model::track::Track& t, const AutoParam& p) {
  std::vector<std::pair<std::int64_t, float>> out;
  if (const auto* l = t.lane(p))
    for (const auto& pt : l->points) out.emplace_back(pt.at, pt.value);
  return out;
}

TEST(TrackTrim, WriteAndCoalesce) {
  Session s;
  const auto a = add_track(s, "A");
  s.track_mut(a)->mixer.volume_db = -6.0f;
  Engine e(s);
  const auto id = a.get();
  // The requested 40 dB is held to 24, and the reply carries the value written, not the one asked
  // for.
  EXPECT_EQ(
      run(e, "track.trim_automation_write", {{"track", id}, {"start", 48000}, {"end", 96000}, {"db", 40}}),
      (Value{{"db", 24.0}}));
  const auto trim = AutoParam::plugin(255, "trim");
  // Zero points sit one sample outside either end, at 47999 and 96001, so the 24 dB applies to the
  // range alone and does not ramp in from further away.
  EXPECT_EQ(points(track(e, a), trim), (std::vector<std::pair<std::int64_t, float>>{
                                           {47999, 0.f}, {48000, 24.f}, {96000, 24.f}, {96001, 0.f}}));
  EXPECT_EQ(run(e, "track.trim_automation_write", {{"track", id}, {"start", 0}, {"end", 10}, {"db", -200}}),
            (Value{{"db", -144.0}}));
  EXPECT_EQ(fail(e, "track.trim_automation_write", {{"track", id}, {"start", 5}, {"end", 5}, {"db", 1}}),
            "bad parameters for `track.trim_automation_write`: the selection is empty");
  // A number in quotes counts as missing; it is not parsed.
  EXPECT_EQ(fail(e, "track.trim_automation_write", {{"track", id}, {"start", 0}, {"end", 5}, {"db", "1"}}),
            "bad parameters for `track.trim_automation_write`: `db` required");

  Session t;
  const auto b = add_track(t, "B");
  const auto c = add_track(t, "C");
  t.track_mut(b)->mixer.volume_db = -6.0f;
  auto& lane = t.track_mut(b)->lane_mut(trim);
  lane.set_point(0, 2.0f);
  lane.set_point(48000, -4.0f);
  t.track_mut(c)->lane_mut(trim);
  Engine f(t);
  // C has a trim lane without points, so it adds nothing to the count of 1, yet its lane is
  // removed as well.
  EXPECT_EQ(run(f, "track.coalesce_trim", {{"tracks", {b.get(), c.get()}}}), (Value{{"tracks", 1}}));
  // B has no volume lane, so its fader of -6 is the base for the trim points: -6 + 2 = -4 and -6 -
  // 4 = -10.
  EXPECT_EQ(points(track(f, b), AutoParam::volume()),
            (std::vector<std::pair<std::int64_t, float>>{{0, -4.f}, {48000, -10.f}}));
  EXPECT_EQ(track(f, b).mixer.volume_db, -6.0f);
  EXPECT_FALSE(track(f, b).lane(trim));
  EXPECT_FALSE(track(f, c).lane(trim));
}

TEST(TrackVca, CoalescesIntoMembers) {
  Session s;
  const auto v = s.add_track(TrackKind::Vca, ChannelFormat::Kind::Mono, "V");
  const auto plain = add_track(s, "Plain");
  const auto low = add_track(s, "Low");
  const auto other = add_track(s, "Other");
  s.track_mut(v)->mixer.volume_db = -10.0f;
  s.track_mut(plain)->mixer.vca = v;
  s.track_mut(low)->mixer.vca = v;
  s.track_mut(low)->mixer.volume_db = -140.0f;
  Engine e(s);
  EXPECT_EQ(fail(e, "track.coalesce_vca", {{"track", other.get()}}),
            "bad parameters for `track.coalesce_vca`: select a VCA master");
  // Without a track parameter the master is found by the command, and the reply names the members
  // it changed; Other follows no master and is left out.
  EXPECT_EQ(run(e, "track.coalesce_vca"),
            (Value{{"coalesced", {{{"members", {plain.get(), low.get()}}, {"vca", v.get()}}}}}));
  EXPECT_EQ(track(e, plain).mixer.volume_db, -10.0f);
  // -140 and -10 add up to -150, which is held at the floor of -144.
  EXPECT_EQ(track(e, low).mixer.volume_db, -144.0f);
  // The master goes back to 0, otherwise its -10 would count twice for the members.
  EXPECT_EQ(track(e, v).mixer.volume_db, 0.0f);

  Session t;
  const auto w = t.add_track(TrackKind::Vca, ChannelFormat::Kind::Mono, "W");
  const auto m = add_track(t, "M");
  t.track_mut(m)->mixer.vca = w;
  t.track_mut(w)->lane_mut(AutoParam::volume()).set_point(0, -2.0f);
  t.track_mut(w)->lane_mut(AutoParam::volume()).set_point(48000, -6.0f);
  t.track_mut(m)->lane_mut(AutoParam::volume()).set_point(24000, -1.0f);
  Engine f(t);
  run(f, "track.coalesce_vca", {{"track", w.get()}});
  // The result has a point wherever master or member had one. At 24000 the master is halfway from
  // -2 to -6, so -4 plus the member's -1 gives -5; at the ends the member's single point holds at
  // -1.
  EXPECT_EQ(points(track(f, m), AutoParam::volume()),
            (std::vector<std::pair<std::int64_t, float>>{{0, -3.f}, {24000, -5.f}, {48000, -7.f}}));
  EXPECT_FALSE(track(f, w).lane(AutoParam::volume()));
}

}  // namespace
}  // namespace halvorin::engine
