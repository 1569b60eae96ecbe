#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <halvorin/platform/cpu.hpp>

#include "spectral_flux.hpp"

namespace halvorin::dsp::offline::detail {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

std::vector<FluxLanes> lanes_here() {
  std::vector<FluxLanes> out{FluxLanes::scalar};
#if defined(__SSE2__)
  out.push_back(FluxLanes::sse2);
#endif
#if defined(__x86_64__)
  if (platform::has_avx2()) out.push_back(FluxLanes::avx2);
  if (platform::has_avx512()) out.push_back(FluxLanes::avx512);
#endif
  return out;
}

// Units in the last place of the float nearest `exact` that `got` is away from it.
double ulps_off(float got, double exact) {
  const auto nearest = static_cast<float>(exact);
  const double ulp = double(std::nextafter(nearest, Inf)) - double(nearest);
  return std::fabs(double(got) - exact) / ulp;
}

TEST(SpectralFlux, LogIsWithinAUnitInTheLastPlace) {
  double worst = 0.0;
  float worst_at = 1.0f;
  // Every 61st float from 1 up to the largest, and the first few hundred above 1 and above sqrt(2), where
  // the mantissa's range is split.
  std::vector<std::uint32_t> bits;
  for (std::uint64_t b = 0x3f800000u; b < 0x7f800000u; b += 61) bits.push_back(static_cast<std::uint32_t>(b));
  for (std::uint32_t k = 0; k < 400; ++k) {
    bits.push_back(0x3f800000u + k);
    bits.push_back(std::bit_cast<std::uint32_t>(1.41421356f) - 200 + k);
  }
  for (std::uint32_t b : bits) {
    const float x = std::bit_cast<float>(b);
    const double off = ulps_off(log_at_least_one(x), std::log(double(x)));
    if (off > worst) worst = off, worst_at = x;
  }
  EXPECT_LE(worst, 1.0) << "at " << worst_at;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(log_at_least_one(1.0f)), 0u);  // +0
  EXPECT_EQ(log_at_least_one(Inf), Inf);
  EXPECT_TRUE(std::isnan(log_at_least_one(NaN)));
}

TEST(SpectralFlux, RisesOfTheLogMagnitudesSummed) {
  // Bins (3, 4), (0, 0) and (NaN, 1): magnitudes 5, 0 and NaN.
  const std::vector<float> spec{3.0f, 4.0f, 0.0f, 0.0f, NaN, 1.0f};
  for (const FluxLanes lanes : lanes_here()) {
    std::vector<float> previous{0.0f, 1.0f, 0.0f};
    EXPECT_EQ(spectral_flux(spec.data(), previous.data(), 3, lanes), log_at_least_one(501.0f));
    EXPECT_EQ(previous[0], log_at_least_one(501.0f));
    EXPECT_EQ(previous[1], 0.0f);
    EXPECT_TRUE(std::isnan(previous[2]));
    // The same again: nothing rose, and after a NaN nothing counts.
    EXPECT_EQ(spectral_flux(spec.data(), previous.data(), 3, lanes), 0.0f);
  }
}

// Whatever the width, the same flux and the same values left for the next frame, to the bit: on spectra
// of every size around the groups, from the quietest to overflowing, with zeros, infinities and NaNs.
TEST(SpectralFlux, EveryWidthGivesTheSameFluxToTheBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const std::vector<FluxLanes> widths = lanes_here();
  for (int round = 0; round < 3000; ++round) {
    const std::size_t count = round < 40 ? static_cast<std::size_t>(round) : 1 + rng() % 1100;
    const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 140) - 70);
    std::vector<float> spec(2 * count);
    for (auto& v : spec) v = uniform(rng) * scale;
    std::vector<float> previous(count);
    for (auto& v : previous) v = rng() % 6 == 0 ? NaN : 12.0f * (uniform(rng) + 1.0f);
    if (count > 0) {
      if (round % 5 == 0) spec[rng() % spec.size()] = Inf;
      if (round % 7 == 0) spec[rng() % spec.size()] = NaN;
      if (round % 3 == 0)
        for (std::size_t k = 0; k < std::min<std::size_t>(spec.size(), 40); ++k) spec[k] = 0.0f;
      if (round % 11 == 0) previous[rng() % count] = Inf;
    }
    std::vector<float> scalar_previous = previous;
    const float scalar = spectral_flux(spec.data(), scalar_previous.data(), count, FluxLanes::scalar);
    for (const FluxLanes lanes : widths) {
      std::vector<float> left = previous;
      const float flux = spectral_flux(spec.data(), left.data(), count, lanes);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(flux), std::bit_cast<std::uint32_t>(scalar))
          << "round " << round << ", " << count << " bins, width " << static_cast<int>(lanes);
      for (std::size_t j = 0; j < count; ++j)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(left[j]), std::bit_cast<std::uint32_t>(scalar_previous[j]))
            << "round " << round << ", bin " << j << ", width " << static_cast<int>(lanes);
    }
  }
}

}  // namespace
}  // namespace halvorin::dsp::offline::detail
