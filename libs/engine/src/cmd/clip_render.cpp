// Baking a clip's gain, envelope, stretch and clip effects into new audio: the clip is played alone over
// its span by the mix renderer's clip stage, without its fades (they stay on the clip) and without the
// track's mixer.

#include "cmd/clip_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace halvorin::engine::cmd::clip {

namespace {
// The mix renderer's bound on one render, in samples over all channels.
constexpr std::uint64_t kRenderLimit = std::uint64_t{1} << 29;
}  // namespace

std::expected<bool, EngineError> render_clip_gain(Engine& engine, ClipId id) {
  auto found = first_match(engine.session(), id);
  if (!found || found->second.content.audio() == nullptr) return false;
  const auto& [track, original] = *found;

  // The renderer stops at a fixed number of samples over all channels; a longer clip would come back cut
  // short and lose its tail, so it is refused instead.
  const auto channels_count = std::max<std::size_t>(engine.session().track(track)->channels(), 1);
  if (static_cast<std::uint64_t>(original.length) > kRenderLimit / channels_count)
    return std::unexpected(
        EngineError::failed(fmt::format("clip `{}` is too long to render ({} samples at most)", original.name,
                                        kRenderLimit / channels_count)));

  // A copy of the session in which the track plays only this clip, fades off. A muted clip is rendered
  // as it sounds unmuted: the mute stays on the clip, and baking silence would lose its audio.
  Session alone = engine.session();
  auto* t = alone.track_mut(track);
  Clip solo = original;
  solo.fade_in.len = 0;
  solo.fade_out.len = 0;
  solo.muted = false;
  t->active_mut()->clips.mut() = {solo};
  auto channels = mix::render_clips(alone, track, original.start, original.end());

  auto& session = engine.session_mut();
  const auto rate = session.sample_rate;
  const auto source = io::add_source(session, fmt::format("{}_gain", original.name),
                                     audio_io::AudioBuffer{std::move(channels), rate}, std::nullopt,
                                     audio_io::FileFormat::Wav);
  if (auto* c = session.find_clip_mut(id)) {
    c->content = model::clip::ClipContent{model::clip::AudioContent{source, 0}};
    c->gain_db = 0.0f;
    c->gain_env.clear();
    c->stretch = 1.0;
  }
  return true;
}

}  // namespace halvorin::engine::cmd::clip
