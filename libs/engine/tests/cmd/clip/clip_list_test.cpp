/*
 * Runs `clip.clear`, which removes audio files and clips from a session, and checks its counts,
 * its refusals and what is left. A fixture supplies one file in use and one without clips, and the
 * blocks of the first test start from fresh copies so that one removal can't affect the next. The
 * second test goes through malformed and unknown ids, then through the fallback to the Clip List
 * selection, which depends on the state left by the calls before it.
 */
#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;

// Files "used.wav" (three clips, one on an inactive playlist) and "spare.wav" (no clip).
struct Fixture {
  Session s = Session::make("t", 48000);
  TrackId track;
  SourceId used, spare;
  std::vector<ClipId> clips;
  Fixture() {
    track = add_track(s, "A");
    audio_io::AudioBuffer buffer{{std::vector<float>(10, 0.1f)}, 48000};
    used = io::add_source(s, "used.wav", buffer, std::nullopt, audio_io::FileFormat::Wav);
    spare = io::add_source(s, "spare.wav", buffer, std::nullopt, audio_io::FileFormat::Wav);
    auto* t = s.track_mut(track);
    for (int i = 0; i < 2; ++i) {
      auto c = Clip::audio(s.new_clip_id(), "c", used, 0, i * 100, 10);
      clips.push_back(c.id);
      t->active_mut()->clips.mut().push_back(c);
    }
    // This playlist isn't the active one, so its clip is counted as a use of the file only if the
    // command looks at the inactive playlists too.
    t->playlists.push_back(model::track::Playlist{"alt", {}});
    auto c = Clip::audio(s.new_clip_id(), "c", used, 0, 0, 10);
    clips.push_back(c.id);
    t->playlists[1].clips.mut().push_back(c);
  }
  std::size_t clip_count(const Engine& e) const { return e.session().all_clips().size(); }
};

TEST(ClipListClear, RemovesFilesAndClips) {
  {
    Fixture f;
    Engine e(f.s);
    EXPECT_EQ(*e.execute("clip.clear", Value{{"sources", {f.spare.get()}}}),
              parse(R"({"clips": 0, "sources": 1})"));
    EXPECT_EQ(e.session().source(f.spare), nullptr);
    EXPECT_FALSE(e.session().pool.contains(f.spare));
    // Undo has to bring back both halves of a file: its entry in the session and its audio in the
    // pool.
    ASSERT_TRUE(e.undo());
    EXPECT_NE(e.session().source(f.spare), nullptr);
    EXPECT_TRUE(e.session().pool.contains(f.spare));
  }
  {
    Fixture f;
    Engine e(f.s);
    EXPECT_EQ(error_text(e, "clip.clear", Value{{"sources", {f.used.get()}}}),
              "bad parameters for `clip.clear`: `used` is used by 3 clips on the timeline; pass "
              "`with_clips: true` to remove them too");
    // Clips named in the same call no longer count as uses. Two of the three are named, so the one
    // on the inactive playlist still blocks the removal.
    EXPECT_EQ(error_text(e, "clip.clear",
                         Value{{"sources", {f.used.get()}}, {"clips", {f.clips[0].get(), f.clips[1].get()}}}),
              "bad parameters for `clip.clear`: `used` is used by 1 clip on the timeline; pass "
              "`with_clips: true` to remove them too");
    // Only the boolean `true` lifts the guard; the number 1 does not, and all 3 clips are still
    // reported.
    EXPECT_NE(
        error_text(e, "clip.clear", Value{{"sources", {f.used.get()}}, {"with_clips", 1}}).find("3 clips"),
        std::string::npos);
    // With all three clips named, nothing uses the file any more and `with_clips` isn't needed.
    EXPECT_EQ(
        *e.execute("clip.clear", Value{{"sources", {f.used.get()}},
                                       {"clips", {f.clips[0].get(), f.clips[1].get(), f.clips[2].get()}}}),
        parse(R"({"clips": 3, "sources": 1})"));
  }
  {
    Fixture f;
    Engine e(f.s);
    EXPECT_EQ(*e.execute("clip.clear", Value{{"sources", {f.used.get()}}, {"with_clips", true}}),
              parse(R"({"clips": 3, "sources": 1})"));
    EXPECT_EQ(f.clip_count(e), 0u);
  }
  {
    Fixture f;
    Engine e(f.s);
    // An id given twice is removed and counted once. Removing a clip leaves its file in the
    // session.
    EXPECT_EQ(*e.execute("clip.clear", Value{{"clips", {f.clips[2].get(), f.clips[2].get()}}}),
              parse(R"({"clips": 1, "sources": 0})"));
    EXPECT_EQ(f.clip_count(e), 2u);
    EXPECT_NE(e.session().source(f.used), nullptr);
  }
}

TEST(ClipListClear, SelectionGuardAndErrors) {
  Fixture f;
  f.s.edit.selected_clips = {f.clips[0], ClipId{999}};
  f.s.edit.selected_sources = {f.spare};
  Engine e(f.s);
  const std::string prefix = "bad parameters for `clip.clear`: ";
  // One element of the wrong type makes the whole array invalid, even next to a good id.
  EXPECT_EQ(error_text(e, "clip.clear", Value{{"clips", {f.clips[0].get(), "x"}}}),
            prefix + "`clips` must be an array of ids");
  // Both lists are malformed here, and the error is about `clips`, which is checked first.
  EXPECT_EQ(error_text(e, "clip.clear", Value{{"clips", 5}, {"sources", "y"}}),
            prefix + "`clips` must be an array of ids");
  EXPECT_EQ(error_text(e, "clip.clear", Value{{"sources", {-1}}}),
            prefix + "`sources` must be an array of ids");
  // The first unknown clip is named, ahead of the second one and of the unknown file.
  EXPECT_EQ(error_text(e, "clip.clear", Value{{"clips", {998, 999}}, {"sources", {4242}}}),
            prefix + "no clip with id 998");
  EXPECT_EQ(error_text(e, "clip.clear", Value{{"sources", {4242}}}), prefix + "no audio file with id 4242");
  // An empty array is not the same as no argument: it doesn't fall back to the selection, although
  // clips and a file are selected here.
  EXPECT_EQ(error_text(e, "clip.clear", Value{{"clips", Value::array()}}),
            prefix + "nothing to clear: pass `clips` or `sources`, or select them in the Clip List");
  // The selection names a clip that no longer exists: refused, nothing removed.
  EXPECT_EQ(error_text(e, "clip.clear", Value::object()), prefix + "no clip with id 999");
  // Replaces the stale id straight in the session. The spare file is still selected, which gives
  // the one source in the result below.
  e.session_mut().edit.selected_clips = {f.clips[0], f.clips[1]};
  EXPECT_EQ(*e.execute("clip.clear", Value::object()), parse(R"({"clips": 2, "sources": 1})"));
  EXPECT_TRUE(e.session().edit.selected_clips.empty());
  EXPECT_TRUE(e.session().edit.selected_sources.empty());
  // The clear emptied the selection, so the command is now unavailable rather than called with bad
  // parameters.
  EXPECT_EQ(error_text(e, "clip.clear", Value::object()),
            "`clip.clear` is not available: select clips or files in the Clip List");
}

}  // namespace
}  // namespace halvorin::engine
