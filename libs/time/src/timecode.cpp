/*
 * Turns sample positions into frame counts, timecode labels and feet and frames, and labels back
 * into samples. Both directions pass through a whole frame count: frames_at floors samples to
 * frames before a label is split off, and to_samples rebuilds the count before frames_to_samples
 * rounds it. Frame rates are exact fractions; at drop-frame rates the labels skip, not the frames.
 */
#include <halvorin/time/timecode.hpp>

#include "parse_int.hpp"
#include "wide.hpp"

#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <array>
#include <vector>

namespace halvorin::time {

using detail::i128;

namespace {

// Indexed by the numeric value of FrameRate, so the rows must stay in the enumerators' order.
constexpr std::array<FrameRateInfo, 15> kRates{{
    {24000, 1001, false, "23.976"},
    {24, 1, false, "24"},
    {25, 1, false, "25"},
    {30000, 1001, false, "29.97"},
    {30000, 1001, true, "29.97 Drop"},
    {30, 1, false, "30"},
    {48000, 1001, false, "47.952"},
    {48, 1, false, "48"},
    {50, 1, false, "50"},
    {60000, 1001, false, "59.94"},
    {60000, 1001, true, "59.94 Drop"},
    {60, 1, false, "60"},
    {100, 1, false, "100"},
    {120000, 1001, false, "119.88"},
    {120, 1, false, "120"},
}};

// Frames to samples, rounded to nearest with an exact half rounded up, for either sign; 0 outside 64 bits.
std::int64_t frames_to_samples(i128 frames, FrameRate rate, std::uint32_t sample_rate) {
  const auto& info = frame_rate_info(rate);
  const i128 num = info.num;
  // Adding half the divisor before flooring does the rounding: frame 1 at 29.97 and 48000 Hz is
  // 48063000 / 30000, giving 1602 for 1601.6.
  const i128 v = detail::floor_div(frames * sample_rate * info.den + num / 2, num);
  return detail::fits_i64(v) ? static_cast<std::int64_t>(v) : 0;
}

}  // namespace

const FrameRateInfo& frame_rate_info(FrameRate rate) {
  return kRates[static_cast<std::size_t>(rate)];
}

std::int64_t nominal_fps(FrameRate rate) {
  const auto& info = frame_rate_info(rate);
  // 30000/1001 becomes 30500 / 1001 = 30, the number of labels in a full second.
  return std::max<std::int64_t>((info.num + info.den / 2) / info.den, 1);
}

std::int64_t dropped_labels(FrameRate rate) {
  if (!frame_rate_info(rate).drop_frame) return 0;
  return nominal_fps(rate) < 60 ? 2 : 4;
}

std::int64_t frames_at(FrameRate rate, std::int64_t samples, std::uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  const auto& info = frame_rate_info(rate);
  // Flooring puts sample -1 in frame -1, not in frame 0.
  const i128 q = detail::floor_div(i128(samples) * info.num, i128(info.den) * sample_rate);
  return detail::fits_i64(q) ? static_cast<std::int64_t>(q) : 0;
}

std::int64_t Timecode::to_samples(FrameRate rate, std::uint32_t sample_rate) const {
  // Exact in 128 bits: fields parsed from text may be as large as 64 bits allow.
  const i128 fps = nominal_fps(rate);
  const i128 m = i128(hours) * 60 + minutes;
  // Example at 29.97 Drop: 00:01:00;02 is label 1802, less 2 * (1 - 0) gives frame 1800. The m /
  // 10 term is there because tenth minutes skip nothing.
  i128 f = (m * 60 + seconds) * fps + frames;
  // Labels that do not exist at drop-frame rates are accepted and follow the same formula.
  if (const i128 drop = dropped_labels(rate); drop != 0) f -= drop * (m - m / 10);
  if (negative) f = -f;
  return frames_to_samples(f, rate, sample_rate);
}

Timecode Timecode::from_samples(std::int64_t samples, FrameRate rate, std::uint32_t sample_rate) {
  const std::int64_t q = frames_at(rate, samples, sample_rate);
  Timecode tc;
  tc.negative = q < 0;
  i128 d = q == detail::kMin ? detail::kMax : (q < 0 ? -i128(q) : i128(q));
  const i128 fps = nominal_fps(rate);
  if (const i128 drop = dropped_labels(rate); drop != 0) {
    // From a frame count to a label count: each ten minutes skip 9 × drop labels.
    const i128 block = fps * 600 - 9 * drop;
    const i128 k = d / block;
    const i128 r = d % block;
    d += 9 * drop * k;
    // Within a block the first minute is full and the other nine are short by the dropped labels.
    // At 29.97 Drop, frame 1800 gives 1798 / 1798 = 1 skip, so label 1802, which reads
    // 00:01:00;02.
    if (r > drop) d += drop * ((r - drop) / (fps * 60 - drop));
  }
  const i128 secs = d / fps;
  tc.frames = static_cast<std::int64_t>(d % fps);
  // Hours do not wrap at 24.
  tc.hours = static_cast<std::int64_t>(secs / 3600);
  tc.minutes = static_cast<std::int64_t>((secs / 60) % 60);
  tc.seconds = static_cast<std::int64_t>(secs % 60);
  return tc;
}

TimeResult<Timecode> Timecode::parse(std::string_view text) {
  auto fail = [text] { return std::unexpected(TimeError::parse(std::string(text), "timecode")); };
  std::string_view rest = base::trim(text);
  Timecode tc;
  if (rest.starts_with('-')) {
    tc.negative = true;
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t k = 0; k <= rest.size(); ++k) {
    if (k == rest.size() || rest[k] == ':' || rest[k] == ';' || rest[k] == '.') {
      pieces.push_back(rest.substr(begin, k - begin));
      // More than four pieces must fail here, since the subtraction for offset below would
      // otherwise wrap around.
      if (pieces.size() > 4) return fail();
      begin = k + 1;
    }
  }
  std::array<std::int64_t, 4> fields{0, 0, 0, 0};
  // Fields align to the right: 1:2 is one second and two frames. No upper limit applies, so 90
  // alone is 90 frames.
  const std::size_t offset = fields.size() - pieces.size();
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    auto v = detail::parse_i64(base::trim(pieces[k]));
    if (!v || *v < 0) return fail();
    fields[offset + k] = *v;
  }
  tc.hours = fields[0];
  tc.minutes = fields[1];
  tc.seconds = fields[2];
  tc.frames = fields[3];
  return tc;
}

std::string Timecode::format(FrameRate rate) const {
  const char sep = frame_rate_info(rate).drop_frame ? ';' : ':';
  return fmt::format("{}{:02}:{:02}:{:02}{}{:02}", negative ? "-" : "", hours, minutes, seconds, sep, frames);
}

FeetFrames feet_frames(std::int64_t samples, FrameRate rate, std::uint32_t sample_rate) {
  const std::int64_t total = frames_at(rate, samples, sample_rate);
  // Sixteen frames make a foot. The shift floors, so frame -1 is foot -1, frame 15, and the frames
  // part stays within 0 to 15.
  return {total >> 4, total & 15};
}

}  // namespace halvorin::time
