#pragma once
// Logging facade. Every library logs under its own target ("halvorin_time", "halvorin_audio_io::wav", ...).
// No sink is installed by default, so nothing reaches standard output or error unless a caller (a test,
// say) installs one.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace halvorin::base::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level) noexcept;

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the global sink (an empty function removes it) and returns the previous one.
Sink set_sink(Sink sink);
bool enabled() noexcept;
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled()) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled()) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled()) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled()) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace halvorin::base::log
