#pragma once
// Edit sequences for the `commands` target: edits whose purpose is not to change the sound (a cut, a cut
// healed, a copy pasted back where it came from, a Shuffle cut pasted back, a move and its way back), at
// fuzzed places on the demo session's audio tracks, whose clips the input first gives material the demo
// lacks: a stretch, a gain envelope, one-sample gain steps, a gain clip effect, fades. The mix around the
// edit must sound the same after: exactly for a move, within float rounding of a new envelope value for
// the cuts.

#include <halvorin/engine/engine.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "../support.hpp"

namespace halvorin::fuzz {

namespace edits_detail {

// What float rounding of a newly made envelope value may change: -120 dBFS, or -100 dB below the window's
// peak where that is more. A cut stores one new level, rounded, at its new start; until the next point the
// clip plays a gain at most one rounding off, and the effects after it carry that on in proportion to the
// level (a reverb sums many such samples, a maximizer raises them all). Nothing an edit loses, shifts or
// doubles stays under it.
constexpr float kRounding = 1e-6f;
constexpr float kRoundingBelowPeak = 1e-5f;
constexpr std::int64_t kWindow = 8192;

enum Material : unsigned {
  kStretch = 1,
  kEnvelope = 2,
  kSteps = 4,
  kClipFx = 8,
  kFades = 16,
  kAutomation = 32  // the demo's own volume automation stays on the track
};

struct Bytes {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  std::uint32_t next(std::uint32_t bytes) {
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < bytes; ++k) v = (v << 8) | (at < data.size() ? data[at++] : 0u);
    return v;
  }
};

inline mix::Channels window(const engine::Engine& e, std::int64_t from) {
  return mix::render_range(e.session(), from, from + kWindow, 512);
}

// A refused step ends the sequence unchecked: what follows it would run on something else.
inline bool step(engine::Engine& e, std::string_view id, const json::Value& params) {
  auto r = e.execute(id, params);
  if (!r)
    expect(r.error().kind() != engine::EngineError::Kind::Internal, "a command faulted", r.error().text());
  return r.has_value();
}

// Gives the track's audio clips the material the bytes ask for.
// Returns the material given.
inline unsigned add_material(engine::Engine& e, model::TrackId track, Bytes& in) {
  const unsigned wanted = in.next(1);
  auto& s = e.session_mut();
  auto* t = s.track_mut(track);
  if (t == nullptr || t->active_mut() == nullptr) return 0;
  if (!(wanted & kAutomation)) t->automation.clear();
  for (auto& c : t->active_mut()->clips.mut()) {
    if (c.content.audio() == nullptr) continue;
    const auto db = [&] { return static_cast<float>(in.next(1)) / 255.0f * 30.0f - 24.0f; };
    const auto offset = [&] { return static_cast<std::int64_t>(in.next(3)) % c.length; };
    if (wanted & kStretch) c.stretch = 0.5 + static_cast<double>(in.next(1)) / 255.0 * 1.5;
    if (wanted & kEnvelope)
      for (auto n = in.next(1) % 8; n > 0; --n) c.gain_env.emplace_back(offset(), db());
    if (wanted & kSteps)
      for (auto n = in.next(1) % 4; n > 0; --n) {
        const auto p = offset();
        c.gain_env.emplace_back(p, db());
        c.gain_env.emplace_back(p + 1, db());
      }
    std::stable_sort(c.gain_env.begin(), c.gain_env.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    c.gain_env.erase(std::unique(c.gain_env.begin(), c.gain_env.end(),
                                 [](const auto& x, const auto& y) { return x.first == y.first; }),
                     c.gain_env.end());
    if (wanted & kClipFx)
      s.edit.values[fmt::format("clip_fx.{}.gain", c.id.get())] = static_cast<double>(db()) * 0.5 + 6.0;
    if (wanted & kFades) {
      c.fade_in = {offset() / 2, static_cast<model::clip::FadeShape>(in.next(1) % 5)};
      c.fade_out = {offset() / 2, static_cast<model::clip::FadeShape>(in.next(1) % 5)};
    }
  }
  return wanted;
}

// The most a window starting at `from` changes when every envelope point of the track's clips at one of
// the positions `at` is one float step higher; the session is left as it was.
inline float rounding_reach(engine::Engine& e, model::TrackId track, std::initializer_list<std::int64_t> at,
                            std::int64_t from, const mix::Channels& as_is) {
  auto* t = e.session_mut().track_mut(track);
  if (t == nullptr || t->active_mut() == nullptr) return 0.0f;
  auto& clips = t->active_mut()->clips.mut();
  const auto kept = clips;
  bool nudged = false;
  for (auto& c : clips)
    for (auto& [offset, db] : c.gain_env)
      for (const std::int64_t p : at)
        if (c.start + offset == p) {
          db = std::nextafter(db, std::numeric_limits<float>::infinity());
          nudged = true;
        }
  float reach = 0.0f;
  if (nudged) {
    const auto moved = window(e, from);
    for (std::size_t c = 0; c < std::min(moved.size(), as_is.size()); ++c)
      for (std::size_t i = 0; i < std::min(moved[c].size(), as_is[c].size()); ++i)
        reach = std::max(reach, std::fabs(moved[c][i] - as_is[c][i]));
  }
  e.session_mut().track_mut(track)->active_mut()->clips.mut() = kept;
  return reach;
}

}  // namespace edits_detail

// Runs one sequence chosen by the bytes; a changed sound is a finding naming the sequence.
inline void check_edit_sequence(std::span<const std::uint8_t> data, engine::Engine& e) {
  using namespace edits_detail;
  using json::Value;
  Bytes in{data};
  std::vector<std::uint64_t> audio;
  std::int64_t extent = 1;
  for (const auto& t : e.session().tracks) {
    if (t->kind != model::track::TrackKind::Audio || t->clips().empty()) continue;
    audio.push_back(t->id.value);
    extent = std::max(extent, t->clips().back().end());
  }
  if (audio.empty()) return;
  const auto kind = in.next(1) % 5;
  const Value tracks = Value::array({audio[in.next(1) % audio.size()]});
  const std::int64_t a = static_cast<std::int64_t>(in.next(3)) % extent;
  const std::int64_t b = std::min<std::int64_t>(a + 1 + static_cast<std::int64_t>(in.next(2)), extent + 1);
  const std::int64_t from = std::max<std::int64_t>(a - kWindow / 2, 0);
  const unsigned material = add_material(e, model::TrackId{tracks[0].get<std::uint64_t>()}, in);
  const auto before = window(e, from);
  float peak = 0.0f;
  for (const auto& channel : before)
    for (const float x : channel) peak = std::max(peak, std::fabs(x));
  float allowed = std::max(kRounding, kRoundingBelowPeak * peak);

  std::string what;
  bool done = false;
  switch (kind) {
    case 0:
      what = fmt::format("separate at {}", a);
      done = step(e, "edit.separate", Value{{"tracks", tracks}, {"at", a}});
      break;
    case 1:
      what = fmt::format("separate at {} then heal", a);
      done = step(e, "edit.separate", Value{{"tracks", tracks}, {"at", a}}) &&
             step(e, "edit.heal", Value{{"tracks", tracks}, {"start", a}, {"end", a}});
      break;
    case 2:
      what = fmt::format("copy {}..{} and paste at {}", a, b, a);
      done = step(e, "edit.copy", Value{{"tracks", tracks}, {"start", a}, {"end", b}}) &&
             step(e, "edit.paste", Value{{"tracks", tracks}, {"at", a}});
      break;
    case 3:
      what = fmt::format("shuffle cut {}..{} and paste back", a, b);
      done = step(e, "edit.mode", Value{{"mode", "shuffle"}}) &&
             step(e, "edit.cut", Value{{"tracks", tracks}, {"start", a}, {"end", b}}) &&
             step(e, "edit.paste", Value{{"tracks", tracks}, {"at", a}});
      break;
    default: {
      const std::int64_t d = 1 + static_cast<std::int64_t>(in.next(2));
      allowed = 0.0f;
      what = fmt::format("move the clips of track {} by {} and back", tracks[0].dump(), d);
      Value clips = Value::array();
      for (const auto& c : e.session().track(model::TrackId{tracks[0].get<std::uint64_t>()})->clips())
        clips.push_back(c.id.value);
      done = step(e, "edit.move_clips", Value{{"clips", clips}, {"by", d}}) &&
             step(e, "edit.move_clips", Value{{"clips", clips}, {"by", -d}});
      break;
    }
  }
  if (!done) return;
  const auto after = window(e, from);
  // A cut's new level is a few float roundings off the line it lies on (interpolated in float, then stored),
  // and what the effects after the track make of that (a reverb's long tail sums it over and over) is
  // measured: the same window with every point at a cut one float step higher, four times over.
  if (kind < 4)
    allowed = std::max(allowed, 4.0f * rounding_reach(e, model::TrackId{tracks[0].get<std::uint64_t>()},
                                                      {a, b}, from, after));
  expect(before.size() == after.size(), "an edit changed the channel count", what);
  for (std::size_t c = 0; c < before.size(); ++c)
    for (std::size_t i = 0; i < std::min(before[c].size(), after[c].size()); ++i)
      if (!(std::fabs(before[c][i] - after[c][i]) <= allowed))
        finding("an edit changed the sound",
                fmt::format("{} (material {:#x}): channel {} sample {} went from {} to {}", what, material, c,
                            from + static_cast<std::int64_t>(i), before[c][i], after[c][i]));
}

}  // namespace halvorin::fuzz
