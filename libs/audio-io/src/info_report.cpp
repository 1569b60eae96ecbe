/*
 * Reads a file name's extension out of its path and lays out what is known of an audio file as a
 * JSON object.
 */
#include <halvorin/audio_io/info_report.hpp>
#include <halvorin/audio_io/json_forms.hpp>

namespace halvorin::audio_io {

// Gives "gz" for "a/take.tar.gz" and an empty string for "take.", but none for ".wav", whose only
// dot starts the name. ".." needs its own test, since its last dot is not at position 0.
std::optional<std::string_view> extension_hint(std::string_view path) noexcept {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

json::Value info_report(const AudioInfo& info) {
  json::Value v = json::Value::object();
  v["bwf"] = info.bwf ? json::to_value(*info.bwf) : json::Value(nullptr);
  v["channels"] = info.channels;
  v["format"] = std::string(format_name(info.format));
  v["frames"] = info.frames;
  v["sample_format"] = std::string(sample_format_name(info.sample_format));
  v["sample_rate"] = info.sample_rate;
  v["seconds"] = info.duration_secs();
  return v;
}

}  // namespace halvorin::audio_io
