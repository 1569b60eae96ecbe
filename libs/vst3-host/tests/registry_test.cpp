// The registry and entry points over the test plug-in modules found through VST3_PATH, and the
// parameter descriptions built from a live instance.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include <halvorin/base/log.hpp>
#include <halvorin/vst3_host/host.hpp>

#include "test_support.hpp"

namespace halvorin::vst3_host {
namespace {

namespace fs = std::filesystem;
using test::Probe;

constexpr std::string_view kGain = "vst3:01AB00112233445566778899AABBCCDD";
constexpr std::string_view kSynth = "vst3:02000000000000000000000000000001";
constexpr std::string_view kBadInit = "vst3:03000000000000000000000000000001";
constexpr std::string_view kNoProc = "vst3:04000000000000000000000000000001";

using test::LogCapture;

class Vst3Registry : public ::testing::Test {
 protected:
  void SetUp() override { use_roots(test::plugin_root() / "main"); }
  void use_roots(const std::string& list) {
    home_.emplace("HOME", home_dir_.path().string());
    path_.emplace("VST3_PATH", list);
  }
  test::TempDir home_dir_;
  std::optional<test::ScopedEnv> home_;
  std::optional<test::ScopedEnv> path_;
};

std::vector<std::string> names(const std::vector<Vst3Descriptor>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

TEST_F(Vst3Registry, ScanListsAudioClassesOnceSortedByName) {
  const auto list = rescan();
  EXPECT_EQ(names(list), (std::vector<std::string>{"alpha synth", "Bad Controller", "Bad Init",
                                                   "No Processor", "Test Gain"}));
  const Vst3Descriptor& gain = list.back();
  EXPECT_EQ(gain.id, kGain);
  EXPECT_EQ(gain.class_id, "01AB00112233445566778899AABBCCDD");
  EXPECT_EQ(gain.vendor, "Halvorin Tests");
  EXPECT_EQ(gain.version, "1.2.3");
  EXPECT_EQ(gain.sdk_version, "VST 3.7");
  EXPECT_EQ(gain.sub_categories, (std::vector<std::string>{"Fx", "Dynamics"}));
  EXPECT_EQ(gain.category, dsp::Category::Dynamics);
  EXPECT_FALSE(gain.is_instrument);
  EXPECT_EQ(gain.path, test::bundle("main", "HalvorinTest"));
  EXPECT_TRUE(list.front().is_instrument);
  EXPECT_EQ(list.front().category, dsp::Category::Instrument);
  EXPECT_EQ(scan().size(), list.size());
  EXPECT_TRUE(api::scan().size() == list.size());

  EXPECT_EQ(registry::sort_key("\xC3\x84rger \xCE\xA9 \xD0\x96 \xC4\x80 Zz"),
            "\xC3\xA4rger \xCF\x89 \xD0\xB6 \xC4\x81 zz");  // Ä Ω Ж Ā lower-cased
}

TEST_F(Vst3Registry, BundlesThatFailToLoadAreSkippedWithAWarning) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "Empty.vst3");
  use_roots((test::plugin_root() / "main").string() + ":" + (test::plugin_root() / "bad").string() + ":" +
            tmp.path().string());
  LogCapture log;
  const auto list = rescan();
  EXPECT_EQ(list.size(), 5u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with("warn halvorin_vst3_host::registry: cannot load VST3 plugin ")) << l;
  const auto count = [&](std::string_view suffix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.ends_with(suffix); });
  };
  EXPECT_EQ(count("Empty.vst3: no loadable binary"), 1);
  EXPECT_EQ(count("InitFails.vst3: InitDll failed"), 1);
  // Bundles are loaded in path order (where the temporary folder sorts depends on the build folder).
  const std::string prefix = "warn halvorin_vst3_host::registry: cannot load VST3 plugin ";
  std::vector<std::string> paths;
  for (const auto& l : lines) paths.push_back(l.substr(prefix.size(), l.find(".vst3") - prefix.size()));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

// A module whose entry throws is skipped with a warning naming it and why; so is a bundle whose path
// cannot be shown. Hosting the good module goes on.
TEST_F(Vst3Registry, ModulesThatThrowOrCannotBeNamedAreSkipped) {
  test::TempDir tmp;
  fs::create_directory_symlink(test::bundle("main", "HalvorinTest"), tmp.path() / "Bad\xfe.vst3");
  use_roots((test::plugin_root() / "main").string() + ":" + (test::plugin_root() / "throws").string() + ":" +
            tmp.path().string());
  LogCapture log;
  EXPECT_EQ(rescan().size(), 5u);
  const std::string prefix = "warn halvorin_vst3_host::registry: cannot load VST3 plugin ";
  // Where the temporary folder sorts among the roots depends on the build folder.
  auto lines = log.lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{
      prefix + test::bundle("throws", "EntryThrows").string() +
          ": InitDll threw: module entry throws on purpose",
      prefix + (tmp.path() / "Bad\uFFFD.vst3").string() + ": path contains invalid UTF-8 characters"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_NE(create(kGain), nullptr);
}

// A controller that declares other defaults than where its processor starts: the descriptions, and so a
// new insert's values, follow the processor (the controller was set from its state), and the processor
// plays as it started. Built here from the module directly: the registry keeps one description per id.
TEST_F(Vst3Registry, DefaultsFollowTheProcessorNotTheControllersDeclaration) {
  auto bundle = ffi::Bundle::load(test::bundle("defaults", "ControllerDefaults"));
  ASSERT_TRUE(bundle);
  auto inst = ffi::Bundle::instantiate(*bundle, *parse_id(kGain));
  ASSERT_TRUE(inst);
  const auto raw = inst->params();
  const auto params = registry::build_info(*inst, raw);
  ASSERT_FALSE(params.empty());
  EXPECT_NEAR(params[0].default_value, 0.0f, 1e-5);  // 0 dB, not the declared -60 dB
  dsp::PluginInfo info;
  info.id = kGain;
  info.params = params;
  plugin::Vst3Plugin plugin(std::move(*inst), info);
  plugin.prepare(48000.0f, 64, 2);
  for (const auto& p : params) plugin.set_param(p.id, p.default_value);
  std::vector<std::vector<float>> audio(2, std::vector<float>(64, 0.5f));
  plugin.process(dsp::spans_of(audio), 64);
  for (const auto& ch : audio) EXPECT_NEAR(ch.back(), 0.5f, 1e-5);
}

TEST_F(Vst3Registry, AnEmptyScanIsKeptUntilRescan) {
  test::TempDir empty;
  use_roots(empty.path().string());
  EXPECT_TRUE(rescan().empty());
  use_roots((test::plugin_root() / "main").string());
  EXPECT_TRUE(scan().empty());  // not searched again
  EXPECT_EQ(rescan().size(), 5u);
}

TEST_F(Vst3Registry, CreateRefusesAndRemembersFailures) {
  rescan();
  LogCapture log;
  EXPECT_EQ(create("vst3:bad"), nullptr);  // not an id of this host: silent
  EXPECT_EQ(create("clap:x"), nullptr);
  EXPECT_TRUE(log.lines().empty());

  const std::string unknown = "vst3:FF000000000000000000000000000001";
  EXPECT_EQ(create(unknown), nullptr);
  EXPECT_EQ(create(unknown), nullptr);  // searched again, not marked failed
  const std::string lower = "vst3:01ab00112233445566778899aabbccdd";
  EXPECT_EQ(create(lower), nullptr);
  EXPECT_EQ(create(kBadInit), nullptr);
  EXPECT_EQ(create(kBadInit), nullptr);
  EXPECT_EQ(plugin_info(kBadInit), nullptr);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "warn halvorin_vst3_host: no VST3 plugin `" + unknown + "`",
          "warn halvorin_vst3_host: no VST3 plugin `" + unknown + "`",
          "warn halvorin_vst3_host: no VST3 plugin `" + lower + "`",
          "warn halvorin_vst3_host: cannot create VST3 plugin `03000000000000000000000000000001`: component "
          "initialize failed",
          "warn halvorin_vst3_host: cannot create VST3 plugin `vst3:03000000000000000000000000000001`: "
          "failed "
          "before",
      }));

  auto err = api::instantiate(kBadInit);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().reason(), "failed before");
  rescan();  // forgets failures: tried again
  err = api::instantiate(kBadInit);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().reason(), "component initialize failed");

  Probe probe(test::binary("main", "HalvorinTest"));
  probe.clear_log();
  err = api::instantiate(kNoProc);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "cannot create VST3 plugin `04000000000000000000000000000001`: no IAudioProcessor");
  EXPECT_NE(probe.log().find("noproc.terminate"), std::string::npos);
}

TEST_F(Vst3Registry, ParameterDescriptionsOfTheGainEffect) {
  rescan();
  const dsp::PluginInfo* info = plugin_info(kGain);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(plugin_info(kGain), info);  // built once
  EXPECT_EQ(info->id, kGain);
  EXPECT_EQ(info->name, "Test Gain");
  EXPECT_EQ(info->short_name, "Test Gai");
  EXPECT_EQ(info->category, dsp::Category::Dynamics);
  ASSERT_EQ(info->params.size(), 4u);  // bypass and hidden left out

  const dsp::ParamInfo& gain = info->params[0];
  EXPECT_EQ(gain.id, "0");
  EXPECT_EQ(gain.name, "Gain");
  EXPECT_EQ(gain.unit, dsp::Unit::Db);  // " dB " trimmed and lower-cased
  EXPECT_EQ(gain.min, -60.0f);
  EXPECT_EQ(gain.max, 12.0f);
  EXPECT_NEAR(gain.default_value, 0.0f, 1e-5);
  EXPECT_EQ(gain.taper, dsp::Taper::Linear);

  const dsp::ParamInfo& mode = info->params[1];
  EXPECT_EQ(mode.unit, dsp::Unit::Choice);
  EXPECT_EQ(mode.max, 2.0f);
  EXPECT_EQ(std::vector<std::string_view>(mode.choices.begin(), mode.choices.end()),
            (std::vector<std::string_view>{"Soft", "Hard", "2"}));

  const dsp::ParamInfo& freq = info->params[2];
  EXPECT_EQ(freq.unit, dsp::Unit::Hz);
  EXPECT_EQ(freq.taper, dsp::Taper::Log);
  EXPECT_FLOAT_EQ(freq.min, 20.0f);
  EXPECT_FLOAT_EQ(freq.max, 20000.0f);
  // Where the processor starts (1 kHz), not the declared 20 Hz: the controller was set from its state.
  EXPECT_NEAR(freq.default_value, 1000.0f, 0.01f);

  const dsp::ParamInfo& enable = info->params[3];
  EXPECT_EQ(enable.unit, dsp::Unit::Toggle);
  EXPECT_EQ(enable.default_value, 1.0f);  // normalised 0.5 rounds up

  const dsp::PluginInfo* synth = plugin_info(kSynth);
  ASSERT_NE(synth, nullptr);
  ASSERT_EQ(synth->params.size(), 1u);
  EXPECT_EQ(synth->params[0].unit, dsp::Unit::None);
  EXPECT_TRUE(synth->is_instrument);
}

// Parameter descriptions from hand-made raw parameters, through a live instance's controller.
TEST_F(Vst3Registry, ParamInfoRulesForRawParameters) {
  rescan();
  auto raw = registry::instantiate_raw(kGain);
  ASSERT_TRUE(raw) << raw.error().text();
  ffi::Instance& inst = raw->first;

  ffi::RawParam p;
  p.id = 99;  // the controller maps unknown ids as the identity: range 0 to 1
  p.title = "";
  p.step_count = 129;
  p.default_normalized = 0.25;
  p.units = "kHz";
  auto info = registry::param_info(inst, p);
  EXPECT_EQ(info.name, "Param 99");
  EXPECT_EQ(info.unit, dsp::Unit::None);
  EXPECT_EQ(info.min, 0.0f);
  EXPECT_EQ(info.max, 1.0f);
  EXPECT_EQ(info.default_value, 0.25f);

  struct UnitCase {
    const char* text;
    dsp::Unit unit;
  };
  for (const auto& c : {UnitCase{"SemiTones", dsp::Unit::Semitones}, UnitCase{"%", dsp::Unit::Percent},
                        UnitCase{"secs", dsp::Unit::Seconds}, UnitCase{"ct", dsp::Unit::Cents},
                        UnitCase{"ms", dsp::Unit::Ms}, UnitCase{"", dsp::Unit::None}}) {
    p.units = c.text;
    EXPECT_EQ(registry::param_info(inst, p).unit, c.unit) << c.text;
  }
  p.step_count = 1;
  p.default_normalized = 0.5;
  EXPECT_EQ(registry::param_info(inst, p).unit, dsp::Unit::Toggle);
  p.step_count = 2;
  info = registry::param_info(inst, p);
  EXPECT_EQ(info.unit, dsp::Unit::Choice);
  EXPECT_EQ(info.choices.size(), 3u);
  EXPECT_EQ(info.default_value, 1.0f);

  std::vector<ffi::RawParam> all(3, p);
  all[0].flags = abi::kIsReadOnly;
  all[1].flags = abi::kIsBypass | abi::kCanAutomate;
  all[2].flags = abi::kCanAutomate;
  EXPECT_EQ(registry::build_info(inst, all).size(), 1u);
}

}  // namespace
}  // namespace halvorin::vst3_host

namespace halvorin::vst3_host {
namespace {

// A damaged copy of a module beside good ones: skipped with the scan warning, never handed to the loader
// (whose mapping of a truncated file would fault the whole process).
TEST_F(Vst3Registry, DamagedModulesAreSkippedAndTheScanGoesOn) {
  std::ifstream in(test::binary("main", "HalvorinTest"), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(bytes.size(), 20000u);
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::size_t keep;
    std::string reason;
  };
  const Case cases[] = {
      {"Cut", 20000, "truncated ELF file: segment"},
      {"Header", 40, "truncated ELF file: the header lies beyond its end"},
      {"Empty", 0, "not an ELF file"},
  };
  for (const auto& c : cases) {
    const fs::path bin = tmp.path() / (std::string(c.name) + ".vst3") / "Contents" / "x86_64-linux" /
                         (std::string(c.name) + ".so");
    fs::create_directories(bin.parent_path());
    std::ofstream(bin, std::ios::binary) << bytes.substr(0, c.keep);
  }
  use_roots((test::plugin_root() / "main").string() + ":" + tmp.path().string());
  LogCapture log;
  const auto list = rescan();
  EXPECT_EQ(names(list), (std::vector<std::string>{"alpha synth", "Bad Controller", "Bad Init",
                                                   "No Processor", "Test Gain"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const auto& c : cases) {
    const std::string prefix = "warn halvorin_vst3_host::registry: cannot load VST3 plugin " +
                               (tmp.path() / (std::string(c.name) + ".vst3")).string() + ": " + c.reason;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix);
    })) << prefix;
  }
  // Hosting goes on as before.
  EXPECT_NE(create(kGain), nullptr);
}

// A module built like a third-party plug-in, its interfaces declared in the vendor's own namespace: the
// host creates, configures and runs it (the sanitizer build included).
TEST_F(Vst3Registry, HostsAModuleWhoseInterfacesLiveInAnotherNamespace) {
  use_roots((test::plugin_root() / "foreign").string());
  const auto list = rescan();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back().path, test::bundle("foreign", "Foreign"));
  auto plugin = create(kGain);
  ASSERT_NE(plugin, nullptr);
  EXPECT_TRUE(plugin->set_param("0", -6.0f));
  std::vector<std::vector<float>> audio(2, std::vector<float>(512, 1.0f));
  plugin->process(dsp::spans_of(audio), 512);
  const float want = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  for (const auto& ch : audio) EXPECT_NEAR(ch.back(), want, 1e-6);
  plugin.reset();
}

}  // namespace
}  // namespace halvorin::vst3_host
