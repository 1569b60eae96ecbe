// The `audio_midi` command table: the pitch of the selected audio on one audio track, followed and
// turned into notes on the clipboard. The session itself is left alone.

#include "cmd/modules.hpp"
#include "io/media_data.hpp"

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/audio_to_midi.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/model/session.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace halvorin::engine::cmd::audio_midi {

using json::Value;

namespace {

constexpr std::string_view kId = "edit.copy_audio_as_midi";

std::vector<float> mono_mix(const std::vector<std::vector<float>>& channels) {
  if (channels.empty()) return {};
  std::vector<float> out(channels.front().size(), 0.0f);
  for (const auto& ch : channels)
    for (std::size_t i = 0; i < out.size() && i < ch.size(); ++i) out[i] += ch[i];
  const auto n = static_cast<float>(channels.size());
  for (auto& v : out) v /= n;
  return out;
}

// No note is taken from inside a clip whose medium is not loaded: its audio is unknown, not silent.
class UnheardSpans {
 public:
  UnheardSpans(const model::session::Session& s, model::TrackId track)
      : spans_(io::unheard_spans(s, track)) {}

  // The part of [from, to) heard before the first unheard span it meets: none when it starts inside one.
  std::optional<std::pair<std::int64_t, std::int64_t>> heard(std::int64_t from, std::int64_t to) const {
    const auto after =
        std::ranges::upper_bound(spans_, from, {}, &std::pair<std::int64_t, std::int64_t>::first);
    if (after != spans_.begin() && from < std::prev(after)->second) return std::nullopt;
    if (after != spans_.end()) to = std::min(to, after->first);
    return std::pair{from, to};
  }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> spans_;
};

}  // namespace

CmdResult audio_as_midi(Engine& engine, const Value& params) {
  auto tracks = tracks_required(engine, kId, params);
  if (!tracks) return std::unexpected(tracks.error());
  if (tracks->empty()) return std::unexpected(bad(kId, "no track"));
  const auto track = tracks->front();
  auto range = range_param(engine, kId, params);
  if (!range) return std::unexpected(range.error());
  if (range->end <= range->start) return std::unexpected(bad(kId, "select some audio first"));
  const auto& s = engine.session();
  const auto* t = s.track(track);
  if (!t || t->kind != model::track::TrackKind::Audio)
    return std::unexpected(bad(kId, "select audio on an audio track"));

  const auto [lo, hi] = io::bounded_to_track(s, track, range->start, range->end);
  // A range longer than one render holds would be cut short, its end heard as silence, after a huge
  // allocation: it is refused first, as every render of a track's clips refuses it.
  if (auto ok = io::check_clip_render(s, track, fmt::format("track `{}`", t->name), hi - lo); !ok)
    return std::unexpected(ok.error());
  const auto rate = s.sample_rate;
  // A read that failed would play as silence and hide the notes there; a file removed or replaced since
  // the open is told by a look at its name. Either fails the command before the clipboard changes.
  const model::source::ReadWatch reads(s.pool);
  auto channels = halvorin::mix::render_clips(s, track, lo, hi);
  if (auto failure = reads.failure()) return std::unexpected(EngineError::io(std::move(*failure)));
  const auto found = dsp::pitch_detect::audio_to_notes(mono_mix(channels), static_cast<float>(rate));

  const UnheardSpans unheard(s, track);
  halvorin::midi::Sequence sequence;
  const auto t0 = s.tempo.samples_to_ticks(lo, rate);
  const auto at = [&](std::uint64_t offset) {
    return base::sat_add(lo, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
  };
  const auto ticks = [&](std::int64_t pos) {
    return base::f64_to_i64(s.tempo.samples_to_ticks_f(pos, rate));
  };
  for (const auto& d : found) {
    const auto heard = unheard.heard(at(d.start), at(d.end));
    if (!heard) continue;
    const auto a = ticks(heard->first);
    const auto b = ticks(heard->second);
    halvorin::midi::Note note;
    note.start = std::max<std::int64_t>(base::sat_sub(a, t0), 0);
    note.length = std::max<std::int64_t>(base::sat_sub(b, a), 1);
    note.pitch = d.note;
    note.velocity = d.velocity;
    note.release_velocity = 64;
    note.channel = 0;
    sequence.notes.push_back(note);
  }
  sequence.sort();
  const auto notes = sequence.notes.size();
  const auto length = base::sat_sub(hi, lo);

  auto& clipboard = engine.clipboard();
  clipboard = Clipboard{};
  clipboard.clips = {
      {model::clip::Clip::midi(model::ClipId{0}, "Audio as MIDI", 0, length, std::move(sequence))}};
  clipboard.automation = {{}};
  clipboard.length = length;
  Value out{{"length", length}, {"notes", notes}};
  io::PlayedMedia played;
  played.add_track(*t, lo, hi);
  played.name_offline(out, engine, s);
  return out;
}

std::vector<CommandSpec> specs() {
  return {CommandSpec{.shortcut = std::nullopt,
                      .id = kId,
                      .label = "Audio as MIDI",
                      .menu = {"Edit", "Copy Special"},
                      .params = "{track?, start?, end?} — monophonic pitch tracking of the selected audio",
                      .enabled = has_range,
                      .run = audio_as_midi,
                      .journaled = true,
                      .undoable = false,
                      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::audio_midi
