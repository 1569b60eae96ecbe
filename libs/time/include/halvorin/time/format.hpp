#pragma once
// Position texts: the counter and ruler forms of a sample position, and reading positions typed in them.

#include <halvorin/time/error.hpp>
#include <halvorin/time/tempo.hpp>
#include <halvorin/time/timecode.hpp>

#include <halvorin/json/codec.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin::time {

// JSON: the variant name ("BarsBeats").
enum class TimeFormat : std::uint8_t { BarsBeats, MinSecs, Timecode, FeetFrames, Samples };

inline constexpr std::array<TimeFormat, 5> kAllTimeFormats{TimeFormat::BarsBeats, TimeFormat::MinSecs,
                                                           TimeFormat::Timecode, TimeFormat::FeetFrames,
                                                           TimeFormat::Samples};

// "bars_beats", "min_secs", "timecode", "feet_frames", "samples".
std::string_view time_format_id(TimeFormat format);
// "Bars|Beats", "Min:Secs", "Timecode", "Feet+Frames", "Samples".
std::string_view time_format_label(TimeFormat format);
// The kind parse errors name: the label, except "timecode" for the timecode format.
std::string_view time_format_kind(TimeFormat format);
// An exact id, or a label in any ASCII case; the text is not trimmed.
std::optional<TimeFormat> time_format_from_id(std::string_view text);

// Reads a position in samples; every failure is `TimeError::Parse` with the trimmed text and the format's
// kind.
TimeResult<std::int64_t> parse_position(std::string_view text, TimeFormat format, std::uint32_t sample_rate,
                                        const TempoMap& tempo, FrameRate frame_rate,
                                        std::int64_t timecode_start);

// Never fails: "1| 1| 000", "1:30.500", "01:00:00:00", "12+08", "-42".
std::string format_position(std::int64_t samples, TimeFormat format, std::uint32_t sample_rate,
                            const TempoMap& tempo, FrameRate frame_rate, std::int64_t timecode_start);

}  // namespace halvorin::time

namespace halvorin::json {

template <>
struct EnumNames<time::TimeFormat> {
  static constexpr std::array<std::string_view, 5> names{"BarsBeats", "MinSecs", "Timecode", "FeetFrames",
                                                         "Samples"};
};

}  // namespace halvorin::json
