/*
 * Equalizes audio with a cascade of filter sections per channel, followed by one overall gain. A
 * parameter change sets smoother targets; process moves the smoothers in sub-blocks, has a design
 * function turn their current values into coefficients, and copies these to every channel. The two
 * variants differ in parameter table, section count, design function and gain rows, which the
 * factories pass in. prepare must run before process to size filters_, which holds channel after
 * channel with sections_ entries each.
 */
#include <halvorin/dsp/plugins/eq.hpp>

#include <algorithm>
#include <cmath>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::plugins {

namespace {

constexpr float GLIDE_SECONDS = 0.02f;
constexpr std::size_t SUB_BLOCK = 32;
constexpr float FLAT_DB = 0.0001f;

constexpr std::array<std::size_t, 1> EQ1_GAINS{4};
// Input and output gain are rows 0 and 22; the cascade is linear, so both can be applied after it
// as one sum in dB.
constexpr std::array<std::size_t, 2> EQ7_GAINS{0, 22};

std::uint32_t whole(float v) {
  return base::f64_to_u32(double{v});
}

}  // namespace

void design_eq1(std::span<const float> v, float fs, std::span<Coeffs> out) {
  const float freq = v[1], gain = v[2], q = v[3];
  static constexpr std::array<FilterKind, 7> KINDS{
      FilterKind::Peak,    FilterKind::LowShelf, FilterKind::HighShelf, FilterKind::HighPass,
      FilterKind::LowPass, FilterKind::Notch,    FilterKind::BandPass};
  const std::uint32_t t = whole(v[0]);
  // Type 0 and out-of-range numbers fall through to the peak filter, which becomes a plain
  // pass-through at flat gain.
  if (t >= 1 && t <= 6) {
    out[0] = Coeffs::design(KINDS[t], freq, q, gain, fs);
  } else if (std::fabs(gain) < FLAT_DB) {
    out[0] = Coeffs::identity();
  } else {
    out[0] = Coeffs::design(FilterKind::Peak, freq, q, gain, fs);
  }
}

std::array<Coeffs, 2> pass_filter(std::uint32_t slope, FilterKind kind, float freq, float fs) {
  const FilterKind first_order =
      kind == FilterKind::HighPass ? FilterKind::OnePoleHighPass : FilterKind::OnePoleLowPass;
  switch (slope) {
    case 0:
      return {Coeffs::design(first_order, freq, 0.70710677f, 0.0f, fs), Coeffs::identity()};
    // A first-order section and one with Q 1 form a third-order Butterworth filter; the Q pair
    // 0.541 and 1.307 in the next case forms the fourth-order one.
    case 2:
      return {Coeffs::design(first_order, freq, 0.70710677f, 0.0f, fs),
              Coeffs::design(kind, freq, 1.0f, 0.0f, fs)};
    case 3:
      return {Coeffs::design(kind, freq, 0.5411961f, 0.0f, fs),
              Coeffs::design(kind, freq, 1.306563f, 0.0f, fs)};
    default:
      return {Coeffs::design(kind, freq, 0.70710677f, 0.0f, fs), Coeffs::identity()};
  }
}

void design_eq7(std::span<const float> v, float fs, std::span<Coeffs> out) {
  // Identity comes first, so a switched-off filter or a flat band passes its input through.
  // Sections 0 and 1 are the high-pass, 2 to 6 the bands, 7 and 8 the low-pass.
  std::fill(out.begin(), out.end(), Coeffs::identity());
  if (v[1] >= 0.5f) {
    auto hp = pass_filter(whole(v[3]), FilterKind::HighPass, v[2], fs);
    out[0] = hp[0];
    out[1] = hp[1];
  }
  auto band = [&](std::size_t section, FilterKind kind, std::size_t first) {
    const float freq = v[first], gain = v[first + 1], q = v[first + 2];
    if (std::fabs(gain) > FLAT_DB) out[section] = Coeffs::design(kind, freq, q, gain, fs);
  };
  band(2, FilterKind::LowShelf, 4);
  band(3, FilterKind::Peak, 7);
  band(4, FilterKind::Peak, 10);
  band(5, FilterKind::Peak, 13);
  band(6, FilterKind::HighShelf, 16);
  if (v[19] >= 0.5f) {
    auto lp = pass_filter(whole(v[21]), FilterKind::LowPass, v[20], fs);
    out[7] = lp[0];
    out[8] = lp[1];
  }
}

Eq::Eq(const PluginInfo& info, std::size_t sections, EqDesign design,
       std::span<const std::size_t> gain_params)
    : TablePlugin(info), sections_(sections), design_(design), gain_params_(gain_params), coeffs_(sections) {
  for (float v : params_.values()) smoothers_.emplace_back(v);
  design_values_.assign(params_.values().begin(), params_.values().end());
  update();
  for (auto& s : smoothers_) s.jump();
  overall_gain_.jump();
  redesign();
}

Eq Eq::one_band() {
  return Eq(EQ1_INFO, 1, design_eq1, EQ1_GAINS);
}
Eq Eq::seven_band() {
  return Eq(EQ7_INFO, EQ7_SECTIONS, design_eq7, EQ7_GAINS);
}

void Eq::update() {
  const auto infos = params_.infos();
  for (std::size_t i = 0; i < smoothers_.size(); ++i) {
    const float v = params_.value(i);
    if (std::isfinite(v)) smoothers_[i].target = v;
    // Choices and toggles must not glide: moving from type 0 to 4 would otherwise pass through the
    // types between.
    if (is_whole_number(infos[i].unit)) smoothers_[i].jump();
  }
  float sum = 0.0f;
  for (std::size_t i : gain_params_) sum += params_.value(i);
  // With +6 and -2 dB the sum is 4 dB, a factor of about 1.58.
  const float lin =
      (std::isnan(sum) || sum <= -144.0f) ? 0.0f : std::pow(10.0f, std::min(sum, 200.0f) / 20.0f);
  if (std::isfinite(lin)) overall_gain_.target = lin;
}

void Eq::redesign() {
  for (std::size_t i = 0; i < smoothers_.size(); ++i) design_values_[i] = smoothers_[i].current;
  design_(design_values_, sample_rate_, coeffs_);
  // Just the coefficients are replaced; each section keeps its memory, so the signal carries on
  // without a restart.
  for (std::size_t c = 0; c < channels_; ++c)
    for (std::size_t s = 0; s < sections_; ++s) filters_[c * sections_ + s].coeffs = coeffs_[s];
}

void Eq::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const float coeff = smoothing_coeff(GLIDE_SECONDS, sample_rate_);
  for (auto& s : smoothers_) s.coeff = coeff;
  overall_gain_.coeff = coeff;
  channels_ = sane_channels(channels);
  // Has to precede redesign, which writes into filters_.
  filters_.assign(channels_ * sections_, Biquad{});
  update();
  for (auto& s : smoothers_) s.jump();
  overall_gain_.jump();
  redesign();
}

void Eq::reset() {
  for (auto& f : filters_) f.reset();
  for (auto& s : smoothers_) s.jump();
  overall_gain_.jump();
  redesign();
}

bool Eq::set_param(std::string_view id, float value) {
  auto pos = params_.set(id, value);
  if (!pos) return false;
  update();
  // update has already jumped such a parameter, so its smoother is not gliding and process would
  // not redesign for it.
  if (is_whole_number(params_.infos()[*pos].unit)) redesign();
  return true;
}

// Silence into sections that hold zeros gives zeros and leaves them so, whatever the coefficients and
// the gain do meanwhile.
bool Eq::at_rest() const {
  return std::ranges::all_of(filters_, [](const Biquad& f) { return f.z1 == 0.0f && f.z2 == 0.0f; });
}

void Eq::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), channels_);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  std::array<float, SUB_BLOCK> gains{};
  for (std::size_t start = 0; start < n; start += SUB_BLOCK) {
    const std::size_t len = std::min(SUB_BLOCK, n - start);
    if (std::any_of(smoothers_.begin(), smoothers_.end(), [](const Smoother& s) { return s.gliding(); })) {
      for (auto& s : smoothers_) s.advance(len);
      redesign();
    }
    // Worked out once per frame before the channel loop, since advancing per channel would move
    // the gain too fast and give the channels different values.
    for (std::size_t k = 0; k < len; ++k) gains[k] = overall_gain_.advance(1);
    for (std::size_t c = 0; c < nch; ++c) {
      float* samples = buffers[c].data() + start;
      Biquad* cascade = filters_.data() + c * sections_;
      for (std::size_t k = 0; k < len; ++k) {
        float x = samples[k];
        for (std::size_t s = 0; s < sections_; ++s) x = cascade[s].step(x);
        samples[k] = x * gains[k];
      }
    }
  }
}

}  // namespace halvorin::dsp::plugins
