// Renders that print a clip's effects into new audio (consolidate, the effects render) give, bit for bit,
// what the bounce played there: on white noise through an equaliser that rings on after its clip and a
// compressor that follows the clip's fades, a copy of a loop that misses the tail of the copy before, or a
// fade the effects heard played after them instead, shows at full scale.

#include "io_support.hpp"

#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace halvorin::engine {
namespace {

using namespace testing;
using json::Value;

constexpr std::int64_t kStart = 3001;  // on no block's edge
constexpr std::int64_t kLength = 30011;

// Where two renders first differ, as text; empty when they hold the same bits over [from, to).
std::string difference(const mix::Channels& a, const mix::Channels& b, std::size_t from, std::size_t to) {
  if (a.size() != b.size()) return fmt::format("{} channels against {}", a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() < to || b[c].size() < to) return "too short";
    for (std::size_t i = from; i < to; ++i)
      if (std::bit_cast<std::uint32_t>(a[c][i]) != std::bit_cast<std::uint32_t>(b[c][i]))
        return fmt::format("channel {} sample {}: {} against {}", c, i, a[c][i], b[c][i]);
  }
  return {};
}

struct Made {
  Engine engine;
  TrackId track{};
  ClipId clip{};
};

// A stereo track holding one clip of noise at 48 kHz with the effects `settings` (name, value) and, with
// `faded`, a fade at each end.
Made make(const std::vector<std::pair<std::string, double>>& settings, bool faded) {
  Session s = Session::make("Song", 48000);
  const auto track = add_track(s, "Keys");
  const auto source = io::add_source(s, "wide", noise(2, 120000, 3), std::nullopt, audio_io::FileFormat::Wav);
  const auto id = s.new_clip_id();
  auto clip = Clip::audio(id, "n", source, 1000, kStart, kLength);
  clip.gain_db = 1.87f;
  if (faded) {
    clip.fade_in = {4000, model::clip::FadeShape::SCurve};
    clip.fade_out = {2500, model::clip::FadeShape::Linear};
  }
  s.track_mut(track)->active_mut()->clips.mut().push_back(clip);
  for (const auto& [name, value] : settings)
    s.edit.values[fmt::format("clip_fx.{}.{}", id.value, name)] = value;
  return Made{Engine(std::move(s)), track, id};
}

// A narrow boost low down rings on for a long while after its input stops; the compressor's look-ahead
// holds the clip's last milliseconds past its end.
const std::vector<std::pair<std::string, double>> kRinging = {
    {"eq.low_mid_freq", 90.0}, {"eq.low_mid_gain", 18.0}, {"eq.low_mid_q", 10.0}};
const std::vector<std::pair<std::string, double>> kEqAndCompressor = {
    {"eq.low_shelf_freq", 40.0}, {"eq.low_shelf_gain", 12.0}, {"comp.threshold", -30.0},
    {"comp.release", 800.0},     {"comp.lookahead", 5.0},     {"gain", -3.0}};

// Each copy of a looped clip runs its own effects, which ring on into the copy after it: the bounce plays
// those tails whatever its blocks, and a consolidate of the loop keeps them.
TEST(ClipEffectsAgainstTheBounce, ALoopConsolidatedSoundsAsItsCopiesDid) {
  for (const auto& settings : {kRinging, kEqAndCompressor}) {
    Made m = make(settings, false);
    run(m.engine, "clip.loop", Value{{"clips", Value::array({m.clip.value})}, {"count", 3}});
    const std::int64_t end = kStart + 3 * kLength + 20000;
    const auto bounce = mix::render_range(m.engine.session(), 0, end, 512);
    for (const std::size_t block : {64, 1000, 4096})
      EXPECT_EQ(difference(bounce, mix::render_range(m.engine.session(), 0, end, block), 0,
                           static_cast<std::size_t>(end)),
                "")
          << "bounced in blocks of " << block;
    run(m.engine, "edit.consolidate",
        Value{{"tracks", Value::array({m.track.value})}, {"start", 0}, {"end", end}});
    ASSERT_EQ(m.engine.session().track(m.track)->clips().size(), 1u);
    EXPECT_EQ(difference(bounce, mix::render_range(m.engine.session(), 0, end, 512), 0,
                         static_cast<std::size_t>(end)),
              "");
  }
}

// The effects hear the clip's fades as the bounce plays them, so the render takes the fades in and the
// clip plays it without them; over the clip every sample is the one the bounce played.
TEST(ClipEffectsAgainstTheBounce, AnEffectsRenderSoundsAsTheClipDid) {
  for (const auto& settings : {kRinging, kEqAndCompressor}) {
    for (const bool faded : {false, true}) {
      Made m = make(settings, faded);
      const std::int64_t end = kStart + kLength;
      const auto bounce = mix::render_range(m.engine.session(), 0, end, 512);
      run(m.engine, "clip.effects_render", Value{{"clips", Value::array({m.clip.value})}});
      const Clip* now = find(m.engine, m.clip);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->fade_in.len, 0);
      EXPECT_EQ(now->fade_out.len, 0);
      EXPECT_EQ(difference(bounce, mix::render_range(m.engine.session(), 0, end, 512), 0,
                           static_cast<std::size_t>(end)),
                "")
          << (faded ? "faded" : "without fades");
    }
  }
}

}  // namespace
}  // namespace halvorin::engine
