#include <halvorin/dsp/plugins/modulation.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include <halvorin/base/numbers.hpp>

#include "lanes.hpp"

namespace halvorin::dsp::plugins {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;

// Per-frame phase increment of an LFO: rate / fs, limited to [0, 0.5], 0 when not finite.
float lfo_increment(float rate, float fs) noexcept {
  const float inc = rate / fs;
  return std::isfinite(inc) ? std::clamp(inc, 0.0f, 0.5f) : 0.0f;
}

float advance_phase(float phase, float inc) noexcept {
  phase += inc;
  return phase >= 1.0f ? phase - 1.0f : phase;
}

float channel_lfo(float phase, std::size_t channel, float odd_offset) noexcept {
  if (channel & 1) phase = advance_phase(phase, odd_offset);
  return std::sin(TWO_PI * phase);
}

void set_target(Smoother& s, float v) noexcept {
  if (std::isfinite(v)) s.target = v;
}

// Catmull-Rom read `d` samples back from base slot (pos - V), where pos is the index the caller chose.
float cubic_read(const DelayLine& line, std::size_t pos, float d) noexcept {
  const std::size_t ring = line.buf.size();
  const float upper = std::max(static_cast<float>(ring >= 3 ? ring - 3 : 0) - 1.0f, 2.0f);
  const float clamped = std::isfinite(d) ? std::min(std::max(d, 2.0f), upper) : 2.0f;
  const auto v = static_cast<std::size_t>(clamped);
  const float t = clamped - static_cast<float>(v);
  const std::size_t b = pos - v;
  const std::size_t m = line.mask;
  const float p = line.buf[(b + 1) & m];
  const float y0 = line.buf[b & m];
  const float y1 = line.buf[(b - 1) & m];
  const float y2 = line.buf[(b - 2) & m];
  const float c1 = 0.5f * (y1 - p);
  const float c2 = p - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
  const float c3 = 1.5f * (y0 - y1) + 0.5f * (y2 - p);
  return ((c3 * t + c2) * t + c1) * t + y0;
}

std::size_t to_count(float v) noexcept {
  if (!std::isfinite(v) || v <= 0.0f) return 0;
  return static_cast<std::size_t>(std::max<std::int64_t>(base::f64_trunc_i64(double{v}), 0));
}

std::size_t line_size(float seconds, float fs) {
  return static_cast<std::size_t>(std::floor(seconds * fs)) + 8;
}

enum FxParam : std::size_t { FX_RATE, FX_DEPTH, FX_DELAY, FX_FEEDBACK, FX_MIX, FX_SPREAD };
enum PhaserParam : std::size_t { PH_RATE, PH_DEPTH, PH_STAGES, PH_FEEDBACK, PH_CENTER, PH_MIX };
enum DelayParam : std::size_t { D_TIME, D_FEEDBACK, D_MIX, D_MOD_RATE, D_MOD_DEPTH, D_LPF };

constexpr std::array<std::size_t, 5> STAGE_COUNTS{2, 4, 6, 8, 12};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Chorus and flanger

ModFx::ModFx(std::uint8_t variant)
    : TablePlugin(variant == 0 ? CHORUS_INFO : FLANGER_INFO), variant_(variant) {}

ModFx ModFx::build(std::uint8_t variant) {
  ModFx fx(variant);
  fx.update_targets();
  return fx;
}

void ModFx::update_targets() noexcept {
  set_target(delay_, params_.value(FX_DELAY));
  set_target(depth_, params_.value(FX_DEPTH) / 100.0f);
  set_target(fb_, params_.value(FX_FEEDBACK) / 100.0f);
  set_target(mix_, params_.value(FX_MIX) / 100.0f);
}

void ModFx::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t c = sane_channels(channels);
  lines_.assign(c, DelayLine{});
  for (auto& l : lines_) l.allocate(line_size(0.045f, sample_rate_));
  feedback_.assign(c, 0.0f);
  const float coeff = smoothing_coeff(0.03f, sample_rate_);
  delay_.coeff = depth_.coeff = fb_.coeff = mix_.coeff = coeff;
  update_targets();
  reset();
}

void ModFx::reset() {
  for (auto& l : lines_) l.clear();
  std::fill(feedback_.begin(), feedback_.end(), 0.0f);
  phase_ = 0.0f;
  delay_.jump();
  depth_.jump();
  fb_.jump();
  mix_.jump();
}

bool ModFx::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

std::size_t ModFx::tail_samples() const {
  return to_count(0.2f * sample_rate_);
}

void ModFx::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), lines_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float inc = lfo_increment(params_.value(FX_RATE), sample_rate_);
  const bool flanger = variant_ != 0;
  const float offset = flanger ? 0.25f : params_.value(FX_SPREAD) / 100.0f * 0.25f;
  for (std::size_t i = 0; i < n; ++i) {
    const float e = delay_.advance(1);
    const float g = depth_.advance(1);
    const float f = fb_.advance(1);
    const float m = mix_.advance(1);
    phase_ = advance_phase(phase_, inc);
    for (std::size_t c = 0; c < nch; ++c) {
      float& sample = buffers[c][i];
      const float x = std::isfinite(sample) ? sample : 0.0f;
      const float s = channel_lfo(phase_, c, offset);
      const float ms =
          flanger ? std::max(e * (1.0f - (1.0f - s) * (g * 0.5f)), 0.05f) : (s + 1.0f) * 3.0f * g + e;
      DelayLine& line = lines_[c];
      line.write(flush(feedback_[c] * f + x));
      const float y = cubic_read(line, line.pos, ms * 0.001f * sample_rate_);
      feedback_[c] = flush(y);
      sample = y * m + x * (1.0f - m);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Phaser

Phaser::Phaser() : TablePlugin(PHASER_INFO) {
  update_targets();
}

void Phaser::update_targets() noexcept {
  set_target(depth_, params_.value(PH_DEPTH) / 100.0f);
  set_target(fb_, params_.value(PH_FEEDBACK) / 100.0f);
  set_target(centre_, params_.value(PH_CENTER));
  set_target(mix_, params_.value(PH_MIX) / 100.0f);
}

void Phaser::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  allpass_.assign(channels_, std::array<float, 12>{});
  feedback_.assign(channels_, 0.0f);
  const float coeff = smoothing_coeff(0.03f, sample_rate_);
  depth_.coeff = fb_.coeff = centre_.coeff = mix_.coeff = coeff;
  update_targets();
  reset();
}

void Phaser::reset() {
  for (auto& a : allpass_) a.fill(0.0f);
  std::fill(feedback_.begin(), feedback_.end(), 0.0f);
  phase_ = 0.0f;
  depth_.jump();
  fb_.jump();
  centre_.jump();
  mix_.jump();
}

bool Phaser::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

std::size_t Phaser::tail_samples() const {
  return to_count(0.1f * sample_rate_);
}

namespace {

// Per frame the phaser needs a sine, a power of two and a tangent for each LFO phase, and per sample a
// chain of dependent multiplies and adds through every stage. Interleaved frame by frame, each waits on
// the one before. Here a short run of frames goes through three steps: the smoothed values and LFO
// phases; the coefficients, one library function at a time over the whole run, so that many calls are
// under way at once; then the chains, four channels side by side in one vector, their memories held in
// registers. Every float operation is the one of the plain per-sample formulas, in the same order and
// with the library's functions, so the output is the same to the bit.

using lanes::finite4;
using lanes::flush4;
using lanes::glide;
using lanes::kept4;
using lanes::Quad;
using lanes::QuadMask;
using lanes::RUN;
using lanes::select4;

// The smoothed values and LFO phases of a run of frames (phase 0 for the even channels, 1 for the odd),
// and the all-pass coefficient of each frame at each phase.
struct Run {
  std::size_t len = 0;
  std::array<float, RUN> depth, feedback, centre, mix;
  std::array<std::array<float, RUN>, 2> phase, coeff;
};

// The all-pass coefficient (k - 1) / (k + 1) of every frame of the run at the first `phases` LFO phases.
// Each library function has a loop of its own: the calls of one loop do not wait on each other, so many
// are under way at once.
void sweep_coefficients(Run& run, std::size_t phases, float fmax, float rate) {
  std::array<float, RUN> v;
  for (std::size_t p = 0; p < phases; ++p) {
    for (std::size_t i = 0; i < run.len; ++i) v[i] = std::sin(TWO_PI * run.phase[p][i]);
    for (std::size_t i = 0; i < run.len; ++i) v[i] = std::exp2(v[i] * 2.0f * run.depth[i]);
    for (std::size_t i = 0; i < run.len; ++i)
      v[i] = PI * std::min(std::max(run.centre[i] * v[i], 20.0f), fmax) / rate;
    for (std::size_t i = 0; i < run.len; ++i) v[i] = std::tan(v[i]);
    for (std::size_t i = 0; i < run.len; ++i) run.coeff[p][i] = (v[i] - 1.0f) / (v[i] + 1.0f);
  }
}

// Where one vector of up to four channels reads and writes: lanes without a channel point at scratch.
struct Lanes {
  std::array<float*, 4> io;   // the run's samples
  std::array<float*, 4> mem;  // twelve all-pass memories
  std::array<float*, 4> fb;   // the feedback memory
};

// The channels of `lanes` through N stages for the frames of the run.
template <std::size_t N>
void chains(const Run& run, const Lanes& lanes) {
  Quad m[N];
  for (std::size_t j = 0; j < N; ++j)
    m[j] = Quad{lanes.mem[0][j], lanes.mem[1][j], lanes.mem[2][j], lanes.mem[3][j]};
  // The feedback memory is the flushed chain output. The next frame's chain input is worked out both
  // from that output and from a flushed 0, and the flush test picks one, which keeps the test off the
  // path from frame to frame.
  Quad last{*lanes.fb[0], *lanes.fb[1], *lanes.fb[2], *lanes.fb[3]};
  QuadMask keep = kept4(last);
  const auto& io = lanes.io;
  for (std::size_t i = 0; i < run.len; ++i) {
    Quad x{io[0][i], io[1][i], io[2][i], io[3][i]};
    x = finite4(x);
    const Quad a{run.coeff[0][i], run.coeff[1][i], run.coeff[0][i], run.coeff[1][i]};
    const float f = run.feedback[i];
    Quad q = select4(keep, last * f + x, Quad{} * f + x);
    for (std::size_t j = 0; j < N; ++j) {
      const Quad y = a * q + m[j];
      m[j] = flush4(q - a * y);
      q = y;
    }
    last = q;
    keep = kept4(q);
    const Quad out = q * run.mix[i] + x * (1.0f - run.mix[i]);
    for (std::size_t l = 0; l < 4; ++l) io[l][i] = out[l];
  }
  const Quad fb = flush4(last);
  for (std::size_t l = 0; l < 4; ++l) {
    for (std::size_t j = 0; j < N; ++j) lanes.mem[l][j] = m[j][l];
    *lanes.fb[l] = fb[l];
  }
}

using ChainFn = void (*)(const Run&, const Lanes&);
constexpr std::array<ChainFn, 5> CHAINS{chains<2>, chains<4>, chains<6>, chains<8>, chains<12>};
static_assert(STAGE_COUNTS == std::array<std::size_t, 5>{2, 4, 6, 8, 12});

}  // namespace

void Phaser::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min<std::size_t>(buffers.size(), channels_);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float inc = lfo_increment(params_.value(PH_RATE), sample_rate_);
  const float stages_value = std::round(params_.value(PH_STAGES));
  const std::size_t index = std::isfinite(stages_value) && stages_value > 0.0f
                                ? std::min<std::size_t>(static_cast<std::size_t>(stages_value), 4)
                                : 0;
  const ChainFn chain = CHAINS[index];
  const float fmax = 0.45f * sample_rate_;

  Run run;
  std::array<float, RUN> scratch{};
  std::array<float, 12> mem_scratch{};
  float fb_scratch = 0.0f;
  for (std::size_t start = 0; start < n; start += RUN) {
    run.len = std::min(RUN, n - start);
    glide(depth_, run.depth, run.len);
    glide(fb_, run.feedback, run.len);
    glide(centre_, run.centre, run.len);
    glide(mix_, run.mix, run.len);
    for (std::size_t i = 0; i < run.len; ++i) {
      phase_ = advance_phase(phase_, inc);
      run.phase[0][i] = phase_;
      run.phase[1][i] = advance_phase(phase_, 0.25f);
    }
    if (nch == 0) continue;
    sweep_coefficients(run, nch > 1 ? 2 : 1, fmax, sample_rate_);
    if (nch == 1) std::copy_n(run.coeff[0].begin(), run.len, run.coeff[1].begin());
    for (std::size_t first = 0; first < nch; first += 4) {
      Lanes lanes;
      for (std::size_t l = 0; l < 4; ++l) {
        const std::size_t c = first + l;
        if (c < nch) {
          lanes.io[l] = buffers[c].data() + start;
          lanes.mem[l] = allpass_[c].data();
          lanes.fb[l] = &feedback_[c];
        } else {
          scratch.fill(0.0f);
          lanes.io[l] = scratch.data();
          lanes.mem[l] = mem_scratch.data();
          lanes.fb[l] = &fb_scratch;
        }
      }
      chain(run, lanes);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Mod delay

ModDelay::ModDelay() : TablePlugin(DELAY_INFO) {
  update_targets();
}

void ModDelay::update_targets() noexcept {
  set_target(time_, params_.value(D_TIME));
  set_target(fb_, params_.value(D_FEEDBACK) / 100.0f);
  set_target(mix_, params_.value(D_MIX) / 100.0f);
  set_target(depth_, params_.value(D_MOD_DEPTH) / 100.0f * 5.0f);
  lpf_coeff_ = std::exp(-TWO_PI * params_.value(D_LPF) / sample_rate_);
}

void ModDelay::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  const std::size_t c = sane_channels(channels);
  lines_.assign(c, DelayLine{});
  for (auto& l : lines_) l.allocate(line_size(2.01f, sample_rate_));
  lowpass_.assign(c, 0.0f);
  time_.coeff = smoothing_coeff(0.12f, sample_rate_);
  fb_.coeff = mix_.coeff = depth_.coeff = smoothing_coeff(0.02f, sample_rate_);
  update_targets();
  reset();
}

void ModDelay::reset() {
  for (auto& l : lines_) l.clear();
  std::fill(lowpass_.begin(), lowpass_.end(), 0.0f);
  phase_ = 0.0f;
  time_.jump();
  fb_.jump();
  mix_.jump();
  depth_.jump();
}

bool ModDelay::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

std::size_t ModDelay::tail_samples() const {
  const float f = std::min(std::fabs(params_.value(D_FEEDBACK)) / 100.0f, 0.99f);
  float repeats = 1.0f;
  if (!(f < 0.001f)) repeats = std::min(-60.0f / (20.0f * std::log10(f)), 500.0f) + 1.0f;
  return to_count(repeats * params_.value(D_TIME) * 0.001f * sample_rate_);
}

void ModDelay::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), lines_.size());
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  const float inc = lfo_increment(params_.value(D_MOD_RATE), sample_rate_);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = time_.advance(1);
    const float f = fb_.advance(1);
    const float m = mix_.advance(1);
    const float p = depth_.advance(1);
    phase_ = advance_phase(phase_, inc);
    for (std::size_t c = 0; c < nch; ++c) {
      float& sample = buffers[c][i];
      const float x = std::isfinite(sample) ? sample : 0.0f;
      const float s = channel_lfo(phase_, c, 0.25f);
      float d = (p * 0.5f * (s + 1.0f) + t) * 0.001f * sample_rate_;
      if (!std::isfinite(d) || d < 0.0f) d = 0.0f;
      DelayLine& line = lines_[c];
      const float y = cubic_read(line, line.pos, d);
      const float lp = flush((lowpass_[c] - y) * lpf_coeff_ + y);
      lowpass_[c] = lp;
      line.write(flush(lp * f + x));
      sample = lp * m + x * (1.0f - m);
    }
  }
}

}  // namespace halvorin::dsp::plugins
