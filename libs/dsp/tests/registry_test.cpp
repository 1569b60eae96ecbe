/*
 * Checks the plug-in registry from the outside: a hand-written table of expected descriptions is
 * compared with what the registry lists, and the same ids are then followed through lookup,
 * instantiation, parameter storage, JSON and the text listing. Most tests lean on the 7-band EQ's
 * parameter table, addressed by position, so reordering that table breaks expectations in several
 * of them. The tests share constants but no mutable state, so they can run in any order. A small
 * in-memory sample source at the end serves the checks on what a plug-in does with features it
 * lacks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <halvorin/dsp/convert.hpp>
#include <halvorin/dsp/plugins/eq.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/json/value.hpp>

namespace halvorin::dsp {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// What the registry should say about one plug-in. `params` is the number of parameters, not the
// parameters themselves.
struct Row {
  std::string_view id, name, short_name;
  Category category;
  bool instrument;
  int flag;
  std::size_t params;
};

// The order is part of the expectation: rows are matched to the registry by index, and the listing
// test's fixed positions follow the same order. Instruments come last, at 24 to 26.
const std::vector<Row> ROWS{
    {"eq_1band", "EQ 1-Band", "EQ1", Category::Eq, false, 1, 5},
    {"eq_7band", "EQ 7-Band", "EQ7", Category::Eq, false, 1, 23},
    {"compressor", "Compressor/Limiter", "Comp", Category::Dynamics, false, 1, 11},
    {"expander_gate", "Expander/Gate", "Gate", Category::Dynamics, false, 1, 6},
    {"de_esser", "De-Esser", "DeEss", Category::Dynamics, false, 1, 4},
    {"maximizer", "Maximizer", "Max", Category::Dynamics, false, 1, 3},
    {"channel_strip", "Channel Strip", "Strip", Category::Dynamics, false, 1, 22},
    {"room_reverb", "Room Reverb", "Room", Category::Reverb, false, 1, 8},
    {"plate_reverb", "Plate Reverb", "Plate", Category::Reverb, false, 1, 8},
    {"mod_delay", "Mod Delay", "ModDly", Category::Delay, false, 1, 6},
    {"chorus", "Chorus", "Chorus", Category::Modulation, false, 1, 6},
    {"flanger", "Flanger", "Flanger", Category::Modulation, false, 1, 5},
    {"phaser", "Phaser", "Phaser", Category::Modulation, false, 1, 6},
    {"saturator", "Saturator", "Satur", Category::Harmonic, false, 1, 5},
    {"lofi", "Lo-Fi", "LoFi", Category::Harmonic, false, 1, 4},
    {"rectifier", "Rectifier", "Rectify", Category::Harmonic, false, 1, 3},
    {"pitch_shifter", "Pitch Shifter", "Pitch", Category::PitchShift, false, 1, 3},
    {"time_shift", "Time Shift", "TShift", Category::Other, false, 0, 2},
    {"gain", "Gain", "Gain", Category::Other, false, 1, 1},
    {"trim", "Trim", "Trim", Category::Other, false, 1, 2},
    {"invert", "Invert", "Invert", Category::Other, false, 1, 0},
    {"dc_offset_removal", "DC Offset Removal", "DC Rmv", Category::Other, false, 1, 1},
    {"signal_generator", "Signal Generator", "SigGen", Category::Other, false, 1, 3},
    {"dither", "Dither", "Dither", Category::Dither, false, 1, 2},
    {"subtractive_synth", "Subtractive Synth", "SubSynth", Category::Instrument, true, 0, 19},
    {"drum_synth", "Drum Synth", "Drums", Category::Instrument, true, 0, 11},
    {"sampler", "Sampler", "Sampler", Category::Instrument, true, 0, 19},
};

TEST(Registry, RowsInOrderWithValidDescriptions) {
  const auto all = plugins::plugins();
  // Stops the test on a size mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(all.size(), ROWS.size());
  for (std::size_t i = 0; i < ROWS.size(); ++i) {
    const PluginInfo& info = *all[i];
    const Row& row = ROWS[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(info.id, row.id);
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.short_name, row.short_name);
    // "SubSynth" is exactly at this limit.
    EXPECT_LE(info.short_name.size(), 8u);
    EXPECT_EQ(info.category, row.category);
    EXPECT_EQ(info.is_instrument, row.instrument);
    EXPECT_EQ(info.flag, row.flag);
    EXPECT_EQ(info.params.size(), row.params);
    // Compares addresses, so lookup has to hand back the same object the list points to, not an
    // equal copy.
    EXPECT_EQ(plugins::plugin_info(row.id), &info);

    std::set<std::string_view> ids;
    for (const ParamInfo& p : info.params) {
      SCOPED_TRACE(p.id);
      // `insert` reports false in `second` when the id is already in the set, which is how a
      // repeat within one plug-in shows up.
      EXPECT_TRUE(ids.insert(p.id).second) << "duplicate id";
      EXPECT_FALSE(std::isnan(p.min) || std::isnan(p.max));
      EXPECT_LE(p.min, p.default_value);
      EXPECT_LE(p.default_value, p.max);
      if (p.unit == Unit::Toggle) {
        EXPECT_TRUE(p.min == 0 && p.max == 1);
      }
      if (p.unit == Unit::Choice) {
        EXPECT_EQ(p.min, 0.0f);
        // A choice is stored as an index from 0, so the maximum is one less than the number of
        // names: four slopes give a maximum of 3.
        EXPECT_EQ(p.max + 1, static_cast<float>(p.choices.size()));
      } else {
        EXPECT_TRUE(p.choices.empty());
      }
      // Clamping rounds stepped values, so a fractional default could not survive being set again.
      if (is_whole_number(p.unit)) {
        EXPECT_EQ(p.default_value, std::round(p.default_value));
      }
    }
  }
}

TEST(Registry, LookupIsExact) {
  // Differences in case, surrounding spaces, the empty id and ids with a format prefix must all
  // miss; nothing is trimmed or folded to make a match.
  for (std::string_view id :
       {"EQ_1BAND", " eq_1band", "eq_1band ", "", "clap:eq_1band", "vst3:0123456789ABCDEF"}) {
    EXPECT_EQ(plugins::plugin_info(id), nullptr) << id;
    EXPECT_EQ(plugins::instantiate(id), nullptr) << id;
    EXPECT_EQ(plugins::create(id), nullptr) << id;
  }
  EXPECT_EQ(plugins::EQ7_INFO.param("hpf_slope"), &plugins::EQ7_PARAMS[3]);
  EXPECT_EQ(plugins::EQ7_INFO.param("HPF_SLOPE"), nullptr);
}

TEST(Registry, InstancesCarryTheirDescriptionAndDefaults) {
  std::size_t built = 0;
  for (const PluginInfo* info : plugins::plugins()) {
    auto p = plugins::instantiate(info->id);
    if (!p) continue;  // described, processing not built in
    ++built;
    EXPECT_EQ(&p->info(), info);
    for (const ParamInfo& param : info->params)
      EXPECT_EQ(p->param(param.id), param.default_value) << param.id;
    EXPECT_EQ(p->param("nope"), std::nullopt);
    EXPECT_FALSE(p->set_param("nope", 1.0f));
  }
  // Without this the loop would also pass if every plug-in had been skipped.
  EXPECT_GE(built, 2u);
  EXPECT_NE(plugins::instantiate("eq_1band"), nullptr);
  EXPECT_NE(plugins::instantiate("eq_7band"), nullptr);
}

// Continuous values are only limited to their range, while choices and toggles are also rounded to
// the nearest step with halves going up: 2.5 becomes 3, where rounding halves to even would give
// 2. NaN, which fails every ordering comparison, must still come out as a number in range.
TEST(ParamInfo, ClampRules) {
  const ParamInfo& slope = plugins::EQ7_PARAMS[3];   // Choice 0..3
  const ParamInfo& hpf_on = plugins::EQ7_PARAMS[1];  // Toggle
  const ParamInfo& freq = plugins::EQ7_PARAMS[2];    // Hz 10..2000
  struct Case {
    const ParamInfo* p;
    float in, out;
  };
  for (auto c :
       {Case{&freq, NaN, 80}, Case{&freq, 1, 10}, Case{&freq, 5000, 2000}, Case{&freq, 123.456f, 123.456f},
        Case{&slope, 2.5f, 3}, Case{&slope, 7, 3}, Case{&slope, 1.49f, 1}, Case{&slope, -3, 0},
        Case{&slope, NaN, 1}, Case{&hpf_on, 0.49f, 0}, Case{&hpf_on, 0.5f, 1}, Case{&hpf_on, NaN, 0}})
    EXPECT_EQ(c.p->clamp(c.in), c.out) << c.p->id << " " << c.in;
}

TEST(Params, SetStoresClampedValuesAndRefusesUnknownIds) {
  Params params(plugins::EQ7_PARAMS);
  // A copy, so that the comparison below is against the values as they were before the refused
  // calls.
  const std::vector<float> before(params.values().begin(), params.values().end());
  EXPECT_EQ(params.set("Hpf_slope", 2), std::nullopt);
  EXPECT_EQ(params.set("", 2), std::nullopt);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), params.values().begin()));
  // The two 3s are unrelated: `set` returns the parameter's position in the table, and the stored
  // value is 2.5 rounded up.
  EXPECT_EQ(params.set("hpf_slope", 2.5f), 3u);
  EXPECT_EQ(params.get("hpf_slope"), 3.0f);
  // Position 22 is the last of the 23 parameters; 99 is stored as the maximum, 24.
  EXPECT_EQ(params.set("output_gain", 99), 22u);
  EXPECT_EQ(params.get("output_gain"), 24.0f);
  EXPECT_EQ(params.get("missing"), std::nullopt);
}

TEST(Descriptions, JsonForms) {
  // 0.707 is written as the exact widening of the 32-bit value.
  EXPECT_EQ(
      json::dump(json::to_value(plugins::EQ7_PARAMS[6])),
      R"({"choices":[],"default":0.7070000171661377,"id":"low_shelf_q","max":2.0,"min":0.30000001192092896,)"
      R"("name":"LF Q","taper":"Log","unit":"None"})");
  EXPECT_EQ(json::dump(json::to_value(plugins::EQ7_PARAMS[3])["choices"]),
            R"(["6 dB/oct","12 dB/oct","18 dB/oct","24 dB/oct"])");
  const json::Value v = plugin_json(plugins::EQ1_INFO);
  EXPECT_EQ(v["id"], "eq_1band");
  EXPECT_EQ(v["name"], "EQ 1-Band");
  EXPECT_EQ(v["category"], "Eq");
  EXPECT_EQ(v["instrument"], false);
  EXPECT_EQ(v["params"].size(), 5u);
  EXPECT_EQ(v["params"][0]["unit"], "Choice");
  // The five keys are the ones read above, so adding a field to the JSON form fails here.
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(plugin_json(*plugins::plugin_info("sampler"))["instrument"], true);
}

// Columns are fixed: the name starts 21 characters in and the category 44, whatever the length of
// the id.
TEST(Listing, OneLinePerPluginInRegistryOrder) {
  const auto lines = plugin_listing();
  // Must stop the test on a mismatch, because positions up to 26 are read below.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "eq_1band             EQ 1-Band              Eq");
  EXPECT_EQ(lines[2], "compressor           Compressor/Limiter     Dynamics");
  EXPECT_EQ(lines[21], "dc_offset_removal    DC Offset Removal      Other");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool instrument = lines[i].ends_with("Instrument (instrument)");
    EXPECT_EQ(instrument, i >= 24) << lines[i];
  }
  EXPECT_EQ(lines[26], "sampler              Sampler                Instrument (instrument)");
}

// Sample source held in memory whose channels may differ in length. It does not define `frames`,
// so the base class has to work that out from the channels.
class CountedSource final : public SampleSource {
 public:
  explicit CountedSource(std::vector<std::vector<float>> ch) : ch_(std::move(ch)) {}
  float sample_rate() const override { return 48000; }
  std::size_t num_channels() const override { return ch_.size(); }
  // The span points into `ch_`, so it is valid only while this source lives.
  std::optional<std::span<const float>> channel(std::size_t i) const override {
    if (i >= ch_.size()) return std::nullopt;
    return std::span<const float>(ch_[i]);
  }

 private:
  std::vector<std::vector<float>> ch_;
};

TEST(PluginContract, DefaultsOfBuiltInPlugins) {
  auto p = plugins::instantiate("eq_7band");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->open_editor(), std::unexpected(std::string("no editor")));
  EXPECT_EQ(p->editor(), nullptr);
  EXPECT_EQ(p->save_state(), std::nullopt);
  EXPECT_FALSE(p->load_state(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(p->latency(), 0u);
  EXPECT_EQ(p->tail_samples(), 0u);
  EXPECT_EQ(p->gain_reduction_db(), 0.0f);
  auto source = std::make_shared<const CountedSource>(
      std::vector<std::vector<float>>{std::vector<float>(100), std::vector<float>(80)});
  EXPECT_FALSE(p->set_sample(source));
  // The plug-in is still alive here, so a reference kept after refusing the sample would make the
  // count 2.
  EXPECT_EQ(source.use_count(), 1);  // released
  // The shortest channel decides: 100 and 80 samples give 80 frames.
  EXPECT_EQ(source->frames(), 80u);
  // With no channels there is no shortest one, and the answer must be 0.
  EXPECT_EQ(CountedSource({}).frames(), 0u);
}

}  // namespace
}  // namespace halvorin::dsp
