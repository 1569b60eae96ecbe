#include "direct.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/platform/per_thread.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "source_windows.hpp"
#include "strip_levels.hpp"

namespace halvorin::mix::detail {

namespace {

using model::track::Track;
using model::track::TrackKind;

std::atomic<std::uint64_t> g_direct_blocks{0};

// One clip's part of the block: samples [p, q) of the block play source frames from `first` on, each
// multiplied by `gain`.
struct Piece {
  std::size_t p = 0;
  std::size_t q = 0;
  const model::source::SourceAudio* audio = nullptr;
  std::uint64_t first = 0;
  float gain = 1.0f;
};

// The source's samples of a piece as planar floats: straight from memory, or converted from the file's
// stored bytes into this worker's lanes.
struct Lanes {
  std::vector<std::vector<float>> store;
  std::array<float*, kMaxChannels> out{};
};

// A worker's lanes and pieces, made through PerThread: a worker's first block under a memory cap must not
// end the process. `t_lanes` points at the lanes of the worker summing a strip (a plain pointer: the C
// library notes no destructor for it).
struct Worker {
  Lanes lanes;
  std::vector<Piece> pieces;
};
platform::PerThread<Worker>& workers() {
  static auto& each = *new platform::PerThread<Worker>();
  return each;
}
thread_local Lanes* t_lanes = nullptr;

bool finite_matrix(const ChannelMatrix& m, std::size_t sources, std::size_t destinations) noexcept {
  for (std::size_t s = 0; s < std::min(sources, kMaxChannels); ++s)
    for (std::size_t d = 0; d < std::min(destinations, kMaxChannels); ++d)
      if (!std::isfinite(m[s][d])) return false;
  return true;
}

// The pieces the track's clips play in the block, in order; false where the strip's own processing is
// needed: a clip stretched, with effects, with a gain that changes, reaching outside its source, or
// layered over another in the block.
bool collect_pieces(const model::session::Session& session, const Track& track, std::int64_t start,
                    std::size_t frames, std::vector<Piece>& pieces) {
  pieces.clear();
  const auto* playlist = track.active();
  if (playlist == nullptr) return true;
  const std::int64_t end = base::sat_add(start, static_cast<std::int64_t>(frames));
  for (const auto& clip : playlist->clips.get()) {
    const auto* audio = clip.content.audio();
    if (clip.muted || audio == nullptr) continue;
    const std::int64_t from = std::max(clip.start, start);
    const std::int64_t to = std::min(end, base::sat_add(clip.start, clip.length));
    if (from >= to) continue;
    if (model::clip::is_stretched(clip.stretch) || has_clip_fx(session, clip.id)) return false;
    const auto src = session.pool.get(audio->source);
    if (!src || src->channel_count() == 0) continue;  // plays silence
    const std::int64_t off0 = from - clip.start;
    const std::int64_t off1 = to - 1 - clip.start;
    const auto gain = clip_gain_over(clip, off0, off1);
    if (!gain) return false;
    const std::int64_t first = base::sat_add(off0, audio->offset);
    const auto n = static_cast<std::uint64_t>(to - from);
    if (first < 0) return false;
    const auto* memory = src->in_memory();
    for (std::size_t c = 0; c < src->channel_count(); ++c) {
      const std::uint64_t size = memory ? memory->channels[c].size() : src->frames();
      if (static_cast<std::uint64_t>(first) + n > size) return false;
    }
    const Piece piece{static_cast<std::size_t>(from - start), static_cast<std::size_t>(to - start), src.get(),
                      static_cast<std::uint64_t>(first), *gain};
    if (!pieces.empty() && pieces.back().q > piece.p) return false;  // layered: the clips add first
    pieces.push_back(piece);
  }
  return true;
}

// The piece's source frames as planar floats, one pointer per source channel; false when they cannot be
// read (the failure is counted on the audio).
bool piece_lanes(const Piece& piece, std::size_t ahead, std::size_t max_block) {
  const auto& audio = *piece.audio;
  const std::size_t channels = audio.channel_count();
  const std::size_t n = piece.q - piece.p;
  if (const auto* memory = audio.in_memory()) {
    for (std::size_t c = 0; c < channels; ++c)
      t_lanes->out[c] = const_cast<float*>(memory->channels[c].data() + piece.first);
    return true;
  }
  auto& store = t_lanes->store;
  if (store.size() < channels) store.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    if (store[c].size() < max_block) store[c].resize(max_block);
    t_lanes->out[c] = store[c].data();
  }
  return read_stored_frames(audio, piece.first, n, std::max<std::size_t>(ahead, n), t_lanes->out.data());
}

enum class Fader : std::uint8_t { Unity, Level, Ramp };

// The strip's samples of a piece into the sums, each through the very operations the strip's processing
// and the matrix give it, in their order: written into silence (0 + x), the clip's gain, the trim, the
// fader (its level, or its ramp across the block), then each destination's terms as the matrix adds them
// (its overall gain is 1 here, which changes no sample).
template <bool Trimmed, Fader F>
void add_piece(const Piece& piece, std::size_t channels, std::size_t frames, const StripLevels& levels,
               std::span<float* const> out, const ChannelMatrix& m) noexcept {
  const std::size_t sc = piece.audio->channel_count();
  const std::size_t n = piece.q - piece.p;
  const float g = piece.gain, trim = levels.trim, g0 = levels.g0, g1 = levels.g1;
  const float span = static_cast<float>(frames > 1 ? frames - 1 : 1);
  const std::size_t p = piece.p;
  auto strip = [&](const float* __restrict in, std::size_t j) {
    float t = 0.0f + in[j] * g;
    if constexpr (Trimmed) t *= trim;
    if constexpr (F == Fader::Level) t *= g0;
    if constexpr (F == Fader::Ramp) t *= g0 + (static_cast<float>(p + j) / span) * (g1 - g0);
    return t;
  };
  const std::size_t ns = std::min(channels, kMaxChannels);
  const std::size_t nd = std::min(out.size(), kMaxChannels);
  std::array<const float*, kMaxChannels> ins{};
  std::array<float, kMaxChannels> coef{};
  for (std::size_t d = 0; d < nd; ++d) {
    std::size_t count = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      if (m[s][d] != 0.0f) {
        ins[count] = t_lanes->out[s % sc];
        coef[count++] = m[s][d];
      }
    }
    if (count == 0) continue;
    float* __restrict o = out[d] + p;
    if (count == 1) {
      const float* __restrict a = ins[0];
      const float ma = coef[0];
      for (std::size_t j = 0; j < n; ++j) o[j] += strip(a, j) * ma;
    } else if (count == 2) {
      const float* __restrict a = ins[0];
      const float* __restrict b = ins[1];
      const float ma = coef[0], mb = coef[1];
      for (std::size_t j = 0; j < n; ++j) o[j] += strip(a, j) * ma + strip(b, j) * mb;
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        float acc = strip(ins[0], j) * coef[0];
        for (std::size_t t = 1; t < count; ++t) acc = acc + strip(ins[t], j) * coef[t];
        o[j] += acc;
      }
    }
  }
}

template <bool Trimmed>
void add_piece_at(const Piece& piece, std::size_t channels, std::size_t frames, const StripLevels& levels,
                  std::span<float* const> out, const ChannelMatrix& m) noexcept {
  // As the strip scales: one sample by the first level; a level that holds, unless it is unity; else
  // the ramp.
  if (frames == 1 || levels.g0 == levels.g1) {
    if (levels.g0 == 1.0f) return add_piece<Trimmed, Fader::Unity>(piece, channels, frames, levels, out, m);
    return add_piece<Trimmed, Fader::Level>(piece, channels, frames, levels, out, m);
  }
  add_piece<Trimmed, Fader::Ramp>(piece, channels, frames, levels, out, m);
}

}  // namespace

bool sum_strip_direct(const model::session::Session& session, const Track& track, std::size_t channels,
                      std::int64_t start, std::size_t frames, std::size_t ahead, bool any_solo,
                      std::span<float* const> out, const ChannelMatrix& m) {
  if (track.kind != TrackKind::Audio) return false;
  // Sources of more channels than the renderer carries keep to the strip's own path.
  if (channels == 0 || channels > kMaxChannels || !finite_matrix(m, channels, out.size())) return false;
  const StripLevels levels = strip_levels(session, track, start, frames, any_solo);
  if (!std::isfinite(levels.trim) || !std::isfinite(levels.g0) || !std::isfinite(levels.g1)) return false;
  Worker& worker = workers().local();
  t_lanes = &worker.lanes;
  auto& pieces = worker.pieces;
  if (!collect_pieces(session, track, start, frames, pieces)) return false;
  for (const Piece& piece : pieces)
    if (piece.audio->channel_count() > kMaxChannels) return false;
  // Where no clip plays the strip adds zeros to the sums, which leaves them as they are: skipped.
  for (const Piece& piece : pieces) {
    if (!piece_lanes(piece, ahead - piece.p, frames)) continue;  // the render reports the failed read
    if (levels.trimmed) {
      add_piece_at<true>(piece, channels, frames, levels, out, m);
    } else {
      add_piece_at<false>(piece, channels, frames, levels, out, m);
    }
  }
  return true;
}

void count_direct_blocks(std::uint64_t n) noexcept {
  if (n != 0) g_direct_blocks.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t direct_blocks() noexcept {
  return g_direct_blocks.load(std::memory_order_relaxed);
}

}  // namespace halvorin::mix::detail
