#pragma once
// Editing operations on lists of notes: quantize, velocity, duration, transposition, splitting. They change
// only the fields they name, never add or remove notes, and keep velocities in 1..127, pitches in 0..127
// and lengths at least 1. Random offsets come from a seeded generator, so a result is reproducible.

#include <halvorin/midi/sequence.hpp>

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace halvorin::midi {

// The seed `quantize` and `change_velocity` use.
inline constexpr std::uint64_t kDefaultSeed = 0x5EED50DC4AF70001ULL;

// The fractions are clamped to 0..1; a NaN or infinite fraction counts as 0.
struct QuantizeOptions {
  std::int64_t grid = 240;  // step in ticks; 0 or less does nothing
  float strength = 1.0f;    // fraction of the distance to the line that a start moves
  float swing = 0.0f;       // delay of odd lines, as a fraction of a third of the step
  float window = 1.0f;      // only notes within window x half a step are moved; 1 moves all
  float exclude = 0.0f;     // notes closer than exclude x half a step stay
  float randomize = 0.0f;   // random offset up to randomize x half a step either way
  bool quantize_ends = false;
  bool keep_length = false;  // without quantize_ends: keep lengths instead of ends
};

namespace velocity {
struct Set {
  std::uint8_t value = 100;
};
struct Add {
  std::int32_t delta = 0;
};
struct Scale {
  float factor = 1.0f;
};
struct Limit {
  std::uint8_t a = 1;
  std::uint8_t b = 127;
};
struct Ramp {
  std::uint8_t from = 1;
  std::uint8_t to = 127;
};
struct Random {
  std::uint8_t amount = 0;
};
}  // namespace velocity

using VelocityChange = std::variant<velocity::Set, velocity::Add, velocity::Scale, velocity::Limit,
                                    velocity::Ramp, velocity::Random>;

namespace duration {
struct Set {
  std::int64_t ticks = 0;
};
struct Add {
  std::int64_t ticks = 0;
};
struct Scale {
  float factor = 1.0f;
};
// Each note reaches the next later start among all notes, minus the gap.
struct Legato {
  std::int64_t gap = 0;
};
// Cuts a note back where the next note of the same pitch and channel starts.
struct FixOverlaps {};
}  // namespace duration

using DurationChange =
    std::variant<duration::Set, duration::Add, duration::Scale, duration::Legato, duration::FixOverlaps>;

// The xorshift64* generator behind every random offset: seed 0 stands for 0x9E3779B97F4A7C15.
class Xorshift64Star {
 public:
  explicit Xorshift64Star(std::uint64_t seed) noexcept;
  // Uniform in -1 (included) .. 1 (excluded).
  double next() noexcept;

 private:
  std::uint64_t s_;
};

// The tick of the grid line nearest to `tick`; odd lines lie round(grid x swing / 3) late. Ties go to the
// lower line. `grid` must be above 0.
std::int64_t nearest_line(std::int64_t tick, std::int64_t grid, double swing) noexcept;

void quantize(std::vector<Note>& notes, const QuantizeOptions& options);
void quantize_with_seed(std::vector<Note>& notes, const QuantizeOptions& options, std::uint64_t seed);

void change_velocity(std::vector<Note>& notes, const VelocityChange& change);
void change_velocity_with_seed(std::vector<Note>& notes, const VelocityChange& change, std::uint64_t seed);

void change_duration(std::vector<Note>& notes, const DurationChange& change);

// Pitches clamped to 0..127.
void transpose(std::vector<Note>& notes, std::int32_t semitones);

// The notes with pitch in min(a, b)..max(a, b) first, all others second, each in the given order.
std::pair<std::vector<Note>, std::vector<Note>> split_notes(const std::vector<Note>& notes, std::uint8_t a,
                                                            std::uint8_t b);

}  // namespace halvorin::midi
