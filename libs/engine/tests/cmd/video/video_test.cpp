// The video table: the on-line switch, the picture's start and the movie list.

#include "io_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

using json::Value;

// A session with one movie whose picture clip starts at 48000 on a Video track, plus an audio clip
// at 1000 on the same track. Engines are built from s, and the ids kept here then find the same
// tracks and clips in the engine's session.
struct VideoSession {
  Session s = Session::make("S", 48000);
  TrackId video, audio;
  ClipId picture, sound;
  VideoSession(const std::string& movie_path) {
    video = s.add_track(TrackKind::Video, ChannelFormat(ChannelFormat::Kind::Stereo), "Video");
    audio = add_track(s, "Vox");
    model::source::VideoSource movie;
    movie.id = model::SourceId{s.alloc()};
    movie.name = "movie";
    movie.path = movie_path;
    movie.frame_rate = 25.0;
    movie.codec = "h264";
    s.videos.push_back(movie);
    picture = s.new_clip_id();
    sound = s.new_clip_id();
    auto& pl = s.track_mut(video)->active_mut()->clips.mut();
    pl.push_back(model::clip::Clip::video(picture, "movie", movie.id, 0, 48000, 96000));
    // A second clip, earlier than the picture, shows what happens to the picture's neighbours when
    // the track is shifted.
    pl.push_back(Clip::audio(sound, "hum", model::SourceId{0}, 0, 1000, 500));
    // The clips were pushed with starts 48000 and then 1000, so the list has to be put in order
    // before use.
    s.track_mut(video)->active_mut()->sort();
  }
};

// The lookup is dereferenced unchecked, so the id must belong to a clip of the session.
std::int64_t start_of(const Engine& e, ClipId c) {
  return e.session().find_clip(c)->second->start;
}

TEST(CmdVideo, OnlineToggles) {
  Engine e(Session::make("S", 48000));
  // A new session is on-line, so the first call without a value switches it off and the next one
  // on again.
  EXPECT_EQ(run(e, "video.online", Value::object()), (Value{{"value", false}}));
  EXPECT_EQ(run(e, "video.online", Value::object()), (Value{{"value", true}}));
  run(e, "video.online", {{"value", false}});
  // A given value is set and not flipped, so repeating it changes nothing.
  EXPECT_EQ(run(e, "video.online", {{"value", false}}), (Value{{"value", false}}));
  EXPECT_EQ(run(e, "video.list", Value::object())["online"], false);
  EXPECT_TRUE(e.undo_stack().empty());
}

TEST(CmdVideo, OffsetMovesEveryClipOfTheTrack) {
  VideoSession v("/nowhere/movie.mp4");
  Engine e(v.s);
  auto r = run(e, "video.offset", {{"at", 96000}});
  // The target is the picture's start, so the shift is 96000 - 48000 = 48000, and the sound moves
  // by the same amount from 1000 to 49000.
  EXPECT_EQ(r, (Value{{"moved_by", 48000}, {"start", 96000}, {"track", v.video.get()}}));
  EXPECT_EQ(start_of(e, v.picture), 96000);
  EXPECT_EQ(start_of(e, v.sound), 49000);
  EXPECT_EQ(run(e, "video.offset", {{"at", 96000}})["moved_by"], 0);
  // Earlier than the other clip allows: it stops at 0.
  EXPECT_EQ(run(e, "video.offset", {{"at", -5}})["moved_by"], -96000);
  EXPECT_EQ(start_of(e, v.picture), 0);
  // 49000 - 96000 would be negative, so this clip is held at 0 by itself and the distance between
  // the two clips is lost.
  EXPECT_EQ(start_of(e, v.sound), 0);
  // Three steps, the one that moved nothing included.
  for (int i = 0; i < 3; ++i) e.undo();
  EXPECT_EQ(start_of(e, v.picture), 48000);

  struct Bad {
    Value params;
    std::string message;
  };
  for (const auto& c : std::vector<Bad>{{Value::object(), "`at` required"},
                                        {{{"at", 0}, {"track", "Vox"}}, "`Vox` is not a Video track"}})
    EXPECT_EQ(fail(e, "video.offset", c.params), "bad parameters for `video.offset`: " + c.message);
  Engine none(Session::make("S", 48000));
  EXPECT_EQ(fail(none, "video.offset", {{"at", 0}}),
            "bad parameters for `video.offset`: the session has no Video track");
  // Added straight to the session, which separates the error for an empty Video track from the one
  // for no such track.
  none.session_mut().add_track(TrackKind::Video, ChannelFormat(ChannelFormat::Kind::Stereo), "Video");
  EXPECT_EQ(fail(none, "video.offset", {{"at", 0}}),
            "bad parameters for `video.offset`: the Video track has no clips");
}

TEST(CmdVideo, ListReportsFilesAndClips) {
  TempDir dir;
  // One byte is enough, because the listing looks for the file and does not need a playable movie.
  write_bytes(dir / "movie.mp4", {0});
  VideoSession v((dir / "movie.mp4").string());
  model::source::VideoSource unused = v.s.videos.front();
  unused.id = model::SourceId{v.s.alloc()};
  // This path exists but is a directory, which must not count as a found file.
  unused.path = dir.path.string();
  v.s.videos.push_back(unused);
  Engine e(v.s);
  auto r = run(e, "video.list", Value::object());
  EXPECT_EQ(r["online"], true);
  ASSERT_EQ(r["videos"].size(), 2u);
  EXPECT_EQ(r["videos"][0]["clips"], 1);
  EXPECT_EQ(r["videos"][0]["file_found"], true);
  EXPECT_EQ(r["videos"][0]["frame_rate"], 25.0);
  // Clips are matched to movies by source id: this entry shares its name with the first one and
  // still has no clips.
  EXPECT_EQ(r["videos"][1]["clips"], 0);
  EXPECT_EQ(r["videos"][1]["file_found"], false);
}

}  // namespace
}  // namespace halvorin::engine::testing
