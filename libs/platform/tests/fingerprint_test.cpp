// Fingerprints of files taken in parts: the parts add up to the whole whatever their edges and order, and
// a change of any bit, or of the length, changes it.

#include <halvorin/platform/fingerprint.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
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
