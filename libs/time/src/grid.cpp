/*
 * Computes where grid lines fall, in samples, and reads, writes and names grid settings. Grids in
 * seconds, frames or samples are multiples of one constant step counted from position 0; a note
 * grid is laid out in ticks from the bar start and converted through the tempo map, so its spacing
 * in samples can vary. step_samples and line_at_or_before are the base: next_line combines the
 * two, snap compares the lines on both sides, and lines walks next_line across a span.
 */
#include <halvorin/time/grid.hpp>

#include "wide.hpp"

#include <halvorin/base/numbers.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace halvorin::time {

using detail::i128;

namespace {

struct NoteInfo {
  std::int64_t ticks;  // 0 for the bar, whose length comes from the meter
  std::string_view label;
};

// Indexed by the numeric value of NoteValue, so the order must match the enumerators. The note
// lengths are fractions of the 3840 ticks of a whole note.
constexpr std::array<NoteInfo, 7> kNotes{{
    {0, "1 bar"},
    {1920, "1/2 note"},
    {960, "1/4 note"},
    {480, "1/8 note"},
    {240, "1/16 note"},
    {120, "1/32 note"},
    {60, "1/64 note"},
}};

const NoteInfo& info(NoteValue v) {
  return kNotes[static_cast<std::size_t>(v)];
}

std::int64_t note_ticks_at(const GridValue::Note& note, const TempoMap& tempo, std::int64_t tick) {
  return note_ticks(note, tempo.meter_at_tick(tick).ticks_per_bar());
}

// floor(x) as an integer, NaN 0, saturating.
std::int64_t floor_to_i64(double x) {
  if (std::isnan(x)) return 0;
  // Floored before the conversion, so -0.5 becomes -1 and not 0, which keeps ticks before zero on
  // the earlier side.
  return base::f64_trunc_i64(std::floor(x));
}

std::string format_seconds(double s) {
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s < 0 ? "-inf" : "inf";
  return fmt::format("{:.3f}", s);
}

}  // namespace

std::string_view note_value_label(NoteValue value) {
  return info(value).label;
}

std::int64_t note_ticks(const GridValue::Note& note, std::int64_t bar_ticks) {
  std::int64_t len = note.value == NoteValue::Bar ? bar_ticks : info(note.value).ticks;
  // Dotted applies first, then triplet, each in whole ticks: a quarter of 960 becomes 1440, and
  // with both flags 1440 × 2 / 3 = 960 again. The lower limit keeps a triplet of a one-tick bar
  // from becoming 0.
  if (note.dotted) len += len / 2;
  if (note.triplet) len = std::max<std::int64_t>(len * 2 / 3, 1);
  return len;
}

std::int64_t GridValue::step_samples(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                                     FrameRate frame_rate) const {
  const auto rate = static_cast<double>(sample_rate);
  std::int64_t step = 1;
  if (const auto* s = std::get_if<Seconds>(&value)) {
    // std::clamp would keep a NaN too, but says nothing about it; spell it out.
    double secs = s->value;
    if (!std::isnan(secs)) secs = std::min(std::max(secs, 0.00001), 3600.0);
    step = base::f64_to_i64(rate * secs);
  } else if (const auto* f = std::get_if<Frames>(&value)) {
    const std::int64_t n = std::clamp<std::int64_t>(f->count, 1, 1'000'000);
    const auto& fr = frame_rate_info(frame_rate);
    // Samples per frame stay fractional until the count is multiplied in: at 30000/1001 frames per
    // second and 48000 Hz a frame is 1601.6 samples, and five frames make 8008.
    const double frame = rate * static_cast<double>(fr.den) / static_cast<double>(fr.num);
    step = base::f64_to_i64(static_cast<double>(n) * frame);
  } else if (const auto* n = std::get_if<Samples>(&value)) {
    step = n->count;
  } else {
    const auto& note = std::get<Note>(value);
    const std::int64_t r = tempo.samples_to_ticks(position, sample_rate);
    const std::int64_t len = note_ticks_at(note, tempo, r);
    // Measured as the distance between two converted ticks, so tempo changes inside the note
    // count. At a steady 120 bpm and 48000 Hz a quarter note is 960 ticks of 25 samples, 24000.
    step = base::sat_sub(tempo.tick_to_samples(base::sat_add(r, len), sample_rate),
                         tempo.tick_to_samples(r, sample_rate));
  }
  // line_at_or_before divides by the step and next_line must move on, so it may not be 0. This
  // also covers sample counts of 0 or less and notes shorter than a sample.
  return std::max<std::int64_t>(step, 1);
}

std::int64_t GridValue::line_at_or_before(std::int64_t position, std::uint32_t sample_rate,
                                          const TempoMap& tempo, FrameRate frame_rate) const {
  const auto* note = std::get_if<Note>(&value);
  if (note == nullptr) {
    const i128 step = step_samples(position, sample_rate, tempo, frame_rate);
    // Floored division keeps the line at or before negative positions too: position -1 with step
    // 100 gives -100. The 128-bit product may pass the smallest 64-bit value before it is
    // saturated.
    return detail::saturate(step * detail::floor_div(position, step));
  }
  // Note lines restart at every bar line, so a bar that is not a whole number of steps ends short.
  const std::int64_t t = floor_to_i64(tempo.samples_to_ticks_f(position, sample_rate));
  const std::int64_t bar_start = tempo.bar_start_tick(tempo.bar_beat_at_tick(t).bar);
  const i128 len = note_ticks_at(*note, tempo, bar_start);
  // With bars of 3840 ticks and a dotted quarter of 1440, tick 7000 in the bar starting at 3840 is
  // 3160 ticks in, two whole steps, so the line is 3840 + 2880 = 6720.
  const i128 line = bar_start + len * detail::floor_div_any(i128(t) - bar_start, len);
  return tempo.tick_to_samples(detail::saturate(line), sample_rate);
}

std::int64_t GridValue::snap(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                             FrameRate frame_rate) const {
  const std::int64_t prev = line_at_or_before(position, sample_rate, tempo, frame_rate);
  // With lines at 0 and 24000, position 12000 snaps to 0 and 12001 to 24000.
  const std::int64_t next = next_line(prev, sample_rate, tempo, frame_rate);
  // Halfway goes to the earlier line.
  return i128(position) - prev <= i128(next) - position ? prev : next;
}

std::int64_t GridValue::next_line(std::int64_t position, std::uint32_t sample_rate, const TempoMap& tempo,
                                  FrameRate frame_rate) const {
  // One step ahead may overshoot a bar line, and taking the line at or before that point brings it
  // back: with dotted quarters in 4/4, tick 6720 plus 1440 is 8160, and the bar line at 7680 is
  // returned. When that finds no later line, c itself is the result, which still advances unless
  // the addition saturates.
  const std::int64_t c = base::sat_add(position, step_samples(position, sample_rate, tempo, frame_rate));
  const std::int64_t g = line_at_or_before(c, sample_rate, tempo, frame_rate);
  return g > position ? g : c;
}

std::vector<std::int64_t> GridValue::lines(std::int64_t from, std::int64_t to, std::uint64_t max_count,
                                           std::uint32_t sample_rate, const TempoMap& tempo,
                                           FrameRate frame_rate) const {
  std::vector<std::int64_t> out;
  std::int64_t f = line_at_or_before(from, sample_rate, tempo, frame_rate);
  if (f < from && f < to && max_count > 0) {
    // The line after the one at or before `from` is normally already past it. Where the map collapses
    // every line onto one sample (a tempo so fast that a tick is no sample at all), that first line can lie
    // any distance back, and walking up from it one step at a time would never arrive: go straight to the
    // first line after `from - 1` instead.
    const std::int64_t next = next_line(f, sample_rate, tempo, frame_rate);
    // from - 1 cannot wrap, because f < from already means that from is above the smallest value.
    f = next >= from ? next : next_line(from - 1, sample_rate, tempo, frame_rate);
  }
  while (f < to && out.size() < max_count) {
    if (f >= from) out.push_back(f);
    const std::int64_t next = next_line(f, sample_rate, tempo, frame_rate);
    if (next <= f) break;  // pinned at the end of the range of positions
    f = next;
  }
  return out;
}

// Shows the stored value, not the limited one: a frame count of 0 reads "0 frames" although
// step_samples counts it as 1.
std::string GridValue::label() const {
  if (const auto* s = std::get_if<Seconds>(&value)) return format_seconds(s->value) + " sec";
  if (const auto* f = std::get_if<Frames>(&value))
    return fmt::format("{} frame{}", f->count, f->count == 1 ? "" : "s");
  if (const auto* n = std::get_if<Samples>(&value)) return fmt::format("{} samples", n->count);
  const auto& note = std::get<Note>(value);
  std::string text(info(note.value).label);
  if (note.dotted) text += " dotted";
  if (note.triplet) text += " triplet";
  return text;
}

}  // namespace halvorin::time

namespace halvorin::json {

namespace {
// Must follow the order of the variant's alternatives: write picks the key by index(), and read
// branches on the same index.
constexpr std::array<std::string_view, 4> kGridVariants{"Note", "Seconds", "Frames", "Samples"};
}

void Codec<time::GridValue>::write(Out& o, const time::GridValue& v) {
  o.begin_object();
  o.key(kGridVariants[v.value.index()]);
  if (const auto* note = std::get_if<time::GridValue::Note>(&v.value)) {
    o.begin_object();
    o.field("value", note->value);
    o.field("dotted", note->dotted);
    o.field("triplet", note->triplet);
    o.end_object();
  } else if (const auto* s = std::get_if<time::GridValue::Seconds>(&v.value)) {
    o.f64(s->value);
  } else if (const auto* f = std::get_if<time::GridValue::Frames>(&v.value)) {
    o.i64(f->count);
  } else {
    o.i64(std::get<time::GridValue::Samples>(v.value).count);
  }
  o.end_object();
}

// out is assigned only after the inner value has been read, so a failed read leaves it unchanged.
// Numbers are not range-checked here; step_samples applies the limits on use.
Status Codec<time::GridValue>::read(const Node& n, time::GridValue& out) {
  auto variant = read_variant(n, kGridVariants);
  if (!variant) return std::unexpected(variant.error());
  if (variant->index == 0) {
    auto fields = expect_struct_variant(*variant);
    if (!fields) return std::unexpected(fields.error());
    time::GridValue::Note note;
    auto st = Record(**fields, "variant GridValue::Note")
                  .req("value", note.value)
                  .req("dotted", note.dotted)
                  .req("triplet", note.triplet)
                  .finish();
    if (!st) return st;
    out.value = note;
    return {};
  }
  auto inner = expect_newtype_variant(*variant);
  if (!inner) return std::unexpected(inner.error());
  switch (variant->index) {
    case 1: {
      time::GridValue::Seconds s;
      if (auto st = json::read(**inner, s.value); !st) return st;
      out.value = s;
      return {};
    }
    case 2: {
      time::GridValue::Frames f;
      if (auto st = json::read(**inner, f.count); !st) return st;
      out.value = f;
      return {};
    }
    default: {
      time::GridValue::Samples s;
      if (auto st = json::read(**inner, s.count); !st) return st;
      out.value = s;
      return {};
    }
  }
}

}  // namespace halvorin::json
