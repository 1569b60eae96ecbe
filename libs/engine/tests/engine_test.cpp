/*
 * Runs small command handlers through the engine and checks what is left behind after success,
 * after a returned error and after a thrown fault. The handlers at the top write, fail or throw in
 * one fixed way; test_row wraps one in a command row and execute_spec runs it, after its guard if
 * it has one. The tests then compare the snapshot, the revision, the undo and redo stacks and the
 * journal with their values before the call. The last tests cover process-wide behaviour: the
 * logging of faults that escape a thread and the exits of plug-in hosts.
 */
#include "test_support.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/log.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

// Falls back to `renamed` when the parameters hold no name, so a row run with an empty object
// still changes the session.
CmdResult rename_ok(Engine& e, const Value& p) {
  e.session_mut().name = p.value("name", std::string("renamed"));
  return Value{{"ok", true}};
}
// Each session_mut call raises the revision by one, so the two writes here are part of the count
// the rollback test expects.
CmdResult write_then_fail(Engine& e, const Value&) {
  e.session_mut().name = "half done";
  e.session_mut().comments = "twice";
  return std::unexpected(EngineError::failed("it went wrong"));
}
CmdResult write_then_throw(Engine& e, const Value&) {
  e.session_mut().name = "half done";
  throw std::runtime_error("boom");
}
// A string literal is thrown as a const char*, which a handler for std::exception does not catch;
// its text has to be fetched separately.
CmdResult throw_text(Engine&, const Value&) {
  throw "constant text";
}
// An int carries no text at all, so the resulting error is expected to say just `panic`.
CmdResult throw_number(Engine&, const Value&) {
  throw 42;
}
// Asking for session_mut counts as a write even though nothing is changed through the reference.
CmdResult touch_only(Engine& e, const Value&) {
  e.session_mut();
  return Value();
}
// Makes one session_mut call and two zoom_mut calls. The test expects the revision to rise by one,
// so zoom_mut must not raise it.
CmdResult zoom_then_fail(Engine& e, const Value&) {
  e.session_mut().comments = "kept";  // a view-only row restores nothing but the zoom
  e.zoom_mut().samples_per_px = 7.0;
  e.zoom_mut().scroll = 99;
  return std::unexpected(EngineError::failed("no"));
}
CmdResult zoom_ok(Engine& e, const Value&) {
  e.zoom_mut().samples_per_px = 3.0;
  return Value();
}
cmd::GuardResult refuse(const Engine&) {
  return std::unexpected(std::string("not now"));
}
cmd::GuardResult guard_throws(const Engine&) {
  throw std::logic_error("guard fault");
}
// Needs a session with at least one track, because front() on an empty list is undefined. The
// three fields written here are ones the dirty check leaves out.
CmdResult select_first(Engine& e, const Value&) {
  auto& s = e.session_mut();
  s.edit.selected_tracks = {s.tracks.front()->id};
  s.edit.playhead += 100;
  s.edit.selection = {10, 20};
  return Value();
}
// Unlike the selected tracks, the selected sources do count as a change, so this handler makes the
// session dirty.
CmdResult select_sources(Engine& e, const Value&) {
  e.session_mut().edit.selected_sources = {model::SourceId{5}};
  return Value();
}

// Captures log lines for the duration of a test.
struct LogCapture {
  std::vector<std::string> lines;
  base::log::Sink previous;
  LogCapture() {
    // The sink holds a pointer to this object, so a capture must stay where it was built. The
    // views are copied into strings because they need not outlive the call.
    previous = base::log::set_sink([this](base::log::Level, std::string_view target, std::string_view msg) {
      lines.push_back(std::string(target) + ": " + std::string(msg));
    });
  }
  // Puts the earlier sink back before `lines` is destroyed; otherwise the next log line would be
  // written into a dead object.
  ~LogCapture() { base::log::set_sink(previous); }
};

TEST(EngineError, DisplaysExactTexts) {
  const std::pair<EngineError, std::string> cases[] = {
      {EngineError::unknown_command("x"), "unknown command `x`"},
      {EngineError::unavailable("x", "R"), "`x` is not available: R"},
      {EngineError::bad_params("x", "M"), "bad parameters for `x`: M"},
      {EngineError::failed("M"), "M"},
      {EngineError::io("a.wav: gone"), "a.wav: gone"},
      {EngineError::unsupported("M"), "unsupported: M"},
      {EngineError::internal("x", "M"), "internal error in `x`: M"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.text(), text);
    // The fmt formatter has to give the same text as text(), so both are checked against one
    // expected string.
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

TEST(Engine, NewEngineIsCleanAndUnknownIdsFail) {
  Engine e;
  EXPECT_FALSE(e.is_dirty());
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.redo_stack().empty());
  EXPECT_EQ(e.snapshot(), e.saved());
  auto r = e.execute("no.such", Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown command `no.such`");
  EXPECT_FALSE(e.execute("SESSION.INSPECT", Value::object()));  // case-sensitive
}

TEST(Engine, FailingHandlerRestoresSessionFlagAndHistory) {
  Engine e;
  ASSERT_TRUE(e.execute_spec(test_row("t.ok", rename_ok), Value::object()));
  const auto snapshot = e.snapshot();
  const auto undo = e.undo_stack().size();
  const auto rev = e.revision();
  // Clears the modified flag that the first rename set, so the check further down shows that a
  // failed command does not leave it set.
  e.mark_clean();
  auto r = e.execute_spec(test_row("t.fail", write_then_fail), Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "it went wrong");
  EXPECT_EQ(e.snapshot(), snapshot);
  EXPECT_FALSE(e.modified());
  EXPECT_EQ(e.undo_stack().size(), undo);
  EXPECT_EQ(e.revision(), rev + 3);  // two writes by the handler, one for the rollback
  // The one entry belongs to `t.ok`; a command that fails is not journaled.
  EXPECT_TRUE(e.journal().size() == 1);
}

TEST(Engine, FaultInHandlerBecomesInternalErrorLoggedOnce) {
  LogCapture log;
  Engine e;
  Engine second;  // the hook is installed once however many engines exist
  const auto snapshot = e.snapshot();
  const auto rev = e.revision();
  auto r = e.execute_spec(test_row("t.throw", write_then_throw), Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "internal error in `t.throw`: boom");
  EXPECT_EQ(e.snapshot(), snapshot);
  // The handler wrote once before it threw, yet the revision rises by one in total, not by one for
  // the write and one for the rollback as it does for a returned error.
  EXPECT_EQ(e.revision(), rev + 1);
  EXPECT_FALSE(e.modified());
  ASSERT_EQ(log.lines.size(), 1u);
  // LogCapture puts the target and a colon in front, so the message itself starts with `panic:
  // boom`. What follows that is left open.
  EXPECT_TRUE(log.lines[0].starts_with("halvorin_engine: panic: boom")) << log.lines[0];

  // A fault in a command that never wrote still raises the revision by exactly one.
  auto text = e.execute_spec(test_row("t.text", throw_text), Value::object());
  EXPECT_EQ(text.error().text(), "internal error in `t.text`: constant text");
  EXPECT_EQ(e.revision(), rev + 2);
  auto number = e.execute_spec(test_row("t.num", throw_number), Value::object());
  EXPECT_EQ(number.error().text(), "internal error in `t.num`: panic");
}

TEST(Engine, FaultInGuardIsReportedNotFatal) {
  Engine e;
  auto r = e.execute_spec(test_row("t.guard", rename_ok, true, false, guard_throws), Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "internal error in `t.guard`: guard fault");
  // The name still being the default shows that rename_ok left no trace: a guard that throws stops
  // the command just as a refusal does.
  EXPECT_EQ(e.session().name, "Untitled");
}

// What counts is that a key such as `track`, `at` or `sources` is present, not its value: null and
// an empty array lift the refusal too. Parameters that are not an object, or that hold other keys,
// leave it in force.
TEST(Engine, GuardRefusalIsLiftedOnlyByTargetKeys) {
  const std::pair<Value, bool> cases[] = {
      {Value::object(), false},
      {Value::array(), false},
      {Value(nullptr), false},
      {Value{{"name", "x"}, {"other", 1}}, false},
      {Value{{"track", nullptr}}, true},
      {Value{{"at", 5}}, true},
      {Value{{"sources", Value::array()}}, true},
  };
  for (const auto& [params, runs] : cases) {
    // A fresh engine for each case keeps a rename that ran from carrying over into the next one.
    Engine e;
    auto r = e.execute_spec(test_row("t.guarded", rename_ok, true, false, refuse), params);
    EXPECT_EQ(r.has_value(), runs) << params.dump();
    if (!runs) {
      EXPECT_EQ(r.error().text(), "`t.guarded` is not available: not now");
    }
  }
}

TEST(Engine, UndoRedoRestoreExactSnapshots) {
  Engine e;
  const auto s0 = e.snapshot();
  ASSERT_TRUE(e.execute_spec(test_row("t.a", rename_ok), Value{{"name", "A"}}));
  const auto s1 = e.snapshot();
  ASSERT_TRUE(e.execute_spec(test_row("t.b", rename_ok), Value{{"name", "B"}}));
  const auto s2 = e.snapshot();
  EXPECT_EQ(e.undo_history(), (std::vector<std::string>{"t.a", "t.b"}));
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.snapshot(), s1);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.snapshot(), s0);
  // With both steps undone there is nothing left, and undo reports that by returning false.
  EXPECT_FALSE(e.undo());
  EXPECT_FALSE(e.is_dirty());  // back where it was saved, though modified
  EXPECT_TRUE(e.modified());
  ASSERT_TRUE(e.redo());
  EXPECT_EQ(e.snapshot(), s1);
  ASSERT_TRUE(e.redo());
  EXPECT_EQ(e.snapshot(), s2);
  EXPECT_FALSE(e.redo());
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(e.redo_stack().size(), 1u);
  EXPECT_EQ(e.redo_stack().back().label, "t.b");
  // A new command after an undo drops the step that could have been redone, here `t.b`.
  ASSERT_TRUE(e.execute_spec(test_row("t.c", rename_ok), Value{{"name", "C"}}));
  EXPECT_TRUE(e.redo_stack().empty());
  // Undo and redo neither add nor remove entries: the journal holds the three commands that were
  // executed, including the undone `t.b`.
  EXPECT_EQ(e.journal().size(), 3u);
  EXPECT_EQ(e.journal().back().id, "t.c");
  EXPECT_EQ(e.journal().back().params, (Value{{"name", "C"}}));
}

TEST(Engine, UndoKeepsTwoHundredSteps) {
  Engine e;
  for (int i = 0; i < 201; ++i)
    ASSERT_TRUE(e.execute_spec(test_row("t.a", rename_ok), Value{{"name", std::to_string(i)}}));
  EXPECT_EQ(e.undo_stack().size(), 200u);
  // Ends when undo returns false. Of the 201 steps the oldest was dropped, so 200 undos lead back
  // to the name set by the first command, not to `Untitled`.
  while (e.undo()) {
  }
  EXPECT_EQ(e.session().name, "0");  // the first change can no longer be undone
}

TEST(Engine, WriteWithoutChangeStillRecordsAStep) {
  Engine e;
  const auto rev = e.revision();
  ASSERT_TRUE(e.execute_spec(test_row("t.touch", touch_only), Value::object()));
  EXPECT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.revision(), rev + 1);
  EXPECT_FALSE(e.is_dirty());
  // Not undoable: no step, but the journal entry is written when journaled.
  auto row = test_row("t.plain", touch_only, false);
  row.journaled = true;
  ASSERT_TRUE(e.execute_spec(row, Value::object()));
  EXPECT_EQ(e.undo_stack().size(), 1u);
  EXPECT_EQ(e.journal().size(), 2u);
}

TEST(Engine, DirtyCheckIgnoresSelectionPlayheadAndZoom) {
  Session s;
  // select_first reads the first track, so the session needs one before the engine takes it over.
  add_track(s, "Bass");
  Engine e(std::move(s));
  ASSERT_TRUE(e.execute_spec(test_row("t.select", select_first), Value::object()));
  ASSERT_TRUE(e.execute_spec(test_row("t.zoom", zoom_ok, false, true), Value::object()));
  // The two checks differ: modified() is a flag raised by the writes, while is_dirty() compares
  // content and skips the view state.
  EXPECT_TRUE(e.modified());
  EXPECT_FALSE(e.is_dirty());
  ASSERT_TRUE(e.execute_spec(test_row("t.src", select_sources), Value::object()));
  EXPECT_TRUE(e.is_dirty());

  // Dirtiness follows the content, not the number of writes: renaming away from the saved name and
  // back again makes the session clean once more.
  Engine back;
  ASSERT_TRUE(back.execute_spec(test_row("t.a", rename_ok), Value{{"name", "Other"}}));
  EXPECT_TRUE(back.is_dirty());
  ASSERT_TRUE(back.execute_spec(test_row("t.a", rename_ok), Value{{"name", "Untitled"}}));
  EXPECT_FALSE(back.is_dirty());
}

TEST(Engine, MarkCleanKeepsHistoryReplaceSessionClearsIt) {
  Engine e;
  ASSERT_TRUE(e.execute_spec(test_row("t.a", rename_ok), Value{{"name", "A"}}));
  e.mark_clean();
  EXPECT_FALSE(e.is_dirty());
  EXPECT_EQ(e.undo_stack().size(), 1u);
  e.clipboard().length = 7;
  e.path() = "/tmp/x.brakel";

  Session next;
  // The selection starts before zero, but the transport is expected at position 0 after the
  // replacement, not at -5.
  next.edit.selection = {-5, 10};
  // This request belongs to the old session. After the replacement it must be gone, with a single
  // SessionChanged request in the queue.
  e.transport_requests().push_back({TransportRequest::Kind::Play, 0});
  e.replace_session(std::move(next));
  EXPECT_FALSE(e.is_dirty());
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.redo_stack().empty());
  EXPECT_EQ(e.transport(), (TransportStatus{0, false, false}));
  ASSERT_EQ(e.transport_requests().size(), 1u);
  EXPECT_EQ(e.transport_requests()[0].kind, TransportRequest::Kind::SessionChanged);
  EXPECT_EQ(e.clipboard().length, 7);  // the clipboard is not part of the session
  EXPECT_TRUE(e.path().has_value());
  // The journal entry of `t.a` outlives the session it was run on, as do the clipboard and the
  // path.
  EXPECT_EQ(e.journal().size(), 1u);
}

TEST(Engine, FailingViewOnlyCommandRestoresOnlyTheZoom) {
  Engine e;
  const auto zoom = e.session().edit.zoom;
  const auto rev = e.revision();
  auto r = e.execute_spec(test_row("t.zoomfail", zoom_then_fail, false, true), Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(e.session().edit.zoom, zoom);
  EXPECT_EQ(e.session().comments, "kept");
  EXPECT_EQ(e.revision(), rev + 1);  // the handler's own write; restoring the zoom adds nothing
  EXPECT_TRUE(e.undo_stack().empty());
  EXPECT_TRUE(e.journal().empty());
}

TEST(Engine, TargetTracksFollowSessionOrder) {
  Session s;
  auto a = add_track(s, "A");
  auto b = add_track(s, "B");
  // Has the tracks in the wrong order, names `b` twice and includes an id that no track has. The
  // result lists each existing track once, in session order.
  s.edit.selected_tracks = {b, model::TrackId{999}, a, b};
  Engine e(std::move(s));
  EXPECT_EQ(e.target_tracks(), (std::vector<model::TrackId>{a, b}));
}

TEST(Engine, MessagesKeepTheNewestHundred) {
  Engine e;
  for (int i = 0; i < 101; ++i) e.message("m" + std::to_string(i));
  // 101 messages from `m0` to `m100` were sent, so `m0` is the one pushed out.
  ASSERT_EQ(e.messages().size(), 100u);
  EXPECT_EQ(e.messages().front(), "m1");
  EXPECT_EQ(e.messages().back(), "m100");
}

TEST(Engine, ChangingOneClipCopiesOneTrack) {
  Session s;
  auto a = add_track(s, "A");
  auto b = add_track(s, "B");
  auto clip = add_clip(s, a, "c", 0, 100);
  add_clip(s, b, "d", 0, 100);
  Engine e(std::move(s));
  // Must be taken before the write, as it is what the later state is compared with, track by
  // track.
  const auto before = e.snapshot();
  e.session_mut().find_clip_mut(clip)->name = "changed";
  EXPECT_NE(e.snapshot(), before);
  // The untouched track is still shared with the saved snapshot.
  EXPECT_TRUE(e.session().tracks[1].same(before->tracks[1]));
  EXPECT_FALSE(e.session().tracks[0].same(before->tracks[0]));
}

TEST(PanicMessage, TakesTheFaultsOwnText) {
  // Throws its argument by value and hands the caught exception to panic_message. The literal
  // decays to const char* when passed, so that case matches a thrown literal.
  auto msg = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(msg(std::runtime_error("r")), "r");
  EXPECT_EQ(msg("c"), "c");
  EXPECT_EQ(msg(std::string("s")), "s");
  EXPECT_EQ(msg(7), "panic");
}

TEST(PanicHookDeathTest, FaultOutsideCommandsIsLoggedBeforeTheProcessEnds) {
  // This style runs the test binary again for the child process, which is the dependable choice
  // when the tested statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception leaving a thread's function ends the process through std::terminate, so the whole
  // block runs in a child and the parent keeps its own sink. The pattern is matched against the
  // child's stderr, which is why the sink prints there. The engine is created first because the
  // hook comes with it.
  EXPECT_DEATH(
      {
        base::log::set_sink([](base::log::Level, std::string_view, std::string_view msg) {
          // A string_view need not end in a zero byte, so its length is passed along.
          std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
        });
        Engine e;
        std::thread([] { throw std::runtime_error("escaped fault"); }).join();
      },
      "panic: escaped fault");
}

TEST(PluginHosts, ShutdownRunsEachExitOnce) {
  int runs = 0;
  register_plugin_host_exit([&runs] { ++runs; });
  shutdown_plugin_hosts();
  // The second call finds nothing left to run, which keeps the count at 1.
  shutdown_plugin_hosts();
  EXPECT_EQ(runs, 1);
  register_plugin_host_exit([&runs] { ++runs; });  // a late host exits at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace halvorin::engine
