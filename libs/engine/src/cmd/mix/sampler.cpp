// The `sampler` command table: an instrument track plays an audio file through the built-in Sampler.

#include "cmd/mix/handlers.hpp"
#include "cmd/modules.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/platform/files.hpp>

#include <cmath>
#include <filesystem>

namespace halvorin::engine::cmd::sampler {

using json::Value;
using model::track::TrackKind;

namespace {

// Turns an audio file into a session source and points the Sampler of an instrument track at it,
// or drops that reference again. Loading checks the parameters, reads and decodes the file and
// tests its length before it asks for the mutable session, so a failure up to then changes nothing
// there. The source is added before the instrument is touched, because the instrument stores the
// id of the source. Both commands find their track through the same helper.
constexpr std::string_view kSampler = "sampler";
// Ten minutes of 192 kHz stereo.
constexpr std::uint64_t kMaxSamples = 230'400'000;

// Works on the first resolved track only, even when several are listed or selected. The caller
// passes its command id so that errors name the right command.
Read<model::TrackId> instrument_track(const Engine& engine, std::string_view id, const Value& params) {
  auto track = mix::first_track(engine, id, params);
  if (!track) return std::unexpected(track.error());
  const auto* t = engine.session().track(*track);
  if (!t || t->kind != TrackKind::Instrument)
    return std::unexpected(bad(id, "only instrument tracks have a sampler"));
  return *track;
}

}  // namespace

CmdResult load(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.sampler_load";
  auto path = str_param(params, "path");
  if (!path) return std::unexpected(bad(id, "`path` required"));
  auto track = instrument_track(engine, id, params);
  if (!track) return std::unexpected(track.error());
  // The registry entry serves twice: it validates the parameter names below and supplies
  // `fresh_insert` when the Sampler has to be created.
  const auto* info = dsp::plugins::plugin_info(kSampler);
  if (!info) return std::unexpected(bad(id, "the sampler is not available"));

  // Values are collected here and applied only after the file has decoded, so one bad key rejects
  // the whole command.
  std::vector<std::pair<std::string, float>> values;
  if (const auto* given = raw_param(params, "params")) {
    if (!given->is_object()) return std::unexpected(bad(id, "`params` must be an object"));
    for (const auto& [key, value] : given->items()) {
      const auto* p = info->param(key);
      if (!p) return std::unexpected(bad(id, fmt::format("the sampler has no parameter `{}`", key)));
      if (!value.is_number() || !std::isfinite(value.get<double>()))
        return std::unexpected(bad(id, fmt::format("`{}` must be a number", key)));
      // A number outside the parameter's range goes through that parameter's own `clamp` instead
      // of being refused.
      values.emplace_back(key, p->clamp(static_cast<float>(value.get<double>())));
    }
  }

  const std::filesystem::path file{std::string(*path)};
  auto bytes = platform::read_file(file);
  if (!bytes) return std::unexpected(EngineError::io(fmt::format("{}: {}", *path, bytes.error().message)));
  const auto last = file.filename().string();
  // The name ends up in the session and in the JSON reply, so a file name that is not valid UTF-8,
  // or is empty, is replaced. The replacement has no extension, and decoding then runs without a
  // format hint.
  const std::string name = base::is_valid_utf8(last) && !last.empty() ? last : std::string("Sample");
  std::optional<std::string> hint;
  // `extension()` includes the dot, so a size above 1 means that something follows it: "Kick.WAV"
  // gives the hint "wav".
  if (const auto ext = std::filesystem::path(name).extension().string(); ext.size() > 1)
    hint = base::to_ascii_lower(std::string_view(ext).substr(1));
  auto decoded = audio_io::decode(*bytes, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  if (!decoded)
    return std::unexpected(EngineError::io(fmt::format("{}: {}", name, decoded.error().message())));
  auto& [audio_info, buffer] = *decoded;
  // Both sizes are read now because `buffer` is moved into the session later.
  const std::uint64_t frames = buffer.frames();
  const std::uint64_t channels = buffer.channel_count();
  // The zero test also guards the division by `channels` below.
  if (channels == 0 || frames == 0)
    return std::unexpected(EngineError::io(fmt::format("{}: no audio", name)));
  // Dividing the limit avoids an overflowing product. Stereo may have 230,400,000 / 2 =
  // 115,200,000 frames, which is 600 seconds at 192 kHz; at 48 kHz the same count lasts 40
  // minutes.
  if (frames > kMaxSamples / channels)
    return std::unexpected(EngineError::io(
        fmt::format("{}: too long for a sample (ten minutes of 192 kHz stereo at most)", name)));

  auto& s = engine.session_mut();
  const auto source = io::add_source(s, name, std::move(buffer), std::string(*path), audio_info.format);
  const auto* record = s.source(source);
  auto* t = s.track_mut(*track);
  // A track that already plays the Sampler keeps its insert and the parameters set on it. Any
  // other instrument is replaced, along with its settings.
  if (!t->instrument || t->instrument->plugin != kSampler) t->instrument = mix::fresh_insert(kSampler, *info);
  t->instrument->sample = source;
  // Only the parameters named in the request are overwritten.
  for (auto& [key, value] : values) t->instrument->params[key] = value;
  return Value{{"channels", channels},
               {"frames", record ? record->frames : 0},
               {"name", record ? record->name : std::string()},
               {"sample_rate", record ? record->sample_rate : 0},
               {"source", source.value},
               {"track", track->value}};
}

// Only the reference to the sample goes away: the Sampler stays as the instrument with its
// parameters, and the source is not removed from the session here.
CmdResult clear(Engine& engine, const Value& params) {
  constexpr std::string_view id = "mix.sampler_clear";
  auto track = instrument_track(engine, id, params);
  if (!track) return std::unexpected(track.error());
  auto* t = engine.session_mut().track_mut(*track);
  if (!t->instrument || t->instrument->plugin != kSampler)
    return std::unexpected(bad(id, "the track's instrument is not the sampler"));
  // Copied before the reset so that the reply can name the dropped source. A Sampler without a
  // sample is no error and replies null.
  const auto cleared = t->instrument->sample;
  t->instrument->sample.reset();
  return Value{{"cleared", cleared ? Value(cleared->value) : Value()}, {"track", track->value}};
}

std::vector<CommandSpec> specs() {
  auto row = [](std::string_view id, std::string_view label, std::string_view params, Handler run) {
    return table_row(std::nullopt, id, label, {}, params, has_selection, run, true, true);
  };
  return {
      row("mix.sampler_load", "Load Sampler Sample",
          // clang-format off
          "{track?, path, params?: {root_note, key_low, key_high, attack, loop_mode, …}}: an instrument track plays the file through the built-in Sampler (made its instrument if it is not already) → {track, source, name, frames, channels, sample_rate}",
          // clang-format on
          load),
      row("mix.sampler_clear", "Clear Sampler Sample",
          "{track?}: the track's Sampler stops playing its sample", clear),
  };
}

}  // namespace halvorin::engine::cmd::sampler
