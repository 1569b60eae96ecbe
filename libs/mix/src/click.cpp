/*
 * Adds a metronome click to the output buffers for one block of samples. Each call keeps no state:
 * it reads the click settings, steps back one click length from the block's start, snaps to a beat
 * and walks beat by beat through the tempo map. Every beat whose click overlaps the block is
 * synthesized as a decaying sine and summed into all outputs, so a click cut by a block boundary
 * resumes in the next call.
 */
#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/click.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvorin::mix::click {

namespace {

// Bounds the beat walk of one call; beats past this count get no click.
constexpr int kMaxBeats = 4096;

double setting(const model::session::Session& session, std::string_view key, double fallback) {
  return session.edit.value(key, fallback);
}

double note_hz(double note) {
  // Equal temperament around note 69 at 440 Hz: the default accent note 84 gives about 1046.5 Hz,
  // the default normal note 72 about 523.3 Hz.
  return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// Denominator of the meter in force at the tick: the last event at or before it, the first event before
// all of them, 4 without events.
std::int64_t denominator_at(const time::TempoMap& map, std::int64_t tick) {
  if (map.meters.empty()) return 4;
  const time::MeterEvent* m = &map.meters.front();
  for (const auto& e : map.meters) {
    if (e.tick <= tick) m = &e;
  }
  // Kept at 1 or more because the beat walk divides by it.
  return std::max<std::int64_t>(m->denominator, 1);
}

}  // namespace

void render(const model::session::Session& session, std::int64_t start, std::size_t frames,
            std::span<std::vector<float>> outputs) noexcept {
  if (outputs.empty() || frames == 0) return;
  const double volume_db = std::clamp(setting(session, "click.volume_db", -6.0), -60.0, 12.0);
  const float gain = std::pow(10.0f, static_cast<float>(volume_db) / 20.0f);
  const double accent_note = std::clamp(setting(session, "click.accent_note", 84.0), 0.0, 127.0);
  const double accent_vel = std::clamp(setting(session, "click.accent_velocity", 127.0), 1.0, 127.0);
  const double normal_note = std::clamp(setting(session, "click.normal_note", 72.0), 0.0, 127.0);
  const double normal_vel = std::clamp(setting(session, "click.normal_velocity", 100.0), 1.0, 127.0);
  const std::uint32_t rate = session.sample_rate;
  const double sr = static_cast<double>(rate);
  // A click lasts 30 ms, 1440 samples at 48 kHz; rates too low for one whole sample give no click.
  const std::int64_t len = static_cast<std::int64_t>(0.03 * sr);
  if (len <= 0) return;
  const auto& map = session.tempo;
  const std::int64_t end = base::sat_add(start, static_cast<std::int64_t>(frames));

  const std::int64_t t = map.samples_to_ticks(base::sat_sub(start, len), rate);
  const std::int64_t k0 = t >= 1 ? t - 1 : -1;
  std::int64_t beat_tick = k0 - map.bar_beat_at_tick(k0).tick;
  for (int i = 0; i < kMaxBeats; ++i) {
    const std::int64_t q = map.tick_to_samples(beat_tick, rate);
    if (q >= end) break;
    if (base::sat_add(q, len) > start) {
      const bool accent = map.bar_beat_at_tick(beat_tick).beat == 1;
      const double hz = note_hz(accent ? accent_note : normal_note);
      const float amp = static_cast<float>((accent ? accent_vel : normal_vel) / 127.0) * gain;
      // A beat 100 samples before the block starts at k = 100, landing on position 0 with phase
      // and decay carried on.
      for (std::int64_t k = std::max<std::int64_t>(base::sat_sub(start, q), 0); k < len; ++k) {
        const std::int64_t pos = q + k - start;
        if (pos < 0) continue;
        if (pos >= static_cast<std::int64_t>(frames)) break;
        const double kd = static_cast<double>(k);
        const float s = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * kd / sr));
        const float env = static_cast<float>(std::exp(-6.0 * kd / static_cast<double>(len)));
        const float v = s * env * amp;
        for (auto& out : outputs) {
          if (static_cast<std::size_t>(pos) < out.size()) out[static_cast<std::size_t>(pos)] += v;
        }
      }
    }
    // A beat is 960 ticks over 4 and 480 over 8; the floor of 1 keeps the walk advancing for
    // denominators above 3840.
    const std::int64_t step = std::max<std::int64_t>(3840 / denominator_at(map, beat_tick), 1);
    beat_tick = base::sat_add(beat_tick, step);
  }
}

}  // namespace halvorin::mix::click
