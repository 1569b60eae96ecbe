// Target and recent playlists.

#include "cmd/track/track_test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;

TEST(TrackTargetPlaylists, DesignateShowToggle) {
  Session s;
  const auto a = add_track(s, "A");
  s.track_mut(a)->playlists.push_back({"two", {}});
  Engine e(s);
  const auto id = a.get();
  EXPECT_EQ(fail(e, "track.designate_target_playlist", {{"track", id}, {"index", 5}}),
            "bad parameters for `track.designate_target_playlist`: no such playlist");
  // A negative index is raised to 0, whereas the index past the end above is refused.
  EXPECT_EQ(run(e, "track.designate_target_playlist", {{"track", id}, {"index", -1}}),
            (Value{{"tracks", {{{"target", 0}, {"track", id}}}}}));
  // Playlist 0 is already active, so showing it changes nothing and must not record a recent
  // playlist.
  EXPECT_EQ(run(e, "track.show_target_playlist", {{"track", id}}), (Value{{"shown", 0}}));
  EXPECT_FALSE(e.session().edit.values.contains("playlist.recent.1"));
  run(e, "track.playlist_select", {{"track", id}, {"index", 1}});
  EXPECT_EQ(run(e, "track.show_target_playlist", {{"track", id}}), (Value{{"shown", 1}}));
  EXPECT_EQ(track(e, a).active_playlist, 0u);
  // Going from playlist 1 back to the target stores the index that was left, as a number under the
  // track's id.
  EXPECT_EQ(e.session().edit.values.at("playlist.recent.1"), 1.0);
  // Toggling swaps the active and recent indices, so a second toggle returns to the start.
  // `toggled` is 1 in both directions because it counts tracks and is not a playlist index.
  EXPECT_EQ(run(e, "track.toggle_recent_playlist", {{"track", id}}), (Value{{"toggled", 1}}));
  EXPECT_EQ(track(e, a).active_playlist, 1u);
  EXPECT_EQ(e.session().edit.values.at("playlist.recent.1"), 0.0);
  EXPECT_EQ(run(e, "track.toggle_recent_playlist", {{"track", id}}), (Value{{"toggled", 1}}));
  EXPECT_EQ(track(e, a).active_playlist, 0u);
}

}  // namespace
}  // namespace halvorin::engine
