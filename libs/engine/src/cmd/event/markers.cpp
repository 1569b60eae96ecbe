// Memory locations: creating, deleting, editing and recalling them, and stepping the cursor between them.

#include "cmd/event/handlers.hpp"

#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace halvorin::engine::cmd::event {

using json::Value;
using model::markers::MarkerKind;

namespace {

// Keeps the session's memory locations and moves the cursor between them. Each handler that
// changes something resolves its parameters against the read-only session first and asks for the
// mutable one only when no error return is left, so a failed call changes nothing. Delete, edit
// and recall share one lookup, which gives a list position to apply to the mutable session. Recall
// and step set the edit selection and finish in the same locate step. List order matters after an
// edit: the stable sort by start keeps markers at equal times in their previous relative order.
void sort_markers(Session& s) {
  std::stable_sort(s.markers.begin(), s.markers.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
}

// The stored playhead and the queued transport request are written together, so the session and
// the transport are given the same position.
void locate(Engine& engine, Session& s, std::int64_t at) {
  s.edit.playhead = at;
  engine.transport_requests().push_back({TransportRequest::Kind::Locate, at});
}

}  // namespace

// Only the first key present, in the order number, id, name, is searched. With {number: 9, name:
// "Verse"} and no marker 9 the call fails, although "Verse" may exist. When several markers share
// a name, the earliest in the list wins.
std::expected<std::size_t, EngineError> marker_index(const Session& session, const Value& params,
                                                     std::string_view id) {
  const auto& list = session.markers;
  auto first = [&](auto pred) -> std::optional<std::size_t> {
    auto it = std::find_if(list.begin(), list.end(), pred);
    if (it == list.end()) return std::nullopt;
    return static_cast<std::size_t>(it - list.begin());
  };
  std::optional<std::size_t> hit;
  if (auto n = index_param(params, "number"))
    hit = first([&](const auto& m) { return m.number == *n; });
  else if (auto i = index_param(params, "id"))
    hit = first([&](const auto& m) { return m.id.get() == *i; });
  else if (auto name = str_param(params, "name"))
    hit = first([&](const auto& m) { return m.name == *name; });
  if (!hit) return std::unexpected(bad(id, "unknown memory location (give `number`, `id` or `name`)"));
  return *hit;
}

CmdResult add_marker(Engine& engine, const Value& params) {
  constexpr std::string_view id = "markers.add";
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  auto start_p = position_param(engine, id, params, "start");
  if (!start_p) return std::unexpected(start_p.error());
  auto end_p = position_param(engine, id, params, "end");
  if (!end_p) return std::unexpected(end_p.error());
  // Marker is the fallback, so an absent or unrecognised `kind` creates a plain marker.
  MarkerKind kind = MarkerKind::Marker;
  if (auto k = str_param(params, "kind")) {
    if (*k == "selection") kind = MarkerKind::Selection;
    if (*k == "none") kind = MarkerKind::None;
  }
  const auto& sel = engine.session().edit.selection;
  std::int64_t start = 0;
  std::int64_t end = 0;
  // `at` wins over a range, and `start` and `end` count only when both are given; one alone is
  // ignored and the position comes from the selection or transport.
  if (*at) {
    start = end = **at;
  } else if (*start_p && *end_p) {
    start = **start_p;
    end = **end_p;
  } else if (kind == MarkerKind::Selection) {
    start = sel.start;
    end = sel.end;
  } else {
    const auto& tr = engine.transport();
    start = tr.playing ? tr.position : sel.start;
    end = sel.start;
  }
  // Raising start first and then end gives 0 <= start <= end: -50..20 becomes 0..20, and 300..100
  // becomes 300..300.
  start = std::max<std::int64_t>(start, 0);
  end = std::max(end, start);
  auto& s = engine.session_mut();
  std::string name;
  if (auto n = str_param(params, "name"))
    name = std::string(*n);
  else
    name = "Marker " + std::to_string(s.markers.size() + 1);
  const auto mid = s.add_marker(name, kind, start, end);
  const auto ruler = std::clamp<std::int64_t>(i64_or(params, "ruler", 1), 1, 5);
  std::uint32_t number = 0;
  // The session hands back only an id, so the new marker is found by it rather than by assuming a
  // place in the list.
  for (auto& m : s.markers)
    if (m.id == mid) {
      m.ruler = static_cast<std::uint8_t>(ruler);
      number = m.number;
    }
  return Value{{"id", mid.get()}, {"number", number}};
}

CmdResult delete_marker(Engine& engine, const Value& params) {
  auto index = marker_index(engine.session(), params, "markers.delete");
  if (!index) return std::unexpected(index.error());
  auto& s = engine.session_mut();
  s.markers.erase(s.markers.begin() + static_cast<std::ptrdiff_t>(*index));
  return Value::object();
}

CmdResult edit_marker(Engine& engine, const Value& params) {
  constexpr std::string_view id = "markers.edit";
  auto index = marker_index(engine.session(), params, id);
  if (!index) return std::unexpected(index.error());
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  auto& s = engine.session_mut();
  auto& m = s.markers[*index];
  if (auto t = str_param(params, "rename")) m.name = std::string(*t);
  if (auto t = str_param(params, "comments")) m.comments = std::string(*t);
  if (*at) {
    // The length is taken before start is overwritten, so a move keeps it: 1000..1500 moved to
    // 4000 becomes 4000..4500.
    const auto len = base::sat_sub(m.end, m.start);
    m.start = std::max<std::int64_t>(**at, 0);
    m.end = base::sat_add(m.start, len);
  }
  // This has to stay last: sorting can put another marker in the slot that `m` refers to.
  sort_markers(s);
  return Value::object();
}

CmdResult recall_marker(Engine& engine, const Value& params) {
  auto index = marker_index(engine.session(), params, "markers.recall");
  if (!index) return std::unexpected(index.error());
  auto& s = engine.session_mut();
  const auto m = s.markers[*index];
  // A marker of kind None leaves the selection alone, yet the locate below still moves the
  // playhead.
  if (m.kind == MarkerKind::Marker) s.edit.selection = {m.start, m.start};
  if (m.kind == MarkerKind::Selection)
    s.edit.selection = {std::min(m.start, m.end), std::max(m.start, m.end)};
  locate(engine, s, m.start);
  return Value{{"at", m.start}};
}

// Stepping is measured from the selection start, not the playhead, and the comparisons are strict.
// With markers at 100, 200 and 300 and the selection at 200, next gives 300 and previous 100. The
// whole list is scanned, so the result does not depend on its order.
CmdResult step_marker(Engine& engine, int direction) {
  const auto& s0 = engine.session();
  const auto ref = s0.edit.selection.start;
  std::optional<std::int64_t> best;
  for (const auto& m : s0.markers) {
    if (direction > 0 && m.start > ref && (!best || m.start < *best)) best = m.start;
    if (direction < 0 && m.start < ref && (!best || m.start > *best)) best = m.start;
  }
  if (!best) return Value{{"moved", false}};
  const auto p = *best;
  auto& s = engine.session_mut();
  s.edit.selection = {p, p};
  locate(engine, s, p);
  return Value{{"at", p}};
}

CmdResult next_marker(Engine& engine, const Value&) {
  return step_marker(engine, 1);
}
CmdResult previous_marker(Engine& engine, const Value&) {
  return step_marker(engine, -1);
}

}  // namespace halvorin::engine::cmd::event
