#pragma once
// Finished audio files from the session: the main mix or one bus over a range (normalised on request,
// measured and encoded), and one stem file per playing track. Rendering is offline through the mix
// renderer; the engine's session is never changed.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/error.hpp>

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/mix/matrix.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/platform/files.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvorin::engine::io {

// The encoded file and the levels measured on what went into it.
struct BounceResult {
  // The file, made while the mix rendered. Where its bytes went to the caller's file as they were made
  // (`in_file`), they are not held here.
  std::variant<std::vector<std::uint8_t>, audio_io::WavRunWriter> file;
  std::span<const std::uint8_t> file_bytes() const noexcept {
    if (const auto* wav = std::get_if<audio_io::WavRunWriter>(&file)) return wav->bytes();
    return std::get<std::vector<std::uint8_t>>(file);
  }
  std::size_t file_size() const noexcept {
    if (in_file) return in_file_size;
    if (const auto* wav = std::get_if<audio_io::WavRunWriter>(&file)) return wav->size();
    return std::get<std::vector<std::uint8_t>>(file).size();
  }
  bool in_file = false;          // the bytes went to the caller's file as they were made
  std::size_t in_file_size = 0;  // and how many there were
  float peak_db = -144.0f;       // sample peak, dBFS, at least -144
  float lufs = -144.0f;          // gated integrated loudness; -144 when no block passes the gates
  float true_peak_db = -144.0f;  // 4x oversampled peak, dBTP, at least -144
};

// Planar channels and the layout they are in (which decides a WAV file's channel mask).
struct RenderedMix {
  mix::Channels channels;
  model::mixer::ChannelFormat format{model::mixer::ChannelFormat::Kind::Stereo};
};

// The main mix (no bus) or what is routed into `bus`, folded to stereo when asked and the render has
// three channels or more. A source file that could not be read as the render asked (it shrank, or the
// system failed) gives "{path}: {error}". The followers see the main mix's frames as they are rendered.
std::expected<RenderedMix, EngineError> render_bounce(const Session& session, std::int64_t start,
                                                      std::int64_t end, bool fold_down,
                                                      std::optional<model::BusId> bus,
                                                      std::span<const mix::FollowFrames> follow = {});

// The longest range, in frames, that one render of `channels` channels holds: the renderer's sample cap
// is shared by all channels of a result.
std::int64_t render_frame_limit(std::size_t channels);

// The refusal of a render of `frames` frames over `channels` channels that would not fit in one render,
// "{what} of {frames} frames x {channels} channels exceeds the renderer's limit of {limit} frames"; none
// when it fits (empty and reversed ranges always do). Checked before rendering, so that nothing is made
// from audio the renderer would silently cut short.
std::optional<std::string> render_overflow(std::string_view what, std::int64_t frames, std::size_t channels);

// The channel count a bounce renders before any fold-down: the bus's format (none for an unknown bus), or
// the main output's.
std::size_t bounce_channels(const Session& session, std::optional<model::BusId> bus);

// Why a bounce of the range is refused: longer than four hours at the session rate ("bounces are limited
// to 4 hours"), or than one render holds for the bounce's channel count.
std::optional<EngineError> bounce_refusal(const Session& session, std::int64_t start, std::int64_t end,
                                          std::optional<model::BusId> bus);

// Renders, optionally normalises to -0.1 dBFS, measures and encodes; a range `bounce_refusal` refuses is
// refused. The file is measured and made while the mix renders, in every format and form: a normalised
// bounce is kept in a float file of the session's keeping as it renders, its peak taken, then read back,
// scaled, measured and encoded (the samples scaled are the samples measured). Given a file, every part of
// the bytes goes to it as it is made, none of them held (`in_file`); nothing else is done with the file.
std::expected<BounceResult, EngineError> bounce_source(const Engine& engine, std::int64_t start,
                                                       std::int64_t end,
                                                       const audio_io::EncodeOptions& options, bool normalize,
                                                       bool fold_down, std::optional<model::BusId> bus,
                                                       platform::Replacement* file = nullptr);

// One file per audio, MIDI or instrument track that is neither inactive nor muted, each soloed in turn,
// named "{session} - {track}.{ext}" in `folder` (created with its parents), each written under a temporary
// name as it renders and given its name once every stem is made. A range longer than one render
// holds is refused before anything is written. Returns the written paths in order; on failure the files
// already written stay.
std::expected<std::vector<std::string>, EngineError> bounce_stems_with(const Engine& engine,
                                                                       const std::string& folder,
                                                                       std::int64_t start, std::int64_t end,
                                                                       const audio_io::EncodeOptions& options,
                                                                       bool fold_down);

// The range clamped to where the track has material plus one second of tail; (start, start) for an
// unknown track.
std::pair<std::int64_t, std::int64_t> bounded_to_track(const Session& session, model::TrackId track,
                                                       std::int64_t start, std::int64_t end);

// The latest clip end on the track's active playlist, muted clips included; 0 without clips.
std::int64_t track_end(const Session& session, model::TrackId track);

}  // namespace halvorin::engine::io
