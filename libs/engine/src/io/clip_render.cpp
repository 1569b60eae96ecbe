// Track clips rendered through the mix renderer's clip stage (gain, envelope, fades, clip effects) and put
// back into the session as new audio, analysed, or written to files.

#include <halvorin/engine/clip_effects.hpp>
#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/edit.hpp>
#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include "io/media_data.hpp"
#include "io/scratch_media.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/file_writer.hpp>
#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/silence.hpp>
#include <halvorin/dsp/transient.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/model/channel_format.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>

namespace halvorin::engine::io {

namespace {

namespace fs = std::filesystem;

bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

std::expected<fs::path, EngineError> free_name(const std::string& folder, const std::string& name) {
  fs::path path = fs::path(folder) / fmt::format("{}.wav", name);
  for (int n = 2; taken(path); ++n) {
    if (n > 9999)
      return std::unexpected(EngineError::io(fmt::format("{}: too many files named {}", folder, name)));
    path = fs::path(folder) / fmt::format("{}-{}.wav", name, n);
  }
  return path;
}

using model::TrackId;
using model::track::TrackKind;

// Channels of a render of the track's clips: one per channel of its format, at least one.
std::size_t clip_channels(const model::track::Track& track) {
  return std::max<std::size_t>(track.format.channels(), 1);
}

// Channels of a render of the track alone before its fader: its own format on an output of that format,
// stereo for a mono track and for formats no output can carry.
std::size_t pre_fader_channels(const model::track::Track& track) {
  using model::mixer::ChannelFormat;
  const std::size_t n = track.format.channels();
  if (track.format.kind() == ChannelFormat::Kind::Mono || n < 2 || n > mix::kMaxChannels) return 2;
  return n;
}

// Every render that puts new audio into the session is checked the same way before anything changes: a
// render the renderer would cut short would replace material with a shortened copy.
// A render of sources whose files could not be read as asked (one shrank, or the system failed) is refused
// rather than kept with silence where the audio was.
template <class Render>
auto read_whole(const Session& session, Render render) -> std::expected<decltype(render()), EngineError> {
  const model::source::ReadWatch reads(session.pool);
  auto out = render();
  if (auto failure = reads.failure()) return std::unexpected(EngineError::io(std::move(*failure)));
  return out;
}

// A render of the track's clips over [start, end), checked as `read_whole` checks one: only the files of
// the clips it plays are watched, so that rendering one clip of a session of thousands of files costs what
// that clip does.
template <class Render>
auto read_clips(const Session& session, std::span<const model::clip::Clip> clips, std::int64_t start,
                std::int64_t end, Render render) -> std::expected<decltype(render()), EngineError> {
  std::vector<model::SourceId> sources;
  for (const auto& clip : clips)
    if (const auto* audio = clip.content.audio();
        audio != nullptr && !clip.muted && clip.start < end && base::sat_add(clip.start, clip.length) > start)
      sources.push_back(audio->source);
  std::ranges::sort(sources);
  const auto [last, tail] = std::ranges::unique(sources);
  sources.erase(last, tail);
  // What `ReadWatch` notes of every entry of the pool, of these only.
  struct Count {
    model::source::SourcePool::Entry audio;
    std::uint64_t failures = 0;
    std::uint64_t reads = 0;
  };
  std::vector<Count> counts;
  for (const auto id : sources)
    if (auto audio = session.pool.get(id); audio && !audio->in_memory())
      counts.push_back({audio, audio->failures(), audio->reads()});
  auto out = render();
  for (const auto& c : counts)
    if (c.audio->failures() != c.failures) return std::unexpected(EngineError::io(c.audio->last_failure()));
  for (const auto& c : counts)
    if (c.audio->reads() != c.reads)
      if (auto st = c.audio->check(); !st) return std::unexpected(EngineError::io(st.error().message()));
  return out;
}

// The same for the clips of the track's active playlist.
template <class Render>
auto read_clips(const Session& session, TrackId track, std::int64_t start, std::int64_t end, Render render)
    -> std::expected<decltype(render()), EngineError> {
  const auto* t = session.track(track);
  const auto* playlist = t != nullptr ? t->active() : nullptr;
  return read_clips(
      session, playlist != nullptr ? std::span(playlist->clips.get()) : std::span<const model::clip::Clip>(),
      start, end, std::move(render));
}

// A clip the render plays as silence because its medium is not loaded (missing at the open, or found gone
// or changed by a save). Its audio is unknown, not silent: what listens to the render neither cuts nor
// removes it.
bool unheard(const Session& session, const model::clip::Clip& clip) {
  const auto* audio = clip.content.audio();
  return audio != nullptr && !clip.muted && !session.pool.get(audio->source);
}

// A position strictly inside an unheard clip is no cut.
class UnheardSpans {
 public:
  UnheardSpans(const Session& session, TrackId track) : spans_(unheard_spans(session, track)) {}

  bool inside(std::int64_t at) const {
    const auto after =
        std::ranges::upper_bound(spans_, at, {}, &std::pair<std::int64_t, std::int64_t>::first);
    return after != spans_.begin() && at < std::prev(after)->second && at > std::prev(after)->first;
  }
  // `cuts` without the positions strictly inside an unheard clip, in their order.
  void drop_inside(std::vector<std::int64_t>& cuts) const {
    if (!spans_.empty()) std::erase_if(cuts, [&](std::int64_t at) { return inside(at); });
  }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> spans_;
};

// Feeds `scan` the clips of a track without clip effects over [lo, hi) (at most one render's samples), a
// stretch at a time: short enough that each stretch is still in the processor's cache when it is heard.
template <class Scan>
void hear_in_stretches(const Session& s, TrackId track, std::int64_t lo, std::int64_t hi, Scan& scan) {
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  const std::size_t frames = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(base::sat_sub(hi, lo), 0)),
                              mix::kMaxResultSamples / clip_channels(*s.track(track))));
  mix::ClipStretches clips(s, track);
  mix::Channels stretch;
  for (std::size_t at = 0; at < frames; at += kStretch) {
    const std::size_t n = std::min(kStretch, frames - at);
    const std::int64_t from = lo + static_cast<std::int64_t>(at);
    clips.render(from, from + static_cast<std::int64_t>(n), stretch);
    scan.feed(stretch, n);
  }
}

// Onsets, as frames from `lo`, in the track's clips over [lo, hi). Without clip effects, the clips rendered
// a stretch at a time are the whole render, sample for sample, and the detector hears them a stretch at a
// time: neither a long playlist's render nor its mix is held whole. Effects start afresh at a render's
// start: a track with any is rendered whole.
std::vector<std::uint64_t> onsets_of_clips(const Session& s, TrackId track, std::int64_t lo, std::int64_t hi,
                                           float sensitivity) {
  const float rate = static_cast<float>(s.sample_rate);
  const auto* t = s.track(track);
  const auto* playlist = t != nullptr ? t->active() : nullptr;
  if (playlist == nullptr ||
      std::ranges::any_of(playlist->clips.get(), [&](const auto& c) { return mix::has_clip_fx(s, c.id); }))
    return dsp::offline::detect_transients(mix::render_clips(s, track, lo, hi), rate, sensitivity);
  dsp::offline::TransientScan scan(rate, sensitivity);
  hear_in_stretches(s, track, lo, hi, scan);
  return std::move(scan).finish();
}

// The audible ranges, as frames from `lo`, of the track's clips over [lo, hi), as `scan` hears them. Like
// the onsets above, a track without clip effects is listened to a stretch at a time, so a long playlist's
// range is never held whole; a track with any is rendered whole.
std::vector<dsp::offline::FrameRange> audible_in_clips(const Session& s, TrackId track, std::int64_t lo,
                                                       std::int64_t hi, dsp::offline::NonSilentScan scan) {
  const auto* t = s.track(track);
  const auto* playlist = t != nullptr ? t->active() : nullptr;
  if (playlist == nullptr ||
      std::ranges::any_of(playlist->clips.get(), [&](const auto& c) { return mix::has_clip_fx(s, c.id); })) {
    const auto channels = mix::render_clips(s, track, lo, hi);
    std::size_t len = 0;
    for (const auto& c : channels) len = std::max(len, c.size());
    scan.feed(channels, len);
    return std::move(scan).finish();
  }
  hear_in_stretches(s, track, lo, hi, scan);
  return std::move(scan).finish();
}

std::expected<void, EngineError> fits(std::string_view subject, std::int64_t frames, std::size_t channels) {
  if (auto why = render_overflow(fmt::format("{}: render", subject), frames, channels))
    return std::unexpected(EngineError::failed(std::move(*why)));
  return {};
}

// The clips over [start, end) as render_clips_into renders them on the track, written a stretch at a time
// into a file of the session's keeping: a long range is never held whole. `stretch` is the caller's, kept
// from render to render.
std::expected<model::source::SourcePool::Entry, EngineError> render_clips_kept(
    const Session& session, TrackId track, std::span<const model::clip::Clip> clips, std::int64_t start,
    std::int64_t end, mix::Channels& stretch) {
  mix::ClipRangeRender render(session, track, clips, start, end);
  const auto run = [&](const KeptSink& sink) -> std::expected<void, EngineError> {
    std::vector<const float*> planes;
    while (const std::size_t n = render.next(stretch)) {
      planes.clear();
      for (const auto& ch : stretch) planes.push_back(ch.data());
      if (!sink(planes, n)) break;
    }
    return {};
  };
  return render_kept(render.channels(), session.sample_rate, run);
}

// A read of the track's clips that failed, or the render's own failure: the error either way.
template <class T>
std::expected<T, EngineError> flat(std::expected<std::expected<T, EngineError>, EngineError> nested) {
  if (!nested) return std::unexpected(nested.error());
  return std::move(*nested);
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> unheard_spans(const Session& session, TrackId track) {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  if (const auto* t = session.track(track))
    if (const auto* playlist = t->active())
      for (const auto& clip : playlist->clips.get())
        if (unheard(session, clip)) spans.emplace_back(clip.start, clip.end());
  std::ranges::sort(spans);
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& span : spans)
    if (!merged.empty() && span.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  return merged;
}

std::expected<void, EngineError> check_clip_render(const Session& session, TrackId track,
                                                   std::string_view subject, std::int64_t frames) {
  const auto* t = session.track(track);
  if (!t) return {};
  return fits(subject, frames, clip_channels(*t));
}

std::expected<bool, EngineError> consolidate(Engine& engine, TrackId track, std::int64_t start,
                                             std::int64_t end) {
  const auto& before = engine.session();
  const auto* t = before.track(track);
  if (!t || (t->kind != TrackKind::Audio && t->kind != TrackKind::Video)) return false;
  const auto [lo, hi] = bounded_to_track(before, track, start, end);
  if (lo >= hi) return false;
  if (auto ok = fits(fmt::format("track `{}`", t->name), hi - lo, clip_channels(*t)); !ok)
    return std::unexpected(ok.error());
  // A clip whose medium is not loaded renders as silence, which the new clip would put in its place (and a
  // save would keep): the range is left as it is, and the error names the media.
  PlayedMedia unloaded;
  if (const auto* playlist = t->active())
    for (const auto& clip : playlist->clips.get())
      if (!clip.muted && clip.start < hi && clip.end() > lo && medium_not_loaded(before, clip))
        unloaded.add_clip(clip);
  if (const auto missing = unloaded.offline(engine, before); !missing.empty()) {
    std::string named;
    for (const auto& m : missing) named += fmt::format("{}missing media: {}", named.empty() ? "" : "; ", m);
    return std::unexpected(EngineError::failed(
        fmt::format("track `{}`: its clips would be replaced by silence: {}", t->name, named)));
  }
  const auto* playlist = t->active();
  const auto clips =
      playlist != nullptr ? std::span(playlist->clips.get()) : std::span<const model::clip::Clip>();
  mix::Channels stretch;
  auto kept = flat(read_clips(before, clips, lo, hi,
                              [&] { return render_clips_kept(before, track, clips, lo, hi, stretch); }));
  if (!kept) return std::unexpected(kept.error());
  const auto name = fmt::format("{}_consolidated", t->name);
  auto& s = engine.session_mut();
  const auto source = add_source(s, name, std::move(*kept));
  edit::clear_range(s, track, lo, hi, false);
  edit::place_clip(
      s, track,
      model::clip::Clip::audio(s.new_clip_id(), name, source, 0, lo, std::max<std::int64_t>(hi - lo, 1)));
  return true;
}

std::expected<std::optional<TrackId>, EngineError> commit_track(Engine& engine, TrackId id) {
  using model::mixer::ChannelFormat;
  const Session& before = engine.session();
  const auto* t = before.track(id);
  if (!t) return std::nullopt;
  if (t->kind != TrackKind::Audio && t->kind != TrackKind::Aux && t->kind != TrackKind::Instrument &&
      t->kind != TrackKind::Folder)
    return std::nullopt;
  const auto* pl = t->active();
  if (!pl || pl->clips->empty() || pl->end() <= 0) return std::nullopt;
  const std::int64_t tail = static_cast<std::int64_t>(std::llround(2.0 * before.sample_rate));
  const std::int64_t end = base::sat_add(pl->end(), tail);
  if (auto ok = fits(fmt::format("track `{}`", t->name), end, pre_fader_channels(*t)); !ok)
    return std::unexpected(ok.error());
  // Written into the session's keeping as it renders: a long track is never held whole.
  const auto render = [&](const KeptSink& sink) -> std::expected<void, EngineError> {
    const mix::FollowFrames follow = [&](std::span<const float* const> channels, std::size_t, std::size_t n) {
      (void)sink(channels, n);
    };
    (void)mix::render_track_pre_fader_followed(before, id, 0, end, follow);
    return {};
  };
  auto kept = flat(
      read_whole(before, [&] { return render_kept(pre_fader_channels(*t), before.sample_rate, render); }));
  if (!kept) return std::unexpected(kept.error());
  const std::string name = fmt::format("{}.cm", t->name);
  const auto mixer = t->mixer;

  Session& s = engine.session_mut();
  const std::size_t channels = (*kept)->channel_count();
  const auto source = add_source(s, name, std::move(*kept));
  const auto format = ChannelFormat(channels >= 2 ? ChannelFormat::Kind::Stereo : ChannelFormat::Kind::Mono);
  const TrackId made = s.add_track(TrackKind::Audio, format, name);
  auto at = *s.track_index(made);
  auto moved = std::move(s.tracks[at]);
  s.tracks.erase(s.tracks.begin() + static_cast<std::ptrdiff_t>(at));
  const auto src = *s.track_index(id);
  s.tracks.insert(s.tracks.begin() + static_cast<std::ptrdiff_t>(src) + 1, std::move(moved));

  auto* fresh = s.track_mut(made);
  fresh->mixer.volume_db = mixer.volume_db;
  fresh->mixer.output = mixer.output;
  fresh->mixer.sends = mixer.sends;
  const auto clip_id = s.new_clip_id();
  fresh = s.track_mut(made);
  fresh->active_mut()->clips.mut().push_back(
      model::clip::Clip::audio(clip_id, name, source, 0, 0, std::max<std::int64_t>(end, 1)));
  auto* old = s.track_mut(id);
  old->hidden = true;
  old->inactive = true;
  return made;
}

struct ClipGainRenderer::Held {
  explicit Held(const Session& session) : index(session), paths(session) {}

  cmd::more_util::ClipIndex index;
  PlaceholderPaths paths;
  // Each clip's render goes to a file of the session's keeping a stretch at a time through this one
  // buffer: rendering clip after clip of a long playlist takes no fresh memory for the audio.
  mix::Channels stretch;
};

ClipGainRenderer::ClipGainRenderer(Engine& engine)
    : engine_(engine), held_(std::make_unique<Held>(engine.session())) {}

ClipGainRenderer::~ClipGainRenderer() = default;

std::expected<bool, EngineError> ClipGainRenderer::render(model::ClipId id) {
  const Session& before = engine_.session();
  const auto found = held_->index.find(before, id);
  if (!found || found->second->content.audio() == nullptr) return false;
  const TrackId track = found->first;
  const model::clip::Clip original = *found->second;
  const bool with_fx = mix::has_clip_fx(before, id);

  // The clip's name goes into a refusal only: most clips fit, and naming each costs what rendering a short
  // one does.
  const std::size_t channels = clip_channels(*before.track(track));
  if (original.length > render_frame_limit(channels))
    if (auto ok = fits(fmt::format("clip `{}`", original.name), original.length, channels); !ok)
      return std::unexpected(ok.error());

  // The track plays only this clip, with the session's settings as they are now (a clip rendered before
  // plays its new audio, without the effects the render took in). A muted clip is rendered as it sounds
  // unmuted: the mute stays on the clip, and baking silence would lose its audio. Without effects the fades
  // are left off the render and stay on the clip to edit further; effects hear the fades (an equaliser
  // rings on from one, a compressor follows it), so a fade played after them would sound otherwise than
  // the clip did: with effects, the fades go into the audio and off the clip.
  model::clip::Clip solo = original;
  if (!with_fx) {
    solo.fade_in.len = 0;
    solo.fade_out.len = 0;
  }
  solo.muted = false;
  const std::span<const model::clip::Clip> alone(&solo, 1);
  auto kept = flat(read_clips(before, alone, original.start, original.end(), [&] {
    return render_clips_kept(before, track, alone, original.start, original.end(), held_->stretch);
  }));
  if (!kept) return std::unexpected(kept.error());

  auto& session = engine_.session_mut();
  const auto source =
      add_source(session, fmt::format("{}_gain", original.name), std::move(*kept), &held_->paths);
  if (auto* c = held_->index.find_mut(session, id)) {
    c->content = model::clip::ClipContent{model::clip::AudioContent{source, 0}};
    c->gain_db = 0.0f;
    c->gain_env.clear();
    c->set_stretch(1.0);
    if (with_fx) {
      c->fade_in = {};
      c->fade_out = {};
    }
  }
  // The render played the clip's effects into the new audio; left on, they would play a second time.
  if (with_fx) set_clip_effects(session, id, {});
  return true;
}

std::expected<bool, EngineError> render_clip_gain(Engine& engine, model::ClipId id) {
  return ClipGainRenderer(engine).render(id);
}

std::expected<std::uint64_t, EngineError> strip_silence(Session& s, TrackId track, std::int64_t start,
                                                        std::int64_t end, float threshold_db,
                                                        std::int64_t min_gap, std::int64_t pad_before,
                                                        std::int64_t pad_after) {
  const auto* t = s.track(track);
  if (!t) return 0;
  const auto [lo, hi] = bounded_to_track(s, track, start, end);
  // A cut-short render would read as silence to the end of the range and remove the clips there.
  if (auto ok = fits(fmt::format("track `{}`", t->name), hi - lo, clip_channels(*t)); !ok)
    return std::unexpected(ok.error());
  auto nonneg = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  const dsp::offline::NonSilentScan scan(threshold_db, nonneg(min_gap), nonneg(pad_before),
                                         nonneg(pad_after));
  const auto found = read_clips(s, track, lo, hi, [&] { return audible_in_clips(s, track, lo, hi, scan); });
  if (!found) return std::unexpected(found.error());
  const auto& ranges = *found;
  auto at = [&](std::uint64_t frame) { return base::sat_add(lo, static_cast<std::int64_t>(frame)); };
  std::vector<std::int64_t> cuts;
  cuts.reserve(2 * ranges.size() + 2);
  cuts.push_back(lo);
  for (const auto& r : ranges) {
    cuts.push_back(at(r.start));
    cuts.push_back(at(r.end));
  }
  cuts.push_back(hi);
  UnheardSpans(s, track).drop_inside(cuts);
  edit::separate_at_each(s, track, cuts);
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
  auto cursor = lo;
  for (const auto& r : ranges) {
    if (at(r.start) > cursor) gaps.emplace_back(cursor, at(r.start));
    cursor = at(r.end);
  }
  if (cursor < hi) gaps.emplace_back(cursor, hi);
  // A clip goes when some gap holds it whole. Sorted by their starts, with the furthest end reached so
  // far beside each, the gaps answer that by one search per clip instead of a look at every gap.
  std::ranges::sort(gaps);
  std::vector<std::int64_t> reach;
  reach.reserve(gaps.size());
  for (const auto& g : gaps) reach.push_back(reach.empty() ? g.second : std::max(reach.back(), g.second));
  const auto inside_a_gap = [&](const model::clip::Clip& c) {
    const auto after =
        std::ranges::upper_bound(gaps, c.start, {}, &std::pair<std::int64_t, std::int64_t>::first);
    if (after == gaps.begin()) return false;
    return c.end() <= reach[static_cast<std::size_t>(after - gaps.begin() - 1)];
  };
  if (auto* playlist = s.track_mut(track)->active_mut())
    std::erase_if(playlist->clips.mut(),
                  [&](const model::clip::Clip& c) { return inside_a_gap(c) && !unheard(s, c); });
  return ranges.size();
}

std::expected<std::vector<std::int64_t>, EngineError> transients_in(const Session& s, TrackId track,
                                                                    std::int64_t start, std::int64_t end,
                                                                    float sensitivity) {
  if (start >= end) {
    start = 0;
    end = s.content_end();
  }
  if (!s.track(track)) return {};
  const auto [lo, hi] = bounded_to_track(s, track, start, end);
  // A file that failed to read would play as silence and hide the onsets there.
  auto found = read_clips(s, track, lo, hi, [&] { return onsets_of_clips(s, track, lo, hi, sensitivity); });
  if (!found) return std::unexpected(found.error());
  std::vector<std::int64_t> out;
  for (auto frame : *found)
    out.push_back(base::sat_add(lo, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                        frame, std::numeric_limits<std::int64_t>::max()))));
  UnheardSpans(s, track).drop_inside(out);
  return out;
}

std::expected<std::size_t, EngineError> export_clips(const Engine& engine,
                                                     const std::vector<model::ClipId>& clips,
                                                     const std::string& folder) {
  const SessionPtr snapshot = engine.snapshot();
  const Session& session = *snapshot;
  // Every clip is checked before the first file is written, so a refusal leaves the folder as it was.
  for (auto id : clips)
    if (auto found = session.find_clip(id))
      if (auto ok = check_clip_render(session, found->first, fmt::format("clip `{}`", found->second->name),
                                      found->second->length);
          !ok)
        return std::unexpected(ok.error());
  if (auto changed = changed_media(session)) return std::unexpected(std::move(*changed));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(EngineError::io(fmt::format("{}: {}", folder, ec.message())));

  std::size_t written = 0;
  for (auto id : clips) {
    auto found = session.find_clip(id);
    if (!found) continue;
    const auto& clip = *found->second;
    const auto clip_end = base::sat_add(clip.start, clip.length);
    const auto* track = session.track(found->first);
    const auto* playlist = track != nullptr ? track->active() : nullptr;
    const auto heard =
        playlist != nullptr ? std::span(playlist->clips.get()) : std::span<const model::clip::Clip>();
    // Written a stretch at a time as the clip renders, the bytes of encoding its whole render.
    mix::ClipRangeRender render(session, found->first, heard, clip.start, clip_end);
    auto writer = audio_io::FileWriter::create(render.channels(), session.sample_rate, render.frames(),
                                               {.format = audio_io::FileFormat::Wav,
                                                .bit_depth = audio_io::BitDepth::Int24,
                                                .dither = false,
                                                .bwf = std::nullopt});
    if (!writer) return std::unexpected(EngineError::io(writer.error().message()));
    auto path = free_name(folder, sanitize_name(clip.name));
    if (!path) return std::unexpected(path.error());
    auto file = begin_chosen_file(engine, *path);
    if (!file) return std::unexpected(file.error());
    const audio_io::FileWriter::Emit emit = [&](audio_io::Bytes part) { file->append(as_chars(part)); };
    auto made = read_clips(session, heard, clip.start, clip_end, [&] {
      mix::Channels stretch;
      std::vector<const float*> planes;
      while (const std::size_t n = render.next(stretch)) {
        planes.clear();
        for (const auto& ch : stretch) planes.push_back(ch.data());
        if (auto st = writer->write(planes, n, emit); !st) return st;
      }
      return writer->finish(emit);
    });
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected(EngineError::io(made->error().message()));
    if (auto done = finish_file(*path, *file); !done) return std::unexpected(done.error());
    ++written;
  }
  return written;
}

}  // namespace halvorin::engine::io
