#include <halvorin/time/timecode.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace halvorin::time {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Timecode tc(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f, bool negative = false) {
  return Timecode{h, m, s, f, negative};
}

TEST(FrameRate, TableOfRates) {
  struct Case {
    FrameRate rate;
    std::uint32_t num;
    std::uint16_t den;
    std::int64_t nominal;
    std::int64_t drop;
    std::int64_t samples_per_frame_rounded;  // at 48 kHz, through one frame of timecode
  };
  const Case cases[] = {
      {FrameRate::Fps23_976, 24000, 1001, 24, 0, 2002},
      {FrameRate::Fps24, 24, 1, 24, 0, 2000},
      {FrameRate::Fps25, 25, 1, 25, 0, 1920},
      {FrameRate::Fps29_97, 30000, 1001, 30, 0, 1602},
      {FrameRate::Fps29_97Drop, 30000, 1001, 30, 2, 1602},
      {FrameRate::Fps30, 30, 1, 30, 0, 1600},
      {FrameRate::Fps47_952, 48000, 1001, 48, 0, 1001},
      {FrameRate::Fps48, 48, 1, 48, 0, 1000},
      {FrameRate::Fps50, 50, 1, 50, 0, 960},
      {FrameRate::Fps59_94, 60000, 1001, 60, 0, 801},
      {FrameRate::Fps59_94Drop, 60000, 1001, 60, 4, 801},
      {FrameRate::Fps60, 60, 1, 60, 0, 800},
      {FrameRate::Fps100, 100, 1, 100, 0, 480},
      {FrameRate::Fps119_88, 120000, 1001, 120, 0, 400},
      {FrameRate::Fps120, 120, 1, 120, 0, 400},
  };
  ASSERT_EQ(std::size(cases), kAllFrameRates.size());
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(frame_rate_info(c.rate).label);
    EXPECT_EQ(kAllFrameRates[k], c.rate);
    EXPECT_EQ(frame_rate_info(c.rate).num, c.num);
    EXPECT_EQ(frame_rate_info(c.rate).den, c.den);
    EXPECT_EQ(nominal_fps(c.rate), c.nominal);
    EXPECT_EQ(dropped_labels(c.rate), c.drop);
    EXPECT_EQ(tc(0, 0, 0, 1).to_samples(c.rate, 48000), c.samples_per_frame_rounded);
    // One hour of labels and back, at every rate. At the drop rates the hour is 172799827.2 samples, rounded
    // to a sample before the frame starts.
    const Timecode hour = tc(1, 0, 0, 0);
    const std::int64_t s = hour.to_samples(c.rate, 48000);
    EXPECT_EQ(Timecode::from_samples(s + (c.drop != 0 ? 1 : 0), c.rate, 48000), hour);
    EXPECT_EQ(Timecode::from_samples(-s, c.rate, 48000), tc(1, 0, 0, 0, true));
  }
  EXPECT_EQ(frame_rate_info(FrameRate::Fps29_97Drop).label, "29.97 Drop");
}

TEST(FrameRate, FramesAt) {
  EXPECT_EQ(frames_at(FrameRate::Fps29_97, 1601, 48000), 0);
  EXPECT_EQ(frames_at(FrameRate::Fps29_97, 1602, 48000), 1);
  EXPECT_EQ(frames_at(FrameRate::Fps24, -1, 48000), -1);
  EXPECT_EQ(frames_at(FrameRate::Fps24, -2000, 48000), -1);
  EXPECT_EQ(frames_at(FrameRate::Fps24, -2001, 48000), -2);
  EXPECT_EQ(frames_at(FrameRate::Fps24, 12345, 0), 0);
  EXPECT_EQ(frames_at(FrameRate::Fps120, kMax, 1), 0);                   // does not fit 64 bits
  EXPECT_EQ(frames_at(FrameRate::Fps24, kMin, 48000), kMin / 2000 - 1);  // floored, not truncated
}

TEST(Timecode, ToSamples) {
  EXPECT_EQ(tc(1, 0, 0, 0).to_samples(FrameRate::Fps24, 48000), 172800000);
  EXPECT_EQ(tc(0, 0, 0, 1, true).to_samples(FrameRate::Fps24, 48000), -2000);
  EXPECT_EQ(tc(1, 0, 0, 0).to_samples(FrameRate::Fps29_97Drop, 48000), 172799827);
  EXPECT_EQ(tc(0, 0, 59, 29).to_samples(FrameRate::Fps29_97Drop, 48000), 2881278);
  // A label skipped by drop-frame counting still converts by the formula.
  EXPECT_EQ(tc(0, 1, 0, 0).to_samples(FrameRate::Fps29_97Drop, 48000),
            tc(0, 0, 59, 28).to_samples(FrameRate::Fps29_97Drop, 48000));
  // Exact halves round up for either sign: 1 frame at 29.97 and 44.1 kHz is 1471.47; 5 frames 7357.35.
  EXPECT_EQ(tc(0, 0, 0, 5).to_samples(FrameRate::Fps29_97, 44100), 7357);
  EXPECT_EQ(tc(0, 0, 0, 5, true).to_samples(FrameRate::Fps29_97, 44100), -7357);
  EXPECT_EQ(tc(0, 0, 0, 1).to_samples(FrameRate::Fps48, 8000), 167);         // 166.67
  EXPECT_EQ(tc(0, 0, 0, 3).to_samples(FrameRate::Fps48, 8000), 500);         // exact
  EXPECT_EQ(tc(0, 0, 0, 1).to_samples(FrameRate::Fps100, 8050), 81);         // 80.5 rounds up
  EXPECT_EQ(tc(0, 0, 0, 1, true).to_samples(FrameRate::Fps100, 8050), -80);  // -80.5 rounds up too
  // Fields far beyond 64-bit sample counts give 0 instead of wrapping.
  EXPECT_EQ(tc(kMax, kMax, kMax, kMax).to_samples(FrameRate::Fps59_94Drop, 768000), 0);
  EXPECT_EQ(tc(kMax, 0, 0, 0, true).to_samples(FrameRate::Fps24, 48000), 0);
}

TEST(Timecode, FromSamplesAndFormat) {
  struct Case {
    FrameRate rate;
    std::int64_t frame;  // converted through the frame's first sample
    const char* text;
  };
  const Case cases[] = {
      {FrameRate::Fps29_97Drop, 1799, "00:00:59;29"},      {FrameRate::Fps29_97Drop, 1800, "00:01:00;02"},
      {FrameRate::Fps29_97Drop, 17981, "00:09:59;29"},     {FrameRate::Fps29_97Drop, 17982, "00:10:00;00"},
      {FrameRate::Fps29_97Drop, 35964, "00:20:00;00"},     {FrameRate::Fps29_97Drop, 107892, "01:00:00;00"},
      {FrameRate::Fps59_94Drop, 3600, "00:01:00;04"},      {FrameRate::Fps29_97, 1800, "00:01:00:00"},
      {FrameRate::Fps25, 25 * 3600 * 100, "100:00:00:00"},
  };
  for (const auto& c : cases) {
    const auto& info = frame_rate_info(c.rate);
    // First sample of the frame: ceil(frame × den × R / num).
    const std::int64_t s = (c.frame * info.den * 48000 + info.num - 1) / info.num;
    EXPECT_EQ(frames_at(c.rate, s, 48000), c.frame);
    EXPECT_EQ(Timecode::from_samples(s, c.rate, 48000).format(c.rate), c.text);
  }
  EXPECT_EQ(Timecode::from_samples(172800000, FrameRate::Fps24, 48000).format(FrameRate::Fps24),
            "01:00:00:00");
  // Before zero: the frame that holds the position, counted back.
  EXPECT_EQ(Timecode::from_samples(-1, FrameRate::Fps24, 48000).format(FrameRate::Fps24), "-00:00:00:01");
  EXPECT_EQ(Timecode::from_samples(-2001, FrameRate::Fps24, 48000).format(FrameRate::Fps24), "-00:00:00:02");
  // Rounding to the nearest sample but flooring back does not always return the same label.
  EXPECT_EQ(Timecode::from_samples(2881278, FrameRate::Fps29_97Drop, 48000), tc(0, 0, 59, 28));
  EXPECT_EQ(Timecode::from_samples(5, FrameRate::Fps24, 0), tc(0, 0, 0, 0));
  // The smallest position has no positive twin; it shows the largest magnitude.
  const Timecode low = Timecode::from_samples(kMin, FrameRate::Fps59_94Drop, 8000);
  EXPECT_TRUE(low.negative);
  EXPECT_GT(low.hours, 0);
  EXPECT_LT(low.frames, 60);
  EXPECT_EQ(tc(123, 4, 5, 6, true).format(FrameRate::Fps59_94Drop), "-123:04:05;06");
}

TEST(Timecode, DropFrameLabelsRoundTripEveryFrame) {
  // At these sample rates a frame is exactly 1001 samples, so every frame must come back from its label.
  for (auto [rate, sample_rate] :
       {std::pair{FrameRate::Fps29_97Drop, 30000u}, {FrameRate::Fps59_94Drop, 60000u}}) {
    const std::int64_t drop = dropped_labels(rate);
    for (std::int64_t frame = -2000; frame < 40000; ++frame) {
      const Timecode label = Timecode::from_samples(frame * 1001, rate, sample_rate);
      ASSERT_EQ(label.to_samples(rate, sample_rate), frame * 1001) << label.format(rate);
      // Skipped labels never appear: the first `drop` labels of every minute but each tenth.
      if (label.seconds == 0 && label.minutes % 10 != 0) {
        ASSERT_GE(label.frames, drop) << label.format(rate);
      }
    }
  }
}

TEST(Timecode, Parse) {
  struct Case {
    const char* text;
    Timecode value;
  };
  const Case good[] = {
      {"  -01:02:03:04 \t", tc(1, 2, 3, 4, true)},
      {"01;02;03;04", tc(1, 2, 3, 4)},
      {"01.02.03.04", tc(1, 2, 3, 4)},
      {"12", tc(0, 0, 0, 12)},
      {"5:12", tc(0, 0, 5, 12)},
      {"1:00:00:00", tc(1, 0, 0, 0)},
      {"+5", tc(0, 0, 0, 5)},
      {"1: 2 :3", tc(0, 1, 2, 3)},
      {"-0", tc(0, 0, 0, 0, true)},
      {"1:-0", tc(0, 0, 1, 0)},
      {"0:99:99", tc(0, 0, 99, 99)},
  };
  for (const auto& c : good) {
    auto r = Timecode::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  const char* bad[] = {"1:2:3:4:5",     "1::2", "",     "   ", "1:-2", "-",
                       "--1",           "+",    "1:2:", "x",   "1 2",  "99999999999999999999",
                       "1:\xe2\x80\x83"};
  for (const char* text : bad) {
    auto r = Timecode::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), TimeError::parse(text, "timecode"));
  }
  EXPECT_EQ(Timecode::parse(" 1::2 ").error().message(), "cannot parse ` 1::2 ` as a timecode value");
}

TEST(FeetFrames, FloorsToFeet) {
  EXPECT_EQ(feet_frames(48000, FrameRate::Fps24, 48000), (FeetFrames{1, 8}));
  EXPECT_EQ(feet_frames(-2000, FrameRate::Fps24, 48000), (FeetFrames{-1, 15}));
  EXPECT_EQ(feet_frames(32000, FrameRate::Fps24, 48000), (FeetFrames{1, 0}));
  EXPECT_EQ(feet_frames(-34000, FrameRate::Fps24, 48000), (FeetFrames{-2, 15}));
  EXPECT_EQ(feet_frames(kMin, FrameRate::Fps24, 48000), (FeetFrames{(kMin / 2000 - 1) / 16 - 1, 4}));
}

}  // namespace
}  // namespace halvorin::time
