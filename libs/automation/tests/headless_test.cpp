/*
 * Checks the backend that runs an engine in the same process, without the desktop app. The tests
 * send method names and JSON params through call and compare the answers with what the engine
 * gives directly, or with exact error texts. Each test builds its own engine, so no state passes
 * between them. The last one goes through the MCP server to see the same refusal as a tool result.
 */
#include <halvorin/automation/headless.hpp>
#include <halvorin/automation/mcp_server.hpp>
#include <halvorin/engine/catalog.hpp>
#include <halvorin/engine/inspect.hpp>
#include <halvorin/json/node.hpp>

#include <gtest/gtest.h>

namespace halvorin::automation {
namespace {

using json::Value;

// The text must be valid JSON, because the result is dereferenced without a check.
Value parse(std::string_view text) {
  return *json::parse_value(text);
}

// Success gives "<ok>", so a call that should have failed shows up as a plain text mismatch.
std::string error_of(const CallResult& r) {
  return r ? "<ok>" : r.error().message;
}

TEST(Headless, DescribesItsSession) {
  Headless h{engine::Engine()};
  EXPECT_EQ(h.describe(), "headless engine, session `" + h.engine().session().name + "`");
}

TEST(Headless, ExecuteTakesTheCommandFromCommandOrId) {
  Headless h{engine::Engine()};
  const auto direct = h.engine().execute("engine.history", Value::object());
  ASSERT_TRUE(direct);
  // The command may stand under either key, and a string under "command" is enough even when "id"
  // is a number.
  for (const char* params : {R"({"id":"engine.history"})", R"({"command":"engine.history","params":{}})",
                             R"({"command":"engine.history","id":5})"}) {
    const auto r = h.call("engine.execute", parse(params));
    ASSERT_TRUE(r) << params << ": " << error_of(r);
    EXPECT_EQ(*r, *direct);
  }
  EXPECT_TRUE(h.call("command", parse(R"({"id":"engine.history"})")));

  struct Case {
    const char* params;
    const char* error;
  };
  // A "command" of the wrong type is an error even beside a usable "id", and params that are not
  // an object count as having no command.
  const Case cases[] = {
      {R"({"command":5,"id":"engine.history"})", "`command` required"},
      {R"({})", "`command` required"},
      {R"(["engine.history"])", "`command` required"},
      {R"({"command":"no.such"})", "unknown command `no.such`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(h.call("engine.execute", parse(c.params))), c.error) << c.params;
}

TEST(Headless, ExecuteEmptiesTheTransportQueueEvenOnFailure) {
  Headless h{engine::Engine()};
  // The request is queued by hand, so the test does not depend on a command that would produce
  // one.
  h.engine().transport_requests().push_back({engine::TransportRequest::Kind::Play, 0});
  EXPECT_FALSE(h.call("engine.execute", parse(R"({"command":"no.such"})")));
  EXPECT_TRUE(h.engine().transport_requests().empty());
  // Listing commands runs through the engine too but leaves the queue alone.
  h.engine().transport_requests().push_back({engine::TransportRequest::Kind::Play, 0});
  EXPECT_TRUE(h.call("engine.commands", Value::object()));
  EXPECT_EQ(h.engine().transport_requests().size(), 1u);
}

TEST(Headless, InspectParityAndRefusals) {
  Headless h{engine::Engine()};
  const Value summary = engine::inspect::session(h.engine(), false);
  const Value full = engine::inspect::session(h.engine(), true);
  EXPECT_EQ(*h.call("session.inspect", parse(R"({"detail":"full"})")), full);
  EXPECT_EQ(*h.call("document.inspect", parse(R"({"detail":"full"})")), full);
  // Only the exact string "full" under "detail" selects the full report. Other case, other types
  // and params that are not an object fall back to the summary.
  for (const char* params : {R"({"detail":"FULL"})", R"({"detail":true})", R"("full")", R"({})"})
    EXPECT_EQ(*h.call("session.inspect", parse(params)), summary) << params;
  EXPECT_EQ(*h.call("engine.parity", Value(nullptr)), engine::catalog::parity_json());

  EXPECT_EQ(error_of(h.call("ui.menu.list", Value::object())),
            "`ui.menu.list` needs the desktop app: start `halvorin --control 0` and use `halvorin-cli mcp "
            "--connect PORT`");
  // The desktop message is not given for "ui" without a dot or for "uix.click", which merely
  // starts with the same letters. "Engine.parity" shows that case matters.
  for (const char* m : {"ui", "uix.click", "app.quit", "Engine.parity"})
    EXPECT_EQ(error_of(h.call(m, Value::object())), std::string("unknown method `") + m + "`");
}

TEST(Headless, ServerAnswersAppOnlyToolsWithTheDesktopMessage) {
  mcp::Server server(std::make_unique<Headless>(engine::Engine()));
  const auto reply =
      server.handle(parse(R"({"id":1,"method":"tools/call","params":{"name":"ui_inspect","arguments":{}}})"));
  ASSERT_TRUE(reply);
  // The refusal arrives inside a result marked isError, not as a JSON-RPC error.
  EXPECT_EQ(reply->at("result").at("isError"), true);
  EXPECT_EQ(
      reply->at("result").at("content")[0].at("text"),
      "`ui.inspect` needs the desktop app: start `halvorin --control 0` and use `halvorin-cli mcp --connect "
      "PORT`");
}

}  // namespace
}  // namespace halvorin::automation
