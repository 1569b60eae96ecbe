/*
 * Runs transport commands by id and checks what they leave behind in the engine. Play, stop,
 * record and the like put requests in a queue that nothing in these tests consumes, so the
 * reported transport state stays still unless a test sets it by hand. Locate queues a request and
 * also moves the edit playhead, while the rewind and go-to commands are judged by the position
 * they return. Tests that compare the whole queue clear it before their first command.
 */
#include "test_support.hpp"

#include <halvorin/engine/registry.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using Kind = TransportRequest::Kind;
using Requests = std::vector<TransportRequest>;

TEST(TransportCommands, QueueingRows) {
  const std::pair<std::string_view, Kind> cases[] = {{"transport.stop", Kind::Stop},
                                                     {"transport.toggle", Kind::TogglePlay},
                                                     {"transport.record", Kind::Record},
                                                     {"transport.pause", Kind::Pause},
                                                     {"transport.half_speed", Kind::HalfSpeed},
                                                     {"transport.play_selection", Kind::PlaySelection}};
  for (const auto& [id, kind] : cases) {
    Engine e;
    // Cleared first, so the comparison below sees just what this command queued.
    e.transport_requests().clear();
    const auto rev = e.revision();
    EXPECT_EQ(run(e, id), Value::object());
    EXPECT_EQ(e.transport_requests(), (Requests{{kind, 0}})) << id;
    // Queueing leaves the session as it was: the revision stands still and there is nothing to
    // undo, though the command is still journaled.
    EXPECT_EQ(e.revision(), rev);
    EXPECT_EQ(e.journal().size(), 1u);
    EXPECT_TRUE(e.undo_history().empty());
  }
  EXPECT_EQ(find_command("transport.play_selection")->menu,
            (std::vector<std::string_view>{"Edit", "Selection"}));
  EXPECT_EQ(find_command("transport.record")->shortcut, "Cmd+Space");
}

TEST(TransportCommands, PlayQueuesWithoutMovingThePlayhead) {
  Engine e;
  e.transport_requests().clear();
  run(e, "transport.play", R"({"from": -500})");
  // The start of -500 is raised to 0, and the locate comes ahead of the play so that playback
  // begins at the new place.
  EXPECT_EQ(e.transport_requests(), (Requests{{Kind::Locate, 0}, {Kind::Play, 0}}));
  EXPECT_EQ(e.session().edit.playhead, 0);
  run(e, "transport.play");
  // Without "from" a single play request is added, making 2 + 1 = 3.
  EXPECT_EQ(e.transport_requests().size(), 3u);
  EXPECT_EQ(error_text(e, "transport.play", R"({"from": true})"),
            "bad parameters for `transport.play`: `from` must be samples, {seconds}, or a time string");
  // The position is checked before anything is queued, so a refused play leaves no stray request
  // behind.
  EXPECT_EQ(e.transport_requests().size(), 3u);
  // Status reads the transport state and not the queue, so two waiting play requests still show as
  // stopped.
  EXPECT_EQ(run(e, "transport.status"),
            Value::parse(R"({"playing": false, "recording": false, "position": 0})"));
}

TEST(TransportCommands, LocateMovesPlayheadAndSelection) {
  auto e = with_selection(0, 96'000);
  EXPECT_EQ(run(e, "transport.locate", R"({"at": 48000})"), Value::parse(R"({"at": 48000})"));
  EXPECT_EQ(e.session().edit.playhead, 48000);
  // 48000 lies inside the range, so the selection survives the move.
  EXPECT_EQ(e.session().edit.selection, (time::Range{0, 96'000}));
  EXPECT_EQ(e.transport_requests().back(), (TransportRequest{Kind::Locate, 48000}));
  EXPECT_TRUE(e.undo_history().empty());

  auto c = with_selection(0, 0);
  run(c, "transport.locate", R"({"at": 48000})");
  // An empty selection follows the playhead and stays empty, with both ends at 48000.
  EXPECT_EQ(c.session().edit.selection, (time::Range{48000, 48000}));
  EXPECT_EQ(run(c, "transport.locate", R"({"at": -1})")["at"], 0);
  EXPECT_EQ(error_text(c, "transport.locate", "{}"), "bad parameters for `transport.locate`: `at` required");
  // An explicit null counts as given but malformed, hence a different message from the one for a
  // missing key.
  EXPECT_EQ(error_text(c, "transport.locate", R"({"at": null})"),
            "bad parameters for `transport.locate`: `at` must be samples, {seconds}, or a time string");
  EXPECT_EQ(run(c, "transport.rtz")["at"], 0);
  EXPECT_EQ(run(c, "transport.go_to_end")["at"], 0);
  Session s;
  auto t = add_track(s, "A");
  add_clip(s, t, "c", 1000, 500);
  Engine withclip(std::move(s));
  // The end is the clip's start plus its length, 1000 + 500.
  EXPECT_EQ(run(withclip, "transport.go_to_end")["at"], 1500);
}

TEST(TransportCommands, RewindAndFastForward) {
  struct Case {
    std::string_view id;
    std::string_view params;
    std::int64_t at;
  };
  // Each case starts at 24000 at 48000 samples a second. Forward 2.5 s gives 24000 + 120000 =
  // 144000, a negative step counts as none, and a huge one is cut to 86400 s, a day. Rewinding
  // stops at 0, and a text step is not refused.
  const Case cases[] = {{"transport.rewind", "{}", 0},
                        {"transport.fast_forward", R"({"seconds": 2.5})", 144'000},
                        {"transport.fast_forward", R"({"seconds": -3})", 24'000},
                        {"transport.fast_forward", R"({"seconds": 100000})", 24'000 + 48'000LL * 86'400},
                        {"transport.rewind", R"({"seconds": "x"})", 0}};
  for (const auto& c : cases) {
    auto e = with_selection(24'000, 24'000);
    EXPECT_EQ(run(e, c.id, c.params)["at"], c.at) << c.id << c.params;
  }
  auto playing = with_selection(0, 10);
  playing.transport().playing = true;
  playing.transport().position = 96'000;
  // While playing, the step counts from the transport's position and not from the edit playhead:
  // 96000 - 48000.
  EXPECT_EQ(run(playing, "transport.rewind")["at"], 48'000);

  // Landing inside a selection keeps it, so the next step starts from the same place.
  auto sel = with_selection(0, 200'000);
  EXPECT_EQ(run(sel, "transport.fast_forward")["at"], 48'000);
  EXPECT_EQ(run(sel, "transport.fast_forward")["at"], 48'000);
}

}  // namespace
}  // namespace halvorin::engine
