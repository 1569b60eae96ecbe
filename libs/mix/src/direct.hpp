#pragma once
// Plain tracks summed straight from their sources. A pass over time sums each strip's blocks into the
// master; for a track whose clips play as they are (no varispeed, effects or changing clip gain, none
// layered over another) each block's samples go from the file's stored bytes, or the audio in memory,
// through the clip gain, trim, fader and matrix into the sums, rather than into a window, then the strip's
// block, then the sums. Every sample is the one the strip's own processing gives.

#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/matrix.hpp>

#include "strip_levels.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvorin::mix::detail {

// What the blocks of one strip that a caller sums one after another share: the strip's levels, where they
// hold from block to block, and the source its clips played last, so that neither is looked up again for
// every block. One memo serves one track of one session.
struct StripMemo {
  std::optional<StripLevels> levels;
  model::SourceId source{};
  const model::source::SourceAudio* audio = nullptr;  // of `source`; null: none looked up yet
};

// The memo for summing `track`'s blocks: its levels set where nothing makes them change from block to
// block (no automation on the track, no VCA over it).
StripMemo strip_memo(const model::session::Session& session, const model::track::Track& track, bool any_solo);

// Adds the track's block of `frames` at `start`, in a strip of `channels`, through matrix `m` into `out`,
// as processing the strip and applying the matrix would; false, having added nothing, where the track
// needs its strip's own processing. `ahead` counts the frames from `start` the caller sums this strip over
// (for the size of the file reads). With `fresh`, `out` holds nothing yet (the strip is the first summed
// into it): the block is written whole, as adding to silence would, rather than added to.
bool sum_strip_direct(const model::session::Session& session, const model::track::Track& track,
                      std::size_t channels, std::int64_t start, std::size_t frames, std::size_t ahead,
                      bool any_solo, std::span<float* const> out, const ChannelMatrix& m, StripMemo& memo,
                      bool fresh = false);

// Blocks summed that way since the program started, for the tests to see which way a render went. Counting
// them also counts the frames this worker decoded where it added them.
void count_direct_blocks(std::uint64_t n) noexcept;
std::uint64_t direct_blocks() noexcept;
// Frames of stored samples decoded where they were added, rather than parted into lanes first.
std::uint64_t in_place_frames() noexcept;

}  // namespace halvorin::mix::detail
