#pragma once
// The handlers of the setup table (setup.cpp), spread over the files named after what they hold.

#include <halvorin/engine/error.hpp>
#include <halvorin/engine/registry.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/json/value.hpp>
#include <halvorin/model/source.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <string>
#include <string_view>

namespace halvorin::engine {
class Engine;
}

namespace halvorin::engine::cmd::setup_more {

// settings.cpp
CmdResult engine_settings(Engine& engine, const json::Value& params, bool playback_engine);
CmdResult disk_allocation(Engine& engine, const json::Value& params);
CmdResult peripherals(Engine& engine, const json::Value& params);
CmdResult click_countoff(Engine& engine, const json::Value& params);
CmdResult keyboard_shortcuts(Engine& engine, const json::Value& params);
CmdResult transcription_settings(Engine& engine, const json::Value& params);

// io.cpp
CmdResult io_setup(Engine& engine, const json::Value& params);
json::Value io_state(const Engine& engine);

// destructive_punch.cpp
CmdResult prepare_dpe(Engine& engine, const json::Value& params);

// import_tracks.cpp
CmdResult import_session_data(Engine& engine, const json::Value& params);
// The audio of one source of another session, at `sample_rate`; else why it cannot be read or decoded.
// Relative source paths are taken from `folder`.
std::expected<audio_io::AudioBuffer, std::string> load_source(const std::filesystem::path& folder,
                                                              const model::source::Source& source,
                                                              std::uint32_t sample_rate);

// sync.cpp
CmdResult current_timecode(Engine& engine, const json::Value& params);
CmdResult current_feet_frames(Engine& engine, const json::Value& params);
CmdResult offset_setting(Engine& engine, const json::Value& params, std::string_view key);
CmdResult midi_studio(Engine& engine, const json::Value& params);
CmdResult midi_beat_clock(Engine& engine, const json::Value& params);
CmdResult midi_input_filter(Engine& engine, const json::Value& params);
CmdResult midi_input_devices(Engine& engine, const json::Value& params);
// A device name as a settings key: no "=", no control characters, at most 64 characters, trimmed.
std::string device_key(std::string_view name);

}  // namespace halvorin::engine::cmd::setup_more
