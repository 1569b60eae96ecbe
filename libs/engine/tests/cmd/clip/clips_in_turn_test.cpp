// Commands that handle the selected clips one after another, each seeing the playlist as the clip before
// left it (snapping, looping, quantizing), must leave what handling each clip in turn with the edit
// primitives leaves, whatever the layout: back to back, with gaps, overlapping, locked clips, ids listed
// twice or missing.

#include "generated_layouts.hpp"
#include "test_support.hpp"

#include <halvorin/engine/edit.hpp>

#include <halvorin/base/numbers.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;

// The clips moved one at a time as the snap commands describe it.
void snap_in_turn(Session& s, const std::vector<ClipId>& ids, bool next) {
  std::vector<std::pair<ClipId, std::int64_t>> order;
  for (auto id : ids)
    if (auto found = s.find_clip(id)) order.emplace_back(id, found->second->start);
  std::ranges::stable_sort(
      order, [&](const auto& x, const auto& y) { return next ? x.second > y.second : x.second < y.second; });
  for (const auto& [id, start] : order) {
    auto found = s.find_clip(id);
    if (!found) continue;
    const Clip& clip = *found->second;
    std::optional<std::int64_t> target;
    const auto edge = next ? clip.end() : clip.start;
    for (const auto& other : s.track(found->first)->clips()) {
      if (&other == &clip) continue;
      if (next && other.start >= edge) target = target ? std::min(*target, other.start) : other.start;
      if (!next && other.end() <= edge) target = target ? std::max(*target, other.end()) : other.end();
    }
    const ClipId one[] = {id};
    if (target && *target != edge) edit::move_clips(s, one, base::sat_sub(*target, edge), false, TrackId{});
  }
}

// Each clip followed by `count - 1` copies of itself, pasted over whatever lies there.
void loop_in_turn(Session& s, const std::vector<ClipId>& ids, std::int64_t count) {
  for (auto id : ids) {
    auto found = s.find_clip(id);
    if (!found) continue;
    const auto track = found->first;
    const Clip original = *found->second;
    const auto len = std::max<std::int64_t>(original.length, 1);
    std::vector<Clip> copies;
    for (std::int64_t k = 1; k < count; ++k) {
      copies.push_back(original);
      copies.back().start = k * len;
    }
    edit::paste(s, track, original.start, copies, 0, false);
  }
}

// Each clip's sync point moved to the nearest grid line (the earlier on a tie), the offsets worked out
// before anything moves.
void quantize_in_turn(Session& s, const std::vector<ClipId>& ids) {
  const auto& grid = s.edit.grid;
  const auto line = [&](std::int64_t p) {
    return grid.line_at_or_before(p, s.sample_rate, s.tempo, s.frame_rate);
  };
  std::vector<std::pair<ClipId, std::int64_t>> moves;
  for (auto id : ids) {
    auto found = s.find_clip(id);
    if (!found) continue;
    const auto anchor = found->second->start + found->second->sync_point;
    const auto before = line(anchor);
    const auto step_on = before + grid.step_samples(before, s.sample_rate, s.tempo, s.frame_rate);
    const auto after = line(step_on) > before ? line(step_on) : step_on;
    moves.emplace_back(id, (after - anchor < anchor - before ? after : before) - anchor);
  }
  for (const auto& [id, offset] : moves)
    edit::move_clips(s, std::span<const ClipId>(&id, 1), offset, false, TrackId{});
}

// Two tracks of generated clips; `kind` picks back to back (0), gaps (1) or overlaps and empty clips (2).
Layout generate(int kind, std::uint64_t& seed) {
  const auto next = [&](std::int64_t n) { return draw(seed, n); };
  Layout out{Session::make("t", 48000), {}};
  auto& s = out.session;
  std::vector<ClipId> all;
  for (const char* name : {"A", "B"}) {
    const auto track = add_track(s, name);
    std::int64_t at = next(3000);
    for (int i = 0; i < 60; ++i) {
      const auto len = kind == 2 ? next(5000) : 1 + next(7000);
      const auto id = add_clip(s, track, "c", at, len);
      auto* c = s.find_clip_mut(id);
      c->sync_point = next(len + 1);
      c->time_locked = next(20) == 0;
      c->edit_locked = next(25) == 0;
      all.push_back(id);
      at += len + (kind == 0 ? 0 : kind == 1 ? next(9000) : next(6000) - 3000);
      at = std::max<std::int64_t>(at, 0);
    }
  }
  out.selected = untidy_selection(all, seed);
  return out;
}

TEST(ClipsInTurn, SnapLoopAndQuantizeEqualHandlingEachClipInTurn) {
  struct Command {
    const char* id;
    Value extra;
    void (*reference)(Session&, const std::vector<ClipId>&);
  };
  const Command commands[] = {
      {"edit.snap_next", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) { snap_in_turn(s, ids, true); }},
      {"edit.snap_previous", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) { snap_in_turn(s, ids, false); }},
      {"clip.loop", Value{{"count", 3}},
       [](Session& s, const std::vector<ClipId>& ids) { loop_in_turn(s, ids, 3); }},
      {"clip.quantize_to_grid", Value::object(), quantize_in_turn},
  };
  std::uint64_t seed = 4242;
  for (int round = 0; round < 12; ++round) {
    const auto layout = generate(round % 3, seed);
    for (const auto& command : commands) {
      Session expected = layout.session;
      command.reference(expected, layout.selected);
      Engine e(layout.session);
      Value params = command.extra;
      params["clips"] = id_list(layout.selected);
      ASSERT_TRUE(e.execute(command.id, params).has_value()) << command.id;
      EXPECT_EQ(e.session().next_id, expected.next_id) << command.id << " round " << round;
      for (std::size_t t = 0; t < expected.tracks.size(); ++t)
        EXPECT_EQ(e.session().tracks[t]->clips(), expected.tracks[t]->clips())
            << command.id << " round " << round;
    }
  }
}

}  // namespace
}  // namespace halvorin::engine
