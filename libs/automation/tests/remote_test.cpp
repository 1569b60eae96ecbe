/*
 * Tests the client side of a JSON-lines control channel against a small TCP server in the same
 * process. FakeApp serves from its own thread: a scripted handler picks the reply while request
 * lines and the connection count are recorded under a mutex. A test points a Remote at the
 * server's port, makes calls on the test thread, then compares the results with what the server
 * saw. Where the two talk, FakeApp is declared before Remote, so the client is destroyed first.
 * Address parsing and the mapping of command names need no server.
 */
#include <halvorin/automation/remote.hpp>
#include <halvorin/json/node.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvorin::automation {
namespace {

using json::Value;

// A control channel on 127.0.0.1 that answers connections one after the other. For every request line the
// handler gives the reply bytes, or none to close the connection without replying.
class FakeApp {
 public:
  using Handler = std::function<std::optional<std::string>(int connection, const std::string& line)>;

  explicit FakeApp(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the value initialisation, so bind() lets the system pick a free one
    // and getsockname() reads back which it was. Tests running side by side therefore don't fight
    // over a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when listener_ and port_ are set, because run() uses the listener at once.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the listener down makes a blocked accept() fail, which ends run(). A connection still
  // being served ends only when the peer closes, recv() fails or the handler gives no reply, so
  // join() waits for one of these.
  ~FakeApp() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string port() const { return std::to_string(port_); }
  // Returns a copy, since the serving thread may append while the test looks at the result.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void run() {
    // The index passed to the handler counts accepted connections from 0, so a script can treat a
    // reconnect differently from the first connection.
    for (int index = 0;; ++index) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        // Counted before serving starts, so a connection whose request never gets an answer is
        // included too.
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      serve(fd, index);
      ::close(fd);
    }
  }
  void serve(int fd, int index) {
    std::string buffer;
    char chunk[4096];
    while (true) {
      const auto nl = buffer.find('\n');
      // TCP keeps no message borders: a line may arrive in pieces, or several lines in one chunk.
      // Bytes stay in the buffer until a newline is there, and what follows it is kept for the
      // next round.
      if (nl == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // The newline stays part of the line, which is why the expected requests in the tests end in
      // \n.
      const std::string line = buffer.substr(0, nl + 1);
      buffer.erase(0, nl + 1);
      {
        // Recorded before the handler runs, so a request is visible in lines() by the time the
        // client has its reply, and also when the handler refuses it. The lock is released first,
        // so a handler that blocks doesn't hold up lines().
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      const auto reply = handler_(index, line);
      if (!reply) return;
      ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int connections_ = 0;
};

TEST(RemoteAddress, PortsAndAddresses) {
  EXPECT_EQ(Remote("7979").address(), "127.0.0.1:7979");
  EXPECT_EQ(Remote("192.168.1.20:8000").address(), "192.168.1.20:8000");
  EXPECT_EQ(Remote("[::1]:7979").address(), "[::1]:7979");
  EXPECT_EQ(Remote("").address(), "127.0.0.1:");
  EXPECT_EQ(Remote("7979").describe(), "Halvorin app at 127.0.0.1:7979");

  struct Case {
    const char* text;
    bool ok;
  };
  // The refused texts each break one rule: a host name, an empty port, a port above 65535, IPv6
  // without brackets or without the colon after them, three octets, a signed port, an octet above
  // 255, a space before the port.
  const Case cases[] = {{"127.0.0.1:7979", true},  {"[::1]:7979", true},    {"10.0.0.255:65535", true},
                        {"localhost:7979", false}, {"127.0.0.1:", false},   {"127.0.0.1:65536", false},
                        {"::1:7979", false},       {"[::1]7979", false},    {"1.2.3:80", false},
                        {"127.0.0.1:+80", false},  {"256.0.0.1:80", false}, {"127.0.0.1: 80", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text).has_value(), c.ok) << c.text;
}

// The address is parsed when the call is made, not in the constructor, and a failure there leaves
// the id counter at 1.
TEST(RemoteAddress, HostNamesAreRefusedWithoutUsingAnId) {
  Remote r("localhost:7979");
  const auto result = r.call("ping", Value::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "localhost:7979: invalid socket address syntax");
  EXPECT_EQ(r.next_request_id(), 1u);
}

TEST(RemoteAddress, NothingListening) {
  // A port that was just free: bind, read the port, close.
  std::string port;
  {
    // The handler is never asked; the server exists just to obtain a port number, and its
    // destructor closes the listener before the client tries to connect.
    FakeApp app([](int, const std::string&) { return std::nullopt; });
    port = app.port();
  }
  Remote r(port);
  const auto result = r.call("engine.parity", Value::object());
  ASSERT_FALSE(result);
  // Only the start of the message is compared, because the rest is the system's own text for the
  // failed connection.
  EXPECT_EQ(result.error().message.rfind("cannot reach Halvorin at 127.0.0.1:" + port + ": ", 0), 0u)
      << result.error().message;
  EXPECT_EQ(r.next_request_id(), 1u);
  EXPECT_FALSE(r.connected());
}

TEST(RemoteRequest, SendsOneCompactLineAndReadsTheReply) {
  // The first reply answers the track.new call; the other eight belong, in order, to the loop
  // below, so reply i + 1 goes with expected[i] and errors[i].
  std::vector<std::string> replies = {
      "{\"ok\":true,\"result\":{\"id\":3}}\n",
      "{\"ok\":true}\n",
      "{\"ok\":false}\n",
      "  {\"ok\":\"true\",\"result\":1}  \r\n",
      "[1,2]\n",
      "{\"ok\":false,\"error\":\"\"}\n",
      "{\"ok\":false,\"error\":\"no such track\",\"result\":5}\n",
      "{\"ok\":tru}\n",
      "\"\xff\"\n",
  };
  // Declared before the server along with the replies, since its thread uses both by reference
  // until it is joined.
  std::size_t next = 0;
  FakeApp app([&](int, const std::string&) { return std::optional<std::string>(replies[next++]); });
  Remote r(app.port());
  const auto [method, params] = app_request("track.new", Value::object());

  auto first = r.call(method, params);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(json::dump(*first), R"({"id":3})");
  EXPECT_EQ(
      app.lines()[0],
      "{\"id\":1,\"method\":\"engine.execute\",\"params\":{\"command\":\"track.new\",\"params\":{}}}\n");

  // A success without a result reads as null. Every other case is an error: an "ok" that is the
  // string "true" or a reply that is an array gives the plain text "error", while an empty error
  // text is passed on as it is.
  const std::vector<std::optional<std::string>> expected = {"null",       std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt};
  const std::vector<std::string> errors = {
      "", "error", "error", "error", "", "no such track", "", "stream did not contain valid UTF-8"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto result = r.call("ui.inspect", Value::object());
    if (expected[i]) {
      ASSERT_TRUE(result) << i;
      EXPECT_EQ(json::dump(*result), *expected[i]);
    } else if (i == 6) {
      // The JSON parser's wording isn't fixed here, just that it names a position; errors[6] is an
      // unused blank that keeps the indexes aligned.
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(" at line 1 column "), std::string::npos)
          << result.error().message;
    } else {
      ASSERT_FALSE(result) << i;
      EXPECT_EQ(result.error().message, errors[i]) << i;
    }
  }
  // Bad replies, even broken JSON or invalid UTF-8, don't make the client reconnect. One call
  // before the loop and eight in it bring the last id to 9.
  EXPECT_EQ(app.connections(), 1);
  EXPECT_EQ(app.lines().back(), "{\"id\":9,\"method\":\"ui.inspect\",\"params\":{}}\n");
}

TEST(RemoteRequest, ClosedConnectionIsRetriedOnceWithTheNextId) {
  // The first connection is closed after the second request was read: the client reconnects and sends it
  // again as request 3.
  FakeApp app([](int connection, const std::string& line) -> std::optional<std::string> {
    // Tied to connection 0, so the repeated request on the new connection is answered whatever its
    // id.
    if (connection == 0 && line.find("\"id\":2") != std::string::npos) return std::nullopt;
    return std::string("{\"ok\":true,\"result\":\"done\"}\n");
  });
  Remote r(app.port());
  ASSERT_TRUE(r.call("ui.inspect", Value::object()));
  const auto second = r.call("engine.parity", Value::object());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "done");
  const auto lines = app.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"id\":2,\"method\":\"engine.parity\",\"params\":{}}\n");
  EXPECT_EQ(lines[2], "{\"id\":3,\"method\":\"engine.parity\",\"params\":{}}\n");
  EXPECT_EQ(app.connections(), 2);
}

// The server gives the same error every time, so a count of 2 proves that the retry isn't itself
// retried. "closed" triggers it and "Closed" doesn't, so the match is case-sensitive, and it
// applies to error texts sent by the application as well.
TEST(RemoteRequest, RetryHappensOnlyOnceAndOnlyForTheTriggerWords) {
  struct Case {
    const char* error;
    std::size_t requests;
  };
  const Case cases[] = {{"the document is closed", 2},
                        {"Broken pipe", 2},
                        {"connection reset", 2},
                        {"Closed", 1},
                        {"refused", 1}};
  for (const auto& c : cases) {
    FakeApp app([&](int, const std::string&) {
      return std::optional<std::string>(std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}\n");
    });
    Remote r(app.port());
    const auto result = r.call("ui.inspect", Value::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(app.lines().size(), c.requests) << c.error;
  }
}

// An application that takes the request and never answers: the read time-out set on connecting, before
// the stream is stored, ends the wait with the system's text, and a time-out is not retried.
TEST(RemoteRequest, SilentApplicationTimesOut) {
  std::promise<void> release;
  // A shared_future can be copied, which std::function requires of the handler that captures it.
  std::shared_future<void> released = release.get_future().share();
  FakeApp app([released](int, const std::string&) -> std::optional<std::string> {
    released.wait();
    return std::nullopt;
  });
  Remote r(app.port(), std::chrono::milliseconds(100));
  const auto result = r.call("ping", Value::object());
  // Must come before the assertions: a failing ASSERT leaves the function, and the server's
  // destructor would then join a thread still waiting for this promise.
  release.set_value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, platform::os_error(ETIMEDOUT).message);
  EXPECT_EQ(app.connections(), 1);
}

TEST(AppRequest, ControlMethodsAndCommands) {
  struct Case {
    const char* method;
    const char* sent_method;
    const char* sent_params;
  };
  // The prefix doesn't decide the route: ui.theme is wrapped in engine.execute while ui.screenshot
  // goes out under its own name, and engine.history and engine.parity differ in the same way.
  const Case cases[] = {
      {"track.new", "engine.execute", R"({"command":"track.new","params":{"a":1}})"},
      {"engine.history", "engine.execute", R"({"command":"engine.history","params":{"a":1}})"},
      {"ui.theme", "engine.execute", R"({"command":"ui.theme","params":{"a":1}})"},
      {"session.inspect", "session.inspect", R"({"a":1})"},
      {"engine.parity", "engine.parity", R"({"a":1})"},
      {"ui.screenshot", "ui.screenshot", R"({"a":1})"},
      {"app.quit", "app.quit", R"({"a":1})"},
      {"ping", "ping", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const auto [m, p] = app_request(c.method, Value{{"a", 1}});
    EXPECT_EQ(m, c.sent_method);
    EXPECT_EQ(json::dump(p), c.sent_params);
  }
  // Fails when a control method is added or removed, a reminder to look at the cases above.
  EXPECT_EQ(kControlMethods.size(), 17u);
}

}  // namespace
}  // namespace halvorin::automation
