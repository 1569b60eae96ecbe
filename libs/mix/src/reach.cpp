// What a render of one bus or one track's stem can hear, and the session cut down to it. A track that
// cannot reach the result is left out, so that its media are not read and its strip not processed; what
// remains renders the samples the whole session gives, bit for bit.

#include <halvorin/mix/reach.hpp>
#include <halvorin/mix/render.hpp>

#include "gain.hpp"

#include <algorithm>
#include <vector>

namespace halvorin::mix {

namespace {

using model::automation::AutoParam;
using model::mixer::Route;
using model::track::Track;
using model::track::TrackKind;

bool is_source_kind(TrackKind k) noexcept {
  return k == TrackKind::Audio || k == TrackKind::Midi || k == TrackKind::Instrument || k == TrackKind::Video;
}

bool is_bus_kind(TrackKind k) noexcept {
  return k == TrackKind::Aux || k == TrackKind::Folder;
}

// Whether a plug-in of the track runs, which may delay it, and with it the compensation of every other path.
bool plays_inserts(const Track& t) {
  return std::ranges::any_of(t.mixer.inserts,
                             [](const auto& ins) { return ins && ins->active && !ins->bypass; });
}

// Leaves an unheard track out. Where a plug-in of its may delay the mix, or its solo keeps others silent,
// it stays, playing nothing: the compensation and the solos then stay those of the whole session.
void leave_out(base::Cow<Track>& tc) {
  const Track& t = tc.get();
  if (t.inactive) return;
  if (!plays_inserts(t) && !t.mixer.solo) {
    tc.mut().inactive = true;
    return;
  }
  Track& silent = tc.mut();
  for (auto& playlist : silent.playlists)
    if (!playlist.clips.get().empty()) playlist.clips = std::vector<model::clip::Clip>{};
  silent.instrument.reset();
}

}  // namespace

model::session::Session feeding_bus(const model::session::Session& session, model::BusId bus) {
  // The busses whose audio can reach the bus: itself, and the inputs of the tracks routed into one of them.
  // A track of any kind counts, for a track's input decides whether a solo silences it.
  std::vector<model::BusId> reach{bus};
  auto reaches = [&](const Route& r) {
    return r.is_bus() && std::ranges::find(reach, r.bus_id()) != reach.end();
  };
  auto feeds = [&](const Track& t) {
    return reaches(t.mixer.output) ||
           std::ranges::any_of(t.mixer.sends, [&](const auto& s) { return s && reaches(s->target); });
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& tc : session.tracks) {
      const Track& t = tc.get();
      if (t.mixer.input.is_bus() && !reaches(t.mixer.input) && feeds(t)) {
        reach.push_back(t.mixer.input.bus_id());
        grew = true;
      }
    }
  }
  model::session::Session out = session;
  for (auto& tc : out.tracks) {
    const Track& t = tc.get();
    if (t.inactive || !(is_source_kind(t.kind) || is_bus_kind(t.kind))) continue;
    if (!feeds(t)) {
      leave_out(tc);
      if (tc->inactive) continue;
    }
    // Routes that lead elsewhere (the main mix, other busses) are not followed: nothing comes back from
    // them into the bus.
    const bool main_elsewhere = !t.mixer.output.is_none() && !reaches(t.mixer.output);
    const bool sends_elsewhere =
        std::ranges::any_of(t.mixer.sends, [&](const auto& s) { return s && !reaches(s->target); });
    if (!main_elsewhere && !sends_elsewhere) continue;
    auto& mixer = tc.mut().mixer;
    if (main_elsewhere) mixer.output = Route::none();
    for (auto& s : mixer.sends)
      if (s && !reaches(s->target)) s.reset();
  }
  return out;
}

model::session::Session stem_session(const model::session::Session& session, model::TrackId track) {
  model::session::Session out = session;
  for (auto& tc : out.tracks) {
    const bool solo = tc->id == track;
    if (tc->mixer.solo != solo) tc.mut().mixer.solo = solo;
  }
  // Whether the stem's track feeds a bus, which keeps a track listening to that bus out of the solo's
  // silence.
  const Track* stem = out.track(track);
  auto stem_feeds = [&](const Route& input) {
    if (stem == nullptr || stem->inactive || !input.is_bus()) return false;
    if (stem->mixer.output == input) return true;
    return std::ranges::any_of(stem->mixer.sends, [&](const auto& s) { return s && s->target == input; });
  };
  if (stem == nullptr || stem->inactive) return out;
  // Every other source track the solo silences adds nothing to the mix, and sends nothing anywhere.
  for (auto& tc : out.tracks) {
    const Track& t = tc.get();
    if (t.id == track || !is_source_kind(t.kind) || t.mixer.solo_safe || stem_feeds(t.mixer.input)) continue;
    leave_out(tc);
  }
  return out;
}

namespace {

// `bus_as_main_mix` of a session `feeding_bus` gave.
std::optional<model::session::Session> bus_as_main(const model::session::Session& fed, model::BusId bus) {
  const auto* target = fed.bus(bus);
  if (target == nullptr || target->format.channels() < 2 || target->format.channels() > kMaxChannels)
    return std::nullopt;
  model::session::Session out = fed;
  model::mixer::OutputPath path;
  path.name = "Out";
  path.first_channel = 0;
  path.format = target->format;
  out.outputs = {path};
  if (out.main_format() != target->format) return std::nullopt;
  const Route into = Route::bus(bus);
  for (auto& tc : out.tracks) {
    const Track& t = tc.get();
    if (t.inactive) continue;
    if (t.kind == TrackKind::Master) {
      if (t.mixer.solo) return std::nullopt;
      tc.mut().inactive = true;  // its fader and plug-ins are the main mix's, never the bus's
      continue;
    }
    if (t.kind == TrackKind::Vca) continue;
    // Nothing may delay the mix, nor listen to a bus (a solo would be heard differently without the route).
    if (!is_source_kind(t.kind) || plays_inserts(t) || t.mixer.input.is_bus()) return std::nullopt;
    std::optional<std::size_t> send;
    for (std::size_t i = 0; i < t.mixer.sends.size(); ++i) {
      if (!t.mixer.sends[i]) continue;
      if (send || !t.mixer.output.is_none()) return std::nullopt;
      send = i;
    }
    if (!send) {
      if (!t.mixer.output.is_none() && t.mixer.output != into) return std::nullopt;
      // A track left playing nothing for its solo plays it into the main mix, which then sums every track
      // straight from its sources; one with no route at all goes.
      if (t.mixer.output == into || t.mixer.solo) {
        tc.mut().mixer.output = Route::main();
      } else if (t.mixer.output.is_none()) {
        tc.mut().inactive = true;
      }
      continue;
    }
    // A send adds its source times its gain times its matrix; at a gain of exactly one that is the main
    // output's sum, with the send's panning in place of the track's.
    const auto& s = *t.mixer.sends[*send];
    const bool level_drawn = t.mixer.automation_mode != model::automation::AutomationMode::Off &&
                             detail::lane_of(t, AutoParam::Kind::SendLevel, *send) != nullptr;
    if (s.target != into || s.mute || s.pre_fader || level_drawn || detail::db_gain(s.level_db) != 1.0f)
      return std::nullopt;
    std::optional<model::mixer::SurroundPan> surround = s.surround;
    if (!surround && s.follow_main_pan) surround = t.mixer.surround;
    Track& main = tc.mut();
    main.mixer.sends[*send].reset();
    main.mixer.output = Route::main();
    main.mixer.pan =
        main.format.channels() == 1 ? std::vector<float>{s.pan} : std::vector<float>{-1.0f, 1.0f};
    main.mixer.surround = surround;
    std::erase_if(main.automation,
                  [](const auto& lane) { return lane.param.kind() == AutoParam::Kind::Pan; });
  }
  return out;
}

}  // namespace

std::optional<model::session::Session> bus_as_main_mix(const model::session::Session& session,
                                                       model::BusId bus) {
  return bus_as_main(feeding_bus(session, bus), bus);
}

}  // namespace halvorin::mix
