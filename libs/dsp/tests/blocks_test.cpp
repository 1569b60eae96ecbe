/*
 * Pins down the edge behaviour of the small DSP blocks and checks the filter designs against an
 * outside reference. The early tests feed boundary, NaN and infinite values and compare with exact
 * results. The design guards are tested by pairs: an out-of-range argument must give the same
 * coefficients as its replacement. The last test generates a Python script, runs it through scipy
 * and compares its decibel values with those computed here from the float coefficients.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <sstream>

#include <halvorin/dsp/biquad.hpp>
#include <halvorin/dsp/util.hpp>

#include "test_util.hpp"

namespace halvorin::dsp {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(SampleRateRule, UsesSaneRatesAndReplacesTheRest) {
  EXPECT_EQ(sane_rate(0.0f), 48000.0f);
  EXPECT_EQ(sane_rate(500.0f), 48000.0f);
  EXPECT_EQ(sane_rate(NaN), 48000.0f);
  // Infinity takes the default rate, while a finite rate that is too high, as below, is clamped to
  // the maximum.
  EXPECT_EQ(sane_rate(Inf), 48000.0f);
  EXPECT_EQ(sane_rate(1000.0f), 1000.0f);
  EXPECT_EQ(sane_rate(2000000.0f), 1536000.0f);
  EXPECT_EQ(sane_channels(0), 0u);
  EXPECT_EQ(sane_channels(64), 64u);
  EXPECT_EQ(sane_channels(65), 64u);
}

TEST(FramesIn, IsTheShortestProcessedBuffer) {
  std::vector<float> a(100), b(50);
  std::vector<std::span<float>> bufs{a, b};
  // With one channel processed, the 50-frame second buffer does not count, so the requested 80
  // stands; with two it limits the result.
  EXPECT_EQ(frames_in(bufs, 80, 1), 80u);
  EXPECT_EQ(frames_in(bufs, 80, 2), 50u);
  EXPECT_EQ(frames_in(std::vector<std::span<float>>{}, 80, 2), 80u);
}

TEST(Smoother, GlidesSnapsAndKeepsNaN) {
  Smoother at_once(0.0f);
  at_once.target = 1.0f;
  EXPECT_EQ(at_once.advance(1), 1.0f);

  Smoother s(0.0f);
  s.coeff = 0.5f;
  s.target = 1.0f;
  EXPECT_EQ(s.advance(1), 0.5f);
  // Two steps in one call: (0 - 1) * 0.5^2 + 1 = 0.75, exact in binary, so EXPECT_EQ holds.
  s.current = 0.0f;
  EXPECT_EQ(s.advance(2), 0.75f);
  // One step halves the gap to about 0.75e-6, which is under the limit.
  s.current = 1.0f - 1.5e-6f;
  EXPECT_EQ(s.advance(1), 1.0f);  // within (1 + 1) * 1e-6: snaps

  // A NaN state passes neither the equality test nor the snap, so it persists instead of jumping
  // to the target.
  Smoother n(NaN);
  n.coeff = 0.5f;
  n.target = 1.0f;
  EXPECT_TRUE(std::isnan(n.advance(1)));
  Smoother same(3.0f);
  same.coeff = 0.5f;
  EXPECT_EQ(same.advance(1000), 3.0f);

  // 0.02 s at 48000 Hz is 960 samples.
  EXPECT_FLOAT_EQ(smoothing_coeff(0.02f, 48000.0f), std::exp(-1.0f / 960.0f));
  EXPECT_EQ(smoothing_coeff(0.0f, 48000.0f), 0.0f);
  EXPECT_EQ(smoothing_coeff(NaN, 48000.0f), 0.0f);
}

TEST(DcBlocker, CutoffGuardsAndDecay) {
  // A NaN cutoff becomes 5 Hz, and the 5000 Hz one below is held to 1000 Hz.
  EXPECT_FLOAT_EQ(DcBlocker(NaN, 48000.0f).r, std::exp(-2.0f * std::numbers::pi_v<float> * 5.0f / 48000.0f));
  EXPECT_FLOAT_EQ(DcBlocker(5000.0f, 48000.0f).r,
                  std::exp(-2.0f * std::numbers::pi_v<float> * 1000.0f / 48000.0f));
  EXPECT_EQ(DcBlocker(5.0f, 0.0f).r, DcBlocker(5.0f, 48000.0f).r);

  // For a constant input only the first sample makes a difference; that step then decays by about
  // exp(-40 * pi) over the 48000 samples.
  DcBlocker b(20.0f, 48000.0f);
  float y = 1.0f;
  for (int i = 0; i < 48000; ++i) y = b.process(0.5f);
  EXPECT_LT(std::fabs(y), 1e-6f);
  DcBlocker inf(5.0f, 48000.0f);
  EXPECT_EQ(inf.process(Inf), 0.0f);
  // The stored input must be the replaced value, or the next difference would be infinite.
  EXPECT_EQ(inf.x1, 0.0f);
}

TEST(DelayLine, PowerOfTwoRingAndReadConvention) {
  DelayLine d;
  struct Case {
    std::size_t max_delay, len;
  };
  // Length is max_delay + 4 rounded up to a power of two: 124 gives exactly 128, 125 gives 129 and
  // so 256. The last case hits the cap and really allocates 2^26 floats, 256 MiB.
  for (auto c :
       {Case{0, 4}, Case{100, 128}, Case{124, 128}, Case{125, 256}, Case{std::size_t{1} << 30, 1u << 26}}) {
    d.allocate(c.max_delay);
    EXPECT_EQ(d.buf.size(), c.len) << c.max_delay;
    EXPECT_EQ(d.mask, c.len - 1);
  }
  d.allocate(10);
  d.write(1);
  d.write(2);
  d.write(3);
  // Delay 0 is the newest sample written, so delay 2 reaches back to the first of three.
  EXPECT_EQ(d.read(0), 3.0f);
  EXPECT_EQ(d.read(2), 1.0f);
  d.clear();
  EXPECT_EQ(d.read(0), 0.0f);
}

TEST(CoeffsDesign, GuardsOnFrequencyQAndGain) {
  using K = FilterKind;
  EXPECT_EQ(Coeffs::design(K::LowPass, NaN, 0.7f, 0, 48000),
            Coeffs::design(K::LowPass, 1000, 0.7f, 0, 48000));
  // The frequency ceiling scales with the rate: 23520 is 0.49 * 48000.
  EXPECT_EQ(Coeffs::design(K::LowPass, 30000, 0.7f, 0, 48000),
            Coeffs::design(K::LowPass, 23520, 0.7f, 0, 48000));
  EXPECT_EQ(Coeffs::design(K::LowPass, 0.1f, 0.7f, 0, 48000), Coeffs::design(K::LowPass, 1, 0.7f, 0, 48000));
  // A Q of zero is raised to the minimum, whereas NaN below selects the default 1/sqrt(2).
  EXPECT_EQ(Coeffs::design(K::Peak, 1000, 0, 6, 48000), Coeffs::design(K::Peak, 1000, 0.025f, 6, 48000));
  EXPECT_EQ(Coeffs::design(K::Peak, 1000, NaN, 6, 48000),
            Coeffs::design(K::Peak, 1000, static_cast<float>(1 / std::numbers::sqrt2), 6, 48000));
  EXPECT_EQ(Coeffs::design(K::Peak, 1000, 1, 100, 48000), Coeffs::design(K::Peak, 1000, 1, 48, 48000));
  EXPECT_EQ(Coeffs::design(K::Peak, 1000, 1, NaN, 48000), Coeffs::design(K::Peak, 1000, 1, 0, 48000));
  EXPECT_EQ(Coeffs::design(K::LowPass, 1000, 1, 0, NaN), Coeffs::design(K::LowPass, 1000, 1, 0, 48000));

  // At 0 dB the numerator equals the denominator, so the peak filter passes its input unchanged.
  const Coeffs flat = Coeffs::design(K::Peak, 1000, 1, 0, 48000);
  EXPECT_EQ(flat.b0, 1.0f);
  EXPECT_EQ(flat.b1, flat.a1);
  EXPECT_EQ(flat.b2, flat.a2);

  const Coeffs hp = Coeffs::design(K::OnePoleHighPass, 1000, 5, 12, 48000);
  // Opposite coefficients cancel at DC, and the zero second-order terms let a one-pole filter run
  // as a biquad.
  EXPECT_EQ(hp.b1, -hp.b0);
  EXPECT_EQ(hp.b2, 0.0f);
  EXPECT_EQ(hp.a2, 0.0f);
  EXPECT_EQ(hp, Coeffs::design(K::OnePoleHighPass, 1000, 1, 0, 48000));  // Q and gain unused
}

TEST(Biquad, NaNInputGivesZeroAndRestartsFromZeroState) {
  Biquad b = Biquad::design(FilterKind::LowPass, 1000, 0.7f, 0, 48000);
  // The samples before the NaN fill the state, so the final zero would come out non-zero if that
  // state were kept.
  std::vector<float> x{1.0f, 0.5f, NaN, 0.0f};
  b.process_block(x, x.size());
  EXPECT_EQ(x[2], 0.0f);
  EXPECT_EQ(x[3], 0.0f);  // zero state, zero input
  EXPECT_EQ(b.z1, 0.0f);
  EXPECT_EQ(b.z2, 0.0f);
  std::vector<float> y{1.0f, 1.0f};
  b.process_block(y, 1);
  EXPECT_EQ(y[1], 1.0f);  // only `count` samples
}

// Evaluates the transfer function on the unit circle, with z1 and z2 as one and two samples of
// delay. The leading 1.0 stands for a0, so the coefficients must already be divided by it.
std::complex<double> response(const Coeffs& c, double f, double fs) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
  const std::complex<double> z2 = z1 * z1;
  return (double{c.b0} + double{c.b1} * z1 + double{c.b2} * z2) /
         (1.0 + double{c.a1} * z1 + double{c.a2} * z2);
}

// Magnitudes of every kind against the cookbook designed independently in Python and evaluated by
// scipy.signal.freqz, in double precision.
TEST(Biquad, MagnitudeMatchesCookbookFromScipy) {
  if (!test::capture("/usr/bin/python3 -c 'import scipy.signal' 2>/dev/null")) GTEST_SKIP() << "no scipy";
  struct Case {
    FilterKind kind;
    const char* name;
    float freq, q, gain, fs;
  };
  const std::vector<Case> cases{
      {FilterKind::LowPass, "lp", 1000, 0.707f, 0, 48000},
      {FilterKind::HighPass, "hp", 80, 0.5411961f, 0, 44100},
      {FilterKind::BandPass, "bp", 2500, 2, 0, 48000},
      {FilterKind::Notch, "notch", 1000, 2, 0, 48000},
      {FilterKind::Peak, "peak", 1000, 1, 6, 48000},
      {FilterKind::Peak, "peak", 12000, 4, -18, 96000},
      {FilterKind::LowShelf, "ls", 100, 0.707f, 9, 48000},
      {FilterKind::HighShelf, "hs", 8000, 0.707f, -12, 48000},
      {FilterKind::AllPass, "ap", 500, 0.7f, 0, 48000},
      {FilterKind::OnePoleLowPass, "lp1", 3000, 1, 0, 48000},
      {FilterKind::OnePoleHighPass, "hp1", 20, 1, 0, 32000},
      {FilterKind::LowPass, "lp", 200, 0.707f, 0, 96000},
  };
  // The highest probe must stay below half the lowest rate in the table, 16000 Hz for the 32000 Hz
  // case.
  const std::vector<double> probes{10, 50, 100, 440, 1000, 3000, 7000, 12000, 15000};
  std::ostringstream script;
  script << R"(
import math, numpy as np, scipy.signal as ss
def design(kind, f, q, g, fs):
    w0 = 2*math.pi*f/fs; A = 10**(g/40); c = math.cos(w0); al = math.sin(w0)/(2*q); sa = 2*math.sqrt(A)*al
    if kind == 'lp1' or kind == 'hp1':
        K = math.tan(w0/2)
        if kind == 'lp1': return [K/(1+K), K/(1+K)], [1, (K-1)/(1+K)]
        return [1/(1+K), -1/(1+K)], [1, (K-1)/(1+K)]
    return {
      'lp': ([(1-c)/2, 1-c, (1-c)/2], [1+al, -2*c, 1-al]),
      'hp': ([(1+c)/2, -(1+c), (1+c)/2], [1+al, -2*c, 1-al]),
      'bp': ([al, 0, -al], [1+al, -2*c, 1-al]),
      'notch': ([1, -2*c, 1], [1+al, -2*c, 1-al]),
      'peak': ([1+al*A, -2*c, 1-al*A], [1+al/A, -2*c, 1-al/A]),
      'ls': ([A*((A+1)-(A-1)*c+sa), 2*A*((A-1)-(A+1)*c), A*((A+1)-(A-1)*c-sa)],
             [(A+1)+(A-1)*c+sa, -2*((A-1)+(A+1)*c), (A+1)+(A-1)*c-sa]),
      'hs': ([A*((A+1)+(A-1)*c+sa), -2*A*((A-1)+(A+1)*c), A*((A+1)+(A-1)*c-sa)],
             [(A+1)-(A-1)*c+sa, 2*((A-1)-(A+1)*c), (A+1)-(A-1)*c-sa]),
      'ap': ([1-al, -2*c, 1+al], [1+al, -2*c, 1-al]),
    }[kind]
probes = [)";
  for (double p : probes) script << p << ",";
  script << "]\n";
  for (const auto& c : cases) {
    // Each case prints one line with its probes in order. The 1e-300 floor keeps log10 defined
    // where the response is exactly zero.
    script << "b, a = design('" << c.name << "', " << c.freq << ", " << c.q << ", " << c.gain << ", " << c.fs
           << ")\n_, h = ss.freqz(b, a, worN=probes, fs=" << c.fs << ")\n"
           << "print(' '.join(repr(20*math.log10(max(abs(x), 1e-300))) for x in h))\n";
  }
  test::TempDir dir;
  const std::string path = dir.file("cookbook.py");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.str().c_str(), f);
    // Closing flushes the script to disk; Python could otherwise read an incomplete file.
    std::fclose(f);
  }
  auto out = test::capture("/usr/bin/python3 " + path);
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  for (const auto& c : cases) {
    const Coeffs ours = Coeffs::design(c.kind, c.freq, c.q, c.gain, c.fs);
    for (double p : probes) {
      double want = 0;
      // Read before the skip below, so that the stream stays in step with the cases and probes.
      lines >> want;
      // The notch at its own 1000 Hz centre may give minus infinity here; its deep reference value
      // makes the next line skip it.
      const double got = 20.0 * std::log10(std::abs(response(ours, p, c.fs)));
      if (want < -60.0) continue;  // deep stop band: float coefficients differ far below the signal
      EXPECT_NEAR(got, want, 0.01) << c.name << " f=" << c.freq << " at " << p << " Hz";
    }
  }
}

}  // namespace
}  // namespace halvorin::dsp
