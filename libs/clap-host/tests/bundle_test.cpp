/*
 * Loads small test plug-in binaries through Bundle, creates instances from them and drives
 * activation, processing, events, state and the editor the way a host would. The plug-ins and the
 * tests share the record behind probe(): the plug-ins write the calls they receive into it and
 * change their behaviour by its switches. That record outlives a single test, so expectations
 * about calls depend on clearing it at the right moment, and a switch is put back once the step
 * that needs it is done. PortBuffers is also checked on its own, without a plug-in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>

#include <xmmintrin.h>

#include <halvorin/clap_host/ffi.hpp>

#include "test_util.hpp"

using namespace halvorin;
using namespace halvorin::clap_host::ffi;
using namespace halvorin::clap_host::test;

namespace {

// Loading again is cheap while an earlier result is held, since the same path then gives the same
// bundle.
std::shared_ptr<Bundle> good_bundle() {
  auto b = Bundle::load(kGood);
  EXPECT_TRUE(b) << b.error().message();
  return *b;
}

// A failure is recorded with EXPECT and gives null, because the ASSERT macros return without a
// value and cannot be used in a function that returns one.
std::unique_ptr<Instance> make(std::string_view id) {
  auto inst = Bundle::instantiate(good_bundle(), id);
  EXPECT_TRUE(inst) << inst.error().message();
  return inst ? std::move(*inst) : nullptr;
}

// Only whole entries match: `gui.title My Gain` is not counted for `gui.title`. The cast makes the
// signed result of std::count comparable with literals such as 1u.
std::size_t count(const std::vector<std::string>& calls, std::string_view what) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
}

}  // namespace

// An empty folder and a path that does not exist give the same reason, while a file that is no
// library gets as far as the system loader.
TEST(ClapBundle, LoadFailuresNameTheBundleAndTheReason) {
  TempDir t;
  fs::create_directories(t / "Empty.clap");
  std::ofstream(t / "Text.clap") << "not a library";
  struct Case {
    fs::path bundle;
    // Only the start of the reason is compared, because the rest may be text from the system. An
    // empty prefix leaves the wording open.
    std::string reason_prefix;
  };
  const Case cases[] = {
      {link_bundle(kNoFactory, t / "NoFactory.clap"), "no plugin factory"},
      {link_bundle(kVersion0, t / "Version0.clap"), "unsupported CLAP version 0.2"},
      {link_bundle(kNoEntry, t / "NoEntry.clap"), "not a CLAP plugin: "},
      {link_bundle(kInitFails, t / "InitFails.clap"), "clap_entry.init failed"},
      {t / "Empty.clap", "no loadable binary"},
      {t / "Missing.clap", "no loadable binary"},
      {t / "Text.clap", ""},  // the loader's own text
  };
  for (const auto& c : cases) {
    const auto b = Bundle::load(c.bundle);
    ASSERT_FALSE(b) << c.bundle;
    ASSERT_TRUE(std::holds_alternative<clap_host::ClapError::Load>(b.error().kind));
    const std::string prefix = "cannot load CLAP plugin " + c.bundle.string() + ": " + c.reason_prefix;
    EXPECT_TRUE(b.error().message().starts_with(prefix)) << b.error().message();
    // With an empty reason_prefix the check above proves nothing about the reason, so this one
    // asks for at least two characters after the path and its colon.
    EXPECT_GT(b.error().message().size(), prefix.size() - c.reason_prefix.size() + 1);
  }
}

TEST(ClapBundle, CachedOncePerPathWithTheBundlePathGivenToInit) {
  TempDir t;
  // Cleared before the first load, so the counts of entry.init below belong to this test alone.
  probe().clear();
  const auto one = link_bundle(kGood, t / "One.clap");
  const auto a = Bundle::load(one);
  const auto b = Bundle::load(one);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(count(probe().calls, "entry.init"), 1u);
  EXPECT_EQ(probe().init_path, one.string());
  // The same binary under a second path is a separate bundle with its own init call: the cache
  // goes by path, not by content.
  const auto other = Bundle::load(link_bundle(kGood, t / "Two.clap"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), a->get());
  EXPECT_EQ(count(probe().calls, "entry.init"), 2u);
}

TEST(ClapBundle, DescriptorsSkipEmptyIdsAndFillMissingTexts) {
  const auto list = good_bundle()->descriptors();
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  // The order is the factory's, and the second test.gain shows that duplicate ids are kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"test.gain", "test.mono", "test.synth", "test.failinit",
                                           "test.noports", "test.failprocess", "test.wide", "test.gain"}));
  EXPECT_EQ(list[0].name, "Test Gain");
  EXPECT_EQ(list[0].vendor, "Halvorin tests");
  EXPECT_EQ(list[0].features, (std::vector<std::string>{"audio-effect", "stereo"}));
  EXPECT_EQ(list[4].name, "test.noports");  // no name: the id
  EXPECT_EQ(list[1].vendor, "");
  EXPECT_TRUE(list[3].features.empty());
}

TEST(ClapBundle, ListingIsBoundedWhateverTheFactoryClaims) {
  probe().clear();
  // The factory now claims thousands of entries, far above the host's limit of 1024.
  probe().extra_descriptors = 5000;
  const auto list = good_bundle()->descriptors();
  // Put back before the checks, so a failing one cannot leave the long list on for later tests.
  probe().extra_descriptors = 0;
  // The limit counts the indices asked for, not the entries kept: 1024 are read, 2 are skipped for
  // their empty id, and 1022 remain.
  EXPECT_EQ(list.size(), 1024u - 2u);  // two of the first 1024 have no id
  EXPECT_EQ(list.back().id, "test.extra");
  EXPECT_EQ(list.back().features.size(), 64u);
}

TEST(ClapBundle, InstantiateFailures) {
  probe().clear();
  struct Case {
    std::string id;
    std::string message;
  };
  // The explicit lengths keep the NUL inside the strings: `test.gain`, NUL and `x` make 11
  // characters, and the 27 characters of message text before them make 38. A plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"test.unknown", "cannot create CLAP plugin `test.unknown`: factory returned no instance"},
      {std::string("test.gain\0x", 11),
       std::string("cannot create CLAP plugin `test.gain\0x", 38) + "`: id contains NUL"},
      {"test.failinit", "cannot create CLAP plugin `test.failinit`: plugin init failed"},
  };
  for (const auto& c : cases) {
    const auto inst = Bundle::instantiate(good_bundle(), c.id);
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error().message(), c.message);
  }
  // The plug-in whose init failed was destroyed before the error came back.
  EXPECT_EQ(probe().calls, (std::vector<std::string>{"create", "init", "destroy"}));
}

TEST(ClapInstance, LifecycleOrder) {
  auto inst = make("test.gain");
  // Cleared after the instance is made, so its create and init are not part of the sequence
  // compared at the end.
  probe().clear();
  // The buffers hold 256 frames but activation allows 128, so the refusal of 129 frames comes from
  // the activated size and not from the storage.
  auto in = PortBuffers::make(std::vector<std::uint32_t>{2}, 256);
  auto out = PortBuffers::make(std::vector<std::uint32_t>{2}, 256);
  EXPECT_EQ(inst->process(16, 0, in, out, {}, 0).error().message(), "CLAP processing: not active");
  ASSERT_TRUE(inst->activate(44100.0, 1, 128));
  EXPECT_EQ(probe().max_frames, 128u);
  // Both ends of the range are tried: a block must have 1 to 128 frames, and zero is refused with
  // the same message as one too many.
  for (std::size_t frames : {std::size_t{0}, std::size_t{129}}) {
    EXPECT_EQ(inst->process(frames, 0, in, out, {}, 0).error().message(),
              "CLAP processing: block larger than the activated size");
  }
  EXPECT_TRUE(probe().frames.empty());  // the plug-in was never called
  EXPECT_EQ(*inst->process(128, 0, in, out, {}, 0), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(*inst->process(64, 128, in, out, {}, 0), CLAP_PROCESS_CONTINUE);
  // Two blocks were processed but processing was started once; it is started by the first block
  // after activation, not by activate itself.
  EXPECT_EQ(count(probe().calls, "start_processing"), 1u);
  // Activating again while running first stops processing and deactivates. No block follows, so
  // the second activation shows no start_processing and needs no stop before its deactivate.
  ASSERT_TRUE(inst->activate(48000.0, 1, 256));
  // Destroying the instance must come before the comparison, as it adds the last deactivate and
  // destroy.
  inst.reset();
  EXPECT_EQ(probe().calls, (std::vector<std::string>{"activate", "start_processing", "stop_processing",
                                                     "deactivate", "activate", "deactivate", "destroy"}));
}

TEST(ClapInstance, FailingProcessAndActivate) {
  auto inst = make("test.failprocess");
  auto in = PortBuffers::make(std::vector<std::uint32_t>{2}, 64);
  auto out = PortBuffers::make(std::vector<std::uint32_t>{2}, 64);
  ASSERT_TRUE(inst->activate(48000.0, 1, 64));
  EXPECT_EQ(inst->process(64, 0, in, out, {}, 0).error().message(),
            "CLAP processing: plugin reported a processing error");
  // Set only after the first activation succeeded, so the instance is active when the second
  // attempt fails.
  probe().fail_activate = true;
  EXPECT_EQ(inst->activate(48000.0, 1, 64).error().message(), "CLAP processing: activate failed");
  probe().fail_activate = false;
  // A failed activation does not fall back to the earlier one: the instance ends up inactive.
  EXPECT_FALSE(inst->active());
}

TEST(ClapInstance, EventsAreCappedAndShiftedByTheOffset) {
  auto inst = make("test.gain");
  auto in = PortBuffers::make(std::vector<std::uint32_t>{2}, 512);
  auto out = PortBuffers::make(std::vector<std::uint32_t>{2}, 512);
  ASSERT_TRUE(inst->activate(48000.0, 1, 512));
  probe().clear();
  // 1500 events are more than the 1024 passed on for one block. They carry time 100, which lies
  // before the offset of 256 used below.
  std::vector<Event> events(1500, Event::param(100, 1, 1.0));
  // The one event after the offset: 300 - 256 = 44, while 100 would go below zero and becomes 0.
  events[1] = Event::param(300, 1, 1.0);
  ASSERT_TRUE(inst->process(512, 0, in, out, events, 256));
  ASSERT_EQ(probe().events.size(), 1024u);
  EXPECT_EQ(probe().events[0].time, 0u);
  EXPECT_EQ(probe().events[1].time, 44u);
}

TEST(ClapInstance, ParametersPortsAndLatency) {
  auto inst = make("test.gain");
  const auto params = inst->params();
  std::vector<std::uint32_t> ids;
  for (const auto& p : params) ids.push_back(p.id);
  // The list may have gaps, so an index is not an id: params[5] below is id 7 and params[6] is id
  // 8.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7, 8}));  // min above max is left out
  EXPECT_EQ(params[5].default_value, -1.0);                           // a NaN default becomes the min
  EXPECT_EQ(params[6].module, "Osc 1");
  EXPECT_EQ(inst->param_value(1), 1.0);
  // An unknown id gives no value rather than a default.
  EXPECT_EQ(inst->param_value(99), std::nullopt);
  EXPECT_EQ(inst->value_text(3, 1.0), "Hard");
  EXPECT_EQ(inst->value_text(3, 2.0), std::nullopt);  // empty text
  EXPECT_EQ(inst->value_text(1, 2.0), std::nullopt);
  EXPECT_EQ(inst->audio_ports(true), (std::vector<PortInfo>{{2, true}}));
  EXPECT_EQ(inst->latency(), 64u);
  EXPECT_EQ(inst->note_port(), std::nullopt);
  // The first value is a mask of dialects, 1 | 2 = 3, so a single dialect must be tested by its
  // bit.
  EXPECT_EQ(make("test.synth")->note_port(),
            (std::pair<std::uint32_t, std::uint32_t>{CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI, 1}));
  // A plug-in with nothing to offer here gives empty lists, zero, no value or false, and none of
  // these calls is an error.
  const auto bare = make("test.noports");
  EXPECT_TRUE(bare->audio_ports(false).empty());
  EXPECT_TRUE(bare->params().empty());
  EXPECT_EQ(bare->latency(), 0u);
  EXPECT_EQ(bare->save_state(), std::nullopt);
  EXPECT_FALSE(bare->load_state(std::vector<std::uint8_t>{1}));
}

TEST(ClapInstance, StateRoundTripAndTheSizeLimit) {
  auto a = make("test.gain");
  auto b = make("test.gain");
  ASSERT_TRUE(a->activate(48000.0, 1, 16));
  auto in = PortBuffers::make(std::vector<std::uint32_t>{2}, 16);
  auto out = PortBuffers::make(std::vector<std::uint32_t>{2}, 16);
  // The value reaches the plug-in as an event in a processed block, so `a` has to be active; `b`
  // below loads the state without being activated.
  const Event set_gain = Event::param(0, 1, 0.25);
  ASSERT_TRUE(a->process(16, 0, in, out, std::span(&set_gain, 1), 0));
  const auto state = a->save_state();
  ASSERT_TRUE(state);
  // The size belongs to the test plug-in's own state format; the host does not prescribe it.
  EXPECT_EQ(state->size(), 28u);
  EXPECT_TRUE(b->load_state(*state));
  // A fresh test.gain reports 1.0, so 0.25 can only come from the loaded state.
  EXPECT_EQ(b->param_value(1), 0.25);
  EXPECT_FALSE(b->load_state(std::vector<std::uint8_t>(5, 0)));

  // A state above the host's limit gives no result at all, not a shortened one.
  probe().huge_state = true;
  EXPECT_EQ(a->save_state(), std::nullopt);
  probe().huge_state = false;
}

TEST(ClapInstance, EmittedValuesFillTheEditQueueUpToItsCapacity) {
  auto inst = make("test.gain");
  ASSERT_TRUE(inst->activate(48000.0, 1, 16));
  auto in = PortBuffers::make(std::vector<std::uint32_t>{2}, 16);
  auto out = PortBuffers::make(std::vector<std::uint32_t>{2}, 16);
  // The plug-in emits 300 values in one block. The queue takes 256, the other 44 are dropped, and
  // process still succeeds.
  probe().emit_params = 300;
  ASSERT_TRUE(inst->process(16, 0, in, out, {}, 0));
  probe().emit_params = 0;
  EXPECT_EQ(inst->host_state().edits.size(), 256u);
  const auto link = inst->gui();
  ASSERT_TRUE(link);
  // The link drains the same queue the instance fills: the first idle hands over the 256 edits and
  // the second finds none.
  EXPECT_EQ(link->idle().size(), 256u);
  EXPECT_TRUE(link->idle().empty());
}

TEST(ClapInstance, PortListsAreBounded) {
  const auto inst = make("test.wide");
  const auto ports = inst->audio_ports(true);
  // The list is cut at 16 ports. Positions matter to the caller, so a bad port is not removed,
  // which would shift the ones after it.
  ASSERT_EQ(ports.size(), 16u);
  EXPECT_EQ(ports[0], (PortInfo{0, false}));  // a port that cannot be described keeps its place
  EXPECT_EQ(ports[1], (PortInfo{64, false}));
  EXPECT_EQ(ports[3], (PortInfo{2, true}));
}

TEST(ClapPortBuffers, LimitsPortsAndChannels) {
  // 20 ports of 200 channels are cut to 16 ports of 64. The single 1 shows that counts within the
  // limit stay as they are.
  std::vector<std::uint32_t> counts(20, 200);
  counts[1] = 1;
  const auto b = PortBuffers::make(counts, 8);
  EXPECT_EQ(b.data.size(), 16u);
  EXPECT_EQ(b.channels(0), 64u);
  EXPECT_EQ(b.channels(1), 1u);
  // Asking for a port past the end gives 0 channels instead of reading out of range.
  EXPECT_EQ(b.channels(16), 0u);
  EXPECT_EQ(b.data[0][0].size(), 8u);
}

TEST(ClapGuiLink, FloatingEditorLifecycle) {
  auto inst = make("test.gain");
  const auto link = inst->gui();
  ASSERT_TRUE(link);
  // This is the host record the plug-in was given, so the calls below take the same way as
  // requests from a real plug-in.
  const ::clap_host* host = probe().host;
  const auto* gui = static_cast<const clap_host_gui*>(host->get_extension(host, "clap.gui"));
  probe().calls.clear();
  gui->request_show(host);  // before the editor exists: kept for later
  ASSERT_TRUE(link->open("My Gain"));
  EXPECT_TRUE(link->is_open());
  EXPECT_EQ(probe().calls,
            (std::vector<std::string>{"gui.create", "gui.set_scale", "gui.title My Gain", "gui.show"}));
  probe().calls.clear();
  ASSERT_TRUE(link->open("My Gain"));  // already open: only shown again
  link->idle();                        // the early show request is honoured now
  EXPECT_EQ(probe().calls, (std::vector<std::string>{"gui.show", "gui.show"}));
  // The callback only leaves a note in the host's state. The editor is destroyed in the next idle,
  // which is why the calls are cleared in between.
  gui->closed(host, true);
  probe().calls.clear();
  link->idle();
  EXPECT_EQ(probe().calls, std::vector<std::string>{"gui.destroy"});
  EXPECT_FALSE(link->is_open());
  ASSERT_TRUE(link->open("again"));
  // Entry 0 is still the gui.destroy from above, so index 1 is the first call of the new opening.
  EXPECT_EQ(probe().calls.at(1), "gui.create");

  // The open editor is closed first, since opening one that exists would not go through creation.
  // When show then fails, the link must not count as open.
  probe().gui_show_result = false;
  link->close();
  EXPECT_EQ(link->open("x").error(), "the plugin could not show its editor");
  EXPECT_FALSE(link->is_open());
  probe().gui_show_result = true;
  probe().gui_floating = false;
  probe().calls.clear();
  EXPECT_EQ(link->open("x").error(),
            "this plugin offers only an embedded editor; Halvorin hosts floating CLAP editors");
  // The refusal comes before gui.create, so there is nothing to destroy afterwards.
  EXPECT_TRUE(probe().calls.empty());
  probe().gui_floating = true;

  // The instance going makes the link inert, destroying an open editor first.
  ASSERT_TRUE(link->open("x"));
  probe().calls.clear();
  // The link is held separately and outlives the instance; from here on it answers like one that
  // never had an editor.
  inst.reset();
  EXPECT_EQ(probe().calls, (std::vector<std::string>{"gui.destroy", "destroy"}));
  EXPECT_EQ(link->open("x").error(), "this plugin has no editor");
  EXPECT_TRUE(link->idle().empty());
}

// A plug-in that leaves upward rounding and flush-to-zero set after activating and processing: the
// thread's settings are as they were after every call.
TEST(ClapInstance, FloatingPointSettingsSurviveEveryCall) {
  // Read before the bundle is loaded, so a change made while loading or creating the plug-in would
  // show as well.
  const std::uint32_t sse = _mm_getcsr();
  auto bundle = Bundle::load(kRounding);
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto inst = Bundle::instantiate(*bundle, "test.gain");
  ASSERT_TRUE(inst) << inst.error().message();
  auto in = PortBuffers::make(std::vector<std::uint32_t>{2}, 64);
  auto out = PortBuffers::make(std::vector<std::uint32_t>{2}, 64);
  ASSERT_TRUE((*inst)->activate(48000.0, 1, 64));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  ASSERT_TRUE((*inst)->process(64, 0, in, out, {}, 0));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  // Compares the whole register, because std::fegetround tells only the rounding direction and
  // would miss flush-to-zero.
  EXPECT_EQ(_mm_getcsr(), sse);
}
