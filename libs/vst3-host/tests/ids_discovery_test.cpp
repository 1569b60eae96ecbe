// Plug-in ids, errors, descriptors and discovery of bundles.

#include <gtest/gtest.h>

#include <fstream>

#include <halvorin/vst3_host/discovery.hpp>
#include <halvorin/vst3_host/ids.hpp>

#include "test_support.hpp"

namespace halvorin::vst3_host {
namespace {

namespace fs = std::filesystem;
using discovery::TargetOs;

// Checks how class ids are parsed and printed, how errors and descriptors become text and JSON,
// and how bundles and their binaries are found on disk. Discovery goes in stages: search roots are
// worked out, folders are walked to collect bundles, and a binary is picked inside one bundle.
// Calls that take a target system let the rules for Windows, macOS and Linux run on one machine,
// while default_search_paths() and bundle_binary() take none and are held to Linux results.
TEST(Vst3Ids, ParseIdAcceptsExactly32HexDigitsAfterTheLowerCasePrefix) {
  const std::string digits = "000102030405060708090A0B0C0D0E0F";
  const auto cid = parse_id("vst3:" + digits);
  ASSERT_TRUE(cid);
  EXPECT_EQ(hex(*cid), digits);
  EXPECT_TRUE(parse_id("vst3:000102030405060708090a0b0c0d0e0f"));  // lower case parses

  // In order: one digit short, one too many, an upper-case prefix, a non-hex G, 30 digits plus a
  // two-byte character that brings the byte count to 32, no digits, and empty text.
  for (const std::string& bad :
       {"vst3:" + digits.substr(1), "vst3:" + digits + "0", "VST3:" + digits,
        "vst3:" + digits.substr(0, 31) + "G", "vst3:" + digits.substr(0, 30) + "\xc3\xa9",
        std::string("vst3:"), std::string("")}) {
    EXPECT_FALSE(parse_id(bad)) << bad;
  }
}

// Each byte prints as two digits, so 0x01 becomes 01 and 16 bytes give 32 characters whatever
// their values.
TEST(Vst3Ids, HexKeepsLeadingZerosAndUpperCase) {
  ClassId cid{};
  cid[0] = 0x01;
  cid[1] = 0xAB;
  cid[2] = 0x00;
  EXPECT_EQ(hex(cid).substr(0, 6), "01AB00");
  EXPECT_EQ(hex(cid).size(), 32u);
}

TEST(Vst3Ids, ErrorTexts) {
  EXPECT_EQ(Vst3Error::load("/p/X.vst3", "no loadable binary").text(),
            "cannot load VST3 plugin /p/X.vst3: no loadable binary");
  EXPECT_EQ(Vst3Error::not_found("vst3:AB").text(), "no VST3 plugin `vst3:AB`");
  EXPECT_EQ(Vst3Error::create("vst3:AB", "failed before").text(),
            "cannot create VST3 plugin `vst3:AB`: failed before");
  EXPECT_EQ(Vst3Error::process("not active").text(), "VST3 processing: not active");
  EXPECT_EQ(Vst3Error::unsupported().text(), "VST3 plugins are not supported on this platform");
  EXPECT_EQ(fmt::format("{}", Vst3Error::process("x")), "VST3 processing: x");
}

TEST(Vst3Ids, DescriptorJsonHasEveryFieldAndRefusesNonUtf8Paths) {
  Vst3Descriptor d;
  d.class_id = std::string(32, 'A');
  d.id = "vst3:" + d.class_id;
  d.name = "Gain";
  d.sub_categories = {"Fx", "Delay"};
  d.category = dsp::Category::Delay;
  d.path = "/plugins/Gain.vst3";
  // Keys come out in alphabetical order and empty fields are written too, so the text can be
  // compared as a whole.
  const auto v = d.serialize();
  ASSERT_TRUE(v);
  EXPECT_EQ(
      json::dump(*v),
      R"({"category":"Delay","class_id":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","id":"vst3:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
      R"("is_instrument":false,"name":"Gain","path":"/plugins/Gain.vst3","sdk_version":"","sub_categories":["Fx","Delay"],)"
      R"("vendor":"","version":""})");
  // The byte 0xFF never occurs in UTF-8, which JSON text needs, so such a path makes the call for
  // the list fail instead of being altered.
  d.path = "/plugins/\xff.vst3";
  const auto bad = serialize(std::vector<Vst3Descriptor>{d});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(Vst3Discovery, SubCategoriesAndCategories) {
  struct Case {
    std::string text;
    dsp::Category category;
  };
  // Instrument counts when it comes first but not after Fx, which gives Other. A Reverb piece
  // decides nothing beside EQ or Dynamics, whether it stands after or before them.
  const Case cases[] = {
      {"Fx|Delay", dsp::Category::Delay},
      {" Instrument | Synth ", dsp::Category::Instrument},
      {"Fx|Instrument", dsp::Category::Other},
      {"Fx|Pitch Shift", dsp::Category::PitchShift},
      {"", dsp::Category::Other},
      {"Fx|EQ|Reverb", dsp::Category::Eq},
      {"Fx|Reverb|Dynamics", dsp::Category::Dynamics},
      {"Fx|modulation", dsp::Category::Modulation},
      {"Fx|Distortion", dsp::Category::Harmonic},
      {"Fx|Filter", dsp::Category::Eq},
  };
  for (const auto& c : cases) {
    const auto pieces = discovery::split_sub_categories(c.text);
    EXPECT_EQ(discovery::category_from_sub_categories(pieces), c.category) << c.text;
  }
  EXPECT_EQ(discovery::split_sub_categories(" Instrument | Synth "),
            (std::vector<std::string>{"Instrument", "Synth"}));
  EXPECT_EQ(discovery::split_sub_categories("a||b| |"), (std::vector<std::string>{"a", "b"}));
  std::string forty;
  // Forty pieces, p0 to p39, meet a limit of 32; the first ones are kept, so the last is p31.
  for (int i = 0; i < 40; ++i) {
    forty += 'p';
    forty += std::to_string(i);
    forty += '|';
  }
  const auto kept = discovery::split_sub_categories(forty);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.back(), "p31");
}

TEST(Vst3Discovery, SearchRootsPerSystemAndPathLists) {
  EXPECT_EQ(
      discovery::os_search_paths(TargetOs::Windows, fs::path("/h"), fs::path("C:/PF"), fs::path("C:/L")),
      (std::vector<fs::path>{"C:/PF/VST3", "C:/L/Programs/Common/VST3"}));
  // A root whose base folder is unknown is left out, not built from an empty path.
  EXPECT_TRUE(
      discovery::os_search_paths(TargetOs::Windows, std::nullopt, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(discovery::os_search_paths(TargetOs::Linux, fs::path("/home/u"), std::nullopt, std::nullopt),
            (std::vector<fs::path>{"/home/u/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"}));
  EXPECT_EQ(discovery::os_search_paths(TargetOs::MacOs, std::nullopt, std::nullopt, std::nullopt),
            (std::vector<fs::path>{"/Library/Audio/Plug-Ins/VST3"}));
  EXPECT_EQ(discovery::split_path_list(TargetOs::Windows, "a;;b"), (std::vector<fs::path>{"a", "b"}));
  // Quotes protect the separator, so x;y stays one path and loses its quotes.
  EXPECT_EQ(discovery::split_path_list(TargetOs::Windows, "\"x;y\";z"), (std::vector<fs::path>{"x;y", "z"}));
  EXPECT_EQ(discovery::split_path_list(TargetOs::Linux, "a::b:"), (std::vector<fs::path>{"a", "b"}));

  // Both variables must be set before default_search_paths() is called. The five roots are the
  // three Linux ones, starting under HOME, followed by the two from VST3_PATH.
  test::ScopedEnv home("HOME", "/nowhere");
  test::ScopedEnv path("VST3_PATH", "/x:/y");
  const auto roots = discovery::default_search_paths();
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_EQ(roots.front(), fs::path("/nowhere/.vst3"));
  EXPECT_EQ(roots.back(), fs::path("/y"));
}

TEST(Vst3Discovery, FindBundlesWalksFoldersButNeverEntersABundle) {
  test::TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  test::touch(a / "Plug-ins" / "Zeta.VST3");
  test::touch(a / "Synth.vst3" / "Inner.vst3");  // inside a bundle: never listed
  fs::create_directories(a / "Synth.vst3" / "Contents");
  test::touch(b / "Alpha.vst3");
  test::touch(b / "readme.txt");
  test::touch(b / ".vst3");  // no extension: the dot starts the name
  // With the root at depth 0, d7 is at depth 8 and its files still count; d8 would be depth 9 and
  // is not read.
  fs::path deep = b;
  for (int i = 0; i < 8; ++i) deep /= fmt::format("d{}", i);
  test::touch(deep / "Nine.vst3");        // nine levels below the root: found
  test::touch(deep / "d8" / "Ten.vst3");  // ten levels: not found
  const fs::path root_bundle = tmp.path() / "Root.Vst3";
  test::touch(root_bundle);

  // Folder a is listed twice, one root is itself a bundle and one does not exist: a bundle must
  // still appear just once, and the missing path is skipped despite its extension.
  const std::vector<fs::path> roots = {b, a, root_bundle, tmp.path() / "Missing.vst3", a};
  const auto found = discovery::find_bundles(roots);
  const std::vector<fs::path> expected = {root_bundle, a / "Plug-ins" / "Zeta.VST3", a / "Synth.vst3",
                                          deep / "Nine.vst3", b / "Alpha.vst3"};
  // The result is ordered by path, not by root: Alpha.vst3 comes before d0, since A sorts ahead of
  // d.
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);
}

TEST(Vst3Discovery, EntryBudgetStopsEveryListingAndDepthIsBounded) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "many";
  for (int i = 0; i < 10; ++i) test::touch(dir / fmt::format("f{}", i));
  test::touch(tmp.path() / "later" / "Late.vst3");

  std::vector<fs::path> out;
  // The budget is passed by reference and shared between walks: ten files against four leave 0,
  // and the next walk has nothing to spend.
  std::size_t budget = 4;
  discovery::walk(dir, 0, out, budget);
  EXPECT_EQ(budget, 0u);
  discovery::walk(tmp.path() / "later", 0, out, budget);  // spent: a later root yields nothing
  EXPECT_TRUE(out.empty());

  budget = 10;
  // A walk that starts one level too deep finds nothing and costs nothing, which is why the budget
  // ends at 9 after the walk that follows.
  discovery::walk(tmp.path() / "later", discovery::kMaxDepth + 1, out, budget);
  EXPECT_TRUE(out.empty());
  discovery::walk(tmp.path() / "later", discovery::kMaxDepth, out, budget);
  EXPECT_EQ(out, (std::vector<fs::path>{tmp.path() / "later" / "Late.vst3"}));
  EXPECT_EQ(budget, 9u);  // every entry costs one, bundle or not
}

TEST(Vst3Discovery, BundleBinaryByConvention) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "Gain.vst3";
  test::touch(file);
  EXPECT_EQ(discovery::bundle_binary_for(TargetOs::Windows, file), file);

  const fs::path win = tmp.path() / "My.Plug.vst3";
  // No file carries the bundle's own name yet, so another .vst3 file is taken, its extension
  // matched without regard to case; a.dll is passed over. Once My.Plug.vst3 exists, it wins.
  test::touch(win / "Contents" / "x86_64-win" / "other.VST3");
  test::touch(win / "Contents" / "x86_64-win" / "a.dll");
  EXPECT_EQ(discovery::bundle_binary_for(TargetOs::Windows, win),
            win / "Contents" / "x86_64-win" / "other.VST3");
  test::touch(win / "Contents" / "x86_64-win" / "My.Plug.vst3");
  EXPECT_EQ(discovery::bundle_binary_for(TargetOs::Windows, win),
            win / "Contents" / "x86_64-win" / "My.Plug.vst3");

  const fs::path lin = tmp.path() / "Lin.vst3";
  // Without a Lin.so the choice falls on the first name in order, b.so, even though z.so was
  // created earlier.
  test::touch(lin / "Contents" / "x86_64-linux" / "z.so");
  test::touch(lin / "Contents" / "x86_64-linux" / "b.so");
  EXPECT_EQ(discovery::bundle_binary_for(TargetOs::Linux, lin), lin / "Contents" / "x86_64-linux" / "b.so");
  EXPECT_EQ(discovery::bundle_binary(lin), lin / "Contents" / "x86_64-linux" / "b.so");

  const fs::path mac = tmp.path() / "Mac.vst3";
  // On macOS the binary has the bundle's name without the extension.
  test::touch(mac / "Contents" / "MacOS" / "Mac");
  EXPECT_EQ(discovery::bundle_binary_for(TargetOs::MacOs, mac), mac / "Contents" / "MacOS" / "Mac");

  // Neither a bundle without a binary nor a path that does not exist yields a result.
  fs::create_directories(tmp.path() / "Empty.vst3" / "Contents");
  EXPECT_FALSE(discovery::bundle_binary_for(TargetOs::Linux, tmp.path() / "Empty.vst3"));
  EXPECT_FALSE(discovery::bundle_binary_for(TargetOs::Linux, tmp.path() / "Absent.vst3"));
}

}  // namespace
}  // namespace halvorin::vst3_host
