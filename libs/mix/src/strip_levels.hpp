#pragma once
// A strip's gains after its source: trim and phase before the inserts, the fader after them. The strip's
// own processing and the direct sum of plain tracks read the same levels, and the direct sum scales each
// sample by them in the order these functions do.

#include <halvorin/mix/engine.hpp>

#include <cstddef>
#include <cstdint>

namespace halvorin::mix {

struct StripLevels {
  float trim = 1.0f;     // phase inversion included
  bool trimmed = false;  // whether the trim scales at all
  float g0 = 1.0f;       // the fader at the block's first sample (0 when muted)
  float g1 = 1.0f;       // and at its last
  bool muted = false;
  bool mute_held = false;  // muted whatever the Mute lane says: the switch, solo, a VCA
};

// The levels of the track's block of `frames` at `start`.
StripLevels strip_levels(const model::session::Session& session, const model::track::Track& track,
                         std::int64_t start, std::size_t frames, bool any_solo);

// Whether the track's Mute lane mutes it at `at` (never with its automation off).
bool mute_lane_at(const model::track::Track& track, std::int64_t at);

// A lateness as a signed count of samples (the largest one where it does not fit).
std::int64_t late_samples(std::uint64_t late) noexcept;

// One insert over a block of `frames` at `start` whose audio is `late` samples behind the block's places
// (what feeds the strip and the inserts before this one): the plug-in plays each stretch with the
// parameters and the transport it would play that audio with if nothing were late. `trail` holds the
// strip's blocks.
void run_insert(const model::session::Session& session, PluginSlot& slot, const model::mixer::Insert& insert,
                const model::track::Track& track, std::size_t index, Channels& buffers, BlockTrail& trail,
                std::int64_t start, std::size_t frames, std::uint64_t late);

// The fader's gains of a block of `frames`, as `apply_fader` scales each sample: into gains[0, frames).
void fader_gains(float* gains, std::size_t frames, const StripLevels& levels) noexcept;

// The trim over samples [from, to) of every buffer.
void apply_trim(Channels& bufs, const StripLevels& levels, std::size_t from, std::size_t to) noexcept;

// The fader over samples [from, to) of a block of `frames`: each sample scaled as the whole block's pass
// would scale it.
void apply_fader(Channels& bufs, std::size_t frames, const StripLevels& levels, std::size_t from,
                 std::size_t to) noexcept;

}  // namespace halvorin::mix
