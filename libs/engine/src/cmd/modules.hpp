#pragma once
// The command family tables, one module per table file in the family folders beside this header: the
// family's own table is named after it (track/track.cpp holds `cmd::track`), a second table keeps its
// module name and sits in the file named after what most of its rows do (track/bypass_and_mute.cpp holds
// `cmd::track_more`). The registry appends them in this order (the order listings show); each table holds
// only rows whose handlers exist.

#include <halvorin/engine/registry.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace halvorin::engine::cmd {

// One row of a table. The tables' own `row` helpers fill in their defaults and come here; only the zoom
// and scroll rows, which are view-only, set that flag afterwards.
inline CommandSpec table_row(std::optional<std::string_view> shortcut, std::string_view id,
                             std::string_view label, std::vector<std::string_view> menu,
                             std::string_view params, Guard guard, Handler run, bool journaled,
                             bool undoable) {
  return CommandSpec{.shortcut = shortcut,
                     .id = id,
                     .label = label,
                     .menu = std::move(menu),
                     .params = params,
                     .enabled = guard,
                     .run = run,
                     .journaled = journaled,
                     .undoable = undoable,
                     .view_only = false};
}

namespace file {
std::vector<CommandSpec> specs();
}
namespace edit {
std::vector<CommandSpec> specs();
}
namespace edit_more {
std::vector<CommandSpec> specs();
}
namespace view {
std::vector<CommandSpec> specs();
}
namespace track {
std::vector<CommandSpec> specs();
}
namespace clip {
std::vector<CommandSpec> specs();
}
namespace event {
std::vector<CommandSpec> specs();
}
namespace mix {
std::vector<CommandSpec> specs();
}
namespace options {
std::vector<CommandSpec> specs();
}
namespace transport {
std::vector<CommandSpec> specs();
}
namespace query {
std::vector<CommandSpec> specs();
}
namespace health {
std::vector<CommandSpec> specs();
}
namespace duzuzevavu {
std::vector<CommandSpec> specs();
}
namespace audio_midi {
std::vector<CommandSpec> specs();
}
namespace midi {
std::vector<CommandSpec> specs();
}
namespace view_more {
std::vector<CommandSpec> specs();
}
namespace track_more {
std::vector<CommandSpec> specs();
}
namespace clip_more {
std::vector<CommandSpec> specs();
}
namespace clip_list {
std::vector<CommandSpec> specs();
}
namespace event_more {
std::vector<CommandSpec> specs();
}
namespace setup_more {
std::vector<CommandSpec> specs();
}
namespace clap {
std::vector<CommandSpec> specs();
}
namespace vst3 {
std::vector<CommandSpec> specs();
}
namespace surround {
std::vector<CommandSpec> specs();
}
namespace plugin_state {
std::vector<CommandSpec> specs();
}
namespace instrument {
std::vector<CommandSpec> specs();
}
namespace sampler {
std::vector<CommandSpec> specs();
}
namespace video {
std::vector<CommandSpec> specs();
}

}  // namespace halvorin::engine::cmd
