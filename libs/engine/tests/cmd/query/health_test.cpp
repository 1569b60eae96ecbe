// The audio health report: every audio clip checked against its source description and loaded audio.

#include "test_support.hpp"

#include <halvorin/model/source.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

using json::Value;
using model::SourceId;

// The engine gets its own copy, so the caller's session can be reused. Passing an unknown
// parameter and checking the journal here makes every report in these tests also prove that extra
// keys are ignored and nothing is journaled.
Value health(const Session& s) {
  Engine e(s);
  auto report = run(e, "session.audio_health", Value{{"ignored", 1}});
  EXPECT_TRUE(e.journal().empty());
  return report;
}

// Keeps the order of the report, so comparing against a list checks the order of the issues as
// well as their presence.
std::vector<std::string> codes(const Value& report) {
  std::vector<std::string> out;
  for (const auto& i : report["issues"]) out.push_back(i["code"].get<std::string>());
  return out;
}

// One source with channels of the given lengths at `rate`, described unless `describe` is false.
SourceId add_audio(Session& s, std::vector<std::size_t> lengths, std::uint32_t rate = 48000,
                   bool describe = true) {
  const SourceId id{s.alloc()};
  audio_io::AudioBuffer b;
  b.sample_rate = rate;
  // Each length makes one silent channel, so {1000, 900} gives two channels of unequal size.
  for (auto n : lengths) b.channels.emplace_back(n, 0.0f);
  // Loaded audio lives in the pool and its description in `sources`, joined only by the id. The
  // report checks the two separately.
  s.pool.insert(id, model::source::SourceAudio::shared(std::move(b)));
  if (describe) {
    model::source::Source src;
    src.id = id;
    src.name = "src";
    src.path = "Audio Files/src.wav";
    s.sources.push_back(src);
  }
  return id;
}

// Places the clip at timeline position 0 of the active playlist. `length` counts timeline samples,
// while `offset` counts samples into the source; the stretch is set afterwards because the clip is
// built without it.
ClipId put(Session& s, TrackId t, SourceId src, std::int64_t offset, std::int64_t length,
           double stretch = 1.0) {
  auto id = s.new_clip_id();
  auto clip = Clip::audio(id, "c", src, offset, 0, length);
  clip.stretch = stretch;
  s.track_mut(t)->active_mut()->clips.mut().push_back(clip);
  return id;
}

TEST(CmdHealth, EmptySessionsAndTheRate) {
  auto r = health(Session::make("S", 48000));
  EXPECT_EQ(r["audio_clips"], 0);
  EXPECT_EQ(r["healthy"], true);
  EXPECT_EQ(r["issues"], Value::array());
  EXPECT_EQ(r["active_audio_end_samples"], 0);
  EXPECT_EQ(r["active_audio_end_seconds"], 0.0);
  EXPECT_EQ(
      r["scope"],
      "All playlists; loaded audio availability and clip bounds only. Does not check files on disk, signal "
      "levels, plugins or routing.");
  Session zero = Session::make("S", 48000);
  zero.sample_rate = 0;
  r = health(zero);
  // With a zero rate the end cannot be expressed in seconds, so the field is null. The problem is
  // reported once, under the pseudo track "Session", even though there are no clips.
  EXPECT_EQ(r["active_audio_end_seconds"], nullptr);
  EXPECT_EQ(r["issues"], (Value::array({Value{{"active", true},
                                              {"code", "invalid_sample_rate"},
                                              {"message",
                                               "Session sample rate is zero. Set a valid rate in Session "
                                               "Setup before playback."},
                                              {"track", "Session"}}})));
  EXPECT_EQ(r["healthy"], false);
}

TEST(CmdHealth, ClipChecks) {
  struct Case {
    const char* what;
    std::vector<std::size_t> lengths;
    std::uint32_t rate;
    std::int64_t offset, length;
    double stretch;
    std::vector<std::string> codes;
  };
  // A clip needs offset + length / stretch samples of source. With 1000 available, offset 1 and
  // length 1000 need 1001 and fail, while length 2000 at stretch 2.0 needs exactly 1000 and fits.
  // A zero stretch is reported and then measured as if it were 1, so length 1001 also runs past
  // the end.
  const std::vector<Case> cases = {
      {"exact fit", {1000}, 48000, 0, 1000, 1.0, {}},
      {"one past", {1000}, 48000, 1, 1000, 1.0, {"source_bounds"}},
      {"stretched fit", {1000}, 48000, 0, 2000, 2.0, {}},
      {"zero stretch", {1000}, 48000, 0, 1000, 0.0, {"invalid_clip"}},
      {"zero stretch past", {1000}, 48000, 0, 1001, 0.0, {"invalid_clip", "source_bounds"}},
      {"negative offset", {1000}, 48000, -1, 10, 1.0, {"source_bounds"}},
      {"other rate", {1000}, 44100, 0, 2000, 1.0, {"sample_rate_mismatch", "source_bounds"}},
      {"uneven", {1000, 900}, 48000, 0, 901, 1.0, {"uneven_channels", "source_bounds"}},
      {"empty", {0, 0}, 48000, 0, 5000, 1.0, {"empty_audio"}},
  };
  for (const auto& c : cases) {
    Session s = Session::make("S", 48000);
    auto t = add_track(s, "A");
    put(s, t, add_audio(s, c.lengths, c.rate), c.offset, c.length, c.stretch);
    EXPECT_EQ(codes(health(s)), c.codes) << c.what;
  }
}

TEST(CmdHealth, MissingSourcesInactivePlaylistsAndOtherClips) {
  Session s = Session::make("S", 48000);
  auto t = add_track(s, "A");
  auto keys = add_track(s, "Keys", TrackKind::Midi);
  // The MIDI clip must stay out of the audio clip count, which is 2 below.
  s.track_mut(keys)->active_mut()->clips.mut().push_back(Clip::midi(s.new_clip_id(), "m", 0, 100, {}));
  // Source 777 has neither a description nor loaded audio.
  auto gone = put(s, t, SourceId{777}, 0, 100);
  // Starting at 500 with length 100, this clip ends at 600, which is the expected active end.
  s.track_mut(t)->active_mut()->clips.mut().front().start = 500;
  // A second, inactive playlist holding a long clip that does not count for the end.
  auto* track = s.track_mut(t);
  track->playlists.push_back(model::track::Playlist{.name = "A.1", .clips = {}});
  auto src = add_audio(s, {10});
  track = s.track_mut(t);
  // The clip asks for 100000 samples of a 10-sample source. Inactive playlists are still checked,
  // so this gives the bounds issue, yet the clip does not move the active end.
  track->playlists[1].clips.mut().push_back(Clip::audio(s.new_clip_id(), "old", src, 0, 0, 100000));

  auto r = health(s);
  EXPECT_EQ(r["audio_clips"], 2);
  EXPECT_EQ(r["active_audio_end_samples"], 600);
  // The first two codes belong to the clip without a source. It gets no bounds issue, since there
  // is no audio length to measure against.
  EXPECT_EQ(codes(r), (std::vector<std::string>{"missing_source", "unavailable_audio", "source_bounds"}));
  const auto& first = r["issues"][0];
  // The path comes from the source description, so it is null here, while the dangling source id
  // is still reported.
  EXPECT_EQ(first["path"], nullptr);
  EXPECT_EQ(first["clip_id"], gone.get());
  EXPECT_EQ(first["source_id"], 777);
  EXPECT_EQ(first["track"], "A");
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(r["issues"][2]["active"], false);
  EXPECT_EQ(r["issues"][2]["playlist"], "A.1");
  EXPECT_EQ(r["issues"][2]["path"], "Audio Files/src.wav");
  EXPECT_EQ(r["issue_count"], 3);
}

}  // namespace
}  // namespace halvorin::engine::testing
