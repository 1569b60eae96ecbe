// The second track table's rows, and bypassing inserts or muting sends by slot range and plug-in category.

#include "cmd/track/track_test_support.hpp"

#include <halvorin/model/insert.hpp>
#include <halvorin/model/send_slot.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using namespace testing::track_cmd;
using json::Value;
using model::mixer::Insert;

TEST(TrackMoreTable, RowsAndTexts) {
  const char* ids[] = {"track.object", "track.bypass_eq", "track.write_midi_rtp",
                       "track.toggle_recent_playlist"};
  for (auto id : ids) ASSERT_NE(find_command(id), nullptr) << id;
  // Saving writes a file and leaves the session alone, so it has nothing to undo, while loading
  // changes tracks.
  EXPECT_FALSE(find_command("track.save_preset")->undoable);
  EXPECT_TRUE(find_command("track.load_preset")->undoable);
  EXPECT_EQ(find_command("track.toggle_recent_playlist")->shortcut, "Ctrl+Alt+Shift+Left");
  EXPECT_EQ(find_command("track.bypass_eq")->menu,
            (std::vector<std::string_view>{"Track", "Bypass Inserts"}));
}

TEST(TrackBypassAndMuteBySlot, CategoriesAndRanges) {
  Session s;
  const auto a = add_track(s, "A");
  auto& m = s.track_mut(a)->mixer;
  m.inserts[0] = Insert::make("compressor");
  m.inserts[1] = Insert::make("eq_7band");
  m.inserts[2] = Insert::make("vst3:FabFilterEQ");
  // Index 6 lies in the `fj` range and outside `ae`. This insert starts out bypassed, so the
  // dynamics category begins in a mixed state.
  m.inserts[6] = Insert::make("maximizer");
  m.inserts[6]->bypass = true;
  m.sends[6] = model::mixer::SendSlot{};
  Engine e(s);
  const auto id = a.get();
  // Only `eq_7band` counts as an EQ. The `vst3:` insert in slot 2 is left alone even though its
  // name contains "EQ".
  EXPECT_EQ(run(e, "track.bypass_eq", {{"track", id}}), (Value{{"bypass", true}, {"inserts", 1}}));
  EXPECT_TRUE(track(e, a).mixer.inserts[1]->bypass);
  EXPECT_FALSE(track(e, a).mixer.inserts[2]->bypass);
  // Without a `bypass` parameter the new state comes from the matched inserts. The compressor is
  // still active, so both go to bypassed, and the next call finds both bypassed and releases them.
  EXPECT_EQ(run(e, "track.bypass_dynamics", {{"track", id}}), (Value{{"bypass", true}, {"inserts", 2}}));
  EXPECT_EQ(run(e, "track.bypass_dynamics", {{"track", id}}), (Value{{"bypass", false}, {"inserts", 2}}));
  // An explicit `bypass` sets the state instead of flipping it. The maximizer is already active
  // here and is still counted.
  EXPECT_EQ(run(e, "track.bypass_inserts_fj", {{"track", id}, {"bypass", false}}),
            (Value{{"bypass", false}, {"inserts", 1}}));
  // With no matching insert the call succeeds and reports false with a count of 0. Sends behave
  // the same way for an empty range.
  EXPECT_EQ(run(e, "track.bypass_reverb", {{"track", id}}), (Value{{"bypass", false}, {"inserts", 0}}));
  EXPECT_EQ(run(e, "track.mute_sends_ae", {{"track", id}}), (Value{{"mute", false}, {"sends", 0}}));
  EXPECT_EQ(run(e, "track.mute_sends_fj", {{"track", id}}), (Value{{"mute", true}, {"sends", 1}}));
  EXPECT_EQ(run(e, "track.mute_sends_fj", {{"track", id}}), (Value{{"mute", false}, {"sends", 1}}));
  // The category commands report parameter errors under the `track.bypass_inserts` id, not the id
  // that was run.
  EXPECT_EQ(fail(e, "track.bypass_delay", {{"tracks", {"nobody"}}}),
            "bad parameters for `track.bypass_inserts`: unknown track \"nobody\"");
}

}  // namespace
}  // namespace halvorin::engine
