/*
 * Turns failures into text and keeps process-wide state for faults and plug-in shutdown. The
 * factories fill an error's kind, id and message, and text() joins them into one sentence by kind.
 * Caught exceptions and the terminate handler share the same two steps, panic_message for the
 * words and report_fault for the log. Exit callbacks wait in a locked list until shutdown runs
 * them once; one registered later runs at once.
 */
#include <halvorin/engine/error.hpp>

#include <halvorin/vst3_host/host.hpp>

#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace halvorin::engine {

EngineError EngineError::unknown_command(std::string id) {
  // An id is whatever text came in (a whole line of a script): the message quotes a readable part.
  return {Kind::UnknownCommand, base::shorten(id), {}};
}
EngineError EngineError::unavailable(std::string id, std::string reason) {
  return {Kind::Unavailable, std::move(id), std::move(reason)};
}
EngineError EngineError::bad_params(std::string id, std::string message) {
  return {Kind::BadParams, std::move(id), std::move(message)};
}
EngineError EngineError::failed(std::string message) {
  // The id stays empty and text() returns the message alone, so callers put the plug-in and the
  // command into the message themselves.
  return {Kind::Failed, {}, std::move(message)};
}
EngineError EngineError::io(std::string message) {
  return {Kind::Io, {}, std::move(message)};
}
EngineError EngineError::unsupported(std::string message) {
  return {Kind::Unsupported, {}, std::move(message)};
}
EngineError EngineError::internal(std::string id, std::string message) {
  return {Kind::Internal, std::move(id), std::move(message)};
}

std::string EngineError::text() const {
  switch (kind_) {
    case Kind::UnknownCommand:
      return fmt::format("unknown command `{}`", id_);
    case Kind::Unavailable:
      return fmt::format("`{}` is not available: {}", id_, message_);
    case Kind::BadParams:
      return fmt::format("bad parameters for `{}`: {}", id_, message_);
    case Kind::Failed:
    case Kind::Io:
      return message_;
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", message_);
    case Kind::Internal:
      return fmt::format("internal error in `{}`: {}", id_, message_);
  }
  // A kind with no case above falls back to its bare message.
  return message_;
}

namespace {

constexpr std::string_view kTarget = "halvorin_engine";

std::terminate_handler& previous_terminate() {
  static std::terminate_handler previous = nullptr;
  return previous;
}

// A fault that escaped every handler: log it, then let the handling that was there before run.
[[noreturn]] void on_terminate() {
  std::string description = "terminate called without an active exception";
  if (auto fault = std::current_exception()) description = panic_message(fault);
  report_fault(description);
  // The earlier handler may be null or may return; abort() then keeps the [[noreturn]] promise.
  if (auto previous = previous_terminate()) previous();
  std::abort();
}

// The mutex guards both members. Once shut_down is set, nothing more is added to exits.
struct HostExits {
  std::mutex mutex;
  std::vector<std::function<void()>> exits;
  bool shut_down = false;
};

HostExits& host_exits() {
  static HostExits exits;
  return exits;
}

}  // namespace

void install_panic_hook() {
  // Each Engine constructed calls this. A second set_terminate would return on_terminate itself as
  // the previous handler, and a fault would then call it without end.
  static std::once_flag once;
  std::call_once(once, [] { previous_terminate() = std::set_terminate(on_terminate); });
}

void report_fault(std::string_view description) {
  base::log::error(kTarget, "panic: {}", description);
}

std::string panic_message(const std::exception_ptr& fault) {
  if (!fault) return "panic";
  // Rethrowing is how the type behind an exception_ptr is found. bad_alloc must be caught before
  // its base std::exception, or its fixed text would never be used.
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? std::string(text) : std::string("panic");
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "panic";
  }
}

void shutdown_plugin_hosts() {
  // The VST3 host unloads its modules at most once per process, waiting at most 5 seconds.
  vst3_host::shutdown();
  std::vector<std::function<void()>> exits;
  {
    auto& h = host_exits();
    std::lock_guard lock(h.mutex);
    if (h.shut_down) return;
    h.shut_down = true;
    // Callbacks are swapped out under the lock and run after it is released, so one that calls
    // register_plugin_host_exit does not deadlock on the mutex.
    exits.swap(h.exits);
  }
  for (auto& exit : exits) exit();
}

void register_plugin_host_exit(std::function<void()> exit) {
  if (!exit) return;
  {
    auto& h = host_exits();
    std::lock_guard lock(h.mutex);
    if (!h.shut_down) {
      h.exits.push_back(std::move(exit));
      return;
    }
  }
  // Shutdown has already emptied the list, so a callback stored now would never run; it is called
  // here, outside the lock.
  exit();
}

}  // namespace halvorin::engine
