// Movie import with files made by ffmpeg: picture and sound, picture only, sound only, neither.

#include <halvorin/engine/io/import.hpp>

#include "io_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

namespace io = engine::io;
using model::track::TrackKind;

// The importer is handed a path together with the file's bytes behind a shared pointer to const.
// read_bytes turns a failed read into an empty vector, so a missing movie shows up later as a
// failed import, not here.
std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes(const fs::path& p) {
  return std::make_shared<const std::vector<std::uint8_t>>(read_bytes(p));
}

// The folder is declared before the two paths because members are built in that order and the
// paths are formed from it. It is destroyed with the object, so the movies exist only as long as
// the Movies value does.
struct Movies {
  TempDir dir;
  fs::path with_sound = dir / "clip.mov";
  fs::path silent = dir / "silent.mp4";
  Movies() {
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. If ffmpeg fails, the failure is recorded and the test still runs on.
    EXPECT_TRUE(
        sh("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 -c:a aac -shortest -f mov '" +
           with_sound.string() + "'"));
    // Two seconds at 25 pictures a second is 50 pictures, with no sound input at all.
    EXPECT_TRUE(sh("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v mpeg4 '" +
                   silent.string() + "'"));
  }
};

TEST(ImportVideo, PictureAndSound) {
  Movies m;
  Engine e;
  // A track that is already there makes the placement visible: the Video track goes above it and
  // the new audio track below it, at index 2.
  e.session_mut().add_track(
      TrackKind::Audio, model::mixer::ChannelFormat(model::mixer::ChannelFormat::Kind::Stereo), "Existing");
  auto r = io::import_video_bytes(e, m.with_sound.string(), shared_bytes(m.with_sound), 4800);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE((*r)["audio_error"].is_null());
  ASSERT_TRUE((*r)["audio"].is_object()) << r->dump();
  const auto& video = (*r)["video"];
  EXPECT_EQ(video["info"]["width"], 64);
  EXPECT_EQ(video["info"]["codec"], "h264") << video["info"].dump();
  // One second is 48000 samples at the session's rate. The tolerance is a little over one picture,
  // which lasts 48000 / 25 = 1920 samples.
  EXPECT_NEAR(video["length"].get<double>(), 48000, 2000);
  const auto& s = e.session();
  ASSERT_EQ(s.tracks.size(), 3u);
  EXPECT_EQ(s.tracks[0]->kind, TrackKind::Video);  // moved to the top
  EXPECT_EQ(s.tracks[0]->name, "clip");
  EXPECT_EQ(s.tracks[2]->name, "clip audio");
  EXPECT_EQ(s.sources[0].name, "clip audio");
  ASSERT_EQ(s.videos.size(), 1u);
  EXPECT_EQ(s.videos[0].name, "clip.mov");
  // The stored path is compared in canonical form, so a temporary folder reached through a
  // symbolic link still matches.
  EXPECT_EQ(s.videos[0].path, fs::canonical(m.with_sound).string());
  const auto& clip = s.tracks[0]->clips()[0];
  EXPECT_EQ(clip.start, 4800);
  ASSERT_NE(clip.content.video(), nullptr);
  EXPECT_EQ(clip.content.video()->source, s.videos[0].id);
  // Ids: the audio's source, track and clip, then the video source, Video track and clip.
  EXPECT_LT((*r)["audio"]["clip"].get<std::uint64_t>(), video["source"].get<std::uint64_t>());
  EXPECT_LT(video["source"].get<std::uint64_t>(), video["track"].get<std::uint64_t>());
  EXPECT_LT(video["track"].get<std::uint64_t>(), video["clip"].get<std::uint64_t>());
}

TEST(ImportVideo, SilentMoviesShareAFreeVideoTrack) {
  Movies m;
  Engine e;
  auto first = io::import_video_bytes(e, m.silent.string(), shared_bytes(m.silent), 0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE((*first)["audio"].is_null());
  EXPECT_TRUE((*first)["audio_error"].is_string());
  const auto& messages = e.messages();
  // One message is about the picture format and one about the missing sound. Neither stops the
  // import.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("silent: ") &&
              messages[0].ends_with(" pictures cannot be shown yet; the Video track shows the clip only"))
      << messages[0];
  EXPECT_TRUE(messages[1].starts_with("silent: no usable audio stream (")) << messages[1];
  const std::int64_t length = (*first)["video"]["length"].get<std::int64_t>();
  // The length is exact here: 50 pictures of 1920 samples each make 96000.
  EXPECT_EQ(length, 96000);

  // Free at the end of the first clip: the same track. Over it: a new Video track on top.
  auto after = io::import_video_bytes(e, m.silent.string(), shared_bytes(m.silent), length);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["video"]["track"], (*first)["video"]["track"]);
  // This clip would cover 1000 to 97000 and overlap both earlier ones, while the one before it
  // started exactly where the first ended, which counts as free.
  auto over = io::import_video_bytes(e, m.silent.string(), shared_bytes(m.silent), 1000);
  ASSERT_TRUE(over);
  EXPECT_NE((*over)["video"]["track"], (*first)["video"]["track"]);
  EXPECT_EQ(e.session().tracks[0]->id.value, (*over)["video"]["track"].get<std::uint64_t>());
  EXPECT_EQ(e.session().tracks[0]->name, "silent 1");
}

TEST(ImportVideo, SoundOnlyAndNeither) {
  TempDir dir;
  Engine e;
  // The file is never written to the folder, so the import has to work from these bytes and take
  // its names from the path.
  auto wav = std::make_shared<const std::vector<std::uint8_t>>(wav_bytes(sine(1, 480, 48000)));
  auto r = io::import_video_bytes(e, (dir / "song.wav").string(), wav, 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE((*r)["video"].is_null());
  EXPECT_TRUE((*r)["video_error"].is_string());
  EXPECT_EQ((*r)["audio"]["frames"], 480);
  EXPECT_EQ(e.session().sources[0].name, "song audio");
  ASSERT_EQ(e.messages().size(), 1u);
  EXPECT_TRUE(e.messages()[0].starts_with("song: imported the audio; no picture (")) << e.messages()[0];

  // A second engine keeps the revision check apart from the import above.
  Engine f;
  const auto revision = f.revision();
  auto junk =
      io::import_video_bytes(f, "/x/junk.mp4", std::make_shared<const std::vector<std::uint8_t>>(100, 7), 0);
  ASSERT_FALSE(junk);
  // When both halves fail, the one error carries both reasons, the picture's first and the sound's
  // after a semicolon.
  EXPECT_TRUE(junk.error().text().starts_with("/x/junk.mp4: ")) << junk.error().text();
  EXPECT_NE(junk.error().text().find("; no usable audio stream (junk audio.mp4: "), std::string::npos)
      << junk.error().text();
  // A failed import must leave the session as it was, with no half-added source or track counted
  // as an edit.
  EXPECT_EQ(f.revision(), revision);
}

}  // namespace
}  // namespace halvorin::engine::testing
