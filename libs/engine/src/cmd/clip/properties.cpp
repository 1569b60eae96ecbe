// The longer handlers of the basic clip table: loops, names, clip gain, grid quantizing, Elastic
// Properties with its pre-stretch record, Remove Warp, and placing an audio file on a track.

#include "cmd/clip/handlers.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace halvorin::engine::cmd::clip {

// Command handlers that turn request parameters into edits of clips in the session. Target clip
// ids are resolved first, then found through an index over the playlists, and the result reports a
// count or the new ids. Handlers that paste or move clips work through a placer holding the track,
// and fall back to plain session edits when the index is not unique or the track cannot be held.
// The elastic handler and the one that removes warp share a record in the session's value map,
// under keys built from the clip id: the first render writes it, later renders start from it, and
// removing warp puts it back and erases it.
std::string elastic_key(ClipId id, std::string_view suffix) {
  return fmt::format("elastic.{}.{}", id.get(), suffix);
}

namespace {

// A NaN would pass through the clamp unchanged, so callers test for a finite value first. 50 dB
// comes out as 36.
float clamp_gain(double db) {
  return std::clamp(base::narrow_f32(db), -144.0f, 36.0f);
}

// The pre-stretch record of a clip, when all three settings exist and the source is still there.
struct PreStretch {
  model::SourceId source;
  std::int64_t offset = 0;
  std::int64_t length = 1;
};

// All three settings are needed; a partial record counts as none, and the next elastic render then
// writes a full one from the clip as it stands.
std::optional<PreStretch> pre_stretch(const Session& session, ClipId id) {
  const auto& values = session.edit.values;
  auto src = values.find(elastic_key(id, "src"));
  auto off = values.find(elastic_key(id, "off"));
  auto len = values.find(elastic_key(id, "len"));
  if (src == values.end() || off == values.end() || len == values.end()) return std::nullopt;
  const model::SourceId source{base::f64_to_u64(src->second)};
  // Without its source the record could only point the clip at audio the session no longer has.
  if (session.source(source) == nullptr) return std::nullopt;
  // The map holds doubles, so ids and sample positions come back exact up to 2^53. The length is
  // raised to at least 1.
  return PreStretch{source, base::f64_to_i64(off->second),
                    std::max<std::int64_t>(base::f64_to_i64(len->second), 1)};
}

}  // namespace

CmdResult loop_clips(Engine& engine, const Value& params) {
  constexpr std::string_view id = "clip.loop";
  const auto ids = clip_ids_param(engine, params);
  // The count includes the original clip: the default of 4 lays three copies, and 1 lays none.
  const auto count = std::clamp<std::int64_t>(whole_param(params, "count").value_or(4), 1, 512);
  auto length = position_param(engine, id, params, "length");
  if (!length) return std::unexpected(length.error());
  auto& session = engine.session_mut();
  // The copies after a clip, starts relative to it.
  const auto copies_of = [&](const Clip& original) {
    // Keeps the division below from dividing by zero for an empty clip.
    const std::int64_t len = std::max<std::int64_t>(original.length, 1);
    // A given length wins over the count, and only whole instances fit: 10000 samples over a
    // 4000-sample clip gives 2 instances, so one copy and no partial piece. A length shorter than
    // the clip gives 1 instance and no copy.
    const std::int64_t instances = *length ? std::max<std::int64_t>(**length / len, 1) : count;
    // The count stops at 512, so this bound only bites when a length is given.
    const std::int64_t copies = std::min<std::int64_t>(instances - 1, 1000);
    std::vector<Clip> pieces;
    pieces.reserve(static_cast<std::size_t>(std::max<std::int64_t>(copies, 0)));
    for (std::int64_t k = 1; k <= copies; ++k) {
      Clip piece = original;
      piece.start = base::sat_mul(k, len);
      pieces.push_back(std::move(piece));
    }
    return pieces;
  };
  // All copies of a clip go down in one paste: they never overlap each other, so this is the same as
  // placing them one by one, without re-sorting the playlist for every copy.
  const auto loop_in_session = [&](ClipId clip_id) -> std::size_t {
    auto found = first_match(session, clip_id);
    if (!found) return 0;
    const auto pieces = copies_of(found->second);
    if (pieces.empty()) return 0;
    return edit::paste(session, found->first, found->second.start, pieces, 0, false).size();
  };
  const more_util::ClipIndex index(session);
  std::uint64_t placed = 0;
  if (!index.unique()) {
    for (auto clip_id : ids) placed += loop_in_session(clip_id);
    return Value{{"loops", placed}};
  }
  // Each clip is looped on the playlist as the loops before it left it (copies may cover later clips),
  // held by the placer so that no paste moves the whole playlist.
  std::vector<std::pair<ClipId, TrackId>> targets;
  // The tracks are looked up before anything is pasted, while the index still matches the
  // playlists.
  for (auto clip_id : ids)
    if (auto found = index.find(session, clip_id)) targets.emplace_back(clip_id, found->first);
  edit::ClipPlacer placer(session);
  for (const auto& [clip_id, track] : targets) {
    if (!placer.hold(track)) {
      placed += loop_in_session(clip_id);
      continue;
    }
    // An earlier loop's copies may have covered this clip completely; it is then gone and is
    // skipped.
    const Clip* found = placer.find(track, clip_id);
    if (found == nullptr) continue;
    // Taken by value because the paste below changes the list the pointer leads into.
    const Clip original = *found;
    const auto pieces = copies_of(original);
    if (!pieces.empty()) placed += placer.paste(track, original.start, pieces).size();
  }
  return Value{{"loops", placed}};
}

CmdResult rename(Engine& engine, const Value& params) {
  const auto given = str_param(params, "name");
  // A name of nothing but blanks trims to empty and is refused like a missing one.
  const auto name = given ? base::trim(*given) : std::string_view{};
  if (name.empty()) return std::unexpected(bad("clip.rename", "`name` required"));
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  const more_util::ClipIndex index(session);
  for (auto clip_id : ids)
    if (auto* c = index.find_mut(session, clip_id)) c->name = std::string(name);
  // Counts the ids asked for, including those the index did not find.
  return Value{{"clips", ids.size()}};
}

CmdResult gain(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  const auto db = number_param(params, "db");
  const auto delta = number_param(params, "delta_db");
  if (!db && !delta) return std::unexpected(bad("clip.gain", "`db` or `delta_db` required"));
  auto& session = engine.session_mut();
  const more_util::ClipIndex index(session);
  for (auto clip_id : ids) {
    auto* c = index.find_mut(session, clip_id);
    if (c == nullptr) continue;
    // An absolute level wins when both parameters are given. A value that is not finite leaves the
    // clip's gain alone.
    if (db) {
      if (std::isfinite(*db)) c->gain_db = clamp_gain(*db);
    } else {
      // The limit applies to the stored result, so travel beyond it is lost: 30 dB plus 12 is
      // stored as 36, and taking 12 off again gives 24, not 30.
      const double sum = static_cast<double>(c->gain_db) + *delta;
      if (std::isfinite(sum)) c->gain_db = clamp_gain(sum);
    }
  }
  return Value{{"clips", ids.size()}};
}

// Builds a fresh request with only the resolved ids and the step, so a `db` in the caller's
// parameters cannot override the nudge.
CmdResult nudge_gain(Engine& engine, const Value& params, double delta_db) {
  Value ids = Value::array();
  for (auto clip_id : clip_ids_param(engine, params)) ids.push_back(clip_id.get());
  return gain(engine, Value{{"clips", std::move(ids)}, {"delta_db", delta_db}});
}

CmdResult quantize_to_grid(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  const auto& s = engine.session();
  const auto& grid = s.edit.grid;
  auto line_before = [&](std::int64_t p) {
    return grid.line_at_or_before(p, s.sample_rate, s.tempo, s.frame_rate);
  };
  const more_util::ClipIndex index(s);
  // Offsets are worked out on the session as it is before any clip moves.
  struct Move {
    ClipId clip;
    TrackId track;
    std::int64_t offset = 0;
  };
  std::vector<Move> moves;
  for (auto clip_id : ids) {
    auto found = index.find(s, clip_id);
    if (!found) continue;
    const auto& c = *found->second;
    // The clip's sync point, not its start, is what lands on the grid; the start moves by the same
    // offset.
    const auto anchor = base::sat_add(c.start, c.sync_point);
    const auto m = line_before(anchor);
    const auto o = base::sat_add(m, grid.step_samples(m, s.sample_rate, s.tempo, s.frame_rate));
    // The step is measured at line m, so where the grid changes its spacing m plus a step may
    // overshoot the following line. The line at or before that point is then used, provided it
    // lies after m.
    const auto at_o = line_before(o);
    const auto next = at_o > m ? at_o : o;
    // With lines at 1000 and 2000, an anchor at 1600 is 400 from the next line and 600 from the
    // last, so it moves by +400. At 1500 the distances tie, and the strict comparison picks the
    // earlier line, an offset of -500.
    const auto target = base::sat_sub(next, anchor) < base::sat_sub(anchor, m) ? next : m;
    moves.push_back({clip_id, found->first, base::sat_sub(target, anchor)});
  }
  auto& session = engine.session_mut();
  const auto move_in_session = [&](const Move& move) {
    edit::move_clips(session, std::span<const ClipId>(&move.clip, 1), move.offset, false, TrackId{});
  };
  if (!index.unique()) {
    for (const auto& move : moves) move_in_session(move);
    // Clips already on a line are counted too, with an offset of 0.
    return Value{{"clips", moves.size()}};
  }
  // Each clip moves on the playlist as the moves before it left it, held by the placer so that no move
  // takes the whole playlist apart.
  edit::ClipPlacer placer(session);
  for (const auto& move : moves) {
    if (placer.hold(move.track))
      placer.move(move.track, move.clip, move.offset);
    else
      move_in_session(move);
  }
  return Value{{"clips", moves.size()}};
}

CmdResult elastic(Engine& engine, const Value& params) {
  constexpr std::string_view id = "clip.elastic_properties";
  const auto ids = clip_ids_param(engine, params);
  double ratio = number_param(params, "ratio").value_or(1.0);
  // Clamping would let a NaN through, so it is replaced first.
  if (!std::isfinite(ratio)) ratio = 1.0;
  ratio = std::clamp(ratio, 0.05, 20.0);
  auto& session = engine.session_mut();
  // Built again after a render puts a clip back, which moves the playlist's clips.
  std::optional<more_util::ClipIndex> index;
  std::uint64_t rendered = 0;
  io::PlayedMedia unloaded;
  for (auto clip_id : ids) {
    if (!index) index.emplace(session);
    auto found = index->find(session, clip_id);
    if (!found) continue;
    // A copy, since the clip in the playlist must stay untouched until the render has succeeded.
    auto [track, copy] = std::pair<TrackId, Clip>{found->first, *found->second};
    const auto* t = session.track(track);
    // Without an elastic setting on the track, or with varispeed, the clip only gets a new stretch
    // factor and no audio is rendered.
    const bool preserve_pitch = t->elastic && *t->elastic != "varispeed";
    const auto record = pre_stretch(session, clip_id);
    const Clip before = copy;
    // Starting from the recorded material keeps ratios from compounding: a record of 48000 samples
    // at ratio 2 gives 96000, and a later ratio of 1.5 gives 72000, not 144000.
    if (record) {
      copy.content = model::clip::ClipContent{model::clip::AudioContent{record->source, record->offset}};
      copy.length = record->length;
      copy.set_stretch(1.0);
    }
    if (!preserve_pitch || copy.content.audio() == nullptr) {
      // Only the stretch of the clip in the playlist changes here; the recorded content and length
      // put into the copy above are dropped.
      if (auto* c = index->find_mut(session, clip_id)) c->set_stretch(ratio);
      continue;
    }
    auto target = base::f64_to_i64(ratio * static_cast<double>(copy.length));
    target = std::max<std::int64_t>(target, 1);
    // The whole material of the clip (or of its record) is stretched by the ratio: the copy plays at
    // stretch 1, so the renderer reads `length` samples from the offset.
    copy.set_stretch(1.0);
    auto made = more_util::render_stretched(session, id, copy, target);
    if (!made) return std::unexpected(made.error());
    if (!*made) {
      // Its medium is not loaded: the clip stays as it is, and the result says why.
      unloaded.add_clip(copy);
      continue;
    }
    // Written only on the first render. A later one would otherwise record already stretched audio
    // as the original. The audio pointer cannot be null here: with no record, the content is the
    // same one tested above.
    if (!record) {
      const auto* audio = before.content.audio();
      session.edit.values[elastic_key(clip_id, "src")] = static_cast<double>(audio->source.get());
      session.edit.values[elastic_key(clip_id, "off")] = static_cast<double>(audio->offset);
      session.edit.values[elastic_key(clip_id, "len")] = static_cast<double>(before.length);
    }
    session.edit.values[elastic_key(clip_id, "ratio")] = ratio;
    // The new source holds just the stretched span, so the clip reads it from its first sample.
    copy.content = model::clip::ClipContent{model::clip::AudioContent{**made, 0}};
    copy.length = target;
    copy.set_stretch(1.0);
    more_util::replace_clip(session, track, clip_id, std::move(copy));
    index.reset();
    ++rendered;
  }
  Value out{{"ratio", ratio}, {"rendered", rendered}};
  unloaded.name_offline(out, engine, session);
  return out;
}

CmdResult remove_warp(Engine& engine, const Value& params) {
  const auto ids = clip_ids_param(engine, params);
  auto& session = engine.session_mut();
  const more_util::ClipIndex index(session);
  std::uint64_t restored = 0;
  for (auto clip_id : ids) {
    const auto record = pre_stretch(session, clip_id);
    if (auto* c = index.find_mut(session, clip_id)) {
      // Clips without a record also return to stretch 1, but they are not counted as restored.
      c->set_stretch(1.0);
      if (record) {
        c->content = model::clip::ClipContent{model::clip::AudioContent{record->source, record->offset}};
        c->length = record->length;
        // The restored length may be shorter than the fade: a fade of 60000 on a clip going back
        // to 48000 is cut to 48000.
        c->fade_out.len = std::min(c->fade_out.len, c->length);
        ++restored;
      }
    }
    // Erased even when the clip or its recorded source is gone, so the next elastic render records
    // the clip afresh.
    for (auto suffix : {"src", "off", "len", "ratio"})
      session.edit.values.erase(elastic_key(clip_id, suffix));
  }
  return Value{{"restored", restored}};
}

CmdResult place_source(Engine& engine, const Value& params) {
  constexpr std::string_view id = "clip.place_source";
  const auto source_number = index_param(params, "source");
  if (!source_number) return std::unexpected(bad(id, "`source` id required"));
  const model::SourceId source_id{*source_number};
  auto at = position_param(engine, id, params, "at");
  if (!at) return std::unexpected(at.error());
  // Without a position the clip goes to the start of the selection; negative positions become 0.
  const auto start = std::max<std::int64_t>(at->value_or(engine.session().edit.selection.start), 0);
  auto track = track_param(engine, id, params, "track");
  if (!track) return std::unexpected(track.error());
  const auto* found = engine.session().source(source_id);
  if (found == nullptr) return std::unexpected(bad(id, "no such audio file"));
  // Copied so that its name and frame count stay usable while the session is changed below.
  const model::source::Source source = *found;

  auto& session = engine.session_mut();
  TrackId target{};
  if (*track) {
    const auto* t = session.track(**track);
    if (t == nullptr || t->kind != model::track::TrackKind::Audio)
      return std::unexpected(bad(id, "audio files go on audio tracks"));
    target = **track;
  } else {
    // The new track is at most two channels wide, so a six-channel file gets a two-channel track.
    // The source was checked earlier, so an unknown file leaves no empty track behind.
    const auto channels = std::min<std::size_t>(source.channels, 2);
    target = session.add_track(model::track::TrackKind::Audio,
                               model::mixer::ChannelFormat::for_channels(channels), source.name);
  }
  const auto clip_id = session.new_clip_id();
  // Limited before the cast, as a frame count above the signed range would turn negative. An empty
  // file still gets a clip of one sample.
  const auto frames = static_cast<std::int64_t>(std::min<std::uint64_t>(
      source.frames, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto clip = Clip::audio(clip_id, source.name, source.id, 0, start, std::max<std::int64_t>(frames, 1));
  edit::place_clip(session, target, std::move(clip));
  return Value{{"clip", clip_id.get()}, {"track", target.get()}};
}

}  // namespace halvorin::engine::cmd::clip
