#pragma once
// What every built-in instrument shares: the event queue that carries notes from between blocks to their
// frame inside the next block, the ADSR envelope and its rates, and the fixed pool of voices with the
// choices made over it when a note starts or ends.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/dsp/util.hpp>

namespace halvorin::dsp::plugins {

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
// and `render_run(first, count)` produces the frames between two events in one call. No event survives
// into a later block.
template <class Apply, class RenderRun>
void play_runs(EventQueue& queue, std::size_t frames, Apply&& apply, RenderRun&& render_run) {
  std::array<Event, MAX_EVENTS> local;
  const auto sorted = queue.sorted();
  const std::size_t count = sorted.size() < MAX_EVENTS ? sorted.size() : MAX_EVENTS;
  for (std::size_t i = 0; i < count; ++i) local[i] = sorted[i];
  queue.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < frames;) {
    const bool last = i + 1 == frames;
    while (next < count && (last || local[next].offset <= i)) apply(local[next++].kind);
    // The run ends where the next event is due; the last frame takes every event still queued.
    std::size_t end = frames;
    if (next < count) end = local[next].offset < frames - 1 ? local[next].offset : frames - 1;
    render_run(i, end - i);
    i = end;
  }
  while (next < count) apply(local[next++].kind);
}

// `play_runs` with `render(i)` producing frame i.
template <class Apply, class Render>
void play_block(EventQueue& queue, std::size_t frames, Apply&& apply, Render&& render) {
  play_runs(queue, frames, apply, [&](std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) render(i);
  });
}

inline constexpr std::size_t RENDER_RUN = 64;  // frames an instrument renders in one go

// Plays one block of an instrument whose voices sum to one signal: `render_run(out, count)` gives up to
// RENDER_RUN frames between events at a time, and they are written to the first min(buffers, channels)
// buffers.
template <class Apply, class RenderRun>
void play_mono_runs(EventQueue& queue, Buffers buffers, std::size_t frames, std::size_t channels,
                    Apply&& apply, RenderRun&& render_run) {
  const std::size_t nch = buffers.size() < channels ? buffers.size() : channels;
  const std::size_t n = frames_in(buffers.first(nch), frames, nch);
  std::array<float, RENDER_RUN> out;
  play_runs(queue, n, apply, [&](std::size_t first, std::size_t count) {
    for (std::size_t start = first; start < first + count; start += RENDER_RUN) {
      const std::size_t len = first + count - start < RENDER_RUN ? first + count - start : RENDER_RUN;
      render_run(out, len);
      for (std::size_t c = 0; c < nch; ++c)
        for (std::size_t i = 0; i < len; ++i) buffers[c][start + i] = out[i];
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Envelopes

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
inline void envelope_step(float& level, EnvStage& stage, const AdsrRates& rates) noexcept {
  switch (stage) {
    case EnvStage::Attack:
      level += rates.attack_step;
      if (level >= 1.0f) {
        level = 1.0f;
        stage = EnvStage::Decay;
      }
      break;
    case EnvStage::Decay:
      level = rates.sustain + (level - rates.sustain) * rates.decay_coef;
      if (std::fabs(level - rates.sustain) < 0.0001f) stage = EnvStage::Sustain;
      break;
    case EnvStage::Sustain:
      level = rates.sustain;
      break;
    case EnvStage::Release:
      level *= rates.release_coef;
      if (level < 0.00001f) {
        level = 0.0f;
        stage = EnvStage::Idle;
      }
      break;
    case EnvStage::Idle:
      level = 0.0f;
      break;
  }
}

// Enters Release unless Idle.
inline void envelope_release(EnvStage& stage) noexcept {
  if (stage != EnvStage::Idle) stage = EnvStage::Release;
}

// ---------------------------------------------------------------------------------------------------
// Voices

// A fixed pool of voices. A voice type tells whether it sounds (`playing`); the note it plays, whether the
// note is still held and how a note end reaches it (`note`, `held`, `release`) are needed only by the
// choices that use them.
template <class Voice, std::size_t N>
struct VoicePool {
  std::array<Voice, N> voices{};

  auto begin() noexcept { return voices.begin(); }
  auto end() noexcept { return voices.end(); }
  // Every voice back to its fresh state.
  void clear() noexcept { voices.fill(Voice{}); }

  // The lowest-numbered voice that is not playing, or none.
  Voice* free_voice() noexcept {
    for (auto& v : voices)
      if (!v.playing()) return &v;
    return nullptr;
  }
  // The lowest-numbered playing voice of `note`, or none.
  Voice* playing_note(std::uint8_t note) noexcept {
    for (auto& v : voices)
      if (v.playing() && v.note == note) return &v;
    return nullptr;
  }
  // The voice to take over when every voice plays: the one that `sooner` puts first; the lower-numbered
  // voice on a tie or an unordered comparison.
  template <class Sooner>
  Voice& steal(Sooner&& sooner) noexcept {
    Voice* pick = &voices[0];
    for (auto& v : voices)
      if (sooner(v, *pick)) pick = &v;
    return *pick;
  }
  // A free voice, else a stolen one.
  template <class Sooner>
  Voice& take(Sooner&& sooner) noexcept {
    if (Voice* v = free_voice()) return *v;
    return steal(sooner);
  }
  // A note end: every voice still holding `note` is released.
  void release_note(std::uint8_t note) noexcept {
    for (auto& v : voices)
      if (v.held && v.note == note) v.release();
  }
  void release_all() noexcept {
    for (auto& v : voices) v.release();
  }
};

// The steal order of the envelope-driven voices: a released voice before a held one, then the quieter.
template <class Voice>
bool quieter(const Voice& a, const Voice& b) noexcept {
  return (!a.held && b.held) || (a.held == b.held && a.amp_level < b.amp_level);
}

// An instrument whose notes wait in the event queue until the next `process` plays them at their frames.
class QueuedInstrument : public Plugin {
 public:
  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override {
    queue_.push(Event{offset, EventKind::note_on(note, velocity)});
  }
  void note_off(std::size_t offset, std::uint8_t note) override {
    queue_.push(Event{offset, EventKind::note_off(note)});
  }
  // Takes effect before the first frame of the next block.
  void all_notes_off() override { queue_.push(Event{0, EventKind::all_notes_off()}); }

  std::size_t queued() const noexcept { return queue_.size(); }

 protected:
  EventQueue queue_ = EventQueue::make();
};

}  // namespace halvorin::dsp::plugins
