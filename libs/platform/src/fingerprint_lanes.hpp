#pragma once
// The sum a part of a file adds to its fingerprint, taken word by word or eight words to a vector. Both
// give the same sum; the processor's best is taken, and tests name each in turn.

#include <cstdint>
#include <span>

namespace halvorin::platform::detail {

enum class FingerprintLanes { scalar, ifma };

FingerprintLanes best_fingerprint_lanes() noexcept;

// What the bytes found at `offset` add to a fingerprint's sum, fully reduced.
std::uint64_t fingerprint_part(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                               FingerprintLanes lanes) noexcept;

}  // namespace halvorin::platform::detail
