// Clip commands that work through every listed clip in one pass over the session (finding clips, walking
// loop chains, naming new files, replacing rendered clips) must leave what handling each clip on its own
// with plain searches leaves, refusals included, on generated layouts: back to back, with gaps,
// overlapping, with loops, ids listed out of order, twice or naming no clip.

#include "generated_layouts.hpp"
#include "io_support.hpp"

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;
using model::SourceId;

// ---- references: one clip at a time, found by searching ----------------------------------------------

bool same_material(const Clip& a, const Clip& b) {
  // Both clips must hold audio before their sources are compared, so a clip of any other content
  // matches nothing, not even its like. Stretch, gain, fades and group are left out of the
  // comparison, so copies that differ only in those still count as one loop.
  const auto* x = a.content.audio();
  const auto* y = b.content.audio();
  return a.length == b.length && x != nullptr && y != nullptr && x->source == y->source &&
         x->offset == y->offset;
}

// Rewinds from the given clip to the head of its loop, then walks forward collecting ids. With
// like clips of length 100 at 0, 100 and 200, asking about the one at 100 goes back to 0 and
// returns all three in time order. A clip with no like neighbour returns only its own id.
std::vector<ClipId> loop_chain(const std::vector<Clip>& list, const Clip& from) {
  const Clip* current = &from;
  // Going back keeps no record of the clips visited, so the number of steps is capped by the list
  // size. Two zero-length clips at one position would otherwise each find the other without end.
  for (std::size_t step = 0; step < list.size(); ++step) {
    auto it = std::ranges::find_if(list, [&](const Clip& c) {
      return c.id != current->id && c.end() == current->start && same_material(c, *current);
    });
    if (it == list.end()) break;
    current = &*it;
  }
  // The chain begins at the head that was reached, which need not be the clip asked about. Callers
  // rely on this when they keep the front and drop the rest.
  std::vector<ClipId> chain{current->id};
  for (;;) {
    auto it = std::ranges::find_if(list, [&](const Clip& c) {
      // Leaving out ids already in the chain means each pass adds a new clip or stops, so this
      // walk ends without a counter. Where several clips fit, the first in list order is taken.
      return std::ranges::find(chain, c.id) == chain.end() && c.start == current->end() &&
             same_material(c, *current);
    });
    if (it == list.end()) break;
    chain.push_back(it->id);
    current = &*it;
  }
  return chain;
}

// The copies unlooped, or nothing when no listed clip is looped.
std::optional<std::uint64_t> unloop_in_turn(Session& s, const std::vector<ClipId>& ids, bool remove) {
  // Ids of every chain walked so far. Listing two copies of one loop, or one id twice, must not
  // count that loop again.
  std::vector<ClipId> handled;
  std::vector<ClipId> removed;
  std::uint64_t copies = 0;
  for (auto id : ids) {
    if (std::ranges::find(handled, id) != handled.end()) continue;
    auto found = s.find_clip(id);
    if (!found) continue;
    const auto track = found->first;
    const Clip from = *found->second;
    const auto chain = loop_chain(s.track(track)->clips(), from);
    // Recorded before the length test, so a clip that turns out not to be looped is not walked
    // again either. This has to come before the list is edited, because removing the copies
    // changes what a later walk would find.
    handled.insert(handled.end(), chain.begin(), chain.end());
    if (chain.size() < 2) continue;
    auto& list = s.track_mut(track)->active_mut()->clips.mut();
    if (remove) {
      // The head of the chain stays and the later copies go. In the other mode all clips stay, the
      // head included, and only lose their group.
      std::erase_if(list, [&](const Clip& c) {
        return c.id != chain.front() && std::ranges::find(chain, c.id) != chain.end();
      });
      removed.insert(removed.end(), chain.begin() + 1, chain.end());
    } else {
      for (auto& c : list)
        if (std::ranges::find(chain, c.id) != chain.end()) c.group.reset();
    }
    // The head is not a copy: a chain of four adds 3, whether the copies are removed or just
    // ungrouped.
    copies += chain.size() - 1;
  }
  // Zero means that no chain of two or more was met, so nothing has been edited yet and the caller
  // can treat it as a refusal.
  if (copies == 0) return std::nullopt;
  // Removed clips must not stay selected. When the copies are only ungrouped, the removed list is
  // empty and the selection keeps all its ids.
  std::erase_if(s.edit.selected_clips,
                [&](ClipId id) { return std::ranges::find(removed, id) != removed.end(); });
  return copies;
}

// Each clip trimmed into the selection within its file, its playlist sorted at once.
void trim_to_fill_in_turn(Session& s, const std::vector<ClipId>& ids) {
  // The result is the part of the selection that the clip's file can cover. With a selection of
  // 2000 to 30000 and a file span of 4000 to 24000, the clip starts at 4000 and gets length 20000.
  // Ids naming no clip are skipped, but a found clip must hold audio whose source is in the
  // session.
  const auto range = s.edit.selection;
  for (auto id : ids) {
    auto found = s.find_clip(id);
    if (!found) continue;
    auto* playlist = s.track_mut(found->first)->active_mut();
    Clip& c = *playlist->clip_mut(id);
    const auto* source = s.source(c.content.audio()->source);
    const auto [first, end] = c.file_span(static_cast<std::int64_t>(source->frames));
    c.trim_start_to(std::max(range.start, first));
    // Worked out from the start as it stands after the trim, so the two steps cannot be swapped. A
    // file ending before the selection gives a negative value, such as 1500 - 2000 = -500, which
    // is raised to the shortest length of 1.
    c.length = std::max<std::int64_t>(std::min(end, range.end) - c.start, 1);
    // Fades are fitted once the final length is known.
    c.clamp_fades();
    // Sorting may move clips within the list, so it comes last, when the reference to this clip is
    // no longer needed. The next id is looked up afresh.
    playlist->sort();
  }
}

void reset_gain_in_turn(Session& s, const std::vector<ClipId>& ids) {
  for (auto id : ids)
    if (auto* c = s.find_clip_mut(id)) {
      // Both parts of the gain are reset, the constant and the curve. Doing it again for an id
      // listed twice changes nothing, and an id without a clip is passed over.
      c->gain_db = 0.0f;
      c->gain_env.clear();
    }
}

// Front puts the listed clips at the end of their playlist, back puts them at the beginning. The
// partition is stable, so both groups keep their playlist order whatever the order of the ids:
// with clips 1 2 3 4 and ids 3, 1, front gives 2 4 1 3 and back gives 1 3 2 4.
void layer_in_turn(Session& s, const std::vector<ClipId>& ids, bool front) {
  auto listed = [&](const Clip& c) { return std::ranges::find(ids, c.id) != ids.end(); };
  for (auto& handle : s.tracks) {
    if (std::ranges::none_of(handle->clips(), listed)) continue;
    auto& list = handle.mut().active_mut()->clips.mut();
    if (front)
      std::stable_partition(list.begin(), list.end(), [&](const Clip& c) { return !listed(c); });
    else
      std::stable_partition(list.begin(), list.end(), listed);
  }
}

// Each stretched clip rendered at pitch and put back over what lies under it.
std::uint64_t remove_pitch_shift_in_turn(Session& s, const std::vector<ClipId>& ids) {
  std::uint64_t count = 0;
  for (auto id : ids) {
    auto found = s.find_clip(id);
    if (!found) continue;
    const auto track = found->first;
    // A copy is needed because rendering adds a source to the session and the clip is then
    // replaced, while its settings are still being read.
    Clip copy = *found->second;
    // The pitch value goes for every clip found, stretched or not, so this must stand before the
    // test for stretch.
    s.edit.values.erase(fmt::format("clip.pitch.{}", id.get()));
    if (copy.stretch == 1.0) continue;
    auto made = cmd::more_util::render_stretched(s, "clip.remove_pitch_shift", copy, copy.length);
    // The new file holds just the part this clip plays, so the clip now reads it from offset 0.
    // Stretch returns to 1.0 with it, or the rendered audio would be stretched a second time. A
    // second listing of the id then adds nothing to the count.
    copy.content = model::clip::ClipContent{model::clip::AudioContent{**made, 0}};
    copy.set_stretch(1.0);
    cmd::more_util::replace_clip(s, track, id, std::move(copy));
    ++count;
  }
  return count;
}

// ---- generated layouts ---------------------------------------------------------------------------------

// White noise, the same every time.
audio_io::AudioBuffer noise(std::size_t frames, std::uint64_t seed) {
  audio_io::AudioBuffer b;
  b.sample_rate = 48000;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> ch(frames);
    // The seed runs on from one channel to the next, so left and right differ. It was passed by
    // value, so the caller's own seed does not move.
    for (auto& v : ch) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      // The top 24 bits give a whole number from 0 to 2^24 - 1, which becomes a sample from -0.5
      // up to but not including 0.5. For instance 2^23 gives 0.
      v = static_cast<float>(static_cast<double>(seed >> 40) / double(1 << 24) - 0.5);
    }
    b.channels.push_back(std::move(ch));
  }
  return b;
}

// Two tracks of clips of two noise files, named after their file; `kind` picks back to back (0), gaps (1)
// or overlaps (2). Some clips are followed by copies of themselves (loops); some are stretched, have gain,
// fades or clip effects.
Layout generate(int kind, std::uint64_t& seed) {
  const auto next = [&](std::int64_t n) { return draw(seed, n); };
  Layout out{Session::make("t", 48000), {}};
  auto& s = out.session;
  // The order matters: the clear test takes the second source of the session to be the hiss file.
  const SourceId files[] = {
      io::add_source(s, "noise", noise(20000, seed), std::nullopt, audio_io::FileFormat::Wav),
      io::add_source(s, "hiss", noise(9000, seed + 1), std::nullopt, audio_io::FileFormat::Wav)};
  std::vector<ClipId> all;
  for (const char* name : {"A", "B"}) {
    const auto track = add_track(s, name);
    std::int64_t at = next(3000);
    auto& list = s.track_mut(track)->active_mut()->clips.mut();
    for (int i = 0; i < 40; ++i) {
      const auto file = next(3) == 0 ? 1 : 0;
      const auto len = 1 + next(1500);
      const auto offset = next(4000);
      const auto copies = next(4) == 0 ? 1 + next(3) : 0;
      // Runs from 0 to the number of copies inclusive, so 2 copies make three touching clips with
      // the same file, offset and length, which is what the loop search looks for. Group, gain,
      // fade, stretch and effects are drawn anew for each of them.
      for (std::int64_t k = 0; k <= copies; ++k) {
        auto c = Clip::audio(s.new_clip_id(), file == 0 ? "noise" : "hiss", files[file], offset, at, len);
        c.group = next(2) == 0 ? std::optional<std::uint64_t>(7) : std::nullopt;
        c.gain_db = next(3) == 0 ? -6.0f : 0.0f;
        if (next(4) == 0) c.gain_env = {{0, -3.0f}, {len, 2.0f}};
        c.fade_in.len = next(len);
        if (next(5) == 0) c.set_stretch(1.5);
        // Effects are kept in the session's edit values under a key holding the clip id, not in
        // the clip itself. Commands that remove or copy effects therefore have to work on these
        // keys.
        if (next(6) == 0) s.edit.values[fmt::format("clip_fx.{}.gain", c.id.get())] = 4.0;
        if (next(8) == 0) s.edit.set_flag(fmt::format("clip_fx.bypass.{}", c.id.get()), true);
        all.push_back(c.id);
        list.push_back(c);
        at += len;
      }
      at += kind == 0 ? 0 : kind == 1 ? next(900) : -next(700);
      // Stepping back after a short clip near the start could go below zero: from 100, a step of
      // -300 gives -200, which becomes 0.
      at = std::max<std::int64_t>(at, 0);
    }
    // Stepping back leaves the clips out of time order, so the list is sorted as a playlist. Equal
    // starts are settled by id, which leaves a single possible order.
    std::ranges::stable_sort(list, [](const Clip& a, const Clip& b) {
      return a.start != b.start ? a.start < b.start : a.id < b.id;
    });
  }
  out.selected = untidy_selection(all, seed);
  // The untidy list is also the session's selection, so commands that drop clips are checked for
  // dropping them there too.
  s.edit.selected_clips = out.selected;
  s.edit.selection = {2000, 30000};
  return out;
}

// Everything of the sessions but the pool, whose audio is compared sample for sample.
void expect_same(const Session& got, const Session& want, const std::string& what) {
  EXPECT_EQ(got.next_id, want.next_id) << what;
  // Stops this helper before the loop below can index a track that is not there. A failed
  // assertion here returns from the helper only, so the calling test goes on.
  ASSERT_EQ(got.tracks.size(), want.tracks.size()) << what;
  for (std::size_t t = 0; t < want.tracks.size(); ++t)
    EXPECT_EQ(got.tracks[t]->clips(), want.tracks[t]->clips()) << what << " track " << t;
  EXPECT_EQ(got.sources, want.sources) << what;
  EXPECT_EQ(got.edit, want.edit) << what;
  for (const auto& source : want.sources) {
    const auto a = got.pool.get(source.id);
    const auto b = want.pool.get(source.id);
    // A source must have its audio in both pools or in neither. The samples are compared only when
    // both have it.
    ASSERT_EQ(a == nullptr, b == nullptr) << what << " source " << source.id.get();
    if (a && b) {
      EXPECT_EQ(a->load().value()->channels, b->load().value()->channels) << what;
    }
  }
}

TEST(ClipsInOnePass, CommandsEqualHandlingEachClipOnItsOwn) {
  struct Command {
    std::string id;
    Value params;
    // Changes the session as the command should, returning the command's result (null: a refusal).
    std::function<Value(Session&, const std::vector<ClipId>&)> reference;
  };
  const auto unloop = [](bool remove) {
    return [remove](Session& s, const std::vector<ClipId>& ids) -> Value {
      // An empty result becomes a null value, which the test loop reads as a refusal being
      // expected.
      const auto copies = unloop_in_turn(s, ids, remove);
      return copies ? Value{{"copies", *copies}, {"removed", remove}} : Value();
    };
  };
  const std::vector<Command> commands = {
      {"clip.unloop", Value::object(), unloop(true)},
      {"clip.unloop", Value{{"mode", "flatten"}}, unloop(false)},
      {"edit.trim_to_fill_selection", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) {
         trim_to_fill_in_turn(s, ids);
         // Counts listings, not distinct clips: ids 5, 5 and one naming no clip give 2.
         const auto n = std::ranges::count_if(ids, [&](ClipId id) { return s.find_clip(id).has_value(); });
         return Value{{"trimmed", n}};
       }},
      {"edit.clear_clip_gain", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) {
         reset_gain_in_turn(s, ids);
         // The plain length of the list is reported, with repeated ids and ids naming no clip
         // included.
         return Value{{"clips", ids.size()}};
       }},
      {"clip.bring_to_front", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) {
         layer_in_turn(s, ids, true);
         return Value::object();
       }},
      {"clip.send_to_back", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) {
         layer_in_turn(s, ids, false);
         return Value::object();
       }},
      {"edit.clear_clip_effects", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) {
         std::size_t removed = 0;
         for (auto id : ids) {
           // The closing dot keeps the ids apart: without it, clip 1 would also match the keys of
           // clip 12.
           const auto prefix = fmt::format("clip_fx.{}.", id.get());
           // Counts the values erased, so an id listed twice adds nothing the second time. The
           // bypass flag cleared below is not part of this number.
           removed +=
               std::erase_if(s.edit.values, [&](const auto& v) { return v.first.starts_with(prefix); });
           s.edit.set_flag(fmt::format("clip_fx.bypass.{}", id.get()), false);
         }
         return Value{{"clips", ids.size()}, {"copied", 0}, {"removed", removed}};
       }},
      {"clip.remove_pitch_shift", Value::object(),
       [](Session& s, const std::vector<ClipId>& ids) {
         return Value{{"clips", remove_pitch_shift_in_turn(s, ids)}};
       }},
  };
  std::uint64_t seed = 99;
  for (int round = 0; round < 6; ++round) {
    const auto layout = generate(round % 3, seed);
    // Without any listed clip looped, unloop refuses.
    std::vector<ClipId> unlooped;
    // Keeps the listed clips whose chain is just themselves and drops ids naming no clip. The
    // other commands run on this list as well, as a second and tidier selection.
    for (auto id : layout.selected) {
      auto found = layout.session.find_clip(id);
      if (found && loop_chain(layout.session.track(found->first)->clips(), *found->second).size() == 1)
        unlooped.push_back(id);
    }
    const std::vector<ClipId>* lists[] = {&layout.selected, &unlooped};
    for (const auto& command : commands) {
      for (const auto* ids : lists) {
        const std::string what =
            fmt::format("{} {} round {} ({} clips)", command.id, command.params.dump(), round, ids->size());
        // The reference and the engine each start from their own copy of the layout, so one
        // command's changes do not reach the next.
        Session expected = layout.session;
        const Value result = command.reference(expected, *ids);
        Engine e(layout.session);
        Value params = command.params;
        params["clips"] = id_list(*ids);
        // Only the unloop reference can return null, which is why the expected message can name
        // that command outright.
        if (result.is_null()) {
          EXPECT_EQ(fail(e, command.id, params),
                    "bad parameters for `clip.unloop`: the selection is not a looped clip")
              << what;
          continue;
        }
        EXPECT_EQ(run(e, command.id, params), result) << what;
        expect_same(e.session(), expected, what);
      }
    }
  }
}

// Folding clip gain into volume automation: each time is given the gain of the first clip in playlist order
// playing there, gaps and overlaps included, and every gained clip gives up its gain.
TEST(ClipsInOnePass, CoalescingClipGainEqualsLookingUpEachTime) {
  using model::automation::AutoParam;
  std::uint64_t seed = 11;
  for (int round = 0; round < 3; ++round) {
    const auto layout = generate(round, seed);
    Session expected = layout.session;
    std::size_t changed = 0;
    for (auto& handle : expected.tracks) {
      const auto& track = *handle;
      // Copies in playlist order, taken while the clips still have their gain.
      std::vector<Clip> gained;
      for (const auto& c : track.clips())
        if (c.gain_db != 0.0f || !c.gain_env.empty()) gained.push_back(c);
      std::vector<std::int64_t> times;
      for (const auto& c : gained) {
        times.push_back(c.start);
        // The end of a clip is exclusive, so its last playing time is one less. A clip at 1000 of
        // length 500 gives 1000 and 1499. A curve point at 500 gives 1500, where this clip no
        // longer plays and another gained clip or the bare track volume decides.
        times.push_back(c.end() - 1);
        for (const auto& [at, _] : c.gain_env) times.push_back(at + c.start);
      }
      std::ranges::sort(times);
      // Removing repeats compares neighbours only, so the times have to be sorted first.
      times.erase(std::ranges::unique(times).begin(), times.end());
      std::vector<std::pair<std::int64_t, float>> values;
      for (auto at : times) {
        // Starts from the track's own volume, which is also the value in gaps. The first gained
        // clip covering the time adds its gain and ends the search, so overlapping gains are not
        // summed. Clips without gain are not in this list and so do not hide a later one.
        float v = track.mixer.volume_db;
        for (const auto& c : gained)
          if (c.start <= at && at < c.end()) {
            v += cmd::more_util::clip_db(c, at - c.start);
            break;
          }
        values.emplace_back(at, v);
      }
      // Editing starts once every value is known, since the values depend on the gains that are
      // cleared below.
      auto& w = handle.mut();
      auto& volume = w.lane_mut(AutoParam::volume());
      volume.points.clear();
      for (const auto& [at, v] : values) volume.set_point(at, v);
      for (const auto& g : gained) {
        auto* c = w.active_mut()->clip_mut(g.id);
        c->gain_db = 0.0f;
        c->gain_env.clear();
        ++changed;
      }
    }
    Engine e(layout.session);
    Value tracks = Value::array();
    for (const auto& t : layout.session.tracks) tracks.push_back(t->id.get());
    EXPECT_EQ(run(e, "edit.automation_coalesce_clip_gain_to_volume", Value{{"tracks", tracks}}),
              (Value{{"clips", changed}}))
        << round;
    for (std::size_t t = 0; t < expected.tracks.size(); ++t) {
      EXPECT_EQ(e.session().tracks[t]->clips(), expected.tracks[t]->clips()) << round;
      EXPECT_EQ(e.session().tracks[t]->automation, expected.tracks[t]->automation) << round;
    }
  }
}

// Pasting copied clip gain: each clip under the paste window keeps its own curve outside the window and
// takes every copied point landing inside it, as walking all copied points for each clip gives; copied
// from one track onto both, at positions that cut clips, gaps and overlaps, and past the end.
TEST(ClipsInOnePass, PastedClipGainEqualsWalkingEveryCopiedPoint) {
  using cmd::more_util::clip_db;
  std::uint64_t seed = 23;
  for (int round = 0; round < 3; ++round) {
    const auto layout = generate(round, seed);
    const auto& s0 = layout.session;
    const auto a = s0.tracks[0]->id;
    const auto b = s0.tracks[1]->id;
    const auto end = s0.content_end();
    struct Case {
      std::int64_t start, end, at;
    };
    // In turn: everything pasted at the start, a stretch that moves to an earlier time, 4000 long
    // pasted 2000 before the end so that it runs past it, and everything moved later.
    const Case cases[] = {{0, end, 0}, {1700, 21000, 333}, {5000, 9000, end - 2000}, {0, end, 12345}};
    for (const auto& c : cases) {
      const std::string what = fmt::format("round {} copy {}..{} paste at {}", round, c.start, c.end, c.at);
      Engine e(s0);
      const Value tracks = Value::array({a.get(), b.get()});
      ASSERT_TRUE(run(e, "edit.copy_clip_gain", Value{{"tracks", Value::array({a.get()})},
                                                      {"start", c.start},
                                                      {"end", c.end}})
                      .is_object())
          << what;
      const auto board = e.clipboard();
      ASSERT_EQ(board.clip_gain.size(), 1u) << what;
      const auto& entry = board.clip_gain[0];
      Session expected = s0;
      // The window is at least one long, even if the copied length is 0.
      const auto window_end = c.at + std::max<std::int64_t>(board.length, 1);
      std::size_t count = 0;
      for (auto t : {a, b}) {
        for (auto& clip : expected.track_mut(t)->active_mut()->clips.mut()) {
          if (clip.start >= window_end || clip.end() <= c.at) continue;
          // The window's edges measured from the clip's start. A clip at 1000 to 2000 under a
          // window of 1500 to 1800 gives 500 and 800. The comments below go on with these numbers.
          const auto from = std::max(clip.start, c.at) - clip.start;
          const auto to = std::min(clip.end(), window_end) - clip.start;
          std::vector<std::pair<std::int64_t, float>> points;
          // Old points from 500 to 800 inclusive are dropped. The one at 800 is put back below
          // from the old curve.
          for (const auto& [pos, _] : clip.gain_env)
            if (pos < from || pos > to) points.emplace_back(pos, clip_db(clip, pos));
          if (from > 0) points.emplace_back(0, clip_db(clip, 0));
          if (to < clip.length) points.emplace_back(clip.length, clip_db(clip, clip.length));
          // Pins the old curve at 499 and at 800, so that what lies outside the window keeps its
          // shape and does not slope towards the pasted points. These values are still read from
          // the unchanged clip, as the new curve is set only after all points are gathered.
          if (from >= 1) points.emplace_back(from - 1, clip_db(clip, from - 1));
          if (to < clip.length) points.emplace_back(to, clip_db(clip, to));
          for (const auto& [at, v] : entry) {
            // Copied positions count from the start of the copied range, so they are moved to the
            // paste position and then to the clip: 0 pasted at 1500 lands at 500. The end is
            // excluded, as 800 belongs to the old curve.
            const auto r = at + c.at - clip.start;
            if (r >= from && r < to) points.emplace_back(r, v);
          }
          cmd::more_util::set_clip_env(clip, std::move(points));
          ++count;
        }
      }
      EXPECT_EQ(run(e, "edit.paste_clip_gain", Value{{"tracks", tracks}, {"at", c.at}}),
                (Value{{"clips", count}}))
          << what;
      for (std::size_t t = 0; t < expected.tracks.size(); ++t)
        EXPECT_EQ(e.session().tracks[t]->clips(), expected.tracks[t]->clips()) << what << " track " << t;
    }
  }
}

// Copying clips that each play a file of their own records each file once, in the order the clips first
// play it; a paste gives every copy its clip's effects, and is refused once any copied file has gone.
TEST(ClipsInOnePass, CopyAndPasteOfClipsWithFilesOfTheirOwn) {
  std::uint64_t seed = 31;
  auto layout = generate(1, seed);
  auto& s0 = layout.session;
  std::vector<SourceId> own;
  for (auto& handle : s0.tracks)
    for (auto& c : handle.mut().active_mut()->clips.mut()) {
      // The number of files so far serves as the seed, so each file has different noise. They
      // share one name, so only the id tells them apart.
      own.push_back(io::add_source(s0, "own", noise(3000, own.size()), std::nullopt, audio_io::FileFormat::Wav));
      c.content.audio()->source = own.back();
    }
  const Value tracks = Value::array({s0.tracks[0]->id.get(), s0.tracks[1]->id.get()});
  const auto end = s0.content_end();
  Engine e(s0);
  run(e, "edit.copy", Value{{"tracks", tracks}, {"start", 0}, {"end", end}});
  std::vector<SourceId> recorded;
  for (const auto& c : e.clipboard().sources) {
    EXPECT_FALSE(c.video);
    EXPECT_EQ(c.audio, e.session().pool.get(c.id));
    recorded.push_back(c.id);
  }
  // Built by searching a list, not with a set, because the order of first use is part of what is
  // checked.
  std::vector<SourceId> wanted;
  for (const auto& lane : e.clipboard().clips)
    for (const auto& c : lane)
      if (std::ranges::find(wanted, c.content.audio()->source) == wanted.end())
        wanted.push_back(c.content.audio()->source);
  EXPECT_EQ(recorded, wanted);
  ASSERT_EQ(recorded.size(), own.size());

  // Pasting at the end of the content puts every copy after all originals, so the start alone
  // tells them apart below.
  run(e, "edit.paste", Value{{"tracks", tracks}, {"at", end}});
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& copied = e.clipboard().clips[t];
    std::vector<Clip> pasted;
    for (const auto& c : e.session().tracks[t]->clips())
      if (c.start >= end) pasted.push_back(c);
    ASSERT_EQ(pasted.size(), copied.size()) << t;
    for (std::size_t k = 0; k < copied.size(); ++k)
      EXPECT_EQ(clip_effects(e.session(), pasted[k].id), clip_effects(s0, copied[k].id)) << t << " " << k;
  }
  // Takes the paste back but leaves the clipboard filled, so the next paste meets the original
  // layout with one file gone. The file is taken from the middle, so looking at only the first or
  // last would not notice.
  run(e, "edit.undo", Value::object());
  std::erase_if(e.session_mut().sources, [&](const auto& x) { return x.id == own[own.size() / 2]; });
  EXPECT_EQ(fail(e, "edit.paste", Value{{"tracks", tracks}, {"at", end}}),
            "bad parameters for `edit.paste`: the copied clip's source is no longer in the session");
}

// Clearing clips and files: what is asked goes, with the clips that play a cleared file when asked; a file
// still played, an unknown clip or file is refused, naming the first in id order.
TEST(ClipsInOnePass, ClearRemovesWhatIsAskedOrRefuses) {
  std::uint64_t seed = 5;
  for (int round = 0; round < 3; ++round) {
    const auto layout = generate(round, seed);
    const auto& s0 = layout.session;
    const SourceId hiss = s0.sources[1].id;
    std::vector<ClipId> hiss_clips;
    for (const auto* c : s0.all_clips())
      if (c->content.audio()->source == hiss) hiss_clips.push_back(c->id);
    std::vector<ClipId> some(layout.selected.begin(), layout.selected.end() - 1);  // without the missing id
    const auto hiss_ids = id_list(hiss_clips);
    // When a refusal is given, the command must fail with that text and the fields for removed
    // clips and file are not used.
    struct Case {
      Value params;
      std::vector<ClipId> gone;
      bool file_goes;
      std::string refusal;
    };
    const std::vector<Case> cases = {
        {Value{{"clips", id_list(some)}}, some, false, ""},
        {Value{{"sources", Value::array({hiss.get()})}, {"with_clips", true}}, hiss_clips, true, ""},
        {Value{{"sources", Value::array({hiss.get()})}, {"clips", hiss_ids}}, hiss_clips, true, ""},
        {Value{{"sources", Value::array({hiss.get()})}},
         {},
         false,
         fmt::format("bad parameters for `clip.clear`: `hiss` is used by {} clips on the timeline; pass "
                     "`with_clips: true` to remove "
                     "them too",
                     hiss_clips.size())},
        {Value{{"clips", id_list(layout.selected)}},
         {},
         false,
         "bad parameters for `clip.clear`: no clip with id 999999"},
        {Value{{"sources", Value::array({hiss.get(), 999999})}, {"with_clips", true}},
         {},
         false,
         "bad parameters for `clip.clear`: no audio file with id 999999"},
    };
    for (const auto& c : cases) {
      const std::string what = fmt::format("{} round {}", c.params.dump(), round);
      Engine e(s0);
      if (!c.refusal.empty()) {
        EXPECT_EQ(fail(e, "clip.clear", c.params), c.refusal) << what;
        continue;
      }
      Session expected = s0;
      // A set, because the lists may repeat an id while the command reports distinct clips: 5, 5,
      // 8 counts as 2.
      const std::set<ClipId> gone(c.gone.begin(), c.gone.end());
      for (auto& t : expected.tracks)
        std::erase_if(t.mut().active_mut()->clips.mut(), [&](const Clip& x) { return gone.contains(x.id); });
      std::erase_if(expected.edit.selected_clips, [&](ClipId id) { return gone.contains(id); });
      if (c.file_goes) std::erase_if(expected.sources, [&](const auto& x) { return x.id == hiss; });
      EXPECT_EQ(run(e, "clip.clear", c.params),
                (Value{{"clips", gone.size()}, {"sources", c.file_goes ? 1 : 0}}))
          << what;
      expect_same(e.session(), expected, what);
      // Needs its own check, because the comparison above looks only at sources still in the
      // session and would not notice audio left behind for a removed one.
      EXPECT_EQ(e.session().pool.contains(hiss), !c.file_goes) << what;
    }
  }
}

// Rendering clip gain and clip effects into new files for many clips at once gives each clip what
// rendering it alone gives, the new files named in turn ("noise_gain.wav", "noise_gain-2.wav", ...).
TEST(ClipsInOnePass, RendersEqualRenderingEachClipAlone) {
  std::uint64_t seed = 7;
  for (int round = 0; round < 3; ++round) {
    const auto layout = generate(round, seed);
    for (const std::string id : {"clip.gain_render", "clip.effects_render"}) {
      const std::string what = fmt::format("{} round {}", id, round);
      Engine one_by_one(layout.session);
      std::uint64_t rendered = 0;
      for (auto clip : layout.selected) {
        // Has to succeed for every listed id, the one naming no clip included. The value inside
        // tells whether a file was made, and only those are counted.
        auto done = io::render_clip_gain(one_by_one, clip);
        ASSERT_TRUE(done) << what;
        rendered += *done ? 1 : 0;
        if (id == "clip.effects_render") {
          auto& s = one_by_one.session_mut();
          // Rendering effects leaves more behind than rendering gain: the effect values and bypass
          // flag go, and fades are cut to the clip's length, so a fade of 700 on a clip of 500
          // becomes 500.
          std::erase_if(s.edit.values, [&](const auto& v) {
            return v.first.starts_with(fmt::format("clip_fx.{}.", clip.get()));
          });
          s.edit.flags.erase(fmt::format("clip_fx.bypass.{}", clip.get()));
          if (auto* c = s.find_clip_mut(clip)) {
            c->fade_in.len = std::min(c->fade_in.len, c->length);
            c->fade_out.len = std::min(c->fade_out.len, c->length);
          }
        }
      }
      Engine e(layout.session);
      EXPECT_EQ(run(e, id, Value{{"clips", id_list(layout.selected)}}), (Value{{"rendered", rendered}}))
          << what;
      expect_same(e.session(), one_by_one.session(), what);
      // The clip listed twice was rendered twice, each time into a file of its own.
      std::set<std::string> paths;
      for (const auto& source : e.session().sources) EXPECT_TRUE(paths.insert(source.path).second) << what;
      EXPECT_TRUE(paths.contains("Audio Files/noise_gain.wav")) << what;
      EXPECT_TRUE(paths.contains("Audio Files/noise_gain-2.wav")) << what;
    }
  }
}

// A stretched clip of a file read where it lies renders what the same clip of that audio held in memory
// renders, reading only the part it plays, also where the clip reads past the file's end.
TEST(ClipsInOnePass, PitchShiftRemovedFromAFileReadWhereItLies) {
  TempDir dir;
  const auto file = dir / "noise.wav";
  write_bytes(file, wav_bytes(noise(30000, 3), audio_io::BitDepth::Float32));
  Engine whole;
  Engine streamed;
  ASSERT_TRUE(io::import_audio_bytes(whole, "noise.wav", read_bytes(file), file.string(), std::nullopt, 0));
  ASSERT_TRUE(io::import_audio_file(streamed, file.string(), std::nullopt, 0));
  // Makes sure this engine really reads from the file. Otherwise both sides would render from
  // memory and the comparison would show nothing.
  ASSERT_EQ(streamed.session().pool.get(streamed.session().sources[0].id)->in_memory(), nullptr);
  std::vector<ClipId> stretched;
  // Both engines get the same steps in the same order and so hand out the same ids, which lets one
  // id list serve for both.
  for (auto* e : {&whole, &streamed}) {
    auto& s = e->session_mut();
    const auto source = s.sources[0].id;
    auto& list = s.tracks[0].mut().active_mut()->clips.mut();
    list.clear();
    auto inside = Clip::audio(s.new_clip_id(), "in", source, 1000, 0, 3000);
    inside.set_stretch(1.5);
    // Only 2000 of the 30000 frames remain after offset 28000, far fewer than a clip 6000 long
    // plays at this stretch.
    auto past_end = Clip::audio(s.new_clip_id(), "end", source, 28000, 5000, 6000);
    past_end.set_stretch(0.8);
    list = {inside, past_end};
    stretched = {inside.id, past_end.id};
  }
  for (auto* e : {&whole, &streamed})
    EXPECT_EQ(run(*e, "clip.remove_pitch_shift", Value{{"clips", id_list(stretched)}}),
              parse(R"({"clips": 2})"));
  ASSERT_EQ(streamed.session().sources, whole.session().sources);
  // Starts at 1 to pass over the imported file and compare just the rendered ones. The sources
  // were found equal above, so one id fits both pools.
  for (std::size_t i = 1; i < whole.session().sources.size(); ++i) {
    const auto id = whole.session().sources[i].id;
    EXPECT_EQ(streamed.session().pool.get(id)->load().value()->channels,
              whole.session().pool.get(id)->load().value()->channels);
  }
}

// A name taken by more than ten thousand files still gets a path of its own.
TEST(ClipsInOnePass, PlaceholderPathsStayUniqueBeyondTenThousand) {
  Session s = Session::make("t", 48000);
  for (int n = 1; n <= 10000; ++n) {
    model::source::Source taken;
    taken.id = SourceId{s.alloc()};
    taken.name = "x";
    // Gives x.wav, x-2.wav and so on up to x-10000.wav, leaving no free number up to ten thousand.
    taken.path = fmt::format("Audio Files/x{}.wav", n == 1 ? std::string() : fmt::format("-{}", n));
    s.sources.push_back(taken);
  }
  const auto id = io::add_source(s, "x", noise(10, 1), std::nullopt, audio_io::FileFormat::Wav);
  EXPECT_EQ(s.source(id)->path, "Audio Files/x-10001.wav");
  // Made after the source above was added, so it has to count x-10001.wav as taken. Each path it
  // hands out is also taken from then on, though no source is added between the calls.
  io::PlaceholderPaths paths(s);
  EXPECT_EQ(paths.take("x"), "Audio Files/x-10002.wav");
  EXPECT_EQ(paths.take("x"), "Audio Files/x-10003.wav");
  EXPECT_EQ(paths.take("y"), "Audio Files/y.wav");
  EXPECT_EQ(paths.take("y"), "Audio Files/y-2.wav");
}

}  // namespace
}  // namespace halvorin::engine
