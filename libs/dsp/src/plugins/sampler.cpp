/*
 * Plays one shared sample on several voices in answer to queued note events. Parameter changes and
 * prepare pass through update, which turns the raw values into the members that the audio code
 * reads. In process the outputs are cleared, then play_block is given apply, which starts and
 * releases voices, and render_frame, which adds the voices into one frame and moves them on. A
 * voice's position counts frames of the current sample, so replacing the sample drops the voices
 * first.
 */
#include <halvorin/dsp/plugins/sampler.hpp>

#include <algorithm>
#include <cmath>

namespace halvorin::dsp::plugins {

namespace {

constexpr float GLIDE_SECONDS = 0.02f;
// Source frames a voice may move per output frame; 256 is eight octaves up when both rates are
// equal.
constexpr double MAX_STEP = 256.0;
// Keeps the tail small enough to convert to an integer.
constexpr double MAX_TAIL = 1e9;

// These values index SAMPLER_PARAMS, so their order has to match its rows.
enum SamplerParam : std::size_t {
  ROOT_NOTE,
  TRANSPOSE,
  FINE_TUNE,
  KEY_TRACK,
  KEY_LOW,
  KEY_HIGH,
  VEL_LOW,
  VEL_HIGH,
  VELOCITY,
  ATTACK,
  DECAY,
  SUSTAIN,
  RELEASE,
  PLAY_MODE,
  START,
  LOOP_MODE,
  LOOP_START,
  LOOP_END,
  LEVEL,
};

// NaN is tested first because std::clamp would hand it back unchanged.
double clamp01(double v) noexcept {
  return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

// Rounded halves away from zero and limited to lo..hi.
std::uint8_t whole(float v, std::uint8_t lo, std::uint8_t hi) noexcept {
  const float r = std::round(v);
  // Converting NaN to an integer is undefined, so it has to leave before the cast.
  if (std::isnan(r)) return lo;
  return static_cast<std::uint8_t>(std::clamp(r, float(lo), float(hi)));
}

// Catmull-Rom through the samples around `pos`; samples past the end read as 0.
float interpolate(std::span<const float> x, double pos) noexcept {
  const std::size_t n = x.size();
  // The limit lies just under 2^64, which keeps the cast defined for a 64-bit size_t; negative and
  // NaN positions take index 0.
  const std::size_t i = pos > 0.0 ? static_cast<std::size_t>(std::min(pos, 1.8e19)) : 0;
  const float t = static_cast<float>(pos - static_cast<double>(i));
  const auto at = [&](std::size_t m) { return m < n ? x[m] : 0.0f; };
  if (t == 0.0f) return at(i);
  // The first sample has no left neighbour and stands in for it.
  const float a = i == 0 ? at(0) : at(i - 1);
  const float b = at(i), c1 = at(i + 1), d = at(i + 2);
  // Halfway between b and c1 the weights of a, b, c1 and d come to -1/16, 9/16, 9/16 and -1/16.
  return b + t * (0.5f * (c1 - a) +
                  t * ((a - 2.5f * b + 2.0f * c1 - 0.5f * d) + t * (1.5f * (b - c1) + 0.5f * (d - a))));
}

}  // namespace

Sampler::Sampler() : params_(SAMPLER_PARAMS) {
  update();
  level_smoother_.jump();
}

void Sampler::update() noexcept {
  const auto p = [this](std::size_t i) { return params_.value(i); };
  root_ = whole(p(ROOT_NOTE), 0, 127);
  // In semitones: a transpose of -12 with a fine tune of 50 gives -11.5.
  tune_ = double{p(TRANSPOSE)} + double{p(FINE_TUNE)} / 100.0;
  start_frac_ = clamp01(double{p(START)} / 100.0);
  vel_sens_ = static_cast<float>(clamp01(double{p(VELOCITY)} / 100.0));
  const auto k1 = whole(p(KEY_LOW), 0, 127), k2 = whole(p(KEY_HIGH), 0, 127);
  // The limits may arrive in either order: a low key of 72 with a high key of 60 means 60 to 72.
  key_lo_ = std::min(k1, k2), key_hi_ = std::max(k1, k2);
  // The lower bound is 1 because apply treats velocity 0 as a note end.
  const auto v1 = whole(p(VEL_LOW), 1, 127), v2 = whole(p(VEL_HIGH), 1, 127);
  vel_lo_ = std::min(v1, v2), vel_hi_ = std::max(v1, v2);
  const float loop = std::round(p(LOOP_MODE));
  loop_ = loop == 1.0f ? LoopMode::Forward : loop == 2.0f ? LoopMode::PingPong : LoopMode::Off;
  tracking_ = p(KEY_TRACK) >= 0.5f;
  one_shot_ = std::round(p(PLAY_MODE)) == 1.0f;
  const double l1 = clamp01(double{p(LOOP_START)} / 100.0), l2 = clamp01(double{p(LOOP_END)} / 100.0);
  loop_lo_ = std::min(l1, l2), loop_hi_ = std::max(l1, l2);
  amp_rates_ = AdsrRates::make(p(ATTACK), p(DECAY), p(SUSTAIN) / 100.0f, p(RELEASE), sample_rate_);
  const float db = p(LEVEL);
  const float lin = (std::isnan(db) || db <= -144.0f) ? 0.0f : std::pow(10.0f, db / 20.0f);
  // A gain that is not finite leaves the earlier target in place.
  if (std::isfinite(lin)) level_smoother_.target = lin;
}

void Sampler::free_all() noexcept {
  voices_.clear();
}

void Sampler::prepare(float sample_rate, std::size_t /*max_block*/, std::size_t channels) {
  sample_rate_ = sane_rate(sample_rate);
  channels_ = sane_channels(channels);
  level_smoother_.coeff = smoothing_coeff(GLIDE_SECONDS, sample_rate_);
  // The rate must be stored before update, which works out the envelope rates from it; reset comes
  // last so that the level jumps to the new target.
  update();
  reset();
}

void Sampler::reset() {
  free_all();
  queue_.clear();
  level_smoother_.jump();
}

bool Sampler::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update();
  return true;
}

// A release of 150 ms at 48000 Hz gives 7200 samples. One-shot mode adds the sample's whole length
// converted to the output rate, so 44100 frames recorded at 44100 Hz add 48000.
std::size_t Sampler::tail_samples() const {
  double r = double{params_.value(RELEASE)} / 1000.0 * double{sample_rate_};
  if (!std::isfinite(r) || r < 0.0) r = 0.0;
  if (one_shot_) r += static_cast<double>(sample_frames_) * double{sample_rate_} / double{source_rate_};
  r = std::min(r, MAX_TAIL);
  if (!std::isfinite(r) || r <= 0.0) return 0;
  return static_cast<std::size_t>(r);
}

bool Sampler::set_sample(std::shared_ptr<const SampleSource> sample) {
  free_all();
  double r = sample_rate_;
  sample_frames_ = 0;
  if (sample) {
    // A source without channels counts as empty, and apply starts no voice on zero frames.
    sample_frames_ = sample->num_channels() == 0 ? 0 : sample->frames();
    r = sample->sample_rate();
  }
  // A missing or unusable source rate falls back to the output rate, which keeps the divisor in
  // tail_samples above zero.
  source_rate_ =
      (std::isfinite(r) && r > 0.0) ? static_cast<float>(std::min(r, double{MAX_RATE})) : sample_rate_;
  sample_ = std::move(sample);
  return true;
}

void Sampler::apply(EventKind event) noexcept {
  if (event.tag == EventKind::Tag::AllNotesOff) {
    voices_.release_all();
    return;
  }
  if (event.tag == EventKind::Tag::NoteOff || event.velocity == 0) {
    // Voices keep their key clamped to 127, so the note end is clamped the same way: a note above 127
    // would otherwise never find its voice and hang in Gate mode.
    voices_.release_note(std::min<std::uint8_t>(event.note, 127));
    return;
  }

  const std::uint8_t k = std::min<std::uint8_t>(event.note, 127);
  const std::uint8_t w = std::min<std::uint8_t>(event.velocity, 127);
  if (w < vel_lo_ || w > vel_hi_ || k < key_lo_ || k > key_hi_ || sample_frames_ == 0) return;
  const double semis = (tracking_ ? double(k) - root_ : 0.0) + tune_;
  // Source frames per output frame: key 72 over root 60 gives 2 at equal rates, and an
  // untransposed 44100 Hz sample at 48000 Hz gives 0.91875.
  const double q = std::exp2(semis / 12.0) * double{source_rate_} / double{sample_rate_};
  if (!std::isfinite(q) || !(q > 0.0)) return;

  // A repeated key in Gate mode fades the old note while the new one starts.
  if (!one_shot_) voices_.release_note(k);

  // The release above goes by note number, so it has to run before this voice receives its note,
  // or it would release the new one too.
  SamplerVoice* voice = &voices_.take(quieter<SamplerVoice>);

  const double frames = static_cast<double>(sample_frames_);
  // Scaled to the last index, so that a start of 100% still lands on a frame.
  const double p0 = start_frac_ * (frames - 1.0);
  // A loop needs at least one frame of length and a start before its end. With the start at 90%
  // and the loop end at 80%, the sample plays through without looping.
  const bool looping =
      loop_ != LoopMode::Off && frames * loop_hi_ - frames * loop_lo_ >= 1.0 && p0 < frames * loop_hi_;
  SamplerVoice& v = *voice;
  v.pos = p0;
  v.step = std::min(q, MAX_STEP);
  v.amp_level = 0.0f;
  // At 70% sensitivity, velocity 64 gives about 0.35 + 0.30 = 0.65; at 0% the gain is 1 for any
  // velocity.
  v.velocity_gain = static_cast<float>(w) * vel_sens_ / 127.0f + (1.0f - vel_sens_);
  v.note = k;
  v.held = !one_shot_;
  v.forward = true;
  v.looping = looping;
  v.amp_stage = EnvStage::Attack;
}

void Sampler::render_frame(Buffers out, std::size_t nch, std::size_t frame) noexcept {
  // Advanced before the early return, so the level keeps gliding while no sample is loaded.
  const float level = level_smoother_.advance(1);
  if (!sample_) return;
  const std::size_t c = sample_->num_channels();
  const double frames = static_cast<double>(sample_frames_);
  // Worked out per frame from the current settings, so moving the loop points also affects notes
  // already sounding.
  const double l0 = loop_lo_ * frames, l1 = loop_hi_ * frames;
  const bool usable = loop_ != LoopMode::Off && l1 - l0 >= 1.0;

  for (auto& v : voices_) {
    if (!v.playing()) continue;
    envelope_step(v.amp_level, v.amp_stage, amp_rates_);
    const float g = v.amp_level * v.velocity_gain * level;
    for (std::size_t j = 0; j < nch; ++j) {
      // A mono sample feeds every output.
      const auto x = sample_->channel(c == 1 ? 0 : j);
      // A channel the sample lacks adds nothing to that output.
      if (!x) continue;
      float y = interpolate(*x, v.pos);
      if (!std::isfinite(y)) y = 0.0f;
      out[j][frame] += y * g;
    }

    v.pos = v.forward ? v.pos + v.step : v.pos - v.step;
    if (v.looping && usable) {
      if (loop_ == LoopMode::PingPong) {
        if (v.forward && v.pos >= l1) {
          // The overshoot is mirrored: in a loop from 100 to 200, 203 becomes 197. The limit at
          // the far end catches a step longer than the loop.
          v.pos = std::max(l1 - (v.pos - l1), l0);
          v.forward = false;
        } else if (!v.forward && v.pos <= l0) {
          v.pos = std::min(l0 + (l0 - v.pos), l1);
          v.forward = true;
        }
      } else if (v.pos >= l1) {
        // The remainder keeps the phase across the seam, 203 becoming 103, even if one step spans
        // several loop lengths.
        v.pos = l0 + std::fmod(v.pos - l0, l1 - l0);
      }
    } else if (v.pos >= frames || !std::isfinite(v.pos)) {
      v = SamplerVoice{};
    }
    // Also ends a ping-pong voice that was running backwards when looping was switched off, once
    // it passes the sample's beginning.
    if (!std::isfinite(v.pos) || v.pos < 0.0) v = SamplerVoice{};
  }
}

void Sampler::process(Buffers buffers, std::size_t frames) {
  const std::size_t nch = std::min(buffers.size(), channels_);
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  // render_frame adds to the buffers, so whatever they held has to be cleared first.
  for (std::size_t c = 0; c < nch; ++c) std::fill_n(buffers[c].begin(), n, 0.0f);
  play_block(
      queue_, n, [this](EventKind e) { apply(e); }, [&](std::size_t i) { render_frame(buffers, nch, i); });
}

}  // namespace halvorin::dsp::plugins
