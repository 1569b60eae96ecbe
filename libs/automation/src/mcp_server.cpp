#include <halvorin/automation/mcp_server.hpp>

#include <halvorin/automation/mcp_resources.hpp>
#include <halvorin/automation/mcp_tools.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/platform/files.hpp>

#include <fmt/format.h>

#include <stdio.h>
#include <sys/types.h>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace halvorin::automation::mcp {
namespace {

using json::Value;

constexpr std::size_t kMaxBatchCalls = 1000;
constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

Value error_object(int code, std::string message) {
  return Value{{"code", code}, {"message", std::move(message)}};
}

Value reply_error(Value id, int code, std::string message) {
  return Value{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", error_object(code, std::move(message))}};
}

// Built member by member so that a long result is moved into place, not copied.
Value reply_result(Value id, Value result) {
  Value reply = Value::object();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

// The member `key` of an object, or null when absent or when `v` is not an object.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string text_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A copy of the member, or `fallback` when absent.
Value member_or(const Value& v, std::string_view key, Value fallback) {
  const Value* m = member(v, key);
  return m ? *m : std::move(fallback);
}

// What external plug-ins said went wrong during the call without failing it (one threw and was
// bypassed): said in the reply, where the client sees it, and on standard error, where a log does.
Value with_plugin_notices(Value result) {
  for (const auto& notice : dsp::external::take_plugin_notices()) {
    const std::string line = fmt::format("warning: {}", notice);
    std::fprintf(stderr, "halvorin-cli: %s\n", line.c_str());
    if (result.is_object() && result.contains("content") && result["content"].is_array())
      result["content"].push_back(Value{{"type", "text"}, {"text", line}});
  }
  std::fflush(stderr);
  return result;
}

// The media a save could not keep, on standard error too, where a log sees them, as `run` tells them: the
// reply's "missing" is the client's.
const CallResult& with_missing_told(const CallResult& r) {
  if (!r || !r->is_object() || !r->contains("missing") || !(*r)["missing"].is_array()) return r;
  for (const auto& m : (*r)["missing"])
    if (m.is_string())
      std::fprintf(stderr, "halvorin-cli: warning: missing media: %s\n", m.get<std::string>().c_str());
  std::fflush(stderr);
  return r;
}

Value tool_outcome(const CallResult& r) {
  return r ? text_result(*r) : error_result(r.error().message);
}

// One input line, held in the reader's own buffer: a request line may run to hundreds of megabytes, and
// a copy of it would need that much again.
class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { std::free(data_); }

  enum class Status { Read, End, TooLarge };
  // Reads the next line of any length; the line feed and a carriage return before it are removed. `End` at
  // end of input; `TooLarge` when the line does not fit in the memory there is, its rest then skipped up to
  // its line feed, so that the next line is read as it comes. An error when reading fails.
  std::expected<Status, AutomationError> read(std::FILE* in) {
    size_ = 0;
    // A long line's memory is not kept for the short ones after it: the commands may need it.
    if (capacity_ > kKeptCapacity) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
    }
    errno = 0;
    const ssize_t n = ::getline(&data_, &capacity_, in);
    if (n < 0) {
      if (errno == ENOMEM && !std::ferror(in)) {
        for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
        }
        if (std::ferror(in))
          return std::unexpected(AutomationError{platform::os_error(errno ? errno : EIO).message});
        return Status::TooLarge;
      }
      if (std::ferror(in))
        return std::unexpected(AutomationError{platform::os_error(errno ? errno : EIO).message});
      return Status::End;
    }
    size_ = static_cast<std::size_t>(n);
    if (size_ > 0 && data_[size_ - 1] == '\n') --size_;
    if (!base::is_valid_utf8(text()))
      return std::unexpected(AutomationError{"stream did not contain valid UTF-8"});
    if (size_ > 0 && data_[size_ - 1] == '\r') --size_;
    return Status::Read;
  }

  std::string_view text() const { return {data_ ? data_ : "", size_}; }

 private:
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Looks for the end of the input while a request is handled. A thread of its own asks for the byte after
// the line taken (and puts it back) under the stream's lock, so that the serve loop reads the next line
// whole, as it came. When there is none, the client has closed its end with nothing more to ask: waits on
// plug-ins stop instead of running into their time-out (see dsp::external::note_input_ended), and the
// server ends once the request in hand is answered. While a request is waiting they run as they would.
class EndWatch {
 public:
  explicit EndWatch(std::FILE* in) : state_(std::make_shared<State>()) {
    dsp::external::forget_input_end();
    state_->in = in;
    // A system that cannot start the thread (a cap on threads or memory) leaves the server without the
    // watch: every request is still answered, and plug-in waits run into their own time-out.
    try {
      thread_ = std::thread([state = state_] { watch(*state); });
    } catch (const std::system_error&) {
      state_->done = true;
    }
  }
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  ~EndWatch() {
    std::unique_lock lock(state_->mutex);
    state_->quit = true;
    state_->wake.notify_all();
    // A thread still waiting for input when serving ends on an error is left to its read: it touches
    // nothing but its own state afterwards.
    const bool reading = state_->reading;
    lock.unlock();
    if (thread_.joinable()) {
      if (reading)
        thread_.detach();
      else
        thread_.join();
    }
    dsp::external::forget_input_end();
  }

  // A line was taken: look for what follows it.
  void look() {
    const std::lock_guard lock(state_->mutex);
    state_->asked = true;
    state_->wake.notify_all();
  }

  // Waits until the look for what follows the last line is over, so that the serve loop never reads while
  // the watch does: when serving then ends (an error, the end), the watch is not inside the stream the
  // caller is about to close. It waits no longer than its own read would: both wait for the same input.
  void settle() {
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->done || (!state_->asked && !state_->reading); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::FILE* in = nullptr;
    bool asked = false;
    bool reading = false;
    bool quit = false;
    bool done = false;  // the watch has ended
  };

  static void watch(State& s) {
    for (;;) {
      {
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.asked || s.quit; });
        if (s.quit) {
          s.done = true;
          s.wake.notify_all();
          return;
        }
        s.asked = false;
        s.reading = true;
      }
      ::flockfile(s.in);
      const int c = ::getc_unlocked(s.in);
      const bool ended = c == EOF && !::ferror_unlocked(s.in);
      if (c != EOF) ::ungetc(c, s.in);
      ::funlockfile(s.in);
      const std::lock_guard lock(s.mutex);
      if (ended && !s.quit) dsp::external::note_input_ended();
      s.reading = false;
      if (c == EOF) s.done = true;
      s.wake.notify_all();
      if (c == EOF) return;
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

Server::Server(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

std::expected<void, AutomationError> Server::serve(std::FILE* in, std::FILE* out) {
  Line line;
  EndWatch end_watch(in);
  while (true) {
    end_watch.settle();
    auto status = line.read(in);
    if (!status) return std::unexpected(status.error());
    if (*status == Line::Status::End) return {};
    end_watch.look();
    // A request that needs more memory than there is fails alone, as an error reply: the session and the
    // server stay. The engine turns a command's own failure into its error; this catches the rest
    // (reading the request, writing the answer). A line too long to be held at all is answered the same
    // way, its id unknown.
    std::string text;
    try {
      if (*status == Line::Status::TooLarge) throw std::bad_alloc();
      const auto reply = answer_line(line.text());
      if (!reply) continue;
      // The line feed is written after the text rather than appended to it, which would copy a long reply.
      text = json::dump(*reply);
    } catch (const std::bad_alloc&) {
      text = json::dump(reply_error(nullptr, kInternalError, "out of memory"));
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fputc('\n', out) == EOF ||
        std::fflush(out) != 0)
      return std::unexpected(AutomationError{platform::os_error(errno ? errno : EIO).message});
  }
}

std::optional<Value> Server::answer_line(std::string_view line) {
  if (base::trim(line).empty()) return std::nullopt;
  auto message = json::parse_value(line);
  if (!message) return reply_error(nullptr, kParseError, "parse error: " + message.error().text());
  if (!message->is_array()) return handle(*message);
  Value replies = Value::array();
  for (const auto& element : *message)
    if (auto r = handle(element)) replies.push_back(std::move(*r));
  if (replies.empty()) return std::nullopt;
  return replies;
}

std::optional<Value> Server::handle(const Value& message) {
  if (!message.is_object() || message.empty()) return std::nullopt;
  const Value* id_ptr = member(message, "id");
  if (!id_ptr) return std::nullopt;
  Value id = *id_ptr;
  const std::string method = text_member(message, "method");
  const Value params = member_or(message, "params", Value::object());

  if (method.empty()) return reply_error(std::move(id), kInvalidRequest, "invalid request");
  if (method == "initialize") return reply_result(std::move(id), initialize(params));
  if (method == "ping") return reply_result(std::move(id), Value::object());
  if (method == "tools/list") return reply_result(std::move(id), Value{{"tools", tool_definitions()}});
  if (method == "tools/call") return reply_result(std::move(id), with_plugin_notices(call_tool(params)));
  if (method == "resources/list") return reply_result(std::move(id), resource_list());
  if (method == "resources/templates/list") return reply_result(std::move(id), resource_template_list());
  if (method == "resources/read") {
    auto r = read_resource(params);
    if (!r) return reply_error(std::move(id), kResourceError, std::move(r.error().message));
    return reply_result(std::move(id), std::move(*r));
  }
  return reply_error(std::move(id), kMethodNotFound, "method not found: " + method);
}

Value Server::initialize(const Value& params) const {
  std::string version(kDefaultProtocolVersion);
  if (const Value* requested = member(params, "protocolVersion"); requested && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    for (auto known : kProtocolVersions)
      if (text == known) version = text;
  }
  Value result = Value::object();
  result["protocolVersion"] = version;
  result["capabilities"] = Value{{"tools", Value::object()}, {"resources", Value::object()}};
  result["serverInfo"] = Value{{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}};
  result["instructions"] = instructions(backend_->describe());
  return result;
}

CallResult Server::exec(std::string_view id, Value params) {
  Value p = Value::object();
  p["command"] = std::string(id);
  p["params"] = std::move(params);
  return backend_->call("engine.execute", std::move(p));
}

Value Server::call_tool(const Value& params) {
  const std::string name = text_member(params, "name");
  const Value args = member_or(params, "arguments", Value::object());

  if (name == "list_commands")
    return tool_outcome(
        backend_->call("engine.commands", Value{{"filter", member_or(args, "filter", nullptr)}}));
  if (name == "execute") {
    const Value* command = member(args, "command");
    if (!command || !command->is_string()) return error_result("`command` required");
    return tool_outcome(exec(command->get<std::string>(), member_or(args, "params", Value::object())));
  }
  if (name == "batch") return run_batch(args);
  if (name == "inspect_session")
    return tool_outcome(
        backend_->call("session.inspect", Value{{"detail", member_or(args, "detail", nullptr)}}));
  if (name == "new_session") return tool_outcome(exec("session.new", args));
  if (name == "open_session") return tool_outcome(exec("session.open", args));
  if (name == "save_session") return tool_outcome(with_missing_told(exec("session.save", args)));
  if (name == "import_audio") return tool_outcome(exec("file.import_audio", args));
  if (name == "bounce_mix") return tool_outcome(exec("file.bounce_mix", args));
  if (name == "parity") return tool_outcome(backend_->call("engine.parity", Value::object()));
  if (name == "screenshot") {
    auto r = backend_->call("ui.screenshot", args);
    if (r) {
      if (const Value* png = member(*r, "png_base64"); png && png->is_string())
        return image_result(png->get_ref<const std::string&>());
    }
    return tool_outcome(r);
  }
  if (name == "ui_inspect") return tool_outcome(backend_->call("ui.inspect", Value::object()));
  if (name == "ui_set")
    return tool_outcome(backend_->call("ui.set", member_or(args, "state", Value::object())));
  if (name == "menu_invoke") return tool_outcome(backend_->call("ui.menu.invoke", args));
  if (name == "click") return tool_outcome(backend_->call("ui.click", args));
  if (name == "drag") return tool_outcome(backend_->call("ui.drag", args));
  if (name == "key") return tool_outcome(backend_->call("ui.key", args));
  return error_result(fmt::format("unknown tool `{}`", name));
}

Value Server::run_batch(const Value& args) {
  const Value* keep = member(args, "keep_going");
  const bool keep_going = keep && keep->is_boolean() && keep->get<bool>();
  const Value* calls = member(args, "calls");
  if (!calls || !calls->is_array()) return error_result("`calls` must be an array");

  Value entries = Value::array();
  bool failed = false;
  std::size_t seen = 0;
  for (const auto& call : *calls) {
    if (seen++ == kMaxBatchCalls) break;
    const Value* command = member(call, "command");
    const std::string id = command && command->is_string()
                               ? std::string(base::trim(command->get_ref<const std::string&>()))
                               : "";
    if (id.empty()) {
      entries.push_back(Value{{"command", ""}, {"ok", false}, {"error", "`command` required"}});
      failed = true;
      if (keep_going) continue;
      break;
    }
    auto r = exec(id, member_or(call, "params", Value::object()));
    if (r) {
      entries.push_back(Value{{"command", id}, {"ok", true}, {"result", std::move(*r)}});
      continue;
    }
    entries.push_back(Value{{"command", id}, {"ok", false}, {"error", std::move(r.error().message)}});
    failed = true;
    if (!keep_going) break;
  }
  return failed ? error_result(json::dump(entries)) : text_result(entries);
}

std::expected<Value, AutomationError> Server::read_resource(const Value& params) {
  const std::string uri = text_member(params, "uri");
  CallResult answer;
  if (uri == kSessionUri)
    answer = backend_->call("session.inspect", Value{{"detail", "full"}});
  else if (uri == kCommandsUri)
    answer = backend_->call("engine.commands", Value::object());
  else
    return std::unexpected(AutomationError{"unknown resource " + uri});
  if (!answer) return std::unexpected(answer.error());
  Value item{{"uri", uri}, {"mimeType", "application/json"}, {"text", json::dump(*answer)}};
  return Value{{"contents", Value::array({std::move(item)})}};
}

}  // namespace halvorin::automation::mcp
