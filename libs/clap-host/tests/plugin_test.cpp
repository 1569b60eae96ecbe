/*
 * Drives the host's ClapPlugin wrapper end to end: a test wraps an instance from the test library,
 * prepares it, queues parameters, notes or a transport, runs audio through process and compares
 * the samples with what the plug-in's arithmetic must give. What the plug-in was handed is read
 * back from the shared probe, whose knobs also make it fail, delay, smooth or emit parameters. The
 * probe outlives the single test, so a test that counts records clears them first. Clearing resets
 * the knobs along with the records, so a knob has to be set after the clear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include <halvorin/clap_host/plugin.hpp>

#include "test_util.hpp"

using namespace halvorin;
using namespace halvorin::clap_host::test;
using clap_host::ffi::Bundle;
using clap_host::plugin::ClapPlugin;
using clap_host::plugin::NoteDialect;
using halvorin_test::ProbeEvent;

namespace {

// The wrapper's view of the plug-in, narrower than the plug-in's own table of eight parameters: an
// id missing here, such as "9", is refused even though the plug-in has it. Ids are matched as
// text, so "+3" is known and "3" is not, although the event sent for "+3" carries the number 3.
const dsp::ParamInfo kParams[] = {
    {"1", "Gain", 0.0f, 2.0f, 1.0f, dsp::Unit::None, dsp::Taper::Linear, {}},
    {"2", "Bypass", 0.0f, 1.0f, 0.0f, dsp::Unit::Toggle, dsp::Taper::Linear, {}},
    {"+3", "Mode", 0.0f, 2.0f, 0.0f, dsp::Unit::Choice, dsp::Taper::Linear, {}},
};
const dsp::PluginInfo kInfo{"clap:test.gain",     "Test Gain", "Test Gai", kParams,
                            dsp::Category::Other, false,       0};

// The wrapper gets kInfo whatever the id, so the synth and the mono effect are also addressed
// through the gain's three parameters, and log lines name "clap:test.gain".
std::unique_ptr<ClapPlugin> make(std::string_view id) {
  auto bundle = Bundle::load(kGood);
  auto inst = Bundle::instantiate(*bundle, id);
  EXPECT_TRUE(inst) << inst.error().message();
  return ClapPlugin::make(std::move(*inst), kInfo);
}

// The whole part of a sample names its channel and the fraction its frame: channel 1, frame 10
// holds 2.01. Swapped, shifted or silenced channels therefore show up in a plain comparison.
std::vector<std::vector<float>> ramp(std::size_t channels, std::size_t frames) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i) out[c][i] = static_cast<float>(c + 1) + 0.001f * i;
  return out;
}

// Uniform noise in [-1, 1): every sample differs, so a gain off at any frame shows.
std::vector<std::vector<float>> white_noise(std::size_t channels, std::size_t frames, unsigned seed) {
  // A fixed seed repeats the same samples on each run, so a failing frame can be reproduced.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  for (auto& ch : out)
    for (auto& v : ch) v = dist(rng);
  return out;
}

// Copies the matching events in the order they were recorded, whichever instance received them,
// including those handed over through params.flush. The copy stays valid after the probe is
// cleared. It reads without the probe's lock, so call it only while no thread is processing.
std::vector<ProbeEvent> events_of(std::uint16_t type) {
  std::vector<ProbeEvent> out;
  for (const auto& e : probe().events)
    if (e.type == type) out.push_back(e);
  return out;
}

}  // namespace

TEST(ClapPlugin, ClapIdsOfParameterTexts) {
  using clap_host::plugin::clap_param_id;
  EXPECT_EQ(clap_param_id("7"), 7u);
  EXPECT_EQ(clap_param_id("+12"), 12u);
  // The largest usable id: one more, 4294967295, is CLAP's invalid id, which is also the answer
  // for text that is not a number. 4294967296 no longer fits 32 bits and must not wrap round to 0.
  EXPECT_EQ(clap_param_id("4294967294"), 4294967294u);
  for (const char* bad : {"", "+", "-1", "1a", "4294967296", " 1"})
    EXPECT_EQ(clap_param_id(bad), 4294967295u) << bad;
}

TEST(ClapPlugin, PrepareClampsRateBlockAndChannels) {
  auto p = make("test.gain");
  EXPECT_EQ(p->block(), 0u);
  EXPECT_EQ(p->channels(), 2u);
  EXPECT_EQ(p->param("1"), 1.0f);  // read from the instance
  // Zeros are replaced by usable values: 48000 Hz, one frame, one channel. The probe's numbers are
  // written by the plug-in's activate, so they show what reached the plug-in rather than what the
  // wrapper remembers.
  p->prepare(0.0f, 0, 0);
  EXPECT_EQ(probe().rate, 48000.0);
  EXPECT_EQ(probe().max_frames, 1u);
  EXPECT_EQ(p->channels(), 1u);
  EXPECT_EQ(p->latency(), 64u);
  // Preparing again activates the plug-in with the new values, here cut at the upper limits of
  // 65536 frames and 64 channels.
  p->prepare(44100.0f, 100000, 128);
  EXPECT_EQ(probe().rate, 44100.0);
  EXPECT_EQ(probe().max_frames, 65536u);
  EXPECT_EQ(p->channels(), 64u);
}

TEST(ClapPlugin, ParametersQueueOneEventPerIdWithTheLastValue) {
  auto p = make("test.gain");
  p->prepare(48000.0f, 256, 2);
  EXPECT_TRUE(p->set_param("1", 0.25f));
  EXPECT_TRUE(p->set_param("1", 5.0f));   // clamped to 2
  EXPECT_TRUE(p->set_param("+3", 1.6f));  // a Choice value is rounded
  EXPECT_FALSE(p->set_param("3", 1.0f));
  EXPECT_FALSE(p->set_param("9", 1.0f));
  EXPECT_EQ(p->param("1"), 2.0f);
  EXPECT_EQ(p->param("+3"), 2.0f);
  EXPECT_EQ(p->param("9"), std::nullopt);
  // Drops what creation and preparation recorded, so the events counted below come from the one
  // process call.
  probe().clear();
  auto audio = ramp(2, 256);
  const auto input = audio;
  p->process(dsp::spans_of(audio), 256);
  const auto params = events_of(CLAP_EVENT_PARAM_VALUE);
  // Three accepted changes make two events, since the second value for "1" replaces the first:
  // 0.25 is never sent, and 5.0 arrives as 2.0. Mode 2 makes the plug-in add clicks on the beats,
  // but no transport was given, so the samples below are the plain product.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].param_id, 1u);
  EXPECT_EQ(params[0].value, 2.0);
  EXPECT_EQ(params[1].param_id, 3u);
  EXPECT_EQ(audio[1][10], input[1][10] * 2.0f);
  EXPECT_EQ(p->queued_events(), 0u);
}

// A plug-in that smooths the changes it receives while processing plays the settings it was given before
// processing from the first sample: they reach it through params.flush before start_processing. Only
// what changes later glides.
TEST(ClapPlugin, SettingsGivenBeforeProcessingAreHeardFromTheFirstSample) {
  struct Case {
    const char* name;
    bool before_prepare;
  };
  for (const Case c : {Case{"set before prepare", true}, Case{"set between prepare and process", false}}) {
    SCOPED_TRACE(c.name);
    probe().clear();
    // Set after the clear, which would switch it off, and before the instance is made, because the
    // knob decides whether the plug-in's params extension has a flush function at all.
    probe().smooth = true;
    auto p = make("test.gain");
    if (c.before_prepare) p->set_param("1", 0.25f);
    p->prepare(48000.0f, 64, 2);
    if (!c.before_prepare) p->set_param("1", 0.25f);
    auto audio = white_noise(2, 200, 7);
    const auto input = audio;
    p->process(dsp::spans_of(audio), 200);  // blocks of 64, 64, 64 and 8 frames
    // Had the change come as an event in the first block, the gain would have glided from 1.0 and
    // the first sample been scaled by about 0.997. The product is formed in double and then
    // narrowed, as the plug-in does it, so exact equality holds.
    for (std::size_t ch = 0; ch < 2; ++ch)
      for (std::size_t i = 0; i < 200; ++i)
        ASSERT_EQ(audio[ch][i], static_cast<float>(input[ch][i] * 0.25)) << ch << " " << i;
    const auto& calls = probe().calls;
    const auto flush = std::find(calls.begin(), calls.end(), "params.flush");
    ASSERT_NE(flush, calls.end());
    EXPECT_LT(flush - calls.begin(),
              std::find(calls.begin(), calls.end(), "start_processing") - calls.begin());
    const auto params = events_of(CLAP_EVENT_PARAM_VALUE);
    // One event in all, and a flushed one: the setting is not sent a second time with the first
    // block.
    ASSERT_EQ(params.size(), 1u);
    EXPECT_TRUE(params[0].flushed);

    // A change while processing is the plug-in's to smooth: it glides over 256 frames.
    p->set_param("1", 1.0f);
    audio = white_noise(2, 256, 8);
    const auto later = audio;
    p->process(dsp::spans_of(audio), 256);
    // The glide moves by an equal step each frame, 0.75 / 256, and the first step is already
    // applied to frame 0. At frame 255 one step remains and lands on 1.0 exactly. The glide
    // carries on across the four blocks of 64.
    EXPECT_EQ(audio[0][0], static_cast<float>(later[0][0] * (0.25 + 0.75 / 256)));
    EXPECT_EQ(audio[0][255], static_cast<float>(later[0][255] * 1.0));
    EXPECT_FALSE(events_of(CLAP_EVENT_PARAM_VALUE).back().flushed);
    // Also turns the smooth knob off, so that neither the next case nor a later test inherits it.
    probe().clear();
  }
}

TEST(ClapPlugin, ChannelMappingBetweenCallerAndPorts) {
  {  // mono caller, stereo plug-in: both inputs get the signal, the caller the average of the outputs
    auto p = make("test.gain");
    p->prepare(48000.0f, 64, 1);
    p->set_param("1", 0.5f);
    auto audio = ramp(1, 64);
    const auto input = audio;
    p->process(dsp::spans_of(audio), 64);
    EXPECT_EQ(audio[0][7], (input[0][7] * 0.5f + input[0][7] * 0.5f) * 0.5f);
  }
  {  // stereo caller, mono plug-in: the left channel goes in, the output reaches both channels
    auto p = make("test.mono");
    p->prepare(48000.0f, 64, 2);
    auto audio = ramp(2, 64);
    const auto input = audio;
    p->process(dsp::spans_of(audio), 64);
    EXPECT_EQ(audio[0][5], input[0][5] * 2.0f);
    EXPECT_EQ(audio[1][5], input[0][5] * 2.0f);
  }
  {  // six channels through a stereo plug-in: the two it has ports for are processed, the rest pass as they
     // came, later by the plug-in's latency (64 frames)
    auto p = make("test.gain");
    p->prepare(48000.0f, 64, 6);
    p->set_param("1", 0.5f);
    auto first = ramp(6, 64);
    auto second = ramp(6, 64);
    const auto input = first;
    p->process(dsp::spans_of(first), 64);
    p->process(dsp::spans_of(second), 64);
    // The gain reports 64 frames of latency but does not delay unless told to, so channels 0 and 1
    // come out at once. The four passed channels are silent for the first 64 frames and bring the
    // first block's samples in the second. Both blocks hold the same ramp, so one copy of the
    // input serves for both.
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_EQ(first[c][11], c < 2 ? input[c][11] * 0.5f : 0.0f) << "channel " << c;
      EXPECT_EQ(second[c][11], c < 2 ? input[c][11] * 0.5f : input[c][11]) << "channel " << c;
    }
  }
  {  // the main input is the port marked main, found among many
    auto p = make("test.wide");
    p->prepare(48000.0f, 64, 2);
    auto audio = ramp(2, 64);
    const auto input = audio;
    p->process(dsp::spans_of(audio), 64);
    // The plug-in claims 20 input ports and is handed 16. Its main port has index 3, within those
    // 16, and it multiplies that port's signal by 3.
    EXPECT_EQ(probe().in_ports, 16u);
    EXPECT_EQ(audio[1][9], input[1][9] * 3.0f);
  }
  for (const char* id : {"test.noports", "test.failprocess"}) {  // audio left as it came
    auto p = make(id);
    p->prepare(48000.0f, 64, 2);
    auto audio = ramp(2, 64);
    const auto input = audio;
    p->process(dsp::spans_of(audio), 64);
    EXPECT_EQ(audio, input) << id;
  }
}

// A stereo plug-in that delays by the latency it reports, in a 5.1 strip: the four channels it has no
// ports for are delayed alike, so a step in all six stays in one frame, whatever the calls' lengths.
TEST(ClapPlugin, ChannelsPassedAroundAPluginAreDelayedByItsLatency) {
  probe().clear();
  // The plug-in reads this knob in each process call, so it must stay on until the last part has
  // been processed.
  probe().delay_output = true;
  auto p = make("test.gain");
  p->prepare(48000.0f, 256, 6);
  std::vector<std::vector<float>> audio(6, std::vector<float>(3000, 0.0f));
  for (auto& channel : audio) std::fill(channel.begin() + 1000, channel.end(), 1.0f);
  auto spans = dsp::spans_of(audio);
  // The lengths run 1, 4, 13, 40, 121, 364, 393, 480, 41 and so on, with the last cut to fit 3000.
  // They fall on both sides of the 64 frames of delay and of the 256-frame block, so the delay
  // must carry over between calls and between the blocks of a split call.
  for (std::size_t at = 0, len = 1; at < 3000; at += len, len = len * 3 % 700 + 1) {
    len = std::min(len, 3000 - at);
    std::vector<std::span<float>> part;
    for (auto& s : spans) part.push_back(s.subspan(at, len));
    p->process(part, len);
  }
  probe().delay_output = false;
  EXPECT_EQ(p->latency(), 64u);
  for (std::size_t c = 0; c < 6; ++c) {
    // The step goes in at frame 1000 and must come out at 1000 + 64. For channels 0 and 1 the
    // plug-in makes the delay, for the other four the wrapper does.
    const auto step = std::find(audio[c].begin(), audio[c].end(), 1.0f) - audio[c].begin();
    EXPECT_EQ(step, 1064) << "channel " << c;
  }
  // The audio ended in ones, so the wrapper's delay holds 64 of them for channel 5. Without the
  // reset they would come out in the silent block that follows.
  p->reset();
  std::vector<std::vector<float>> again(6, std::vector<float>(64, 0.0f));
  p->process(dsp::spans_of(again), 64);
  EXPECT_EQ(again[5], std::vector<float>(64, 0.0f)) << "reset forgets the delayed samples";
}

TEST(ClapPlugin, LongCallsAreSplitAndEventsLandInTheirBlock) {
  auto p = make("test.synth");
  p->prepare(48000.0f, 1024, 2);
  EXPECT_EQ(p->note_dialect(), NoteDialect::Clap);
  probe().clear();
  // Times count from the start of the next process call. With blocks of 1024, frame 1500 is frame
  // 476 of the second block. A time past the end is pulled back to the last frame, 2047, which is
  // frame 1023 of that block.
  p->note_on(1500, 60, 200);  // velocity capped: 1.0
  p->note_on(5000, 61, 64);   // beyond the call: the last frame
  p->note_on(0, 200, 100);    // not a key: ignored
  EXPECT_EQ(p->queued_events(), 2u);
  auto audio = ramp(2, 2048);
  p->process(dsp::spans_of(audio), 2048);
  EXPECT_EQ(probe().frames, (std::vector<std::uint32_t>{1024, 1024}));
  EXPECT_EQ(probe().steady, (std::vector<std::int64_t>{0, 1024}));
  const auto notes = events_of(CLAP_EVENT_NOTE_ON);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].call, 1u);
  EXPECT_EQ(notes[0].time, 476u);
  EXPECT_EQ(notes[0].value, 1.0);
  EXPECT_EQ(notes[1].call, 1u);
  EXPECT_EQ(notes[1].time, 1023u);
  // The synth writes the key's level from the note on.
  EXPECT_EQ(audio[0][1499], 0.0f);
  // The synth applies an event before it writes the frame the event is timed at, so the new level
  // is heard on frame 1500 itself and not one later.
  EXPECT_EQ(audio[0][1500], 60.0f / 128.0f);
}

TEST(ClapPlugin, MidiDialectSendsChannelOneMessages) {
  probe().clear();
  probe().note_dialects = CLAP_NOTE_DIALECT_MIDI;
  auto p = make("test.synth");
  p->prepare(48000.0f, 64, 2);
  // The dialect was asked for by the time prepare returned, so the knob can go back before any
  // note is sent.
  probe().note_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  EXPECT_EQ(p->note_dialect(), NoteDialect::Midi);
  p->note_on(3, 64, 200);
  p->note_off(9, 64);
  auto audio = ramp(2, 64);
  p->process(dsp::spans_of(audio), 64);
  const auto midi = events_of(CLAP_EVENT_MIDI);
  ASSERT_EQ(midi.size(), 2u);
  // 0x90 is note-on and 0x80 note-off on the first MIDI channel. Data bytes have seven bits, so
  // velocity 200 is sent as 127.
  EXPECT_EQ((std::vector<int>{midi[0].midi[0], midi[0].midi[1], midi[0].midi[2]}),
            (std::vector<int>{0x90, 64, 127}));
  EXPECT_EQ(midi[0].time, 3u);
  EXPECT_EQ((std::vector<int>{midi[1].midi[0], midi[1].midi[1], midi[1].midi[2]}),
            (std::vector<int>{0x80, 64, 0}));

  auto effect = make("test.gain");  // no note port: notes are not sent
  effect->prepare(48000.0f, 64, 2);
  EXPECT_EQ(effect->note_dialect(), NoteDialect::None);
  effect->note_on(0, 60, 100);
  EXPECT_EQ(effect->queued_events(), 0u);
}

TEST(ClapPlugin, FullQueueDropsEventsButKeepsHeldKeys) {
  auto p = make("test.synth");
  p->prepare(48000.0f, 64, 2);
  // Fills the queue to its limit of 1024 events while holding only 100 different keys, 0 to 99.
  for (int i = 0; i < 1024; ++i) p->note_on(0, static_cast<std::uint8_t>(i % 100), 100);
  EXPECT_EQ(p->queued_events(), 1024u);
  p->note_on(0, 120, 100);  // dropped, still held
  EXPECT_EQ(p->queued_events(), 1024u);
  auto audio = ramp(2, 64);
  // Empties the queue, so the note-offs requested next have room.
  p->process(dsp::spans_of(audio), 64);
  probe().clear();
  p->all_notes_off();
  // One note-off for each held key, however often it was struck: keys 0 to 99 and key 120, whose
  // note-on was dropped. They go out in rising key order. Forgetting the dropped key would be
  // harmless here, but a key must be released whenever the caller believes it is down.
  EXPECT_EQ(p->queued_events(), 101u);
  p->process(dsp::spans_of(audio), 64);
  const auto offs = events_of(CLAP_EVENT_NOTE_OFF);
  ASSERT_EQ(offs.size(), 101u);
  EXPECT_EQ(offs.back().key, 120);
  EXPECT_EQ(offs.front().key, 0);
}

TEST(ClapPlugin, ResetDropsNotesAndLoadStateDropsParameters) {
  auto p = make("test.synth");
  p->prepare(48000.0f, 64, 2);
  p->note_on(0, 60, 100);
  p->set_param("1", 0.5f);
  p->reset();
  EXPECT_EQ(p->queued_events(), 1u);  // the parameter change stays
  probe().clear();
  p->all_notes_off();  // nothing is held after a reset
  EXPECT_EQ(p->queued_events(), 1u);

  auto other = make("test.gain");
  other->prepare(48000.0f, 64, 2);
  other->set_param("1", 0.75f);
  auto audio = ramp(2, 64);
  // Processing hands the queued 0.75 to the instance, whose own fields are what its state is
  // written from. The synth can load that state because both kinds share one format of 28 bytes.
  other->process(dsp::spans_of(audio), 64);
  const auto state = other->save_state();
  ASSERT_TRUE(state);

  p->note_on(5, 61, 100);
  EXPECT_EQ(p->queued_events(), 2u);
  EXPECT_FALSE(p->load_state(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(p->queued_events(), 2u);  // a refused state changes nothing
  EXPECT_TRUE(p->load_state(*state));
  // The queued 0.5 is gone: sent with the next block, it would overwrite the 0.75 just loaded.
  EXPECT_EQ(p->queued_events(), 1u);  // the note stays
  EXPECT_EQ(p->param("1"), 0.75f);    // values read again from the plug-in
}

TEST(ClapPlugin, FailedActivationLeavesAudioAloneAndWarns) {
  LogCapture log;
  auto p = make("test.gain");
  // Read inside the plug-in's activate, so it only has to be on during prepare.
  probe().fail_activate = true;
  p->prepare(48000.0f, 64, 2);
  probe().fail_activate = false;
  // The plug-in would report 64, but nothing is delayed while it is not running, so the wrapper
  // must not announce any latency.
  EXPECT_EQ(p->latency(), 0u);
  auto audio = ramp(2, 64);
  const auto input = audio;
  p->process(dsp::spans_of(audio), 64);
  EXPECT_EQ(audio, input);
  const auto lines = log.with_target("halvorin_clap_host::plugin");
  // Exactly one warning, from prepare: the process call that skips the plug-in adds none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "clap:test.gain: CLAP processing: activate failed");
  EXPECT_FALSE(p->set_sample(nullptr));
  EXPECT_EQ(p->tail_samples(), 0u);
}

TEST(ClapPlugin, EditorReportsOneEntryPerMovedParameter) {
  auto p = make("test.gain");
  p->prepare(48000.0f, 64, 2);
  auto editor = p->make_editor();
  ASSERT_TRUE(editor);
  ASSERT_TRUE(editor->open());
  EXPECT_TRUE(editor->is_open());
  probe().emit_params = 3;  // values 0, 0.001, 0.002 of parameter 1
  auto audio = ramp(2, 64);
  p->process(dsp::spans_of(audio), 64);
  probe().emit_params = 0;
  const auto changes = editor->idle_changes();
  // Three output events for one parameter collapse into its last value, 0.002, and taking the
  // changes empties the list.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, "1");
  EXPECT_EQ(changes[0].second, 0.002f);
  EXPECT_TRUE(editor->idle_changes().empty());
  EXPECT_EQ(p->param("1"), 1.0f);  // the caller decides what to do with the changes

  ASSERT_NE(p->editor(), nullptr);
  EXPECT_EQ(p->editor(), p->editor());
  p.reset();  // the handle outlives the plug-in and does nothing
  EXPECT_FALSE(editor->is_open());
  EXPECT_EQ(editor->open().error(), "this plugin has no editor");
  EXPECT_TRUE(editor->idle_changes().empty());

  auto synth = make("test.synth");
  EXPECT_EQ(synth->make_editor(), nullptr);
  EXPECT_EQ(synth->editor(), nullptr);
  EXPECT_EQ(synth->open_editor().error(), "this plugin has no editor");
}

TEST(ClapPlugin, PrepareServicesACallbackRequestAndClearsTheRestartFlag) {
  auto p = make("test.gain");
  // The probe keeps the host record of the instance created last, which is the one just made.
  // Calling through it plays the part of the plug-in asking its host for something.
  const ::clap_host* host = probe().host;
  host->request_callback(host);
  host->request_restart(host);
  // Clears only the list of calls, leaving the knobs and the host record as they are.
  probe().calls.clear();
  p->prepare(48000.0f, 64, 2);
  // The requested callback is served before activation. As the plug-in was not active yet, no
  // deactivate comes first. Activating afresh is what a restart asks for, so the flag is settled
  // as well.
  EXPECT_EQ(probe().calls, (std::vector<std::string>{"on_main_thread", "activate"}));
  EXPECT_FALSE(p->instance().host_state().restart_requested);
}

TEST(ClapPlugin, EditorIdleGathersChangesUntilTaken) {
  auto p = make("test.gain");
  p->prepare(48000.0f, 64, 2);
  auto* editor = static_cast<clap_host::plugin::ClapEditor*>(p->editor());
  ASSERT_NE(editor, nullptr);
  auto audio = ramp(2, 64);
  // The rounds end on 0.001 and 0.003. Each idle merges its round into what is already waiting, so
  // a single entry with the later value is left to take.
  for (std::uint32_t n : {2u, 4u}) {
    probe().emit_params = n;
    p->process(dsp::spans_of(audio), 64);
    editor->idle();
  }
  probe().emit_params = 0;
  const auto changes = editor->take_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].second, 0.003f);
  EXPECT_TRUE(editor->take_changes().empty());
}

// The plug-in hears the caller's timeline in every block: tempo, meter, beats and seconds, rolling on
// through a call split into blocks and past a bar line.
TEST(ClapPlugin, BlocksCarryTheTransportTheCallerGave) {
  auto p = make("test.gain");
  p->prepare(48000.0f, 1024, 2);
  probe().clear();
  auto audio = ramp(2, 1024);
  p->process(dsp::spans_of(audio), 1024);
  ASSERT_EQ(probe().transports.size(), 1u);
  EXPECT_EQ(probe().transports[0].header.size, 0u);  // none given yet: none handed on

  // 90 bpm in 3/4, half a quarter note before the second bar.
  const dsp::Transport t{143000, 2.5, 0.0, 0, 90.0, 3, 4};
  p->set_transport(t);
  probe().clear();
  audio = ramp(2, 48000);
  p->process(dsp::spans_of(audio), 48000);
  const auto& seen = probe().transports;
  // 48000 / 1024 = 46.875, so 46 full blocks and a shorter last one.
  ASSERT_EQ(seen.size(), 47u);
  struct Case {
    std::size_t call;
    double beats;
    double bar_start;
    std::int32_t bar;
  };
  // 0.032 beats a block. Block 15 starts at beat 2.98 and block 16 at 3.012, so the bar line at
  // beat 3 falls inside block 15. A block reports the bar its first frame lies in, hence the
  // change of bar only at block 16.
  const double per_block = 1024 * 90.0 / 60.0 / 48000.0;
  const Case cases[] = {{0, 2.5, 0.0, 0},
                        {15, 2.5 + 15 * per_block, 0.0, 0},
                        {16, 2.5 + 16 * per_block, 3.0, 1},
                        {46, 2.5 + 46 * per_block, 3.0, 1}};
  for (const auto& c : cases) {
    const clap_event_transport& e = seen[c.call];
    EXPECT_EQ(e.header.size, sizeof(clap_event_transport)) << c.call;
    EXPECT_EQ(e.header.type, CLAP_EVENT_TRANSPORT) << c.call;
    EXPECT_EQ(e.flags, CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                           CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                           CLAP_TRANSPORT_IS_PLAYING)
        << c.call;
    EXPECT_EQ(e.tempo, 90.0) << c.call;
    EXPECT_EQ(e.tsig_num, 3) << c.call;
    EXPECT_EQ(e.tsig_denom, 4) << c.call;
    EXPECT_NEAR(static_cast<double>(e.song_pos_beats) / CLAP_BEATTIME_FACTOR, c.beats, 1e-6) << c.call;
    EXPECT_NEAR(static_cast<double>(e.song_pos_seconds) / CLAP_SECTIME_FACTOR,
                (143000.0 + 1024.0 * c.call) / 48000.0, 1e-6)
        << c.call;
    // Bar starts are whole beats, which the fixed-point format holds exactly, so they are compared
    // for equality. The song positions above are rounded to that format and need a tolerance.
    EXPECT_EQ(static_cast<double>(e.bar_start) / CLAP_BEATTIME_FACTOR, c.bar_start) << c.call;
    EXPECT_EQ(e.bar_number, c.bar) << c.call;
  }
}

// Instances on parallel strips run at once; each keeps its own state and the plug-in's shared records
// stay whole.
TEST(ClapPlugin, InstancesProcessOnParallelThreads) {
  constexpr std::size_t kInstances = 6;
  constexpr std::size_t kBlocks = 200;
  std::vector<std::unique_ptr<ClapPlugin>> plugins;
  for (std::size_t i = 0; i < kInstances; ++i) {
    plugins.push_back(make("test.gain"));
    plugins.back()->prepare(48000.0f, 256, 2);
    plugins.back()->set_param("1", 0.25f * static_cast<float>(i + 1));
  }
  probe().clear();
  // Sized before the threads start: each thread replaces only its own element, so the outer vector
  // never moves under the others.
  std::vector<std::vector<std::vector<float>>> audio(kInstances);
  {
    // The threads join when this scope ends, so the probe and the audio are read only after all
    // processing is over.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        for (std::size_t b = 0; b < kBlocks; ++b) {
          audio[i] = std::vector<std::vector<float>>(2, std::vector<float>(256, 1.0f));
          plugins[i]->process(dsp::spans_of(audio[i]), 256);
        }
      });
    }
  }
  // Each call is as long as the prepared block of 256 frames, so none is split and 6 * 200 calls
  // give 1200 records. A lost or torn write to the shared probe would show in the counts.
  EXPECT_EQ(probe().frames.size(), kInstances * kBlocks);
  EXPECT_EQ(probe().steady.size(), kInstances * kBlocks);
  // The input is all ones, so the last block of each instance holds its own gain, from 0.25 to
  // 1.5. State shared between instances would mix these values.
  for (std::size_t i = 0; i < kInstances; ++i)
    for (const auto& ch : audio[i]) EXPECT_EQ(ch.back(), 0.25f * static_cast<float>(i + 1)) << i;
}
