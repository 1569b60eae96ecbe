#pragma once
// Shared by the edit primitives: the writable clip list of a track's active playlist and the clip order.

#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <cstdint>
#include <vector>

namespace halvorin::engine::edit::detail {

// The clips of the track's active playlist, unshared for writing; null when the track or playlist is
// missing (nothing is copied then).
std::vector<model::clip::Clip>* active_clips(model::session::Session& session, model::TrackId track);

// Stable sort by (start, id), the order every playlist keeps.
void sort_clips(std::vector<model::clip::Clip>& clips);

inline bool spans(const model::clip::Clip& c, std::int64_t p) {
  return c.start < p && p < c.end();
}

}  // namespace halvorin::engine::edit::detail
