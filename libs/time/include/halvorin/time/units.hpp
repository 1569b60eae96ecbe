#pragma once
// The root values of musical time: ticks, sample rates and sample ranges.
//
// A position on the timeline is a signed 64-bit sample count at the session's rate; musical time is a
// signed 64-bit tick count at 960 ticks to the quarter note everywhere in the system.

#include <halvorin/time/error.hpp>

#include <halvorin/json/codec.hpp>

#include <cstdint>
#include <optional>

namespace halvorin::time {

inline constexpr std::int64_t kTicksPerQuarter = 960;
inline constexpr std::int64_t kTicksPerWhole = 3840;
// Used where a map holds no tempo event.
inline constexpr double kDefaultBpm = 120.0;
inline constexpr double kMinBpm = 5.0;
inline constexpr double kMaxBpm = 1000.0;
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;

// A sample rate in hertz. JSON: a bare integer, read without the range check of `make`.
struct SampleRate {
  std::uint32_t hz = 48000;

  // 8000 to 768000 Hz inclusive, otherwise `TimeError::InvalidSampleRate`.
  static TimeResult<SampleRate> make(std::uint32_t hz);

  bool operator==(const SampleRate&) const = default;
};

// A span of samples; empty when `end` is not after `start`.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;

  bool empty() const { return end <= start; }
  // The overlap of the two spans, or none when they do not overlap.
  std::optional<Range> intersect(const Range& other) const;

  bool operator==(const Range&) const = default;
};

}  // namespace halvorin::time

namespace halvorin::json {

template <>
struct Codec<time::SampleRate> {
  static void write(Out& o, const time::SampleRate& v) { o.u64(v.hz); }
  static Status read(const Node& n, time::SampleRate& out) { return json::read(n, out.hz); }
};

template <>
struct Codec<time::Range> {
  static void write(Out& o, const time::Range& v);
  static Status read(const Node& n, time::Range& out);
};

}  // namespace halvorin::json
