// Instances and the adapter over the test plug-ins: processing, block splitting, bus mapping,
// parameters, notes, state container, latency changes, editor edits and teardown.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <sstream>

#include <halvorin/base/log.hpp>
#include <halvorin/vst3_host/host.hpp>

#include "test_support.hpp"

namespace halvorin::vst3_host {
namespace {

using plugin::Vst3Plugin;
using test::Probe;

constexpr std::string_view kGain = "vst3:01AB00112233445566778899AABBCCDD";
constexpr std::string_view kSynth = "vst3:02000000000000000000000000000001";
constexpr std::string_view kBadCtrl = "vst3:05000000000000000000000000000001";

std::vector<std::string> lines_with(const std::string& log, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

using Capture = test::LogCapture;

class Vst3Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("HOME", home_dir_.path().string());
    path_.emplace("VST3_PATH", (test::plugin_root() / "main").string());
    rescan();
    probe_.configure();
    probe_.clear_log();
  }
  void TearDown() override {
    probe_.configure();
    probe_.smooth(false);
  }

  std::unique_ptr<Vst3Plugin> make(std::string_view id) {
    auto p = registry::instantiate_plugin(id);
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }

  test::TempDir home_dir_;
  std::optional<test::ScopedEnv> home_;
  std::optional<test::ScopedEnv> path_;
  Probe probe_{test::binary("main", "HalvorinTest")};
};

struct Planar {
  Planar(std::size_t channels, std::size_t frames, float value)
      : data(channels, std::vector<float>(frames, value)) {}
  dsp::Buffers buffers() {
    spans = dsp::spans_of(data);
    return spans;
  }
  std::vector<std::vector<float>> data;
  std::vector<std::span<float>> spans;
};

float db(float d) {
  return static_cast<float>(std::pow(10.0, d / 20.0));
}

TEST_F(Vst3Adapter, LongBlocksAreSplitAndSettingsGoInBeforeProcessingStarts) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->latency(), 32u);
  EXPECT_EQ(p->tail_samples(), 100u);
  EXPECT_TRUE(p->set_param("0", -6.0f));
  EXPECT_EQ(p->param("0"), -6.0f);
  probe_.clear_log();

  Planar io(2, 3000, 1.0f);
  p->process(io.buffers(), 3000);
  // Processing starts, the settings go in in a call of no samples, then the audio in blocks.
  EXPECT_EQ(lines_with(probe_.log(), "flush"),
            (std::vector<std::string>{"flush 0@0=0.7500 1@0=0.0000 3@0=0.5663 5@0=1.0000"}));
  EXPECT_LT(probe_.log().find("setProcessing 1"), probe_.log().find("flush"));
  EXPECT_LT(probe_.log().find("flush"), probe_.log().find("process n="));
  EXPECT_EQ(lines_with(probe_.log(), "process"),
            (std::vector<std::string>{"process n=1024 pos=0", "process n=1024 pos=1024",
                                      "process n=952 pos=2048"}));
  EXPECT_EQ(p->position(), 3000);
  for (const auto& ch : io.data) {
    EXPECT_NEAR(ch.front(), db(-6.0f), 1e-6);
    EXPECT_NEAR(ch.back(), db(-6.0f), 1e-6);
  }
}

// A plug-in that smooths the changes arriving with audio plays the settings given before processing from
// the first sample: they reach its processor in a parameter flush once processing has started, so one that
// clears its smoothing when processing starts keeps them too. Only what changes later glides; a flush the
// plug-in refuses leaves the settings to the first block.
TEST_F(Vst3Adapter, SettingsGivenBeforeProcessingAreHeardFromTheFirstSample) {
  struct Case {
    const char* name;
    bool prepare_again;  // prepared once more after the setting
    bool refuse_flush;
    bool reset = false;  // the plug-in clears its smoothing when processing starts
  };
  // The gain the plug-in applies for -12 dB, through the controller's normalised value.
  const double norm = (-12.0 + 60.0) / 72.0;
  const auto g = static_cast<float>(std::pow(10.0, (-60.0 + norm * 72.0) / 20.0));
  for (const Case c :
       {Case{"set once prepared", false, false}, Case{"set, then prepared again", true, false},
        Case{"flush refused", false, true}, Case{"reset when processing starts", false, false, true},
        Case{"reset, prepared again", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto p = make(kGain);
    ASSERT_TRUE(p);
    probe_.smooth(true, c.reset);
    ASSERT_TRUE(p->set_param("0", -12.0f));
    if (c.prepare_again) p->prepare(48000.0f, 1024, 2);
    probe_.configure(1.0f, false, false, c.refuse_flush ? 1 : 0);
    probe_.clear_log();
    Planar io(2, 3000, 0.0f);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (auto& ch : io.data)
      for (auto& v : ch) v = noise(rng);
    const auto input = io.data;
    p->process(io.buffers(), 3000);
    if (c.refuse_flush) {
      // The settings come with the first block instead, and the plug-in glides to them.
      EXPECT_EQ(lines_with(probe_.log(), "process").front(),
                "process n=1024 pos=0 0@0=0.6667 1@0=0.0000 3@0=0.5663 5@0=1.0000");
      EXPECT_NE(io.data[0][0], input[0][0] * g);
      for (std::size_t i = 256; i < 3000; ++i) ASSERT_EQ(io.data[0][i], input[0][i] * g) << i;
      continue;
    }
    EXPECT_EQ(lines_with(probe_.log(), "flush").size(), 1u);
    for (std::size_t ch = 0; ch < 2; ++ch)
      for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(io.data[ch][i], input[ch][i] * g) << ch << " " << i;

    // A change while processing is the plug-in's to smooth.
    ASSERT_TRUE(p->set_param("0", 0.0f));
    io = Planar(2, 256, 0.5f);
    p->process(io.buffers(), 256);
    const auto unity = static_cast<float>(std::pow(10.0, (-60.0 + (60.0 / 72.0) * 72.0) / 20.0));
    EXPECT_EQ(io.data[0][0], 0.5f * (g + (unity - g) / 256.0f));
    EXPECT_EQ(io.data[0][255], 0.5f * unity);
  }
}

TEST_F(Vst3Adapter, ParametersClampAndConvert) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->set_param("2", 1.0f));  // bypass is not described
  EXPECT_FALSE(p->param("nope"));
  EXPECT_TRUE(p->set_param("1", 1.6f));  // choice: whole numbers
  EXPECT_EQ(p->param("1"), 2.0f);
  EXPECT_TRUE(p->set_param("0", 100.0f));
  EXPECT_EQ(p->param("0"), 12.0f);
  EXPECT_TRUE(p->set_param("0", std::nanf("")));
  EXPECT_NEAR(*p->param("0"), 0.0f, 1e-5);  // the default
  EXPECT_TRUE(p->set_param("3", 632.456f));
  probe_.clear_log();
  Planar io(2, 16, 1.0f);
  p->process(io.buffers(), 16);
  EXPECT_EQ(lines_with(probe_.log(), "process").size(), 1u);
  const auto lines = lines_with(probe_.log(), "flush");  // the settings, before processing starts
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 1@0=1.0000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" 3@0=0.5000"), std::string::npos) << lines[0];

  EXPECT_EQ(plugin::param_id_of("17"), 17u);
  EXPECT_EQ(plugin::param_id_of("+17"), 17u);
  EXPECT_EQ(plugin::param_id_of("abc"), 4294967295u);
  EXPECT_EQ(plugin::param_id_of("-1"), 4294967295u);
  EXPECT_EQ(plugin::param_id_of("4294967296"), 4294967295u);
  EXPECT_EQ(p->plain_from_normalized(1, 0.5), 1.0f);
  EXPECT_NEAR(*p->plain_from_normalized(0, 0.5), -24.0f, 1e-5);
  EXPECT_FALSE(p->plain_from_normalized(9, 0.5));
}

TEST_F(Vst3Adapter, MonoHostsAndStereoPlugins) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  p->set_param("0", -6.0f);

  // The plug-in accepts mono: one channel in and out.
  probe_.clear_log();
  p->prepare(44100.0f, 512, 1);
  EXPECT_NE(probe_.log().find("arrangement 1\n"), std::string::npos) << probe_.log();
  EXPECT_NE(probe_.log().find("setup rate=44100 block=512\n"), std::string::npos) << probe_.log();
  Planar mono(1, 100, 1.0f);
  p->process(mono.buffers(), 100);
  EXPECT_NEAR(mono.data[0][0], db(-6.0f), 1e-6);

  // Refusing mono, it stays stereo without a complaint: the host feeds both inputs and folds (L + R) / 2.
  probe_.configure(0.5f, true);
  Capture log;
  p->prepare(44100.0f, 512, 1);
  EXPECT_TRUE(log.lines().empty());
  Planar folded(1, 100, 1.0f);
  p->process(folded.buffers(), 100);
  EXPECT_NEAR(folded.data[0][0], db(-6.0f) * 0.75f, 1e-6);

  // Refusing everything, it keeps its own arrangement; the debug line is written once per prepare.
  probe_.configure(1.0f, true, true);
  p->prepare(44100.0f, 512, 2);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"debug halvorin_vst3_host::ffi: vst3: plugin refused mono/stereo bus "
                                      "arrangements; using its own"}));
  Planar stereo(2, 100, 1.0f);
  p->process(stereo.buffers(), 100);
  EXPECT_NEAR(stereo.data[1][0], db(-6.0f), 1e-6);

  // Six channels through its stereo bus: the two it has channels for are processed, the rest pass as they
  // came instead of copying its right output, later by the plug-in's latency (32 frames) so that all six
  // stay aligned.
  p->prepare(44100.0f, 512, 6);
  ASSERT_EQ(p->latency(), 32u);
  Planar six(6, 100, 1.0f);
  p->process(six.buffers(), 100);
  EXPECT_NEAR(six.data[0][0], db(-6.0f), 1e-6);
  EXPECT_NEAR(six.data[1][0], db(-6.0f), 1e-6);
  for (std::size_t c = 2; c < 6; ++c) {
    EXPECT_EQ(six.data[c][31], 0.0f) << "channel " << c;
    EXPECT_EQ(six.data[c][32], 1.0f) << "channel " << c;
  }

  // A plug-in that keeps one channel: a stereo host feeds it the left channel and hears it on both.
  probe_.configure(1.0f, false, false, 0, true);
  p->prepare(48000.0f, 512, 2);
  Planar lr(2, 100, 1.0f);
  std::fill(lr.data[1].begin(), lr.data[1].end(), 0.25f);
  p->process(lr.buffers(), 100);
  EXPECT_NEAR(lr.data[0][0], db(-6.0f), 1e-6);
  EXPECT_NEAR(lr.data[1][0], db(-6.0f), 1e-6);
  probe_.configure();

  probe_.clear_log();
  p->prepare(0.0f, 0, 100);  // rate 48000, block 1, at most 64 channels
  EXPECT_NE(probe_.log().find("setup rate=48000 block=1"), std::string::npos);
  p->prepare(-std::numeric_limits<float>::infinity(), 70000, 2);
  EXPECT_NE(probe_.log().find("setup rate=48000 block=65536"), std::string::npos);
}

TEST_F(Vst3Adapter, AFailingChunkPassesThroughAndLatencyChangesAreSeen) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  Planar io(2, 16, 1.0f);
  p->process(io.buffers(), 16);
  p->set_param("0", -6.0f);
  probe_.configure(1.0f, false, false, 1);
  probe_.clear_log();
  Capture log;
  io = Planar(2, 2048, 1.0f);
  p->process(io.buffers(), 2048);
  EXPECT_EQ(io.data[0][0], 1.0f);  // untouched
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"debug halvorin_vst3_host::plugin: "
                                      "vst3:01AB00112233445566778899AABBCCDD: VST3 processing: process "
                                      "returned 4"}));
  // The change refused with the first chunk reaches the plug-in with the next one.
  EXPECT_EQ(lines_with(probe_.log(), "process"),
            (std::vector<std::string>{"process n=1024 pos=1040 0@0=0.7500"}));
  EXPECT_NEAR(io.data[0][1024], db(-6.0f), 1e-6);
  EXPECT_EQ(p->position(), 16 + 2048);
  EXPECT_EQ(p->pending_changes(), 0u);

  probe_.change_latency(64);
  EXPECT_EQ(p->latency(), 32u);
  p->process(io.buffers(), 16);
  EXPECT_EQ(p->latency(), 64u);
  probe_.change_latency(32);
}

TEST_F(Vst3Adapter, StateContainerRoundTrip) {
  auto a = make(kGain);
  ASSERT_TRUE(a);
  a->set_param("0", -12.0f);
  a->set_param("1", 1.0f);
  Planar io(2, 16, 1.0f);
  a->process(io.buffers(), 16);  // the processor learns the gain; mode lives in the controller
  ASSERT_TRUE(a->instance().to_normalized(1, 0.5));
  auto state = a->save_state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 12u + 16u + 12u);
  EXPECT_EQ(std::string(state->begin(), state->begin() + 4), "BFV3");
  EXPECT_EQ((*state)[4], 16);
  EXPECT_EQ((*state)[24], 12);
  a.reset();

  auto b = make(kGain);
  ASSERT_TRUE(b);
  b->note_on(0, 60, 100);  // ignored: no event input
  EXPECT_EQ(b->queued_notes(), 0u);
  b->set_param("3", 100.0f);
  probe_.clear_log();
  ASSERT_TRUE(b->load_state(*state));
  EXPECT_EQ(lines_with(probe_.log(), "c"),
            (std::vector<std::string>{"comp.setState", "ctrl.setComponentState", "ctrl.setState CTRL"}));
  EXPECT_NEAR(*b->param("0"), -12.0f, 1e-4);
  EXPECT_EQ(b->pending_changes(), 0u);
  EXPECT_EQ(b->save_state(), state);

  // Refusals apply nothing.
  const float before = *b->param("0");
  std::vector<std::uint8_t> bad = *state;
  bad.pop_back();
  std::vector<std::uint8_t> huge = *state;
  huge[7] = 0x10;  // A beyond 64 MiB
  const std::vector<std::vector<std::uint8_t>> refused = {
      {}, {'B', 'F', 'V', '3'}, bad, huge, {1, 2, 3}, {'B', 'F', 'V', '3', 0, 0, 0, 0}};
  probe_.clear_log();
  for (const auto& r : refused) EXPECT_FALSE(b->load_state(r)) << r.size();
  EXPECT_EQ(lines_with(probe_.log(), "ctrl."), std::vector<std::string>{});
  EXPECT_EQ(*b->param("0"), before);

  // Without the magic the bytes are a bare component state.
  std::vector<std::uint8_t> bare(state->begin() + 8, state->begin() + 24);
  probe_.clear_log();
  EXPECT_TRUE(b->load_state(bare));
  EXPECT_EQ(lines_with(probe_.log(), "c"),
            (std::vector<std::string>{"comp.setState", "ctrl.setComponentState"}));
}

TEST_F(Vst3Adapter, EditorEditsComeBackAsPlainValues) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  const auto opened = p->open_editor();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "VST3 editors are not hosted on this platform yet");
  ASSERT_NE(p->editor(), nullptr);
  EXPECT_FALSE(p->editor()->is_open());
  auto ed = p->make_editor();
  ASSERT_TRUE(ed);

  probe_.edit(0, 48.0 / 72.0);
  probe_.edit(1, 0.5);
  probe_.edit(4, 1.0);  // hidden: not a described parameter
  probe_.edit(0, 36.0 / 72.0);
  const auto edits = ed->take_edits();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].first, "0");
  EXPECT_NEAR(edits[0].second, -24.0f, 1e-4);
  EXPECT_EQ(edits[1], (std::pair<std::string, float>{"1", 1.0f}));
  EXPECT_TRUE(ed->take_edits().empty());
  EXPECT_EQ(p->param("0"), 0.0f);  // the caller applies edits

  probe_.edit(0, 0.5);
  EXPECT_FALSE(ed->open());  // discards what was collected
  EXPECT_TRUE(ed->take_edits().empty());

  probe_.clear_log();
  ed->set_param("0", -24.0f);
  ed->set_param("1", 2.0f);
  EXPECT_EQ(
      lines_with(probe_.log(), "ctrl.setParamNormalized"),
      (std::vector<std::string>{"ctrl.setParamNormalized 0=0.5000", "ctrl.setParamNormalized 1=1.0000"}));
  p->close_editor();
  ed->close();
}

TEST_F(Vst3Adapter, TeardownFollowsTheStandardOrder) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  Planar io(2, 16, 1.0f);
  p->process(io.buffers(), 16);
  probe_.clear_log();
  p.reset();
  EXPECT_EQ(probe_.log(),
            "setProcessing 0\nsetActive 0\ncomp.disconnect\nctrl.disconnect\nctrl.setComponentHandler null\n"
            "ctrl.terminate\ncomp.terminate\n");
}

TEST_F(Vst3Adapter, AControllerThatFailsLeavesAPlugInWithoutParameters) {
  Capture log;
  auto p = make(kBadCtrl);
  ASSERT_TRUE(p);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warn halvorin_vst3_host::ffi: vst3 05000000000000000000000000000001: "
                                      "controller initialize failed; parameters unavailable"}));
  EXPECT_TRUE(p->info().params.empty());
  EXPECT_EQ(p->editor(), nullptr);
  const auto opened = p->open_editor();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "this plugin has no editor");
  const auto state = p->save_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 12u + 16u);  // empty controller part
  EXPECT_TRUE(p->load_state(*state));
}

TEST_F(Vst3Adapter, NotesAreOrderedClampedAndReleased) {
  auto p = make(kSynth);
  ASSERT_TRUE(p);
  EXPECT_NE(probe_.log().find("synth.activateBus 1 0 0 1"), std::string::npos);
  p->note_on(10, 60, 127);
  p->note_on(5, 62, 64);
  p->note_on(10, 64, 255);
  p->note_on(0, 200, 100);  // not a key
  Planar io(2, 512, 0.0f);
  probe_.clear_log();
  p->process(io.buffers(), 512);
  p->note_on(5000, 65, 127);
  p->process(io.buffers(), 512);
  EXPECT_EQ(io.data[0][511], 1.0f);
  EXPECT_EQ(io.data[1][511], -1.0f);
  p->all_notes_off();
  p->all_notes_off();
  p->process(io.buffers(), 512);
  EXPECT_EQ(io.data[0][0], 0.0f);
  EXPECT_EQ(lines_with(probe_.log(), "synth.process"),
            (std::vector<std::string>{"synth.process n=512 on62@5:0.504 on60@10:1.000 on64@10:1.000",
                                      "synth.process n=512 on65@511:1.000",
                                      "synth.process n=512 off60@0 off62@0 off64@0 off65@0"}));

  // A mono host receives (L + R) / 2 of the stereo instrument.
  p->prepare(48000.0f, 256, 1);
  p->note_on(0, 60, 127);
  Planar mono(1, 64, 0.5f);
  p->process(mono.buffers(), 64);
  EXPECT_EQ(mono.data[0][0], 0.0f);

  // reset drops notes and keeps parameter changes; a loaded state drops changes and keeps notes.
  p->note_on(0, 61, 100);
  p->set_param("10", 0.5f);
  p->reset();
  EXPECT_EQ(p->queued_notes(), 0u);
  EXPECT_EQ(p->pending_changes(), 1u);
  const auto state = p->save_state();
  ASSERT_TRUE(state);
  p->note_on(3, 61, 100);
  ASSERT_TRUE(p->load_state(*state));
  EXPECT_EQ(p->queued_notes(), 1u);
  EXPECT_EQ(p->pending_changes(), 0u);
}

TEST_F(Vst3Adapter, InstanceLevelRefusalsAndQueues) {
  auto raw = registry::instantiate_raw(kSynth);
  ASSERT_TRUE(raw) << raw.error().text();
  ffi::Instance& inst = raw->first;
  ffi::BusBuffers in(std::vector<std::uint32_t>{}, 64);
  const std::uint32_t stereo[] = {2};
  ffi::BusBuffers out(stereo, 64);
  auto r = inst.process(16, in, out, {}, {}, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VST3 processing: not active");
  const auto layout = inst.configure(48000.0, 64, false);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->outputs, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(layout->inputs.empty());
  EXPECT_TRUE(layout->event_input);
  for (std::size_t frames : {std::size_t{0}, std::size_t{65}}) {
    r = inst.process(frames, in, out, {}, {}, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), "");
    EXPECT_EQ(r.error().subject(), "block larger than the configured size");
  }
  const ffi::NoteEvent early{0, 60, 50, 1.0f};
  const ffi::NoteEvent later{0, 62, 130, 1.0f};
  const ffi::NoteEvent notes[] = {early, later};
  const ffi::Edit changes[] = {{10, 0.1}, {10, 0.9}};
  probe_.clear_log();
  ASSERT_TRUE(inst.process(64, in, out, changes, notes, 100, 7));
  EXPECT_EQ(lines_with(probe_.log(), "synth.process"),
            (std::vector<std::string>{"synth.process n=64 on60@0:1.000 on62@30:1.000"}));
  EXPECT_EQ(inst.normalized_value(10), 1.0);  // this plug-in ignores changes; its own value stands
  EXPECT_EQ(inst.bus_channels(abi::kOutput, 0), 2u);
  EXPECT_EQ(inst.bus_channels(abi::kInput, 3), 0u);
  EXPECT_EQ(out.bus_count(), 1u);
  EXPECT_EQ(out.channels(0), 2u);
  EXPECT_EQ(out.channels(5), 0u);
}

// The process context carries the caller's timeline: tempo, meter, musical and bar position, rolling on
// through a call split into blocks and into the next call; without one it is 120 bpm in 4/4.
TEST_F(Vst3Adapter, TheProcessContextCarriesTheCallersTransport) {
  auto p = make(kGain);
  ASSERT_TRUE(p);
  Planar io(2, 3000, 1.0f);
  p->process(io.buffers(), 1024);
  EXPECT_EQ(lines_with(probe_.log(), "context"),
            (std::vector<std::string>{
                "context pos=0 tempo=120.000 sig=4/4 music=0.000000 bar=0.000000 state=0x2400"}));
  probe_.clear_log();

  // 90 bpm in 3/4, at two seconds (three quarter notes: the start of the second bar).
  p->set_transport(dsp::Transport{96000, 3.0, 3.0, 1, 90.0, 3, 4});
  p->process(io.buffers(), 3000);
  p->process(io.buffers(), 1000);
  EXPECT_EQ(lines_with(probe_.log(), "context"),
            (std::vector<std::string>{
                "context pos=96000 tempo=90.000 sig=3/4 music=3.000000 bar=3.000000 state=0x2e02",
                "context pos=97024 tempo=90.000 sig=3/4 music=3.032000 bar=3.000000 state=0x2e02",
                "context pos=98048 tempo=90.000 sig=3/4 music=3.064000 bar=3.000000 state=0x2e02",
                "context pos=99000 tempo=90.000 sig=3/4 music=3.093750 bar=3.000000 state=0x2e02"}));
  probe_.clear_log();

  // Placed again (a render jumps): the new place wins.
  p->set_transport(dsp::Transport{0, 0.0, 0.0, 0, 150.0, 7, 8});
  p->process(io.buffers(), 16);
  EXPECT_EQ(lines_with(probe_.log(), "context"),
            (std::vector<std::string>{
                "context pos=0 tempo=150.000 sig=7/8 music=0.000000 bar=0.000000 state=0x2e02"}));
}

}  // namespace
}  // namespace halvorin::vst3_host
