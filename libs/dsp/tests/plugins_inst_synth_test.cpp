/*
 * Checks the event queue, the envelope and oscillator building blocks and the subtractive synth on
 * top of them, mostly with tables of cases and exact expected numbers. Synth tests call prepare,
 * queue notes with frame offsets, render a block and then read the voices as well as the samples.
 * A queued note reaches a voice only when a block is processed, even one of zero frames, whereas
 * apply acts at once. Several tests depend on which voice index a note lands in, so a different
 * voice choice breaks them even if the sound is right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <halvorin/base/log.hpp>
#include <halvorin/dsp/plugins/synth.hpp>
#include <halvorin/dsp/registry.hpp>

namespace halvorin::dsp::plugins {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Renders `frames` frames into `channels` buffers and returns them.
std::vector<std::vector<float>> render(Plugin& p, std::size_t frames, std::size_t channels = 2) {
  // The fill of 7.0 tells an untouched buffer from a silent one: a plug-in that writes nothing
  // leaves 7.0, one that renders silence leaves 0.0.
  std::vector<std::vector<float>> buf(channels, std::vector<float>(frames, 7.0f));
  auto spans = spans_of(buf);
  p.process(spans, frames);
  return buf;
}

// Frequency from the rising zero crossings of a steady signal.
double frequency(const std::vector<float>& x, double rate) {
  // Between the first and last of n crossings lie n - 1 periods. Crossings at frames 100, 209 and
  // 318 at 48000 Hz give 2 * 48000 / 218, about 440.4 Hz. Fewer than two crossings give 0, which
  // also keeps the divisor from being zero.
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  return count < 2 ? 0.0 : double(count - 1) * rate / double(last - first);
}

TEST(InstrumentEvents, SortKeepsQueueOrderOfEqualOffsets) {
  // In the row {2, 2, 1, 2, 1} the events queued third and fifth share offset 1 and come first in
  // queue order, then the three at offset 2, hence {2, 4, 0, 1, 3}.
  struct Case {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> order;  // notes (= queue positions) after sorting
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{5}, {0}},
      {{3, 1, 2}, {1, 2, 0}},
      {{2, 2, 1, 2, 1}, {2, 4, 0, 1, 3}},
      {{0, 0, 0}, {0, 1, 2}},
      {{9, 8, 7, 6}, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    // The note number carries the queue position, so the order of equal offsets can still be read
    // after sorting.
    for (std::size_t i = 0; i < c.offsets.size(); ++i)
      events.push_back({c.offsets[i], EventKind::note_on(static_cast<std::uint8_t>(i), 1)});
    sort_events(std::span<Event>(events), [](const Event& e) { return e.offset; });
    std::vector<std::uint8_t> got;
    for (const auto& e : events) got.push_back(e.kind.note);
    EXPECT_EQ(got, c.order);
  }
}

TEST(InstrumentEvents, QueueHoldsFiveHundredTwelveAndWarnsOnTheNext) {
  std::vector<std::string> warnings;
  // The sink holds a reference to the local vector, so the old sink has to be back before this
  // test ends. That happens ahead of the ASSERT below, which may return early.
  auto old = base::log::set_sink([&](base::log::Level level, std::string_view target, std::string_view m) {
    if (level == base::log::Level::Warn) warnings.push_back(std::string(target) + "|" + std::string(m));
  });
  auto q = EventQueue::make();
  EXPECT_EQ(q.capacity(), MAX_EVENTS);
  for (std::size_t i = 0; i < 512; ++i) q.push({i, EventKind::note_off(1)});
  EXPECT_TRUE(warnings.empty());
  // This is event 513. The last sorted offset staying at 511 shows that the newcomer is dropped
  // rather than an older event, and the unchanged capacity that the queue did not grow.
  q.push({999, EventKind::all_notes_off()});
  base::log::set_sink(old);
  EXPECT_EQ(q.size(), 512u);
  EXPECT_EQ(q.capacity(), MAX_EVENTS);
  EXPECT_EQ(q.sorted().back().offset, 511u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "halvorin_dsp::plugins::synth|instrument event queue full; dropping event");
}

TEST(InstrumentEvents, EventsLandBeforeTheirFrameAndNeverCarryOver) {
  struct Case {
    std::size_t frames;
    std::vector<std::uint64_t> offsets;
    std::vector<std::size_t> applied_before;  // frame rendered right after each event
  };
  // `frames` = after the frame loop.
  const std::vector<Case> cases{
      {4, {0, 2, 2, 3}, {0, 2, 2, 3}},
      {4, {10, 1}, {3, 1}},  // beyond the block: before its last frame
      {0, {0, 5}, {0, 0}},   // empty block: applied after the (empty) loop
      {1, {7, 0, 3}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto q = EventQueue::make();
    for (std::size_t i = 0; i < c.offsets.size(); ++i)
      q.push({c.offsets[i], EventKind::note_on(static_cast<std::uint8_t>(i), 1)});
    // Counts the frames rendered so far, which is also the index of the next frame. Each event
    // stores it under its note number when it is applied.
    std::size_t rendered = 0;
    std::vector<std::size_t> at(c.offsets.size());
    play_block(
        q, c.frames, [&](EventKind e) { at[e.note] = rendered; }, [&](std::size_t) { ++rendered; });
    EXPECT_EQ(at, c.applied_before);
    EXPECT_TRUE(q.empty());
  }
}

TEST(InstrumentEnvelope, RatesAndStages) {
  // Times are in milliseconds: 5, 200 and 300 ms at 48 kHz are 240, 9600 and 14400 samples. Attack
  // is a linear step, while decay and release multiply by a factor that shrinks the distance by
  // 1000 (60 dB) over their time.
  const auto r = AdsrRates::make(5.0f, 200.0f, 0.7f, 300.0f, 48000.0f);
  EXPECT_FLOAT_EQ(r.attack_step, 1.0f / 240.0f);
  EXPECT_FLOAT_EQ(r.decay_coef, std::exp(-std::log(1000.0f) / 9600.0f));
  EXPECT_FLOAT_EQ(r.release_coef, std::exp(-std::log(1000.0f) / 14400.0f));
  EXPECT_FLOAT_EQ(r.sustain, 0.7f);

  // Non-finite times fall back to a single sample: the attack step becomes 1 and the decay factor
  // about 1/1000. Sustain is limited to 1.
  const auto odd = AdsrRates::make(NaN, std::numeric_limits<float>::infinity(), 3.0f, 0.0f, 48000.0f);
  EXPECT_EQ(odd.attack_step, 1.0f);
  EXPECT_EQ(odd.decay_coef, 0.0009999999f);
  EXPECT_EQ(odd.release_coef, std::exp(-std::log(1000.0f)));  // at least one sample
  EXPECT_EQ(odd.sustain, 1.0f);

  // Attack reaches 1 in 240 steps, decay settles at sustain, release ends in Idle at 0.
  float level = 0.0f;
  EnvStage stage = EnvStage::Attack;
  std::size_t steps = 0;
  while (stage == EnvStage::Attack) envelope_step(level, stage, r), ++steps;
  EXPECT_NEAR(double(steps), 240.0, 1.0);  // 240 float additions of 1/240 may fall just short of 1
  EXPECT_EQ(level, 1.0f);
  while (stage == EnvStage::Decay) envelope_step(level, stage, r);
  // Decay ends once the level is close to sustain, not equal to it; the next step then sets it to
  // exactly 0.7.
  EXPECT_NEAR(level, 0.7f, 0.0001f);
  envelope_step(level, stage, r);
  EXPECT_EQ(level, 0.7f);
  envelope_release(stage);
  steps = 0;
  while (stage == EnvStage::Release) envelope_step(level, stage, r), ++steps;
  EXPECT_EQ(stage, EnvStage::Idle);
  EXPECT_EQ(level, 0.0f);
  // Release runs until the level falls to 0.00001, so it outlasts its nominal 14400 samples: from
  // 0.7 that is log10(70000) / 3 = 1.615 times as long, about 23256 steps.
  EXPECT_NEAR(double(steps), 14400.0 * std::log10(0.7 / 0.00001) / 3.0, 2.0);
  // Releasing an idle envelope must not wake it up.
  envelope_release(stage);
  EXPECT_EQ(stage, EnvStage::Idle);
}

TEST(InstrumentOscillator, WaveformsAndBandLimitCorrection) {
  // The correction acts only within dt of the wrap. At phase 0.9 with dt 0.2 the plain saw is 0.8
  // and the position relative to the wrap is -0.1 / 0.2 = -0.5, so 0.25 is subtracted, giving
  // 0.55, and the phase goes from 1.1 to 0.1.
  struct Case {
    Wave wave;
    float phase, dt, value, next_phase;
  };
  const std::vector<Case> cases{
      {Wave::Saw, 0.25f, 0.0f, -0.5f, 0.25f},
      {Wave::Saw, 0.5f, 0.01f, 0.0f, 0.51f},
      {Wave::Saw, 0.0f, 0.1f, -1.0f + 1.0f, 0.1f},  // blep(0) = -1 lifts the jump
      {Wave::Square, 0.25f, 0.01f, 1.0f, 0.26f},
      {Wave::Square, 0.75f, 0.01f, -1.0f, 0.76f},
      {Wave::Sine, 0.25f, 0.01f, 1.0f, 0.26f},
      {Wave::Triangle, 0.0f, 0.01f, 0.0f, 0.01f},
      {Wave::Triangle, 0.25f, 0.01f, 1.0f, 0.26f},
      {Wave::Triangle, 0.75f, 0.01f, -1.0f, 0.76f},
      {Wave::Saw, 0.9f, 0.2f, 0.8f - (0.25f + 2 * -0.5f + 1.0f), 0.1f},  // near the wrap, phase wraps
      {Wave::Saw, 0.5f, NaN, 0.0f, 0.5f},                                // frozen
      {Wave::Saw, 0.5f, 0.8f, 0.0f - 0.0f, 0.99f},                       // dt capped at 0.49
  };
  for (const auto& c : cases) {
    Osc o{c.phase};
    EXPECT_NEAR(o.next(c.wave, c.dt), c.value, 1e-5f) << int(c.wave) << " " << c.phase;
    EXPECT_NEAR(o.phase, c.next_phase, 1e-6f);
  }
  struct Choice {
    float value;
    Wave wave;
  };
  // Parameter values round to the nearest wave with halves going up, so 0.5 is already Square and
  // 2.5 Triangle. NaN and values past the last wave give Saw.
  for (auto [v, w] : std::vector<Choice>{{0.4f, Wave::Saw},
                                         {0.5f, Wave::Square},
                                         {1.49f, Wave::Square},
                                         {2.5f, Wave::Triangle},
                                         {4.0f, Wave::Saw},
                                         {NaN, Wave::Saw}})
    EXPECT_EQ(wave_of(v), w) << v;
}

TEST(SubtractiveSynth, RegistryCreatesItAndItsDerivedValues) {
  auto p = instantiate("subtractive_synth");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(&p->info(), &SYNTH_INFO);
  EXPECT_FALSE(p->set_sample(nullptr));
  EXPECT_EQ(p->open_editor().error(), "no editor");
  EXPECT_FALSE(p->set_param("nope", 1.0f));
  // An out-of-range value is accepted and limited, unlike an unknown name, which is refused.
  EXPECT_TRUE(p->set_param("cutoff", 1e9f));
  EXPECT_EQ(p->param("cutoff"), 20000.0f);

  SubtractiveSynth s;
  s.prepare(48000.0f, 512, 2);
  EXPECT_EQ(s.tail_samples(), 14400u);
  EXPECT_EQ(s.glide_coef(), 0.0f);
  // A glide this short counts as none: the coefficient stays 0 and notes start on their own pitch.
  s.set_param("glide", 0.4f);
  EXPECT_EQ(s.glide_coef(), 0.0f);
  s.set_param("glide", 300.0f);
  // 300 ms are 14400 samples and the time constant is a third of that, 4800, so about 5% of the
  // distance is left when the glide time is over.
  EXPECT_FLOAT_EQ(s.glide_coef(), std::exp(-1.0f / 4800.0f));
  s.set_param("amp_attack", 10.0f);
  EXPECT_FLOAT_EQ(s.amp_rates().attack_step, 1.0f / 480.0f);
  s.prepare(NaN, 512, 100);
  EXPECT_EQ(s.tail_samples(), 14400u);  // 48 kHz by the rate rule
}

TEST(SubtractiveSynth, PlaysTheNotePitchOnEveryChannel) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 48000, 3);
  s.set_param("osc1_wave", 2);
  s.set_param("osc2_wave", 2);
  s.set_param("osc_mix", 0);
  s.set_param("cutoff", 20000);
  s.set_param("filter_env_amount", 0);
  // Velocity 127 makes the velocity gain 0.7 + 0.3 = 1, which is why the expected peak below has
  // no velocity factor.
  s.note_on(0, 69, 127);
  auto out = render(s, 48000, 3);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_NEAR(frequency(out[0], 48000.0), 440.0, 0.5);
  float peak = 0.0f;
  // Only the second half is searched, because the envelope passes through 1 on its way to sustain
  // and would raise the peak.
  for (std::size_t i = 24000; i < 48000; ++i) peak = std::max(peak, std::fabs(out[0][i]));
  // sustain 0.7 x 0.3 x -6 dB, through a low-pass well above the note
  EXPECT_NEAR(peak, 0.7f * 0.3f * std::pow(10.0f, -6.0f / 20.0f), 0.01f);
  EXPECT_EQ(s.voices()[0].note, 69);
  EXPECT_EQ(s.voices()[0].amp_stage, EnvStage::Sustain);

  s.note_off(0, 69);
  // The release from 0.7 takes about 23256 frames, so 24000 are just enough to reach Idle and an
  // exact 0.
  out = render(s, 24000, 3);
  EXPECT_EQ(s.voices()[0].amp_stage, EnvStage::Idle);
  EXPECT_EQ(out[0].back(), 0.0f);
}

TEST(SubtractiveSynth, WithoutChannelsItAdvancesButWritesNothing) {
  SubtractiveSynth unprepared;
  unprepared.note_on(0, 60, 100);
  auto out = render(unprepared, 64);
  EXPECT_EQ(out[0], std::vector<float>(64, 7.0f));
  EXPECT_TRUE(unprepared.voices()[0].playing());

  SubtractiveSynth s;
  s.prepare(48000.0f, 64, 2);
  s.note_on(0, 60, 100);
  std::vector<std::span<float>> none;
  s.process(none, 64);
  EXPECT_GT(s.voices()[0].amp_level, 0.2f);  // 64 of 240 attack steps
  EXPECT_EQ(s.queued(), 0u);
}

TEST(SubtractiveSynth, EmptyBlockAppliesEveryEvent) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 64, 1);
  s.note_on(3, 60, 100);
  s.note_on(900, 62, 100);
  render(s, 0, 1);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_TRUE(s.voices()[0].playing());
  EXPECT_TRUE(s.voices()[1].playing());
}

TEST(SubtractiveSynth, VoiceChoiceRetriggerAndStealing) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 64, 1);
  // Sixteen notes a frame apart: the last one started is the quietest in its attack.
  for (std::uint8_t i = 0; i < 16; ++i) s.note_on(i, 40 + i, 100);
  render(s, 32, 1);
  for (std::size_t v = 0; v < 16; ++v) EXPECT_EQ(s.voices()[v].note, 40 + v);

  s.apply(EventKind::note_on(90, 100));
  EXPECT_EQ(s.voices()[15].note, 90);  // the quietest held voice

  // A released voice goes before any held one, even a louder one.
  s.apply(EventKind::note_off(42));
  EXPECT_EQ(s.voices()[2].amp_stage, EnvStage::Release);
  s.apply(EventKind::note_on(91, 100));
  EXPECT_EQ(s.voices()[2].note, 91);
  EXPECT_TRUE(s.voices()[2].held);

  // Velocity 0 is a note end; a repeated note reuses its voice, keeping phase and level.
  s.apply(EventKind::note_on(43, 0));
  EXPECT_FALSE(s.voices()[3].held);
  // A copy, since the next apply changes the voice in place; `after` can be a reference.
  const auto before = s.voices()[3];
  s.apply(EventKind::note_on(43, 100));
  const auto& after = s.voices()[3];
  EXPECT_EQ(after.amp_stage, EnvStage::Attack);
  EXPECT_EQ(after.amp_level, before.amp_level);
  EXPECT_EQ(after.osc1.phase, before.osc1.phase);
  EXPECT_EQ(after.osc2.phase, before.osc2.phase);
  EXPECT_EQ(after.filter_state, before.filter_state);
  EXPECT_TRUE(after.held);

  // Idle voices would stay Idle, so the loop below also relies on all sixteen voices still
  // sounding.
  s.apply(EventKind::all_notes_off());
  for (const auto& v : s.voices()) {
    EXPECT_FALSE(v.held);
    EXPECT_EQ(v.amp_stage, EnvStage::Release);
    EXPECT_EQ(v.filter_stage, EnvStage::Release);
  }
}

TEST(SubtractiveSynth, NoteEndThenStartAtOneOffsetRetriggersTheSameVoice) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 64, 1);
  s.note_on(0, 60, 100);
  s.note_on(0, 64, 100);
  render(s, 16, 1);
  // If the two events at offset 5 swapped places, the note end would win and voice 0 would not be
  // held. Voice 2 staying unused shows that no new voice was taken.
  s.note_off(5, 60);
  s.note_on(5, 60, 80);
  render(s, 16, 1);
  EXPECT_EQ(s.voices()[0].note, 60);
  EXPECT_TRUE(s.voices()[0].held);
  EXPECT_EQ(s.voices()[0].amp_stage, EnvStage::Attack);
  EXPECT_FALSE(s.voices()[2].playing());
  EXPECT_FLOAT_EQ(s.voices()[0].velocity_gain, 0.7f * 80.0f / 127.0f + 0.3f);
}

TEST(SubtractiveSynth, GlideStartsFromThePreviousNote) {
  for (float glide : {0.0f, 0.3f, 100.0f}) {
    SubtractiveSynth s;
    s.prepare(48000.0f, 64, 1);
    s.set_param("glide", glide);
    s.note_on(0, 57, 100);  // 220 Hz
    render(s, 8, 1);
    s.note_off(0, 57);
    s.note_on(0, 69, 100);  // 440 Hz
    // With zero frames the events are applied but nothing moves on, so the frequency and the
    // oscillator phase can be read at their starting values.
    render(s, 0, 1);
    const auto& v = s.voices()[1];  // voice 0 is still sounding its release
    EXPECT_EQ(v.target_freq, 440.0f);
    EXPECT_EQ(v.osc2.phase, 0.37f);
    EXPECT_EQ(v.freq, glide < 0.5f ? 440.0f : 220.0f) << glide;
  }
}

TEST(SubtractiveSynth, ResetSilencesAndClearsTheQueue) {
  SubtractiveSynth s;
  s.prepare(48000.0f, 64, 1);
  s.note_on(0, 60, 100);
  render(s, 64, 1);
  s.note_on(0, 61, 100);
  s.reset();
  EXPECT_EQ(s.queued(), 0u);
  for (const auto& v : s.voices()) EXPECT_FALSE(v.playing());
  // The synth stays prepared after reset: it overwrites the 7.0 fill with zeros, and the note 61
  // queued before the reset does not sound.
  auto out = render(s, 64, 1);
  EXPECT_EQ(out[0], std::vector<float>(64, 0.0f));
}

}  // namespace
}  // namespace halvorin::dsp::plugins
