/*
 * Tests of the plug-in bundle helpers: how an extension is read from a name, how a list of search
 * paths is split, and what a walk over a real temporary directory finds.
 */
#include <halvorin/platform/bundles.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace bundles = halvorin::platform::bundles;
namespace fs = std::filesystem;

TEST(Bundles, ExtensionRules) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> ext;
  };
  // The case of the extension is kept. A leading dot starts none, a trailing dot gives an empty
  // one, and a byte outside ASCII gives none.
  const Case cases[] = {{"A.vst3", "vst3"},      {"a.b.CLAP", "CLAP"}, {".clap", std::nullopt},
                        {"..", std::nullopt},    {"name.", ""},        {"noext", std::nullopt},
                        {"x.\xff", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(bundles::extension_of(c.name), c.ext) << c.name;
  EXPECT_TRUE(bundles::has_extension("/p/q.r/Synth.Vst3", "vst3"));
  // Only the last component counts, not a directory above it.
  EXPECT_FALSE(bundles::has_extension("/p/q.vst3/Synth", "vst3"));
}

TEST(Bundles, PathListsByEitherRule) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(bundles::split_path_list("/a::/b:", false), (V{"/a", "/b"}));
  // With true the separator is ';', and quotes protect one inside a path; empty entries are
  // dropped under both rules.
  EXPECT_EQ(bundles::split_path_list("C:\\a;\"D:\\b;c\";;", true), (V{"C:\\a", "D:\\b;c"}));
  EXPECT_EQ(bundles::split_path_list("", false), V{});
}

TEST(Bundles, TheWalkFindsOnlyTheNamedExtensionAndTheFirstBinary) {
  const fs::path dir = *halvorin::platform::make_temp_dir("halvorin-bundles-");
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  touch(dir / "x/One.vst3/Contents/x86_64-linux/b.so");
  touch(dir / "x/One.vst3/Contents/x86_64-linux/a.txt");
  touch(dir / "x/Two.clap");
  const std::vector<fs::path> roots{dir};
  EXPECT_EQ(bundles::find_bundles(roots, "vst3"), std::vector<fs::path>{dir / "x/One.vst3"});
  EXPECT_EQ(bundles::find_bundles(roots, "clap"), std::vector<fs::path>{dir / "x/Two.clap"});
  const fs::path bin = dir / "x/One.vst3/Contents/x86_64-linux";
  // "a.txt" comes first although b.so was created before it: the order is by name, not by
  // creation.
  EXPECT_EQ(bundles::first_file(bin, std::nullopt), bin / "a.txt");
  // The wanted extension matches whatever its case.
  EXPECT_EQ(bundles::first_file(bin, "SO"), bin / "b.so");
  EXPECT_EQ(bundles::first_file(bin, "dll"), std::nullopt);
  fs::remove_all(dir);
}
