// Baking a clip's gain, envelope, stretch and clip effects into new audio: the clip is played alone over
// its span by the mix renderer's clip stage, without its fades (they stay on the clip) and without the
// track's mixer.

#include "cmd/clip_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>

namespace halvorin::engine::cmd::clip {

std::expected<bool, EngineError> render_clip_gain(Engine& engine, ClipId id) {
  auto found = first_match(engine.session(), id);
  if (!found || found->second.content.audio() == nullptr) return false;
  const auto& [track, original] = *found;

  // A copy of the session in which the track plays only this clip, fades off.
  Session alone = engine.session();
  auto* t = alone.track_mut(track);
  Clip solo = original;
  solo.fade_in.len = 0;
  solo.fade_out.len = 0;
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
