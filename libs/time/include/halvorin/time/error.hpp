#pragma once
// The one error type of the time library. Its message is the text users see.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace halvorin::time {

struct TimeError {
  // A position or timecode text that does not read; `kind` names the format ("timecode", "Bars|Beats", ...).
  struct Parse {
    std::string text;
    std::string kind;
    bool operator==(const Parse&) const = default;
  };
  struct InvalidSampleRate {
    std::uint32_t rate = 0;
    bool operator==(const InvalidSampleRate&) const = default;
  };
  struct InvalidTempo {
    double bpm = 0.0;
    bool operator==(const InvalidTempo&) const = default;
  };
  struct InvalidMeter {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    bool operator==(const InvalidMeter&) const = default;
  };

  std::variant<Parse, InvalidSampleRate, InvalidTempo, InvalidMeter> detail;

  static TimeError parse(std::string text, std::string kind) {
    return {Parse{std::move(text), std::move(kind)}};
  }
  static TimeError invalid_sample_rate(std::uint32_t rate) { return {InvalidSampleRate{rate}}; }
  static TimeError invalid_tempo(double bpm) { return {InvalidTempo{bpm}}; }
  static TimeError invalid_meter(std::uint32_t num, std::uint32_t den) { return {InvalidMeter{num, den}}; }

  // "cannot parse `{}` as a {} value", "invalid sample rate {}", "invalid tempo {}", "invalid meter {}/{}".
  std::string message() const;

  bool operator==(const TimeError&) const = default;
};

template <class T>
using TimeResult = std::expected<T, TimeError>;

// A bpm as error texts show it: the shortest digits that read back, never an exponent, no ".0" on whole
// values, and "NaN", "inf", "-inf" for the non-finite ones.
std::string format_bpm(double bpm);

}  // namespace halvorin::time
