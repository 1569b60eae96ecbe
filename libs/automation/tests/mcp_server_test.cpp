/*
 * Tests the MCP server by feeding it request lines and comparing the lines it writes, often byte
 * for byte. Most tests share a fixture whose server talks to a recording fake backend, so they can
 * check both the reply and the method and params that were passed on. Input and output are FILE
 * streams: temporary files and memory for the plain cases, and a pipe with a writer thread where
 * timing matters. The final test runs a real headless engine against recorded replies.
 */
#include "halvorin_test_data.hpp"

#include <halvorin/automation/headless.hpp>
#include <halvorin/automation/mcp_resources.hpp>
#include <halvorin/automation/mcp_server.hpp>
#include <halvorin/automation/mcp_tools.hpp>
#include <halvorin/engine/demo.hpp>
#include <halvorin/json/node.hpp>

#include "fake_backend.hpp"

#include <halvorin/dsp/external.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace halvorin::automation::mcp {
namespace {

using json::Value;
using testing::FakeBackend;
using testing::RecordedCall;

// Bad JSON is reported as a test failure and replaced by a default value, so the test goes on
// instead of dereferencing nothing.
Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The error is empty when serving ended normally. Output written before an error is kept beside
// it.
struct Served {
  std::string output;
  std::optional<std::string> error;
};

// Runs `serve` over the given input bytes and collects what it writes.
Served serve_text(Server& server, std::string_view input) {
  std::FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // Writing left the position at the end, so without the rewind the server would see empty input.
  std::rewind(in);
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  auto r = server.serve(in, out);
  // The buffer and its length are only settled once the memory stream is flushed or closed, so
  // this must come before they are read. The buffer then belongs to the caller and is freed below.
  std::fclose(out);
  std::fclose(in);
  Served s{std::string(buf, len), r ? std::nullopt : std::optional<std::string>(r.error().message)};
  std::free(buf);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : server_(std::make_unique<FakeBackend>(&calls_, [this](std::string_view m, const Value& p) {
          return handler_ ? handler_(m, p) : CallResult(Value{{"echo", std::string(m)}});
        })) {}

  // The reply to one request line (which must produce exactly one line).
  Value ask(std::string_view line) {
    // The line feed is added here, so callers pass the bare request. Two reply lines would not
    // parse as one JSON value and would fail in parse.
    const auto s = serve_text(server_, std::string(line) + "\n");
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(!s.output.empty() && s.output.back() == '\n') << s.output;
    return parse(s.output);
  }
  // The argument is the whole params object, name included. A reply with a JSON-RPC error has no
  // "result", so this helper suits only calls that end in a tool result, failed or not.
  Value call_tool(std::string_view name_and_args) {
    const Value reply = ask(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                            std::string(name_and_args) + "}");
    return reply.at("result");
  }

  // Declared before the server, and so destroyed after it, because the backend inside the server
  // holds a pointer to this log.
  std::vector<RecordedCall> calls_;
  FakeBackend::Handler handler_;
  Server server_;
};

TEST_F(ServerTest, LinesWithoutRepliesWriteNothing) {
  // Blank lines, empty batches, batches made only of notifications or non-objects, and single
  // values without an id get no output at all, not even an empty array.
  const char* cases[] = {
      "\n",
      " \t \n",
      "[]\n",
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"method":"ping"}])"
      "\n",
      "[1, \"a\", null]\n",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"execute","arguments":{"command":"x"}}})"
      "\n",
      "{}\n",
      "5\n",
  };
  for (const char* input : cases) {
    const auto s = serve_text(server_, input);
    EXPECT_EQ(s.output, "") << input;
    EXPECT_FALSE(s.error) << input;
  }
  // The tools/call case has no id, and it must not reach the backend either: a request without an
  // id is not run silently.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServerTest, ReplyLinesAreCompactWithSortedKeys) {
  struct Case {
    const char* input;
    const char* output;
  };
  // The id comes back as it was sent, whatever its JSON type, with object keys sorted. An explicit
  // null id still earns a reply, unlike a missing one. Method names match exactly, so "Ping" is
  // unknown, and a notification name sent with an id is answered as an unknown method. In a batch
  // only the entry with an id adds to the reply array.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"method":"ping","params":[1,2]})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"method":"foo"})",
       R"({"error":{"code":-32601,"message":"method not found: foo"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3})", R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":""})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":5,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"ping"},{"method":"ping"}])", R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {R"({"id":1,"method":"resources/templates/list","params":7})",
       R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
  };
  for (const auto& c : cases) {
    // The input ends in a carriage return and line feed, yet the reply must end in a line feed
    // alone.
    const auto s = serve_text(server_, std::string(c.input) + "\r\n");
    EXPECT_EQ(s.output, std::string(c.output) + "\n") << c.input;
  }
}

TEST_F(ServerTest, ParseErrorsAnswerWithNullIdAndServingGoesOn) {
  // Three input lines: a lone brace, a batch cut off in its second request, and a good ping
  // without a final line feed.
  const auto s =
      serve_text(server_, "{\n[{\"id\":1,\"method\":\"ping\"}, {\"id\":2,\n{\"id\":2,\"method\":\"ping\"}");
  const auto nl = s.output.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const Value first = parse(s.output.substr(0, nl));
  EXPECT_EQ(first.at("id"), Value(nullptr));
  EXPECT_EQ(first.at("error").at("code"), kParseError);
  const std::string message = first.at("error").at("message").get<std::string>();
  // The wording between the prefix and the position belongs to the JSON parser, so only the two
  // ends are pinned.
  EXPECT_EQ(message.rfind("parse error: ", 0), 0u) << message;
  EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  // The malformed batch is one parse error: none of its requests ran. The last line has no line feed.
  const auto lines = s.output.substr(nl + 1);
  EXPECT_NE(lines.find("-32700"), std::string::npos);
  EXPECT_TRUE(lines.ends_with("{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n")) << lines;
  // One reply for each input line: two parse errors and the ping. Had the cut-off batch been
  // answered in part, the count or the codes would differ.
  EXPECT_EQ(std::count(s.output.begin(), s.output.end(), '\n'), 3);
}

TEST_F(ServerTest, InvalidUtf8EndsServingWithTheReadError) {
  // The bytes ff and fe never occur in UTF-8. The ping before them is answered and its reply stays
  // in the output, while the ping after them is never served.
  const auto s =
      serve_text(server_, "{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(s.output, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(s.error, "stream did not contain valid UTF-8");
}

TEST_F(ServerTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* params;
    const char* version;
  };
  // The three listed versions are echoed. An unknown version, a trailing space, a number or params
  // that are not an object all lead to 2025-06-18.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26 "})", "2025-06-18"},
      {R"({"protocolVersion":2025})", "2025-06-18"},
      {R"([1])", "2025-06-18"},
  };
  for (const auto& c : cases) {
    const Value r =
        ask(std::string(R"({"id":1,"method":"initialize","params":)") + c.params + "}").at("result");
    EXPECT_EQ(r.at("protocolVersion"), c.version) << c.params;
  }
  // Params may be missing altogether.
  const Value r = ask(R"({"id":1,"method":"initialize"})").at("result");
  EXPECT_EQ(json::dump(r.at("capabilities")), R"({"resources":{},"tools":{}})");
  EXPECT_EQ(json::dump(r.at("serverInfo")), R"({"name":"halvorin","version":"0.6.0"})");
  // The last line of the instructions is built from the backend's describe(), here "fake backend".
  EXPECT_EQ(r.at("instructions"), std::string(kInstructions) + "\nBackend: fake backend.");
  // Protocol version, capabilities, server info and instructions, and nothing besides.
  EXPECT_EQ(r.size(), 4u);
  // The handshake is answered by the server alone, without a call to the backend.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServerTest, ToolsListHasTheSeventeenDefinitions) {
  const Value tools = ask(R"({"id":1,"method":"tools/list"})").at("result").at("tools");
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.at("name").get<std::string>());
    // Tools without required arguments still carry the list, then empty.
    EXPECT_TRUE(t.at("inputSchema").at("required").is_array());
    EXPECT_EQ(t.at("inputSchema").at("type"), "object");
  }
  // The order is part of the check, and the numeric indexes below rely on it: 1 is execute, 2
  // batch, 7 import_audio, 9 parity, 13 menu_invoke and 15 drag.
  const std::vector<std::string> expected = {
      "list_commands", "execute",      "batch",        "inspect_session", "new_session",
      "open_session",  "save_session", "import_audio", "bounce_mix",      "parity",
      "screenshot",    "ui_inspect",   "ui_set",       "menu_invoke",     "click",
      "drag",          "key"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(json::dump(tools[1]),
            R"({"description":"Run one command by id with JSON params. Returns the command's result.",)"
            R"("inputSchema":{"properties":{"command":{"type":"string"},"params":{"type":"object"}},)"
            R"("required":["command"],"type":"object"},"name":"execute"})");
  EXPECT_EQ(
      json::dump(tools[2].at("inputSchema")),
      R"({"properties":{"calls":{"items":{"properties":{"command":{"type":"string"},)"
      R"("params":{"type":"object"}},"type":"object"},"type":"array"},"keep_going":{"type":"boolean"}},)"
      R"("required":["calls"],"type":"object"})");
  // The empty schema for "at" accepts any JSON value, while "track" takes a string or an integer.
  EXPECT_EQ(json::dump(tools[7].at("inputSchema").at("properties")),
            R"({"at":{},"path":{"type":"string"},"track":{"type":["string","integer"]}})");
  EXPECT_EQ(json::dump(tools[15].at("inputSchema").at("required")), R"(["x","y","to_x","to_y"])");
  EXPECT_EQ(tools[13].at("description"),
            "APP_ONLY. Invoke a menu item like a click (may open its dialog), e.g. \"Track > New...\".");
  EXPECT_EQ(json::dump(tools[9].at("inputSchema")), R"({"properties":{},"required":[],"type":"object"})");
}

TEST_F(ServerTest, ToolsCallSendsTheBackendMethods) {
  struct Case {
    const char* call;
    const char* method;
    const char* params;
  };
  // Left-out optional values are filled in differently. "filter" and "detail" go out as null, and
  // missing execute params become an empty object, but an explicit null stays null. The session
  // and file tools pass their arguments on whole as the command's params, even an array. The
  // parity and ui_inspect tools drop theirs, and ui_set sends only what is under "state". A
  // command's leading space is kept here, whereas batch trims it.
  const Case cases[] = {
      {R"({"name":"list_commands"})", "engine.commands", R"({"filter":null})"},
      {R"({"name":"list_commands","arguments":{"filter":"track."}})", "engine.commands",
       R"({"filter":"track."})"},
      {R"({"name":"execute","arguments":{"command":"track.new"}})", "engine.execute",
       R"({"command":"track.new","params":{}})"},
      {R"({"name":"execute","arguments":{"command":" track.new","params":null}})", "engine.execute",
       R"({"command":" track.new","params":null})"},
      {R"({"name":"inspect_session"})", "session.inspect", R"({"detail":null})"},
      {R"({"name":"inspect_session","arguments":{"detail":"full"}})", "session.inspect",
       R"({"detail":"full"})"},
      {R"({"name":"new_session","arguments":{"template":"demo"}})", "engine.execute",
       R"({"command":"session.new","params":{"template":"demo"}})"},
      {R"({"name":"open_session","arguments":{"path":"a.brakel"}})", "engine.execute",
       R"({"command":"session.open","params":{"path":"a.brakel"}})"},
      {R"({"name":"save_session","arguments":[1]})", "engine.execute",
       R"({"command":"session.save","params":[1]})"},
      {R"({"name":"import_audio","arguments":{"path":"a.wav"}})", "engine.execute",
       R"({"command":"file.import_audio","params":{"path":"a.wav"}})"},
      {R"({"name":"bounce_mix","arguments":{"path":"m.wav"}})", "engine.execute",
       R"({"command":"file.bounce_mix","params":{"path":"m.wav"}})"},
      {R"({"name":"parity","arguments":{"x":1}})", "engine.parity", "{}"},
      {R"({"name":"ui_inspect","arguments":{"x":1}})", "ui.inspect", "{}"},
      {R"({"name":"ui_set"})", "ui.set", "{}"},
      {R"({"name":"ui_set","arguments":{"state":{"window":"Mix"}}})", "ui.set", R"({"window":"Mix"})"},
      {R"({"name":"menu_invoke","arguments":{"path":"Track > New..."}})", "ui.menu.invoke",
       R"({"path":"Track > New..."})"},
      {R"({"name":"click","arguments":{"x":1,"y":2}})", "ui.click", R"({"x":1,"y":2})"},
      {R"({"name":"drag","arguments":{"x":1}})", "ui.drag", R"({"x":1})"},
      {R"({"name":"key","arguments":{"key":"a"}})", "ui.key", R"({"key":"a"})"},
      {R"({"name":"screenshot"})", "ui.screenshot", "{}"},
  };
  for (const auto& c : cases) {
    // Clearing the log for each case lets the size check below prove that one tool call makes
    // exactly one backend call.
    calls_.clear();
    const Value r = call_tool(c.call);
    EXPECT_EQ(r.at("isError"), false) << c.call;
    ASSERT_EQ(calls_.size(), 1u) << c.call;
    EXPECT_EQ(calls_[0].method, c.method) << c.call;
    // Comparing dumped text also tells null from an absent key.
    EXPECT_EQ(json::dump(calls_[0].params), c.params) << c.call;
  }
}

TEST_F(ServerTest, ToolResultsAndFailures) {
  struct Case {
    const char* call;
    bool is_error;
    const char* text;
  };
  // Answers three made-up commands with a string, a null and an object, and fails anything else.
  // It never says "`command` required", so that text in a case below must come from the server.
  handler_ = [](std::string_view method, const Value& p) -> CallResult {
    if (method == "engine.execute") {
      const auto id = p.at("command").get<std::string>();
      if (id == "text") return Value("hello");
      if (id == "null") return Value(nullptr);
      if (id == "obj") return Value{{"b", Value::array({1, 2})}, {"a", Value::object()}};
    }
    return std::unexpected(AutomationError{"unknown command `x`"});
  };
  // A missing tool name is reported as an empty one, and names are case-sensitive. Results become
  // JSON text, so a string keeps its quotes, and objects are indented by two spaces with sorted
  // keys: "b" is given first but "a" is printed first.
  const Case cases[] = {
      {R"({})", true, "unknown tool ``"},
      {R"({"name":"Execute"})", true, "unknown tool `Execute`"},
      {R"({"name":"execute"})", true, "`command` required"},
      {R"({"name":"execute","arguments":{"command":5}})", true, "`command` required"},
      {R"({"name":"execute","arguments":{"command":"text"}})", false, "\"hello\""},
      {R"({"name":"execute","arguments":{"command":"null"}})", false, "null"},
      {R"({"name":"execute","arguments":{"command":"obj"}})", false,
       "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {R"({"name":"execute","arguments":{"command":"x"}})", true, "unknown command `x`"},
  };
  for (const auto& c : cases) {
    // Failures too must arrive as a result with one text item, since call_tool reads "result" from
    // the reply.
    const Value r = call_tool(c.call);
    EXPECT_EQ(r.at("isError"), c.is_error) << c.call;
    ASSERT_EQ(r.at("content").size(), 1u);
    EXPECT_EQ(r.at("content")[0].at("type"), "text");
    EXPECT_EQ(r.at("content")[0].at("text"), c.text) << c.call;
  }
}

TEST_F(ServerTest, ScreenshotPassesPngDataOnAsAnImage) {
  // The width is there to show that other fields are dropped once the answer is turned into an
  // image item.
  handler_ = [](std::string_view, const Value&) -> CallResult {
    return Value{{"png_base64", "iVBORw0KGgo="}, {"width", 10}};
  };
  EXPECT_EQ(json::dump(call_tool(R"({"name":"screenshot"})")),
            R"({"content":[{"data":"iVBORw0KGgo=","mimeType":"image/png","type":"image"}],"isError":false})");
  // Image data that is not a string leaves the answer as ordinary indented text.
  handler_ = [](std::string_view, const Value&) -> CallResult { return Value{{"png_base64", 5}}; };
  EXPECT_EQ(call_tool(R"({"name":"screenshot"})").at("content")[0].at("text"), "{\n  \"png_base64\": 5\n}");
}

TEST_F(ServerTest, BatchRunsCallsInOrder) {
  // Fails for "bad" and otherwise returns the params it was given, so each result shows what the
  // server passed on.
  handler_ = [](std::string_view, const Value& p) -> CallResult {
    if (p.at("command") == "bad") return std::unexpected(AutomationError{"no"});
    return p.at("params");
  };
  struct Case {
    const char* args;
    bool is_error;
    const char* text;
    // Counts the calls that reached the backend, which can be fewer than the entries in the reply.
    int calls;
  };
  // One failed entry marks the whole batch as an error, even when it runs to the end. It stops at
  // the first failure unless keep_going is the boolean true; the string "true" does not count, so
  // "c" is not run. Names are trimmed, so " a " is reported as "a", and missing params become an
  // empty object. An entry that is not an object, or has a missing or blank command, is reported
  // under an empty name without a backend call. Unlike a single tool's result, the text is
  // compact.
  const Case cases[] = {
      {R"({"calls":[]})", false, "[]", 0},
      {R"({})", true, "`calls` must be an array", 0},
      {R"({"calls":{"command":"a"}})", true, "`calls` must be an array", 0},
      {R"({"calls":[{"command":" a ","params":1},{"command":"bad"},{"command":"c"}]})", true,
       R"([{"command":"a","ok":true,"result":1},{"command":"bad","error":"no","ok":false}])", 2},
      {R"({"calls":[{"command":"a"},{"command":"bad"},{"command":"c","params":null}],"keep_going":true})",
       true,
       R"([{"command":"a","ok":true,"result":{}},{"command":"bad","error":"no","ok":false},)"
       R"({"command":"c","ok":true,"result":null}])",
       3},
      {R"({"calls":[{"command":"a"},{"command":"bad"},{"command":"c"}],"keep_going":"true"})", true,
       R"([{"command":"a","ok":true,"result":{}},{"command":"bad","error":"no","ok":false}])", 2},
      {R"({"calls":["track.new",{"params":{}},{"command":"  "}],"keep_going":true})", true,
       R"([{"command":"","error":"`command` required","ok":false},{"command":"","error":"`command` required",)"
       R"("ok":false},{"command":"","error":"`command` required","ok":false}])",
       0},
  };
  for (const auto& c : cases) {
    calls_.clear();
    const Value r = call_tool(std::string(R"({"name":"batch","arguments":)") + c.args + "}");
    EXPECT_EQ(r.at("isError"), c.is_error) << c.args;
    EXPECT_EQ(r.at("content")[0].at("text"), c.text) << c.args;
    EXPECT_EQ(static_cast<int>(calls_.size()), c.calls) << c.args;
  }
}

TEST_F(ServerTest, BatchStopsAfterAThousandCalls) {
  Value calls = Value::array();
  // One more than the limit: the last call is neither run nor listed in the reply, and the batch
  // still counts as successful.
  for (int i = 0; i < 1001; ++i) calls.push_back(Value{{"command", "a"}});
  const Value r = call_tool(json::dump(Value{{"name", "batch"}, {"arguments", {{"calls", calls}}}}));
  EXPECT_EQ(r.at("isError"), false);
  EXPECT_EQ(calls_.size(), 1000u);
  EXPECT_EQ(parse(r.at("content")[0].at("text").get<std::string>()).size(), 1000u);
}

TEST_F(ServerTest, Resources) {
  // The listing ignores its params, here a number.
  EXPECT_EQ(json::dump(ask(R"({"id":1,"method":"resources/list","params":5})").at("result")),
            R"({"resources":[{"description":"The open session as JSON","mimeType":"application/json",)"
            R"("name":"Session","uri":"halvorin://session"},{"description":"All commands",)"
            R"("mimeType":"application/json","name":"Commands","uri":"halvorin://commands"}]})");

  // Returns the method and params it received, so the resource text shows which backend call each
  // URI leads to.
  handler_ = [](std::string_view m, const Value& p) -> CallResult {
    return Value{{"method", std::string(m)}, {"params", p}};
  };
  // The backend's answer is embedded as a compact JSON string, hence the escaped quotes. The
  // session resource asks for the full report, and the commands resource sends empty params.
  EXPECT_EQ(json::dump(ask(R"({"id":1,"method":"resources/read","params":{"uri":"halvorin://session"}})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"application/json",)"
            R"("text":"{\"method\":\"session.inspect\",\"params\":{\"detail\":\"full\"}}",)"
            R"("uri":"halvorin://session"}]}})");
  EXPECT_EQ(ask(R"({"id":1,"method":"resources/read","params":{"uri":"halvorin://commands"}})")
                .at("result")
                .at("contents")[0]
                .at("text"),
            R"({"method":"engine.commands","params":{}})");

  struct Case {
    const char* params;
    const char* message;
  };
  // URIs must match exactly, including case and the absence of a trailing slash. One that is
  // missing or not a string is reported as empty.
  const Case bad[] = {
      {R"({"uri":"halvorin://Session"})", "unknown resource halvorin://Session"},
      {R"({"uri":"halvorin://session/"})", "unknown resource halvorin://session/"},
      {R"({"uri":5})", "unknown resource "},
      {R"([])", "unknown resource "},
  };
  for (const auto& c : bad) {
    const Value r = ask(std::string(R"({"id":2,"method":"resources/read","params":)") + c.params + "}");
    EXPECT_EQ(json::dump(r.at("error")), json::dump(Value{{"code", kResourceError}, {"message", c.message}}))
        << c.params;
  }
  // A backend failure becomes a JSON-RPC error here, with the backend's message unchanged, whereas
  // tools/call wraps it in a result marked isError.
  handler_ = [](std::string_view, const Value&) -> CallResult {
    return std::unexpected(AutomationError{"cannot reach Halvorin at 127.0.0.1:1: refused"});
  };
  EXPECT_EQ(json::dump(ask(R"({"id":3,"method":"resources/read","params":{"uri":"halvorin://commands"}})")),
            R"({"error":{"code":-32002,"message":"cannot reach Halvorin at 127.0.0.1:1: refused"},)"
            R"("id":3,"jsonrpc":"2.0"})");
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the caller has to check.
std::string test_data(const std::string& name) {
  std::ifstream in(std::string(HALVORIN_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits without keeping the line feeds. Empty lines inside the text are kept, a final line feed
// adds no empty line, and an unterminated last line counts: "a\n\nb" gives "a", "" and "b", while
// "a\n" gives only "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(text.substr(from, nl - from));
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

// Requests that arrive in pieces through a pipe while the one before is handled are read whole and in
// order. The end of the input counts for plug-in waits only once nothing more can come: not while the
// next line is on its way, but when the client closes its end during the last request.
TEST_F(ServerTest, InputInPiecesStaysWholeAndItsEndIsSeenDuringTheLastRequest) {
  using namespace std::chrono_literals;
  // Both checks below pass this same moment, so a difference between their answers comes from the
  // state of the input.
  const auto long_ago = std::chrono::steady_clock::now() - 1h;
  // Steps the handler and the writer thread through a fixed order: 1 means the first request is
  // being handled, 2 that half of the second line is written, 3 that the first check is done, and
  // 4 that the second request is being handled.
  std::atomic<int> phase{0};
  const auto wait_for = [&](int p) {
    while (phase.load() < p) std::this_thread::sleep_for(1ms);
  };
  // Both flags start at the opposite of what is expected, so a check that never ran fails the
  // test.
  bool ended_during_first = true;
  bool ended_during_second = false;
  handler_ = [&](std::string_view, const Value& params) -> CallResult {
    if (params.at("command") == "first") {
      phase = 1;
      // Waits until the half line is in the pipe. Otherwise the check could run while the input is
      // merely idle.
      wait_for(2);
      // Half of the next line is there and the rest is not: the input goes on.
      std::this_thread::sleep_for(dsp::external::kInputEndGrace + 200ms);
      ended_during_first = dsp::external::input_end_stops(long_ago);
      phase = 3;
    } else {
      phase = 4;
      // The writer closes its end only after seeing phase 4, so the end may show up a little
      // later. Polling allows 5000 rounds of at least a millisecond, about five seconds, before
      // giving up.
      for (int i = 0; i < 5000 && !ended_during_second; ++i) {
        ended_during_second = dsp::external::input_end_stops(long_ago);
        std::this_thread::sleep_for(1ms);
      }
    }
    return Value{{"done", params.at("command")}};
  };
  // A pipe delivers bytes as they are written and has no end until the write side is closed, which
  // a temporary file could not imitate.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string first = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                            R"("params":{"name":"execute","arguments":{"command":"first"}}})"
                            "\n";
  const std::string second = R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                             R"("params":{"name":"execute","arguments":{"command":"second"}}})"
                             "\n";
  std::thread writer([&] {
    const auto put = [&](std::string_view bytes) {
      ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
    // Splits the first request after 20 bytes and pauses, so the server has to join the pieces
    // into one line.
    put(first.substr(0, 20));
    std::this_thread::sleep_for(20ms);
    put(first.substr(20));
    wait_for(1);
    put(second.substr(0, 30));
    // Set only after the half line is written, since the handler takes this as the sign that the
    // bytes are there.
    phase = 2;
    wait_for(3);
    put(second.substr(30));
    // Closing earlier would end the input before the last request is being handled, and the second
    // check would no longer test an end that arrives meanwhile.
    wait_for(4);
    ::close(fds[1]);
  });
  // The stream takes over the read end, so closing it later closes the descriptor too. The write
  // end is closed by the writer thread.
  std::FILE* in = ::fdopen(fds[0], "r");
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  // Runs on the test's own thread until the input ends, while the writer feeds the pipe.
  const auto r = server_.serve(in, out);
  // The thread uses locals of this test by reference, so it must finish before they go out of
  // scope.
  writer.join();
  std::fclose(out);
  std::fclose(in);
  const std::string output(buf, len);
  std::free(buf);
  EXPECT_TRUE(r.has_value());
  const auto replies = lines_of(output);
  // Stops here on a wrong count, because the checks below index both replies.
  ASSERT_EQ(replies.size(), 2u) << output;
  EXPECT_EQ(parse(replies[0]).at("id"), 1);
  EXPECT_EQ(parse(replies[1]).at("id"), 2);
  // Seeing the input end must not turn the request in progress into a failure.
  EXPECT_FALSE(parse(replies[0]).at("result").at("isError").get<bool>()) << replies[0];
  EXPECT_FALSE(parse(replies[1]).at("result").at("isError").get<bool>()) << replies[1];
  EXPECT_FALSE(ended_during_first);
  EXPECT_TRUE(ended_during_second);
}

// The session reports over the server, byte for byte as recorded: the demo session's summary; then, after
// commands that add a MIDI and a 5.1 track and a bus and give tracks inserts with parameters, a send,
// automation points, comments with quotes and line feeds, a group, tempo and meter changes, a selection,
// clip gain and a second playlist, its full report through `inspect_session` and its summary through
// `execute`.
TEST(ServerInspection, AnswersKeepTheirBytes) {
  const std::string requests = test_data("inspect_requests.jsonl");
  const auto want = lines_of(test_data("inspect_replies.jsonl"));
  // A missing file reads as empty, and two empty sides would compare equal, so both are checked
  // first.
  ASSERT_FALSE(requests.empty());
  ASSERT_FALSE(want.empty());
  // One server handles all the requests in order, so later replies depend on what the earlier
  // commands did to the demo session.
  Server server(std::make_unique<Headless>(engine::demo::demo_engine()));
  const auto served = serve_text(server, requests);
  ASSERT_FALSE(served.error) << *served.error;
  const auto got = lines_of(served.output);
  // Equal counts are required before the loop, which indexes both lists by the same number.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "reply " << i;
}

}  // namespace
}  // namespace halvorin::automation::mcp
