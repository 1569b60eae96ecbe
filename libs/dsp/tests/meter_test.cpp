#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/dsp/meter.hpp>

#include "test_util.hpp"

namespace halvorin::dsp::meter {
namespace {

using Planar = std::vector<std::vector<float>>;

// `channels` channels of `frames` samples of Gaussian noise, drawn from `rng` channel after channel.
Planar noise(std::mt19937& rng, float deviation, std::size_t frames, std::size_t channels = 2) {
  std::normal_distribution<float> d(0.0f, deviation);
  Planar audio(channels, std::vector<float>(frames));
  for (auto& c : audio)
    for (float& v : c) v = d(rng);
  return audio;
}

float measure(const Planar& audio, float rate = 48000) {
  LoudnessMeter m(rate, audio.size());
  m.process(audio, audio.empty() ? 0 : audio[0].size());
  return m.integrated_lufs();
}

TEST(LoudnessMeter, FullScale997HzSineReadsMinus3Point01) {
  const Planar sine{test::sine(997, 48000, 96000)};
  LoudnessMeter m(48000, 1);
  m.process(sine, 96000);
  EXPECT_NEAR(m.integrated_lufs(), -3.01f, 0.01f);
  EXPECT_NEAR(m.momentary_max, -3.01f, 0.02f);
  EXPECT_NEAR(m.true_peak, 1.0f, 0.01f);
}

TEST(LoudnessMeter, NothingMeasurable) {
  LoudnessMeter silent(48000, 2);
  silent.process(Planar(2, std::vector<float>(96000, 0.0f)), 96000);
  EXPECT_EQ(silent.integrated_lufs(), -144.0f);
  EXPECT_EQ(silent.true_peak, 0.0f);
  EXPECT_EQ(silent.momentary_max, -144.0f);
  EXPECT_EQ(measure({test::sine(997, 48000, 14400)}), -144.0f);  // 300 ms: three blocks, no gating block
}

TEST(LoudnessMeter, TruePeakBetweenSamples) {
  LoudnessMeter m(48000, 1);
  m.process(Planar{test::sine(12000, 48000, 4800, 1.0, std::numbers::pi / 4)}, 4800);
  EXPECT_NEAR(m.true_peak, 0.991f, 0.005f);

  std::vector<float> click(1000, 0.0f);
  click[500] = 0.5f;
  LoudnessMeter one(48000, 1);
  one.process(Planar{click}, 1000);
  EXPECT_EQ(one.true_peak, 0.5f);
}

TEST(LoudnessMeter, ChannelWeightsAndCounts) {
  const std::vector<float> tone = test::sine(1000, 48000, 48000, 0.25);
  auto in_channel = [&](std::size_t k) {
    Planar six(6, std::vector<float>(tone.size(), 0.0f));
    six[k] = tone;
    return measure(six);
  };
  EXPECT_EQ(in_channel(3), -144.0f);  // the LFE is not counted
  EXPECT_NEAR(in_channel(4) - in_channel(0), 10 * std::log10(1.41), 0.01);
  EXPECT_EQ(LoudnessMeter(48000, 0).channels(), 1u);
  EXPECT_EQ(LoudnessMeter(48000, 100).channels(), 64u);
  EXPECT_EQ(LoudnessMeter(0, 1).sample_rate(), 48000.0f);
  // Buffers beyond the meter's channels are ignored.
  LoudnessMeter mono(48000, 1);
  mono.process(Planar{tone, tone}, tone.size());
  EXPECT_FLOAT_EQ(mono.integrated_lufs(), measure({tone}));
}

TEST(LoudnessMeter, SplittingTheAudioChangesNothing) {
  std::mt19937 rng(3);
  Planar audio = noise(rng, 0.1f, 3 * 44100 + 123);
  LoudnessMeter whole(44100, 2);
  whole.process(audio, audio[0].size());

  LoudnessMeter parts(44100, 2);
  std::uniform_int_distribution<std::size_t> len(1, 5000);
  for (std::size_t at = 0; at < audio[0].size();) {
    const std::size_t n = std::min(len(rng), audio[0].size() - at);
    std::vector<std::span<float>> spans{std::span(audio[0]).subspan(at, n),
                                        std::span(audio[1]).subspan(at, n)};
    parts.process(spans, n);
    at += n;
  }
  EXPECT_EQ(parts.integrated_lufs(), whole.integrated_lufs());
  EXPECT_EQ(parts.true_peak, whole.true_peak);
  EXPECT_EQ(parts.momentary_max, whole.momentary_max);
}

// Channels are weighed two at a time in the lanes of one vector, a last odd one alone: the same signals
// weighed side by side and weighed beside silence or alone must read the same to the bit, through damaged
// samples, a filter blown up and restarted, and states decaying into the flushed range.
TEST(LoudnessMeter, WeighingInPairsReadsAsWeighingAlone) {
  // The readings are floats: a last bit of the energies shows in some signals' readings and not in
  // others', so several signals are read.
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<float> a = noise(rng, 0.05f * static_cast<float>(seed % 5 + 1), 30000 + 111 * seed, 1)[0];
    if (seed == 1) {
      a[5000] = std::numeric_limits<float>::quiet_NaN();
      a[9000] = std::numeric_limits<float>::infinity();
      a[20000] = 3e38f;  // the shelf's output overflows: the filters restart from zero
      a[20001] = -3e38f;
      std::fill(a.begin() + 21000, a.begin() + 29000, 0.0f);  // the states decay to nothing
      a[25000] = 1e-30f;
    }
    const std::vector<float> silence(a.size(), 0.0f);
    const std::vector<float> b = noise(rng, 0.1f, a.size(), 1)[0];
    // a beside b (where the filters' masks change nothing, stretches run without them), then silence
    // alone; a beside silence (every stretch with the masks), then b alone; each fed in two calls, the
    // states carried from one to the next.
    LoudnessMeter paired(48000, 3), alone(48000, 3);
    const std::size_t half = a.size() / 2;
    for (const auto& [from, n] : {std::pair{std::size_t{0}, half}, std::pair{half, a.size() - half}}) {
      auto part = [&](const std::vector<float>& v) {
        return std::vector<float>(v.begin() + from, v.begin() + from + n);
      };
      paired.process(Planar{part(a), part(b), part(silence)}, n);
      alone.process(Planar{part(a), part(silence), part(b)}, n);
    }
    EXPECT_EQ(paired.integrated_lufs(), alone.integrated_lufs());
    EXPECT_EQ(paired.momentary_max, alone.momentary_max);
    EXPECT_EQ(paired.true_peak, alone.true_peak);
    EXPECT_GT(paired.integrated_lufs(), -60.0f);
  }
}

// A pair of channels is weighed with the high-pass stages some samples behind the shelves: calls of a few
// samples, shorter than that lag, must read as weighing each channel alone, to the bit.
TEST(LoudnessMeter, WeighingInPairsInShortCallsReadsAsWeighingAlone) {
  std::mt19937 rng(7);
  const std::size_t frames = 48000 + 77;
  const std::vector<float> a = noise(rng, 0.2f, frames, 1)[0];
  std::vector<float> b = noise(rng, 0.05f, frames, 1)[0];
  std::fill(b.begin() + 20000, b.begin() + 30000, 0.0f);  // a silent stretch in one lane only
  const std::vector<float> silence(frames, 0.0f);
  LoudnessMeter whole(48000, 2);
  const std::array<const float*, 2> both{a.data(), b.data()};
  whole.process_loudness(both, frames);
  for (std::size_t part :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{257}}) {
    SCOPED_TRACE(part);
    // A channel beside silence reads as that channel alone (a pair's block energies are the sum of its
    // lanes', and the silent lane's are 0).
    LoudnessMeter paired(48000, 2), a_paired(48000, 2), b_paired(48000, 2), a_alone(48000, 1),
        b_alone(48000, 1);
    for (std::size_t at = 0; at < frames; at += part) {
      const std::size_t n = std::min(part, frames - at);
      const std::array<const float*, 2> two{a.data() + at, b.data() + at};
      const std::array<const float*, 2> only_a{a.data() + at, silence.data()};
      const std::array<const float*, 2> only_b{silence.data(), b.data() + at};
      paired.process_loudness(two, n);
      a_paired.process_loudness(only_a, n);
      b_paired.process_loudness(only_b, n);
      a_alone.process_loudness(std::span(two).first(1), n);
      b_alone.process_loudness(std::span(two).last(1), n);
    }
    EXPECT_EQ(paired.integrated_lufs(), whole.integrated_lufs());
    EXPECT_EQ(paired.momentary_max, whole.momentary_max);
    EXPECT_EQ(a_paired.integrated_lufs(), a_alone.integrated_lufs());
    EXPECT_EQ(a_paired.momentary_max, a_alone.momentary_max);
    EXPECT_EQ(b_paired.integrated_lufs(), b_alone.integrated_lufs());
    EXPECT_EQ(b_paired.momentary_max, b_alone.momentary_max);
  }
}

// A filter blown up by an overflowing sample restarts from rest, wherever the sample falls among the
// stretches a pair of channels is weighed by, and as the first or the last frame of a call: the pair reads
// as each channel weighed alone, to the bit.
TEST(LoudnessMeter, WeighingInPairsRestartsABlownUpFilterAnywhere) {
  std::mt19937 rng(17);
  const std::vector<float> clean = noise(rng, 0.1f, 6000, 1)[0];
  const std::vector<float> b = noise(rng, 0.1f, clean.size(), 1)[0];
  const std::vector<float> silence(clean.size(), 0.0f);
  for (std::size_t at = 3000; at < 3300; ++at) {
    SCOPED_TRACE(at);
    std::vector<float> a = clean;
    a[at] = at % 2 == 0 ? 3e38f : -3e38f;
    LoudnessMeter alone(8000, 3);
    alone.process(Planar{a, silence, b}, a.size());
    // In one call; in two, the bad sample the first frame of the second; the last frame of the first.
    for (const std::size_t cut : {a.size(), at, at + 1}) {
      SCOPED_TRACE(cut);
      LoudnessMeter paired(8000, 2);
      for (const auto& [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, a.size()}}) {
        const std::array<const float*, 2> part{a.data() + from, b.data() + from};
        paired.process(part, to - from);
      }
      ASSERT_EQ(paired.integrated_lufs(), alone.integrated_lufs());
      ASSERT_EQ(paired.momentary_max, alone.momentary_max);
    }
  }
}

// A caller may measure the loudness and the true peak apart, the peak by stretches cut anywhere: the
// readings are those of `process`.
TEST(LoudnessMeter, HalvesReadAsTheWhole) {
  std::mt19937 rng(5);
  Planar audio = noise(rng, 0.3f, 2 * 48000 + 321);
  audio[1][7] = std::numeric_limits<float>::quiet_NaN();  // inside the first stretch's lead-in
  audio[0][40000] = std::numeric_limits<float>::infinity();
  LoudnessMeter whole(48000, 2);
  whole.process(audio, audio[0].size());

  LoudnessMeter halves(48000, 2);
  float true_peak = 0.0f;
  std::uniform_int_distribution<std::size_t> len(1, 20000);
  for (std::size_t at = 0; at < audio[0].size();) {
    const std::size_t n = std::min(len(rng), audio[0].size() - at);
    const std::array<const float*, 2> run{audio[0].data() + at, audio[1].data() + at};
    halves.process_loudness(run, n);
    for (const auto& c : audio) {
      std::array<float, LoudnessMeter::HISTORY - 1> before{};
      for (std::size_t m = 0; m < before.size(); ++m)
        if (at + m >= before.size()) before[m] = c[at + m - before.size()];
      true_peak = std::max(true_peak, halves.stretch_peak(before, c.data() + at, n));
    }
    at += n;
  }
  EXPECT_EQ(halves.integrated_lufs(), whole.integrated_lufs());
  EXPECT_EQ(halves.momentary_max, whole.momentary_max);
  EXPECT_EQ(true_peak, whole.true_peak);
  EXPECT_EQ(halves.true_peak, 0.0f);  // the loudness half leaves it
}

// The meter shares long audio among workers by stretches: a peak between two samples on either side of
// a stretch's start, and damaged samples there, read the same whichever way the audio is fed.
TEST(LoudnessMeter, PeaksAcrossStretchesReadTheSameFedAnyWay) {
  constexpr std::size_t kLength = 3 * 32768 + 5000;
  Planar audio(2, std::vector<float>(kLength, 0.0f));
  for (std::size_t edge : {std::size_t{32768}, std::size_t{65536}}) {
    audio[0][edge - 1] = 0.6f;
    audio[0][edge] = 0.6f;
    audio[1][edge - 2] = -0.3f;
  }
  audio[0][32770] = std::numeric_limits<float>::quiet_NaN();
  audio[1][65536] = std::numeric_limits<float>::infinity();
  for (std::size_t i = 70000; i < kLength; ++i) audio[1][i] = 0.2f * std::sin(0.3f * static_cast<float>(i));
  LoudnessMeter whole(48000, 2);
  whole.process(audio, kLength);
  EXPECT_GT(whole.true_peak, 0.6f);  // between the two equal samples
  for (std::size_t part : {std::size_t{1}, std::size_t{11}, std::size_t{4800}, std::size_t{32769}}) {
    SCOPED_TRACE(part);
    LoudnessMeter fed(48000, 2);
    for (std::size_t at = 0; at < kLength; at += part) {
      const std::size_t n = std::min(part, kLength - at);
      std::vector<std::span<float>> spans{std::span(audio[0]).subspan(at, n),
                                          std::span(audio[1]).subspan(at, n)};
      fed.process(spans, n);
    }
    EXPECT_EQ(fed.true_peak, whole.true_peak);
    EXPECT_EQ(fed.integrated_lufs(), whole.integrated_lufs());
    EXPECT_EQ(fed.momentary_max, whole.momentary_max);
  }
}

// The true peak of long stretches passes over tiles too quiet to raise the peak found so far; it must read
// as the largest of the one-sample stretches, each of which interpolates its sample whatever it is. A
// stretch whose samples stay below an early click but whose values between them rise above it (a quarter
// of the rate at 45 degrees, sqrt(2) above its samples), and quiet noise with steps in it, on either side.
TEST(LoudnessMeter, QuietTilesSkippedReadAsEverySampleInterpolated) {
  struct Case {
    float click;
    float quarter;  // the samples' level of the quarter-rate tone
    float noise;
  };
  for (const Case c : {Case{0.9f, 0.7f, 0.01f}, Case{0.5f, 0.45f, 0.2f}, Case{0.3f, 0.001f, 0.05f}}) {
    SCOPED_TRACE(c.click);
    std::mt19937 rng(11);
    std::vector<float> x = noise(rng, c.noise, 3 * 32768 + 777, 1)[0];
    x[100] = c.click;
    for (std::size_t i = 5000; i < 9000; ++i) x[i] = (i / 2) % 2 == 0 ? c.quarter : -c.quarter;
    for (std::size_t i = 40000; i < 40500; ++i) x[i] = i < 40250 ? 0.25f : -0.25f;
    LoudnessMeter whole(48000, 1);
    whole.process(Planar{x}, x.size());
    LoudnessMeter one(48000, 1);
    float every = 0.0f;
    for (std::size_t at = 0; at < x.size(); ++at) {
      std::array<float, LoudnessMeter::HISTORY - 1> before{};
      for (std::size_t m = 0; m < before.size(); ++m)
        if (at + m >= before.size()) before[m] = x[at + m - before.size()];
      every = std::max(every, one.stretch_peak(before, x.data() + at, 1));
    }
    EXPECT_EQ(whole.true_peak, every);
  }
}

// The sample peak a stretch gives beside its true peak is the largest finite magnitude among its own
// samples: wherever it lies (its first or last sample, a tile whose interpolation is passed over because
// loud samples before the stretch already raised the true peak above anything it could reach), never
// one of the samples before it, never a damaged one.
TEST(LoudnessMeter, StretchSamplePeakIsItsLargestSample) {
  struct Case {
    const char* name;
    std::size_t n;
    float lead;  // the samples before the stretch alternate in pairs at this level
    float noise;
    std::vector<std::pair<std::size_t, float>> set;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"in a passed-over tile", 1000, 0.9f, 0.0f, {{700, -0.25f}}},
      {"the first sample", 1000, 0.0f, 0.01f, {{0, -0.7f}}},
      {"the last sample of a short tile", 1000, 0.1f, 0.01f, {{999, 0.65f}}},
      {"beside damaged samples", 300, 0.5f, 0.01f, {{10, nan}, {20, inf}, {30, -inf}, {40, -3e38f}}},
      {"silence", 130, 0.9f, 0.0f, {}},
  };
  LoudnessMeter meter(48000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(13);
    std::vector<float> x = c.noise > 0.0f ? noise(rng, c.noise, c.n, 1)[0] : std::vector<float>(c.n, 0.0f);
    for (const auto& [at, v] : c.set) x[at] = v;
    std::array<float, LoudnessMeter::HISTORY - 1> before{};
    for (std::size_t m = 0; m < before.size(); ++m) before[m] = (m / 2) % 2 == 0 ? c.lead : -c.lead;
    float expected = 0.0f;
    for (float v : x)
      if (std::isfinite(v)) expected = std::max(expected, std::fabs(v));
    float sample = -1.0f;
    const float true_peak = meter.stretch_peak(before, x.data(), x.size(), &sample);
    EXPECT_EQ(sample, expected);
    EXPECT_EQ(true_peak, meter.stretch_peak(before, x.data(), x.size()));
    EXPECT_GE(true_peak, sample);
  }
}

struct PeerReading {
  double integrated;
  double true_peak_db;
};

std::optional<PeerReading> ffmpeg_ebur128(const std::string& path) {
  auto out =
      test::capture("ffmpeg -hide_banner -nostats -i '" + path + "' -af ebur128=peak=true -f null - 2>&1");
  if (!out) return std::nullopt;
  const auto summary = out->rfind("Summary:");
  if (summary == std::string::npos) return std::nullopt;
  const std::string tail = out->substr(summary);
  // The number after a label such as "I:" in ffmpeg's summary ("I:         -23.0 LUFS").
  const auto number_after = [&](std::string_view label) -> std::optional<double> {
    const auto at = tail.find(label);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(tail.substr(at + label.size()));
    std::string word;
    if (!(in >> word)) return std::nullopt;
    if (word == "-inf") return -std::numeric_limits<double>::infinity();
    try {
      return std::stod(word);
    } catch (...) {
      return std::nullopt;
    }
  };
  const auto integrated = number_after("I:");
  const auto peak = number_after("Peak:");
  if (!integrated || !peak) return std::nullopt;
  return PeerReading{*integrated, *peak};
}

// BS.1770 integrated loudness computed directly: the published 48 kHz K-weighting coefficients in double,
// every 400 ms gating block kept, the absolute and relative gates applied block by block.
double direct_integrated_lufs(const Planar& audio) {
  constexpr std::array<double, 5> shelf{1.53512485958697, -2.69169618940638, 1.19839281085285,
                                        -1.69065929318241, 0.73248077421585};
  constexpr std::array<double, 5> high{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
  auto filter = [](const std::array<double, 5>& c, const std::vector<double>& x) {
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      y[i] = c[0] * x[i] + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
      x2 = x1, x1 = x[i], y2 = y1, y1 = y[i];
    }
    return y;
  };
  const std::size_t frames = audio[0].size(), step = 4800, block = 19200;
  std::vector<double> powers((frames - block) / step + 1, 0.0);
  for (const auto& channel : audio) {
    const auto y = filter(high, filter(shelf, std::vector<double>(channel.begin(), channel.end())));
    for (std::size_t b = 0; b < powers.size(); ++b) {
      double sum = 0;
      for (std::size_t i = b * step; i < b * step + block; ++i) sum += y[i] * y[i];
      powers[b] += sum / double(block);
    }
  }
  auto lufs = [](double p) { return -0.691 + 10 * std::log10(p); };
  auto gated_mean = [&](double gate) {
    double sum = 0;
    std::size_t n = 0;
    for (double p : powers)
      if (lufs(p) > gate) sum += p, ++n;
    return sum / double(n);
  };
  return lufs(gated_mean(lufs(gated_mean(-70.0)) - 10.0));
}

// However hot the mix (float output keeps it all), its loudness is measured and gated like a quiet one's.
TEST(LoudnessMeter, HotMixesReadAsADirectIntegration) {
  std::mt19937 rng(64);
  // Three seconds of stereo noise: two loud seconds, half a second 15 dB down (below the relative gate),
  // half a second 5 dB down.
  Planar base = noise(rng, 0.35f, 144000);
  for (auto& c : base)
    for (std::size_t i = 96000; i < c.size(); ++i) c[i] *= i < 120000 ? 0.17783f : 0.56234f;
  for (double gain_db : {0.0, 30.0, 36.0, 42.0, 120.0, 690.0}) {
    SCOPED_TRACE(gain_db);
    Planar hot = base;
    const auto gain = static_cast<float>(std::pow(10.0, gain_db / 20.0));
    for (auto& c : hot)
      for (float& v : c) v *= gain;
    EXPECT_NEAR(measure(hot), direct_integrated_lufs(hot), 1e-3);
  }
}

// Integrated loudness and true peak against ffmpeg's ebur128 filter, which nobody here wrote.
TEST(LoudnessMeter, AgreesWithFfmpeg) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  test::TempDir dir;
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 0.05f);

  struct Case {
    std::string name;
    Planar audio;
    std::uint32_t mask;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"stereo_sine", {test::sine(440, 48000, 240000, 0.5), test::sine(1500, 48000, 240000, 0.3, 0.7)}, 0});
  Planar noise(2, std::vector<float>(240000));
  for (auto& c : noise)
    for (float& v : c) v = gauss(rng);
  cases.push_back({"stereo_noise", noise, 0});
  Planar surround(6, std::vector<float>(240000));
  for (std::size_t k = 0; k < 6; ++k)
    surround[k] = test::sine(200.0 + 300.0 * double(k), 48000, 240000, 0.1 + 0.05 * double(k), double(k));
  for (float& v : surround[4]) v += gauss(rng);
  cases.push_back({"surround_51", surround, 0x3F});
  // A quiet passage after a loud one exercises the relative gate.
  Planar gated{test::sine(1000, 48000, 480000, 0.5)};
  for (std::size_t i = 240000; i < gated[0].size(); ++i) gated[0][i] *= 0.01f;
  cases.push_back({"mono_gated", gated, 0});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio_io::AudioBuffer buf{c.audio, 48000};
    audio_io::EncodeOptions opt;
    opt.bit_depth = audio_io::BitDepth::Float32;
    auto bytes = c.mask ? audio_io::encode_with_channel_mask(buf, opt, c.mask) : audio_io::encode(buf, opt);
    ASSERT_TRUE(bytes);
    const std::string path = dir.file(c.name + ".wav");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    auto peer = ffmpeg_ebur128(path);
    ASSERT_TRUE(peer);
    LoudnessMeter m(48000, c.audio.size());
    m.process(c.audio, c.audio[0].size());
    EXPECT_NEAR(m.integrated_lufs(), peer->integrated, 0.1);
    EXPECT_NEAR(20 * std::log10(m.true_peak), peer->true_peak_db, 0.3);
  }
}

}  // namespace
}  // namespace halvorin::dsp::meter
