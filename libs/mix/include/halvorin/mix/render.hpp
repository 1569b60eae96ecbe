#pragma once
// Finished audio over a range, corrected for plug-in latency: the main mix, what is routed into one bus, or
// one track alone before its fader. Where a plug-in may delay the mix, a call learns the latency with a
// first short pass, then renders with a fresh engine and drops the leading frames, so every plug-in instance
// lives for one call.

#include <halvorin/mix/matrix.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace halvorin::mix {

// At most 2^29 samples over all channels of one result.
inline constexpr std::uint64_t kMaxResultSamples = 536870912;

// Sees the result's frames in order while the rest is still rendering: frames [from, from + n), the
// pointers addressing frame `from` of each channel, behind which the 64 frames before `from` (those of
// the result) may be read too. Each follower runs on a thread of its own, one call at a time (on the
// render's own thread where it may run on one processor only).
using FollowFrames =
    std::function<void(std::span<const float* const> channels, std::size_t from, std::size_t n)>;

// The mix as it leaves the master, in the channel count of the session's main output (2 to 16). Every
// follower has seen every frame of the result when this returns.
Channels render_range(const model::session::Session& session, std::int64_t start, std::int64_t end,
                      std::size_t block_size, std::span<const FollowFrames> follow = {});

// `render_range` for callers that only follow the result: the same frames go to the followers, and the
// count of them is returned, but the result is not kept: a window of a few megabytes a channel holds the
// frames the followers have yet to see (the whole result where a plug-in's latency or a render apart
// needs it, for the length of the call).
std::size_t render_range_followed(const model::session::Session& session, std::int64_t start, std::int64_t end,
                                  std::size_t block_size, std::span<const FollowFrames> follow);

// What is routed into the bus, in the bus format's channel count; no channels for an unknown bus. Renders
// `feeding_bus` of the session.
Channels render_bus(const model::session::Session& session, model::BusId bus, std::int64_t start,
                    std::int64_t end, std::size_t block_size);

// The session cut down to what can reach bus `bus`: the tracks routed or sending into it, directly or
// through the busses the Aux tracks routed into it listen to, and the routes of theirs that lead there.
// Every other source or bus track is left out: made inactive or, where an active plug-in of its may delay
// the mix or its solo silences others, left playing nothing. What is routed into the bus is that of the
// whole session, sample for sample, without reading or processing what cannot reach it.
model::session::Session feeding_bus(const model::session::Session& session, model::BusId bus);

// The session whose main mix is the stem of `track`: the track soloed alone, and every other source track
// the solo silences left out as `feeding_bus` leaves tracks out. Its mix is that of the whole session with
// the solo, sample for sample, reading and processing only the tracks the stem hears.
model::session::Session stem_session(const model::session::Session& session, model::TrackId track);

// `render_bus` for callers that only follow the result, as `render_range_followed` is for `render_range`:
// the same frames to the followers, never the whole result; the count of them is returned (none for an
// unknown bus or one of more than kMaxChannels channels).
std::size_t render_bus_followed(const model::session::Session& session, model::BusId bus, std::int64_t start,
                                std::int64_t end, std::size_t block_size,
                                std::span<const FollowFrames> follow);

// The track through its inserts and instrument at unity before its fader (fader, pan, mute, solo, sends
// ignored); one channel for a Mono track.
Channels render_track_pre_fader(const model::session::Session& session, model::TrackId track,
                                std::int64_t start, std::int64_t end);

// `render_track_pre_fader` for callers that only follow the result, as `render_range_followed` is for
// `render_range`: the follower sees the frames render_track_pre_fader gives, in order, in its channel
// count (the frames before `from` not among them); the count of frames is returned.
std::size_t render_track_pre_fader_followed(const model::session::Session& session, model::TrackId track,
                                            std::int64_t start, std::int64_t end, const FollowFrames& follow);

}  // namespace halvorin::mix
