// Synthesis of the demo song's audio. Phases, times and exponentials are computed in double precision and
// added into single-precision buffers; all noise comes from one generator drawn in a fixed order, so every
// build gives the same samples.

#include "demo_audio.hpp"

#include <halvorin/platform/huge_pages.hpp>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvorin::engine::demo::detail {

namespace {

constexpr double kRate = 48000.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// 64-bit xorshift; each draw is a single-precision value in [-1, 1).
class Noise {
 public:
  float next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    const float u = static_cast<float>(x_ >> 40) * 0x1p-24f;
    return 2.0f * u - 1.0f;
  }

 private:
  std::uint64_t x_ = 0x9E3779B97F4A7C15ULL;
};

void add(std::vector<float>& buf, std::int64_t at, double value) {
  if (at >= 0 && at < static_cast<std::int64_t>(buf.size()))
    buf[static_cast<std::size_t>(at)] += static_cast<float>(value);
}

void kick_hit(std::vector<float>& buf, std::int64_t at, double gain) {
  double phase = 0.0;
  for (std::int64_t k = 0; k < 21'600; ++k) {
    const double t = static_cast<double>(k) / kRate;
    phase += kTwoPi * (110.0 * std::exp(-28.0 * t) + 48.0) / kRate;
    const double click = k < 64 ? static_cast<double>(64 - k) / 64.0 * 0.3 : 0.0;
    add(buf, at + k, (std::sin(phase) * std::exp(-7.5 * t) + click) * gain * 0.9);
  }
}

void snare_hit(std::vector<float>& buf, std::int64_t at, double scale, Noise& noise) {
  float low = 0.0f;
  for (std::int64_t k = 0; k < 14'400; ++k) {
    const double t = static_cast<double>(k) / kRate;
    const float n = noise.next();
    low = low + (n - low) * 0.55f;
    const double tone = std::sin(kTwoPi * 185.0 * t) * std::exp(-22.0 * t);
    add(buf, at + k, (tone * 0.5 + static_cast<double>(n - low) * std::exp(-14.0 * t) * 0.8) * 0.7 * scale);
  }
}

void hat_hit(std::vector<float>& buf, std::int64_t at, bool open, double level, Noise& noise) {
  const std::int64_t len = open ? 16'800 : 2'880;
  const double decay = open ? 9.0 : 70.0;
  float previous = 0.0f;
  for (std::int64_t k = 0; k < len; ++k) {
    const double t = static_cast<double>(k) / kRate;
    const float n = noise.next();
    add(buf, at + k, std::exp(-decay * t) * static_cast<double>(n - previous) * level * 0.25);
    previous = n;
  }
}

void kick(std::vector<float>& out) {
  for (std::int64_t b = 4; b < kBars; ++b) {
    const std::int64_t p = b * kBar;
    kick_hit(out, p, 1.0);
    kick_hit(out, p + 69'230, 0.8);
    kick_hit(out, p + 83'076, 0.6);
  }
}

// Snare and hats draw from one noise generator, bar by bar, so they are made together.
void snare_and_hats(std::vector<float>& snare, std::vector<float>& hats) {
  Noise noise;
  for (std::int64_t b = 0; b < kBars; ++b) {
    const std::int64_t p = b * kBar;
    if (b >= 4) {
      snare_hit(snare, p + 27'692, 1.0, noise);
      snare_hit(snare, p + 83'076, 1.0, noise);
      if (b % 4 == 3) {
        snare_hit(snare, p + 96'922, 0.5, noise);
        snare_hit(snare, p + 103'845, 0.7, noise);
      }
    }
    for (std::int64_t e = 0; e < 8; ++e) {
      hat_hit(hats, p + e * kEighth, b >= 4 && e == 7, e % 2 == 0 ? 1.0 : 0.6, noise);
    }
  }
}

double frequency(double note) {
  return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

void bass(std::vector<float>& out) {
  struct BassNote {
    std::int64_t eighth;
    int interval;
    double beats;
  };
  constexpr BassNote kPattern[] = {{0, 0, 1.5}, {2, 0, 0.5}, {3, 12, 0.5}, {5, 0, 0.5}, {6, 7, 1.0}};
  const auto size = static_cast<std::int64_t>(out.size());
  double low = 0.0;  // one filter for the whole line
  for (std::int64_t b = 4; b < kBars; ++b) {
    const int root = kChords[b % 4][0] - 24;
    for (const auto& note : kPattern) {
      const std::int64_t start = b * kBar + note.eighth * kEighth;
      const auto n = static_cast<std::int64_t>(note.beats * static_cast<double>(kBeat));
      const double f = frequency(root + note.interval);
      double phase = 0.0;
      for (std::int64_t i = 0; i < n && start + i < size; ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase = std::fmod(phase + f / kRate, 1.0);
        const double saw = 2.0 * phase - 1.0;
        const double coef = 0.02 + 0.12 * std::exp(-9.0 * t);
        low = low + (saw - low) * coef;
        const double release = i + 400 <= n ? 1.0 : static_cast<double>(n - i) / 400.0;
        add(out, start + i, (1.0 - std::exp(-200.0 * t)) * release * low * 0.55);
      }
    }
  }
}

// One bar of one pad channel: the left one (0) detunes each voice down, the right one up. A bar writes only
// its own samples.
void pad_bar(std::vector<float>& out, int channel, std::int64_t b) {
  const auto size = static_cast<std::int64_t>(out.size());
  const std::int64_t p = b * kBar;
  for (int v = 0; v < 4; ++v) {
    const double f = frequency(kChords[b % 4][v] + 12);
    const double d = (v + 1) * 0.0035;
    const double freq = channel == 0 ? (1.0 - d) * f : (1.0 + d) * f;
    double phase = v * 0.17;
    for (std::int64_t i = 0; i < kBar && p + i < size; ++i) {
      phase = std::fmod(phase + freq / kRate, 1.0);
      const double x = static_cast<double>(i) / static_cast<double>(kBar);
      const double shape = std::min(8.0 * x, 1.0) * std::min(6.0 * (1.0 - x), 1.0);
      add(out, p + i, shape * (1.0 - 4.0 * std::fabs(phase - 0.5)) * 0.07);
    }
  }
}

// A silent channel of the song's length. Its memory is fresh, so huge pages are asked for before the zeros
// go in: one fault per 2 MiB instead of one per 4 KiB.
std::vector<float> silence() {
  return platform::zeroed_floats(static_cast<std::size_t>(kAudioLength));
}

std::vector<std::vector<float>> channels(std::size_t count) {
  std::vector<std::vector<float>> out(count);
  for (auto& ch : out) ch = silence();
  return out;
}

}  // namespace

DemoAudio generate_audio() {
  DemoAudio a;
  // The sources share nothing but the drums' noise, so they are made side by side; each sample still gets
  // its additions in the same order, and so the same value.
  tbb::parallel_invoke(
      [&] {
        a.kick = channels(1);
        kick(a.kick[0]);
      },
      [&] {
        a.snare = channels(1);
        a.hats = channels(1);
        snare_and_hats(a.snare[0], a.hats[0]);
      },
      [&] {
        a.bass = channels(1);
        bass(a.bass[0]);
      },
      [&] {
        a.pad = channels(2);
        // The pad is most of the work; its bars are independent.
        tbb::parallel_for(std::int64_t{0}, 2 * kBars, [&](std::int64_t k) {
          const int channel = static_cast<int>(k / kBars);
          pad_bar(a.pad[static_cast<std::size_t>(channel)], channel, k % kBars);
        });
      });
  return a;
}

}  // namespace halvorin::engine::demo::detail
