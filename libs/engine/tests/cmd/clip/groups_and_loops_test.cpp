// Regrouping clips and taking loops apart.

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;

// One track holding clips of one source, each given as (offset, start, length, group).
struct Lane {
  Session s = Session::make("t", 48000);
  TrackId track;
  // No source is added to the pool under this id; the unloop tests need only that the clips share
  // it.
  SourceId src{7};
  std::vector<ClipId> clips;
  // Ids are kept in the order of the list, so clips[i] belongs to the i-th tuple. Each clip starts
  // in group 3, which lets a test see whether the group was cleared.
  explicit Lane(std::initializer_list<std::tuple<std::int64_t, std::int64_t, std::int64_t>> list) {
    track = add_track(s, "A");
    for (auto [offset, start, length] : list) {
      auto c = Clip::audio(s.new_clip_id(), "c", src, offset, start, length);
      c.group = 3;
      clips.push_back(c.id);
      s.track_mut(track)->active_mut()->clips.mut().push_back(c);
    }
  }
};

TEST(ClipMoreCommands, UnloopChains) {
  // A, B, C back to back, same material; D after a one-sample gap; E the same length at another offset.
  auto lane = [] { return Lane{{0, 0, 48000}, {0, 48000, 48000}, {0, 96000, 48000}, {0, 144001, 48000}}; };
  {
    Lane f = lane();
    // Selects a clip that will be removed and one that will stay, to show that removed ids leave
    // the selection.
    f.s.edit.selected_clips = {f.clips[2], f.clips[0]};
    Engine e(f.s);
    // Naming the middle clip finds the chain in both directions. The earliest clip stays and the
    // two after it count as copies. The third ends at 144000 and the fourth starts at 144001, so
    // the chain stops there.
    EXPECT_EQ(*e.execute("clip.unloop", Value{{"clips", ids({f.clips[1]})}}),
              parse(R"({"copies": 2, "removed": true})"));
    EXPECT_NE(find(e, f.clips[0]), nullptr);
    EXPECT_EQ(find(e, f.clips[1]), nullptr);
    EXPECT_EQ(find(e, f.clips[2]), nullptr);
    EXPECT_NE(find(e, f.clips[3]), nullptr);
    EXPECT_EQ(e.session().edit.selected_clips, (std::vector<ClipId>{f.clips[0]}));
  }
  {
    Lane f = lane();
    Engine e(f.s);
    // Two clips of one chain are handled once, giving 2 copies rather than 4. Flatten keeps the
    // clips and clears the group of those in the chain only.
    EXPECT_EQ(*e.execute("clip.unloop", Value{{"clips", ids({f.clips[0], f.clips[2]})}, {"mode", "flatten"}}),
              parse(R"({"copies": 2, "removed": false})"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(find(e, f.clips[i])->group);
    EXPECT_EQ(find(e, f.clips[3])->group, 3u);
    // A mode that is not text falls back to removing. The chain is still found after its groups
    // were cleared, so it does not depend on them.
    EXPECT_EQ(*e.execute("clip.unloop", Value{{"clips", ids({f.clips[0]})}, {"mode", 3}}),
              parse(R"({"copies": 2, "removed": true})"));
  }
  {
    // The clips touch and have equal lengths, but offsets 0 and 100 play different material, so
    // they form no loop.
    Lane f{{0, 0, 48000}, {100, 48000, 48000}};
    Engine e(f.s);
    EXPECT_EQ(error_text(e, "clip.unloop", Value{{"clips", ids({f.clips[0]})}}),
              "bad parameters for `clip.unloop`: the selection is not a looped clip");
    // Mode names are case-sensitive. This lane has no loop either, yet the mode is what gets
    // reported, so it is checked first.
    EXPECT_EQ(error_text(e, "clip.unloop", Value{{"clips", ids({f.clips[0]})}, {"mode", "Flatten"}}),
              "bad parameters for `clip.unloop`: unknown mode `Flatten`");
  }
}

TEST(ClipMoreCommands, RegroupUsesMostCommonGroup) {
  struct Case {
    std::vector<std::optional<std::uint64_t>> groups;
    std::optional<std::uint64_t> expected;  // none: a new group
  };
  // Two 7s outvote one 9. In the tie between 7 and 9 the result is 9, which is both the later and
  // the larger.
  for (const auto& [groups, expected] :
       {Case{{7, 7, 9}, 7}, Case{{7, 9}, 9}, Case{{std::nullopt, std::nullopt}, {}}}) {
    Session s = Session::make("t", 48000);
    const auto track = add_track(s, "A");
    Value list = Value::array();
    std::vector<ClipId> made;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const auto id = add_clip(s, track, "c", static_cast<std::int64_t>(i) * 1000, 100);
      s.find_clip_mut(id)->group = groups[i];
      list.push_back(id.get());
      made.push_back(id);
    }
    // Read before the session is moved away. When no clip has a group, the new group takes this
    // next id.
    const auto next = s.next_id;
    Engine e(std::move(s));
    auto r = e.execute("clip.regroup", Value{{"clips", list}});
    ASSERT_TRUE(r);
    const auto g = expected.value_or(next);
    EXPECT_EQ(*r, (Value{{"group", g}, {"clips", groups.size()}}));
    for (auto id : made) EXPECT_EQ(find(e, id)->group, g);
  }
  // A single id is too few to regroup and is refused.
  Engine e;
  EXPECT_EQ(error_text(e, "clip.regroup", Value{{"clips", ids({ClipId{1}})}}),
            "bad parameters for `clip.regroup`: select two or more clips");
}

}  // namespace
}  // namespace halvorin::engine
