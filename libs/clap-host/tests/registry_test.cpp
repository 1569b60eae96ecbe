#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <halvorin/clap_host/host.hpp>

#include "test_util.hpp"

using namespace halvorin;
using namespace halvorin::clap_host::test;
namespace clap = halvorin::clap_host;

namespace {

// Points the registry's search roots at one folder (or at nothing) for one scope.
class SearchRoots {
 public:
  explicit SearchRoots(const fs::path* root) {
    ::unsetenv("COMMONPROGRAMFILES");
    ::unsetenv("LOCALAPPDATA");
    root ? ::setenv("CLAP_PATH", root->c_str(), 1) : ::unsetenv("CLAP_PATH");
  }
  ~SearchRoots() { ::unsetenv("CLAP_PATH"); }
};

std::size_t count(const std::vector<std::string>& calls, std::string_view what) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), what));
}

// Two bundles of the same library (the first one found wins) and two broken ones.
struct PluginFolder {
  TempDir dir;
  PluginFolder() {
    link_bundle(kGood, dir / "B1.clap");
    link_bundle(kGood, dir / "sub/B2.clap");
    fs::create_directories(dir / "Broken.clap");
    link_bundle(kNoFactory, dir / "NoFactory.clap");
  }
};

}  // namespace

TEST(ClapRegistry, ScanListsFirstFoundSortedByLowerCaseNameAndWarnsAboutBrokenBundles) {
  PluginFolder f;
  const SearchRoots roots(&f.dir.path());
  LogCapture log;
  const auto list = clap::rescan();
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"clap:test.mono", "clap:test.failinit", "clap:test.synth",
                                           "clap:test.gain", "clap:test.noports", "clap:test.wide",
                                           "clap:test.failprocess"}));
  for (const auto& d : list) EXPECT_EQ(d.path, f.dir / "B1.clap");
  EXPECT_EQ(list[0].category, dsp::Category::Eq);
  EXPECT_EQ(list[2].category, dsp::Category::Instrument);
  EXPECT_TRUE(list[2].is_instrument);
  EXPECT_EQ(list[3].name, "Test Gain");  // not the duplicate's name
  const auto warnings = log.with_target("halvorin_clap_host::registry");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  EXPECT_EQ(warnings[0].message,
            "cannot load CLAP plugin " + (f.dir / "Broken.clap").string() + ": no loadable binary");
  EXPECT_EQ(warnings[1].message,
            "cannot load CLAP plugin " + (f.dir / "NoFactory.clap").string() + ": no plugin factory");
  EXPECT_EQ(clap::scan(), list);
  EXPECT_TRUE(clap::serialize(list));
}

// Each bundle is asked in a child process: one that throws, crashes or hangs while it loads, or whose
// name cannot be shown, is skipped with a warning naming it and why, and the good ones are still listed.
TEST(ClapRegistry, BundlesThatThrowCrashOrHangWhileScannedAreSkipped) {
  TempDir dir;
  link_bundle(kInitThrows, dir / "A.clap");
  link_bundle(kCountThrows, dir / "B.clap");
  link_bundle(kCrashes, dir / "C.clap");
  link_bundle(kGood, dir / "D.clap");
  link_bundle(kHangs, dir / "E.clap");
  link_bundle(kGood, dir / "F\xff.clap");
  LogCapture log;
  const std::vector<fs::path> roots{dir.path()};
  const auto list = clap::registry::scan_paths(roots, std::chrono::seconds(5));
  ASSERT_EQ(list.size(), 7u);
  for (const auto& d : list) EXPECT_EQ(d.path, dir / "D.clap");
  std::vector<std::string> warnings;
  for (const auto& w : log.with_target("halvorin_clap_host::registry")) warnings.push_back(w.message);
  const auto bundle = [&](std::string_view name) {
    return "cannot load CLAP plugin " + (dir / name).string();
  };
  EXPECT_EQ(warnings,
            (std::vector<std::string>{bundle("A.clap") + ": clap_entry.init threw: init throws on purpose",
                                      bundle("B.clap") + ": plugin factory threw: count throws on purpose",
                                      bundle("C.clap") + ": scanning crashed (signal 6: Aborted)",
                                      bundle("E.clap") + ": scanning did not finish within 5 s",
                                      bundle("F\uFFFD.clap") + ": path contains invalid UTF-8 characters"}));
  // Scanning loaded nothing here; the bundles that threw also fail cleanly when loaded in this process.
  const auto thrown = clap::registry::load_bundle(dir / "A.clap");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), bundle("A.clap") + ": clap_entry.init threw: init throws on purpose");
  const auto counted = clap::registry::load_bundle(dir / "B.clap");
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message(), bundle("B.clap") + ": plugin factory threw: count throws on purpose");
}

// A bundle is asked once until the file it loads changes: later scans answer from the cache folder.
TEST(ClapRegistry, ScanAnswersAreKeptUntilTheBundleChanges) {
  TempDir dir;
  const char* old = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  fs::create_directories(dir / "plugins");
  fs::copy_file(kGood, dir / "plugins/Good.clap");
  const std::vector<fs::path> roots{dir / "plugins"};
  const auto first = clap::registry::scan_paths(roots);
  ASSERT_EQ(first.size(), 7u);
  const fs::path file = dir / "cache/halvorin/plugin-scan.json";
  ASSERT_TRUE(fs::exists(file));
  // What the cache says is believed while the bundle is unchanged...
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = text.find("Test Gain");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "Kept Gain");
  std::ofstream(file) << text;
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : clap::registry::scan_paths(roots)) out.push_back(d.name);
    return out;
  };
  const auto kept = names();
  EXPECT_NE(std::ranges::find(kept, "Kept Gain"), kept.end());
  // ...and the bundle is asked again once its file changes.
  fs::last_write_time(dir / "plugins/Good.clap",
                      fs::last_write_time(dir / "plugins/Good.clap") + std::chrono::seconds(1));
  const auto asked = names();
  EXPECT_NE(std::ranges::find(asked, "Test Gain"), asked.end());
  saved ? ::setenv("XDG_CACHE_HOME", saved->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
}

namespace {

// The cache folder of a test, put back as it was when the test ends.
class CacheHome {
 public:
  explicit CacheHome(const fs::path& dir) {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  }
  ~CacheHome() { saved_ ? ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME"); }

 private:
  std::optional<std::string> saved_;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cache with the gain's name changed: what a scan answers tells whether it believed the file.
void plant_kept_gain(const fs::path& file) {
  std::string text = read_all(file);
  const auto at = text.find("Test Gain");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "Kept Gain");
  std::ofstream(file) << text;
}

bool lists(const std::vector<clap::ClapDescriptor>& list, std::string_view name) {
  return std::ranges::any_of(list, [&](const auto& d) { return d.name == name; });
}

}  // namespace

// Rescan asks every bundle again: an answer kept in the cache (a failure for want of a library that is
// installed since, say) is no longer believed, and the file gets the new answer.
TEST(ClapRegistry, RescanForgetsTheCachedAnswers) {
  TempDir dir;
  const CacheHome cache(dir / "cache");
  fs::create_directories(dir / "plugins");
  fs::copy_file(kGood, dir / "plugins/Good.clap");
  const fs::path roots_path = dir / "plugins";
  const SearchRoots roots(&roots_path);
  const fs::path file = dir / "cache/halvorin/plugin-scan.json";
  ASSERT_TRUE(lists(clap::api::rescan(), "Test Gain"));
  plant_kept_gain(file);
  EXPECT_TRUE(lists(clap::api::rescan(), "Test Gain"));
  EXPECT_NE(read_all(file).find("Test Gain"), std::string::npos);
}

// A cache file past its size limit is not parsed at all (a planted one of many megabytes would cost
// minutes), and the scan asks the bundles; links planted under the cache's names never make the cache
// overwrite another file.
TEST(ClapRegistry, TheScanCacheIsSizeCheckedAndNeverWrittenThroughALink) {
  TempDir dir;
  const CacheHome cache(dir / "cache");
  fs::create_directories(dir / "plugins");
  fs::copy_file(kGood, dir / "plugins/Good.clap");
  const std::vector<fs::path> roots{dir / "plugins"};
  const fs::path file = dir / "cache/halvorin/plugin-scan.json";
  ASSERT_TRUE(lists(clap::registry::scan_paths(roots), "Test Gain"));
  plant_kept_gain(file);
  EXPECT_TRUE(lists(clap::registry::scan_paths(roots), "Kept Gain"));
  std::ofstream(file, std::ios::app) << std::string(dsp::external::kMaxScanCacheBytes, ' ');
  EXPECT_TRUE(lists(clap::registry::scan_paths(roots), "Test Gain"));

  // The file a link: the link is replaced, the file it pointed to stays as it was.
  std::ofstream(dir / "victim") << "precious";
  fs::remove(file);
  fs::create_symlink(dir / "victim", file);
  (void)clap::registry::scan_paths(roots);
  EXPECT_EQ(read_all(dir / "victim"), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

  // The folder a link: nothing is written where it points.
  fs::remove_all(dir / "cache/halvorin");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache/halvorin");
  EXPECT_TRUE(lists(clap::registry::scan_paths(roots), "Test Gain"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(ClapRegistry, AnEmptyScanIsKeptUntilRescan) {
  {
    const SearchRoots none(nullptr);
    EXPECT_TRUE(clap::rescan().empty());
  }
  PluginFolder f;
  const SearchRoots roots(&f.dir.path());
  EXPECT_TRUE(clap::api::scan().empty());
  EXPECT_EQ(clap::api::rescan().size(), 7u);
}

TEST(ClapRegistry, CreateGivesAPreparedPluginWithDescribedParameters) {
  PluginFolder f;
  const SearchRoots roots(&f.dir.path());
  clap::rescan();
  probe().clear();
  auto p = clap::create("clap:test.gain");
  ASSERT_TRUE(p);
  EXPECT_EQ(probe().rate, 48000.0);
  EXPECT_EQ(probe().max_frames, 1024u);
  EXPECT_EQ(p->latency(), 64u);
  const dsp::PluginInfo& info = p->info();
  EXPECT_EQ(info.id, "clap:test.gain");
  EXPECT_EQ(info.name, "Test Gain");
  EXPECT_EQ(info.short_name, "Test Gai");
  EXPECT_EQ(info.category, dsp::Category::Other);
  std::vector<std::string> names;
  for (const auto& prm : info.params) names.push_back(std::string(prm.id) + "=" + std::string(prm.name));
  EXPECT_EQ(names, (std::vector<std::string>{"1=Gain", "2=Bypass", "3=Mode", "7=Param 7", "8=Osc 1/Level"}));
  EXPECT_EQ(info.params[1].unit, dsp::Unit::Toggle);
  EXPECT_EQ(info.params[2].unit, dsp::Unit::Choice);
  EXPECT_EQ(std::vector<std::string_view>(info.params[2].choices.begin(), info.params[2].choices.end()),
            (std::vector<std::string_view>{"Soft", "Hard", "2"}));

  std::vector<std::vector<float>> audio(2, std::vector<float>(1500, 0.5f));
  ASSERT_TRUE(p->set_param("1", 0.5f));
  p->process(dsp::spans_of(audio), 1500);
  EXPECT_EQ(audio[1][1499], 0.25f);

  // Stored state carries the plug-in's own bytes into a new instance.
  const auto state = p->save_state();
  ASSERT_TRUE(state);
  auto second = clap::create("clap:test.gain");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->param("1"), 1.0f);
  EXPECT_TRUE(second->load_state(*state));
  EXPECT_EQ(second->param("1"), 0.5f);
  EXPECT_EQ(second->save_state(), state);

  // The description is built once and reused without a new instance.
  probe().clear();
  const auto again = clap::plugin_info("clap:test.gain");
  ASSERT_TRUE(again);
  EXPECT_EQ(again, &info);
  EXPECT_EQ(count(probe().calls, "create"), 0u);
  EXPECT_EQ(clap::plugin_info("vst3:test.gain"), nullptr);
}

TEST(ClapRegistry, FailuresAreRememberedUntilRescanAndMissingIdsAreNot) {
  PluginFolder f;
  const SearchRoots roots(&f.dir.path());
  clap::rescan();
  LogCapture log;
  probe().clear();
  EXPECT_EQ(clap::create("clap:test.failinit"), nullptr);
  EXPECT_EQ(clap::create("clap:test.failinit"), nullptr);
  EXPECT_EQ(clap::plugin_info("clap:test.failinit"), nullptr);
  EXPECT_EQ(count(probe().calls, "create"), 1u);  // tried once
  EXPECT_EQ(clap::create("clap:nope"), nullptr);
  EXPECT_EQ(clap::create("clap:nope"), nullptr);
  EXPECT_EQ(clap::create("nope"), nullptr);  // not a CLAP id: silently absent
  std::vector<std::string> messages;
  for (const auto& l : log.with_target("halvorin_clap_host")) messages.push_back(l.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"cannot create CLAP plugin `test.failinit`: plugin init failed",
                                      "cannot create CLAP plugin `test.failinit`: failed before",
                                      "no CLAP plugin `clap:nope`", "no CLAP plugin `clap:nope`"}));
  EXPECT_EQ(clap::api::instantiate("clap:").error().message(), "no CLAP plugin `clap:`");

  clap::rescan();
  probe().clear();
  EXPECT_EQ(clap::api::instantiate("clap:test.failinit").error().message(),
            "cannot create CLAP plugin `test.failinit`: plugin init failed");
  EXPECT_EQ(count(probe().calls, "create"), 1u);  // tried again after the rescan
}

TEST(ClapRegistry, PluginInfoInstantiatesOnceAndDropsTheInstance) {
  PluginFolder f;
  const SearchRoots roots(&f.dir.path());
  clap::rescan();
  probe().clear();
  const auto info = clap::plugin_info("clap:test.synth");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_instrument);
  EXPECT_EQ(info->category, dsp::Category::Instrument);
  // The scan asked the bundle in a child process, so the first description loads it here.
  EXPECT_EQ(probe().calls, (std::vector<std::string>{"entry.init", "create", "init", "destroy"}));
  EXPECT_EQ(clap::plugin_info("clap:test.synth"), info);
  EXPECT_EQ(count(probe().calls, "create"), 1u);
}

TEST(ClapParamDescriptions, UnitsAndChoicesOfSteppedParameters) {
  auto bundle = clap::ffi::Bundle::load(kGood);
  const auto inst = clap::ffi::Bundle::instantiate(*bundle, "test.noports");  // no value_to_text
  ASSERT_TRUE(inst);
  constexpr std::uint32_t S = CLAP_PARAM_IS_STEPPED, E = CLAP_PARAM_IS_ENUM;
  struct Case {
    double min, max;
    std::uint32_t flags;
    dsp::Unit unit;
    std::size_t choices;
  };
  const Case cases[] = {
      {0, 1, S, dsp::Unit::Toggle, 0},     {0, 1, S | E, dsp::Unit::Choice, 2},
      {0, 2.5, S, dsp::Unit::Choice, 3},   {0, 200, S, dsp::Unit::None, 0},
      {1, 3, S, dsp::Unit::None, 0},       {0, 1, 0, dsp::Unit::None, 0},
      {0, 128, S, dsp::Unit::Choice, 129}, {0, 0.5, S, dsp::Unit::None, 0},
  };
  for (const auto& c : cases) {
    clap::ffi::RawParam raw{"P", "", c.min, c.max, c.min, 5, c.flags};
    const auto info = clap::registry::param_info(**inst, raw);
    EXPECT_EQ(info.unit, c.unit) << c.max;
    EXPECT_EQ(info.choices.size(), c.choices) << c.max;
    EXPECT_EQ(info.max, static_cast<float>(c.max));
    if (c.choices == 3) {
      EXPECT_EQ(info.choices[2], "2");
    }
  }
  const std::vector<clap::ffi::RawParam> raws{{"A", "", 0, 1, 0, 1, CLAP_PARAM_IS_HIDDEN},
                                              {"B", "", 0, 1, 0, 2, CLAP_PARAM_IS_READONLY},
                                              {"C", "", 0, 1, 0, 3, CLAP_PARAM_IS_BYPASS}};
  const auto list = clap::registry::build_info(**inst, raws);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "3");
}

TEST(ClapRegistry, SortKeyLowersBeyondAscii) {
  EXPECT_EQ(clap::registry::sort_key("ÄBC Ωmega"), "äbc ωmega");
  EXPECT_EQ(clap::registry::sort_key("İ"), "i\u0307");
  EXPECT_LT(clap::registry::sort_key("Alpha"), clap::registry::sort_key("alphabet"));
}

// A damaged copy of a plug-in beside good ones: skipped with the scan warning, never handed to the loader
// (whose mapping of a truncated file would fault the whole process).
TEST(ClapRegistry, DamagedBinariesAreSkippedAndTheScanGoesOn) {
  std::ifstream in(kGood, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(bytes.size(), 20000u);
  TempDir dir;
  link_bundle(kGood, dir / "Good.clap");
  struct Case {
    const char* name;
    std::size_t keep;
    std::string reason;
  };
  const Case cases[] = {
      {"Cut.clap", 20000, "truncated ELF file: segment"},
      {"Header.clap", 40, "truncated ELF file: the header lies beyond its end"},
      {"Empty.clap", 0, "not an ELF file"},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name, std::ios::binary) << bytes.substr(0, c.keep);
  const SearchRoots roots(&dir.path());
  LogCapture log;
  const auto list = clap::rescan();
  EXPECT_EQ(list.size(), 7u);
  for (const auto& d : list) EXPECT_EQ(d.path, dir / "Good.clap");
  const auto warnings = log.with_target("halvorin_clap_host::registry");
  ASSERT_EQ(warnings.size(), std::size(cases));
  for (const auto& c : cases) {
    const std::string prefix = "cannot load CLAP plugin " + (dir / c.name).string() + ": " + c.reason;
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const LogLine& l) {
      return l.message.starts_with(prefix);
    })) << prefix;
  }
}
