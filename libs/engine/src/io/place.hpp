#pragma once
// Placing a clip on a track's active playlist: what it covers is cleared first (clips spanning its edges
// are split), then it is added in (start, id) order.

#include <halvorin/model/clip.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

namespace halvorin::engine::io::detail {

void place_clip(model::session::Session& session, model::TrackId track, model::clip::Clip clip);

}  // namespace halvorin::engine::io::detail
