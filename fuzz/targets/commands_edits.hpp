#pragma once
// Edit sequences for the `commands` target: edits whose purpose is not to change the sound (a cut, a cut
// healed, a copy pasted back where it came from, a Shuffle cut pasted back, a move and its way back), at
// fuzzed places on the demo session's audio tracks. The mix around the edit must sound the same after.

#include <halvorin/engine/engine.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../support.hpp"

namespace halvorin::fuzz {

namespace edits_detail {

// The renderer steps clip gain every 32 samples and a cut moves where the steps fall; nothing an edit
// loses or shifts stays under this.
constexpr float kTolerance = 0.01f;
constexpr std::int64_t kWindow = 8192;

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
  const auto before = window(e, from);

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
  expect(before.size() == after.size(), "an edit changed the channel count", what);
  for (std::size_t c = 0; c < before.size(); ++c)
    for (std::size_t i = 0; i < std::min(before[c].size(), after[c].size()); ++i)
      if (!(std::fabs(before[c][i] - after[c][i]) <= kTolerance))
        finding("an edit changed the sound",
                fmt::format("{}: channel {} sample {} went from {} to {}", what, c,
                            from + static_cast<std::int64_t>(i), before[c][i], after[c][i]));
}

}  // namespace halvorin::fuzz
