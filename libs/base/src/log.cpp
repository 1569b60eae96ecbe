/*
 * Keeps one process-wide sink behind a mutex and mirrors its presence in an atomic flag, so a
 * disabled log call costs neither a lock nor any formatting.
 */
#include <halvorin/base/log.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace halvorin::base::log {
namespace {

std::mutex g_mutex;
Sink g_sink;
std::atomic<bool> g_enabled{false};

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "debug";
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  Sink previous = std::move(g_sink);
  g_sink = std::move(sink);
  g_enabled.store(static_cast<bool>(g_sink), std::memory_order_release);
  return previous;
}

bool enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

// The sink runs with the mutex held: messages arrive one at a time, and a sink must not log or
// call set_sink() itself.
void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  // Checked again because the sink may have been removed since the caller asked enabled().
  if (g_sink) g_sink(level, target, message);
}

}  // namespace halvorin::base::log
