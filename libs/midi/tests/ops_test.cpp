/*
 * Checks the operations that edit note lists: snapping to a grid and changing velocity, length and
 * pitch. Most tables put an input into a one-note vector, run the operation on it in place and
 * compare the result. Operations that depend on neighbouring notes get longer lists, and random
 * changes are checked by repeating them with a known seed and by their bounds.
 */
#include <halvorin/midi/ops.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin::midi {
namespace {

// The parameters come in the order the tests vary them; the braces follow the member order of Note
// instead.
Note at(std::int64_t start, std::int64_t length = 100, std::uint8_t velocity = 100, std::uint8_t pitch = 60,
        std::uint8_t channel = 0) {
  return {pitch, velocity, 64, channel, start, length};
}

// With these values a note moves exactly onto its nearest line; a case then overrides what it
// tests.
QuantizeOptions plain(std::int64_t grid) {
  QuantizeOptions o;
  o.grid = grid;
  o.strength = 1.0f;
  o.swing = 0.0f;
  o.window = 1.0f;
  o.exclude = 0.0f;
  o.randomize = 0.0f;
  return o;
}

// Swing 1 delays every second line by a third of the grid: for 240 the lines are -160, 0, 320 and
// 480, so 410, past the midpoint 400, goes to 480. Tick 720 is midway between 480 and 960, and the
// earlier line is expected.
TEST(NearestLine, StraightAndSwungGrids) {
  struct Case {
    std::int64_t tick, grid;
    double swing;
    std::int64_t line;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Line products saturate, so at the extremes the saturated line itself is nearest.
  const Case cases[] = {
      {500, 480, 0, 480},   {720, 480, 0, 480},          {-10, 480, 0, 0},
      {-250, 480, 0, -480}, {300, 240, 1, 320},          {330, 240, 1, 320},
      {410, 240, 1, 480},   {-200, 240, 1, -160},        {kMax, 480, 0, kMax},
      {kMin, 480, 0, kMin}, {100, 240, std::nan(""), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nearest_line(c.tick, c.grid, c.swing), c.line) << c.tick << " " << c.grid << " " << c.swing;
}

// By default the start moves and the end stays: 500 to 900 becomes 480 to 900, length 420. Window
// and exclusion are fractions of half the grid, 240: window 0.5 reaches 120 ticks, so 580 moves
// and 610 does not; exclusion 0.25 leaves 530 alone but not 540.
TEST(Quantize, StartsAndEnds) {
  struct Case {
    const char* name;
    QuantizeOptions options;
    Note in;
    std::int64_t start, length;
  };
  auto with = [](auto f) {
    QuantizeOptions o = plain(480);
    f(o);
    return o;
  };
  // Half strength moves 495 by -7.5, giving 487, and the end at 500 leaves length 13. For 400 to
  // 410 the new start passes the end, so the length becomes 1.
  const Case cases[] = {
      {"end stays", plain(480), at(500, 400), 480, 420},
      {"keep length", with([](auto& o) { o.keep_length = true; }), at(500, 400), 480, 400},
      {"quantize ends", with([](auto& o) { o.quantize_ends = true; }), at(500, 400), 480, 480},
      {"half strength", with([](auto& o) { o.strength = 0.5f; }), at(495, 5), 487, 13},
      {"inside window", with([](auto& o) { o.window = 0.5f; }), at(580, 400), 480, 500},
      {"outside window", with([](auto& o) { o.window = 0.5f; }), at(610, 400), 610, 400},
      {"excluded", with([](auto& o) { o.exclude = 0.25f; }), at(530, 400), 530, 400},
      {"not excluded", with([](auto& o) { o.exclude = 0.25f; }), at(540, 400), 480, 460},
      {"infinite strength counts as 0", with([](auto& o) { o.strength = INFINITY; }), at(500, 400), 500, 400},
      {"strength above 1 is 1", with([](auto& o) { o.strength = 3.0f; }), at(500, 400), 480, 420},
      {"length at least 1", plain(480), at(400, 10), 480, 1},
      {"swung line", with([](auto& o) {
         o.grid = 240;
         o.swing = 1.0f;
       }),
       at(300, 100), 320, 80},
      {"grid 0", with([](auto& o) {
         o.grid = 0;
         o.randomize = 1.0f;
       }),
       at(500, 400), 500, 400},
  };
  for (const auto& c : cases) {
    std::vector<Note> notes{c.in};
    quantize(notes, c.options);
    EXPECT_EQ(notes[0].start, c.start) << c.name;
    EXPECT_EQ(notes[0].length, c.length) << c.name;
  }
}

TEST(Quantize, RandomOffsetsAreSeeded) {
  std::vector<Note> notes;
  for (int k = 0; k < 16; ++k) notes.push_back(at(k * 250 + 3, 200));
  QuantizeOptions o = plain(240);
  o.randomize = 0.5f;
  auto a = notes, b = notes, c = notes, zero = notes, golden = notes;
  quantize(a, o);
  quantize_with_seed(b, o, kDefaultSeed);
  quantize_with_seed(c, o, 1234);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  quantize_with_seed(zero, o, 0);
  // A generator built from shifts and xors stays at 0 once its state is 0, so seed 0 must act like
  // this constant.
  quantize_with_seed(golden, o, 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(zero, golden);
  for (std::size_t k = 0; k < notes.size(); ++k) {
    const auto line = nearest_line(notes[k].start, 240, 0);
    // Full strength removes the note's own distance, so only the random offset is left: at most
    // 0.5 times half the grid, 60 ticks.
    EXPECT_LE(std::abs(a[k].start - line), 60) << k;
  }
}

TEST(Xorshift, FirstDrawsFollowTheGenerator) {
  // Reference computed independently from the generator's definition.
  std::uint64_t s = 42;
  Xorshift64Star rng(42);
  for (int k = 0; k < 5; ++k) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    // The top 53 bits fit a double exactly, so mapping them to [-1, 1) rounds nothing and exact
    // equality can be required.
    const double expected =
        2.0 * std::ldexp(static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11), -53) - 1.0;
    const double r = rng.next();
    EXPECT_EQ(r, expected);
    EXPECT_GE(r, -1.0);
    EXPECT_LT(r, 1.0);
  }
}

// Results stay within 1 to 127, because a MIDI note-on with velocity 0 means note-off. Scaling
// rounds 1.5 up to 2 and ignores a factor that is not finite. Limit also works with the higher
// bound first.
TEST(Velocity, Changes) {
  struct Case {
    VelocityChange change;
    std::uint8_t in, out;
  };
  const Case cases[] = {
      {velocity::Set{0}, 50, 1},
      {velocity::Set{200}, 50, 127},
      {velocity::Add{-200}, 50, 1},
      {velocity::Add{10}, 50, 60},
      {velocity::Scale{1.5f}, 100, 127},
      {velocity::Scale{0.001f}, 100, 1},
      {velocity::Scale{NAN}, 100, 100},
      {velocity::Scale{INFINITY}, 90, 90},
      {velocity::Scale{0.5f}, 3, 2},
      {velocity::Limit{100, 20}, 10, 20},
      {velocity::Limit{100, 20}, 110, 100},
      {velocity::Limit{100, 20}, 50, 50},
      {velocity::Limit{0, 0}, 50, 1},
      {velocity::Random{0}, 77, 77},
  };
  for (const auto& c : cases) {
    std::vector<Note> notes{at(0, 10, c.in)};
    change_velocity(notes, c.change);
    EXPECT_EQ(notes[0].velocity, c.out) << c.change.index() << " " << int(c.in);
  }
}

TEST(Velocity, RampAndRandom) {
  std::vector<Note> notes{at(960, 10, 1), at(0, 10, 1), at(480, 10, 1)};
  // The ramp follows start ticks, not list order: 480 is halfway to 960 and gets 70.
  change_velocity(notes, velocity::Ramp{40, 100});
  EXPECT_EQ(notes[0].velocity, 100);
  EXPECT_EQ(notes[1].velocity, 40);
  EXPECT_EQ(notes[2].velocity, 70);
  std::vector<Note> chord{at(0), at(0), at(0)};
  // With equal starts the ramp has no span to divide by, so the first value applies.
  change_velocity(chord, velocity::Ramp{40, 100});
  for (const auto& n : chord) EXPECT_EQ(n.velocity, 40);

  std::vector<Note> many;
  for (int k = 0; k < 64; ++k) many.push_back(at(k, 10, 64));
  auto a = many, b = many;
  change_velocity(a, velocity::Random{20});
  change_velocity_with_seed(b, velocity::Random{20}, kDefaultSeed);
  EXPECT_EQ(a, b);
  bool changed = false;
  for (const auto& n : a) {
    EXPECT_GE(n.velocity, 44);
    EXPECT_LE(n.velocity, 84);
    changed |= n.velocity != 64;
  }
  EXPECT_TRUE(changed);
}

TEST(Duration, Changes) {
  struct Case {
    DurationChange change;
    std::int64_t in, out;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {duration::Set{0}, 10, 1},       {duration::Set{500}, 10, 500}, {duration::Add{-20}, 10, 1},
      {duration::Add{kMax}, 10, kMax}, {duration::Scale{0.5f}, 3, 2}, {duration::Scale{NAN}, 3, 3},
      {duration::Scale{-1.0f}, 30, 1},
  };
  for (const auto& c : cases) {
    std::vector<Note> notes{at(0, c.in)};
    change_duration(notes, c.change);
    EXPECT_EQ(notes[0].length, c.out) << c.change.index() << " " << c.in;
  }
}

TEST(Duration, LegatoAndOverlaps) {
  std::vector<Note> line{at(0, 10), at(480, 10), at(960, 33)};
  change_duration(line, duration::Legato{10});
  EXPECT_EQ(line[0].length, 470);
  EXPECT_EQ(line[1].length, 470);
  EXPECT_EQ(line[2].length, 33);
  std::vector<Note> chord{at(0, 10, 100, 60), at(0, 10, 100, 64), at(0, 10, 100, 67), at(480, 10)};
  // Chord notes share a start, so each is measured to the next later start, 480, less the gap of
  // 10, not to its neighbour in the list.
  change_duration(chord, duration::Legato{10});
  for (int k = 0; k < 3; ++k) EXPECT_EQ(chord[k].length, 470);

  std::vector<Note> overlaps{at(0, 600, 100, 60),      at(480, 100, 100, 60), at(0, 600, 100, 62),
                             at(480, 100, 100, 62, 1), at(100, 600, 100, 64), at(100, 50, 100, 64)};
  // Only notes of the same pitch and channel overlap: the first is cut to end at 480, where the
  // next begins.
  change_duration(overlaps, duration::FixOverlaps{});
  EXPECT_EQ(overlaps[0].length, 480);
  EXPECT_EQ(overlaps[2].length, 600);  // D4 then D4 on another channel: untouched
  EXPECT_EQ(overlaps[4].length, 1);    // same start: the earlier in the list is cut to 1
  EXPECT_EQ(overlaps[5].length, 50);
}

TEST(Pitch, TransposeAndSplit) {
  std::vector<Note> notes{at(0, 10, 100, 120), at(0, 10, 100, 5), at(0, 10, 100, 64)};
  auto up = notes;
  transpose(up, 12);
  EXPECT_EQ(up[0].pitch, 127);
  EXPECT_EQ(up[2].pitch, 76);
  auto down = notes;
  transpose(down, -12);
  EXPECT_EQ(down[1].pitch, 0);
  transpose(down, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(down[0].pitch, 0);

  std::vector<Note> mixed{at(0, 1, 1, 59), at(1, 1, 1, 60), at(2, 1, 1, 72), at(3, 1, 1, 73),
                          at(4, 1, 1, 66)};
  // The bounds are given high first and both are included; each part keeps the list order, so 66
  // follows 72.
  auto [inside, outside] = split_notes(mixed, 72, 60);
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_EQ(inside[0].pitch, 60);
  EXPECT_EQ(inside[1].pitch, 72);
  EXPECT_EQ(inside[2].pitch, 66);
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0].pitch, 59);
  EXPECT_EQ(outside[1].pitch, 73);
}

}  // namespace
}  // namespace halvorin::midi
