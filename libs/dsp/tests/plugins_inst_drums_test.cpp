/*
 * Triggers drum hits, renders a few frames and then reads the voice state of the synth, because
 * decay speeds and stealing are hard to judge from audio. Notes carry a frame offset and take
 * effect while that frame is rendered, so a test renders before it looks at the voices they start.
 * Hits take free voices from index 0 upwards, which is how the tests know where to look. Expected
 * decay coefficients are worked out for 48 kHz.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <halvorin/dsp/plugins/drums.hpp>
#include <halvorin/dsp/registry.hpp>

namespace halvorin::dsp::plugins {
namespace {

std::vector<float> render(Plugin& p, std::size_t frames) {
  // The buffer starts at 7, so frames that process leaves alone or adds to show up in the silence
  // check.
  std::vector<std::vector<float>> buf(2, std::vector<float>(frames, 7.0f));
  auto spans = spans_of(buf);
  p.process(spans, frames);
  EXPECT_EQ(buf[0], buf[1]);
  return buf[0];
}

// Renders one frame at a time until the voice is free; the number of frames, capped.
std::size_t frames_until_free(DrumSynth& d, std::size_t voice, std::size_t cap) {
  for (std::size_t i = 0; i < cap; ++i) {
    // The check comes before the render, so a voice that is already free costs 0 frames. A voice
    // that never ends returns the cap and fails the caller's bound instead of hanging the test.
    if (!d.voices()[voice].drum) return i;
    render(d, 1);
  }
  return cap;
}

// Per-frame factor for a 60 dB decay over the given time. The rate is fixed, so it fits only a
// synth prepared at 48 kHz.
float c(float seconds) {
  return sixty_db_coef(seconds * 48000.0f);
}

TEST(DrumSynth, NoteMap) {
  struct Row {
    std::uint8_t note;
    std::optional<DrumKind> drum;
    float tom = 0.0f;
  };
  // Rows without a drum mark the gaps in and around the mapped range. The pitch stays 0 for drums
  // other than toms, and notes such as 41 and 43 share one tom.
  const std::vector<Row> rows{
      {34, {}},
      {35, DrumKind::Kick},
      {36, DrumKind::Kick},
      {37, DrumKind::Clap},
      {38, DrumKind::Snare},
      {39, DrumKind::Clap},
      {40, DrumKind::Snare},
      {41, DrumKind::Tom, 82},
      {42, DrumKind::ClosedHat},
      {43, DrumKind::Tom, 82},
      {44, DrumKind::ClosedHat},
      {45, DrumKind::Tom, 110},
      {46, DrumKind::OpenHat},
      {47, DrumKind::Tom, 147},
      {48, DrumKind::Tom, 147},
      {49, DrumKind::Crash},
      {50, DrumKind::Tom, 196},
      {51, DrumKind::Ride},
      {52, {}},
      {56, {}},
      {57, DrumKind::Crash},
      {58, {}},
      {59, DrumKind::Ride},
      {60, {}},
  };
  for (const auto& r : rows) {
    const auto hit = drum_for_note(r.note);
    ASSERT_EQ(hit.has_value(), r.drum.has_value()) << int(r.note);
    if (hit) {
      EXPECT_EQ(hit->drum, *r.drum) << int(r.note);
      EXPECT_EQ(hit->tom_freq, r.tom) << int(r.note);
    }
  }
}

TEST(DrumSynth, RegistryDescriptionAndTail) {
  auto p = instantiate("drum_synth");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(&p->info(), &DRUM_INFO);
  p->prepare(48000.0f, 512, 2);
  EXPECT_EQ(p->tail_samples(), 96000u);
  p->set_param("kick_decay", 2000.0f);
  // The tail follows the longest decay. With the cymbals cut to 200 ms, the kick's 2000 ms gives
  // the same 96000 frames, and halving it then halves the tail.
  p->set_param("cymbal_decay", 200.0f);
  EXPECT_EQ(p->tail_samples(), 96000u);
  p->set_param("kick_decay", 1000.0f);
  EXPECT_EQ(p->tail_samples(), 48000u);
  EXPECT_FALSE(p->set_sample(nullptr));
}

TEST(DrumSynth, KickSweepsAndEndsAfterSixHundredMs) {
  DrumSynth d;
  d.prepare(48000.0f, 512, 2);
  d.note_on(0, 36, 127);
  render(d, 1);
  const auto& v = d.voices()[0];
  ASSERT_EQ(v.drum, DrumKind::Kick);
  EXPECT_EQ(v.start_freq, 170.0f);
  EXPECT_EQ(v.end_freq, 48.0f);
  EXPECT_EQ(v.amp_coef, c(0.45f));
  EXPECT_EQ(v.velocity_gain, 1.0f);
  // -80 dB of a 60 dB-per-450 ms decay: 600 ms.
  const std::size_t n = 1 + frames_until_free(d, 0, 40000);
  EXPECT_NEAR(double(n), 28800.0, 50.0);
}

TEST(DrumSynth, SilentNotesAndNoteEnds) {
  DrumSynth d;
  d.prepare(48000.0f, 512, 2);
  for (std::uint8_t note : {34, 52, 60, 127}) d.note_on(0, note, 100);
  d.note_on(0, 36, 0);
  auto out = render(d, 64);
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
  // Unmapped notes and a velocity of 0 do not even count as hits, so they cannot disturb the age
  // order used for stealing.
  EXPECT_EQ(d.hit_count(), 0u);

  d.note_on(0, 36, 100);
  render(d, 8);
  d.note_off(0, 36);
  render(d, 8);
  // Drums ignore note ends: the voice keeps both its drum and its decay speed.
  EXPECT_EQ(d.voices()[0].drum, DrumKind::Kick);
  EXPECT_EQ(d.voices()[0].amp_coef, c(0.45f));
}

TEST(DrumSynth, ClosedHatChokesOpenHatOnly) {
  DrumSynth d;
  d.prepare(48000.0f, 512, 2);
  d.note_on(0, 46, 100);
  // The hats start inside one block at frames 0, 10 and 20 and take voices 0, 1 and 2. Choking
  // replaces both decay speeds of the open hat, while the second closed hat leaves the first
  // alone.
  d.note_on(10, 42, 100);
  d.note_on(20, 42, 100);
  render(d, 32);
  const auto& open = d.voices()[0];
  EXPECT_EQ(open.drum, DrumKind::OpenHat);
  EXPECT_EQ(open.amp_coef, c(0.015f));
  EXPECT_EQ(open.aux_coef, c(0.015f));
  EXPECT_EQ(d.voices()[1].amp_coef, c(0.08f));  // the first closed hat keeps its decay
  // The choked open hat is gone within a few tens of ms instead of its 600 ms.
  EXPECT_LT(frames_until_free(d, 0, 48000), 2400u);
}

TEST(DrumSynth, TheTwentyFifthHitStealsTheOldest) {
  DrumSynth d;
  d.prepare(48000.0f, 512, 2);
  for (std::size_t i = 0; i < 24; ++i) d.note_on(i, 49, 100);
  // The last crash starts at frame 23, so 32 frames are enough to occupy all 24 voices. Stamps
  // count hits from 1, which makes voice 0 the oldest.
  render(d, 32);
  d.note_on(0, 36, 100);
  render(d, 1);
  EXPECT_EQ(d.voices()[0].drum, DrumKind::Kick);
  EXPECT_EQ(d.voices()[0].stamp, 25u);
  EXPECT_EQ(d.voices()[1].stamp, 2u);
  EXPECT_EQ(d.hit_count(), 25u);
}

TEST(DrumSynth, AllNotesOffFadesInsteadOfCutting) {
  DrumSynth d;
  d.prepare(48000.0f, 512, 2);
  d.note_on(0, 49, 127);
  d.note_on(0, 36, 127);
  render(d, 100);
  d.all_notes_off();
  const auto out = render(d, 16);
  EXPECT_NE(out[15], 0.0f);
  for (std::size_t v : {0, 1}) {
    EXPECT_TRUE(d.voices()[v].drum.has_value());
    // The bound is an upper one because a voice that already decays faster than 30 ms may keep its
    // own speed.
    EXPECT_LE(d.voices()[v].amp_coef, c(0.030f));
  }
  EXPECT_LT(frames_until_free(d, 0, 48000), 3000u);
  EXPECT_LT(frames_until_free(d, 1, 48000), 3000u);
}

TEST(DrumSynth, ClapBurstsAndTail) {
  DrumSynth d;
  d.prepare(48000.0f, 4096, 2);
  d.note_on(0, 39, 100);
  // The reference shows the live voice, so the values below change with each render.
  const auto& v = d.voices()[0];
  // After n rendered frames: a burst sets amp to 1 at ages 0, 528 and 1056; the tail decays from 1056.
  render(d, 1);
  // The decay step follows the sample, so after one frame the burst has already dropped from 1 by
  // one factor. Bursts are 528 frames, or 11 ms, apart.
  EXPECT_EQ(v.amp, c(0.025f));
  EXPECT_EQ(v.aux, 1.0f);
  render(d, 527);
  EXPECT_LT(v.amp, 0.05f);  // 26.4 dB down
  render(d, 1);
  EXPECT_EQ(v.amp, c(0.025f));
  render(d, 527);
  // After 1056 frames the third burst is still one frame away, and the tail has to hold at 1 until
  // then.
  EXPECT_EQ(v.aux, 1.0f);
  render(d, 1);
  EXPECT_EQ(v.amp, c(0.025f));
  EXPECT_EQ(v.aux, c(0.25f));
  EXPECT_EQ(v.drum, DrumKind::Clap);
}

TEST(DrumSynth, ParameterChangesReachOnlyLaterHits) {
  DrumSynth d;
  d.prepare(48000.0f, 512, 2);
  d.note_on(0, 36, 100);
  render(d, 10);
  d.set_param("kick_tune", 12.0f);
  render(d, 10);
  EXPECT_EQ(d.voices()[0].start_freq, 170.0f);
  // Note 35 is a kick too and takes voice 1, since voice 0 is still sounding. Twelve semitones
  // double both ends of the sweep, from 170 to 340 and from 48 to 96.
  d.note_on(0, 35, 100);
  render(d, 1);
  EXPECT_EQ(d.voices()[1].start_freq, 340.0f);
  EXPECT_EQ(d.voices()[1].end_freq, 96.0f);
}

TEST(DrumSynth, NoiseSeedsPerVoiceAndRepeatableInstances) {
  DrumSynth a, b;
  // Seeds differ by voice so that simultaneous noise hits do not play identical noise: voice 1
  // starts at 49856.
  for (std::size_t k = 0; k < DRUM_VOICES; ++k) EXPECT_EQ(a.voices()[k].seed, 48879u + 977u * k);
  for (DrumSynth* d : {&a, &b}) {
    d->prepare(44100.0f, 512, 2);
    // The note number doubles as the frame offset, which staggers the eight hits between frames 36
    // and 51.
    for (std::uint8_t note : {36, 38, 39, 42, 46, 45, 49, 51}) d->note_on(note, note, 90);
  }
  const auto x = render(a, 4096), y = render(b, 4096);
  EXPECT_EQ(x, y);
  float peak = 0.0f;
  for (float s : x) {
    ASSERT_TRUE(std::isfinite(s));
    peak = std::max(peak, std::fabs(s));
  }
  EXPECT_GT(peak, 0.05f);
  EXPECT_LT(peak, 4.0f);
  // Reset frees the voices but keeps the noise running on.
  a.reset();
  EXPECT_FALSE(a.voices()[0].drum.has_value());
  EXPECT_NE(a.voices()[0].seed, 48879u);
  // The hit counter survives a reset as well, so stamps keep rising.
  EXPECT_EQ(a.hit_count(), 8u);
}

}  // namespace
}  // namespace halvorin::dsp::plugins
