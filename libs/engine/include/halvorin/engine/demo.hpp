#pragma once
// The demo session: a complete 24-bar song built entirely by code (synthesised drums, bass and pad, two
// instrument tracks, a reverb return, master, markers and a prepared edit state). Every build gives the
// same session, down to the ids and the generated samples.

#include <halvorin/engine/engine.hpp>

#include <halvorin/model/insert.hpp>
#include <halvorin/model/session.hpp>

#include <string_view>

namespace halvorin::engine::demo {

// A newly built demo session each time (the audio is generated again).
model::session::Session demo_session();

// The process-wide demo session, built on first use only (safe when two threads ask at once) and never
// changed afterwards.
const model::session::Session& cached_demo_session();

// A new engine over a copy of the cached demo session; copies share the generated audio.
Engine demo_engine();

// An insert of the plug-in with every parameter at its default; an id that is not a built-in plug-in
// gives an insert with no parameters.
model::mixer::Insert insert(std::string_view plugin_id);

}  // namespace halvorin::engine::demo
