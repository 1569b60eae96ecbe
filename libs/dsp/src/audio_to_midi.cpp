/*
 * Turns a recording into notes in two passes. The first slides overlapping frames over the
 * samples, skips the pitch search on quiet ones and rounds the frequency found by yin to a MIDI
 * note. The second joins neighbouring frames of equal note into runs and drops the shortest. yin
 * looks for a lag at which a frame closely matches a shifted copy of itself, and returns nothing
 * when there is none.
 */
#include <halvorin/dsp/audio_to_midi.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::pitch_detect {

namespace {

constexpr std::size_t MAX_ANALYSED_FRAMES = 2'000'000;
constexpr std::size_t MIN_RUN = 3;

struct FrameRecord {
  std::uint64_t start = 0;
  bool voiced = false;
  std::uint8_t note = 0;
  float rms = 0.0f;
};

std::size_t trunc_count(double v) noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(base::f64_trunc_i64(v), 0));
}

}  // namespace

std::optional<float> yin(std::span<const float> frame, float sample_rate, float lowest, float highest,
                         float threshold) {
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0f) || frame.size() < 64) return std::nullopt;
  const float low = std::fmax(lowest, 20.0f);
  const float high = std::fmax(highest, lowest + 1.0f);
  // Lags are periods in samples: at 48000 Hz, 50 to 1600 Hz gives lags of 960 down to 30. The cap
  // at half the frame leaves at least half of it to compare.
  const std::size_t tau_max = std::min(trunc_count(double{sample_rate / low}), frame.size() / 2);
  const std::size_t tau_min = std::max<std::size_t>(trunc_count(double{sample_rate / high}), 2);
  if (tau_max <= tau_min + 2) return std::nullopt;

  // Every lag sums the same w terms, so the sums are comparable, and the furthest read, w - 1 +
  // tau_max, is the last sample of the frame.
  const std::size_t w = frame.size() - tau_max;
  std::vector<float> cmnd(tau_max + 1, 1.0f);
  float running = 0.0f;
  for (std::size_t tau = 1; tau <= tau_max; ++tau) {
    float d = 0.0f;
    for (std::size_t k = 0; k < w; ++k) {
      const float diff = frame[k] - frame[k + tau];
      d += diff * diff;
    }
    running += d;
    cmnd[tau] = running > 0.0f ? d * static_cast<float>(tau) / running : 1.0f;
  }

  // Takes the first dip under the threshold, not the deepest, because multiples of the period dip
  // too and would read too low. Stopping short of tau_max keeps cmnd[tau + 1] in range.
  std::size_t tau = tau_min;
  while (tau < tau_max && !(cmnd[tau] < threshold)) ++tau;
  if (tau >= tau_max) return std::nullopt;
  while (tau + 1 < tau_max && cmnd[tau] > cmnd[tau + 1]) ++tau;

  const float s0 = cmnd[tau - 1], s1 = cmnd[tau], s2 = cmnd[tau + 1];
  const float denom = s0 - 2.0f * s1 + s2;
  // Vertex of a parabola through the three points: 0.3, 0.1, 0.2 gives an offset of about 0.17
  // samples.
  float offset = std::fabs(denom) > 1e-9f ? (s0 - s2) * 0.5f / denom : 0.0f;
  offset = std::clamp(offset, -1.0f, 1.0f);
  const float lag = static_cast<float>(tau) + offset;
  if (!(lag > 0.0f)) return std::nullopt;
  return sample_rate / lag;
}

std::vector<DetectedNote> audio_to_notes(std::span<const float> samples, float sample_rate) {
  const float r = (std::isfinite(sample_rate) && sample_rate > 0.0f) ? sample_rate : 48000.0f;
  const std::size_t n = std::clamp<std::size_t>(trunc_count(double{0.046f * r}), 256, 8192);
  const std::size_t hop = n / 4;
  std::vector<DetectedNote> notes;
  if (samples.size() < n) return notes;

  std::vector<FrameRecord> records;
  for (std::size_t start = 0; start + n <= samples.size() && records.size() < MAX_ANALYSED_FRAMES;
       start += hop) {
    const auto frame = samples.subspan(start, n);
    float sum = -0.0f;
    for (float x : frame) sum += x * x;
    FrameRecord rec{start, false, 0, std::sqrt(sum / static_cast<float>(n))};
    if (rec.rms > 0.01f) {
      if (auto f = yin(frame, r, 50.0f, 1600.0f, 0.15f)) {
        // 440 Hz gives 69 and 220 Hz gives 57, twelve steps to the octave.
        const float note = std::roundf(std::log2(*f / 440.0f) * 12.0f + 69.0f);
        if (!std::isnan(note)) {
          rec.voiced = true;
          rec.note = static_cast<std::uint8_t>(std::clamp(note, 0.0f, 127.0f));
        }
      }
    }
    records.push_back(rec);
  }

  std::size_t i = 0;
  while (i < records.size()) {
    if (!records[i].voiced) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    float peak = 0.0f;
    while (i < records.size() && records[i].voiced && records[i].note == records[first].note) {
      if (records[i].rms > peak) peak = records[i].rms;
      ++i;
    }
    if (i - first < MIN_RUN) continue;
    // A run ends where the frame that broke it starts, so notes never overlap although frames do.
    const std::uint64_t end = i < records.size() ? records[i].start : samples.size();
    // A peak of 0.1 gives 57; 0.5 or more gives 127.
    const float vel = std::trunc(std::min(2.0f * peak, 1.0f) * 87.0f + 40.0f);
    notes.push_back(DetectedNote{records[first].start, end, records[first].note,
                                 static_cast<std::uint8_t>(std::clamp(vel, 1.0f, 127.0f))});
  }
  return notes;
}

}  // namespace halvorin::dsp::pitch_detect
