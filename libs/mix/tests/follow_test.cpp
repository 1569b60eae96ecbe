// A render that only hands its frames to followers, keeping none of them, hands them the very frames the
// whole result holds, however far the followers fall behind, and fails as the whole render does.

#include "fixture.hpp"

#include <halvorin/mix/render.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sched.h>

namespace halvorin::mix {
namespace {

using namespace test;
using K = ChannelFormat::Kind;

// Two tracks of noise, one of them at a fader level, over many laps of the followers' window, starting and
// ending off the block grid.
Session noise_session(std::size_t frames) {
  Session s = make_session();
  const auto a = s.add_track(TrackKind::Audio, K::Stereo);
  track_mut(s, a).active_mut()->clips.mut().push_back(
      model::clip::Clip::audio(model::ClipId{s.alloc()}, "a", add_source(s, noise(2, frames, 1, 0.45f)), 0, 3,
                               static_cast<std::int64_t>(frames)));
  const auto b = s.add_track(TrackKind::Audio, K::Stereo);
  track_mut(s, b).active_mut()->clips.mut().push_back(
      model::clip::Clip::audio(model::ClipId{s.alloc()}, "b", add_source(s, noise(2, frames, 2, 0.45f)), 0, 0,
                               static_cast<std::int64_t>(frames)));
  track_mut(s, b).mixer.volume_db = -3.5f;
  return s;
}

// What a follower saw: every frame in order, each run's start, and the frames before each run's start read
// through its pointers as a follower may.
struct Seen {
  Channels frames{2};
  bool in_order = true;
  bool before_matches = true;
  std::chrono::microseconds pause{0};

  FollowFrames follower() {
    return [this](std::span<const float* const> ch, std::size_t from, std::size_t n) {
      if (ch.size() != frames.size() || from != frames[0].size()) in_order = false;
      for (std::size_t c = 0; c < frames.size() && c < ch.size(); ++c) {
        for (std::size_t k = 1; k <= 64 && k <= from; ++k)
          if (std::bit_cast<std::uint32_t>(ch[c][-static_cast<std::ptrdiff_t>(k)]) !=
              std::bit_cast<std::uint32_t>(frames[c][from - k]))
            before_matches = false;
        frames[c].insert(frames[c].end(), ch[c], ch[c] + n);
      }
      std::this_thread::sleep_for(pause);  // a slow follower: the render must wait for it
    };
  }
};

// With a plug-in's latency to compensate too: the pass runs longer by it and its first frames are not the
// result's, which the followers must never see, whatever the block size.
TEST(FollowedRender, FollowersSeeTheWholeResultsFramesBitForBit) {
  constexpr std::size_t kFrames = 1'300'011;
  struct Case {
    const char* name;
    const char* plugin;  // on the first track, or none
    std::size_t block;
  };
  for (const Case c : {Case{"plain", nullptr, 1024}, Case{"delay 64", "clap:test.delay64", 1024},
                       Case{"latency 100", "clap:test.latency100", 1000},
                       Case{"delay 64, blocks of 48", "clap:test.delay64", 48}}) {
    SCOPED_TRACE(c.name);
    Session s = noise_session(kFrames);
    if (c.plugin != nullptr)
      track_mut(s, s.tracks.front()->id).mixer.inserts[0] = model::mixer::Insert::make(c.plugin);
    const Channels whole = render_range(s, 5, 5 + kFrames, c.block);
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(whole[0].size(), kFrames);

    Seen quick, slow;
    slow.pause = std::chrono::milliseconds(20);
    const FollowFrames follow[] = {quick.follower(), slow.follower()};
    EXPECT_EQ(render_range_followed(s, 5, 5 + kFrames, c.block, follow), kFrames);
    for (const Seen* seen : {&quick, &slow}) {
      EXPECT_TRUE(seen->in_order);
      EXPECT_TRUE(seen->before_matches) << "the frames before a run are not the result's";
      for (std::size_t ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(seen->frames[ch].size(), kFrames);
        for (std::size_t j = 0; j < kFrames; ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(seen->frames[ch][j]),
                    std::bit_cast<std::uint32_t>(whole[ch][j]))
              << "channel " << ch << ", frame " << j;
      }
    }
  }
}

// A render held to one processor runs its followers on its own thread, which would otherwise only take
// turns with theirs; they see the same frames in order.
TEST(FollowedRender, OnOneProcessorTheRendersThreadRunsTheFollowers) {
  constexpr std::size_t kFrames = 300'007;
  const Session s = noise_session(kFrames);
  const Channels whole = render_range(s, 0, kFrames, 1024);
  cpu_set_t was;
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  int first = 0;
  while (!CPU_ISSET(first, &was)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    const cpu_set_t& set;
    ~Restore() { (void)::sched_setaffinity(0, sizeof set, &set); }
  } restore{was};
  Seen seen;
  std::atomic<bool> elsewhere{false};
  const auto here = std::this_thread::get_id();
  const FollowFrames follow[] = {seen.follower(),
                                 [&](std::span<const float* const>, std::size_t, std::size_t) {
                                   if (std::this_thread::get_id() != here) elsewhere = true;
                                 }};
  EXPECT_EQ(render_range_followed(s, 0, kFrames, 1024, follow), kFrames);
  EXPECT_FALSE(elsewhere.load()) << "a follower ran on a thread of its own";
  EXPECT_TRUE(seen.in_order);
  EXPECT_TRUE(seen.before_matches);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(seen.frames[ch].size(), kFrames);
    EXPECT_EQ(std::memcmp(seen.frames[ch].data(), whole[ch].data(), kFrames * sizeof(float)), 0) << ch;
  }
}

// A follower that fails midway fails the render with its error, rather than leaving the render waiting
// for it to finish frames it never will.
TEST(FollowedRender, AFailingFollowerFailsTheRender) {
  constexpr std::size_t kFrames = 1'200'000;
  const Session s = noise_session(kFrames);
  std::atomic<std::size_t> reached{0};
  const FollowFrames follow[] = {
      [](std::span<const float* const>, std::size_t from, std::size_t) {
        if (from > 100'000) throw std::runtime_error("follower gave up");
      },
      [&](std::span<const float* const>, std::size_t from, std::size_t n) { reached = from + n; }};
  EXPECT_THROW((void)render_range_followed(s, 0, kFrames, 1024, follow), std::runtime_error);
  EXPECT_LT(reached.load(), kFrames);
}

}  // namespace
}  // namespace halvorin::mix
