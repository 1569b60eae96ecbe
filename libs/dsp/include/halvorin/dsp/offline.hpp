#pragma once
// Whole-buffer operations on audio in memory: rendering through a plug-in with latency alignment,
// windowed-sinc resampling and the level tools. None keeps state between calls and none fails: parameters
// are clamped, NaN takes fixed defaults and every computed length is capped at 2^28 frames per channel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <halvorin/dsp/plugin.hpp>

namespace halvorin::dsp::offline {

// Planar audio: one list of samples per channel; channels may differ in length.
using Channels = std::vector<std::vector<float>>;

inline constexpr std::uint64_t MAX_FRAMES = std::uint64_t{1} << 28;

// Replaces every channel by the plug-in's output, dropping its first `latency` frames and feeding silence
// after the end so that output and input line up; each channel keeps its own length.
void apply_plugin(Channels& channels, Plugin& plugin, float sample_rate);

// Kaiser-windowed sinc interpolation table: 512 entries per input sample of distance.
struct SincTable {
  std::vector<float> table;
  double half_width = 0.0;  // in input samples: 32 / cutoff

  // cutoff: fraction of the input Nyquist band (1.0 = half the input rate).
  explicit SincTable(double cutoff);
};

// Each channel converted separately to round(len * to / from) frames (capped); equal or zero rates copy.
Channels resample(const Channels& channels, std::uint32_t from_rate, std::uint32_t to_rate);
// Writes frames [start, start + n) of every channel c, all inside the channels, to `out[c]`; called from
// several threads at once.
using FrameReader = std::function<void(std::uint64_t start, std::uint64_t n, float* const* out)>;
// Frames of a result in order as they become final: `n` frames of every channel, channels[c] each;
// false stops the work (the caller then fails).
using FrameSink = std::function<bool(std::span<const float* const> channels, std::uint64_t n)>;
// `resample` of `channels` channels of `frames` frames each, with the same result as reading them all
// first. When the output holds 32 periods of the two rates (a period: the outputs after which input and
// output samples line up again), the frames are taken from `read` as the conversion needs them, never
// all held as floats; otherwise they are read whole first.
Channels resample(std::size_t channels, std::uint64_t frames, const FrameReader& read,
                  std::uint32_t from_rate, std::uint32_t to_rate);
// `apply_plugin` of `channels` channels of `frames` frames read through `read` (in order, a block at a
// time), handed to `sink`: the same frames, bit for bit, holding a few blocks whatever the length. False
// when `sink` stopped it.
bool apply_plugin(std::size_t channels, std::uint64_t frames, const FrameReader& read, Plugin& plugin,
                  float sample_rate, const FrameSink& sink);
// Takes frames [start, start + n) of channel c of a conversion's output; called from several threads at
// once, for every output frame exactly once.
using FrameWriter = std::function<void(std::size_t c, std::uint64_t start, std::uint64_t n, const float* x)>;
// The same conversion handed to `write` a run at a time instead of kept; runs are whole multiples of
// USUAL_RUN frames up to RUN_MOST (but the last), but when the frames are read whole each channel is one run.
inline constexpr std::uint64_t USUAL_RUN = 512;
inline constexpr std::uint64_t RUN_MOST = 4096;
void resample(std::size_t channels, std::uint64_t frames, const FrameReader& read, std::uint32_t from_rate,
              std::uint32_t to_rate, const FrameWriter& write);
// The frames per channel that `resample` gives for `frames` input frames.
std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t from_rate, std::uint32_t to_rate);
// Every channel converted to exactly `frames` frames; a ratio that is not finite and positive gives zeros.
Channels resample_ratio(const Channels& channels, double ratio, std::uint64_t frames);
// `resample_ratio` of `channels` channels of `frames_in` frames each, fed in order a stretch at a time
// and handed to `sink` as it becomes final: the same frames, bit for bit, holding a bounded window of the
// input and of the output whatever the length.
class RatioStream {
 public:
  RatioStream(std::size_t channels, std::uint64_t frames_in, double ratio, std::uint64_t frames,
              FrameSink sink);
  ~RatioStream();
  RatioStream(const RatioStream&) = delete;
  RatioStream& operator=(const RatioStream&) = delete;
  // The next `n` input frames of every channel; false once the sink has stopped the work.
  bool push(std::span<const float* const> channels, std::uint64_t n);
  // After the last input frame: hands on the rest; false when the sink stopped the work.
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::vector<float> resample_channel(std::span<const float> input, double ratio, std::uint64_t frames,
                                    const SincTable& table);

// The largest finite magnitude, 0 for none.
float peak(std::span<const float> channel) noexcept;

// Scales to a peak of `target_db` dBFS (NaN: 0, clamped to -144..24): one common gain, or one per channel.
// Returns the common gain applied, or the target amplitude when nothing was scaled or per channel.
float normalize(Channels& channels, float target_db, bool per_channel) noexcept;
// dB capped at +96, NaN as 0; at -144 or below every sample becomes 0.
void gain(Channels& channels, float db) noexcept;
// Flips the sign bit of every sample.
void invert(Channels& channels) noexcept;
// Peak level in dBFS, at least -144.
float peak_db(const Channels& channels) noexcept;
void reverse(Channels& channels) noexcept;

}  // namespace halvorin::dsp::offline
