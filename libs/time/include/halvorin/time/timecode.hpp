#pragma once
// Video frame rates, SMPTE timecode and 35 mm feet and frames.

#include <halvorin/time/error.hpp>

#include <halvorin/json/codec.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvorin::time {

// JSON: the variant name ("Fps29_97Drop").
enum class FrameRate : std::uint8_t {
  Fps23_976,
  Fps24,
  Fps25,
  Fps29_97,
  Fps29_97Drop,
  Fps30,
  Fps47_952,
  Fps48,
  Fps50,
  Fps59_94,
  Fps59_94Drop,
  Fps60,
  Fps100,
  Fps119_88,
  Fps120,
};

inline constexpr std::array<FrameRate, 15> kAllFrameRates{
    FrameRate::Fps23_976,    FrameRate::Fps24,     FrameRate::Fps25,        FrameRate::Fps29_97,
    FrameRate::Fps29_97Drop, FrameRate::Fps30,     FrameRate::Fps47_952,    FrameRate::Fps48,
    FrameRate::Fps50,        FrameRate::Fps59_94,  FrameRate::Fps59_94Drop, FrameRate::Fps60,
    FrameRate::Fps100,       FrameRate::Fps119_88, FrameRate::Fps120,
};

// A rate is exactly num/den frames per second.
struct FrameRateInfo {
  std::uint32_t num;
  std::uint16_t den;
  bool drop_frame;
  std::string_view label;  // display label: "29.97 Drop"
};

const FrameRateInfo& frame_rate_info(FrameRate rate);
// Frame labels per second of timecode: (num + den / 2) / den, at least 1.
std::int64_t nominal_fps(FrameRate rate);
// Labels skipped per minute by the drop-frame rates: 2 below 60 nominal fps, else 4 (0 for the others).
std::int64_t dropped_labels(FrameRate rate);

// Whole frames elapsed at a position, floor(samples × num / (den × rate)), exact; 0 when the sample rate
// is 0 or the count does not fit 64 bits.
std::int64_t frames_at(FrameRate rate, std::int64_t samples, std::uint32_t sample_rate);

struct Timecode {
  std::int64_t hours = 0;  // not wrapped at 24
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  std::int64_t frames = 0;
  bool negative = false;  // the four numbers hold the magnitude

  // The sample of the timecode, rounded to nearest (halves up); drop-frame numbering at the two drop rates.
  // 0 when the result does not fit 64 bits.
  std::int64_t to_samples(FrameRate rate, std::uint32_t sample_rate) const;
  // The timecode of the frame that holds the position (floored, also before zero).
  static Timecode from_samples(std::int64_t samples, FrameRate rate, std::uint32_t sample_rate);
  // [-]hh:mm:ss:ff with ':', ';' or '.' between one to four fields, right-aligned; fails with kind
  // "timecode" carrying the text as given.
  static TimeResult<Timecode> parse(std::string_view text);
  // Two digits at least per field; ';' before the frames at the drop-frame rates.
  std::string format(FrameRate rate) const;

  bool operator==(const Timecode&) const = default;
};

struct FeetFrames {
  std::int64_t feet = 0;
  std::int64_t frames = 0;  // 0..15, 16 frames to the foot

  bool operator==(const FeetFrames&) const = default;
};

// Feet and frames from position 0, floored: -1 frame is -1 feet and 15 frames.
FeetFrames feet_frames(std::int64_t samples, FrameRate rate, std::uint32_t sample_rate);

}  // namespace halvorin::time

namespace halvorin::json {

template <>
struct EnumNames<time::FrameRate> {
  static constexpr std::array<std::string_view, 15> names{
      "Fps23_976", "Fps24",    "Fps25",        "Fps29_97", "Fps29_97Drop", "Fps30",     "Fps47_952", "Fps48",
      "Fps50",     "Fps59_94", "Fps59_94Drop", "Fps60",    "Fps100",       "Fps119_88", "Fps120"};
};

}  // namespace halvorin::json
