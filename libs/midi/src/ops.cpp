/*
 * Edits note lists in place, except `split_notes`, which copies notes into two new lists.
 * Quantizing asks `nearest_line` for a target per note and moves the start some or all of the way
 * there; velocity and duration edits pick the active variant alternative and apply it to the list.
 * The seeded functions build their own generator on every call, so no random state outlives a
 * call. Draws are taken in list order, so reordering the notes changes which note gets which
 * offset.
 */
#include <halvorin/base/numbers.hpp>
#include <halvorin/midi/ops.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

namespace halvorin::midi {

using base::f64_to_i64;
using base::sat_add;
using base::sat_sub;

namespace {

// A xorshift state of zero would stay zero and `next()` would return -1 forever, so seed 0 is
// replaced; a nonzero state never becomes zero.
constexpr std::uint64_t kZeroSeedState = 0x9E3779B97F4A7C15ULL;

double fraction(float f) {
  const double v = f;
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, 0.0, 1.0);
}

std::uint8_t clamp_velocity(std::int64_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 1, 127));
}

// A rounded float velocity; a NaN or infinite intermediate gives 1.
std::uint8_t velocity_from(double v) {
  if (!std::isfinite(v)) return 1;
  return clamp_velocity(f64_to_i64(v));
}

std::int64_t at_least_one(std::int64_t len) {
  return std::max<std::int64_t>(len, 1);
}

// Line number n of a grid of step g whose odd lines are `offset` late.
std::int64_t line_at(std::int64_t n, std::int64_t g, std::int64_t offset) {
  const std::int64_t t = base::sat_mul(n, g);
  // Testing for `!= 0` also catches negative odd lines, where `n % 2` is -1.
  return n % 2 != 0 ? sat_add(t, offset) : t;
}

// Division in C++ truncates toward zero, which would pick the wrong line before tick 0: -80 / 240
// is 0, but the floor needed here is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Xorshift64Star::Xorshift64Star(std::uint64_t seed) noexcept : s_(seed == 0 ? kZeroSeedState : seed) {}

double Xorshift64Star::next() noexcept {
  s_ ^= s_ >> 12;
  s_ ^= s_ << 25;
  s_ ^= s_ >> 27;
  // The shift keeps the top 53 bits of the product, as many as a double holds exactly; scaling by
  // 2^-53 gives 0 up to but not including 1, which the last line stretches to -1..1.
  const std::uint64_t x = (s_ * 0x2545F4914F6CDD1DULL) >> 11;
  return 2.0 * (static_cast<double>(x) * 0x1p-53) - 1.0;
}

std::int64_t nearest_line(std::int64_t tick, std::int64_t grid, double swing) noexcept {
  if (grid <= 0) return tick;
  const double product = static_cast<double>(grid) * swing / 3.0;
  const std::int64_t offset = std::isfinite(product) ? f64_to_i64(product) : 0;
  const std::int64_t k = floor_div(sat_add(tick, grid / 2), grid);
  std::int64_t best = line_at(sat_sub(k, 1), grid, offset);
  // The difference of two 64-bit ticks can overflow 64 bits, hence the wider type.
  __int128 best_distance = static_cast<__int128>(best) - tick;
  if (best_distance < 0) best_distance = -best_distance;
  for (std::int64_t n : {k, sat_add(k, 1)}) {
    const std::int64_t line = line_at(n, grid, offset);
    __int128 distance = static_cast<__int128>(line) - tick;
    if (distance < 0) distance = -distance;
    // Candidates run from low to high, so the strict comparison is what leaves ties with the lower
    // line.
    if (distance < best_distance) {
      best = line;
      best_distance = distance;
    }
  }
  return best;
}

void quantize(std::vector<Note>& notes, const QuantizeOptions& options) {
  quantize_with_seed(notes, options, kDefaultSeed);
}

void quantize_with_seed(std::vector<Note>& notes, const QuantizeOptions& options, std::uint64_t seed) {
  if (options.grid <= 0 || notes.empty()) return;
  const std::int64_t grid = options.grid;
  const double strength = fraction(options.strength);
  const double swing = fraction(options.swing);
  const double window = fraction(options.window);
  const double exclude = fraction(options.exclude);
  const double randomize = fraction(options.randomize);
  const double half = static_cast<double>(grid) / 2.0;
  Xorshift64Star rng(seed);

  for (auto& note : notes) {
    const std::int64_t line = nearest_line(note.start, grid, swing);
    const double distance = static_cast<double>(sat_sub(line, note.start));
    if (window < 1.0 && std::abs(distance) > window * half) continue;
    // Strict, so with `exclude` 0 even a note exactly on its line goes on and can still be
    // randomized.
    if (std::abs(distance) < exclude * half) continue;

    // Taken before the start changes, since both length rules below work from the original end.
    const std::int64_t old_end = note.end();
    std::int64_t start = sat_add(note.start, f64_to_i64(distance * strength));
    // Only notes that passed both tests draw a number, so window and exclude also affect the
    // offsets of later notes.
    if (randomize > 0.0) start = sat_add(start, f64_to_i64(rng.next() * randomize * half));

    std::int64_t length = note.length;
    // The end moves toward its own nearest line by the same strength, without window, exclude or
    // random offset. This branch takes precedence over `keep_length`.
    if (options.quantize_ends) {
      const std::int64_t end_line = nearest_line(old_end, grid, swing);
      const double end_distance = static_cast<double>(sat_sub(end_line, old_end));
      const std::int64_t end = sat_add(old_end, f64_to_i64(end_distance * strength));
      length = sat_sub(end, start);
    } else if (!options.keep_length) {
      // The end stays put: at grid 240 and strength 0.5, a note at 100 with length 200 starts at
      // 50 and gets length 250.
      length = sat_sub(old_end, start);
    }
    note.start = start;
    // A start can land on or past the end, which would leave a zero or negative length.
    note.length = at_least_one(length);
  }
}

void change_velocity(std::vector<Note>& notes, const VelocityChange& change) {
  change_velocity_with_seed(notes, change, kDefaultSeed);
}

void change_velocity_with_seed(std::vector<Note>& notes, const VelocityChange& change, std::uint64_t seed) {
  if (const auto* set = std::get_if<velocity::Set>(&change)) {
    for (auto& n : notes) n.velocity = clamp_velocity(set->value);
  } else if (const auto* add = std::get_if<velocity::Add>(&change)) {
    // The sum is taken in 64 bits so that an extreme delta cannot overflow before the clamp.
    for (auto& n : notes) n.velocity = clamp_velocity(std::int64_t{n.velocity} + add->delta);
  } else if (const auto* scale = std::get_if<velocity::Scale>(&change)) {
    const double k = scale->factor;
    if (!std::isfinite(k)) return;
    for (auto& n : notes) n.velocity = velocity_from(n.velocity * k);
  } else if (const auto* limit = std::get_if<velocity::Limit>(&change)) {
    // `std::clamp` requires its lower bound first, so the two limits may be given in either order.
    const auto lo = std::min(limit->a, limit->b);
    const auto hi = std::max(limit->a, limit->b);
    for (auto& n : notes) n.velocity = clamp_velocity(std::clamp(n.velocity, lo, hi));
  } else if (const auto* ramp = std::get_if<velocity::Ramp>(&change)) {
    if (notes.empty()) return;
    // The ramp follows start times, not list positions, so the list need not be sorted. From 20 to
    // 100, notes at 0, 480 and 960 get 20, 60 and 100.
    const auto [lo, hi] = std::minmax_element(notes.begin(), notes.end(),
                                              [](const Note& a, const Note& b) { return a.start < b.start; });
    const std::int64_t earliest = lo->start;
    const double span = static_cast<double>(sat_sub(hi->start, earliest));
    const double from = ramp->from;
    const double step = static_cast<double>(ramp->to) - from;
    for (auto& n : notes) {
      // When all notes start together the span is 0 and each gets `from`.
      const double t = span > 0.0 ? static_cast<double>(sat_sub(n.start, earliest)) / span : 0.0;
      n.velocity = velocity_from(from + t * step);
    }
  } else if (const auto* random = std::get_if<velocity::Random>(&change)) {
    Xorshift64Star rng(seed);
    for (auto& n : notes) {
      const double offset = rng.next() * random->amount;
      const std::int64_t delta = std::isfinite(offset) ? f64_to_i64(offset) : 0;
      n.velocity = clamp_velocity(std::int64_t{n.velocity} + delta);
    }
  }
}

namespace {

void legato(std::vector<Note>& notes, std::int64_t gap) {
  std::vector<std::int64_t> starts;
  starts.reserve(notes.size());
  for (const auto& n : notes) starts.push_back(n.start);
  std::sort(starts.begin(), starts.end());
  // With distinct starts, the notes of a chord share the same next start. Starts 0, 0 and 480 with
  // gap 10 give the first two length 470; the latest notes find no next start and keep their
  // length.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (auto& n : notes) {
    auto next = std::upper_bound(starts.begin(), starts.end(), n.start);
    if (next == starts.end()) continue;
    n.length = at_least_one(sat_sub(sat_sub(*next, gap), n.start));
  }
}

void fix_overlaps(std::vector<Note>& notes) {
  // Sorting indices instead of notes leaves the caller's order untouched.
  std::vector<std::size_t> order(notes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = notes[a];
    const auto& y = notes[b];
    return std::tie(x.channel, x.pitch, x.start) < std::tie(y.channel, y.pitch, y.start);
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    Note& first = notes[order[k - 1]];
    const Note& second = notes[order[k]];
    if (first.channel != second.channel || first.pitch != second.pitch) continue;
    // Starts ascend within a channel and pitch, so comparing neighbours is enough: a note at 0
    // with length 500 is cut to 300 by one at 300. Of two notes with the same start, the earlier
    // in the list drops to length 1.
    if (second.start < first.end()) first.length = at_least_one(sat_sub(second.start, first.start));
  }
}

}  // namespace

void change_duration(std::vector<Note>& notes, const DurationChange& change) {
  if (const auto* set = std::get_if<duration::Set>(&change)) {
    for (auto& n : notes) n.length = at_least_one(set->ticks);
  } else if (const auto* add = std::get_if<duration::Add>(&change)) {
    for (auto& n : notes) n.length = at_least_one(sat_add(n.length, add->ticks));
  } else if (const auto* scale = std::get_if<duration::Scale>(&change)) {
    const double k = scale->factor;
    // A NaN or infinite factor leaves all lengths as they are.
    if (!std::isfinite(k)) return;
    for (auto& n : notes) n.length = at_least_one(f64_to_i64(static_cast<double>(n.length) * k));
  } else if (const auto* leg = std::get_if<duration::Legato>(&change)) {
    legato(notes, leg->gap);
  } else if (std::holds_alternative<duration::FixOverlaps>(change)) {
    fix_overlaps(notes);
  }
}

// Clamping loses information: pitch 120 moved up 12 becomes 127, and moving back down 12 gives
// 115.
void transpose(std::vector<Note>& notes, std::int32_t semitones) {
  for (auto& n : notes)
    n.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{n.pitch} + semitones, 0, 127));
}

std::pair<std::vector<Note>, std::vector<Note>> split_notes(const std::vector<Note>& notes, std::uint8_t a,
                                                            std::uint8_t b) {
  const auto lo = std::min(a, b);
  const auto hi = std::max(a, b);
  std::pair<std::vector<Note>, std::vector<Note>> out;
  // The bounds are inclusive and each note is copied to exactly one side.
  for (const auto& n : notes) (n.pitch >= lo && n.pitch <= hi ? out.first : out.second).push_back(n);
  return out;
}

}  // namespace halvorin::midi
