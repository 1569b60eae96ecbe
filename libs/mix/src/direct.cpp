#include "direct.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/clip_render.hpp>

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
thread_local Lanes t_lanes;
thread_local std::vector<Piece> t_pieces;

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
      t_lanes.out[c] = const_cast<float*>(memory->channels[c].data() + piece.first);
    return true;
  }
  auto& store = t_lanes.store;
  if (store.size() < channels) store.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    if (store[c].size() < max_block) store[c].resize(max_block);
    t_lanes.out[c] = store[c].data();
  }
  return read_stored_frames(audio, piece.first, n, std::max<std::size_t>(ahead, n), t_lanes.out.data());
}

}  // namespace

bool sum_strip_direct(const model::session::Session& session, const Track& track, Strip& scratch,
                      std::int64_t start, std::size_t frames, std::size_t ahead, bool any_solo,
                      std::span<float* const> out, const ChannelMatrix& m) {
  if (track.kind != TrackKind::Audio) return false;
  const std::size_t channels = scratch.buffers.size();
  // Sources of more channels than the renderer carries keep to the strip's own path.
  if (channels == 0 || channels > kMaxChannels || !finite_matrix(m, channels, out.size())) return false;
  for (const auto& b : scratch.buffers)
    if (b.size() < frames) return false;
  const StripLevels levels = strip_levels(session, track, start, frames, any_solo);
  if (!std::isfinite(levels.trim) || !std::isfinite(levels.g0) || !std::isfinite(levels.g1)) return false;
  auto& pieces = t_pieces;
  if (!collect_pieces(session, track, start, frames, pieces)) return false;
  for (const Piece& piece : pieces)
    if (piece.audio->channel_count() > kMaxChannels) return false;
  // Each sample of a piece goes through the operations the strip's own processing gives it, in the same
  // order: written into silence (0 + x), the clip's gain, trim, fader, the matrix into the sums. Where no
  // clip plays the strip adds zeros to the sums, which leaves them as they are: skipped.
  for (const Piece& piece : pieces) {
    if (!piece_lanes(piece, ahead - piece.p, frames)) continue;  // the render reports the failed read
    const std::size_t sc = piece.audio->channel_count();
    const std::size_t n = piece.q - piece.p;
    const float g = piece.gain;
    for (std::size_t k = 0; k < channels; ++k) {
      const float* in = t_lanes.out[k % sc];
      float* o = scratch.buffers[k].data() + piece.p;
      for (std::size_t j = 0; j < n; ++j) o[j] = 0.0f + in[j] * g;
    }
    apply_trim(scratch.buffers, levels, piece.p, piece.q);
    apply_fader(scratch.buffers, frames, levels, piece.p, piece.q);
    apply_matrix(scratch.buffers, piece.q, out, m, 1.0f, piece.p);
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
