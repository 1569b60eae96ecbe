// Fingerprints of files taken in parts: the parts add up to the whole whatever their edges and order, and
// a change of any bit, or of the length, changes it.

#include <halvorin/platform/fingerprint.hpp>

#include <gtest/gtest.h>

#include "fingerprint_lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace hp = halvorin::platform;

namespace {

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(g());
  return out;
}

std::uint64_t whole(const std::vector<std::uint8_t>& bytes) {
  hp::Fingerprint f;
  f.add(0, bytes);
  return f.value(bytes.size());
}

TEST(Fingerprint, PartsInAnyOrderAddUpToTheWhole) {
  const auto bytes = noise(100'003, 1);
  std::mt19937 g(7);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<std::size_t> cuts = {0, bytes.size()};
    for (int k = trial % 12; k > 0; --k) cuts.push_back(g() % bytes.size());
    std::ranges::sort(cuts);
    std::vector<std::size_t> order(cuts.size() - 1);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::shuffle(order, g);
    // Half the parts taken apart and added in at the end, as several writers would.
    hp::Fingerprint f;
    hp::Fingerprint other;
    for (const std::size_t i : order)
      (i % 2 ? other : f).add(cuts[i], std::span(bytes.data() + cuts[i], cuts[i + 1] - cuts[i]));
    f.add(other);
    EXPECT_EQ(f.value(bytes.size()), whole(bytes)) << trial;
  }
}

TEST(Fingerprint, AnyChangedBitOrLengthChangesIt) {
  const auto bytes = noise(4'099, 2);
  const std::uint64_t was = whole(bytes);
  for (const std::size_t at : {0u, 1u, 7u, 8u, 63u, 64u, 2'048u, 4'090u, 4'098u})
    for (int bit = 0; bit < 8; ++bit) {
      auto changed = bytes;
      changed[at] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_NE(whole(changed), was) << at << " " << bit;
    }
  // The top bits of two words at once, and two words swapped.
  auto tops = bytes;
  tops[7] ^= 0x80;
  tops[15] ^= 0x80;
  EXPECT_NE(whole(tops), was);
  auto swapped = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(whole(swapped), was);
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_NE(whole(longer), was);
}

// The definition, one word at a time: the bytes of a file of `size` bytes, `bytes` at `offset` and zero
// elsewhere, as little-endian 64-bit words w_j summed as w_j * t^j modulo 2^61 - 1, t = 1 / r; then the
// sum and the size mixed into the value.
std::uint64_t reference(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t p = (std::uint64_t{1} << 61) - 1;
  const auto mulmod = [](std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % p);
  };
  const auto pow = [&](std::uint64_t base, std::uint64_t e) {
    std::uint64_t out = 1;
    for (; e != 0; e >>= 1, base = mulmod(base, base))
      if (e & 1) out = mulmod(out, base);
    return out;
  };
  const std::uint64_t t = pow(0x1d8e4e27c47d124fULL, p - 2);
  const std::uint64_t size = offset + bytes.size();
  std::uint64_t sum = 0;
  // Words before the first holding any byte are zero and add nothing.
  for (std::uint64_t j = offset / 8, tj = pow(t, j); 8 * j < size; ++j, tj = mulmod(tj, t)) {
    std::uint64_t w = 0;
    for (std::uint64_t b = 0; b < 8; ++b)
      if (8 * j + b >= offset && 8 * j + b < size) w |= std::uint64_t{bytes[8 * j + b - offset]} << (8 * b);
    sum = (sum + mulmod(w % p, tj)) % p;
  }
  std::uint64_t x = sum ^ (size * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// Whatever the bytes, their offset, their length and the parts they come in, the value is the definition's:
// the values kept in session files are those of every earlier version.
TEST(Fingerprint, EqualsTheDefinitionAtAnyOffsetLengthAndSplit) {
  const auto bytes = noise(1'000'003, 3);
  for (std::uint64_t offset = 0; offset < 16; ++offset)
    for (std::size_t n = 0; n <= 300; ++n) {
      const std::span part(bytes.data() + n, n);  // starting at every alignment in memory too
      hp::Fingerprint f;
      f.add(offset, part);
      ASSERT_EQ(f.value(offset + n), reference(offset, part)) << offset << " " << n;
    }
  std::mt19937_64 g(11);
  for (const std::size_t n : {1'000'003u, 65'536u, 4'157u})
    for (const std::uint64_t offset : {0u, 5u, 8u, 1'000'000'007u}) {
      const std::span all(bytes.data(), n);
      const std::uint64_t expected = reference(offset, all);
      hp::Fingerprint whole_part;
      whole_part.add(offset, all);
      EXPECT_EQ(whole_part.value(offset + n), expected) << n << " " << offset;
      // In random parts, short and long, added in a random order.
      std::vector<std::size_t> cuts = {0, n};
      for (int k = 0; k < 20; ++k)
        cuts.push_back(k % 2 ? g() % n : std::min<std::size_t>(n, cuts.back() + g() % 20));
      std::ranges::sort(cuts);
      std::vector<std::size_t> order(cuts.size() - 1);
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::ranges::shuffle(order, g);
      hp::Fingerprint parts;
      for (const std::size_t i : order)
        parts.add(offset + cuts[i], all.subspan(cuts[i], cuts[i + 1] - cuts[i]));
      EXPECT_EQ(parts.value(offset + n), expected) << n << " " << offset;
    }
  // The definition is the one the stored values were taken with.
  std::vector<std::uint8_t> known(1'000);
  for (std::size_t i = 0; i < known.size(); ++i) known[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(hp::fingerprint_text(reference(0, known)), "d3f822fff7e92e78");
}

// The vector lanes add what the word by word sum adds, at every offset and across the edges of their blocks,
// on noise and on the largest words (all bits set), which come nearest to overflowing their sums.
TEST(Fingerprint, VectorLanesAddWhatWordsAdd) {
  using halvorin::platform::detail::fingerprint_part;
  using halvorin::platform::detail::FingerprintLanes;
  if (halvorin::platform::detail::best_fingerprint_lanes() != FingerprintLanes::ifma)
    GTEST_SKIP() << "the processor has no 52-bit vector multiply-adds";
  const std::vector<std::vector<std::uint8_t>> inputs = {noise(70'000, 5),
                                                         std::vector<std::uint8_t>(70'000, 0xff)};
  for (const auto& bytes : inputs)
    for (const std::uint64_t offset : {0u, 3u, 8u, 511u, 1'000'000'007u})
      for (const std::size_t n : {0u, 7u, 511u, 512u, 513u, 1'023u, 1'031u, 4'096u, 69'999u}) {
        const std::span part(bytes.data() + 1, n);
        EXPECT_EQ(fingerprint_part(offset, part, FingerprintLanes::ifma),
                  fingerprint_part(offset, part, FingerprintLanes::scalar))
            << offset << " " << n << " " << static_cast<int>(bytes[0]);
      }
}

// Session files keep fingerprints: the value of given bytes never changes.
TEST(Fingerprint, KnownBytesKeepTheirValueAndItsText) {
  std::vector<std::uint8_t> bytes(1'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(hp::fingerprint_text(whole(bytes)), "d3f822fff7e92e78");
  EXPECT_EQ(hp::fingerprint_text(0x00ab'cdef'0123'4567ULL), "00abcdef01234567");
  EXPECT_EQ(hp::parse_fingerprint("00abcdef01234567"), 0x00ab'cdef'0123'4567ULL);
  for (const char* bad : {"", "00abcdef0123456", "00abcdef012345678", "00ABCDEF01234567", "00abcdef0123456g"})
    EXPECT_EQ(hp::parse_fingerprint(bad), std::nullopt) << bad;
}

}  // namespace
