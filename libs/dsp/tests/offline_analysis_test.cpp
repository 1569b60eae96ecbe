/*
 * Checks four analyses of finished audio: onset detection, the search for non-silent ranges,
 * conversion to notes, and the pitch estimate. Small builders make clicks, plucks, bursts and
 * steps, and the tests compare the results with known frames, notes or frequencies, exactly where
 * the answer is fixed and within a tolerance elsewhere. Onsets and ranges are computed twice, by
 * one call on the whole buffer and by a scan object fed in pieces and then finished, and both must
 * agree however the audio is cut. Damaged samples, unusable rates and channels of unequal length
 * run through the same checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <halvorin/dsp/audio_to_midi.hpp>
#include <halvorin/dsp/silence.hpp>
#include <halvorin/dsp/transient.hpp>

#include "test_util.hpp"

namespace halvorin::dsp {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

using offline::Channels;
using offline::FrameRange;
using Onsets = std::vector<std::uint64_t>;

// Feeds `in` to a scan `stretch` frames at a time (the last stretch shorter), each channel cut at the same
// frames whatever its own length.
template <typename Scan>
void feed_in_stretches(Scan& scan, const Channels& in, std::size_t stretch) {
  // The longest channel sets the length, so the scan hears frames that a shorter channel no longer
  // has. Without channels the length is 0, nothing is fed, and the scan goes straight to its
  // finish. A stretch of 0 would never advance the loop.
  std::size_t len = 0;
  for (const auto& ch : in) len = std::max(len, ch.size());
  for (std::size_t at = 0; at < len; at += stretch) {
    const std::size_t n = std::min(stretch, len - at);
    Channels piece;
    // Both ends are clamped to the channel's own size. With stretches of 3, a channel of 4 samples
    // beside one of 10 gives 3 samples, then 1, then empty pieces.
    for (const auto& ch : in)
      piece.emplace_back(ch.begin() + static_cast<std::ptrdiff_t>(std::min(at, ch.size())),
                         ch.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, ch.size())));
    // The frame count is passed apart from the pieces because a piece may hold fewer samples than
    // that, or none.
    scan.feed(piece, n);
  }
}

// One silent channel with single samples set. Positions must lie below the frame count, since
// nothing checks them.
Channels clicks(std::size_t frames, std::vector<std::size_t> at, float value = 0.8f) {
  Channels c{std::vector<float>(frames, 0.0f)};
  for (std::size_t i : at) c[0][i] = value;
  return c;
}

// Decaying 330 Hz plucks starting at the given frames.
Channels plucks(std::size_t frames, const std::vector<std::size_t>& at, const std::vector<float>& amps) {
  // The plucks are summed, so one still ringing runs on under the next. The decay brings a pluck
  // to about 5% after 0.1 s, and to almost nothing over the 24000 frames between the plucks used
  // below. Time is counted at 48 kHz, so the audio must be analysed at that rate.
  Channels c{std::vector<float>(frames, 0.0f)};
  for (std::size_t k = 0; k < at.size(); ++k)
    for (std::size_t i = at[k]; i < frames; ++i) {
      const double t = double(i - at[k]) / 48000.0;
      c[0][i] +=
          static_cast<float>(amps[k] * std::exp(-t * 30.0) * std::sin(2.0 * std::numbers::pi * 330.0 * t));
    }
  return c;
}

// A constant level counts as nothing to find: audio that is already at 0.3 in its first sample has
// no onset there.
TEST(Transients, NothingToFind) {
  const std::vector<Channels> inputs{
      {},
      Channels{{}},
      Channels{std::vector<float>(48000, 0.0f)},
      Channels{std::vector<float>(48000, 0.3f)},
      clicks(2047, {1000}),  // shorter than one analysis frame
      Channels{std::vector<float>(48000, NaN)},
  };
  for (const auto& in : inputs) EXPECT_EQ(offline::detect_transients(in, 48000.0f, 0.5f), Onsets{});
}

// The match is exact, also at positions such as 30011 that lie on no round grid. Rates of 0 and
// NaN must give what 48 kHz gives.
TEST(Transients, ClicksAreFoundAtTheirSample) {
  struct Case {
    Channels in;
    float rate;
    Onsets expected;
  };
  const std::vector<Case> cases{
      {clicks(48000, {10000}), 48000.0f, {10000}},
      {clicks(96000, {10000, 30011, 70000}), 48000.0f, {10000, 30011, 70000}},
      {clicks(48000, {10000}), 0.0f, {10000}},
      {clicks(48000, {10000}), NaN, {10000}},
      {clicks(44100, {20000}), 44100.0f, {20000}},
      // Two clicks closer than the minimum spacing: only the first.
      {clicks(48000, {10000, 10700}), 48000.0f, {10000}},
  };
  for (const auto& c : cases) EXPECT_EQ(offline::detect_transients(c.in, c.rate, 0.5f), c.expected);

  // A second channel that is silent halves the mono mix but finds the same onset; a shorter channel too.
  Channels two = clicks(48000, {10000});
  // This one channel is both the silent and the short one: it ends at frame 100, long before the
  // click at 10000.
  two.push_back(std::vector<float>(100, 0.0f));
  EXPECT_EQ(offline::detect_transients(two, 48000.0f, 0.5f), Onsets{10000});
}

TEST(Transients, PlucksAndSensitivity) {
  // The last pluck, at 0.05, is faint enough that the test leaves open whether it is found. That
  // is why at least three onsets are required and the first three alone are compared.
  const auto in = plucks(96000, {6000, 30000, 54000, 78000}, {0.8f, 0.4f, 0.6f, 0.05f});
  const auto found = offline::detect_transients(in, 48000.0f, 0.5f);
  ASSERT_GE(found.size(), 3u);
  for (auto f : found) std::printf("onset %llu\n", (unsigned long long)f);
  // A pluck starts from zero and rises with its sine, whose period is about 145 frames, so the
  // onset may lie up to 64 frames, 1.3 ms, away.
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(double(found[k]), double(std::vector{6000, 30000, 54000}[k]), 64.0);
  // Strictly increasing, and more sensitivity never finds fewer.
  for (std::size_t k = 1; k < found.size(); ++k) EXPECT_GT(found[k], found[k - 1]);
  // These compare the number of onsets, not their positions.
  EXPECT_GE(offline::detect_transients(in, 48000.0f, 1.0f).size(), found.size());
  EXPECT_LE(offline::detect_transients(in, 48000.0f, 0.0f).size(), found.size());

  struct Same {
    // Sensitivities that are not finite act as 0.5; finite ones outside 0 to 1 act as the nearer
    // end.
    float given, as;
  };
  for (auto [given, as] : std::vector<Same>{{NaN, 0.5f}, {Inf, 0.5f}, {2.0f, 1.0f}, {-1.0f, 0.0f}})
    EXPECT_EQ(offline::detect_transients(in, 48000.0f, given), offline::detect_transients(in, 48000.0f, as))
        << given;
}

// Handed over or not, the channels give the same onsets, to the sample,
// on noise bursts whose channels differ, with samples that do not count and with a channel shorter than the
// first or than another.
TEST(Transients, ChannelsHandedOverFindTheSameOnsets) {
  // A generator in plain unsigned arithmetic, whose wrap-around is defined, gives the same samples
  // everywhere, which the standard library's distributions do not promise. The upper 24 bits fit a
  // float exactly and map to -1 up to just below 1.
  std::uint32_t seed = 12345;
  const auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  };
  Channels bursts(2, std::vector<float>(96000, 0.0f));
  for (const std::size_t at : {5000u, 21000u, 40007u, 71000u})
    for (std::size_t i = at; i < at + 3000; ++i) {
      bursts[0][i] = 0.7f * noise();
      bursts[1][i] = 0.2f * noise();
    }
  // The odd samples sit inside the bursts at 21000 and 40007, where they could disturb an onset
  // that has to be found.
  Channels odd = bursts;
  odd[1][22000] = NaN;
  odd[0][41000] = Inf;
  odd[0][41001] = -0.0f;
  Channels short_second = bursts;
  // Cut at 30000, a channel keeps the first two bursts and lacks the last two, which the other
  // channel must then supply.
  short_second[1].resize(30000);
  Channels short_first = bursts;
  short_first[0].resize(30000);
  for (const auto& in : {bursts, odd, short_second, short_first}) {
    const auto expected = offline::detect_transients(in, 48000.0f, 0.7f);
    // Makes sure the comparison below is not between two empty lists.
    ASSERT_GE(expected.size(), 3u);
    // The copy is given up to the call and not read afterwards; the call above took its input as
    // const and left it whole.
    Channels handed = in;
    EXPECT_EQ(offline::detect_transients(std::move(handed), 48000.0f, 0.7f), expected);
  }
}

// The onsets of noise bursts, steps, bursts between digital silence, samples large enough to overflow the
// transform, and bursts at the highest frequency, at several rates (so several transform sizes) and
// sensitivities: exactly these frames. Any change to how the detector computes must leave them to the frame.
TEST(Transients, OnsetsOfATableOfInputsAreTheseFrames) {
  // One sequence of draws runs through the inputs in the order they are built. Adding, removing or
  // reordering an input changes the samples of those after it, and with them the frames expected
  // below.
  std::uint32_t seed = 2024;
  const auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  };
  struct Burst {
    std::size_t at, len;
    float amp;
  };
  const auto bursts = [&](std::size_t frames, std::size_t channels, std::vector<Burst> list,
                          float bed = 0.0f) {
    // The bed draws a value for each sample even at level 0, so the sequence advances by the same
    // amount whatever the level.
    Channels c(channels, std::vector<float>(frames, 0.0f));
    for (auto& ch : c)
      for (auto& x : ch) x = bed * noise();
    // A burst replaces the bed instead of adding to it and stops at the end of the audio. Channels
    // get separate draws at falling levels: an amplitude of 0.7 reaches 0.7 in the first and 0.35
    // in the second.
    for (const auto& b : list)
      for (std::size_t i = b.at; i < b.at + b.len && i < frames; ++i)
        for (std::size_t k = 0; k < channels; ++k) c[k][i] = b.amp * noise() / static_cast<float>(k + 1);
    return c;
  };
  // The steps out of silence at 7000 and up to 0.9 at 80000 are expected at their own frame. Those
  // at 30000 and 52001 are expected at 28160 and 50176, multiples of 512 less than 2048 frames
  // earlier.
  Channels steps{std::vector<float>(100000, 0.0f)};
  for (std::size_t i = 0; i < steps[0].size(); ++i)
    steps[0][i] = i < 7000 ? 0.0f : i < 30000 ? 0.3f : i < 52001 ? -0.5f : i < 80000 ? 0.05f : 0.9f;
  Channels silent_gaps = bursts(110000, 2, {{10000, 3000, 0.5f}, {40000, 100, 0.8f}, {70001, 4000, 0.3f}});
  // A value too small for a normal float, and below it a run of negative zeros, which equal 0 but
  // differ in their bits. Neither may add an onset to the silence.
  silent_gaps[0][25000] = 1e-40f;
  for (std::size_t i = 50000; i < 52000; ++i) silent_gaps[1][i] = -0.0f;
  // The large burst stays finite as samples, near the top of the float range. The expected lists
  // are empty, so the ordinary burst at 60000 is not reported either.
  Channels huge = bursts(100000, 1, {{20000, 2000, 3e38f}, {60000, 3000, 0.5f}}, 0.001f);
  // The sign flips at every sample, which is half the sampling rate. The burst at 15000 is
  // expected at 15872 for the two lower sensitivities, and at both frames for 0.9.
  Channels nyquist = bursts(90000, 1, {}, 0.01f);
  for (const std::size_t at : {15000u, 45000u, 70000u})
    for (std::size_t i = at; i < at + 2500; ++i) nyquist[0][i] = (i % 2 ? 0.6f : -0.6f);
  // The faint burst at 52000 tells the sensitivities apart: at 48 kHz it is missing at 0.2 and
  // present at 0.5 and 0.9.
  const std::vector<Burst> spread{
      {6000, 2500, 0.7f}, {21000, 4000, 0.2f}, {33000, 300, 0.9f}, {52000, 8000, 0.05f}, {90001, 3000, 0.6f}};

  // The rate is only what the detector is told. Nothing is resampled, so the bursts keep their
  // frame numbers at every rate.
  struct Case {
    const char* what;
    Channels in;
    float rate;
    std::vector<Onsets> expected;  // at sensitivity 0.2, 0.5 and 0.9
  };
  const std::vector<Case> cases{
      {"noise bursts, 48 kHz",
       bursts(120000, 2, spread, 0.002f),
       48000.0f,
       {{6000, 21000, 33001, 90002}, {6000, 21000, 33001, 52000, 90002}, {6000, 21000, 33001, 52000, 90002}}},
      {"noise bursts, 44.1 kHz",
       bursts(120000, 2, spread, 0.002f),
       44100.0f,
       {{6001, 21000, 33000, 90002}, {6001, 21000, 33000, 52001, 90002}, {6001, 21000, 33000, 52001, 90002}}},
      {"noise bursts, 96 kHz",
       bursts(120000, 2, spread, 0.002f),
       96000.0f,
       {{6000, 21000, 33000, 90002}, {6000, 21000, 33000, 52000, 90002}, {6000, 21000, 33000, 52000, 90002}}},
      {"noise bursts, 8 kHz",
       bursts(120000, 1, spread, 0.002f),
       8000.0f,
       {{6000, 21000, 33000, 52000, 90001},
        {6000, 21000, 33000, 52000, 90001},
        {6000, 21000, 33000, 52000, 90001}}},
      {"noise bursts, 192 kHz",
       bursts(200000, 2, spread, 0.002f),
       192000.0f,
       {{33000, 90002}, {33000, 52000, 90002}, {6000, 21001, 33000, 52000, 90002}}},
      {"steps",
       steps,
       48000.0f,
       {{7000, 28160, 50176, 80000}, {7000, 28160, 50176, 80000}, {7000, 28160, 50176, 80000}}},
      {"bursts between digital silence",
       silent_gaps,
       48000.0f,
       {{10001, 40000, 70003}, {10001, 40000, 70003}, {10001, 40000, 70003}}},
      {"samples that overflow the transform", huge, 48000.0f, {{}, {}, {}}},
      {"bursts at the highest frequency",
       nyquist,
       48000.0f,
       {{15872, 46080}, {15872, 46080, 71168}, {15000, 15872, 45000, 46080, 70000, 71168}}},
  };
  for (const auto& c : cases)
    for (std::size_t k = 0; k < 3; ++k) {
      const float sensitivity = std::vector{0.2f, 0.5f, 0.9f}[k];
      const auto found = offline::detect_transients(c.in, c.rate, sensitivity);
      EXPECT_EQ(found, c.expected[k]) << c.what << ", sensitivity " << sensitivity;
      Channels handed = c.in;
      EXPECT_EQ(offline::detect_transients(std::move(handed), c.rate, sensitivity), found) << c.what;
    }
  // Heard a stretch at a time, of any size, the frames give the same onsets.
  for (const auto& c : cases) {
    std::size_t len = 0;
    for (const auto& ch : c.in) len = std::max(len, ch.size());
    for (const std::size_t stretch : {std::size_t{1}, std::size_t{1000}, std::size_t{4099}, len}) {
      // Stretches of one frame take a call per frame, 120000 for the first input, so the other
      // inputs go without them.
      if (stretch == 1 && &c != &cases.front()) continue;
      // Finishing consumes the scan, so each stretch size needs a new one. The sensitivity of 0.5
      // belongs to the second expected list.
      offline::TransientScan scan(c.rate, 0.5f);
      feed_in_stretches(scan, c.in, stretch);
      EXPECT_EQ(std::move(scan).finish(), c.expected[1]) << c.what << ", stretches of " << stretch;
    }
  }
}

TEST(NonSilentRanges, Cases) {
  struct Case {
    const char* what;
    Channels in;
    float threshold;
    // The gap is the number of quiet frames in a row that ends a range; the other two widen a
    // range at its start and its end. All are in frames, and ranges exclude their end.
    std::uint64_t gap, before, after;
    std::vector<FrameRange> expected;
  };
  const auto loud = [](std::size_t len, std::vector<std::pair<std::size_t, std::size_t>> spans,
                       float v = 0.5f) {
    std::vector<float> x(len, 0.0f);
    for (auto [a, b] : spans)
      for (std::size_t i = a; i < b; ++i) x[i] = v;
    return x;
  };
  // Padding {5, 10} by 3 gives 2 to 13, cut to the 12 frames there are. Padding {0, 10} by 2 after
  // and {13, 20} by 1 before makes both meet at 12, so they merge. A level of -48 dBFS is about
  // 0.00398, which puts 0.004 just above it and 0.001 below.
  const std::vector<Case> cases{
      {"empty", {}, -48, 0, 0, 0, {}},
      {"empty channels", Channels{{}, {}}, -48, 0, 0, 0, {}},
      {"gap of 5 splits at 5", Channels{loud(20, {{0, 10}, {15, 20}})}, -48, 5, 0, 0, {{0, 10}, {15, 20}}},
      {"gap of 5 joins at 6", Channels{loud(20, {{0, 10}, {15, 20}})}, -48, 6, 0, 0, {{0, 20}}},
      {"padding clamps", Channels{loud(12, {{5, 10}})}, -48, 1, 3, 3, {{2, 12}}},
      {"touching after padding merge", Channels{loud(20, {{0, 10}, {13, 20}})}, -48, 1, 1, 2, {{0, 20}}},
      {"huge padding saturates", Channels{loud(20, {{8, 9}})}, -48, 1, 100, UINT64_MAX, {{0, 20}}},
      {"quiet under threshold", Channels{loud(20, {{3, 6}}, 0.001f)}, -48, 1, 0, 0, {}},
      {"NaN threshold is -48 dBFS", Channels{loud(20, {{3, 6}}, 0.004f)}, NaN, 1, 0, 0, {{3, 6}}},
      {"-200 dBFS: any finite non-zero", Channels{loud(20, {{3, 6}}, 1e-30f)}, -200, 1, 0, 0, {{3, 6}}},
      {"exactly at the level is quiet", Channels{loud(20, {{3, 6}}, 1.0f)}, 0, 1, 0, 0, {}},
      {"non-finite never loud", Channels{{0.0f, NaN, Inf, -Inf, 0.5f, 0.0f}}, -200, 1, 0, 0, {{4, 5}}},
      {"any channel, lengths differ",
       Channels{loud(4, {{1, 2}}), loud(10, {{8, 9}}, -0.5f)},
       -48,
       1,
       0,
       0,
       {{1, 2}, {8, 9}}},
      {"gap 0 acts as 1", Channels{loud(10, {{1, 2}, {3, 4}})}, -48, 0, 0, 0, {{1, 2}, {3, 4}}},
      {"gap 2 bridges one quiet frame", Channels{loud(10, {{1, 2}, {3, 4}})}, -48, 2, 0, 0, {{1, 4}}},
      {"runs across thousands of frames",
       Channels{loud(10000, {{100, 4096}, {4099, 4200}, {8000, 8192}, {8193, 9000}}),
                loud(9500, {{4096, 4097}}, -0.5f), loud(9500, {{9100, 9200}}, NaN)},
       -48,
       2,
       0,
       0,
       {{100, 4097}, {4099, 4200}, {8000, 9000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offline::non_silent_ranges(c.in, c.threshold, c.gap, c.before, c.after), c.expected) << c.what;
    // Heard a stretch at a time, of any size, the frames give the same ranges.
    for (const std::size_t stretch : {1, 2, 3, 7}) {
      // Small stretches cut through quiet runs, so the scan has to carry their length from call to
      // call: in steps of 3, the gap from 10 to 15 is split at 12. The empty inputs are never fed
      // and must still finish with no ranges.
      offline::NonSilentScan scan(c.threshold, c.gap, c.before, c.after);
      feed_in_stretches(scan, c.in, stretch);
      EXPECT_EQ(std::move(scan).finish(), c.expected) << c.what << ", stretches of " << stretch;
    }
  }
}

TEST(AudioToNotes, SteadyTone) {
  // A sine of RMS 0.2 (amplitude 0.2 * sqrt(2)): velocity trunc(0.4 * 87 + 40).
  const auto x = test::sine(440.0, 48000.0, 24000, 0.2 * std::sqrt(2.0));
  // Start, end, note and velocity: 0.4 * 87 + 40 is 74.8, cut to 74. The note runs to the last
  // frame, although 24000 is no multiple of the 552 frames that note starts fall on.
  const std::vector<pitch_detect::DetectedNote> expected{{0, 24000, 69, 74}};
  EXPECT_EQ(pitch_detect::audio_to_notes(x, 48000.0f), expected);
  // Unusable rates are taken as 48 kHz and do not fail.
  for (float rate : {0.0f, -44100.0f, NaN, Inf})
    EXPECT_EQ(pitch_detect::audio_to_notes(x, rate), expected) << rate;
}

TEST(AudioToNotes, NothingToFind) {
  EXPECT_TRUE(pitch_detect::audio_to_notes(test::sine(440.0, 48000.0, 2000, 0.5), 48000.0f).empty());
  EXPECT_TRUE(pitch_detect::audio_to_notes(std::vector<float>(48000, 0.0f), 48000.0f).empty());
  // A clear tone with an RMS of 0.0099, just under 0.01, counts as silence.
  EXPECT_TRUE(
      pitch_detect::audio_to_notes(test::sine(440.0, 48000.0, 48000, 0.01 * std::sqrt(2.0) * 0.99), 48000.0f)
          .empty());
}

TEST(AudioToNotes, MelodyWithRestsAndVelocities) {
  // 261.63 Hz (60) loud, a rest, 261.63 Hz again quieter, a rest, 392 Hz (67): a rest splits equal notes.
  std::vector<float> x;
  // A rest is a tone of amplitude 0. The parts begin at frames 0, 24000, 33600, 57600 and 67200.
  const auto add = [&](double f, double seconds, double amp) {
    const auto s = test::sine(f, 48000.0, static_cast<std::size_t>(seconds * 48000.0), amp);
    x.insert(x.end(), s.begin(), s.end());
  };
  add(261.63, 0.5, 0.8);
  add(0.0, 0.2, 0.0);
  add(261.63, 0.5, 0.1);
  add(0.0, 0.2, 0.0);
  add(392.0, 0.5, 0.3);
  const auto notes = pitch_detect::audio_to_notes(x, 48000.0f);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].note, 60);
  EXPECT_EQ(notes[1].note, 60);
  EXPECT_EQ(notes[2].note, 67);
  EXPECT_EQ(notes[0].start, 0u);
  // The velocity formula reaches its top, 87 + 40, at an RMS of 0.5; an amplitude of 0.8 has about
  // 0.566 and is held at 127.
  EXPECT_EQ(notes[0].velocity, 127);  // RMS above 0.5
  // The RMS is about 0.0707, so the formula gives 52.3, cut to 52.
  EXPECT_EQ(notes[1].velocity, std::uint8_t(std::trunc(2.0f * 0.1f / std::sqrt(2.0f) * 87.0f + 40.0f)));
  EXPECT_EQ(notes[2].end, x.size());
  for (std::size_t k = 0; k < notes.size(); ++k) {
    EXPECT_LT(notes[k].start, notes[k].end);
    EXPECT_EQ(notes[k].start % 552, 0u);
    if (k > 0) {
      EXPECT_LE(notes[k - 1].end, notes[k].start);
    }
  }
  // The first note ends inside the rest, where the frames fall silent.
  EXPECT_GT(notes[0].end, 24000u - 2208u);
  EXPECT_LE(notes[0].end, 24000u + 552u);
}

TEST(Yin, EstimatesAndRefusals) {
  struct Case {
    double freq;
    float rate;
  };
  // The tolerance of 0.2% is finer than whole-sample periods allow: 440 Hz at 44.1 kHz has a
  // period of 100.23 samples, and rounding that to 100 would read 441 Hz, outside the 0.88 Hz
  // permitted.
  for (auto [f, rate] :
       std::vector<Case>{{82.41, 48000}, {220, 48000}, {440, 44100}, {1000, 48000}, {1500, 96000}}) {
    const auto frame = test::sine(f, rate, 4096, 0.5);
    const auto got = pitch_detect::yin(frame, rate, 50.0f, 1600.0f, 0.15f);
    ASSERT_TRUE(got.has_value()) << f;
    EXPECT_NEAR(*got, f, f * 0.002) << f;
  }
  const auto frame = test::sine(440.0, 48000.0, 2208, 0.5);
  EXPECT_FALSE(pitch_detect::yin(std::span(frame).first(63), 48000.0f, 50.0f, 1600.0f, 0.15f));
  // Here an unusable rate is refused, where the note conversion falls back to 48 kHz.
  for (float rate : {0.0f, -1.0f, NaN, Inf})
    EXPECT_FALSE(pitch_detect::yin(frame, rate, 50.0f, 1600.0f, 0.15f));
  // Highest below lowest: the band becomes 50..51 Hz, where a 440 Hz tone has no period.
  EXPECT_FALSE(pitch_detect::yin(frame, 48000.0f, 50.0f, 40.0f, 0.15f));
  // A tone inside the band of 50 to 51 Hz is found, which shows that the reversed limits are
  // adjusted and searched, not refused outright. Its period is about 950 samples, so the frame
  // holds a little over two.
  const auto low = test::sine(50.5, 48000.0, 2208, 0.5);
  const auto got = pitch_detect::yin(low, 48000.0f, 50.0f, 40.0f, 0.15f);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, 50.5f, 0.5f);
}

}  // namespace
}  // namespace halvorin::dsp
