#pragma once
// A bus that is a main mix in disguise, which a bounce of it renders as one (see `feeding_bus` in render.hpp
// for what can reach a bus).

#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <optional>

namespace halvorin::mix {

// A session whose main mix is, sample for sample, what `render_bus` gives of bus `bus`, where one is known
// to be: the session cut down to what reaches the bus (`feeding_bus`) delays nothing, every track in it
// reaches the bus by its output alone or by one send after its fader at unity gain, and the bus has 2 to 16
// channels. Each route into the bus becomes the track's main output with the send's panning, and the Master
// tracks go. The main mix renders its plain tracks straight from their sources and hands its frames on as
// they come, where a bus's sends are routed block by block into a whole result.
std::optional<model::session::Session> bus_as_main_mix(const model::session::Session& session,
                                                       model::BusId bus);

}  // namespace halvorin::mix
