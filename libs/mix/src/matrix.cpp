/*
 * Works out how strongly each source channel feeds each destination channel, and mixes buffers
 * through those gains. A ChannelMatrix has sources as rows and destinations as columns.
 * build_matrix settles mono and stereo destinations itself and hands wider ones to the ambisonic
 * or speaker builder, and the table of speaker roles supplies directions and stereo folds to all
 * of them. apply_matrix then adds the sources into the destinations without clearing them, so the
 * caller must start from silence or from audio it wants kept. The stereo fold of whole buffers,
 * the strip's peak meter and the reading of an automated pan are separate helpers.
 */
#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/pan.hpp>
#include <halvorin/mix/matrix.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace halvorin::mix {

namespace {

using model::mixer::ChannelFormat;
using model::mixer::Speaker;
using model::mixer::SurroundPan;

// One over the square root of two: squared it gives a half, so a signal sent to two sides at this
// gain keeps its total power.
constexpr float kHalfPower = 0.70710677f;

// Angles are in degrees, with negative azimuth to the left; the fold values are linear gains into
// a stereo left and right.
struct Role {
  float azimuth;
  float elevation;
  float fold_left;
  float fold_right;
};

// In the order of `Speaker`: direction and stereo fold coefficients of each role.
constexpr std::array<Role, 21> kRoles{{
    {-30.0f, 0.0f, 1.0f, 0.0f},            // left
    {30.0f, 0.0f, 0.0f, 1.0f},             // right
    {0.0f, 0.0f, kHalfPower, kHalfPower},  // centre
    {0.0f, 0.0f, 0.0f, 0.0f},              // LFE
    {-110.0f, 0.0f, kHalfPower, 0.0f},     // surround left
    {110.0f, 0.0f, 0.0f, kHalfPower},      // surround right
    {-15.0f, 0.0f, 1.0f, 0.0f},            // left centre
    {15.0f, 0.0f, 0.0f, 1.0f},             // right centre
    {180.0f, 0.0f, 0.5f, 0.5f},            // centre surround
    {-90.0f, 0.0f, kHalfPower, 0.0f},      // side left
    {90.0f, 0.0f, 0.0f, kHalfPower},       // side right
    {-150.0f, 0.0f, kHalfPower, 0.0f},     // rear left
    {150.0f, 0.0f, 0.0f, kHalfPower},      // rear right
    {-60.0f, 0.0f, 1.0f, 0.0f},            // wide left
    {60.0f, 0.0f, 0.0f, 1.0f},             // wide right
    {-45.0f, 45.0f, kHalfPower, 0.0f},     // top front left
    {45.0f, 45.0f, 0.0f, kHalfPower},      // top front right
    {-90.0f, 45.0f, kHalfPower, 0.0f},     // top middle left
    {90.0f, 45.0f, 0.0f, kHalfPower},      // top middle right
    {-135.0f, 45.0f, kHalfPower, 0.0f},    // top rear left
    {135.0f, 45.0f, 0.0f, kHalfPower},     // top rear right
}};

// The enumerator's value is the table index and nothing checks it, so a speaker added to the
// enumeration needs its row at the same position.
const Role& role(Speaker s) noexcept {
  return kRoles[static_cast<std::size_t>(s)];
}

// NaN is caught first because clamping compares, and no comparison with NaN holds; it becomes the
// centre position.
float clamp_pan(float p) noexcept {
  if (std::isnan(p)) return 0.0f;
  return std::clamp(p, -1.0f, 1.0f);
}

// Law 0 and any number not listed fall back to the -3 dB law.
dsp::pan::PanLaw law_of(std::uint8_t law) noexcept {
  switch (law) {
    case 1:
      return dsp::pan::PanLaw::Minus4_5Db;
    case 2:
      return dsp::pan::PanLaw::Minus6Db;
    case 3:
      return dsp::pan::PanLaw::Balance;
    default:
      return dsp::pan::PanLaw::Minus3Db;
  }
}

std::pair<float, float> balance(float p) noexcept {
  p = clamp_pan(p);
  return {std::min(1.0f - p, 1.0f), std::min(1.0f + p, 1.0f)};
}

dsp::pan::SpeakerPos speaker_pos(Speaker s) noexcept {
  const Role& r = role(s);
  return {r.azimuth, r.elevation, s == Speaker::Lfe};
}

// Adds the first-order encoding of one direction into row c.
void encode_row(ChannelMatrix& m, std::size_t c, std::size_t nd, float azimuth, float elevation,
                float spread) {
  std::array<float, 4> row{};
  dsp::pan::ambisonic_encode(azimuth, elevation, spread, row);
  // The encoding has four components, so a wider destination keeps its fifth channel onwards at
  // zero, and a narrower one loses the tail.
  for (std::size_t d = 0; d < std::min<std::size_t>(nd, 4); ++d) m[c][d] += row[d];
}

// Spreads a stereo pair one unit to either side of the puck. With the puck at x = 0.5 the channels
// land at -0.5 and 1.5, and the caller's clamp brings the latter back to 1.
float stereo_offset(std::size_t c, std::size_t ns) noexcept {
  if (ns != 2) return 0.0f;
  return c == 0 ? -1.0f : 1.0f;
}

float clamp_unit(float v) noexcept {
  return std::clamp(v, -1.0f, 1.0f);
}

// Ambisonic sources of three or more channels pass channel for channel, and other wide sources are
// encoded from their speakers' directions. Mono and stereo take the surround puck where there is
// one, otherwise a place on the front arc.
ChannelMatrix to_ambisonics(ChannelFormat src_format, std::size_t ns, ChannelFormat, std::size_t nd,
                            const PanSpec& pan) {
  if (src_format.is_ambisonics() && ns >= 3) return identity_matrix(std::min(ns, nd));
  ChannelMatrix m{};
  if (ns >= 3) {
    const auto roles = src_format.speakers();
    for (std::size_t s = 0; s < std::min(ns, roles.size()); ++s) {
      // The LFE has no direction to encode, so its row stays zero and it is left out of the
      // result.
      if (roles[s] == Speaker::Lfe) continue;
      encode_row(m, s, nd, role(roles[s]).azimuth, role(roles[s]).elevation, 0.0f);
    }
    return m;
  }
  if (pan.surround != nullptr) {
    const SurroundPan& sp = *pan.surround;
    for (std::size_t c = 0; c < ns; ++c) {
      const float x = clamp_unit(sp.x + stereo_offset(c, ns));
      const float az = dsp::pan::puck_azimuth({}, x, sp.y);
      // Height is scaled to degrees of elevation: z = 0.5 becomes 45.
      encode_row(m, c, nd, az, sp.z * 90.0f, sp.divergence);
    }
    return m;
  }
  if (ns == 1) {
    // Full pan reaches 30 degrees, where the table puts the left and right speakers.
    encode_row(m, 0, nd, clamp_pan(pan.pans[0]) * 30.0f, 0.0f, 0.0f);
  } else {
    // Without a puck a stereo source sits at the speaker positions whatever its pans say.
    encode_row(m, 0, nd, -30.0f, 0.0f, 0.0f);
    encode_row(m, 1, nd, 30.0f, 0.0f, 0.0f);
  }
  return m;
}

// Fills the matrix by the kind of source: mono and stereo are panned, ambisonics are decoded to
// the layout, and other sources are matched speaker by speaker. Where a format's speaker list
// disagrees with the channel count, the roles cannot be trusted to line up and channels go
// straight across by index.
ChannelMatrix to_speakers(ChannelFormat src_format, std::size_t ns, ChannelFormat dst_format, std::size_t nd,
                          const PanSpec& pan, std::uint8_t law) {
  const auto dst_roles = dst_format.speakers();
  if (dst_roles.size() != nd) return identity_matrix(std::min(ns, nd));
  std::array<dsp::pan::SpeakerPos, kMaxChannels> speakers{};
  std::optional<std::size_t> left, right, lfe;
  for (std::size_t d = 0; d < nd; ++d) {
    speakers[d] = speaker_pos(dst_roles[d]);
    if (dst_roles[d] == Speaker::L && !left) left = d;
    if (dst_roles[d] == Speaker::R && !right) right = d;
    if (dst_roles[d] == Speaker::Lfe && !lfe) lfe = d;
  }
  const std::span<const dsp::pan::SpeakerPos> layout(speakers.data(), nd);
  ChannelMatrix m{};
  if (ns <= 2) {
    if (pan.surround != nullptr) {
      const SurroundPan& sp = *pan.surround;
      for (std::size_t c = 0; c < ns; ++c) {
        // The centre setting is a percentage and becomes a fraction here.
        dsp::pan::SurroundPosition pos{clamp_unit(sp.x + stereo_offset(c, ns)), sp.y, sp.z, sp.divergence,
                                       sp.center / 100.0f};
        std::array<float, kMaxChannels> g{};
        dsp::pan::surround_gains(layout, pos, g);
        for (std::size_t d = 0; d < nd; ++d) m[c][d] += g[d];
        // The LFE send comes on top of the panned gains, capped at 12 dB, and is shared among the
        // source channels: at 0 dB a stereo source sends 0.5 from each side.
        if (lfe && sp.lfe_db > -143.9f) {
          const float l = std::min(sp.lfe_db, 12.0f);
          const float lg = l > -144.0f ? std::pow(10.0f, l / 20.0f) : 0.0f;
          m[c][*lfe] += lg / static_cast<float>(ns);
        }
      }
      return m;
    }
    // Plain panning needs both a left and a right speaker; a layout lacking either gets a silent
    // matrix.
    if (!left || !right) return m;
    if (ns == 1) {
      const auto [gl, gr] = dsp::pan::gains(clamp_pan(pan.pans[0]), law_of(law));
      m[0][*left] += gl;
      m[0][*right] += gr;
    } else {
      for (std::size_t c = 0; c < 2; ++c) {
        // Pans of -1 and 1 give rows {1, 0} and {0, 1}, which pass a stereo source through
        // unchanged.
        const auto [gl, gr] = balance(pan.pans[c]);
        m[c][*left] += gl;
        m[c][*right] += gr;
      }
    }
    return m;
  }
  // First-order decode: the rows are the omnidirectional part, then left, up and front. The second
  // row is subtracted because azimuth grows to the right while that component points left. With
  // five speakers besides the LFE, the one at -30 degrees takes 0.2, 0.3, 0 and about 0.52. Source
  // channels past the fourth stay silent.
  if (src_format.is_ambisonics() && ns >= 4) {
    std::size_t count = 0;
    // LFE speakers are not counted, so the level is shared among those that get the decode.
    for (std::size_t d = 0; d < nd; ++d) count += speakers[d].lfe ? 0 : 1;
    const float n = static_cast<float>(std::max<std::size_t>(count, 1));
    constexpr float kRad = std::numbers::pi_v<float> / 180.0f;
    for (std::size_t d = 0; d < nd; ++d) {
      if (speakers[d].lfe) continue;
      const float a = speakers[d].azimuth * kRad;
      const float e = speakers[d].elevation * kRad;
      m[0][d] += 1.0f / n;
      m[1][d] -= std::sin(a) * std::cos(e) * (3.0f / n);
      m[2][d] += std::sin(e) * (3.0f / n);
      m[3][d] += std::cos(a) * std::cos(e) * (3.0f / n);
    }
    return m;
  }
  const auto src_roles = src_format.speakers();
  if (src_roles.size() != ns) return identity_matrix(std::min(ns, nd));
  for (std::size_t s = 0; s < ns; ++s) {
    const Speaker r = src_roles[s];
    const auto it = std::find(dst_roles.begin(), dst_roles.begin() + static_cast<std::ptrdiff_t>(nd), r);
    if (it != dst_roles.begin() + static_cast<std::ptrdiff_t>(nd)) {
      // A speaker present on both sides passes at unity; one the destination lacks is spread by
      // direction instead, and an LFE with no counterpart is dropped.
      m[s][static_cast<std::size_t>(it - dst_roles.begin())] += 1.0f;
    } else if (r != Speaker::Lfe) {
      std::array<float, kMaxChannels> g{};
      dsp::pan::direction_gains(layout, role(r).azimuth, role(r).elevation, g);
      for (std::size_t d = 0; d < nd; ++d) m[s][d] += g[d];
    }
  }
  return m;
}

}  // namespace

// Channels past n on either side get no gain, so callers pass the smaller of the two counts.
ChannelMatrix identity_matrix(std::size_t n) noexcept {
  ChannelMatrix m{};
  for (std::size_t i = 0; i < std::min(n, kMaxChannels); ++i) m[i][i] = 1.0f;
  return m;
}

// The order of the cases matters: mono is derived from stereo, the stereo case has fixed folds,
// and what is left has a wider or an ambisonic destination. Channel counts are capped at
// kMaxChannels, and zero channels on either side give an all-zero matrix.
ChannelMatrix build_matrix(ChannelFormat src_format, std::size_t src_channels, ChannelFormat dst_format,
                           std::size_t dst_channels, const PanSpec& pan, std::uint8_t law) noexcept {
  const std::size_t ns = std::min(src_channels, kMaxChannels);
  const std::size_t nd = std::min(dst_channels, kMaxChannels);
  ChannelMatrix m{};
  if (ns == 0 || nd == 0) return m;
  if (nd == 1) {
    // Builds the stereo matrix and averages its columns; the inner call has two destination
    // channels, so it goes no deeper. A stereo source panned hard to its sides thus contributes
    // 0.5 of each channel.
    const ChannelMatrix st = build_matrix(src_format, src_channels, ChannelFormat::Kind::Stereo, 2, pan, law);
    for (std::size_t s = 0; s < ns; ++s) m[s][0] = (st[s][0] + st[s][1]) * 0.5f;
    return m;
  }
  if (nd == 2 && !dst_format.is_ambisonics()) {
    if (ns == 1) {
      const auto [gl, gr] = dsp::pan::gains(clamp_pan(pan.pans[0]), law_of(law));
      m[0][0] = gl;
      m[0][1] = gr;
    } else if (ns == 2) {
      for (std::size_t c = 0; c < 2; ++c) {
        const auto [gl, gr] = balance(pan.pans[c]);
        m[c][0] = gl;
        m[c][1] = gr;
      }
    } else if (src_format.is_ambisonics() && ns >= 4) {
      // The decode of to_speakers worked out for two speakers at 30 degrees either side: 1/2, then
      // 1.5 x sin 30 = 0.75 and 1.5 x cos 30 = 1.299. The height row stays zero because both
      // speakers lie level.
      m[0] = {0.5f, 0.5f};
      m[1][0] = 0.75f;
      m[1][1] = -0.75f;
      m[3][0] = 1.299038f;
      m[3][1] = 1.299038f;
    } else if (const auto roles = src_format.speakers(); roles.size() == ns) {
      for (std::size_t s = 0; s < ns; ++s) {
        // The fold is not normalised: left, centre and left surround together can reach 1 + 0.707
        // + 0.707, about 2.41 times full scale.
        m[s][0] = role(roles[s]).fold_left;
        m[s][1] = role(roles[s]).fold_right;
      }
    } else {
      // With no usable roles, the first two channels are taken as left and right and the rest go
      // to both sides equally.
      m[0][0] = 1.0f;
      m[1][1] = 1.0f;
      for (std::size_t s = 2; s < ns; ++s) m[s][0] = m[s][1] = kHalfPower;
    }
    return m;
  }
  // Equal formats of three or more channels pass straight through, so pan and law have no effect
  // on them.
  if (src_format == dst_format && ns >= 3 && ns == nd) return identity_matrix(ns);
  if (dst_format.is_ambisonics()) return to_ambisonics(src_format, ns, dst_format, nd, pan);
  return to_speakers(src_format, ns, dst_format, nd, pan, law);
}

namespace {

// Adds src x gain x m into the destination channels `out_of(d)` gives (first sample and length).
template <class Out>
void add_matrix(std::span<const std::vector<float>> src, std::size_t frames, std::size_t nd, Out out_of,
                const ChannelMatrix& m, float gain, std::size_t from) noexcept {
  if (frames <= from) return;
  const std::size_t ns = std::min(src.size(), kMaxChannels);
  nd = std::min(nd, kMaxChannels);
  std::array<std::size_t, kMaxChannels> terms{};
  for (std::size_t d = 0; d < nd; ++d) {
    std::size_t count = 0;
    for (std::size_t s = 0; s < ns; ++s) {
      if (m[s][d] != 0.0f) terms[count++] = s;  // NaN counts as a term
    }
    // A destination nothing feeds is left untouched, and its buffer is not even asked for.
    if (count == 0) continue;
    const std::pair<float*, std::size_t> out = out_of(d);
    // The restrict qualifiers promise that a destination does not overlap its sources, so mixing a
    // buffer into itself is not allowed.
    float* __restrict o = out.first;
    const std::size_t len = std::min(frames, out.second);
    // Up to the shortest source every term is present; past it a missing sample reads 0.
    std::size_t full = len;
    for (std::size_t t = 0; t < count; ++t) full = std::min(full, src[terms[t]].size());
    // One and two terms (mono and stereo sources) get loops the compiler can vectorise; each sample is
    // computed with the same operations in the same order as the general loop.
    if (count == 1) {
      const float* __restrict a = src[terms[0]].data();
      const float ma = m[terms[0]][d];
      // Multiplying gain and coefficient together beforehand would round differently and break bit
      // equality with the other loops.
      for (std::size_t j = from; j < full; ++j) o[j] += a[j] * gain * ma;
    } else if (count == 2) {
      const float* __restrict a = src[terms[0]].data();
      const float* __restrict b = src[terms[1]].data();
      const float ma = m[terms[0]][d];
      const float mb = m[terms[1]][d];
      for (std::size_t j = from; j < full; ++j) o[j] += a[j] * gain * ma + b[j] * gain * mb;
    } else {
      for (std::size_t j = from; j < full; ++j) {
        float acc = src[terms[0]][j] * gain * m[terms[0]][d];
        for (std::size_t t = 1; t < count; ++t) acc = acc + src[terms[t]][j] * gain * m[terms[t]][d];
        o[j] += acc;
      }
    }
    // A source may end before `from`, and starting at the larger of the two keeps the samples
    // before `from` unwritten.
    for (std::size_t j = std::max(full, from); j < len; ++j) {
      float acc = 0.0f;
      for (std::size_t t = 0; t < count; ++t) {
        const std::size_t s = terms[t];
        const float x = j < src[s].size() ? src[s][j] : 0.0f;
        const float term = x * gain * m[s][d];
        // The sum starts from the first term rather than from zero, since adding positive zero to
        // negative zero would change the sign bit.
        acc = t == 0 ? term : acc + term;
      }
      o[j] += acc;
    }
  }
}

}  // namespace

// Each destination vector's own size limits what is written, so a shorter one is filled only to
// its end.
void apply_matrix(std::span<const std::vector<float>> src, std::size_t frames,
                  std::span<std::vector<float>> dst, const ChannelMatrix& m, float gain,
                  std::size_t from) noexcept {
  add_matrix(
      src, frames, dst.size(),
      [&](std::size_t d) {
        return std::pair<float*, std::size_t>{dst[d].data(), dst[d].size()};
      },
      m, gain, from);
}

// Raw pointers carry no length: the caller must provide `frames` samples behind every destination
// the matrix feeds.
void apply_matrix(std::span<const std::vector<float>> src, std::size_t frames, std::span<float* const> dst,
                  const ChannelMatrix& m, float gain, std::size_t from) noexcept {
  add_matrix(
      src, frames, dst.size(),
      [&](std::size_t d) {
        return std::pair<float*, std::size_t>{dst[d], frames};
      },
      m, gain, from);
}

// Fewer than three buffers are copied as they are. Otherwise the result is as long as the longest
// buffer, and shorter ones simply stop adding at their end.
Channels fold_down_stereo(ChannelFormat format, std::span<const std::vector<float>> buffers) {
  if (buffers.size() < 3) return Channels(buffers.begin(), buffers.end());
  std::size_t len = 0;
  for (const auto& b : buffers) len = std::max(len, b.size());
  Channels out(2, std::vector<float>(len, 0.0f));
  auto add = [&](const std::vector<float>& in, float gl, float gr) {
    const std::size_t n = std::min(len, in.size());
    // Skipping a zero gain also keeps an infinite or NaN sample from reaching a side it does not
    // feed, as its product with zero would be NaN.
    if (gl != 0.0f) {
      for (std::size_t j = 0; j < n; ++j) out[0][j] += in[j] * gl;
    }
    if (gr != 0.0f) {
      for (std::size_t j = 0; j < n; ++j) out[1][j] += in[j] * gr;
    }
  };
  const auto roles = format.speakers();
  if (roles.size() == buffers.size()) {
    for (std::size_t j = 0; j < roles.size(); ++j)
      add(buffers[j], role(roles[j]).fold_left, role(roles[j]).fold_right);
  } else {
    // When the roles do not match the buffers, the first buffer alone is heard, at equal level on
    // both sides.
    add(buffers[0], kHalfPower, kHalfPower);
  }
  return out;
}

// Keeps one peak per buffer, and a buffer shorter than `frames` reads as 0 rather than being
// measured in part. A single channel shows on both left and right; channels past the second appear
// only in `peaks`.
void StripMeter::measure(std::span<const std::vector<float>> buffers, std::size_t frames, float gr) {
  peaks.resize(buffers.size(), 0.0f);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    float peak = 0.0f;
    if (frames > 0 && buffers[i].size() >= frames) peak = dsp::offline::peak({buffers[i].data(), frames});
    peaks[i] = peak;
  }
  left = peaks.empty() ? 0.0f : peaks[0];
  right = peaks.size() >= 2 ? peaks[1] : left;
  gain_reduction_db = gr;
}

// Gives the automated pan at a position, or the track's fixed one where automation is off or has
// no points. The search relies on points sorted by position.
float pan_at(const model::track::Track& track, std::size_t index, std::int64_t position) noexcept {
  const auto& pans = track.mixer.pan;
  const float fixed = index < pans.size() ? pans[index] : (index == 0 ? 0.0f : 1.0f);
  // The lane index is eight bits wide, so 256 would wrap round to channel 0's lane.
  if (track.mixer.automation_mode == model::automation::AutomationMode::Off || index > 255) return fixed;
  const auto* lane = track.lane(model::automation::AutoParam::pan(static_cast<std::uint8_t>(index)));
  if (lane == nullptr || lane->points.empty()) return fixed;
  const auto& pts = lane->points;
  // Positions up to the first point hold its value, which also guarantees the search below has a
  // point to step back to.
  if (position <= pts.front().at || pts.size() == 1) return pts.front().value;
  // The last point at or before the position.
  const auto after = std::upper_bound(pts.begin(), pts.end(), position,
                                      [](std::int64_t p, const auto& pt) { return p < pt.at; });
  const auto p = std::prev(after);
  // The value holds after the last point and between the points of a stepped lane.
  if (after == pts.end() || after->at <= p->at || lane->param.stepped()) return p->value;
  // The distances are subtracted as integers before conversion, which keeps precision late in a
  // session. Between -1 at 100 and 1 at 300, position 150 gives 0.25 and so a pan of -0.5.
  const float frac = static_cast<float>(position - p->at) / static_cast<float>(after->at - p->at);
  return p->value + frac * (after->value - p->value);
}

}  // namespace halvorin::mix
