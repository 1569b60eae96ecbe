#pragma once
// The subtractive synth, and the pieces every built-in instrument shares: the event queue that carries
// notes from between blocks to their frame inside the next block, the ADSR envelope and its rates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

extern const std::array<ParamInfo, 19> SYNTH_PARAMS;
extern const PluginInfo SYNTH_INFO;

// ---------------------------------------------------------------------------------------------------
// Instrument events

inline constexpr std::size_t MAX_EVENTS = 512;
inline constexpr std::string_view EVENT_LOG_TARGET = "halvorin_dsp::plugins::synth";

struct EventKind {
  enum class Tag : std::uint8_t { NoteOn, NoteOff, AllNotesOff };
  Tag tag = Tag::AllNotesOff;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;  // NoteOn only

  static constexpr EventKind note_on(std::uint8_t note, std::uint8_t velocity) noexcept {
    return {Tag::NoteOn, note, velocity};
  }
  static constexpr EventKind note_off(std::uint8_t note) noexcept { return {Tag::NoteOff, note, 0}; }
  static constexpr EventKind all_notes_off() noexcept { return {Tag::AllNotesOff, 0, 0}; }
  bool operator==(const EventKind&) const = default;
};

struct Event {
  std::uint64_t offset = 0;  // frame inside the next processed block
  EventKind kind;
  bool operator==(const Event&) const = default;
};

// Stable insertion sort by a 64-bit key: an element moves left only past strictly greater keys, so equal
// keys keep their order. Allocates nothing, which is why it is not std::stable_sort.
template <class T, class Key>
void sort_events(std::span<T> items, Key key) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    T v = items[i];
    const std::uint64_t k = key(v);
    std::size_t j = i;
    while (j > 0 && key(items[j - 1]) > k) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = v;
  }
}

// At most 512 events; the storage is reserved once and never grown.
class EventQueue {
 public:
  static EventQueue make();

  // Appends, or drops the event with a warning when 512 are queued.
  void push(Event event) noexcept;
  // Sorts the queued events by offset (stable) and returns them.
  std::span<const Event> sorted() noexcept;
  void clear() noexcept { events_.clear(); }
  std::size_t size() const noexcept { return events_.size(); }
  bool empty() const noexcept { return events_.empty(); }
  std::size_t capacity() const noexcept { return events_.capacity(); }

 private:
  std::vector<Event> events_;
};

// Plays one block: the queue is drained into a fixed local buffer, then every event is applied before the
// frame at its offset (all the remaining ones before the last frame, or after the loop for an empty block)
// and `render(i)` produces frame i. No event survives into a later block.
template <class Apply, class Render>
void play_block(EventQueue& queue, std::size_t frames, Apply&& apply, Render&& render) {
  std::array<Event, MAX_EVENTS> local;
  const auto sorted = queue.sorted();
  const std::size_t count = sorted.size() < MAX_EVENTS ? sorted.size() : MAX_EVENTS;
  for (std::size_t i = 0; i < count; ++i) local[i] = sorted[i];
  queue.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const bool last = i + 1 == frames;
    while (next < count && (last || local[next].offset <= i)) apply(local[next++].kind);
    render(i);
  }
  while (next < count) apply(local[next++].kind);
}

// Plays one block of an instrument whose voices sum to one signal: `render_frame()` gives each frame once
// and it is written to the first min(buffers, channels) buffers.
template <class Apply, class RenderFrame>
void play_mono_block(EventQueue& queue, Buffers buffers, std::size_t frames, std::size_t channels,
                     Apply&& apply, RenderFrame&& render_frame) {
  const std::size_t nch = buffers.size() < channels ? buffers.size() : channels;
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  play_block(queue, n, apply, [&](std::size_t i) {
    const float y = render_frame();
    for (std::size_t c = 0; c < nch; ++c) buffers[c][i] = y;
  });
}

// ---------------------------------------------------------------------------------------------------
// Envelopes and oscillators

enum class EnvStage : std::uint8_t { Idle, Attack, Decay, Sustain, Release };

struct AdsrRates {
  float attack_step = 1.0f;  // level added per sample in Attack
  float decay_coef = 0.0f;   // per-sample multiplier of the distance to sustain
  float release_coef = 0.0f;
  float sustain = 1.0f;  // 0..1

  // Times in ms; the decay and release times are 60 dB times.
  static AdsrRates make(float attack_ms, float decay_ms, float sustain, float release_ms,
                        float sample_rate) noexcept;
};

// Per-sample multiplier that falls by 60 dB over `samples` samples (at least one); 0.0009999999 when the
// length is not finite.
float sixty_db_coef(float samples) noexcept;

// One sample of an envelope.
void envelope_step(float& level, EnvStage& stage, const AdsrRates& rates) noexcept;

// Enters Release unless Idle.
inline void envelope_release(EnvStage& stage) noexcept {
  if (stage != EnvStage::Idle) stage = EnvStage::Release;
}

enum class Wave : std::uint8_t { Saw, Square, Sine, Triangle };

// Naive waveform with a polynomial band-limited step correction.
struct Osc {
  float phase = 0.0f;  // cycles, [0, 1)

  // One sample at increment `dt` cycles per sample (clamped to 0..0.49), then the phase moves on.
  float next(Wave wave, float dt) noexcept;
};

// Nearest whole number of a choice value, halves up; anything outside 0..3 is Saw.
Wave wave_of(float choice) noexcept;

// ---------------------------------------------------------------------------------------------------
// The synth

struct SynthVoice {
  std::array<float, 2> filter_state{};
  float amp_level = 0.0f;
  EnvStage amp_stage = EnvStage::Idle;
  float filter_level = 0.0f;
  EnvStage filter_stage = EnvStage::Idle;
  float velocity_gain = 0.0f;
  float freq = 440.0f;
  float target_freq = 440.0f;
  Osc osc1;
  Osc osc2;
  std::uint8_t note = 0;
  bool held = false;

  bool playing() const noexcept { return amp_stage != EnvStage::Idle; }
};

inline constexpr std::size_t SYNTH_VOICES = 16;

class SubtractiveSynth final : public Plugin {
 public:
  SubtractiveSynth();

  const PluginInfo& info() const override { return SYNTH_INFO; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override { return params_.get(id); }
  void process(Buffers buffers, std::size_t frames) override;
  std::size_t tail_samples() const override;
  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void all_notes_off() override;

  // Acts on one event at once.
  void apply(EventKind event) noexcept;

  std::span<const SynthVoice, SYNTH_VOICES> voices() const noexcept { return voices_; }
  std::size_t queued() const noexcept { return queue_.size(); }
  float glide_coef() const noexcept { return glide_coef_; }
  const AdsrRates& amp_rates() const noexcept { return amp_rates_; }
  const AdsrRates& filter_rates() const noexcept { return filter_rates_; }

 private:
  void update() noexcept;
  float render_frame() noexcept;

  Params params_;
  EventQueue queue_;
  std::optional<float> last_freq_;
  std::array<SynthVoice, SYNTH_VOICES> voices_{};
  std::size_t channels_ = 0;
  AdsrRates amp_rates_;
  AdsrRates filter_rates_;
  float sample_rate_ = DEFAULT_RATE;
  float glide_coef_ = 0.0f;
  Smoother level_smoother_;
  Smoother cutoff_smoother_;
};

}  // namespace halvorin::dsp::plugins
