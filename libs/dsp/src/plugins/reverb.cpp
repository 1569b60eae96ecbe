#include <halvorin/dsp/plugins/reverb.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <halvorin/base/numbers.hpp>

#include "lanes.hpp"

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

Reverb::Reverb(const PluginInfo& info, const Voicing& voicing) : TablePlugin(info), voicing_(&voicing) {}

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

// Per frame the reverb needs a sine and a cosine, eight all-pass steps and eight interpolated line reads,
// and a network whose every line feeds every other. Here a run of frames goes through one stage at a
// time: inputs and pre-delays; each diffuser over the whole run (its ring is read ahead of its writes, so
// four frames share a vector); the modulation's library calls in loops of their own; the read positions;
// then the network frame by frame with its eight lines in two vectors; the low cuts and the mix. Every
// lane does the float operations of the plain per-frame formulas in their order, so the output is the same
// to the bit.

namespace {

using lanes::flush4;
using lanes::Quad;
using lanes::RUN;
using lanes::RunValues;
using lanes::select4;
using Lane = lanes::QuadMask;

Quad load4(const float* p) noexcept {
  Quad q;
  std::memcpy(&q, p, sizeof q);
  return q;
}

void store4(float* p, Quad q) noexcept {
  std::memcpy(p, &q, sizeof q);
}

// The pre-delay line's next sample: `x` goes in, and comes out `p` - 1 frames later (at once below 1).
float pre_delayed(DelayLine& line, float x, float p) noexcept {
  line.write(x);
  if (p < 1.0f) return x;
  const float ring = static_cast<float>(line.buf.size());
  const float d = std::min(p, std::max(ring - 3.0f, 1.0f));
  // At most the ring's length (2^26): a 32-bit whole number holds it, and converts without a branch.
  const auto whole = static_cast<std::int32_t>(d);
  const float f = d - static_cast<float>(whole);
  const auto j = static_cast<std::size_t>(whole);
  const float a = line.read(j - 1);
  const float b = line.read(j);
  return a + (b - a) * f;
}

// The pre-delay over a run at a fixed `p`.
void pre_delay_run(DelayLine& line, const RunValues& x, RunValues& out, std::size_t len, float p) noexcept {
  const float ring = static_cast<float>(line.buf.size());
  const float d = std::min(p, std::max(ring - 3.0f, 1.0f));
  const auto whole = static_cast<std::int32_t>(d);
  const auto j = static_cast<std::size_t>(whole);
  // Writing the whole run first is the same as writing frame by frame unless a later write of the run
  // lands on a slot an earlier frame still reads, which only a delay within a run of the ring's length does.
  if (p < 1.0f || line.buf.size() - j <= len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = pre_delayed(line, x[i], p);
    return;
  }
  const float f = d - static_cast<float>(whole);
  const std::size_t first = line.pos;
  for (std::size_t i = 0; i < len; ++i) line.write(x[i]);
  for (std::size_t i = 0; i < len; ++i) {
    // Frame i was written at first + i: its reads are j - 1 and j writes before that.
    const float a = line.buf[(first + i - (j - 1)) & line.mask];
    const float b = line.buf[(first + i - j) & line.mask];
    out[i] = a + (b - a) * f;
  }
}

// Column k of the Hadamard matrix, rows 0..3 and rows 4..7.
std::array<std::array<Quad, 8>, 2> hadamard_columns() noexcept {
  std::array<std::array<Quad, 8>, 2> cols{};
  for (std::size_t half = 0; half < 2; ++half)
    for (std::size_t k = 0; k < 8; ++k)
      for (std::size_t r = 0; r < 4; ++r) cols[half][k][r] = hadamard(4 * half + r, k);
  return cols;
}

}  // namespace

void Reverb::diffuse_run(Diffuser& d, float* x, std::size_t len, float gamma) noexcept {
  const std::size_t size = d.buf.size();
  const Quad g = Quad{} + gamma;
  // Up to the ring's end every slot is read once and then written, so no frame of a stretch reads what
  // another frame of it wrote.
  for (std::size_t i = 0; i < len;) {
    const std::size_t stretch = std::min(len - i, size - d.index);
    float* b = d.buf.data() + d.index;
    float* in = x + i;
    std::size_t t = 0;
    for (; t + 4 <= stretch; t += 4) {
      const Quad z = load4(b + t);
      const Quad v = load4(in + t) + g * z;
      store4(b + t, flush4(v));
      store4(in + t, z - g * v);
    }
    for (; t < stretch; ++t) {
      const float z = b[t];
      const float v = in[t] + gamma * z;
      b[t] = flush(v);
      in[t] = z - gamma * v;
    }
    d.index += stretch;
    if (d.index == size) d.index = 0;
    i += stretch;
  }
}

void Reverb::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(channels_, buffers.size());
  if (nch == 0) return;
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float r = sample_rate_;
  const Voicing& v = *voicing_;

  Call call;
  call.gamma = 0.7f * params_.value(DIFFUSION) / 100.0f;
  call.delta = std::max(finite_or_zero(v[12] * 0.001f * r), 0.0f);
  call.phase_step = v[13] / r;
  if (size_.gliding()) {
    size_.advance(n);
    update_gains();
  }
  for (std::size_t k = 0; k < 8; ++k) {
    const float d = v[k] * size_.current * 0.001f * r;
    call.base[k] = std::isfinite(d) && d > 0.0f ? d : 0.0f;
  }
  for (std::size_t start = 0; start < n; start += RUN)
    render_run(buffers.first(nch), start, std::min(RUN, n - start), call);
}

void Reverb::render_run(Buffers buffers, std::size_t start, std::size_t len, const Call& call) noexcept {
  const std::size_t nch = buffers.size();
  const float r = sample_rate_;
  RunValues u_left, u_right, phase, sn, cs;

  RunValues x_left, x_right;
  for (std::size_t i = 0; i < len; ++i) {
    x_left[i] = finite_or_zero(buffers[0][start + i]);
    x_right[i] = nch >= 2 ? finite_or_zero(buffers[1][start + i]) : x_left[i];
  }
  if (pre_delay_.gliding()) {
    for (std::size_t i = 0; i < len; ++i) {
      float p = pre_delay_.advance(1) * 0.001f * r;
      if (!std::isfinite(p) || p < 0.0f) p = 0.0f;
      u_left[i] = pre_delayed(pre_left_, x_left[i], p);
      u_right[i] = pre_delayed(pre_right_, x_right[i], p);
    }
  } else {
    float p = pre_delay_.current * 0.001f * r;
    if (!std::isfinite(p) || p < 0.0f) p = 0.0f;
    pre_delay_run(pre_left_, x_left, u_left, len, p);
    pre_delay_run(pre_right_, x_right, u_right, len, p);
  }
  for (std::size_t j = 0; j < 4; ++j) diffuse_run(diffusers_[j], u_left.data(), len, call.gamma);
  for (std::size_t j = 4; j < 8; ++j) diffuse_run(diffusers_[j], u_right.data(), len, call.gamma);

  for (std::size_t i = 0; i < len; ++i) {
    phase_ += call.phase_step;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    phase[i] = phase_;
  }
  // Both of one angle in one loop: the compiler makes them one library call, which gives the same bits.
  for (std::size_t i = 0; i < len; ++i) {
    const float angle = TWO_PI * phase[i];
    sn[i] = std::sin(angle);
    cs[i] = std::cos(angle);
  }
  // The positions below go four frames at a time.
  for (std::size_t i = len; i % 4; ++i) sn[i] = cs[i] = 0.0f;

  // Where each line is read in each frame: the slot written j frames before it and the one before that,
  // and the weight of the older one. Four frames at a time; a delay is at most the ring's length (2^26), so
  // whole numbers fit 32 bits.
  std::array<std::array<std::int32_t, RUN>, 8> near, far;
  std::array<RunValues, 8> weight;
  Lane nearest = Lane{} + std::numeric_limits<std::int32_t>::max();
  for (std::size_t k = 0; k < 8; ++k) {
    const DelayLine& line = lines_[k];
    const Quad hi = Quad{} + std::max(static_cast<float>(line.buf.size()) - 3.0f, 1.0f);
    const Quad one = Quad{} + 1.0f;
    const float sign = (k & 4) ? -1.0f : 1.0f;
    const RunValues& wave = (k & 2) ? cs : sn;
    const auto mask = static_cast<std::int32_t>(line.mask);
    const auto pos = static_cast<std::int32_t>(line.pos);
    for (std::size_t i = 0; i < len; i += 4) {
      // The offsets of the lines are 0, sin, 0, cos, 0, -sin, 0, -cos.
      const Quad m = (k & 1) ? sign * load4(&wave[i]) : Quad{};
      Quad d = call.base[k] + call.delta * (1.0f + m);
      const Quad clamped = select4(d < one, one, select4(hi < d, hi, d));
      d = select4(lanes::abs4(d) <= std::numeric_limits<float>::max(), clamped, one);
      const Lane j = __builtin_convertvector(d, Lane);
      nearest = j < nearest ? j : nearest;
      store4(&weight[k][i], d - __builtin_convertvector(j, Quad));
      const Lane frame = Lane{0, 1, 2, 3} + static_cast<std::int32_t>(i);
      const Lane a = (pos + frame - j) & mask;
      const Lane b = (pos + frame - j - 1) & mask;
      std::memcpy(&near[k][i], &a, sizeof a);
      std::memcpy(&far[k][i], &b, sizeof b);
    }
  }

  const std::int32_t shortest = std::min(std::min(nearest[0], nearest[1]), std::min(nearest[2], nearest[3]));
  static const auto H = hadamard_columns();
  RunValues y_left, y_right;
  std::array<float*, 8> ring;
  for (std::size_t k = 0; k < 8; ++k) ring[k] = lines_[k].buf.data();
  Quad state0{damping_states_[0], damping_states_[1], damping_states_[2], damping_states_[3]};
  Quad state1{damping_states_[4], damping_states_[5], damping_states_[6], damping_states_[7]};
  const Quad gain0{gains_[0], gains_[1], gains_[2], gains_[3]};
  const Quad gain1{gains_[4], gains_[5], gains_[6], gains_[7]};
  const float damping = damping_;
  // The low cuts run here too, so that their chains overlap the network's; in locals, which the ring
  // stores cannot overwrite.
  Biquad cut_left = low_cut_left_, cut_right = low_cut_right_;
  // Frame i's reads, damping and low-cut output taps; the damped values of the eight lines come back.
  const auto read_lines = [&](std::size_t i, Quad & e0, Quad & e1) __attribute__((always_inline)) {
    const auto tap = [&](std::size_t k) {
      const float a = ring[k][near[k][i]];
      const float b = ring[k][far[k][i]];
      return a + (b - a) * weight[k][i];
    };
    const Quad o0{tap(0), tap(1), tap(2), tap(3)};
    const Quad o1{tap(4), tap(5), tap(6), tap(7)};
    state0 = flush4(o0 + (state0 - o0) * damping);
    state1 = flush4(o1 + (state1 - o1) * damping);
    e0 = gain0 * state0;
    e1 = gain1 * state1;
    y_left[i] = cut_left.step(0.4f * (o0[0] - o0[2] + o1[0] - o1[2]));
    y_right[i] = cut_right.step(0.4f * (o0[1] - o0[3] + o1[1] - o1[3]));
  };
  const auto slot = [&](std::size_t k, std::size_t i) -> float& {
    return ring[k][(lines_[k].pos + i) & lines_[k].mask];
  };

  if (shortest >= static_cast<std::int32_t>(len)) {
    // No read of this run reaches a frame written in it, so the reads go first and the mixing matrix
    // then works on four frames at a time, each row's sum in its own order.
    std::array<RunValues, 8> e;
    for (std::size_t i = 0; i < len; ++i) {
      Quad e0, e1;
      read_lines(i, e0, e1);
      for (std::size_t k = 0; k < 4; ++k) {
        e[k][i] = e0[k];
        e[k + 4][i] = e1[k];
      }
    }
    for (std::size_t i = len; i % 4; ++i) {
      for (auto& line : e) line[i] = 0.0f;
      u_left[i] = u_right[i] = 0.0f;
    }
    for (std::size_t row = 0; row < 8; ++row) {
      const RunValues& u = (row & 1) ? u_right : u_left;
      const std::array<float, 8> h = [&] {
        std::array<float, 8> out;
        for (std::size_t k = 0; k < 8; ++k) out[k] = H[row / 4][k][row % 4];
        return out;
      }();
      for (std::size_t i = 0; i < len; i += 4) {
        Quad sum{};
        for (std::size_t k = 0; k < 8; ++k) sum += h[k] * load4(&e[k][i]);
        const Quad w = flush4(0.5f * load4(&u[i]) + INV_SQRT8 * sum);
        const std::size_t at = (lines_[row].pos + i) & lines_[row].mask;
        if (i + 4 <= len && at + 4 <= lines_[row].buf.size()) {
          store4(ring[row] + at, w);
          continue;
        }
        for (std::size_t l = 0; l < 4 && i + l < len; ++l) slot(row, i + l) = w[l];
      }
    }
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      Quad e0, e1;
      read_lines(i, e0, e1);
      Quad sum0{}, sum1{};
      for (std::size_t k = 0; k < 8; ++k) {
        const float e = k < 4 ? e0[k] : e1[k - 4];
        sum0 += H[0][k] * e;
        sum1 += H[1][k] * e;
      }
      const Quad u{u_left[i], u_right[i], u_left[i], u_right[i]};
      const Quad w0 = flush4(0.5f * u + INV_SQRT8 * sum0);
      const Quad w1 = flush4(0.5f * u + INV_SQRT8 * sum1);
      for (std::size_t k = 0; k < 4; ++k) {
        slot(k, i) = w0[k];
        slot(k + 4, i) = w1[k];
      }
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    damping_states_[k] = state0[k];
    damping_states_[k + 4] = state1[k];
  }
  for (auto& line : lines_) line.pos = (line.pos + len) & line.mask;
  low_cut_left_ = cut_left;
  low_cut_right_ = cut_right;

  RunValues mid, side, mix, width;
  lanes::glide(width_, width, len);
  lanes::glide(mix_, mix, len);
  for (std::size_t i = 0; i < len; ++i) {
    const float yl = y_left[i];
    const float yr = y_right[i];
    mid[i] = 0.5f * (yl + yr);
    side[i] = 0.5f * (yl - yr) * width[i];
  }
  if (nch == 1) {
    float* s = buffers[0].data() + start;
    for (std::size_t i = 0; i < len; ++i) s[i] = mid[i] * mix[i] + finite_or_zero(s[i]) * (1.0f - mix[i]);
    return;
  }
  for (std::size_t c = 0; c < nch; ++c) {
    float* s = buffers[c].data() + start;
    for (std::size_t i = 0; i < len; ++i) {
      const float wet = (c & 1) ? mid[i] - side[i] : mid[i] + side[i];
      s[i] = wet * mix[i] + finite_or_zero(s[i]) * (1.0f - mix[i]);
    }
  }
}

}  // namespace halvorin::dsp::plugins
