#pragma once
// Audio clips into samples: one clip into a block (gain, envelope, fades, varispeed), a track's raw clip
// audio over a range for the offline commands, and the small per-clip effect chain (equaliser, compressor,
// gain) whose settings live in the session's numeric settings under "clip_fx.{clip id}.".

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/mix/matrix.hpp>
#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/model/source.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::mix {

// How a clip's samples meet the destination: added to what is there, or written over the destination's
// first `frames` samples (silence where the clip does not play): what adding into silence gives, bit for
// bit, without clearing the block first.
enum class ClipWrite : std::uint8_t { Add, Replace };

// Adds the clip's audio over [block_start, block_start + frames) into `dst`. Only audio clips sound.
// Throws std::bad_alloc when there is no memory to read the clip's file into.
void render_clip(const model::source::SourcePool& pool, const model::clip::Clip& clip,
                 std::int64_t block_start, std::size_t frames, std::span<std::vector<float>> dst,
                 ClipWrite how = ClipWrite::Add);

// The unmuted clips of the track's active playlist over [start, end), effects included, in the track's
// channel count; no channels for an unknown track. At most 2^29 samples over all channels.
Channels render_clips(const model::session::Session& session, model::TrackId track, std::int64_t start,
                      std::int64_t end);
// The same into `out`, whose storage is reused where it is large enough: a long range rendered a stretch
// at a time takes its memory once. The clips' effects start afresh at `start`, so only a track without
// clip effects renders the same a stretch at a time as whole.
void render_clips_into(const model::session::Session& session, model::TrackId track, std::int64_t start,
                       std::int64_t end, Channels& out);
// The same with `clips` in place of the track's playlist (the track's format, the session's clip effect
// settings and pool): a clip heard alone on its track, without a copy of the session to put it there.
void render_clips_into(const model::session::Session& session, model::TrackId track,
                       std::span<const model::clip::Clip> clips, std::int64_t start, std::int64_t end,
                       Channels& out);

// A track's clips heard a stretch after another: each stretch is what render_clips_into gives over it, but
// only the clips that reach into it are looked at (where no clip has effects), so a long playlist heard in
// short stretches, which stay in the processor's cache, costs no more than in long ones. The session must
// outlive it unchanged.
class ClipStretches {
 public:
  ClipStretches(const model::session::Session& session, model::TrackId track);
  void render(std::int64_t start, std::int64_t end, Channels& out);

 private:
  const model::session::Session& session_;
  model::TrackId track_;
  bool plain_ = false;                 // no clip has effects: the stretch's own clips are enough
  std::vector<std::uint32_t> order_;   // the playlist's clips by their starts
  std::vector<std::int64_t> reach_;    // the latest end of the clips up to each in `order_`
  std::vector<std::uint32_t> picked_;  // the clips of one stretch, in the playlist's order
};

// `render_clips_into` of a long range given a stretch after another, each stretch what the render of the
// whole range holds there, sample for sample: each clip's effects run on from stretch to stretch over the
// same chunks, and a chain at rest after its clip stops as it does in the whole render. The range is never
// held whole, whatever its length. The session and the clips must outlive it unchanged.
class ClipRangeRender {
 public:
  ClipRangeRender(const model::session::Session& session, model::TrackId track,
                  std::span<const model::clip::Clip> clips, std::int64_t start, std::int64_t end);
  ClipRangeRender(const ClipRangeRender&) = delete;
  ClipRangeRender& operator=(const ClipRangeRender&) = delete;
  ~ClipRangeRender();

  // The render's shape: the track's channels (none for an unknown track) and the frames of the range
  // (at most one render's samples).
  std::size_t channels() const noexcept { return channels_; }
  std::size_t frames() const noexcept { return frames_; }
  // The next stretch (at most kStretch frames) into `out`, whose storage is reused: its frame count, 0
  // once the range is done.
  std::size_t next(Channels& out);

  static constexpr std::size_t kStretch = std::size_t{1} << 16;

 private:
  struct Chain;
  const model::session::Session& session_;
  std::span<const model::clip::Clip> clips_;
  std::int64_t start_ = 0;
  std::size_t channels_ = 0;
  std::size_t frames_ = 0;
  std::size_t done_ = 0;
  std::vector<std::unique_ptr<Chain>> chains_;  // by clip, none for a clip without effects
  Channels chunk_;
};

using ClipFxParams = std::vector<std::pair<std::string, float>>;

// The clip's effect settings (names after the clip's prefix, in key order); none without settings or when
// the clip's chain is bypassed.
std::optional<ClipFxParams> clip_fx_params(const model::session::Session& session, model::ClipId clip);

struct ClipFx {
  std::unique_ptr<dsp::Plugin> eq;
  std::unique_ptr<dsp::Plugin> comp;
  std::size_t channels = 0;
  float gain_db = 0.0f;
  float sample_rate = 48000.0f;

  // Creates, drops and updates the instances from the settings.
  void configure(std::span<const std::pair<std::string, float>> params);
  // The same from the session's settings of one clip, without building a list (used once per block).
  void configure(const model::session::Session& session, model::ClipId clip);
  // In place over the first `frames` samples of every buffer (at most 64 channels).
  void apply(std::span<std::vector<float>> buffers, std::size_t frames);
  // Whether, fed silence from now on, the chain gives nothing but silence. Its effects are the built-in
  // equaliser and compressor, which can tell; of any other it is not known.
  bool at_rest() const;
};

// Whether the clip has effect settings that are not bypassed; allocates nothing.
bool has_clip_fx(const model::session::Session& session, model::ClipId clip);

}  // namespace halvorin::mix
