// Clip and playlist helpers of the command families.

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/io/import.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using model::ClipId;
using model::SourceId;
using model::TrackId;
using model::clip::Clip;
using testing::add_clip;
using testing::add_track;
namespace mu = cmd::more_util;

using Env = std::vector<std::pair<std::int64_t, float>>;

TEST(ClipHelpers, ReplaceClipSwapsAndOverwrites) {
  auto s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  const auto a = add_clip(s, track, "a", 0, 1000);
  const auto b = add_clip(s, track, "b", 2000, 1000);
  // The rebuilt clip keeps the id, moves and grows over part of b.
  mu::replace_clip(s, track, a, Clip::audio(a, "a2", SourceId{5}, 0, 1500, 1000));
  const auto& clips = s.track(track)->clips();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ((std::tuple{clips[0].id, clips[0].start, clips[0].name}),
            (std::tuple{a, std::int64_t{1500}, std::string("a2")}));
  // The new clip covers 1500 to 2500. Clip b ran from 2000 to 3000, so it loses its first 500
  // samples and only 2500 to 3000 is left.
  EXPECT_EQ((std::tuple{clips[1].start, clips[1].length}), (std::tuple{2500, 500}));
  EXPECT_NE(clips[1].id, b);  // the right piece of the cut under the new clip
  // An id that is not on the playlist still places the clip.
  mu::replace_clip(s, track, ClipId{999}, Clip::audio(ClipId{77}, "n", SourceId{5}, 0, 5000, 10));
  EXPECT_EQ(s.track(track)->clips().back().id, ClipId{77});
  // A missing track drops it.
  const auto before = s;
  mu::replace_clip(s, TrackId{4242}, a, Clip::audio(ClipId{78}, "n", SourceId{5}, 0, 0, 10));
  EXPECT_EQ(s, before);
}

TEST(ClipHelpers, SetClipEnv) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  // `given` is the envelope passed in; `gain` and `stored` are the clip gain and envelope expected
  // afterwards.
  struct Case {
    const char* what;
    Env given;
    float gain;
    Env stored;
  };
  // Points outside 0 to the clip's length (1000 here, itself allowed) or without a real level are
  // dropped, and levels are clamped to -144..36 dB. If the points left all have one level, it
  // becomes the clip gain and no envelope is stored: 40 and 50 both clamp to 36, so the gain is
  // 36. Otherwise the sorted points are stored and the clip gain is 0, so that it isn't added on
  // top of them.
  const Case cases[] = {
      {"all equal", {{0, -6}, {100, -6}, {50, -6}}, -6, {}},
      {"both clamp to the same value", {{0, 40}, {100, 50}}, 36, {}},
      {"past the end dropped", {{0, -3}, {1001, -9}}, -3, {}},
      {"not a number dropped", {{0, -3}, {10, kNan}}, -3, {}},
      {"negative position dropped", {{-1, -9}, {10, -3}}, -3, {}},
      {"empty", {}, 0, {}},
      {"first point at a position wins", {{10, -3}, {10, -9}, {20, 0}}, 0, {{10, -3}, {20, 0}}},
      {"sorted and clamped", {{1000, -200}, {0, 1}}, 0, {{0, 1}, {1000, -144}}},
  };
  for (const auto& c : cases) {
    auto clip = Clip::audio(ClipId{1}, "c", SourceId{1}, 0, 0, 1000);
    clip.gain_db = 5;
    // The old gain and envelope differ from what the cases expect, so a value left over from
    // before would show.
    clip.gain_env = {{1, 1}, {2, 2}};
    mu::set_clip_env(clip, c.given);
    EXPECT_EQ(clip.gain_db, c.gain) << c.what;
    EXPECT_EQ(clip.gain_env, c.stored) << c.what;
  }
}

TEST(ClipHelpers, ClipDb) {
  auto clip = Clip::audio(ClipId{1}, "c", SourceId{1}, 0, 0, 1000);
  clip.gain_db = 2;
  EXPECT_EQ(mu::clip_db(clip, 500), 2.0f);
  clip.gain_env = {{100, 0}, {200, -10}};
  // The envelope is added to the clip gain. Halfway between the points it is -5 dB, which with the
  // gain of 2 gives -3. Before the first point and after the last, the level of that point holds:
  // at 300 it is -10 + 2 = -8.
  for (const auto& [at, db] : {std::pair{50, 2.0f}, {100, 2.0f}, {150, -3.0f}, {200, -8.0f}, {300, -8.0f}}) {
    EXPECT_EQ(mu::clip_db(clip, at), db) << at;
  }
}

TEST(ClipHelpers, TargetAndActivatePlaylist) {
  auto s = Session::make("t", 48000);
  const auto track = add_track(s, "A");
  s.track_mut(track)->playlists.resize(2);
  const auto key = fmt::format("playlist.target.{}", track.value);
  EXPECT_EQ(mu::target_playlist(s, track), std::nullopt);
  struct Case {
    double stored;
    std::optional<std::uint64_t> index;
  };
  // The index is kept as a double and its fraction is cut off, so 1.9 means playlist 1. With two
  // playlists, 2 is already one past the end. A value such as 1e30 fits no integer, so its range
  // has to be checked before it is converted.
  const Case cases[] = {{-1, std::nullopt}, {3, std::nullopt}, {2, std::nullopt},
                        {1.9, 1},           {-0.0, 0},         {1e30, std::nullopt}};
  for (const auto& c : cases) {
    s.edit.values[key] = c.stored;
    EXPECT_EQ(mu::target_playlist(s, track), c.index) << c.stored;
  }
  EXPECT_EQ(mu::target_playlist(s, TrackId{999}), std::nullopt);

  const auto recent = fmt::format("playlist.recent.{}", track.value);
  // The result tells whether the active playlist changed. A call that changes nothing must not
  // touch the `recent` value either.
  EXPECT_FALSE(mu::activate_playlist(s, track, 0));  // already active
  EXPECT_FALSE(s.edit.values.contains(recent));
  EXPECT_FALSE(mu::activate_playlist(s, track, 2));
  EXPECT_FALSE(mu::activate_playlist(s, TrackId{999}, 1));
  EXPECT_TRUE(mu::activate_playlist(s, track, 1));
  EXPECT_EQ(s.track(track)->active_playlist, 1u);
  // `recent` holds the index of the playlist that was left: 0 after the move to 1, then 1 after
  // the move back.
  EXPECT_EQ(s.edit.values.at(recent), 0.0);
  EXPECT_TRUE(mu::activate_playlist(s, track, 0));
  EXPECT_EQ(s.edit.values.at(recent), 1.0);
}

TEST(ClipHelpers, RenderStretched) {
  auto s = Session::make("t", 48000);
  audio_io::AudioBuffer sine{{std::vector<float>(48'000), std::vector<float>(48'000)}, 48000};
  for (std::size_t i = 0; i < 48'000; ++i) {
    sine.channels[0][i] = sine.channels[1][i] =
        static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
  }
  const auto source = io::add_source(s, "sine", sine, std::nullopt, audio_io::FileFormat::Wav);
  auto clip = Clip::audio(ClipId{50}, "Vox", source, 1000, 0, 1000);

  struct Refusal {
    std::int64_t target;
    double stretch;
    const char* message;
  };
  // The ratio is the target length over the material the clip reads, which is its length divided
  // by its stretch. For 20000 samples from 1000 that is 20. A stretch that is not a number counts
  // as 1, so 99 from 1000 gives 0.099.
  const Refusal refusals[] = {
      {0, 1.0, "bad parameters for `clip.stretch`: the target length must be between 1 sample and one hour"},
      {48000LL * 3600 + 1, 1.0,
       "bad parameters for `clip.stretch`: the target length must be between 1 sample and one hour"},
      {20'000, 1.0, "bad parameters for `clip.stretch`: stretch ratio 20.000 is outside 0.1..10"},
      {99, std::nan(""), "bad parameters for `clip.stretch`: stretch ratio 0.099 is outside 0.1..10"},
  };
  for (const auto& r : refusals) {
    clip.stretch = r.stretch;
    const auto before = s;
    const auto result = mu::render_stretched(s, "clip.stretch", clip, r.target);
    ASSERT_FALSE(result) << r.target;
    EXPECT_EQ(result.error().text(), r.message);
    // A refusal must not leave a new source behind in the session.
    EXPECT_EQ(s, before);
  }

  // Stretch 2: the clip reads 500 samples of material, stretched by 2 to exactly 1000.
  clip.stretch = 2.0;
  const auto made = mu::render_stretched(s, "clip.stretch", clip, 1000);
  // Two layers are checked: the call can fail with an error, or succeed with no source when there
  // is nothing to render.
  ASSERT_TRUE(made && *made);
  const auto* src = s.source(**made);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->name, "Vox-TCE");
  const auto audio = s.pool.get(**made);
  // The audio is read from its file: the loaded buffer is held while it is looked at.
  const auto whole = audio->load().value();
  ASSERT_EQ(whole->channels.size(), 2u);
  for (const auto& ch : whole->channels) EXPECT_EQ(ch.size(), 1000u);
  EXPECT_EQ(whole->sample_rate, 48000u);

  // Reading past the source's end fills with silence; a clip without decoded audio or not audio gives none.
  auto late = Clip::audio(ClipId{51}, "late", source, 47'900, 0, 1000);
  // The source has 48000 frames, so from offset 47900 only 100 of the 1000 samples exist. The
  // result still has the full target length.
  const auto padded = mu::render_stretched(s, "clip.stretch", late, 1000);
  ASSERT_TRUE(padded && *padded);
  EXPECT_EQ(s.pool.get(**padded)->load().value()->channels[0].size(), 1000u);
  EXPECT_EQ(mu::render_stretched(s, "x", Clip::audio(ClipId{52}, "n", SourceId{12345}, 0, 0, 10), 10),
            std::nullopt);
  // The target of 0 would be refused for an audio clip; a MIDI clip gives an empty result before
  // the length is looked at.
  EXPECT_EQ(mu::render_stretched(s, "x", Clip::midi(ClipId{53}, "m", 0, 1000, {}), 0), std::nullopt);
}

}  // namespace
}  // namespace halvorin::engine
