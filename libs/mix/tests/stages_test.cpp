// Latency through chains of Aux tracks: whatever the number of bus stages between a source and the master,
// and whether a stage reaches the next through its output or a send, every path arrives on the sample,
// the lanes of every stage meet the audio they were drawn against, and the render cuts as much as it
// reports.

#include "fixture.hpp"

#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/render.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvorin::mix {
namespace {

using namespace test;
using model::automation::AutoParam;
using model::mixer::Insert;
using model::mixer::Route;
using model::mixer::SendSlot;
using K = ChannelFormat::Kind;

constexpr std::int64_t kFrames = 6000;
constexpr std::size_t kImpulse = 1000;

// How one stage of a chain reaches the next.
enum class Link { Output, PostSend, PreSend };

// White noise at 0.25 peak over the first 4800 samples, an impulse of 1 at 1000.
std::vector<float> material(std::uint32_t seed) {
  std::vector<float> v(static_cast<std::size_t>(kFrames), 0.0f);
  for (std::size_t i = 0; i < 4800; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.5f;
  }
  v[kImpulse] = 1.0f;
  return v;
}

SendSlot send_to(model::BusId bus, float db, bool pre_fader) {
  SendSlot send;
  send.target = Route::bus(bus);
  send.level_db = db;
  send.pre_fader = pre_fader;
  return send;
}

// A track whose send feeds the first of a row of Aux tracks, each reaching the next through `link`, the
// last playing to the Master. Stage k holds the compressor at ratio 1 with a look-ahead of `ms[k]` (which
// only delays; bypassed for 0) and a gain after it. The track plays to the Master too when `direct`, and
// with `into_last` sends into the last stage's bus as well. With `lanes` the track plays white noise and
// every stage's gain, fader and send link has a one-sample step in its lane; without, an impulse alone.
struct Chain {
  Session s = make_session();
  TrackId track;
  std::vector<TrackId> auxes;
  std::vector<model::BusId> busses;  // busses[k] feeds auxes[k]

  Chain(const std::vector<float>& ms, Link link, bool direct, bool into_last, bool lanes) {
    std::vector<float> left(static_cast<std::size_t>(kFrames), 0.0f);
    left[kImpulse] = 1.0f;
    std::vector<float> right = left;
    if (lanes) left = material(7), right = material(8);
    track = add_audio_track(s, K::Stereo, add_source(s, {left, right}), 0, kFrames);
    for (std::size_t k = 0; k < ms.size(); ++k) {
      const auto shift = static_cast<std::int64_t>(k);
      busses.push_back(s.add_bus(std::string(1, static_cast<char>('P' + k)), K::Stereo));
      auxes.push_back(s.add_track(TrackKind::Aux, K::Stereo));
      auto& t = track_mut(s, auxes[k]);
      t.mixer.input = Route::bus(busses[k]);
      auto& comp = t.mixer.inserts[0];
      comp = Insert::make("compressor");
      comp->params = {{"ratio", 1.0f}, {"lookahead", ms[k]}};
      comp->bypass = ms[k] == 0.0f;
      t.mixer.inserts[1] = Insert::make("gain");
      if (!lanes) continue;
      auto& gain = t.lane_mut(AutoParam::plugin(1, "gain"));
      gain.set_point(3000 + 37 * shift, -3.0f);
      gain.set_point(3001 + 37 * shift, 2.0f);
      auto& volume = t.lane_mut(AutoParam::volume());
      volume.set_point(2000 + 53 * shift, 0.0f);
      volume.set_point(2001 + 53 * shift, -9.0f);
    }
    for (std::size_t k = 0; k + 1 < ms.size(); ++k) {
      auto& t = track_mut(s, auxes[k]);
      if (link == Link::Output) {
        t.mixer.output = Route::bus(busses[k + 1]);
        continue;
      }
      t.mixer.output = Route::none();
      t.mixer.sends[0] = send_to(busses[k + 1], -2.0f, link == Link::PreSend);
      if (!lanes) continue;
      auto& level = t.lane_mut(AutoParam::send_level(0));
      level.set_point(2500 + 11 * static_cast<std::int64_t>(k), -2.0f);
      level.set_point(2501 + 11 * static_cast<std::int64_t>(k), -14.0f);
    }
    auto& t = track_mut(s, track);
    t.mixer.output = direct ? Route::main() : Route::none();
    t.mixer.sends[0] = send_to(busses[0], -6.0f, false);
    if (into_last) t.mixer.sends[1] = send_to(busses.back(), -4.0f, true);
    if (!lanes) return;
    auto& level = t.lane_mut(AutoParam::send_level(0));
    level.set_point(1500, -6.0f);
    level.set_point(1501, 0.0f);
  }

  // The same session with every look-ahead bypassed: nothing is late, so it is what every path must
  // give on the sample.
  Session without_latency() const {
    Session copy = s;
    for (const auto id : auxes) track_mut(copy, id).mixer.inserts[0]->bypass = true;
    return copy;
  }
};

std::uint64_t reported_latency(const Session& s) {
  auto engine = MixEngine::make(48000.0f, 256);
  Channels block(2, std::vector<float>(256));
  engine.render(s, 0, 256, block);
  return engine.latency;
}

std::uint64_t samples(float ms) {
  return static_cast<std::uint64_t>(48000.0f * ms * 0.001f);
}

// A track sends an impulse at 1000 into a chain whose first stage is 480 samples late and plays it to
// the Master too: the impulse arrives once, where both paths meet.
TEST(BusStages, AnImpulseThroughTwoStagesArrivesOnce) {
  for (const Link link : {Link::Output, Link::PostSend, Link::PreSend}) {
    SCOPED_TRACE(static_cast<int>(link));
    const Chain chain({10.0f, 0.0f}, link, true, false, false);
    EXPECT_EQ(reported_latency(chain.s), 480u);
    const auto out = render_range(chain.s, 0, kFrames, 256);
    ASSERT_EQ(out, render_range(chain.without_latency(), 0, kFrames, 256));
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_GT(out[c][kImpulse], 1.3f) << "both paths at once";
      for (std::size_t j = 0; j < out[c].size(); ++j) {
        if (j == kImpulse) continue;
        ASSERT_EQ(out[c][j], 0.0f) << c << " " << j;
      }
    }
  }
}

TEST(BusStages, EveryPathArrivesOnTheSampleThroughEveryStage) {
  struct Case {
    const char* name;
    std::vector<float> ms;  // look-ahead of each stage
    Link link;
    bool direct;
    bool into_last;
  };
  const std::vector<Case> cases{
      {"two stages by output, direct", {10.0f, 0.0f}, Link::Output, true, false},
      {"two stages by output", {10.0f, 0.0f}, Link::Output, false, false},
      {"two stages by post send, direct", {10.0f, 0.0f}, Link::PostSend, true, false},
      {"two stages by pre send", {10.0f, 0.0f}, Link::PreSend, false, false},
      {"two stages by pre send, direct", {10.0f, 5.0f}, Link::PreSend, true, false},
      {"two latent stages by output, into the last", {5.0f, 10.0f}, Link::Output, true, true},
      {"three stages by output, direct", {10.0f, 0.0f, 0.0f}, Link::Output, true, false},
      {"three stages by post send", {10.0f, 5.0f, 0.0f}, Link::PostSend, false, false},
      {"three stages by pre send, direct, into the last", {10.0f, 0.0f, 5.0f}, Link::PreSend, true, true},
      {"three latent by post send, direct, into the last", {2.5f, 10.0f, 5.0f}, Link::PostSend, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Chain chain(c.ms, c.link, c.direct, c.into_last, true);
    const Session plain = chain.without_latency();
    std::uint64_t total = 0;
    for (const float ms : c.ms) total += samples(ms);
    EXPECT_EQ(reported_latency(chain.s), total);
    EXPECT_EQ(reported_latency(plain), 0u);
    const auto want = render_range(plain, 0, kFrames, 256);
    const auto got = render_range(chain.s, 0, kFrames, 256);
    ASSERT_EQ(got, want);
    EXPECT_NE(want[0][kImpulse], 0.0f);
    // Each stage's bus, rendered alone, holds its sum on the timeline too.
    for (std::size_t k = 0; k < chain.busses.size(); ++k)
      EXPECT_EQ(render_bus(chain.s, chain.busses[k], 0, kFrames, 256),
                render_bus(plain, chain.busses[k], 0, kFrames, 256))
          << "bus of stage " << k;
  }
}

}  // namespace
}  // namespace halvorin::mix
