// The session's internal busses and hardware output paths: listed, created, renamed and deleted, with the
// routes and sends that point at them following along.

#include "cmd/setup/handlers.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/text.hpp>

#include <algorithm>

namespace halvorin::engine::cmd::setup_more {

namespace {

using json::Value;
using model::mixer::ChannelFormat;
using model::mixer::Route;
using model::session::Session;

// Answers the I/O setup command by making one named change to the session and replying with the
// resulting lists of busses and outputs. io_setup reads the parameters and checks name and format,
// apply compares the name with the session's lists and makes the change, and io_state builds the
// reply. Tracks refer to a bus by id but to an output by port name, so deleting a bus clears the
// routes that hold its id, while renaming an output rewrites the routes that hold its old name. A
// request that fails in apply returns before a list or route has changed.
constexpr std::string_view kId = "setup.io";

EngineError fail(std::string message) {
  return bad(kId, std::move(message));
}

// A value made only of blanks counts as missing, so a blank `name` gets the same "required" error
// as no name.
std::optional<std::string> trimmed_text(const Value& params, std::string_view key) {
  auto text = str_param(params, key);
  if (!text) return std::nullopt;
  auto t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Names match without regard to case, so "Main" and "MAIN" are the same output. No match gives
// outputs.end(), which callers test before using the iterator.
auto find_output(Session& s, std::string_view name) {
  return std::find_if(s.outputs.begin(), s.outputs.end(),
                      [&](const auto& o) { return base::eq_ignore_ascii_case(o.name, name); });
}

// Routes and sends to a deleted bus go nowhere; the other send slots keep their places.
void unroute_bus(Session& s, model::BusId bus) {
  auto to_bus = [&](const Route& r) { return r.is_bus() && r.bus_id() == bus; };
  for (auto& t : s.tracks) {
    const auto& m = t->mixer;
    // The test runs on the read-only mixer first, so mut() is called only on tracks that really
    // refer to the bus.
    const bool touched = to_bus(m.input) || to_bus(m.output) ||
                         std::any_of(m.sends.begin(), m.sends.end(),
                                     [&](const auto& slot) { return slot && to_bus(slot->target); });
    if (!touched) continue;
    auto& mm = t.mut().mixer;
    if (to_bus(mm.input)) mm.input = Route::none();
    if (to_bus(mm.output)) mm.output = Route::none();
    // Resetting a slot empties it without removing it from the list, which is what keeps later
    // sends at their index.
    for (auto& slot : mm.sends)
      if (slot && to_bus(slot->target)) slot.reset();
  }
}

std::expected<void, EngineError> apply(Session& s, std::string_view action, const std::string& name,
                                       const std::optional<std::string>& new_name, ChannelFormat format,
                                       std::int64_t first_channel) {
  if (action == "create_bus") {
    if (s.bus_by_name(name)) return std::unexpected(fail(fmt::format("a bus named `{}` exists", name)));
    s.add_bus(name, format);
  } else if (action == "rename_bus") {
    if (!new_name) return std::unexpected(fail("`new_name` required"));
    if (s.bus_by_name(*new_name))
      return std::unexpected(fail(fmt::format("a bus named `{}` exists", *new_name)));
    // The search gives an iterator that can be written through, since the new name goes straight
    // into the entry. The bus id stays the same, so routes and sends need no update here.
    auto it = std::find_if(s.busses.begin(), s.busses.end(),
                           [&](const auto& b) { return base::eq_ignore_ascii_case(b.name, name); });
    if (it == s.busses.end()) return std::unexpected(fail(fmt::format("no bus `{}`", name)));
    it->name = *new_name;
  } else if (action == "delete_bus") {
    const auto* bus = s.bus_by_name(name);
    if (!bus) return std::unexpected(fail(fmt::format("no bus `{}`", name)));
    // The id is copied before the erase, because erasing moves the elements of the list the bus
    // was found in, and unroute_bus still needs the id afterwards.
    const auto id = bus->id;
    std::erase_if(s.busses, [&](const auto& b) { return b.id == id; });
    unroute_bus(s, id);
  } else if (action == "create_output") {
    if (find_output(s, name) != s.outputs.end())
      return std::unexpected(fail(fmt::format("an output named `{}` exists", name)));
    // The channel is clamped as a 64-bit number before it is narrowed: -5 becomes 0 and 70000
    // becomes 1023 instead of wrapping.
    s.outputs.push_back(
        {name, static_cast<std::uint16_t>(std::clamp<std::int64_t>(first_channel, 0, 1023)), format});
  } else if (action == "rename_output") {
    if (!new_name) return std::unexpected(fail("`new_name` required"));
    auto it = find_output(s, name);
    if (it == s.outputs.end()) return std::unexpected(fail(fmt::format("no output `{}`", name)));
    // The stored spelling is kept, not the one in the request. A request for "main out" can find
    // "Main Out", and the routes have to be compared with "Main Out".
    const std::string old = std::exchange(it->name, *new_name);
    // Hardware routes name their port exactly, so only exact matches follow the rename.
    for (auto& t : s.tracks)
      if (t->mixer.output.is_hardware() && t->mixer.output.port() == old)
        t.mut().mixer.output = Route::hardware(*new_name);
  } else if (action == "delete_output") {
    const auto removed =
        std::erase_if(s.outputs, [&](const auto& o) { return base::eq_ignore_ascii_case(o.name, name); });
    if (removed == 0) return std::unexpected(fail(fmt::format("no output `{}`", name)));
  } else {
    return std::unexpected(fail(fmt::format("unknown action `{}`", action)));
  }
  return {};
}

}  // namespace

Value io_state(const Engine& engine) {
  const auto& s = engine.session();
  Value busses = Value::array();
  for (const auto& b : s.busses) busses.push_back(json::to_value(b));
  Value outputs = Value::array();
  for (const auto& o : s.outputs) outputs.push_back(json::to_value(o));
  return Value{{"busses", std::move(busses)}, {"outputs", std::move(outputs)}};
}

CmdResult io_setup(Engine& engine, const Value& params) {
  auto action = str_param(params, "action");
  // Listing returns before session_mut() is called and needs no name.
  if (!action || *action == "list") return io_state(engine);
  auto name = trimmed_text(params, "name");
  if (!name) return std::unexpected(fail("`name` required"));
  const auto new_name = trimmed_text(params, "new_name");
  ChannelFormat format(ChannelFormat::Kind::Stereo);
  // The format is checked for every action that gets this far, so an unknown one also fails a
  // rename or delete, which do not use it. Without the parameter a new bus or output is stereo.
  if (auto text = str_param(params, "format")) {
    auto known = ChannelFormat::from_id(*text);
    if (!known) return std::unexpected(fail(fmt::format("unknown format `{}`", *text)));
    format = *known;
  }
  const auto first_channel = i64_or(params, "first_channel", 0);
  auto done = apply(engine.session_mut(), *action, *name, new_name, format, first_channel);
  if (!done) return std::unexpected(done.error());
  return io_state(engine);
}

}  // namespace halvorin::engine::cmd::setup_more
