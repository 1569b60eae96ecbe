// MCP request lines through the server's line loop with the in-process backend on the demo session.
// Every line gets its reply, in order: none for blank lines and notifications, a parse error with a null
// id for bad JSON, a reply with the request's own id otherwise; input that is not UTF-8 ends the loop
// with an error after the replies to the lines before it.
#include <halvorin/automation/headless.hpp>
#include <halvorin/automation/mcp_server.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/engine/demo.hpp>
#include <halvorin/json/node.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "../support.hpp"

namespace {

using halvorin::json::Value;

// What the reply to one line must be: nothing, a reply with this id, or a batch reply (an array).
struct Expected {
  enum class Kind { Nothing, Id, ParseError, Batch } kind = Kind::Nothing;
  Value id;
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvorin::fuzz::sandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  const std::string_view text = fuzz::as_text({data, size});
  if (text.empty()) return 0;

  std::vector<Expected> expected;
  bool valid = true;
  for (std::string_view line : lines_of(text)) {
    if (!base::is_valid_utf8(line)) {
      valid = false;
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trim(line).empty()) {
      expected.push_back({});
      continue;
    }
    auto message = json::parse_value(line);
    if (!message) {
      expected.push_back({Expected::Kind::ParseError, nullptr});
      continue;
    }
    if (fuzz::mentions_excluded(*message)) return 0;
    if (message->is_array())
      expected.push_back({Expected::Kind::Batch, nullptr});
    else if (message->is_object() && message->contains("id"))
      expected.push_back({Expected::Kind::Id, (*message)["id"]});
    else
      expected.push_back({});
  }

  std::FILE* in = ::fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  char* out_data = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = ::open_memstream(&out_data, &out_size);
  if (!in || !out) fuzz::finding("cannot open the memory streams");
  automation::mcp::Server server(std::make_unique<automation::Headless>(engine::demo::demo_engine()));
  auto served = server.serve(in, out);
  std::fclose(in);
  std::fclose(out);
  const std::string replies(out_data, out_size);
  std::free(out_data);

  fuzz::expect(served.has_value() == valid,
               valid ? "the server failed on valid input" : "invalid UTF-8 was served",
               served ? "" : served.error().message);
  auto reply_lines = lines_of(replies);
  std::size_t next = 0;
  for (const auto& e : expected) {
    if (e.kind == Expected::Kind::Nothing) continue;
    if (e.kind == Expected::Kind::Batch && (next == reply_lines.size() || reply_lines[next].front() != '['))
      continue;  // a batch of notifications (or of non-requests) has no reply
    fuzz::expect(next < reply_lines.size(), "a request got no reply", replies);
    auto reply = json::parse_value(reply_lines[next++]);
    fuzz::expect(reply.has_value(), "a reply is not JSON", replies);
    if (e.kind == Expected::Kind::Batch) {
      fuzz::expect(reply->is_array() && !reply->empty(), "a batch reply is not a list of replies", replies);
      continue;
    }
    fuzz::expect(reply->is_object() && reply->value("jsonrpc", "") == "2.0", "a reply is not JSON-RPC 2.0",
                 replies);
    if (e.kind == Expected::Kind::ParseError) {
      fuzz::expect((*reply)["id"].is_null() && (*reply)["error"]["code"] == automation::mcp::kParseError,
                   "bad JSON is not answered with a parse error", replies);
      continue;
    }
    fuzz::expect((*reply)["id"] == e.id, "a reply carries another id, or came out of order", replies);
  }
  fuzz::expect(next == reply_lines.size(), "more replies than requests", replies);
  return 0;
}
