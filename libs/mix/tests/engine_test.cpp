/*
 * Checks the mix engine sample by sample. Sessions are built in memory and rendered in two ways:
 * through entry points such as render_range, which return a finished range with the latency
 * already cut, or through a MixEngine driven block by block, whose buffers, strips and meters the
 * test then reads. Expected samples are worked out from the source signals or taken from a second
 * engine running a simpler path, and most comparisons are exact. The test plug-ins report to one
 * shared probe, so tests take its counts as differences or clear its event list before rendering.
 * Blocks handed to one engine should follow on from each other, because a jump in position counts
 * as a discontinuity.
 */
#include "fixture.hpp"

#include <halvorin/base/log.hpp>
#include <halvorin/dsp/pan.hpp>
#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace halvorin::mix {
namespace {

using namespace test;
using model::automation::AutomationMode;
using model::automation::AutoParam;
using model::mixer::Insert;
using model::mixer::Route;
using model::mixer::SendSlot;
using K = ChannelFormat::Kind;

// Any test that names a "clap:test." plug-in and has the engine create it needs this fixture,
// since the plug-ins are installed before the test body runs. The plain TEST cases build no
// plug-ins and do without it.
class MixTest : public ::testing::Test {
 protected:
  void SetUp() override { install_test_plugins(); }
};

// Turns decibels into a linear gain: -20 dB gives 0.1 and 0 dB gives 1. Many tests multiply by
// this value and compare with EXPECT_EQ, so it stays in single precision; computing it in double
// could differ in the last bit and fail them.
float gain_of(float db) {
  return std::pow(10.0f, db / 20.0f);
}

// The index must lie below n, as the write is unchecked. A lone non-zero sample shows at which
// frame a signal arrives and with what gain.
std::vector<float> impulse(std::size_t n, std::size_t at, float v = 1.0f) {
  std::vector<float> out(n, 0.0f);
  out[at] = v;
  return out;
}

TEST(MixEngine, ConstructionClampsRateAndBlock) {
  const float inf = std::numeric_limits<float>::infinity();
  // Zero, negative, infinite and NaN rates fall back to 48000 instead of being brought to the
  // nearest limit.
  for (float bad : {0.0f, -1.0f, inf, std::nanf("")})
    EXPECT_EQ(MixEngine::make(bad, 1024).sample_rate, 48000.0f);
  EXPECT_EQ(MixEngine::make(44100.0f, 1024).sample_rate, 44100.0f);
  // Pairs of requested and resulting block size: requests below 16 are raised to 16, 100000 is cut
  // to 16384, and 1024 lies inside the range and stays.
  const std::pair<std::size_t, std::size_t> blocks[] = {{0, 16}, {8, 16}, {100000, 16384}, {1024, 1024}};
  for (const auto& [in, out] : blocks) EXPECT_EQ(MixEngine::make(48000.0f, in).max_block, out);
  const auto e = MixEngine::make(48000.0f, 64);
  // The master buffers exist before the first render, two channels of the maximum block length.
  ASSERT_EQ(e.master.size(), 2u);
  EXPECT_EQ(e.master[0].size(), 64u);
}

TEST(DelayLine, KeepsContentUntilItsShapeChanges) {
  DelayLine d;
  // Three frames of delay on one channel.
  d.set(3, 1);
  std::vector<std::vector<float>> block{{1, 2, 3, 4, 5}};
  d.run(block, 5);
  // The first three outputs come from the still empty ring, then 1 and 2 follow. The samples 3, 4
  // and 5 stay in the ring and must come out first in the next block.
  EXPECT_EQ(block[0], (std::vector<float>{0, 0, 0, 1, 2}));
  d.set(3, 1);  // unchanged: the ring carries on
  block[0] = {0, 0, 0, 0, 0};
  d.run(block, 5);
  EXPECT_EQ(block[0], (std::vector<float>{3, 4, 5, 0, 0}));

  d.set(100, 2);
  // A marker written straight into the ring. Setting the same length and channel count again must
  // leave it there, while a third channel changes the shape, which clears the contents and puts
  // the position back to 0.
  d.buffers[0][5] = 9.0f;
  d.set(100, 2);
  EXPECT_EQ(d.buffers[0][5], 9.0f);
  d.set(100, 3);
  EXPECT_EQ(d.buffers[0][5], 0.0f);
  EXPECT_EQ(d.pos, 0u);
  // A length beyond the limit is cut to kMaxDelay, not refused.
  d.set(2000000, 1);
  EXPECT_EQ(d.len, kMaxDelay);
}

TEST_F(MixTest, StereoClipThroughFaderAndMasterIsExact) {
  Session s = make_session();
  // The two channels get different ramps, so swapped or doubled channels would show.
  const auto left = ramp(300), right = ramp(300, -0.002f);
  const auto src = add_source(s, {left, right});
  const auto id = add_audio_track(s, K::Stereo, src, 10, 300);
  track_mut(s, id).mixer.volume_db = -6.0f;
  // Blocks of 128 over 400 frames leave a last block of 16. The clip covers frames 10 to 309, so
  // it starts inside the first block and ends inside the third.
  const auto out = render_range(s, 0, 400, 128);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), 400u);
  const float g = gain_of(-6.0f);
  for (std::size_t j = 0; j < 400; ++j) {
    const float l = j >= 10 && j < 310 ? left[j - 10] * g : 0.0f;
    const float r = j >= 10 && j < 310 ? right[j - 10] * g : 0.0f;
    ASSERT_EQ(out[0][j], l) << j;
    ASSERT_EQ(out[1][j], r) << j;
  }
}

// Long enough (several huge pages a channel) that the result's memory is faulted in ahead of the render
// while it is written: every sample is still the mix's.
TEST_F(MixTest, LongRenderIsExactWhileItsMemoryIsFaultedInAhead) {
  Session s = make_session();
  constexpr std::size_t kFrames = 2'300'000, kAt = 10;
  std::vector<float> left(kFrames), right(kFrames);
  for (std::size_t j = 0; j < kFrames; ++j) {
    // The pattern repeats after 997 frames, which does not divide the block of 1024: a block
    // written one place too far would be off by 27 steps of the pattern and fail the comparison.
    // The right channel is the negative, so the channels cannot be confused either.
    left[j] = static_cast<float>(j % 997) / 997.0f - 0.5f;
    right[j] = -left[j];
  }
  add_audio_track(s, K::Stereo, add_source(s, {left, right}), kAt, kFrames);
  // Ten silent frames lie on either side of the clip, so the check also covers memory that
  // receives no signal.
  const auto out = render_range(s, 0, kFrames + 2 * kAt, 1024);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), kFrames + 2 * kAt);
  for (std::size_t j = 0; j < out[0].size(); ++j) {
    const bool in = j >= kAt && j < kAt + kFrames;
    ASSERT_EQ(out[0][j], in ? left[j - kAt] : 0.0f) << j;
    ASSERT_EQ(out[1][j], in ? right[j - kAt] : 0.0f) << j;
  }
}

TEST_F(MixTest, MonoTrackFollowsTheMinus3DbPanLaw) {
  Session s = make_session();
  const auto src = add_source(s, {ramp(64)});
  const auto id = add_audio_track(s, K::Mono, src, 0, 64);
  track_mut(s, id).mixer.pan = {0.5f};
  const auto out = render_range(s, 0, 64, 64);
  // The expected gains come from the same pan function, so this checks which law and position the
  // mixer applies to a mono track, not the formula behind them.
  const auto [gl, gr] = dsp::pan::gains(0.5f, dsp::pan::PanLaw::Minus3Db);
  for (std::size_t j = 0; j < 64; ++j) {
    EXPECT_EQ(out[0][j], ramp(64)[j] * gl);
    EXPECT_EQ(out[1][j], ramp(64)[j] * gr);
  }
}

TEST_F(MixTest, MuteAndSolo) {
  struct Case {
    const char* name;
    bool mute_a, solo_a, solo_safe_b;
    // Expected gains of the two tracks, read from frame 0 for the first and frame 1 for the
    // second.
    float want_a, want_b;
  };
  const Case cases[] = {
      {"plain", false, false, false, 1.0f, 1.0f},
      {"muted", true, false, false, 0.0f, 1.0f},
      {"solo silences the other", false, true, false, 1.0f, 0.0f},
      {"solo safe stays", false, true, true, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    Session s = make_session();
    // The tracks sound at different frames, so one render shows the gain of both without their
    // samples adding up.
    const auto a = add_audio_track(s, K::Stereo, add_source(s, {impulse(8, 0), impulse(8, 0)}), 0, 8);
    const auto b = add_audio_track(s, K::Stereo, add_source(s, {impulse(8, 1), impulse(8, 1)}), 0, 8);
    track_mut(s, a).mixer.mute = c.mute_a;
    track_mut(s, a).mixer.solo = c.solo_a;
    track_mut(s, b).mixer.solo_safe = c.solo_safe_b;
    // Eight frames with a block of 16: the range may be shorter than one block.
    const auto out = render_range(s, 0, 8, 16);
    EXPECT_EQ(out[0][0], c.want_a) << c.name;
    EXPECT_EQ(out[0][1], c.want_b) << c.name;
  }
}

// Track -> send (post or pre fader) -> bus -> Aux -> master; the track's own output goes nowhere.
struct SendRig {
  Session s = make_session();
  TrackId track, aux;
  model::BusId bus;
  // Filled before the constructor body runs, which uses it as the source of both channels. Tests
  // compare the output with it.
  std::vector<float> sig = ramp(32);
  SendRig(bool pre_fader, float send_db) {
    bus = s.add_bus("FX", K::Stereo);
    track = add_audio_track(s, K::Stereo, add_source(s, {sig, sig}), 0, 32);
    aux = s.add_track(TrackKind::Aux, K::Stereo);
    track_mut(s, aux).mixer.input = Route::bus(bus);
    auto& mx = track_mut(s, track).mixer;
    // With no output of its own, whatever the track adds to the master has passed through the
    // send, the bus and the Aux.
    mx.output = Route::none();
    // A fader gain of 0.1 makes the tap point visible: a post-fader send carries a tenth of what a
    // pre-fader send at the same level does.
    mx.volume_db = -20.0f;
    SendSlot send;
    send.target = Route::bus(bus);
    send.level_db = send_db;
    send.pre_fader = pre_fader;
    mx.sends[0] = send;
  }
};

TEST_F(MixTest, SendsFeedBussesAndAuxTracks) {
  {
    SendRig rig(false, -6.0f);
    const auto out = render_range(rig.s, 0, 32, 32);
    const float fader = gain_of(-20.0f), send = gain_of(-6.0f);
    // Post-fader, the fader and the send multiply: 0.1 times about 0.501. The Aux and the master
    // stand at unity, so the product must match exactly.
    for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(out[0][j], rig.sig[j] * fader * send) << j;
    // Reads the bus itself instead of the main output, and finds the same product there as the Aux
    // passes on.
    const auto bus = render_bus(rig.s, rig.bus, 0, 32, 32);
    ASSERT_EQ(bus.size(), 2u);
    EXPECT_EQ(bus[1][5], rig.sig[5] * fader * send);
  }
  {
    SendRig rig(true, 0.0f);
    EXPECT_EQ(render_range(rig.s, 0, 32, 32)[0][7], rig.sig[7]) << "pre-fader ignores the fader";
    // Mute differs from the fader here: closing it silences even a pre-fader send.
    track_mut(rig.s, rig.track).mixer.mute = true;
    EXPECT_EQ(render_range(rig.s, 0, 32, 32)[0][7], 0.0f) << "a muted track feeds no send";
  }
  // -144 dB counts as off, not as a tiny gain: the formula would give about 6.3e-8, yet exact zero
  // is expected. A NaN level is treated as off too.
  for (float level : {-144.0f, std::nanf("")}) {
    SendRig rig(false, level);
    EXPECT_EQ(render_range(rig.s, 0, 32, 32)[0][7], 0.0f);
  }
  {
    // The huge send level shows that the closed fader is truly zero. If a residue of 6.3e-8 were
    // left, a gain of 10 to the 15th would lift it to about 6e7.
    SendRig rig(false, 300.0f);
    track_mut(rig.s, rig.track).mixer.volume_db = -144.0f;  // fader closed: nothing post-fader
    EXPECT_EQ(render_range(rig.s, 0, 32, 32)[0][7], 0.0f);
  }
}

TEST_F(MixTest, AuxTrackHearsASoloedSendWhileOthersAreSoloMuted) {
  SendRig rig(false, 0.0f);
  // Neither the Aux nor the other track is soloed. The Aux has to stay audible because a soloed
  // track feeds it, while the other track has to fall silent.
  track_mut(rig.s, rig.track).mixer.solo = true;
  const auto other =
      add_audio_track(rig.s, K::Stereo, add_source(rig.s, {impulse(32, 3), impulse(32, 3)}), 0, 32);
  const auto out = render_range(rig.s, 0, 32, 32);
  EXPECT_EQ(out[0][7], rig.sig[7] * gain_of(-20.0f)) << "the aux is fed by the soloed track";
  // The other track's impulse sits at frame 3, so hearing it would add a full 1.0 to this sample.
  EXPECT_EQ(out[0][3], rig.sig[3] * gain_of(-20.0f)) << "the other track is solo-muted";
  (void)other;
}

TEST_F(MixTest, MainFormatDecidesTheChannelCount) {
  const std::pair<ChannelFormat, std::size_t> cases[] = {
      {K::Surround51, 6}, {K::Mono, 2}, {ChannelFormat::ambisonics(4), 2}, {K::Surround71, 8}};
  // Mono and fourth-order ambisonics outputs both come back as two channels, while 5.1 and 7.1
  // keep their six and eight.
  for (const auto& [format, channels] : cases) {
    Session s = make_session();
    s.outputs[0].format = format;
    const auto out = render_range(s, 0, 1000, 1024);
    ASSERT_EQ(out.size(), channels);
    EXPECT_EQ(out[0].size(), 1000u);
  }
  Session s = make_session();
  // A session without any output path still renders in stereo.
  s.outputs.clear();
  EXPECT_EQ(render_range(s, 0, 10, 16).size(), 2u);
  // An end before the start gives the usual two channels with no frames in them, not an empty
  // channel list.
  const auto reversed = render_range(s, 100, 50, 16);
  ASSERT_EQ(reversed.size(), 2u);
  EXPECT_TRUE(reversed[0].empty());
}

TEST_F(MixTest, DelayCompensationAlignsTracks) {
  Session s = make_session();
  // The tracks sound together at frame 0 with heights 1.0 and 0.5, so one sample tells which of
  // them has arrived: 1.0, 0.5, or 1.5 for both.
  const auto a = add_audio_track(s, K::Stereo, add_source(s, {impulse(200, 0), impulse(200, 0)}), 0, 200);
  add_audio_track(s, K::Stereo, add_source(s, {impulse(200, 0, 0.5f), impulse(200, 0, 0.5f)}), 0, 200);
  track_mut(s, a).mixer.inserts[0] = Insert::make("clap:test.delay64");

  auto engine = MixEngine::make(48000.0f, 128);
  std::vector<std::vector<float>> block(2, std::vector<float>(128));
  // Driven directly, the engine returns the compensated mix late by its latency. The track without
  // a plug-in is held back 64 frames to meet the other, so the sum stands at frame 64.
  engine.render(s, 0, 128, block);
  EXPECT_EQ(engine.source_latency, 64u);
  EXPECT_EQ(engine.latency, 64u);
  EXPECT_EQ(block[0][64], 1.5f) << "both impulses meet after the plug-in's latency";

  const auto out = render_range(s, 0, 200, 128);
  EXPECT_EQ(out[0][0], 1.5f) << "the entry point cuts the latency";
  EXPECT_EQ(out[0][64], 0.0f);

  // Without compensation the tracks fall apart again: the plain one at frame 0, the one behind the
  // plug-in 64 frames later.
  s.edit.delay_compensation = false;
  auto off = render_range(s, 0, 200, 128);
  EXPECT_EQ(off[0][0], 0.5f);
  EXPECT_EQ(off[0][64], 1.0f);
}

TEST_F(MixTest, AuxLatencyDelaysTheDirectPath) {
  SendRig rig(true, 0.0f);
  auto& mx = track_mut(rig.s, rig.track).mixer;
  // Now the signal takes two paths to the master, directly and through the bus and the Aux, both
  // at unity gain.
  mx.output = Route::main();
  mx.volume_db = 0.0f;
  track_mut(rig.s, rig.aux).mixer.inserts[2] = Insert::make("clap:test.latency100");
  auto engine = MixEngine::make(48000.0f, 256);
  std::vector<std::vector<float>> block(2, std::vector<float>(256));
  engine.render(rig.s, 0, 256, block);
  // The total latency includes that of the Aux stage, while source_latency covers the strips ahead
  // of it and stays 0 here.
  EXPECT_EQ(engine.latency, 100u);
  EXPECT_EQ(engine.source_latency, 0u);
  const auto out = render_range(rig.s, 0, 32, 64);
  // Both paths line up although the Aux adds 100 frames: the result is the signal twice over,
  // where a misaligned direct path would leave one copy missing from these 32 frames.
  for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(out[0][j], rig.sig[j] + rig.sig[j]) << j;
}

TEST_F(MixTest, SyncRebuildsOnlyWhatChanged) {
  Session s = make_session();
  const auto id = add_audio_track(s, K::Mono, add_source(s, {ramp(16)}), 0, 16);
  track_mut(s, id).mixer.inserts[0] = Insert::make("clap:test.gain");
  track_mut(s, id).mixer.inserts[1] = Insert::make("clap:test.gain");
  auto engine = MixEngine::make(48000.0f, 16);
  // No output channels are offered. These renders serve to bring the engine's strips in line with
  // the session, and the samples are not looked at.
  std::vector<std::vector<float>> out;
  // The probe's counts carry over from other tests, so differences are compared.
  const int created0 = probe().created;
  engine.render(s, 0, 16, out);
  EXPECT_EQ(probe().created - created0, 2);
  const auto fp = engine.fingerprint;

  // Fader, parameter value and send changes leave the structure alone: the fingerprint stays the
  // same and no plug-in is created anew, which would lose its running state.
  track_mut(s, id).mixer.volume_db = -3.0f;
  track_mut(s, id).mixer.inserts[0]->params["gain"] = 2.0f;
  track_mut(s, id).mixer.sends[4] = std::nullopt;
  engine.render(s, 16, 16, out);
  EXPECT_EQ(engine.fingerprint, fp);
  EXPECT_EQ(probe().created - created0, 2);

  const int destroyed0 = probe().destroyed;
  // Replacing the second insert makes one new instance and destroys one old one. The first insert
  // keeps running.
  track_mut(s, id).mixer.inserts[1] = Insert::make("clap:test.delay64");
  engine.render(s, 32, 16, out);
  EXPECT_EQ(probe().created - created0, 3) << "only the changed slot is remade";
  EXPECT_EQ(probe().destroyed - destroyed0, 1);

  // Going from mono to stereo remakes both inserts, taking the count from 3 to 5, and gives the
  // strip a second buffer.
  track_mut(s, id).format = K::Stereo;
  engine.render(s, 48, 16, out);
  EXPECT_EQ(probe().created - created0, 5) << "a new channel count remakes every insert";
  EXPECT_EQ(engine.strips.at(id).buffers.size(), 2u);

  // The audio track stands first, ahead of the master. Its strip goes with it at the next render,
  // but its meter remains.
  s.tracks.erase(s.tracks.begin());
  engine.render(s, 64, 16, out);
  EXPECT_FALSE(engine.strips.contains(id));
  EXPECT_TRUE(engine.meters.contains(id)) << "meters of deleted tracks stay";
}

TEST_F(MixTest, ApplyParamsWritesOnlyChanges) {
  auto t = model::track::Track::make(TrackId{1}, "A", TrackKind::Audio, K::Stereo, {});
  Insert ins = Insert::make("clap:test.gain");
  ins.params = {{"gain", 1.0f}, {"other", 0.0f}};
  PluginSlot slot{"clap:test.gain", {}, std::make_unique<TestPlugin>("clap:test.gain"), 2};
  const int before = probe().set_params;
  // The last two arguments are the insert slot, which also selects that slot's automation lanes,
  // and the timeline position at which those lanes are read.
  apply_params(slot, ins, t, 3, 0);
  EXPECT_EQ(probe().set_params - before, 2) << "first block writes everything, defaults included";
  apply_params(slot, ins, t, 3, 0);
  EXPECT_EQ(probe().set_params - before, 2);
  // The two zeros compare equal with ==, so the third write shows that values are compared more
  // strictly than that.
  ins.params["other"] = -0.0f;
  apply_params(slot, ins, t, 3, 0);
  EXPECT_EQ(probe().set_params - before, 3) << "0.0 to -0.0 is a change";

  t.lane_mut(AutoParam::plugin(3, "gain")).points = {{0, 0.5f}, {100, 1.5f}};
  apply_params(slot, ins, t, 3, 50);
  EXPECT_EQ(slot.instance->param("gain"), 1.0f);
  t.mixer.automation_mode = AutomationMode::Off;
  apply_params(slot, ins, t, 3, 50);
  EXPECT_EQ(slot.instance->param("gain"), 1.0f) << "Off ignores the lane";
}

TEST_F(MixTest, StoredStateGoesOnlyToExternalPlugins) {
  std::vector<std::string> warnings;
  // Collects warnings of the mix library alone; messages of other targets would upset the counts
  // below.
  auto previous = base::log::set_sink([&](base::log::Level, std::string_view target, std::string_view msg) {
    if (target == "halvorin_mix") warnings.push_back(std::string(target) + ": " + std::string(msg));
  });
  Retired retired;
  const SlotCtx ctx{retired, 64, 48000.0f};
  const auto t = model::track::Track::make(TrackId{1}, "A", TrackKind::Audio, K::Stereo, {});
  Insert ins = Insert::make("clap:test.gain");
  ins.state = "Tg==";  // "N": refused by the test plug-in
  // A refused state does not cost the plug-in: the slot is still made, and the refusal shows up as
  // one warning.
  EXPECT_TRUE(ctx.make(t, 0, ins, 2).has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "halvorin_mix: clap:test.gain: the plugin did not accept its stored state");
  ins.state = "not base64!";
  EXPECT_TRUE(ctx.make(t, 0, ins, 2).has_value());
  EXPECT_EQ(warnings.size(), 1u) << "undecodable state counts as none";

  Insert eq = Insert::make("eq_7band");
  // The same state the test plug-in refused raises no warning on a built-in effect, as it is not
  // handed over.
  eq.state = "Tg==";
  EXPECT_TRUE(ctx.make(t, 0, eq, 2).has_value());
  // Ids of plug-ins that cannot be created give an empty result without a warning from this
  // library, so the count stays at 1.
  EXPECT_FALSE(ctx.make(t, 0, Insert::make("vst3:0123456789ABCDEF0123456789ABCDEF"), 2).has_value());
  EXPECT_FALSE(ctx.make(t, 0, Insert::make("au:aufx:abcd:efgh"), 2).has_value());
  EXPECT_EQ(warnings.size(), 1u);
  // The sink refers to the local warnings list, so the earlier one is put back before that list
  // goes out of scope.
  base::log::set_sink(previous);
}

TEST(ProcessingOrder, AuxTracksRunAfterTheirFeeders) {
  Session s = make_session();
  const auto b1 = s.add_bus("one", K::Stereo);
  const auto b2 = s.add_bus("two", K::Stereo);
  const auto aux_b = s.add_track(TrackKind::Aux, K::Stereo, "B");
  const auto aux_a = s.add_track(TrackKind::Aux, K::Stereo, "A");
  add_audio_track(s, K::Stereo, add_source(s, {{0.0f}}), 0, 1);
  track_mut(s, aux_a).mixer.input = Route::bus(b1);
  track_mut(s, aux_a).mixer.output = Route::bus(b2);
  track_mut(s, aux_b).mixer.input = Route::bus(b2);
  // The result lists indexes into the session's tracks. A writes to bus two, which B reads, so A
  // (1) must run before B (0) although B comes first in the session. The audio track and the
  // master depend on no bus and keep their session order in front.
  const auto order = processing_order(s);
  // Session order: B, A, Audio, Master.
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 3, 1, 0}));

  track_mut(s, aux_b).mixer.output = Route::bus(b1);  // a loop: both depth 8, session order
  EXPECT_EQ(processing_order(s), (std::vector<std::size_t>{2, 3, 0, 1}));
}

TEST_F(MixTest, BusRenderChannels) {
  Session s = make_session();
  // An unknown bus gives no channels at all, whereas an unknown track in render_track_pre_fader
  // gives two silent ones.
  EXPECT_TRUE(render_bus(s, model::BusId{999}, 0, 10, 16).empty());
  const auto mono = s.add_bus("m", K::Mono);
  EXPECT_EQ(render_bus(s, mono, 0, 10, 16).size(), 1u);
  const auto hoa = s.add_bus("hoa", ChannelFormat::ambisonics(4));
  const auto out = render_bus(s, hoa, 0, 10, 16);
  // Ambisonics of order 4 has (4 + 1) squared = 25 channels. A bus render keeps them all, while
  // the main output falls back to two for the same format.
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out[24], std::vector<float>(10, 0.0f));
}

TEST_F(MixTest, TrackPreFaderIgnoresFaderPanMuteButNotVca) {
  Session s = make_session();
  const auto sig = ramp(100);
  const auto id = add_audio_track(s, K::Mono, add_source(s, {sig}), 0, 100);
  auto& mx = track_mut(s, id).mixer;
  // Pan, fader and mute are all set away from neutral, so any of them leaking into the result
  // would change it.
  mx.pan = {0.8f};
  mx.volume_db = -20.0f;
  mx.mute = true;
  add_audio_track(s, K::Stereo, add_source(s, {sig, sig}), 0, 100);  // must not be heard
  const auto out = render_track_pre_fader(s, id, 0, 100);
  ASSERT_EQ(out.size(), 1u);
  // Unity: the -3 dB law's centre gain (10^(-3/20), not 1/sqrt(2)) is undone exactly.
  const float centre = 1.0f;
  // The tolerance scales with the sample, so quiet samples are held to the same relative accuracy
  // and a zero sample must come out as exactly zero.
  for (std::size_t j = 0; j < 100; ++j) EXPECT_NEAR(out[0][j], sig[j], 1e-6f * std::fabs(sig[j])) << j;
  EXPECT_TRUE(track_mut(s, id).mixer.mute) << "the caller's session is unchanged";

  const auto vca = s.add_track(TrackKind::Vca, K::Mono);
  track_mut(s, vca).mixer.volume_db = -6.0f;
  // The VCA still counts before the fader: its -6 dB lowers the result to about half.
  track_mut(s, id).mixer.vca = vca;
  const auto lowered = render_track_pre_fader(s, id, 0, 100);
  EXPECT_NEAR(lowered[0][50], sig[50] * gain_of(-6.0f) * centre, 1e-7f);

  // An inactive track keeps its channel count but renders silence.
  track_mut(s, id).inactive = true;
  EXPECT_EQ(render_track_pre_fader(s, id, 0, 100)[0], std::vector<float>(100, 0.0f));
  const auto missing = render_track_pre_fader(s, TrackId{12345}, 0, 10);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0], std::vector<float>(10, 0.0f));
}

TEST_F(MixTest, FaderRampsAndVcaCap) {
  Session s = make_session();
  const std::vector<float> ones(512, 1.0f);
  const auto id = add_audio_track(s, K::Stereo, add_source(s, {ones, ones}), 0, 512);
  // The lane rises from -6 dB at frame 0 to 0 dB at frame 511. The whole range is a single block,
  // so reaching both ends shows that the gain moves within a block.
  track_mut(s, id).lane_mut(AutoParam::volume()).points = {{0, -6.0f}, {511, 0.0f}};
  auto out = render_range(s, 0, 512, 512);
  EXPECT_NEAR(out[0][0], 0.501f, 1e-3f);
  EXPECT_EQ(out[0][511], 1.0f);

  // With the lane gone, the static volume applies again.
  track_mut(s, id).automation.clear();
  track_mut(s, id).mixer.volume_db = 6.0f;
  const auto vca = s.add_track(TrackKind::Vca, K::Mono);
  track_mut(s, vca).mixer.volume_db = 10.0f;
  track_mut(s, id).mixer.vca = vca;
  out = render_range(s, 0, 16, 16);
  // Track and VCA add up to 6 + 10 = 16 dB, which is limited to 12 dB, a gain of about 3.98.
  EXPECT_EQ(out[0][3], gain_of(12.0f)) << "capped at +12 dB";
  // Muting the VCA silences the track assigned to it.
  track_mut(s, vca).mixer.mute = true;
  EXPECT_EQ(render_range(s, 0, 16, 16)[0][3], 0.0f);
}

TEST_F(MixTest, TrimPhaseAndMasterRamp) {
  Session s = make_session();
  const auto sig = ramp(64);
  const auto id = add_audio_track(s, K::Stereo, add_source(s, {sig, sig}), 0, 64);
  track_mut(s, id).mixer.phase_invert = true;
  EXPECT_EQ(render_range(s, 0, 64, 64)[0][9], -sig[9]);
  // A NaN trim silences the track instead of spreading NaN through the mix. It is put back below,
  // so that the master test starts from a plain signal.
  track_mut(s, id).mixer.trim_db = std::nanf("");
  EXPECT_EQ(render_range(s, 0, 64, 64)[0][9], 0.0f);
  track_mut(s, id).mixer.trim_db = 0.0f;
  track_mut(s, id).mixer.phase_invert = false;

  // The master is the last track of the session.
  auto& master = track_mut(s, s.tracks.back()->id);
  master.lane_mut(AutoParam::volume()).points = {{0, -144.0f}, {64, 0.0f}};
  const auto out = render_range(s, 0, 64, 64);
  // The lane starts at -144 dB, which is exact silence on the master as well.
  EXPECT_EQ(out[0][0], 0.0f);
  // The expected gain is a straight line in amplitude, j / 64: frame 32 gets one half. A line in
  // decibels would stand at -72 dB there.
  for (std::size_t j : {1u, 32u, 63u})
    EXPECT_NEAR(out[0][j], sig[j] * static_cast<float>(j) / 64.0f, 1e-6f) << j;
}

TEST_F(MixTest, NonFiniteSamplesNeverReachTheOutput) {
  Session s = make_session();
  std::vector<float> bad{1.0f, std::numeric_limits<float>::infinity(), std::nanf(""), 0.25f};
  add_audio_track(s, K::Stereo, add_source(s, {bad, bad}), 0, 4);
  const auto out = render_range(s, 0, 4, 16);
  // Infinity and NaN each become 0.0 on their own; the good samples beside them pass unchanged.
  EXPECT_EQ(out[0], (std::vector<float>{1.0f, 0.0f, 0.0f, 0.25f}));
}

TEST_F(MixTest, ManyTracksRunOnTheWorkerPoolWithTheSameResult) {
  Session s = make_session();
  std::vector<float> want(256, 0.0f);
  for (int t = 0; t < 6; ++t) {
    const auto sig = ramp(256, 0.0001f * static_cast<float>(t + 1));
    // Summed in track order in single precision. The mixer may round differently on the way, hence
    // the small tolerance below.
    for (std::size_t j = 0; j < 256; ++j) want[j] += sig[j];
    const auto id = add_audio_track(s, K::Stereo, add_source(s, {sig, sig}), 0, 256);
    track_mut(s, id).mixer.inserts[0] = Insert::make("clap:test.gain");
  }
  const int before = probe().on_audio_thread;
  const auto out = render_range(s, 0, 256, 64);
  // The count has to rise during the render, showing that plug-in code ran under the audio-thread
  // mark, while the calling thread must not carry that mark afterwards.
  EXPECT_GT(probe().on_audio_thread - before, 0);
  EXPECT_FALSE(is_audio_thread());
  for (std::size_t j = 0; j < 256; ++j) EXPECT_NEAR(out[0][j], want[j], 1e-6f) << j;
  // Worker timing varies from run to run, so a second render has to give the identical result,
  // with no tolerance.
  EXPECT_EQ(render_range(s, 0, 256, 64), out) << "the pool does not change the bits";
}

TEST_F(MixTest, InstrumentNotesAndDiscontinuity) {
  Session s = make_session();
  // A mono strip under an instrument with two channels: the second channel has to be borrowed for
  // the instrument and folded back into one.
  const auto id = s.add_track(TrackKind::Midi, K::Mono);
  auto& t = track_mut(s, id);
  t.instrument = Insert::make("clap:test.synth");
  t.mixer.pan = {0.0f};
  midi::Sequence seq;
  // 120 bpm at 48 kHz: one tick is 25 samples.
  seq.notes.push_back(midi::Note{60, 127, 64, 0, 0, 4});    // on 0, off 100
  seq.notes.push_back(midi::Note{62, 100, 64, 0, 8, 100});  // on 200, off capped at the clip end 1000
  seq.notes.push_back(midi::Note{64, 100, 64, 0, 40, 10});  // starts at the clip end: not played
  t.active_mut()->clips.mut().push_back(model::clip::Clip::midi(model::ClipId{s.alloc()}, "m", 0, 1000, seq));
  // Real-time properties are stored under "rtp.", the track's id and a name. One semitone up turns
  // pitches 60 and 62 into 61 and 63 in the events, for the ends as well as the starts.
  s.edit.values["rtp." + std::to_string(id.value) + ".transpose"] = 1.0;

  probe().events.clear();
  auto engine = MixEngine::make(48000.0f, 1024);
  std::vector<std::vector<float>> out(2, std::vector<float>(1024));
  engine.render(s, 0, 1024, out);
  EXPECT_EQ(probe().events,
            (std::vector<std::string>{"on 0 61 127", "off 100 61", "on 200 63 100", "off 1000 63"}));
  const auto [gl, gr] = dsp::pan::gains(0.0f, dsp::pan::PanLaw::Minus3Db);
  EXPECT_EQ(out[0][0], 1.0f * gl) << "both instrument channels averaged into the mono strip";
  // The test synth's level is velocity over 127, so the first note gave a full 1.0 and this one
  // gives 100/127.
  EXPECT_EQ(out[1][200], (100.0f / 127.0f) * gr);
  // The clip's end closed the long second note, so nothing is left to release later.
  EXPECT_TRUE(engine.strips.at(id).held_notes.empty());

  const int offs = probe().all_notes_off;
  // Frame 1024 continues where the last block ended, so no all-notes-off is sent. Going back to 0
  // afterwards is a jump and sends one.
  engine.render(s, 1024, 16, out);
  EXPECT_EQ(probe().all_notes_off, offs);
  EXPECT_EQ(out[0][0], 0.0f) << "the borrowed second channel starts every block silent";
  engine.render(s, 0, 16, out);
  EXPECT_EQ(probe().all_notes_off, offs + 1) << "a jump sends all-notes-off";
}

TEST_F(MixTest, BuiltInInsertRunsUnlessBypassedOrInactive) {
  Session s = make_session();
  std::vector<float> sig(4800);
  for (std::size_t j = 0; j < sig.size(); ++j) sig[j] = 0.5f * std::sin(0.05f * static_cast<float>(j));
  const auto id = add_audio_track(s, K::Stereo, add_source(s, {sig, sig}), 0, 4800);
  auto eq = Insert::make("eq_7band");
  eq.params["input_gain"] = -6.0f;
  track_mut(s, id).mixer.inserts[0] = eq;
  const auto wet = render_range(s, 0, 4800, 512);
  // Sample 4000 is about -0.44, far from a zero crossing, so the ratio is a sound measure of the
  // gain late in the signal.
  const float ratio = wet[0][4000] / sig[4000];
  EXPECT_NEAR(ratio, gain_of(-6.0f), 0.01f);
  // The plus signs turn both lambdas into plain function pointers; without them their types differ
  // and they could not share one list.
  for (auto flip : {+[](Insert& i) { i.bypass = true; }, +[](Insert& i) { i.active = false; }}) {
    auto copy = s;
    flip(*track_mut(copy, id).mixer.inserts[0]);
    // A bypassed or inactive insert leaves the samples exactly as they were, with no tolerance.
    EXPECT_EQ(render_range(copy, 0, 4800, 512)[0], sig);
  }
  // The same setting as a clip effect.
  track_mut(s, id).mixer.inserts[0].reset();
  const auto clip = s.track(id)->clips().front().id;
  // The clip effect's key holds the clip's id and the parameter name. The track insert was removed
  // first, or the range render would show -12 dB.
  s.edit.values["clip_fx." + std::to_string(clip.value) + ".eq.input_gain"] = -6.0;
  // The effect belongs to the clip, so it is heard both in the clip render and in the full mix.
  EXPECT_NEAR(render_clips(s, id, 0, 4800)[0][4000] / sig[4000], gain_of(-6.0f), 0.01f);
  EXPECT_NEAR(render_range(s, 0, 4800, 512)[0][4000] / sig[4000], gain_of(-6.0f), 0.01f);
}

TEST_F(MixTest, RealTimeMidiProperties) {
  struct Case {
    // Velocity is added, duration is a percentage and delay is in ticks. In the second case 100 -
    // 200 stops at 1, 50 percent of 4 ticks is 2 ticks or 50 samples, and 4 ticks of delay are 100
    // samples: on at 100, off at 150. In the third, starts moved before the clip stop at 0, and a
    // duration of 0 still lasts one tick, 25 samples.
    double velocity, duration, delay;
    std::vector<std::string> events;
  };
  // One tick is 25 samples; notes: (start 0, length 4) and (start 8, length 0).
  const Case cases[] = {
      {0, 100, 0, {"on 0 60 100", "off 100 60", "on 200 62 100", "off 225 62"}},
      {-200, 50, 4, {"on 100 60 1", "off 150 60", "on 300 62 1", "off 325 62"}},
      {10, 0, -8, {"on 0 60 110", "on 0 62 110", "off 25 60", "off 25 62"}},
  };
  for (const auto& c : cases) {
    Session s = make_session();
    const auto id = s.add_track(TrackKind::Instrument, K::Stereo);
    track_mut(s, id).instrument = Insert::make("clap:test.synth");
    midi::Sequence seq;
    seq.notes.push_back(midi::Note{60, 100, 64, 0, 0, 4});
    seq.notes.push_back(midi::Note{62, 100, 64, 0, 8, 0});
    track_mut(s, id).active_mut()->clips.mut().push_back(
        model::clip::Clip::midi(model::ClipId{s.alloc()}, "m", 0, 1000, seq));
    const std::string key = "rtp." + std::to_string(id.value) + ".";
    s.edit.values[key + "velocity"] = c.velocity;
    s.edit.values[key + "duration"] = c.duration;
    s.edit.values[key + "delay"] = c.delay;
    probe().events.clear();
    auto engine = MixEngine::make(48000.0f, 1024);
    std::vector<std::vector<float>> out;
    engine.render(s, 0, 1024, out);
    EXPECT_EQ(probe().events, c.events) << c.velocity << " " << c.duration << " " << c.delay;
  }
}

// Two clips meet, each holding a note of pitch 60 from its start to past its end: the first clip's note
// ends at the join before the second's is struck there, whichever clip the playlist lists first, and when
// the second clip starts between ticks (1,010 samples is 40.4 ticks), where its note's tick lies before it,
// the note still starts at the clip's first sample; at 1,013 (40.52 ticks) the tick lies after it.
TEST_F(MixTest, NotesAtAJoinEndBeforeTheyAreStruckAgain) {
  // Pairs of the join and the sample where the second note is struck. 1,010 samples round to tick
  // 40, which is sample 1000, so the note is held back to the clip's start. 1,013 round to tick
  // 41, which is sample 1025, so it is struck 12 samples into the clip.
  for (const auto& [join, struck] :
       {std::pair<std::int64_t, std::int64_t>{1000, 1000}, {1010, 1010}, {1013, 1025}}) {
    for (const bool listed_late : {false, true}) {
      Session s = make_session();
      const auto id = s.add_track(TrackKind::Instrument, K::Stereo);
      track_mut(s, id).instrument = Insert::make("clap:test.synth");
      midi::Sequence seq;
      // 1000 ticks are 25,000 samples, far more than either clip, so both notes are ended by their
      // clip.
      seq.notes.push_back(midi::Note{60, 100, 64, 0, 0, 1000});
      auto& clips = track_mut(s, id).active_mut()->clips.mut();
      clips.push_back(model::clip::Clip::midi(model::ClipId{s.alloc()}, "a", 0, join, seq));
      clips.push_back(model::clip::Clip::midi(model::ClipId{s.alloc()}, "b", join, join, seq));
      // The order in the playlist must not decide the order of events at the join. If the start
      // came out first, the first clip's off would cut the newly struck note.
      if (listed_late) std::swap(clips[0], clips[1]);
      probe().events.clear();
      auto engine = MixEngine::make(48000.0f, 4096);
      std::vector<std::vector<float>> out;
      engine.render(s, 0, 4096, out);
      // The second clip is as long as the first, so its note ends at twice the join, well inside
      // the single block of 4096.
      EXPECT_EQ(probe().events, (std::vector<std::string>{"on 0 60 100", fmt::format("off {} 60", join),
                                                          fmt::format("on {} 60 100", struck),
                                                          fmt::format("off {} 60", 2 * join)}))
          << "join at " << join << (listed_late ? ", the first clip listed last" : "");
      EXPECT_TRUE(engine.strips.at(id).held_notes.empty());
    }
  }
}

// The notes' samples worked out once per render are those the map gives each note, on many notes of many
// clips under tempo ramps, with the real-time properties: the same samples in the same order, where the
// renderer finds them block after block, in blocks of any size.
TEST_F(MixTest, NoteTimesWorkedOutOnceAreThoseOfEveryNote) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937_64 g(11);
  const auto in = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(g);
  };
  for (int round = 0; round < 12; ++round) {
    Session s = Session::make("Test", round % 3 == 0 ? 44100 : 48000);
    s.add_track(TrackKind::Master, K::Stereo);
    const std::uint32_t rate = s.sample_rate;
    // Ramps of a tempo event every 16th, up and down, with steps between them.
    std::int64_t tick = 0;
    double bpm = static_cast<double>(in(60, 180));
    // A beat has 960 ticks, so 80,000 ticks last over 20 seconds even at 240 bpm. The tempo keeps
    // changing beneath the clips, which end within the first three seconds.
    while (tick < 80000) {
      const auto steps = in(1, 400);
      const double to = static_cast<double>(in(40, 240));
      for (std::int64_t k = 0; k < steps; ++k, tick += 240)
        ASSERT_TRUE(
            s.tempo.set_tempo(tick, bpm + (to - bpm) * static_cast<double>(k) / static_cast<double>(steps)));
      bpm = to;
    }
    const auto id = s.add_track(TrackKind::Instrument, K::Stereo);
    track_mut(s, id).instrument = Insert::make("clap:test.synth");
    const std::string key = "rtp." + std::to_string(id.value) + ".";
    // Odd rounds use the real-time properties, even rounds the defaults.
    if (round % 2 == 1) {
      s.edit.values[key + "duration"] = static_cast<double>(in(1, 300));
      s.edit.values[key + "delay"] = static_cast<double>(in(-200, 200));
      s.edit.values[key + "transpose"] = static_cast<double>(in(-5, 5));
    }
    auto& clips = track_mut(s, id).active_mut()->clips.mut();
    // Clips never overlap, but about half of them follow the previous one without a gap, which
    // puts note ends and starts on the same sample.
    for (std::int64_t at = in(0, 5000); at < 2 * static_cast<std::int64_t>(rate);) {
      midi::Sequence seq;
      // Up to 120 notes on just five pitches, so notes of one pitch often overlap. Starts and
      // lengths may reach past the clip's end.
      for (int n = static_cast<int>(in(0, 120)); n > 0; --n)
        seq.notes.push_back(midi::Note{static_cast<std::uint8_t>(in(40, 44)),
                                       static_cast<std::uint8_t>(in(1, 127)), 64, 0, in(0, 4000),
                                       in(0, 3000)});
      seq.sort();
      const std::int64_t length = in(100, 30000);
      clips.push_back(model::clip::Clip::midi(model::ClipId{s.alloc()}, "m", at, length, seq));
      at += length + (in(0, 1) == 0 ? 0 : in(1, 3000));
    }
    const Track& track = *s.track(id);
    // Each note through the map, as every block used to convert it.
    const auto rtp = [&](const char* name, double dflt) {
      const auto it = s.edit.values.find(key + name);
      return it == s.edit.values.end() ? dflt : it->second;
    };
    std::vector<std::pair<std::int64_t, std::string>> want;  // by sample, ends before starts at one sample
    // Converts ticks to samples for this tempo map and rate; one object serves all the clips of
    // the track.
    const time::TickSamples ticks(s.tempo, rate);
    for (const auto& clip : track.clips()) {
      // Note positions count from the tick nearest the clip's start, which may lie slightly before
      // that sample. That is why the start of a note is held to the clip's start further down.
      const std::int64_t tick0 = s.tempo.samples_to_ticks(clip.start, rate);
      std::vector<NoteEvent> expected;
      for (const auto& n : clip.content.midi()->sequence->notes) {
        const auto pitch = static_cast<std::uint8_t>(
            std::clamp<std::int64_t>(n.pitch + static_cast<std::int64_t>(rtp("transpose", 0)), 0, 127));
        const std::int64_t on_tick =
            tick0 + std::max<std::int64_t>(n.start + static_cast<std::int64_t>(rtp("delay", 0)), 0);
        const auto len = std::max<std::int64_t>(
            static_cast<std::int64_t>(static_cast<double>(n.length) * rtp("duration", 100) / 100.0), 1);
        const std::int64_t on = std::max(s.tempo.tick_to_samples(on_tick, rate), clip.start);
        // A note that would start at or after the clip's end is left out altogether, its end
        // included.
        if (on >= clip.end()) continue;
        const std::int64_t off = std::min(s.tempo.tick_to_samples(on_tick + len, rate), clip.end());
        // An end that does not lie after the start makes one Instant event, which stands for a
        // start and an end at the same sample.
        if (off <= on) {
          expected.push_back({on, pitch, n.velocity, NoteEvent::Kind::Instant});
        } else {
          expected.push_back({on, pitch, n.velocity, NoteEvent::Kind::On});
          expected.push_back({off, pitch, 0, NoteEvent::Kind::Off});
        }
      }
      // By sample, then by kind. The sort is stable, so equal events keep the order of the notes,
      // and the comparison with clip_note_events includes that order.
      std::stable_sort(expected.begin(), expected.end(), [](const NoteEvent& a, const NoteEvent& b) {
        return a.at != b.at ? a.at < b.at : a.kind < b.kind;
      });
      ASSERT_EQ(clip_note_events(s, track, clip, ticks), expected) << "round " << round;
      for (const auto& e : expected) {
        // An Instant event is neither Off nor On, so it passes this test and the next one and adds
        // both an "on" and an "off".
        if (e.kind != NoteEvent::Kind::Off)
          want.emplace_back(e.at, fmt::format("on {} {}", e.pitch, e.velocity));
        if (e.kind != NoteEvent::Kind::On) want.emplace_back(e.at, fmt::format("off {}", e.pitch));
      }
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first
                                : a.second.starts_with("off") && !b.second.starts_with("off");
    });
    // The renderer, block after block: every event at its sample.
    for (const std::size_t block : {512u, 1000u}) {
      // Clears events left by the previous block size or an earlier test.
      probe().events.clear();
      auto engine = MixEngine::make(static_cast<float>(rate), block);
      std::vector<std::vector<float>> out;
      std::vector<std::pair<std::int64_t, std::string>> heard;
      // Clips start before two seconds and last at most 30,000 samples, so three seconds reach
      // past the end of the last one at either rate.
      const std::int64_t end = 3 * static_cast<std::int64_t>(rate);
      for (std::int64_t at = 0; at < end; at += static_cast<std::int64_t>(block)) {
        engine.render(s, at, block, out);
        for (const auto& ev : probe().events) {
          // The plug-in reports positions within the block. With the block at 512, "on 200 63 100"
          // becomes sample 712 and the text "on 63 100", which can be compared with the expected
          // list.
          const auto first = ev.find(' '), second = ev.find(' ', first + 1);
          heard.emplace_back(at + std::stoll(ev.substr(first + 1, second - first - 1)),
                             ev.substr(0, first) + ev.substr(second));
        }
        // The events have to go before the next block, or they would be read again with a later
        // block's start added.
        probe().events.clear();
      }
      std::vector<std::pair<std::int64_t, std::string>> kept;
      for (const auto& w : want)
        if (w.first < end) kept.push_back(w);
      // Within one sample, the order of ends and of starts among themselves follows the clips and notes.
      auto order = [](auto v) {
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
          const bool ao = a.second.starts_with("off"), bo = b.second.starts_with("off");
          return a.first != b.first ? a.first < b.first : (ao != bo ? ao : a.second < b.second);
        });
        return v;
      };
      EXPECT_EQ(order(heard), order(kept)) << "round " << round << ", blocks of " << block;
    }
  }
}

TEST_F(MixTest, SamplerGetsItsSourceAgainWhenItIsDecodedAgain) {
  Session s = make_session();
  const auto src = add_source(s, {{0.5f}});
  const auto id = s.add_track(TrackKind::Instrument, K::Stereo);
  auto ins = Insert::make("clap:test.synth");
  // The instrument refers to a pool source by id, and the engine has to hand it the decoded audio.
  ins.sample = src;
  track_mut(s, id).instrument = ins;
  auto engine = MixEngine::make(48000.0f, 16);
  std::vector<std::vector<float>> out;
  const int before = probe().samples_set;
  engine.render(s, 0, 16, out);
  EXPECT_EQ(probe().samples_set - before, 1);
  engine.render(s, 16, 16, out);
  // Handed over once, not once per block.
  EXPECT_EQ(probe().samples_set - before, 1);
  add_source(s, {{0.25f}});  // an unrelated source changes nothing
  engine.render(s, 32, 16, out);
  EXPECT_EQ(probe().samples_set - before, 1);
  // New audio under the same id. The strip compares what it holds with the pool's current entry,
  // so the instrument receives it again.
  s.pool.insert(src, model::source::SourceAudio::shared(audio_io::AudioBuffer{{{0.75f}}, 48000}));
  engine.render(s, 48, 16, out);
  EXPECT_EQ(probe().samples_set - before, 2);
  EXPECT_EQ(engine.strips.at(id).sample, s.pool.get(src));
  // Taking the sample away also reaches the plug-in, as one more call, and the strip lets go of
  // its audio.
  track_mut(s, id).instrument->sample.reset();
  engine.render(s, 64, 16, out);
  EXPECT_EQ(probe().samples_set - before, 3) << "cleared";
  EXPECT_FALSE(engine.strips.at(id).sample);
}

TEST_F(MixTest, OnlyMasterRendersSilenceWithoutLatency) {
  Session s = make_session();
  auto engine = MixEngine::make(48000.0f, 64);
  // Three channels filled with 5.0, one more than the session mixes: leftover content has to be
  // overwritten in the extra channel too.
  std::vector<std::vector<float>> out(3, std::vector<float>(64, 5.0f));
  engine.render(s, 0, 64, out);
  EXPECT_EQ(engine.latency, 0u);
  for (const auto& ch : out) EXPECT_EQ(ch, std::vector<float>(64, 0.0f));
  // An empty output is accepted, and the position still moves on to 64 + 64 = 128.
  engine.render(s, 64, 64, {});
  EXPECT_EQ(engine.next_start, 128);
}

// Renders [0, frames) block by block twice, one engine told it may render ahead, and expects the master, the
// bus, every meter and the latency to agree after every block, and every plug-in instance to have heard the
// same transports.
void expect_ahead_equals_plain(const Session& s, std::size_t frames, std::size_t block, model::BusId bus) {
  auto ahead = MixEngine::make(48000.0f, block);
  auto plain = MixEngine::make(48000.0f, block);
  // The end of the range is what allows this engine to render ahead; the plain one is not given
  // it. Both then receive the same calls.
  ahead.ahead_end = static_cast<std::int64_t>(frames);
  Channels a(2, std::vector<float>(block)), p(2, std::vector<float>(block));
  for (std::size_t k = 0; k < frames; k += block) {
    const std::size_t f = std::min(block, frames - k);
    ahead.render(s, static_cast<std::int64_t>(k), f, a);
    plain.render(s, static_cast<std::int64_t>(k), f, p);
    ASSERT_EQ(a, p) << "block at " << k;
    ASSERT_EQ(ahead.latency, plain.latency) << "block at " << k;
    // The bus is compared after each block, so a strip rendered ahead must not let its later sends
    // show too early.
    ASSERT_EQ(ahead.bus_bufs.at(bus).buffers, plain.bus_bufs.at(bus).buffers) << "block at " << k;
    for (const auto& [id, meter] : plain.meters) {
      ASSERT_EQ(ahead.meters.at(id).peaks, meter.peaks) << "block at " << k;
      ASSERT_EQ(ahead.meters.at(id).gain_reduction_db, meter.gain_reduction_db);
    }
  }
  // Other plug-ins than the test ones keep no record and give an empty list, which matches on both
  // sides.
  auto heard = [](const dsp::Plugin* plugin) {
    const auto* test = dynamic_cast<const TestPlugin*>(plugin);
    return test ? test->heard() : std::vector<dsp::Transport>{};
  };
  // A strip missing from the other engine throws here instead of being passed over.
  for (const auto& [id, strip] : plain.strips) {
    const Strip& other = ahead.strips.at(id);
    if (strip.instrument) {
      EXPECT_EQ(heard(other.instrument->instance.get()), heard(strip.instrument->instance.get()));
    }
    for (std::size_t i = 0; i < strip.slots.size(); ++i) {
      if (strip.slots[i]) {
        EXPECT_EQ(heard(other.slots[i]->instance.get()), heard(strip.slots[i]->instance.get())) << i;
      }
    }
  }

  const auto whole = render_range(s, 0, static_cast<std::int64_t>(frames), block);
  ASSERT_EQ(whole.size(), 2u);
  // Guards the comparisons against passing on pure silence.
  EXPECT_NE(whole[0], std::vector<float>(frames, 0.0f));
  const auto latency = static_cast<std::size_t>(plain.latency);
  // A fresh engine, since the plain one has already run through the range and its plug-ins and
  // delays hold that past.
  auto again = MixEngine::make(48000.0f, block);
  Channels all(2);
  // Renders latency frames beyond the end and then drops as many from the front, which is what
  // render_range has to do itself to return the range aligned and complete.
  for (std::size_t k = 0; k < frames + latency; k += block) {
    const std::size_t f = std::min(block, frames + latency - k);
    again.render(s, static_cast<std::int64_t>(k), f, p);
    // In a short last block the rest of the buffer holds old samples, so the first f frames alone
    // are taken.
    for (std::size_t c = 0; c < 2; ++c) all[c].insert(all[c].end(), p[c].begin(), p[c].begin() + f);
  }
  for (auto& ch : all) ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(latency));
  EXPECT_EQ(whole, all);
}

// `count` tracks of one clip each, `spacing` frames apart: stereo (a tone and a slow ramp) and mono (a tone)
// in turn, each tone its own pitch, over sources of `frames` frames.
std::vector<TrackId> add_tone_tracks(Session& s, std::size_t count, std::size_t frames, std::int64_t spacing,
                                     std::int64_t length) {
  std::vector<TrackId> ids;
  for (std::size_t k = 0; k < count; ++k) {
    // Each track gets its own frequency, 0.01 radians per frame plus 0.003 per track, so samples
    // of one track landing in another would be noticed.
    std::vector<float> sig(frames);
    for (std::size_t j = 0; j < frames; ++j)
      sig[j] = std::sin(static_cast<float>(j) * (0.01f + 0.003f * static_cast<float>(k))) * 0.3f;
    const auto format = k % 2 == 0 ? K::Stereo : K::Mono;
    auto channels = k % 2 == 0 ? std::vector<std::vector<float>>{sig, ramp(frames, 1e-5f)}
                               : std::vector<std::vector<float>>{sig};
    ids.push_back(add_audio_track(s, format, add_source(s, std::move(channels)),
                                  spacing * static_cast<std::int64_t>(k), length));
  }
  return ids;
}

// Source strips may process many blocks before the mix reaches them; nothing they feed may tell: the
// master, a bus fed by a pre-fader send and every meter equal a block-by-block render, also over a short
// last block and automation that moves inside the range.
TEST_F(MixTest, RenderingAheadChangesNoSample) {
  Session s = make_session();
  constexpr std::size_t kFrames = 40037, kBlock = 64;  // more than one task's stretch, a short last block
  // The clips start at frames 0 to 500 and last 30,000, so they begin inside different blocks and
  // the range of 40,037 ends in silence.
  const auto ids = add_tone_tracks(s, 6, kFrames, 100, 30000);
  // Volume, pan and mute move on three different tracks. A strip rendered ahead must read its
  // lanes at the position of the block it works on, not where the mix stands.
  track_mut(s, ids[0]).lane_mut(AutoParam::volume()).points = {{0, -20.0f}, {33000, 3.0f}};
  track_mut(s, ids[1]).lane_mut(AutoParam::pan(0)).points = {{0, -1.0f}, {20000, 1.0f}};
  track_mut(s, ids[2]).lane_mut(AutoParam::mute()).points = {{0, 0.0f}, {7000, 1.0f}, {9000, 0.0f}};
  const auto bus = s.add_bus("FX", K::Stereo);
  const auto aux = s.add_track(TrackKind::Aux, K::Stereo);
  track_mut(s, aux).mixer.input = Route::bus(bus);
  SendSlot send;
  send.target = Route::bus(bus);
  send.level_db = -3.0f;
  send.pre_fader = true;
  track_mut(s, ids[3]).mixer.sends[0] = send;

  expect_ahead_equals_plain(s, kFrames, kBlock, bus);
}

// An offline render of strips that keep nothing from block to block sums them over time on the workers,
// batch after batch; every sample equals the one a block-by-block render gives, with fader, pan and mute
// moving inside the range, clip gain, fades, envelopes and varispeed, trim, phase, solo and a VCA, over a
// short last block, into a stereo and a 5.1 main output.
TEST_F(MixTest, SummingOverTimeChangesNoSample) {
  // 70,001 is 1093 blocks of 64 and 49 frames, so the last block is short.
  constexpr std::size_t kFrames = 70001, kBlock = 64;  // several batches of tasks
  for (const auto& [solo, main] : {std::pair{false, K::Stereo}, {true, K::Stereo}, {false, K::Surround51}}) {
    Session s = make_session();
    model::mixer::OutputPath out;
    out.format = main;
    s.outputs = {out};
    const auto ids = add_tone_tracks(s, 7, kFrames, 300, 60000);
    track_mut(s, ids[0]).lane_mut(AutoParam::volume()).points = {{0, -20.0f}, {53000, 3.0f}};
    track_mut(s, ids[1]).lane_mut(AutoParam::pan(0)).points = {{0, -1.0f}, {40000, 1.0f}};
    track_mut(s, ids[2]).lane_mut(AutoParam::mute()).points = {{0, 0.0f}, {7000, 1.0f}, {9000, 0.0f}};
    // The fades, the envelope and the clip gain all shape one clip, so their combined order of
    // application is compared too.
    auto& clip = track_mut(s, ids[3]).active_mut()->clips.mut().front();
    clip.gain_db = -4.0f;
    clip.fade_in = {5000, model::clip::FadeShape::EqualPower};
    clip.fade_out = {7000, model::clip::FadeShape::EqualPower};
    clip.gain_env = {{0, 0.0f}, {30000, -12.0f}};
    track_mut(s, ids[4]).active_mut()->clips.mut().front().stretch = 1.37;
    track_mut(s, ids[5]).mixer.trim_db = 5.0f;
    track_mut(s, ids[5]).mixer.phase_invert = true;
    track_mut(s, ids[6]).mixer.volume_db = -7.5f;
    // In the solo case this one track carries the whole output, and its own mute automation still
    // applies.
    track_mut(s, ids[2]).mixer.solo = solo;
    const auto vca = s.add_track(TrackKind::Vca, K::Stereo);
    track_mut(s, vca).lane_mut(AutoParam::volume()).points = {{0, 0.0f}, {60000, -9.0f}};
    track_mut(s, ids[6]).mixer.vca = vca;
    // A bus nothing is sent to still has its strip mixed after the summed ones.
    const auto aux = s.add_track(TrackKind::Aux, K::Stereo);
    track_mut(s, aux).mixer.input = Route::bus(s.add_bus("FX", K::Stereo));

    const auto whole = render_range(s, 0, static_cast<std::int64_t>(kFrames), kBlock);
    const std::size_t channels = ChannelFormat(main).channels();
    // No end is given to this engine, so it serves as the block-by-block reference. No latency is
    // cut, as the session has no plug-ins.
    auto plain = MixEngine::make(48000.0f, kBlock);
    Channels all(channels), p(channels, std::vector<float>(kBlock));
    for (std::size_t k = 0; k < kFrames; k += kBlock) {
      const std::size_t f = std::min(kBlock, kFrames - k);
      plain.render(s, static_cast<std::int64_t>(k), f, p);
      for (std::size_t c = 0; c < channels; ++c) all[c].insert(all[c].end(), p[c].begin(), p[c].begin() + f);
    }
    ASSERT_EQ(whole.size(), channels);
    EXPECT_NE(whole[0], std::vector<float>(kFrames, 0.0f));
    // Compared as bits, because == would let 0.0 pass for -0.0. The message gives the first
    // differing channel and frame.
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t j = 0; j < kFrames; ++j)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(whole[c][j]), std::bit_cast<std::uint32_t>(all[c][j]))
            << "solo " << solo << ", channel " << c << ", frame " << j;
  }
}

// A pass over time that jumps, forwards and back, drops the batches it summed ahead for the place it left:
// every block still equals a block-by-block render.
TEST_F(MixTest, SummingOverTimeFollowsAJump) {
  Session s = make_session();
  constexpr std::size_t kFrames = 70001, kBlock = 64;
  add_tone_tracks(s, 5, kFrames, 300, 60000);
  auto ahead = MixEngine::make(48000.0f, kBlock);
  ahead.ahead_end = static_cast<std::int64_t>(kFrames);
  // No meters are read here, so metering is off. The helper above leaves it on because it compares
  // peaks.
  ahead.metering = false;
  auto plain = MixEngine::make(48000.0f, kBlock);
  Channels a(2, std::vector<float>(kBlock)), p(2, std::vector<float>(kBlock));
  // Runs of up to 20 blocks: forwards to 40000, back to 640, which lies inside the first run, then
  // to 69952, the start of the short last block of 49 frames. The plain engine makes the same
  // jumps, so both meet the same discontinuities.
  for (const std::int64_t from : {0, 40000, 640, 69952}) {
    const auto last = std::min<std::int64_t>(from + 20 * kBlock, kFrames);
    for (std::int64_t at = from; at < last; at += kBlock) {
      const auto f = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, last - at));
      ahead.render(s, at, f, a);
      plain.render(s, at, f, p);
      ASSERT_EQ(a, p) << "block at " << at;
    }
  }
}

// The same with plug-ins on the source strips: an instrument playing notes across blocks, inserts whose
// latency the mix compensates (so strips without plug-ins are delayed before their meters read them), an
// insert with an automated parameter, and a bus with latency of its own.
TEST_F(MixTest, RenderingAheadWithPlugInsChangesNoSample) {
  Session s = make_session();
  // 30,011 frames are 234 blocks of 128 and 59 frames over.
  constexpr std::size_t kFrames = 30011, kBlock = 128;
  std::vector<float> sig(kFrames);
  for (std::size_t j = 0; j < kFrames; ++j) sig[j] = std::sin(static_cast<float>(j) * 0.013f) * 0.4f;
  // Has no plug-in, so the mix has to delay it to meet the strips with latency.
  const auto plain = add_audio_track(s, K::Mono, add_source(s, {sig}), 0, 25000);
  const auto delayed = add_audio_track(s, K::Stereo, add_source(s, {sig, ramp(kFrames, 1e-5f)}), 50, 25000);
  track_mut(s, delayed).mixer.inserts[0] = Insert::make("clap:test.delay64");
  const auto automated = add_audio_track(s, K::Mono, add_source(s, {ramp(kFrames, 2e-5f)}), 10, 28000);
  track_mut(s, automated).mixer.inserts[1] = Insert::make("clap:test.gain");
  track_mut(s, automated).lane_mut(AutoParam::plugin(1, "gain")).points = {{0, 0.5f}, {20000, 3.0f}};
  const auto synth = s.add_track(TrackKind::Instrument, K::Stereo);
  track_mut(s, synth).instrument = Insert::make("clap:test.synth");
  track_mut(s, synth).mixer.inserts[0] = Insert::make("clap:test.latency100");
  midi::Sequence seq;
  // A note every 725 samples, each lasting 325, so every note spans several blocks. Pitch and
  // velocity rise from note to note, which makes a misplaced one stand out. The last ends at
  // 28,600, just before the clip does.
  for (std::int64_t k = 0; k < 40; ++k)  // one tick is 25 samples
    seq.notes.push_back(
        midi::Note{static_cast<std::uint8_t>(48 + k), static_cast<std::uint8_t>(40 + k), 64, 0, k * 29, 13});
  track_mut(s, synth).active_mut()->clips.mut().push_back(
      model::clip::Clip::midi(model::ClipId{s.alloc()}, "m", 0, 29000, seq));
  const auto bus = s.add_bus("FX", K::Stereo);
  const auto aux = s.add_track(TrackKind::Aux, K::Stereo);
  track_mut(s, aux).mixer.input = Route::bus(bus);
  track_mut(s, aux).mixer.inserts[0] = Insert::make("clap:test.delay64");
  SendSlot send;
  send.target = Route::bus(bus);
  send.level_db = -6.0f;
  // Two strips send after the fader. The same object is then switched to pre-fader for the delayed
  // strip, so the bus mixes both kinds.
  for (const auto id : {plain, synth}) track_mut(s, id).mixer.sends[0] = send;
  send.pre_fader = true;
  track_mut(s, delayed).mixer.sends[0] = send;

  expect_ahead_equals_plain(s, kFrames, kBlock, bus);
}

}  // namespace
}  // namespace halvorin::mix
