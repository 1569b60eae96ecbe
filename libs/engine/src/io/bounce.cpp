// Bounce of the mix, of one bus and of stems. Everything renders offline from a snapshot; the only lasting
// effects are the bytes handed back and the stem files written.

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include "io/media_data.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/dsp/meter.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace halvorin::engine::io {

namespace {

using model::mixer::ChannelFormat;
using model::track::TrackKind;

constexpr std::size_t kBlock = 1024;

// Ambisonics orders count from 1 and stop at 7 here, so the check below sees a sensible channel count.
std::size_t format_channels(ChannelFormat format) {
  if (!format.is_ambisonics()) return format.channels();
  std::size_t order = std::clamp<std::size_t>(format.order(), 1, 7);
  return (order + 1) * (order + 1);
}

float level_db(float linear) {
  return std::max(20.0f * std::log10(linear), -144.0f);
}

float true_peak_level_db(float linear) {
  if (std::isnan(linear)) return -144.0f;
  if (std::isinf(linear)) return std::numeric_limits<float>::max();
  return level_db(linear);
}

float sample_peak(const mix::Channels& channels) {
  float peak = 0.0f;
  for (const auto& ch : channels)
    for (float s : ch)
      if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  return peak;
}

std::expected<std::vector<std::uint8_t>, EngineError> encode_buffer(const audio_io::AudioBuffer& buffer,
                                                                    ChannelFormat format,
                                                                    const audio_io::EncodeOptions& options) {
  auto bytes = audio_io::encode_with_channel_mask(buffer, options, format.channel_mask());
  if (!bytes) return std::unexpected(EngineError::io(bytes.error().message()));
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, EngineError> encode(RenderedMix rendered, std::uint32_t rate,
                                                             const audio_io::EncodeOptions& options) {
  const audio_io::AudioBuffer buffer{std::move(rendered.channels), rate};
  return encode_buffer(buffer, rendered.format, options);
}

bool gets_stem(const model::track::Track& t) {
  bool kind = t.kind == TrackKind::Audio || t.kind == TrackKind::Midi || t.kind == TrackKind::Instrument;
  return kind && !t.inactive && !t.mixer.mute;
}

std::string_view extension_for(audio_io::FileFormat format) {
  switch (format) {
    case audio_io::FileFormat::Flac:
      return "flac";
    case audio_io::FileFormat::Aiff:
      return "aif";
    default:
      return "wav";
  }
}

}  // namespace

std::int64_t render_frame_limit(std::size_t channels) {
  return static_cast<std::int64_t>(mix::kMaxResultSamples / std::max<std::size_t>(channels, 1));
}

std::optional<std::string> render_overflow(std::string_view what, std::int64_t frames, std::size_t channels) {
  const auto limit = render_frame_limit(channels);
  if (frames <= limit) return std::nullopt;
  return fmt::format("{} of {} frames x {} {} exceeds the renderer's limit of {} frames", what, frames,
                     channels, channels == 1 ? "channel" : "channels", limit);
}

std::size_t bounce_channels(const Session& session, std::optional<model::BusId> bus) {
  if (!bus) return std::clamp<std::size_t>(session.main_format().channels(), 2, mix::kMaxChannels);
  const auto* b = session.bus(*bus);
  return b ? b->format.channels() : 0;
}

std::expected<RenderedMix, EngineError> render_bounce(const Session& session, std::int64_t start,
                                                      std::int64_t end, bool fold_down,
                                                      std::optional<model::BusId> bus) {
  const model::source::ReadWatch reads(session.pool);
  RenderedMix out;
  if (bus) {
    if (const auto* b = session.bus(*bus)) out.format = b->format;
    out.channels = mix::render_bus(session, *bus, start, end, kBlock);
  } else {
    out.channels = mix::render_range(session, start, end, kBlock);
    if (out.channels.size() >= 3 && !session.outputs.empty()) {
      auto first = session.outputs.front().format;
      auto n = format_channels(first);
      if (n >= 2 && n <= 16) out.format = first;
    }
  }
  if (fold_down && out.channels.size() >= 3) {
    out.channels = mix::fold_down_stereo(out.format, out.channels);
    out.format = ChannelFormat::Kind::Stereo;
  }
  // A source file that shrank or failed while it was read: no file of partly silent audio.
  if (auto failure = reads.failure()) return std::unexpected(EngineError::io(std::move(*failure)));
  return out;
}

std::expected<BounceResult, EngineError> bounce_source(const Engine& engine, std::int64_t start,
                                                       std::int64_t end,
                                                       const audio_io::EncodeOptions& options, bool normalize,
                                                       bool fold_down, std::optional<model::BusId> bus) {
  // Hold the snapshot: the render and the encode must see one session.
  const SessionPtr snapshot = engine.snapshot();
  const Session& session = *snapshot;
  const auto limit = base::f64_to_i64(static_cast<double>(session.sample_rate) * 14400.0);
  if (base::sat_sub(end, start) > limit)
    return std::unexpected(EngineError::bad_params("file.bounce_mix", "bounces are limited to 4 hours"));
  if (auto why = render_overflow("bounce", base::sat_sub(end, start), bounce_channels(session, bus)))
    return std::unexpected(EngineError::bad_params("file.bounce_mix", std::move(*why)));

  auto bounced = render_bounce(session, start, end, fold_down, bus);
  if (!bounced) return std::unexpected(bounced.error());
  auto& rendered = *bounced;
  if (normalize) dsp::offline::normalize(rendered.channels, -0.1f, false);

  BounceResult result;
  const audio_io::AudioBuffer buffer{std::move(rendered.channels), session.sample_rate};
  const mix::Channels& channels = buffer.channels;
  // The measurements and the encoder only read the rendered samples: they run side by side.
  std::expected<std::vector<std::uint8_t>, EngineError> bytes;
  tbb::parallel_invoke([&] { result.peak_db = channels.empty() ? -144.0f : level_db(sample_peak(channels)); },
                       [&] {
                         dsp::meter::LoudnessMeter meter(static_cast<float>(session.sample_rate),
                                                         channels.size());
                         meter.process(channels, channels.empty() ? 0 : channels.front().size());
                         result.lufs = meter.integrated_lufs();
                         result.true_peak_db = true_peak_level_db(meter.true_peak);
                       },
                       [&] { bytes = encode_buffer(buffer, rendered.format, options); });
  if (!bytes) return std::unexpected(bytes.error());
  result.file_bytes = std::move(*bytes);
  return result;
}

std::expected<std::vector<std::string>, EngineError> bounce_stems_with(const Engine& engine,
                                                                       const std::string& folder,
                                                                       std::int64_t start, std::int64_t end,
                                                                       const audio_io::EncodeOptions& options,
                                                                       bool fold_down) {
  const SessionPtr snapshot = engine.snapshot();
  const Session& session = *snapshot;
  // Soloing never changes the main output, so one check covers every stem.
  if (auto why =
          render_overflow("stem bounce", base::sat_sub(end, start), bounce_channels(session, std::nullopt)))
    return std::unexpected(EngineError::bad_params("file.bounce_stems", std::move(*why)));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(EngineError::io(fmt::format("{}: {}", folder, ec.message())));

  const auto ext = extension_for(options.format);
  const auto session_name = sanitize_name(session.name);
  std::vector<std::string> written;
  for (const auto& stem : session.tracks) {
    if (!gets_stem(*stem)) continue;
    Session copy = session;
    for (auto& t : copy.tracks) {
      const bool solo = t->id == stem->id;
      if (t->mixer.solo != solo) t.mut().mixer.solo = solo;
    }
    auto rendered = render_bounce(copy, start, end, fold_down, std::nullopt);
    if (!rendered) return std::unexpected(rendered.error());
    auto bytes = encode(std::move(*rendered), session.sample_rate, options);
    if (!bytes) return std::unexpected(bytes.error());
    auto path = std::filesystem::path(folder) /
                fmt::format("{} - {}.{}", session_name, sanitize_name(stem->name), ext);
    auto done = write_chosen_file(path, as_chars(*bytes));
    if (!done) return std::unexpected(done.error());
    written.push_back(base::utf8_lossy(path.native()));
  }
  return written;
}

std::int64_t track_end(const Session& session, model::TrackId track) {
  const auto* t = session.track(track);
  if (!t || t->active_playlist >= t->playlists.size()) return 0;
  return t->playlists[t->active_playlist].end();
}

std::pair<std::int64_t, std::int64_t> bounded_to_track(const Session& session, model::TrackId track,
                                                       std::int64_t start, std::int64_t end) {
  if (!session.track(track)) return {start, start};
  const auto limit = base::sat_add(track_end(session, track), static_cast<std::int64_t>(session.sample_rate));
  const auto lo = std::min(std::max<std::int64_t>(start, 0), limit);
  const auto hi = std::max(std::min(end, limit), lo);
  return {lo, hi};
}

}  // namespace halvorin::engine::io
