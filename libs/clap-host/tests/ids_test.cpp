/*
 * Fixes the texts and formats that others see: the `clap:` form of an id, the error messages and
 * the JSON of a descriptor. These are compared word for word, so a change in wording or field
 * order shows up here.
 */
#include <gtest/gtest.h>

#include <halvorin/clap_host/ids.hpp>
#include <halvorin/json/value.hpp>

using namespace halvorin;
using clap_host::ClapError;
using clap_host::parse_id;

TEST(ClapIds, ParseIdTakesTheRestAfterTheLowerCasePrefix) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Only the first colon separates, blanks are kept, and an empty rest or a NUL makes the id
  // invalid. The `s` suffix keeps the NUL in the string.
  const Case cases[] = {
      {"clap:com.example.synth", "com.example.synth"},
      {"clap: my synth ", " my synth "},
      {"clap:a:B c", "a:B c"},
      {"clap:", std::nullopt},
      {"CLAP:synth", std::nullopt},
      {"clap:ab\0c"s, std::nullopt},
      {"vst3:synth", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_id(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.text;
  }
  // A named string, because the result points into it and would dangle with a temporary. The 5 is
  // the length of `clap:`.
  const std::string id = "clap:x";
  EXPECT_EQ(parse_id(id)->data(), id.data() + 5);  // a view into the argument
}

TEST(ClapIds, ErrorTexts) {
  EXPECT_EQ(ClapError::load("/p/A.clap", "no loadable binary").message(),
            "cannot load CLAP plugin /p/A.clap: no loadable binary");
  EXPECT_EQ(ClapError::not_found("clap:foo").message(), "no CLAP plugin `clap:foo`");
  EXPECT_EQ(ClapError::create("foo", "failed before").message(),
            "cannot create CLAP plugin `foo`: failed before");
  EXPECT_EQ(ClapError::process("not active").message(), "CLAP processing: not active");
  EXPECT_EQ(ClapError{ClapError::Unsupported{}}.message(), "CLAP plugins are not supported on this platform");
}

TEST(ClapIds, DescriptorJsonHasEveryFieldAndRefusesNonUnicodePaths) {
  clap_host::ClapDescriptor d;
  d.id = "clap:x.y";
  d.plugin_id = "x.y";
  d.name = "Synth";
  d.features = {"audio-effect", "Instrument"};
  // The feature is written `Instrument` and stands next to an effect word; it must still count, as
  // the JSON below shows.
  d.is_instrument = clap_host::is_instrument_features(d.features);
  d.category = dsp::Category::Instrument;
  d.path = "/plug/S.clap";
  const auto v = d.serialize();
  ASSERT_TRUE(v);
  // Keys come out in alphabetical order, and fields that were not set appear as empty strings
  // instead of being left out.
  EXPECT_EQ(
      json::dump(*v),
      R"({"category":"Instrument","description":"","features":["audio-effect","Instrument"],"id":"clap:x.y",)"
      R"("is_instrument":true,"name":"Synth","path":"/plug/S.clap","plugin_id":"x.y","vendor":"","version":""})");
  const auto list = clap_host::serialize({d, d});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  // On Linux a path may hold any bytes but JSON text must be Unicode, so this one is refused
  // rather than altered.
  d.path = std::string("/plug/\xff.clap");
  EXPECT_EQ(d.serialize().error(), "path contains invalid UTF-8 characters");
  // One descriptor that cannot be written makes the whole list fail; it is not skipped.
  EXPECT_FALSE(clap_host::serialize({d}));
}
