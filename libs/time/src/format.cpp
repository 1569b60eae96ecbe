/*
 * Turns position text into sample counts and sample counts back into text, in five notations.
 * Parsing trims the text and hands it to one helper per notation; a helper that rejects the text
 * returns nothing, and the dispatcher then builds the error from the trimmed text and the
 * notation's kind. Timecode is the exception: its own parser supplies the error, and the timecode
 * start is subtracted after parsing and added before formatting. Bars and beats go through the
 * tempo map, while timecode and feet and frames depend on the frame rate.
 */
#include <halvorin/time/format.hpp>

#include "parse_int.hpp"
#include "wide.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace halvorin::time {

namespace {

struct FormatNames {
  std::string_view id;
  std::string_view label;
  std::string_view kind;
};

// Indexed by the numeric value of TimeFormat, so the rows must stay in the enumerators' order. Ids
// and labels are matched by time_format_from_id; the kind goes into parse errors.
constexpr std::array<FormatNames, 5> kNames{{
    {"bars_beats", "Bars|Beats", "Bars|Beats"},
    {"min_secs", "Min:Secs", "Min:Secs"},
    {"timecode", "Timecode", "timecode"},
    {"feet_frames", "Feet+Frames", "Feet+Frames"},
    {"samples", "Samples", "Samples"},
}};

const FormatNames& names(TimeFormat f) {
  return kNames[static_cast<std::size_t>(f)];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Usual decimal notation: [sign] digits [. digits] [e [sign] digits], at least one mantissa digit. The
// words for infinity and not-a-number are refused here; the caller would refuse them anyway.
std::optional<double> parse_f64(std::string_view s) {
  // The sign is taken off here because std::from_chars does not accept a leading plus. A second
  // sign is then no digit, so +-5 is refused.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t i = 0;
  std::size_t int_digits = 0, int_leading_zeros = 0, frac_digits = 0, frac_leading_zeros = 0;
  bool int_nonzero = false, frac_nonzero = false;
  for (; i < s.size() && is_digit(s[i]); ++i, ++int_digits) {
    if (s[i] != '0') int_nonzero = true;
    if (!int_nonzero) ++int_leading_zeros;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++frac_digits) {
      if (s[i] != '0') frac_nonzero = true;
      if (!frac_nonzero) ++frac_leading_zeros;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t first = i;
    // The exponent stops growing at a billion, so a long run of digits cannot overflow it.
    for (; i < s.size() && is_digit(s[i]); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    if (i == first) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinite when the decimal point sits far right of the first digit, else 0.
    const std::int64_t magnitude = int_nonzero
                                       ? exponent + static_cast<std::int64_t>(int_digits - int_leading_zeros)
                                       : exponent - static_cast<std::int64_t>(frac_leading_zeros);
    // For 1e-400 the magnitude is -400 + 1 = -399, giving 0; for 0.001e400 it is 400 - 2 = 398,
    // giving infinity. from_chars leaves v unchanged when out of range, so the value is chosen
    // here.
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

using Parsed = std::optional<std::int64_t>;

Parsed parse_bars_beats(std::string_view text, std::uint32_t rate, const TempoMap& tempo) {
  std::vector<std::int64_t> values;
  std::size_t begin = 0;
  // Runs one step past the last character so that the final number is closed as well. Adjacent
  // separators yield no value, so 5| 2| 010 gives 5, 2 and 10.
  for (std::size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && text[k] != '|' && text[k] != '.' && text[k] != ' ') continue;
    if (k > begin) {
      auto v = detail::parse_i64(text.substr(begin, k - begin));
      if (!v) return std::nullopt;
      values.push_back(*v);
    }
    begin = k + 1;
  }
  if (values.empty()) return std::nullopt;
  BarBeat pos{values[0], 1, 0};
  // A missing beat is 1 and a missing tick 0, and smaller values are raised to these; the bar is
  // passed on as typed, zero and negative included.
  if (values.size() > 1) pos.beat = std::max<std::int64_t>(values[1], 1);
  if (values.size() > 2) pos.tick = std::max<std::int64_t>(values[2], 0);
  return tempo.samples_at_bar_beat(pos, rate);
}

Parsed parse_min_secs(std::string_view text, std::uint32_t rate) {
  // The minus covers minutes and seconds together: -1:30 at 48000 Hz is -(30 + 1 × 60) × 48000 =
  // -4320000 samples.
  const bool negative = text.starts_with('-');
  std::string_view body = negative ? text.substr(1) : text;
  // Minutes stay 0 without a colon, and seconds have no upper limit of 60, so 90 and 1:30 mean the
  // same.
  std::optional<double> minutes = 0.0, seconds;
  if (auto colon = body.find(':'); colon != std::string_view::npos) {
    minutes = parse_f64(base::trim(body.substr(0, colon)));
    seconds = parse_f64(base::trim(body.substr(colon + 1)));
  } else {
    seconds = parse_f64(body);
  }
  if (!minutes || !seconds) return std::nullopt;
  // A negative zero passes.
  if (!std::isfinite(*minutes) || *minutes < 0.0 || !std::isfinite(*seconds) || *seconds < 0.0)
    return std::nullopt;
  const double x = static_cast<double>(rate) * (*seconds + *minutes * 60.0);
  const std::int64_t samples = base::f64_to_i64(x);  // x >= 0, so negating cannot overflow
  return negative ? -samples : samples;
}

Parsed parse_feet_frames(std::string_view text, std::uint32_t rate, FrameRate frame_rate) {
  const auto plus = text.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  auto feet = detail::parse_i64(base::trim(text.substr(0, plus)));
  auto frames = detail::parse_i64(base::trim(text.substr(plus + 1)));
  if (!feet || !frames) return std::nullopt;
  // Both numbers keep their own sign, so -1+15 is -16 + 15 = -1 frame, the inverse of the floored
  // split in feet_frames.
  const std::int64_t total = base::sat_add(base::sat_mul(*feet, 16), *frames);
  const auto& info = frame_rate_info(frame_rate);
  const detail::i128 num = info.num;
  // Adding half of num before the floored division rounds to the nearest sample. The product of a
  // 64-bit, a 32-bit and a 16-bit factor needs the 128-bit type; a result beyond 64 bits becomes
  // 0.
  const detail::i128 v = detail::floor_div(detail::i128(total) * rate * info.den + num / 2, num);
  return detail::fits_i64(v) ? static_cast<std::int64_t>(v) : 0;
}

Parsed parse_samples(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  // Grouping characters are dropped wherever they stand, so 48,000 and 48_000 both read as 48000.
  for (char c : text)
    if (c != ',' && c != '_') digits.push_back(c);
  return detail::parse_i64(digits);
}

// floor(v) as an integer: NaN 0, saturating.
std::int64_t floor_to_i64(double v) {
  if (std::isnan(v)) return 0;
  return base::f64_trunc_i64(std::floor(v));
}

std::string format_min_secs(std::int64_t s, std::uint32_t rate) {
  const double magnitude =
      s == detail::kMin ? static_cast<double>(detail::kMax) : std::abs(static_cast<double>(s));
  // Milliseconds are cut off, not rounded, and on the magnitude, so both signs show the same
  // digits: 4344000 samples at 48000 Hz are 90500 ms, printed as 1:30.500. Minutes run on past 60.
  const std::int64_t ms = floor_to_i64(magnitude / static_cast<double>(rate) * 1000.0);
  return fmt::format("{}{}:{:02}.{:03}", s < 0 ? "-" : "", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

}  // namespace

std::string_view time_format_id(TimeFormat format) {
  return names(format).id;
}
std::string_view time_format_label(TimeFormat format) {
  return names(format).label;
}
std::string_view time_format_kind(TimeFormat format) {
  return names(format).kind;
}

// Ids are compared exactly and before the labels, which ignore ASCII case.
std::optional<TimeFormat> time_format_from_id(std::string_view text) {
  for (TimeFormat f : kAllTimeFormats)
    if (names(f).id == text) return f;
  for (TimeFormat f : kAllTimeFormats)
    if (base::eq_ignore_ascii_case(names(f).label, text)) return f;
  return std::nullopt;
}

TimeResult<std::int64_t> parse_position(std::string_view text, TimeFormat format, std::uint32_t sample_rate,
                                        const TempoMap& tempo, FrameRate frame_rate,
                                        std::int64_t timecode_start) {
  const std::string_view trimmed = base::trim(text);
  Parsed result;
  switch (format) {
    case TimeFormat::BarsBeats:
      result = parse_bars_beats(trimmed, sample_rate, tempo);
      break;
    case TimeFormat::MinSecs:
      result = parse_min_secs(trimmed, sample_rate);
      break;
    case TimeFormat::Timecode: {
      auto tc = Timecode::parse(trimmed);
      if (!tc) return std::unexpected(tc.error());
      // The result is relative to the timecode start: text naming the start itself yields 0.
      return base::sat_sub(tc->to_samples(frame_rate, sample_rate), timecode_start);
    }
    case TimeFormat::FeetFrames:
      result = parse_feet_frames(trimmed, sample_rate, frame_rate);
      break;
    case TimeFormat::Samples:
      result = parse_samples(trimmed);
      break;
  }
  if (!result)
    return std::unexpected(TimeError::parse(std::string(trimmed), std::string(names(format).kind)));
  return *result;
}

std::string format_position(std::int64_t samples, TimeFormat format, std::uint32_t sample_rate,
                            const TempoMap& tempo, FrameRate frame_rate, std::int64_t timecode_start) {
  switch (format) {
    case TimeFormat::BarsBeats: {
      const BarBeat bb = tempo.bar_beat_at(samples, sample_rate);
      return fmt::format("{}| {}| {:03}", bb.bar, bb.beat, bb.tick);
    }
    case TimeFormat::MinSecs:
      return format_min_secs(samples, sample_rate);
    case TimeFormat::Timecode:
      return Timecode::from_samples(base::sat_add(samples, timecode_start), frame_rate, sample_rate)
          .format(frame_rate);
    case TimeFormat::FeetFrames: {
      const FeetFrames ff = feet_frames(samples, frame_rate, sample_rate);
      return fmt::format("{}+{:02}", ff.feet, ff.frames);
    }
    case TimeFormat::Samples:
      break;
  }
  return fmt::format("{}", samples);
}

}  // namespace halvorin::time
