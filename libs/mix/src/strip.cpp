#include "gain.hpp"
#include "strip_levels.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/engine.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace halvorin::mix {

namespace {

using model::automation::AutomationMode;
using model::automation::AutoParam;
using model::track::Track;
using model::track::TrackKind;
using Kind = AutoParam::Kind;

struct Rtp {
  std::int64_t velocity = 0;
  std::int64_t transpose = 0;
  double duration = 100.0;
  std::int64_t delay = 0;
};

// The track's real-time MIDI properties "rtp.{track}.{name}"; looked up without allocating.
Rtp read_rtp(const model::session::Session& session, model::TrackId id) {
  Rtp rtp;
  const auto& values = session.edit.values;
  if (values.empty()) return rtp;
  std::array<char, 48> buf{};
  const auto r = fmt::format_to_n(buf.data(), buf.size(), "rtp.{}.", id.value);
  const std::string_view prefix(buf.data(), std::min(r.size, buf.size()));
  for (const auto& [key, value] : values) {
    const std::string_view k(key);
    if (!k.starts_with(prefix)) {
      if (k > prefix) break;  // sorted: the track's keys are behind us
      continue;
    }
    if (!std::isfinite(value)) continue;
    const std::string_view name = k.substr(prefix.size());
    if (name == "velocity") {
      rtp.velocity = base::f64_trunc_i64(std::clamp(value, -127.0, 127.0));
    } else if (name == "transpose") {
      rtp.transpose = base::f64_trunc_i64(std::clamp(value, -127.0, 127.0));
    } else if (name == "duration") {
      rtp.duration = std::clamp(value, 1.0, 1000.0);
    } else if (name == "delay") {
      rtp.delay = base::f64_trunc_i64(std::clamp(value, -10000000.0, 10000000.0));
    }
  }
  return rtp;
}

bool overlaps(const model::clip::Clip& clip, std::int64_t start, std::size_t frames) {
  const std::int64_t end = base::sat_add(start, static_cast<std::int64_t>(frames));
  return clip.start < end && base::sat_add(clip.start, clip.length) > start;
}

void silence(Channels& bufs, std::size_t frames) {
  for (auto& b : bufs) std::fill_n(b.begin(), std::min(frames, b.size()), 0.0f);
}

// The track's clips over the block into the strip's buffers, which hold nothing of this block yet: the first
// clip writes the block whole, the others add to it; without clips it is silence. A clip's effects ring on
// after the clip, fed silence, until they are at rest, as a render of the track's clips over a range plays
// them: what follows a clip does not depend on where a block happens to end.
void render_audio_clips(const model::session::Session& session, const Track& track, Strip& strip,
                        std::int64_t start, std::size_t frames) {
  bool written = false;
  const auto* playlist = track.active();
  if (playlist == nullptr) return silence(strip.buffers, frames);
  // The clips whose effects still sound after this block, met in the walk below; a clip no longer met (gone,
  // muted, moved) is not looked for again.
  thread_local std::vector<model::ClipId> still;
  still.clear();
  const std::int64_t block_end = base::sat_add(start, static_cast<std::int64_t>(frames));
  for (const auto& clip : playlist->clips.get()) {
    if (clip.muted || clip.content.audio() == nullptr) continue;
    ClipFx* ringing = nullptr;
    if (!overlaps(clip, start, frames)) {
      // Only a clip that has ended can still sound, through effects that are not yet at rest.
      if (strip.clip_fx_ringing.empty() || clip.end() > start ||
          std::ranges::find(strip.clip_fx_ringing, clip.id) == strip.clip_fx_ringing.end())
        continue;
      const auto it = strip.clip_fx.find(clip.id);
      if (it == strip.clip_fx.end() || !has_clip_fx(session, clip.id)) continue;
      ringing = &it->second;
    } else if (!has_clip_fx(session, clip.id)) {
      render_clip(session.pool, clip, start, frames, strip.buffers,
                  written ? ClipWrite::Add : ClipWrite::Replace);
      written = true;
      continue;
    }
    if (!written) silence(strip.buffers, frames);
    written = true;
    const std::size_t channels = strip.buffers.size();
    bool fits = strip.clip_scratch.size() == channels;
    for (const auto& b : strip.clip_scratch) fits = fits && b.size() >= frames;
    if (!fits)
      strip.clip_scratch.assign(channels,
                                std::vector<float>(std::max(frames, strip.mono_scratch.size()), 0.0f));
    ClipFx* fx = ringing;
    if (fx != nullptr) {
      silence(strip.clip_scratch, frames);
    } else {
      render_clip(session.pool, clip, start, frames, strip.clip_scratch, ClipWrite::Replace);
      auto it = strip.clip_fx.find(clip.id);
      if (it == strip.clip_fx.end()) {
        ClipFx made;
        made.channels = channels;
        made.sample_rate = static_cast<float>(session.sample_rate);
        it = strip.clip_fx.emplace(clip.id, std::move(made)).first;
      }
      fx = &it->second;
    }
    fx->configure(session, clip.id);
    fx->apply(strip.clip_scratch, frames);
    if (clip.end() <= block_end && !fx->at_rest()) still.push_back(clip.id);
    for (std::size_t c = 0; c < channels; ++c) {
      auto& dst = strip.buffers[c];
      const auto& src = strip.clip_scratch[c];
      const std::size_t n = std::min({frames, dst.size(), src.size()});
      for (std::size_t j = 0; j < n; ++j) dst[j] += src[j];
    }
  }
  strip.clip_fx_ringing.swap(still);
  if (!written) silence(strip.buffers, frames);
}

void read_bus(const Track& track, Strip& strip, const BusMap& busses, std::size_t frames) {
  if (!track.mixer.input.is_bus()) return;
  const auto it = busses.find(track.mixer.input.bus_id());
  if (it == busses.end()) return;
  const BusBuf& bus = it->second;
  const std::size_t sc = strip.buffers.size();
  const std::size_t bc = bus.buffers.size();
  const auto strip_format =
      track.format.channels() == sc ? track.format : model::mixer::ChannelFormat::for_channels(sc);
  ChannelMatrix m{};
  if (bus.format == strip_format && bc == sc) {
    m = identity_matrix(bc);
  } else if (bc == 1 && sc == 2) {
    m[0][0] = m[0][1] = 1.0f;
  } else {
    PanSpec pan;
    pan.pans = bc == 1 ? std::array<float, 2>{0.0f, 0.0f} : std::array<float, 2>{-1.0f, 1.0f};
    m = build_matrix(bus.format, bc, strip_format, sc, pan, 0);
  }
  apply_matrix(bus.buffers, frames, strip.buffers, m, 1.0f);
}

// Whether the instrument hears `x` after `y`.
bool later(const NoteEvent& x, const NoteEvent& y) {
  return x.at != y.at ? x.at > y.at : x.kind > y.kind;
}

// The note events of a clip, in the order the instrument hears them.
std::vector<NoteEvent> note_events(const model::session::Session& session, const model::clip::Clip& clip,
                                   const model::clip::MidiContent& midi, const Rtp& rtp,
                                   const time::TickSamples& ticks) {
  using K = NoteEvent::Kind;
  std::vector<NoteEvent> events;
  const std::int64_t clip_tick = session.tempo.samples_to_ticks(clip.start, session.sample_rate);
  const std::int64_t clip_end = base::sat_add(clip.start, clip.length);
  events.reserve(2 * midi.sequence->notes.size());
  for (const auto& note : midi.sequence->notes) {
    const auto pitch =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(note.pitch + rtp.transpose, 0, 127));
    const auto vel =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(note.velocity + rtp.velocity, 1, 127));
    const std::int64_t on_tick =
        base::sat_add(clip_tick, std::max<std::int64_t>(base::sat_add(note.start, rtp.delay), 0));
    const std::int64_t len = std::max<std::int64_t>(
        base::f64_trunc_i64(static_cast<double>(note.length) * rtp.duration / 100.0), 1);
    // The clip's start tick is rounded to the nearest, so its first notes' tick may lie a little before
    // the clip: they start with the clip, where the note of a neighbour that ends there has ended.
    const std::int64_t on = std::max(ticks(on_tick), clip.start);
    if (on >= clip_end) continue;
    const std::int64_t off = std::min(ticks(base::sat_add(on_tick, len)), clip_end);
    if (off <= on) {
      events.push_back({on, pitch, vel, K::Instant});
    } else {
      events.push_back({on, pitch, vel, K::On});
      events.push_back({off, pitch, 0, K::Off});
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const NoteEvent& x, const NoteEvent& y) { return later(y, x); });
  return events;
}

std::array<double, 4> properties_of(const Rtp& rtp) {
  return {static_cast<double>(rtp.velocity), static_cast<double>(rtp.transpose), rtp.duration,
          static_cast<double>(rtp.delay)};
}

// The clip's events, worked out again only when the clip, its notes or the track's properties changed.
const std::vector<NoteEvent>& clip_events(const model::session::Session& session,
                                          const model::clip::Clip& clip, const model::clip::MidiContent& midi,
                                          const Rtp& rtp, NoteTimes& times) {
  const auto props = properties_of(rtp);
  auto it = times.clips.find(clip.id);
  if (it != times.clips.end() && it->second.sequence.same(midi.sequence) && it->second.start == clip.start &&
      it->second.length == clip.length && it->second.properties == props)
    return it->second.events;
  ClipNotes made{midi.sequence, clip.start, clip.length, props,
                 note_events(session, clip, midi, rtp, *times.ticks)};
  if (it == times.clips.end()) return times.clips.emplace(clip.id, std::move(made)).first->second.events;
  it->second = std::move(made);
  return it->second.events;
}

// The notes every clip starts and ends in the block go to the instrument in time order; at one sample,
// ends before starts, so that no clip's note is ended by a neighbour's note of the same pitch ending there.
void schedule_notes(const model::session::Session& session, const Track& track, Strip& strip,
                    std::int64_t start, std::size_t frames) {
  const auto* playlist = track.active();
  if (playlist == nullptr) return;
  dsp::Plugin& inst = *strip.instrument->instance;
  const std::int64_t end = base::sat_add(start, static_cast<std::int64_t>(frames));
  NoteTimes& times = strip.notes;
  if (!times.ticks || times.ticks->sample_rate() != session.sample_rate ||
      !(times.ticks->map() == session.tempo)) {
    times.clips.clear();
    times.ticks.emplace(session.tempo, session.sample_rate);
  }
  std::optional<Rtp> rtp;  // read once, when a clip plays here
  auto& block = times.block;
  block.clear();
  std::size_t midi_clips = 0;
  for (const auto& clip : playlist->clips.get()) {
    const auto* midi = clip.content.midi();
    if (midi == nullptr) continue;
    ++midi_clips;
    // A clip's events lie between its first sample and its end, both included.
    if (clip.muted || clip.start >= end || base::sat_add(clip.start, clip.length) < start) continue;
    if (!rtp) rtp = read_rtp(session, track.id);
    const auto& events = clip_events(session, clip, *midi, *rtp, times);
    auto from = std::partition_point(events.begin(), events.end(),
                                     [start](const NoteEvent& e) { return e.at < start; });
    for (; from != events.end() && from->at < end; ++from) block.push_back(*from);
  }
  // Entries of clips that are gone go when they outnumber those that play.
  if (times.clips.size() > 2 * midi_clips + 16) {
    std::erase_if(times.clips, [&](const auto& entry) {
      return std::none_of(playlist->clips.get().begin(), playlist->clips.get().end(),
                          [&](const model::clip::Clip& c) { return c.id == entry.first; });
    });
  }
  // Each clip's events are in order already: an insertion sort that keeps the order of equal events merges
  // them without allocating.
  for (std::size_t i = 1; i < block.size(); ++i) {
    const NoteEvent v = block[i];
    std::size_t j = i;
    while (j > 0 && later(block[j - 1], v)) {
      block[j] = block[j - 1];
      --j;
    }
    block[j] = v;
  }
  auto& held = strip.held_notes;
  for (const auto& e : block) {
    const auto offset = static_cast<std::size_t>(e.at - start);
    if (e.kind != NoteEvent::Kind::Off) {
      inst.note_on(offset, e.pitch, e.velocity);
      if (held.size() < 128 && std::find(held.begin(), held.end(), e.pitch) == held.end())
        held.push_back(e.pitch);
    }
    if (e.kind != NoteEvent::Kind::On) {
      inst.note_off(offset, e.pitch);
      std::erase(held, e.pitch);
    }
  }
}

}  // namespace

std::vector<NoteEvent> clip_note_events(const model::session::Session& session, const Track& track,
                                        const model::clip::Clip& clip, const time::TickSamples& ticks) {
  const auto* midi = clip.content.midi();
  if (midi == nullptr) return {};
  return note_events(session, clip, *midi, read_rtp(session, track.id), ticks);
}

namespace {

void run_instrument(const model::session::Session& session, const Track& track, Strip& strip,
                    std::int64_t start, std::size_t frames) {
  if (!strip.instrument) return;
  if (track.instrument) apply_params(*strip.instrument, *track.instrument, track, kInstrumentSlot, start);
  schedule_notes(session, track, strip, start, frames);
  dsp::Plugin& inst = *strip.instrument->instance;
  if (strip.buffers.size() >= 2) {
    const detail::SpanSet spans(strip.buffers);
    inst.process(spans.view(), frames);
  } else if (strip.buffers.size() == 1) {
    auto& ch0 = strip.buffers[0];
    auto& scratch = strip.mono_scratch;
    // The second channel starts silent, like the strip's own channel.
    std::fill_n(scratch.begin(), std::min(frames, scratch.size()), 0.0f);
    const std::array<std::span<float>, 2> spans{std::span<float>(ch0), std::span<float>(scratch)};
    inst.process(spans, frames);
    const std::size_t n = std::min({frames, ch0.size(), scratch.size()});
    for (std::size_t j = 0; j < n; ++j) ch0[j] = (ch0[j] + scratch[j]) * 0.5f;
  }
}

void run_inserts(const model::session::Session& session, const Track& track, Strip& strip, std::int64_t start,
                 std::size_t frames, std::uint64_t late) {
  std::uint64_t latency = 0;
  float gr = 0.0f;
  const auto& inserts = track.mixer.inserts;
  for (std::size_t i = 0; i < std::min(inserts.size(), strip.slots.size()); ++i) {
    const auto& ins = inserts[i];
    auto& slot = strip.slots[i];
    if (!ins || !slot || !ins->active || ins->bypass) continue;
    run_insert(session, *slot, *ins, track, i, strip.buffers, strip.trail, start, frames,
               base::sat_add_u(late, latency));
    latency = base::sat_add_u(latency, slot->instance->latency());
    if (gr == 0.0f) gr = slot->instance->gain_reduction_db();
  }
  strip.latency = latency;
  strip.gain_reduction_db = gr;
}

bool feeds_bus(const Track& t, model::BusId bus) {
  if (t.mixer.output.is_bus() && t.mixer.output.bus_id() == bus) return true;
  return std::any_of(t.mixer.sends.begin(), t.mixer.sends.end(),
                     [&](const auto& s) { return s && s->target.is_bus() && s->target.bus_id() == bus; });
}

bool solo_muted(const model::session::Session& session, const Track& track, bool any_solo) {
  if (!any_solo || track.mixer.solo || track.mixer.solo_safe) return false;
  if (track.mixer.input.is_bus()) {
    const model::BusId bus = track.mixer.input.bus_id();
    for (const auto& tc : session.tracks) {
      const Track& t = tc.get();
      if (t.mixer.solo && !t.inactive && feeds_bus(t, bus)) return false;
    }
  }
  return true;
}

}  // namespace

void BlockTrail::note(std::int64_t start, std::size_t frames) {
  if (start != end) starts.clear();
  starts.push_back(start);
  end = base::sat_add(start, static_cast<std::int64_t>(frames));
  // Only the last start at or before the earliest place a later block may ask about is needed, and those
  // after it.
  const std::int64_t oldest = base::sat_sub(start, late_samples(reach));
  std::size_t drop = 0;
  while (drop + 1 < starts.size() && starts[drop + 1] <= oldest) ++drop;
  if (drop > 0) starts.erase(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::int64_t BlockTrail::read_at(std::int64_t at, std::uint64_t late) {
  reach = std::max(reach, std::min<std::uint64_t>(late, kMaxDelay));
  if (starts.empty()) return at;
  const auto after = std::upper_bound(starts.begin(), starts.end(), at);
  return after == starts.begin() ? starts.front() : *std::prev(after);
}

std::optional<std::int64_t> BlockTrail::next_after(std::int64_t at, std::int64_t until) const {
  const auto after = std::upper_bound(starts.begin(), starts.end(), at);
  if (after == starts.end() || *after >= until) return std::nullopt;
  return *after;
}

std::int64_t late_samples(std::uint64_t late) noexcept {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(late, std::numeric_limits<std::int64_t>::max()));
}

namespace {

// The plug-in over frames [from, to) of the buffers.
void process_piece(PluginSlot& slot, const detail::SpanSet& spans, std::size_t from, std::size_t to) {
  if (from == 0) {
    slot.instance->process(spans.view(), to);
    return;
  }
  detail::SpanSet piece = spans;
  for (std::size_t c = 0; c < piece.count; ++c)
    piece.spans[c] = piece.spans[c].subspan(std::min(from, piece.spans[c].size()));
  slot.instance->process(piece.view(), to - from);
}

}  // namespace

void run_insert(const model::session::Session& session, PluginSlot& slot, const model::mixer::Insert& insert,
                const Track& track, std::size_t index, Channels& buffers, BlockTrail& trail,
                std::int64_t start, std::size_t frames, std::uint64_t late) {
  const detail::SpanSet spans(buffers);
  if (late == 0) {
    apply_params(slot, insert, track, index, start);
    slot.instance->process(spans.view(), frames);
    return;
  }
  // The block holds the audio of [heard, until) on the timeline: each stretch of it that lay in another
  // block there plays that block's parameters, the plug-in's call cut where they change. A plug-in that
  // follows the song is told where its audio lies, each piece from its own first sample, not the block's
  // place: a tempo-synced effect behind a look-ahead would otherwise run that far ahead of its audio.
  const std::int64_t heard = base::sat_sub(start, late_samples(late));
  const std::int64_t until = base::sat_add(heard, static_cast<std::int64_t>(frames));
  apply_params(slot, insert, track, index, trail.read_at(heard, late));
  std::size_t from = 0;
  auto piece = [&](std::size_t to) {
    slot.instance->set_transport(
        transport_at(session, base::sat_add(heard, static_cast<std::int64_t>(from))));
    process_piece(slot, spans, from, to);
  };
  for (auto at = trail.next_after(heard, until); at; at = trail.next_after(*at, until)) {
    if (!params_change(slot, insert, track, index, *at)) continue;
    const auto cut = static_cast<std::size_t>(*at - heard);
    piece(cut);
    apply_params(slot, insert, track, index, *at);
    from = cut;
  }
  piece(frames);
}

bool mute_lane_at(const Track& track, std::int64_t start) {
  if (track.mixer.automation_mode == AutomationMode::Off) return false;
  const auto* lane = detail::lane_of(track, Kind::Mute, 0);
  if (lane == nullptr || lane->points.empty()) return false;
  const auto& pts = lane->points;
  const auto after = std::upper_bound(pts.begin(), pts.end(), start,
                                      [](std::int64_t p, const auto& pt) { return p < pt.at; });
  const float v = after == pts.begin() ? pts.front().value : std::prev(after)->value;
  return v >= 0.5f;
}

namespace {

// Volume level of a track at two positions: its Volume lane unless its automation is Off or Write.
std::pair<float, float> volume_levels(const Track& t, std::int64_t p0, std::int64_t p1) {
  const auto mode = t.mixer.automation_mode;
  const auto* lane = detail::lane_of(t, Kind::Volume, 0);
  if (mode == AutomationMode::Off || mode == AutomationMode::Write || lane == nullptr || lane->points.empty())
    return {t.mixer.volume_db, t.mixer.volume_db};
  return {lane->value_at(p0, t.mixer.volume_db), lane->value_at(p1, t.mixer.volume_db)};
}

const Track* vca_of(const model::session::Session& session, const Track& track) {
  if (!track.mixer.vca) return nullptr;
  for (const auto& tc : session.tracks) {
    if (tc->id == *track.mixer.vca && tc->kind == TrackKind::Vca) return &tc.get();
  }
  return nullptr;
}

bool has_pre_fader_send(const Track& track) {
  return std::any_of(track.mixer.sends.begin(), track.mixer.sends.end(),
                     [](const auto& s) { return s && s->pre_fader; });
}

}  // namespace

StripLevels strip_levels(const model::session::Session& session, const Track& track, std::int64_t start,
                         std::size_t frames, bool any_solo) {
  StripLevels out;
  out.trim = detail::db_gain(track.mixer.trim_db);
  if (track.mixer.phase_invert) out.trim = -out.trim;
  out.trimmed = std::fabs(out.trim - 1.0f) > 1.1920929e-7f;

  bool held = track.mixer.mute || solo_muted(session, track, any_solo);
  // The fader level at the first and the last sample.
  const std::int64_t last = base::sat_add(start, static_cast<std::int64_t>(frames) - 1);
  auto [d0, d1] = volume_levels(track, start, last);
  if (const auto* trim_lane = track.lane(AutoParam::plugin(255, "trim"));
      trim_lane != nullptr && !trim_lane->points.empty()) {
    d0 += trim_lane->value_at(start, 0.0f);
    d1 += trim_lane->value_at(last, 0.0f);
  }
  if (const Track* vca = vca_of(session, track)) {
    const auto [v0, v1] = volume_levels(*vca, start, last);
    d0 += v0;
    d1 += v1;
    held = held || vca->mixer.mute;
  }
  const bool muted = held || mute_lane_at(track, start);
  out.mute_held = held;
  out.muted = muted;
  d0 = std::min(d0, 12.0f);
  d1 = std::min(d1, 12.0f);
  if (muted) d0 = d1 = -144.0f;
  out.g0 = detail::db_gain(d0);
  out.g1 = detail::db_gain(d1);
  return out;
}

void apply_trim(Channels& bufs, const StripLevels& levels, std::size_t from, std::size_t to) noexcept {
  if (!levels.trimmed) return;
  for (auto& b : bufs) {
    float* p = b.data();
    for (std::size_t j = from, e = std::min(to, b.size()); j < e; ++j) p[j] *= levels.trim;
  }
}

void apply_fader(Channels& bufs, std::size_t frames, const StripLevels& levels, std::size_t from,
                 std::size_t to) noexcept {
  const float g0 = levels.g0, g1 = levels.g1;
  to = std::min(to, frames);
  if (frames == 1) {
    for (auto& b : bufs)
      if (!b.empty() && from == 0 && to == 1) b[0] *= g0;
  } else if (frames > 1 && g0 == g1) {
    // A level that holds over the block: each sample's ramp value g0 + t * 0 is g0 itself, and at unity
    // (the usual fader) the product is the sample.
    if (g0 != 1.0f) {
      for (auto& b : bufs) {
        float* p = b.data();
        for (std::size_t j = from, e = std::min(to, b.size()); j < e; ++j) p[j] *= g0;
      }
    }
  } else if (frames > 1) {
    // Each sample's ramp value comes from its place in the whole block, whichever piece is scaled.
    const float span = static_cast<float>(frames - 1);
    for (auto& b : bufs) {
      for (std::size_t j = from; j < std::min(to, b.size()); ++j)
        b[j] *= g0 + (static_cast<float>(j) / span) * (g1 - g0);
    }
  }
}

void fader_gains(float* gains, std::size_t frames, const StripLevels& levels) noexcept {
  const float g0 = levels.g0, g1 = levels.g1;
  if (frames == 1 || g0 == g1) {
    std::fill_n(gains, frames, g0);
    return;
  }
  const float span = static_cast<float>(frames - 1);
  for (std::size_t j = 0; j < frames; ++j) gains[j] = g0 + (static_cast<float>(j) / span) * (g1 - g0);
}

namespace {

// The fader over a block whose audio is `late` samples behind the block's positions: each sample is scaled
// by the gain the block of its own place gave it, which the delay holds until the sample comes out. A
// delay made anew starts full of the block's first gain.
void apply_fader_late(Strip& strip, std::size_t frames, const StripLevels& levels, std::uint64_t late) {
  auto& gains = strip.fader_gains;
  if (gains.size() != 1) gains.resize(1);
  if (gains[0].size() < frames) gains[0].resize(std::max(frames, strip.mono_scratch.size()));
  float* g = gains[0].data();
  fader_gains(g, frames, levels);
  auto& delay = strip.fader_delay;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(late, kMaxDelay));
  if (delay.len != length || delay.buffers.size() != 1) {
    delay.set(length, 1);
    std::fill(delay.buffers[0].begin(), delay.buffers[0].end(), g[0]);
  }
  delay.run(gains, frames);
  for (auto& b : strip.buffers) {
    float* p = b.data();
    for (std::size_t j = 0, e = std::min(frames, b.size()); j < e; ++j) p[j] *= g[j];
  }
}

}  // namespace

void process_strip(const model::session::Session& session, const Track& track, Strip& strip,
                   const BusMap& busses, std::int64_t start, std::size_t frames, bool any_solo,
                   std::uint64_t late) {
  strip.trail.note(start, frames);
  // 1. Silence; an audio track's clips write their block whole instead.
  if (track.kind != TrackKind::Audio) silence(strip.buffers, frames);

  // 2. Source.
  switch (track.kind) {
    case TrackKind::Audio:
      render_audio_clips(session, track, strip, start, frames);
      break;
    case TrackKind::Aux:
    case TrackKind::Folder:
      read_bus(track, strip, busses, frames);
      break;
    case TrackKind::Midi:
    case TrackKind::Instrument:
      run_instrument(session, track, strip, start, frames);
      break;
    default:
      break;
  }

  // 3. Trim and phase.
  const StripLevels levels = strip_levels(session, track, start, frames, any_solo);
  apply_trim(strip.buffers, levels, 0, frames);

  // 4. Inserts.
  run_inserts(session, track, strip, start, frames, late);

  // 5. Pre-fader copy for pre-fader sends.
  if (has_pre_fader_send(track)) {
    strip.pre_fader.resize(strip.buffers.size());
    for (std::size_t c = 0; c < strip.buffers.size(); ++c) {
      const auto& src = strip.buffers[c];
      if (src.size() < frames) {
        strip.pre_fader[c].clear();
      } else {
        strip.pre_fader[c].assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(frames));
      }
    }
  }

  // 6. Fader with a ramp across the block (silence when muted), at the places of the audio it meets.
  strip.muted = levels.muted;
  strip.mute_held = levels.mute_held;
  if (const std::uint64_t behind = base::sat_add_u(late, strip.latency); behind > 0) {
    apply_fader_late(strip, frames, levels, behind);
  } else {
    if (strip.fader_delay.len != 0) strip.fader_delay.set(0, 1);
    apply_fader(strip.buffers, frames, levels, 0, frames);
  }
}

}  // namespace halvorin::mix
