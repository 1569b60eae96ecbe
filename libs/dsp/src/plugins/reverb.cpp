#include <halvorin/dsp/plugins/reverb.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

#include <halvorin/base/numbers.hpp>

namespace halvorin::dsp::plugins {

const Voicing ROOM_VOICING{23.13f, 27.71f, 31.87f, 36.29f, 41.33f, 45.67f, 51.09f,
                           56.93f, 4.71f,  3.59f,  12.73f, 9.31f,  0.25f,  0.7f};
const Voicing PLATE_VOICING{13.71f, 17.93f, 21.07f, 24.73f, 28.31f, 32.89f, 36.13f,
                            40.31f, 3.13f,  4.27f,  7.93f,  11.29f, 0.4f,   1.1f};

namespace {

enum : std::size_t { MIX, PRE_DELAY, DECAY, SIZE, DAMPING, DIFFUSION, WIDTH, LOW_CUT };

// The right diffusers are a little longer than the left ones, which decorrelates the two sides.
constexpr std::array<float, 2> SPREAD{1.0f, 1.071f};
constexpr float LARGEST_SIZE = 1.6f;
constexpr float TWO_PI = 6.2831855f;
constexpr float INV_SQRT8 = 0.35355338f;

float size_scale(float size) noexcept {
  return 0.35f + size * 1.25f / 100.0f;
}

float finite_or_zero(float v) noexcept {
  return std::isfinite(v) ? v : 0.0f;
}

// Sign of the natural-order Hadamard entry H[r][k].
constexpr float hadamard(std::size_t r, std::size_t k) noexcept {
  return (std::popcount(r & k) & 1) ? -1.0f : 1.0f;
}

}  // namespace

Reverb::Reverb(const PluginInfo& info, const Voicing& voicing)
    : params_(info.params), info_(&info), voicing_(&voicing) {}

Reverb Reverb::build(const PluginInfo& info, const Voicing& voicing) {
  Reverb r(info, voicing);
  r.update();
  r.mix_.jump();
  r.size_.jump();
  r.pre_delay_.jump();
  r.width_.jump();
  // Gains follow the size now at its target.
  r.update_gains();
  return r;
}

void Reverb::update() {
  const float r = sample_rate_;
  mix_.target = params_.value(MIX) / 100.0f;
  pre_delay_.target = params_.value(PRE_DELAY);
  size_.target = size_scale(params_.value(SIZE));
  width_.target = params_.value(WIDTH) / 100.0f;
  low_cut_left_.set(FilterKind::HighPass, params_.value(LOW_CUT), 0.70710677f, 0.0f, r);
  low_cut_right_.set(FilterKind::HighPass, params_.value(LOW_CUT), 0.70710677f, 0.0f, r);
  damping_ = std::exp(-TWO_PI * params_.value(DAMPING) / r);
  update_gains();
}

void Reverb::update_gains() {
  const float t = std::max(params_.value(DECAY), 0.05f);
  const float s = size_.current;
  for (std::size_t k = 0; k < 8; ++k) {
    const float g = std::pow(10.0f, -3.0f * (*voicing_)[k] * s * 0.001f / t);
    gains_[k] = std::min(g, 0.9999f);
  }
}

void Reverb::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  const float r = sane_rate(sample_rate);
  sample_rate_ = r;
  channels_ = sane_channels(channels);
  const auto pre = static_cast<std::size_t>(std::floor(0.25f * r)) + 4;
  pre_left_.allocate(pre);
  pre_right_.allocate(pre);
  for (std::size_t side = 0; side < 2; ++side) {
    for (std::size_t j = 0; j < 4; ++j) {
      const float len = std::floor((*voicing_)[8 + j] * SPREAD[side] * 0.001f * r);
      const std::size_t n = std::isfinite(len) ? std::max<std::size_t>(base::f64_to_u64(double{len}), 1) : 1;
      Diffuser& d = diffusers_[side * 4 + j];
      d.buf.assign(n, 0.0f);
      d.index = 0;
    }
  }
  const float depth = (*voicing_)[12] * 0.001f * r;
  for (std::size_t k = 0; k < 8; ++k) {
    const float len = LARGEST_SIZE * (*voicing_)[k] * 0.001f * r + depth + 4.0f;
    lines_[k].allocate(base::f64_to_u64(double{std::floor(len)}));
  }
  mix_.coeff = smoothing_coeff(0.03f, r);
  size_.coeff = smoothing_coeff(0.2f, r);
  pre_delay_.coeff = smoothing_coeff(0.1f, r);
  width_.coeff = smoothing_coeff(0.03f, r);
  update();
  reset();
}

void Reverb::reset() {
  pre_left_.clear();
  pre_right_.clear();
  for (auto& d : diffusers_) std::fill(d.buf.begin(), d.buf.end(), 0.0f);
  for (auto& l : lines_) l.clear();
  damping_states_.fill(0.0f);
  low_cut_left_.reset();
  low_cut_right_.reset();
  mix_.jump();
  size_.jump();
  pre_delay_.jump();
  width_.jump();
  update_gains();
  phase_ = 0.0f;
}

bool Reverb::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

std::size_t Reverb::tail_samples() const {
  const float pre = params_.value(PRE_DELAY) * 0.001f;
  const float decay = params_.value(DECAY) * 1.3f;
  const float seconds = pre + decay + 0.1f;
  const float samples = seconds * sample_rate_;
  return static_cast<std::size_t>(std::max<std::int64_t>(base::f64_trunc_i64(double{samples}), 0));
}

float Reverb::diffuse(Diffuser& d, float x, float gamma) noexcept {
  const float z = d.buf[d.index];
  const float v = x + gamma * z;
  d.buf[d.index] = flush(v);
  if (++d.index == d.buf.size()) d.index = 0;
  return z - gamma * v;
}

float Reverb::pre_delayed(DelayLine& line, float x, float p) const noexcept {
  line.write(x);
  if (p < 1.0f) return x;
  const float ring = static_cast<float>(line.buf.size());
  const float d = std::min(p, std::max(ring - 3.0f, 1.0f));
  const auto j = static_cast<std::size_t>(d);
  const float f = d - static_cast<float>(j);
  const float a = line.read(j - 1);
  const float b = line.read(j);
  return a + (b - a) * f;
}

void Reverb::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(channels_, buffers.size());
  if (nch == 0) return;
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float r = sample_rate_;
  const Voicing& v = *voicing_;

  const float gamma = 0.7f * params_.value(DIFFUSION) / 100.0f;
  const float delta = std::max(finite_or_zero(v[12] * 0.001f * r), 0.0f);
  const float phase_step = v[13] / r;
  if (size_.gliding()) {
    size_.advance(n);
    update_gains();
  }
  std::array<float, 8> base{};
  for (std::size_t k = 0; k < 8; ++k) {
    const float d = v[k] * size_.current * 0.001f * r;
    base[k] = std::isfinite(d) && d > 0.0f ? d : 0.0f;
  }

  for (std::size_t i = 0; i < n; ++i) {
    const float x_left = finite_or_zero(buffers[0][i]);
    const float x_right = nch >= 2 ? finite_or_zero(buffers[1][i]) : x_left;

    float p = pre_delay_.advance(1) * 0.001f * r;
    if (!std::isfinite(p) || p < 0.0f) p = 0.0f;
    float u_left = pre_delayed(pre_left_, x_left, p);
    for (std::size_t j = 0; j < 4; ++j) u_left = diffuse(diffusers_[j], u_left, gamma);
    float u_right = pre_delayed(pre_right_, x_right, p);
    for (std::size_t j = 4; j < 8; ++j) u_right = diffuse(diffusers_[j], u_right, gamma);

    phase_ += phase_step;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    const float sn = std::sin(TWO_PI * phase_);
    const float cs = std::cos(TWO_PI * phase_);
    const std::array<float, 8> offsets{0.0f, sn, 0.0f, cs, 0.0f, -sn, 0.0f, -cs};

    std::array<float, 8> reads{};
    std::array<float, 8> damped{};
    for (std::size_t k = 0; k < 8; ++k) {
      const DelayLine& line = lines_[k];
      float d = base[k] + delta * (1.0f + offsets[k]);
      const float ring = static_cast<float>(line.buf.size());
      d = std::isfinite(d) ? std::clamp(d, 1.0f, std::max(ring - 3.0f, 1.0f)) : 1.0f;
      const auto j = static_cast<std::size_t>(d);
      const float f = d - static_cast<float>(j);
      // Read before this frame's write: "j frames before this frame" is read(j - 1).
      const float a = line.read(j - 1);
      const float b = line.read(j);
      reads[k] = a + (b - a) * f;
      damping_states_[k] = flush(reads[k] + (damping_states_[k] - reads[k]) * damping_);
      damped[k] = gains_[k] * damping_states_[k];
    }
    for (std::size_t row = 0; row < 8; ++row) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < 8; ++k) sum += hadamard(row, k) * damped[k];
      const float u = (row & 1) ? u_right : u_left;
      lines_[row].write(flush(0.5f * u + INV_SQRT8 * sum));
    }

    const float y_left = low_cut_left_.step(0.4f * (reads[0] - reads[2] + reads[4] - reads[6]));
    const float y_right = low_cut_right_.step(0.4f * (reads[1] - reads[3] + reads[5] - reads[7]));
    const float w = width_.advance(1);
    const float m = mix_.advance(1);
    const float mid = 0.5f * (y_left + y_right);
    if (nch == 1) {
      float& s = buffers[0][i];
      s = mid * m + finite_or_zero(s) * (1.0f - m);
      continue;
    }
    const float side = 0.5f * (y_left - y_right) * w;
    for (std::size_t c = 0; c < nch; ++c) {
      float& s = buffers[c][i];
      const float wet = (c & 1) ? mid - side : mid + side;
      s = wet * m + finite_or_zero(s) * (1.0f - m);
    }
  }
}

}  // namespace halvorin::dsp::plugins
