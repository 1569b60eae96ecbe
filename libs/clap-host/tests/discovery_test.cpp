/*
 * Checks how plug-in bundles are found on disk: which folders are searched, how they are walked,
 * which binary inside a bundle is chosen and how feature words become a category. The file tests
 * build small trees in a TempDir, and the environment is changed only through EnvVar, which
 * restores it when its scope ends. The expected paths are those of Linux.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <halvorin/clap_host/discovery.hpp>

#include "test_util.hpp"

using namespace halvorin;
namespace discovery = clap_host::discovery;
using clap_host::test::TempDir;
using clap_host::test::touch;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope.
class EnvVar {
 public:
  // A null value removes the variable. Only the pointer to the name is kept, so the name must
  // outlive the object, as a literal does.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was not set before is removed again, not left empty.
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(ClapDiscovery, SearchRootsFromTheEnvironment) {
  // The two Windows variables are set to show that they add nothing here. Without HOME there is no
  // entry for the user's folder.
  EnvVar a("HOME", nullptr), b("COMMONPROGRAMFILES", "/pf"), c("LOCALAPPDATA", "/la"),
      d("CLAP_PATH", nullptr);
  EXPECT_EQ(discovery::default_search_paths(), std::vector<fs::path>{"/usr/lib/clap"});
  {
    // Empty parts of CLAP_PATH are skipped: `/a::/b:` gives just /a and /b, after the standard
    // folders.
    EnvVar e("HOME", "/home/u"), f("CLAP_PATH", "/a::/b:");
    EXPECT_EQ(discovery::default_search_paths(),
              (std::vector<fs::path>{"/home/u/.clap", "/usr/lib/clap", "/a", "/b"}));
  }
  EXPECT_EQ(discovery::os_search_paths(fs::path("/home/u"), fs::path("/pf"), fs::path("/la")),
            (std::vector<fs::path>{"/home/u/.clap", "/usr/lib/clap"}));
}

TEST(ClapDiscovery, FindBundlesSortsDeduplicatesAndDoesNotEnterBundles) {
  TempDir t;
  touch(t / "z/Last.clap");
  touch(t / "a/First.CLAP");
  touch(t / "a/Synth.clap/Contents/x86_64-linux/Inner.clap");  // a folder bundle is not searched inside
  touch(t / "a/Plug-ins/Deep.clap");
  touch(t / "a/not-a-bundle.so");
  touch(t / "a/.clap");  // a dot at the start is no extension
  // Folder `a` is given twice and Deep.clap is both a root and inside `a`, yet each bundle must
  // come out once. The missing root is ignored.
  const std::vector<fs::path> roots{t / "z", t / "a", t / "a", t / "a/Plug-ins/Deep.clap",
                                    t / "Missing.clap"};
  const auto found = discovery::find_bundles(roots);
  EXPECT_EQ(found, (std::vector<fs::path>{t / "a/First.CLAP", t / "a/Plug-ins/Deep.clap", t / "a/Synth.clap",
                                          t / "z/Last.clap"}));
}

TEST(ClapDiscovery, DepthLimitIsNineFoldersBelowARoot) {
  TempDir t;
  fs::path nine = t.path();
  // Eight nested folders make Nine.clap the ninth level below the root, the last one reached;
  // Ten.clap lies one deeper.
  for (int i = 0; i < 8; ++i) nine /= "d";
  touch(nine / "Nine.clap");
  touch(nine / "d" / "Ten.clap");
  const std::vector<fs::path> roots{t.path()};
  EXPECT_EQ(discovery::find_bundles(roots), std::vector<fs::path>{nine / "Nine.clap"});
}

TEST(ClapDiscovery, BudgetStopsWalkingButBundleRootsStillCount) {
  TempDir t;
  touch(t / "a/One.clap");
  std::vector<fs::path> out;
  // The budget is passed by reference and counts down with the entries visited; at zero nothing is
  // looked at.
  std::size_t budget = 0;
  discovery::walk(t.path(), 0, out, budget);
  EXPECT_TRUE(out.empty());
  budget = 5;
  discovery::walk(t.path(), 0, out, budget);
  EXPECT_EQ(out, std::vector<fs::path>{t / "a/One.clap"});
  // Two were used, one for the folder `a` and one for One.clap: 5 - 2 = 3.
  EXPECT_EQ(budget, 3u);
}

TEST(ClapDiscovery, BundleExecutable) {
  TempDir t;
  touch(t / "File.clap");
  EXPECT_EQ(discovery::bundle_executable(t / "File.clap"), t / "File.clap");
  // `z` is created before `b`, so picking `b` shows that the choice goes by name and not by
  // creation order.
  touch(t / "A.clap/Contents/x86_64-linux/z");
  touch(t / "A.clap/Contents/x86_64-linux/b");
  EXPECT_EQ(discovery::bundle_executable(t / "A.clap"), t / "A.clap/Contents/x86_64-linux/b");
  touch(t / "A.clap/Contents/x86_64-linux/A.so");
  EXPECT_EQ(discovery::bundle_executable(t / "A.clap"), t / "A.clap/Contents/x86_64-linux/A.so");
  fs::create_directories(t / "Empty.clap");
  EXPECT_EQ(discovery::bundle_executable(t / "Empty.clap"), std::nullopt);
  EXPECT_EQ(discovery::bundle_executable(t / "Missing.clap"), std::nullopt);
}

TEST(ClapDiscovery, CategoryFromFeatures) {
  using dsp::Category;
  struct Case {
    std::vector<std::string> features;
    Category want;
  };
  // Case is ignored, and the order of the words does not decide: the first row lists reverb before
  // equalizer and is still Eq. An instrument word wins over an effect word.
  const Case cases[] = {
      {{"Audio-Effect", "Reverb", "EQUALIZER"}, Category::Eq},
      {{"synthesizer", "reverb"}, Category::Instrument},
      {{"stereo"}, Category::Other},
      {{}, Category::Other},
      {{"Limiter"}, Category::Dynamics},
      {{"delay", "chorus"}, Category::Delay},
      {{"tremolo"}, Category::Modulation},
      {{"distortion"}, Category::Harmonic},
      {{"pitch-correction"}, Category::PitchShift},
      {{"drum-machine"}, Category::Instrument},
  };
  for (const auto& c : cases)
    EXPECT_EQ(discovery::category_from_features(c.features), c.want) << c.features.size();
}
