#pragma once
// Every change of channel layout in the renderer goes through one 16 x 16 gain matrix: a strip into its
// output or a bus, a send into a bus, a bus into an Aux strip. Also the stereo fold-down of a finished
// render, per-strip peak meters and a track's pan value at a position.

#include <halvorin/model/channel_format.hpp>
#include <halvorin/model/surround_pan.hpp>
#include <halvorin/model/track.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvorin::mix {

// The renderer's channel limit per strip, bus and master.
inline constexpr std::size_t kMaxChannels = 16;

using Channels = std::vector<std::vector<float>>;

// m[source][destination]: the gain from a source channel into a destination channel.
using ChannelMatrix = std::array<std::array<float, kMaxChannels>, kMaxChannels>;

// The pan of one route for one block.
struct PanSpec {
  std::array<float, 2> pans{0.0f, 0.0f};  // source channels 0 and 1, -1 left .. 1 right
  const model::mixer::SurroundPan* surround = nullptr;
};

// Pan law index: 0 = -3 dB centre, 1 = -4.5 dB, 2 = -6 dB, 3 = balance.
ChannelMatrix build_matrix(model::mixer::ChannelFormat src_format, std::size_t src_channels,
                           model::mixer::ChannelFormat dst_format, std::size_t dst_channels,
                           const PanSpec& pan, std::uint8_t law) noexcept;

// 1.0 on the diagonal below n (all sixteen from 16 up).
ChannelMatrix identity_matrix(std::size_t n) noexcept;

// Adds src x gain x m into dst for samples [from, frames); never overwrites. Each sample is computed alike
// whatever `from` is, so a block summed in pieces gives the bits it gives whole.
void apply_matrix(std::span<const std::vector<float>> src, std::size_t frames,
                  std::span<std::vector<float>> dst, const ChannelMatrix& m, float gain,
                  std::size_t from = 0) noexcept;
// The same into channels given by their first samples, each holding `frames`.
void apply_matrix(std::span<const std::vector<float>> src, std::size_t frames, std::span<float* const> dst,
                  const ChannelMatrix& m, float gain, std::size_t from = 0) noexcept;

// Stereo fold of a multichannel render; fewer than three channels come back unchanged.
Channels fold_down_stereo(model::mixer::ChannelFormat format, std::span<const std::vector<float>> buffers);

struct StripMeter {
  std::vector<float> peaks;  // absolute peak per channel of the last block
  float left = 0.0f;
  float right = 0.0f;
  float gain_reduction_db = 0.0f;

  void measure(std::span<const std::vector<float>> buffers, std::size_t frames, float gain_reduction_db);
};

// The track's pan for channel `index` at `position`, automated unless the track's automation is off.
float pan_at(const model::track::Track& track, std::size_t index, std::int64_t position) noexcept;

}  // namespace halvorin::mix
