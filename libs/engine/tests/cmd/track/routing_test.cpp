// Object or bed routing and turning aux inputs into routing folders.

#include "cmd/track/track_test_support.hpp"

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::mixer::Route;

TEST(TrackObject, TogglesOrSets) {
  Session s;
  const auto a = add_track(s, "A");
  Engine e(s);
  const Value one{{"track", a.get()}};
  // Without an `object` parameter each call flips the state, starting from bed.
  EXPECT_EQ(run(e, "track.object", one)["tracks"][0], (Value{{"object", true}, {"track", a.get()}}));
  EXPECT_EQ(run(e, "track.object", one)["tracks"][0]["object"], false);
  // Run twice because a flip would end back at false, while setting leaves the flag on both times.
  for (int k = 0; k < 2; ++k) run(e, "track.object", {{"track", a.get()}, {"object", true}});
  EXPECT_TRUE(e.session().edit.flags.contains("object.1"));
}

TEST(TrackConvertAux, MembersFromTheInputBus) {
  Session s;
  const auto bus = s.add_bus("B7", ChannelFormat::Kind::Stereo);
  const auto aux = add_track(s, "Aux", TrackKind::Aux);
  const auto feeds = add_track(s, "Feeds");
  const auto sends = add_track(s, "Sends");
  s.track_mut(aux)->mixer.input = Route::bus(bus);
  // The aux also outputs to the bus it listens to, which would make it a member of itself if the
  // search did not leave it out.
  s.track_mut(aux)->mixer.output = Route::bus(bus);
  s.track_mut(feeds)->mixer.output = Route::bus(bus);
  model::mixer::SendSlot send;
  send.target = Route::bus(bus);
  // This track reaches the bus through a send only. Membership goes by main output, so it must
  // stay outside the folder.
  s.track_mut(sends)->mixer.sends[0] = send;
  Engine e(s);
  EXPECT_EQ(fail(e, "track.convert_aux_to_folder", {{"track", feeds.get()}}),
            "bad parameters for `track.convert_aux_to_folder`: select one or more aux input tracks");
  // `feeds` is no aux, but it is skipped here instead of refused because the selection holds at
  // least one aux. The one member is `feeds` itself, found through its output.
  EXPECT_EQ(run(e, "track.convert_aux_to_folder", {{"tracks", {feeds.get(), aux.get()}}}),
            (Value{{"converted", {{{"members", 1}, {"track", aux.get()}}}}}));
  EXPECT_EQ(track(e, aux).kind, TrackKind::Folder);
  EXPECT_EQ(track(e, feeds).folder, aux);
  EXPECT_FALSE(track(e, sends).folder);
  EXPECT_FALSE(track(e, aux).folder);
}

}  // namespace
}  // namespace halvorin::engine
