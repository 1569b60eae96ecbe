/*
 * Computes panning gains for stereo, speaker layouts and first-order ambisonics. The speaker paths
 * share one scheme: pair_power adds power to an accumulator indexed like the speaker list, and
 * write_amplitudes takes square roots at the very end, so contributions must be summed as power
 * before that step. surround_gains turns a puck position into an azimuth, spreads it over an arc
 * of virtual sources and feeds each to pair_power, while direction_gains places a single source.
 * The stereo and ambisonic functions are independent of that accumulator.
 */
#include <halvorin/dsp/pan.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::pan {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

float radians(float degrees) {
  return degrees * (PI / 180.0f);
}
float degrees(float radians) {
  return radians * (180.0f / PI);
}

// x modulo 360 in [0, 360].
float rem360(float x) {
  const float r = std::fmod(x, 360.0f);
  // A tiny negative remainder can round up to exactly 360 here, hence the closed upper bound.
  return r < 0.0f ? r + 360.0f : r;
}

bool is_height(const SpeakerPos& s) {
  return s.elevation > 1.0f;
}
// Stricter than !is_height: a speaker below -1 degree fails both tests, yet pair_power still
// counts it in the lower layer.
bool is_ear_level(const SpeakerPos& s) {
  return !s.lfe && std::fabs(s.elevation) < 1.0f;
}

std::span<const SpeakerPos> first16(std::span<const SpeakerPos> speakers) {
  return speakers.first(std::min(speakers.size(), MAX_SPEAKERS));
}

// Input is power, output is linear gain. Elements of out past MAX_SPEAKERS are left untouched.
void write_amplitudes(const Accumulator& acc, std::span<float> out) {
  const std::size_t n = std::min(out.size(), MAX_SPEAKERS);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(std::max(acc[i], 0.0f));
}

// Compares raw azimuths without wrapping, so a speaker stored as 330 does not match -30.
std::optional<std::size_t> ear_speaker_at(std::span<const SpeakerPos> speakers, float azimuth) {
  for (std::size_t i = 0; i < speakers.size(); ++i)
    if (is_ear_level(speakers[i]) && std::fabs(speakers[i].azimuth - azimuth) < 0.5f) return i;
  return std::nullopt;
}

}  // namespace

// Result lies in (-180, 180]: 190 becomes -170, and -180 becomes 180. Non-finite input gives 0.
float wrap(float deg) noexcept {
  if (!std::isfinite(deg)) return 0.0f;
  float r = std::fmod(deg, 360.0f);
  if (r > 180.0f)
    r -= 360.0f;
  else if (r <= -180.0f)
    r += 360.0f;
  return r;
}

std::pair<float, float> gains(float pan, PanLaw law) noexcept {
  const float p = std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f);
  if (law == PanLaw::Balance) return {std::min(1.0f - p, 1.0f), std::min(1.0f + p, 1.0f)};
  const float centre_db = law == PanLaw::Minus3Db ? -3.0f : law == PanLaw::Minus4_5Db ? -4.5f : -6.0f;
  const float theta = (p + 1.0f) * PI / 4.0f;
  // At centre cos and sin are both 0.7071, or -3.0103 dB, so raising them to k scales that to the
  // law's level; -6 dB gives k of about 1.99 and a gain of about 0.5.
  const float k = centre_db / -3.0103f;
  const float left = p <= -1.0f ? 1.0f : std::pow(std::max(std::cos(theta), 0.0f), k);
  const float right = p >= 1.0f ? 1.0f : std::pow(std::max(std::sin(theta), 0.0f), k);
  return {left, right};
}

// Splits power between the two speakers of one layer that enclose the azimuth, adding to acc.
// Returns false, with acc unchanged, when the layer has no non-LFE speaker, which lets callers
// fall back to the other layer.
bool pair_power(std::span<const SpeakerPos> speakers, bool upper, float azimuth, float power,
                Accumulator& acc) noexcept {
  speakers = first16(speakers);
  std::array<std::size_t, MAX_SPEAKERS> cand{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < speakers.size(); ++i)
    if (!speakers[i].lfe && is_height(speakers[i]) == upper) cand[count++] = i;
  if (count == 0) return false;
  if (count == 1) {
    acc[cand[0]] += power;
    return true;
  }
  const float a = wrap(azimuth);
  std::size_t b_idx = cand[0], a_idx = cand[0];
  float best_below = INFINITY, best_above = INFINITY;
  for (std::size_t n = 0; n < count; ++n) {
    const float s = wrap(speakers[cand[n]].azimuth);
    const float below = rem360(a - s);
    const float above = rem360(s - a);
    // Strict comparison means the first of several speakers at the same azimuth wins.
    if (below < best_below) best_below = below, b_idx = cand[n];
    if (above < best_above) best_above = above, a_idx = cand[n];
  }
  const float m = best_below, o = best_above;
  if (a_idx == b_idx || o < 0.0001f) {
    acc[a_idx] += power;
    return true;
  }
  // Squared cosine and sine sum to 1, so power is preserved. With speakers at -30 and 30 and a
  // source at 15, m is 45 and o is 15, so f is 0.75 and the right speaker gets about 85 percent.
  const float f = std::clamp(m / std::max(m + o, 1e-6f), 0.0f, 1.0f);
  const float phi = f * PI / 2.0f;
  const float c = std::cos(phi), s = std::sin(phi);
  acc[b_idx] += power * (c * c);
  acc[a_idx] += power * (s * s);
  return true;
}

// Warps the puck angle piecewise so that the square's corners land on speakers: with speakers at
// 30 and 110, corner (1, 1) gives 30 and (1, -1) gives 110. The exact centre returns 0.
float puck_azimuth(std::span<const SpeakerPos> speakers, float x, float y) noexcept {
  x = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
  y = std::isnan(y) ? 1.0f : std::clamp(y, -1.0f, 1.0f);
  if (std::fabs(x) < 1e-9f && std::fabs(y) < 1e-9f) return 0.0f;
  float front = 45.0f;
  float rear = 0.0f;
  bool has_rear = false;
  for (const auto& s : first16(speakers)) {
    if (!is_ear_level(s)) continue;
    const float az = std::fabs(s.azimuth);
    if (std::fabs(az - 30.0f) < 0.5f) front = 30.0f;
    // Keeps the rearmost surround angle, ignoring speakers at the sides or directly behind.
    if (az > 90.5f && az < 179.5f && (!has_rear || az > rear)) rear = az, has_rear = true;
  }
  if (!has_rear) rear = 135.0f;
  const float theta = degrees(std::atan2(x, y));
  const float u = std::fabs(theta);
  float w;
  if (u <= 45.0f)
    w = front * u / 45.0f;
  else if (u <= 90.0f)
    w = front + (90.0f - front) * (u - 45.0f) / 45.0f;
  else if (u <= 135.0f)
    w = 90.0f + (rear - 90.0f) * (u - 90.0f) / 45.0f;
  else
    w = rear + (180.0f - rear) * (u - 135.0f) / 45.0f;
  return std::copysign(w, theta);
}

void surround_gains(std::span<const SpeakerPos> speakers, const SurroundPosition& pos,
                    std::span<float> out) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  if (speakers.empty()) return;
  speakers = first16(speakers);
  const float az = puck_azimuth(speakers, pos.x, pos.y);

  const float x = std::isfinite(pos.x) ? pos.x : 0.0f;
  const float y = std::isfinite(pos.y) ? pos.y : 1.0f;
  const float r = std::min(std::max(std::fabs(x), std::fabs(y)), 1.0f);
  const float divergence = std::isnan(pos.divergence) ? 0.0f : std::clamp(pos.divergence, 0.0f, 1.0f);
  // Spread is 0 at the square's edge without divergence, giving one source, and 1 at the centre,
  // giving a full circle.
  const float spread = 1.0f - r * (1.0f - divergence);
  const auto steps = base::f64_to_u32(double{24.0f * spread});
  const std::uint32_t n = steps + 1;
  const float half = 180.0f * spread;

  const bool has_height = std::any_of(speakers.begin(), speakers.end(),
                                      [](const SpeakerPos& s) { return !s.lfe && is_height(s); });
  const float z = std::isnan(pos.z) ? 0.0f : std::clamp(pos.z, 0.0f, 1.0f);
  const float phi = has_height ? z * PI / 2.0f : 0.0f;
  const float ear = std::cos(phi) * std::cos(phi);
  const float top = std::sin(phi) * std::sin(phi);

  Accumulator acc{};
  for (std::uint32_t j = 0; j < n; ++j) {
    // Samples sit at the midpoints of n equal slices; a full circle with 25 slices starts 172.8
    // degrees below az and steps by 14.4.
    const float at =
        steps == 0 ? az : az - half + (static_cast<float>(j) + 0.5f) * 2.0f * half / static_cast<float>(n);
    // With no lower-layer speakers the ear share goes to the height layer instead of being lost.
    // The top share needs no fallback, as it is zero without height speakers.
    if (ear > 1e-9f && !pair_power(speakers, false, at, ear / static_cast<float>(n), acc))
      pair_power(speakers, true, at, ear / static_cast<float>(n), acc);
    if (top > 1e-9f) pair_power(speakers, true, at, top / static_cast<float>(n), acc);
  }

  const float centre = std::isfinite(pos.center) ? std::clamp(pos.center, 0.0f, 1.0f) : 1.0f;
  const auto c = ear_speaker_at(speakers, 0.0f);
  const auto l = ear_speaker_at(speakers, -30.0f);
  const auto rr = ear_speaker_at(speakers, 30.0f);
  // Moves centre power equally to left and right while still in the power domain, keeping the
  // total. A centre of 0.25 moves 75 percent, 37.5 to each side. All three speakers must exist.
  if (c && l && rr && centre < 1.0f) {
    const float moved = (1.0f - centre) * acc[*c];
    acc[*c] -= moved;
    acc[*l] += moved / 2.0f;
    acc[*rr] += moved / 2.0f;
  }
  write_amplitudes(acc, out);
}

// Elevation only selects the layer, with no blending. Above 1 degree without height speakers, the
// lower layer plays at half power, about 3 dB down.
void direction_gains(std::span<const SpeakerPos> speakers, float azimuth, float elevation,
                     std::span<float> out) noexcept {
  Accumulator acc{};
  if (!std::isfinite(elevation) || elevation <= 1.0f) {
    pair_power(speakers, false, azimuth, 1.0f, acc);
  } else if (!pair_power(speakers, true, azimuth, 1.0f, acc)) {
    pair_power(speakers, false, azimuth, 0.5f, acc);
  }
  write_amplitudes(acc, out);
}

// Output order is W, Y, Z, X. Y is negated because positive azimuth points right here. Spread
// shrinks the directional terms only, so at 1 just W remains; a shorter out receives the leading
// channels.
void ambisonic_encode(float azimuth, float elevation, float spread, std::span<float> out) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  const float az = radians(std::isfinite(azimuth) ? azimuth : 0.0f);
  const float el = radians(std::isfinite(elevation) ? elevation : 0.0f);
  const float k = 1.0f - (std::isnan(spread) ? 0.0f : std::clamp(spread, 0.0f, 1.0f));
  const std::array<float, 4> v{1.0f, -std::sin(az) * std::cos(el) * k, std::sin(el) * k,
                               std::cos(az) * std::cos(el) * k};
  std::copy_n(v.begin(), std::min(out.size(), v.size()), out.begin());
}

// Weights for one speaker, to be multiplied with the encoded channels and summed. With 4 speakers
// g is 0.25, so an unspread source in the speaker's own direction yields 0.25 + 0.75 = 1.
std::array<float, 4> ambisonic_decode(float azimuth, float elevation, std::size_t speakers) noexcept {
  const float az = radians(std::isfinite(azimuth) ? azimuth : 0.0f);
  const float el = radians(std::isfinite(elevation) ? elevation : 0.0f);
  const float g = 1.0f / static_cast<float>(std::max<std::size_t>(speakers, 1));
  return {g, -3.0f * g * std::sin(az) * std::cos(el), 3.0f * g * std::sin(el),
          3.0f * g * std::cos(az) * std::cos(el)};
}

}  // namespace halvorin::dsp::pan
