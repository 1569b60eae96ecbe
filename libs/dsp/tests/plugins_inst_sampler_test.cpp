/*
 * Plays small in-memory samples through the sampler and checks both the sound and the voice state
 * behind it. Notes arrive in two ways: note_on and note_off wait for the next render at a frame
 * offset, while apply acts at once, so the voices can be read without rendering. Most tests start
 * from a sampler whose envelope and velocity response are flattened, which makes the output
 * directly comparable with the sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <halvorin/dsp/plugins/sampler.hpp>
#include <halvorin/dsp/registry.hpp>

#include "plugins_fx_util.hpp"

namespace halvorin::dsp::plugins {
namespace {

using fxtest::VecSource;

std::shared_ptr<const SampleSource> ramp(std::size_t frames, std::size_t channels = 1,
                                         float rate = 48000.0f) {
  std::vector<std::vector<float>> data(channels, std::vector<float>(frames));
  // The ramp repeats after 100 frames and is scaled by the channel number, so a value tells both
  // the position and the source channel: frame 350 holds 0.5 in the first channel and 1.0 in the
  // second.
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) data[c][i] = float(c + 1) * float(i % 100) / 100.0f;
  return std::make_shared<VecSource>(std::move(data), rate);
}

std::vector<std::vector<float>> render(Plugin& p, std::size_t frames, std::size_t channels) {
  // Prefilling with 7 exposes output frames that process fails to write.
  std::vector<std::vector<float>> buf(channels, std::vector<float>(frames, 7.0f));
  auto spans = spans_of(buf);
  p.process(spans, frames);
  return buf;
}

// A sampler that reaches full level within a few samples and holds it.
std::unique_ptr<Sampler> flat_sampler(std::size_t channels = 2) {
  auto s = std::make_unique<Sampler>();
  s->prepare(48000.0f, 4096, channels);
  s->set_param("attack", 0.1f);  // 4.8 samples
  // With no velocity response a note at 100 plays at full level, so samples can be compared
  // without a gain factor.
  s->set_param("velocity", 0.0f);
  return s;
}

TEST(Sampler, RegistryDescriptionAndTail) {
  auto p = instantiate("sampler");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(&p->info(), &SAMPLER_INFO);
  Sampler s;
  s.prepare(48000.0f, 512, 2);
  // By default the tail is 150 ms, or 7200 frames at 48 kHz.
  EXPECT_EQ(s.tail_samples(), 7200u);
  EXPECT_TRUE(s.set_sample(ramp(96000)));
  // In one-shot mode a note outlives its key, so the length of the sample is added. It counts in
  // output frames: 96000 frames recorded at 24 kHz last 192000 frames at 48 kHz.
  s.set_param("play_mode", 1.0f);
  EXPECT_EQ(s.tail_samples(), 7200u + 96000u);
  EXPECT_TRUE(s.set_sample(ramp(96000, 1, 24000.0f)));
  EXPECT_EQ(s.tail_samples(), 7200u + 192000u);
}

TEST(Sampler, PlaysTheSampleUnchangedAtTheRootNote) {
  auto s = flat_sampler(2);
  auto sample = ramp(1000);
  s->set_sample(sample);
  s->note_on(0, 60, 100);
  auto out = render(*s, 600, 2);
  EXPECT_EQ(s->voices()[0].step, 1.0);
  const auto x = *sample->channel(0);
  // The attack of 4.8 frames is over by frame 8. From there a step of exactly 1 lands on whole
  // frames, so neither interpolation nor envelope may change a bit, and the mono sample feeds both
  // outputs.
  for (std::size_t i = 8; i < 600; ++i) {
    ASSERT_EQ(out[0][i], x[i]) << i;
    ASSERT_EQ(out[1][i], x[i]) << i;
  }
  // Past the end of a non-looping sample the voice is free.
  out = render(*s, 500, 2);
  EXPECT_FALSE(s->voices()[0].playing());
  EXPECT_EQ(out[0].back(), 0.0f);
}

TEST(Sampler, SpeedFromKeyTuneAndRates) {
  struct Case {
    std::uint8_t note;
    float key_track, transpose, fine_tune, source_rate;
    double step;
  };
  // The step is 2^(semitones / 12) times source rate over output rate, so 44100 / 48000 gives
  // 0.91875. Without key tracking the note number drops out, and 100 cents count as one semitone.
  const std::vector<Case> cases{
      {60, 1, 0, 0, 48000, 1.0},
      {72, 1, 0, 0, 48000, 2.0},
      {48, 1, 0, 0, 48000, 0.5},
      {60, 1, 0, 0, 44100, 0.91875},
      {96, 0, 0, 0, 48000, 1.0},
      {20, 0, 12, 0, 48000, 2.0},
      {60, 0, 0, 100, 48000, std::exp2(1.0 / 12.0)},
      {127, 1, 48, 0, 48000 * 8, 256.0},  // capped
      {60, 1, 0, 0, -5, 1.0},             // a bad rate is the output rate
  };
  for (const auto& c : cases) {
    auto s = flat_sampler();
    s->set_param("key_track", c.key_track);
    s->set_param("transpose", c.transpose);
    s->set_param("fine_tune", c.fine_tune);
    s->set_sample(ramp(1000, 1, c.source_rate));
    s->apply(EventKind::note_on(c.note, 100));
    ASSERT_TRUE(s->voices()[0].playing()) << int(c.note);
    EXPECT_NEAR(s->voices()[0].step, c.step, 1e-12) << int(c.note);
  }
}

TEST(Sampler, PlayingVoicesKeepTheirSpeedAndPrepareKeepsTheSample) {
  auto s = flat_sampler();
  s->set_sample(ramp(10000, 1, 44100.0f));
  s->apply(EventKind::note_on(60, 100));
  s->set_param("transpose", 12);
  // A voice fixes its speed and start position when it begins, so these changes may show up only
  // in the second note.
  s->set_param("start", 50);
  EXPECT_NEAR(s->voices()[0].step, 0.91875, 1e-12);
  EXPECT_EQ(s->voices()[0].pos, 0.0);
  s->apply(EventKind::note_on(62, 100));
  // Two semitones from the key and twelve from the transpose make 14.
  EXPECT_NEAR(s->voices()[1].step, 0.91875 * std::exp2(14.0 / 12.0), 1e-12);
  // The start is a percentage of the last frame index, so it can fall between two frames: half of
  // 9999 is 4999.5.
  EXPECT_EQ(s->voices()[1].pos, 0.5 * 9999.0);

  // Prepare stops the voices but keeps the sample and the parameters. The transpose of 12 still
  // doubles the speed below, now against a 96 kHz output.
  s->prepare(96000.0f, 64, 2);
  EXPECT_FALSE(s->voices()[0].playing());
  EXPECT_EQ(s->sample_frames(), 10000u);
  EXPECT_EQ(s->source_rate(), 44100.0f);
  s->apply(EventKind::note_on(60, 100));
  EXPECT_NEAR(s->voices()[0].step, 2.0 * 44100.0 / 96000.0, 1e-12);
}

TEST(Sampler, KeyAndVelocityRanges) {
  auto s = flat_sampler();
  s->set_sample(ramp(1000));
  // The key limits are given the wrong way round on purpose. They are swapped, so 50 to 70 plays,
  // both ends included.
  s->set_param("key_low", 70);
  s->set_param("key_high", 50);
  s->set_param("vel_low", 40);
  // With an upper limit of 41.4 the highest velocity that still plays is 41.
  s->set_param("vel_high", 41.4f);
  struct Case {
    std::uint8_t note, velocity;
    bool starts;
  };
  for (auto c : std::vector<Case>{{49, 40, false},
                                  {50, 40, true},
                                  {70, 41, true},
                                  {71, 40, false},
                                  {60, 39, false},
                                  {60, 42, false},
                                  {60, 200, false}}) {
    // Freeing the voices first puts the next note on voice 0, the one that is read.
    s->reset();
    s->apply(EventKind::note_on(c.note, c.velocity));
    EXPECT_EQ(s->voices()[0].playing(), c.starts) << int(c.note) << " " << int(c.velocity);
  }
  // A note outside the velocity range neither starts nor releases anything.
  s->reset();
  s->apply(EventKind::note_on(60, 40));
  // In gate mode a repeated key releases its older voice. The velocity check has to come before
  // that step, or this ignored note would cut the first one off.
  s->apply(EventKind::note_on(60, 100));
  EXPECT_TRUE(s->voices()[0].held);
  EXPECT_FALSE(s->voices()[1].playing());
}

TEST(Sampler, NoteEndAboveOneTwentySevenFindsItsVoice) {
  auto s = flat_sampler();
  s->set_sample(ramp(4800));
  s->apply(EventKind::note_on(200, 100));
  EXPECT_EQ(s->voices()[0].note, 127);
  // Start and end must limit the note number in the same way. Otherwise the end would look for 200
  // while the voice holds 127, and the note would hang.
  s->apply(EventKind::note_off(200));
  EXPECT_EQ(s->voices()[0].amp_stage, EnvStage::Release);
}

TEST(Sampler, GateAndOneShot) {
  auto s = flat_sampler();
  s->set_sample(ramp(4800));
  s->note_on(0, 60, 100);
  // In gate mode the second hit on a key releases the first voice and takes a new one, so the note
  // end further down is left with voice 1.
  s->note_on(10, 60, 100);
  render(*s, 20, 2);
  EXPECT_EQ(s->voices()[0].amp_stage, EnvStage::Release);
  EXPECT_TRUE(s->voices()[1].held);
  s->note_off(0, 60);
  render(*s, 1, 2);
  EXPECT_EQ(s->voices()[1].amp_stage, EnvStage::Release);

  auto o = flat_sampler();
  o->set_param("play_mode", 1);
  o->set_sample(ramp(4800));
  o->note_on(0, 60, 100);
  o->note_on(10, 60, 100);
  o->note_off(20, 60);
  render(*o, 100, 2);
  // In one-shot mode a note end clears the held flag but starts no release, so the voice plays on
  // to the end of the sample.
  EXPECT_FALSE(o->voices()[0].held);
  EXPECT_NE(o->voices()[0].amp_stage, EnvStage::Release);  // voices of one key overlap
  EXPECT_NE(o->voices()[1].amp_stage, EnvStage::Release);
  // This makes 4790 frames in all. The voices run out at 4800 and 4810, the second having started
  // 10 frames later, so the next 20 frames end both.
  render(*o, 4690, 2);
  EXPECT_TRUE(o->voices()[1].playing());
  render(*o, 20, 2);
  EXPECT_FALSE(o->voices()[0].playing());  // ended with the sample
  EXPECT_FALSE(o->voices()[1].playing());
}

TEST(Sampler, LoopModes) {
  struct Case {
    float mode, loop_start, loop_end, start;
    bool loops;
  };
  // On 1000 frames the loop from 25 to 75 percent spans about 250 to 750. Mode 1 jumps back to the
  // loop start, and mode 2 turns round and plays backwards.
  const std::vector<Case> cases{
      {1, 25, 75, 0, true},   {2, 25, 75, 0, true}, {2, 75, 25, 0, true},  // swapped points
      {1, 50, 50, 0, false},                                               // shorter than a frame
      {1, 25, 75, 80, false},                                              // starting after the loop end
      {0, 25, 75, 0, false},
  };
  for (const auto& c : cases) {
    auto s = flat_sampler();
    s->set_param("loop_mode", c.mode);
    s->set_param("loop_start", c.loop_start);
    s->set_param("loop_end", c.loop_end);
    s->set_param("start", c.start);
    s->set_param("transpose", 7);  // a step that does not divide the loop
    s->set_sample(ramp(1000));
    s->note_on(0, 60, 100);
    render(*s, 1, 2);
    const auto& v = s->voices()[0];
    EXPECT_EQ(v.looping, c.loops) << c.mode << " " << c.loop_start;
    bool went_back = false;
    // Seven semitones up give a step of about 1.5, so 3000 frames cover some 4500 sample frames,
    // enough to end a voice that does not loop.
    for (int i = 0; i < 3000 && v.playing(); ++i) {
      render(*s, 1, 2);
      // The first 400 frames are left out because the voice starts at 0 and needs time to enter
      // the loop.
      if (c.loops && i > 400) {
        ASSERT_GE(v.pos, 250.0);
        ASSERT_LE(v.pos, 750.0);
      }
      went_back |= !v.forward;
    }
    EXPECT_EQ(v.playing(), c.loops);
    EXPECT_EQ(went_back, c.loops && c.mode == 2);
  }
}

TEST(Sampler, ChannelMapping) {
  struct Case {
    std::size_t sample_channels, outputs;
    std::vector<float> gains;  // per output: the sample channel's scale, 0 for silence
  };
  // A single output takes the first sample channel without mixing in the second. A mono sample
  // goes to both outputs of a pair, and outputs beyond the sample's channels stay silent.
  const std::vector<Case> cases{
      {2, 1, {1}},
      {1, 2, {1, 1}},
      {2, 4, {1, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    auto s = flat_sampler(c.outputs);
    s->set_sample(ramp(1000, c.sample_channels));
    s->note_on(0, 60, 100);
    const auto out = render(*s, 400, c.outputs);
    for (std::size_t j = 0; j < c.outputs; ++j)
      EXPECT_FLOAT_EQ(out[j][350], c.gains[j] * 0.5f) << c.sample_channels << " " << j;
  }
}

TEST(Sampler, WithoutASampleItIsSilent) {
  auto s = flat_sampler();
  s->set_sample(ramp(1000));
  s->note_on(0, 60, 100);
  render(*s, 10, 2);
  EXPECT_TRUE(s->set_sample(nullptr));
  // Removing the sample ends its voices at once, without a render, since there is nothing left for
  // them to read.
  EXPECT_FALSE(s->voices()[0].playing());
  EXPECT_EQ(s->sample_frames(), 0u);
  s->note_on(0, 60, 100);
  const auto out = render(*s, 10, 2);
  EXPECT_EQ(out[0], std::vector<float>(10, 0.0f));
  EXPECT_FALSE(s->voices()[0].playing());

  // An empty sample behaves the same.
  s->set_sample(std::make_shared<VecSource>(std::vector<std::vector<float>>{}, 44100.0f));
  s->apply(EventKind::note_on(60, 100));
  EXPECT_FALSE(s->voices()[0].playing());
  // The rate is still taken over from a source that has no channels.
  EXPECT_EQ(s->source_rate(), 44100.0f);
}

TEST(Sampler, InterpolatesBetweenFramesAndSkipsNonFiniteValues) {
  auto s = flat_sampler(1);
  std::vector<float> x(100, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
  x[50] = std::numeric_limits<float>::quiet_NaN();
  s->set_sample(std::make_shared<VecSource>(std::vector<std::vector<float>>{x}, 96000.0f));
  s->set_param("transpose", -24);  // a 96 kHz sample two octaves down: half a frame per output sample
  s->note_on(0, 60, 100);
  const auto out = render(*s, 140, 1);
  // Two octaves down is a factor of 0.25, and a 96 kHz source at 48 kHz doubles it. Output frame n
  // therefore reads position n / 2, so frame 21 falls halfway between 10 and 11.
  EXPECT_EQ(s->voices()[0].step, 0.25 * 2);
  // A straight line stays a straight line under Catmull-Rom.
  EXPECT_FLOAT_EQ(out[0][21], 10.5f);
  EXPECT_FLOAT_EQ(out[0][40], 20.0f);
  // Frame 100 reads position 50, exactly on the NaN. Nearby positions use that frame for
  // interpolation too, which is why the whole output is checked for finite values.
  EXPECT_EQ(out[0][100], 0.0f);  // the NaN frame adds nothing
  for (float v : out[0]) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace halvorin::dsp::plugins
