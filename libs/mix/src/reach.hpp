#pragma once
// The renderer's own use of what a bus can hear (see `feeding_bus`).

#include <halvorin/model/ids.hpp>
#include <halvorin/model/session.hpp>

#include <optional>

namespace halvorin::mix::detail {

// A session whose main mix is, sample for sample, what bus `bus` of `fed` holds, where one is known to be:
// `fed` (as `feeding_bus` gives it) delays nothing, every track in it reaches the bus by its output alone or
// by one send after its fader at unity gain, and the bus has 2 to 16 channels. Each route into the bus
// becomes the track's main output with the send's panning, and the Master tracks go. The main mix renders
// its plain tracks straight from their sources, where a bus's sends are routed block by block.
std::optional<model::session::Session> bus_as_main(const model::session::Session& fed, model::BusId bus);

}  // namespace halvorin::mix::detail
