#pragma once
// The one interface through which every audio processor is driven (built-in plug-ins and the external
// hosts' wrappers), and the descriptions of plug-ins and their parameters.
//
// Calling order: create -> prepare (set_param before or after) -> blocks of (note events, process), with
// set_param/param between blocks -> optionally reset or prepare again -> drop. One thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <halvorin/json/codec.hpp>

namespace halvorin::dsp {

enum class Category : std::uint8_t {
  Eq,
  Dynamics,
  PitchShift,
  Reverb,
  Delay,
  Modulation,
  Harmonic,
  Dither,
  Instrument,
  Other
};

// `Toggle` and `Choice` (and anything after them) mark whole-number parameters.
enum class Unit : std::uint8_t {
  None,
  Db,
  Hz,
  Ms,
  Percent,
  Ratio,
  Semitones,
  Cents,
  Seconds,
  Toggle,
  Choice
};

// Descriptive only: how a value is shown and swept.
enum class Taper : std::uint8_t { Linear, Log };

constexpr bool is_whole_number(Unit u) noexcept {
  return static_cast<std::uint8_t>(u) >= 9;
}

struct ParamInfo {
  std::string_view id;
  std::string_view name;
  float min = 0.0f;
  float max = 1.0f;
  float default_value = 0.0f;  // "default" in the JSON form
  Unit unit = Unit::None;
  Taper taper = Taper::Linear;
  std::span<const std::string_view> choices{};  // labels of whole values from 0 for Choice parameters

  // NaN gives the default; limited to [min, max]; Toggle and Choice values are rounded halves away from
  // zero and limited again.
  float clamp(float value) const noexcept;
};

struct PluginInfo {
  std::string_view id;  // built-in id, or "clap:..." / "vst3:..."
  std::string_view name;
  std::string_view short_name;  // at most 8 characters
  std::span<const ParamInfo> params;
  Category category = Category::Other;
  bool is_instrument = false;
  std::uint8_t flag = 0;

  // The parameter whose id equals `id` (byte for byte), or null.
  const ParamInfo* param(std::string_view id) const noexcept;
};

// Where a block sits on the session's timeline, for plug-ins that follow the song (a tempo-synced delay
// must hear the session's tempo, not a default). Offline renders always play.
struct Transport {
  std::int64_t position = 0;     // samples from the session's start to the block's first frame
  double beats = 0.0;            // the same position in quarter notes
  double bar_start_beats = 0.0;  // quarter notes from the session's start to the bar holding the block
  std::int64_t bar = 0;          // that bar, the first bar being 0
  double tempo = 120.0;          // quarter notes per minute at the block's start
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;

  // The transport `frames` samples later at the same tempo and meter (for a block processed in pieces).
  Transport advanced(std::size_t frames, double sample_rate) const noexcept;

  bool operator==(const Transport&) const = default;
};

// Planar buffers handed to `process`: one span per channel, changed in place; lengths may differ.
using Buffers = std::span<const std::span<float>>;

// Read-only sample data handed to a sampler and shared with its provider.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual float sample_rate() const = 0;
  virtual std::size_t num_channels() const = 0;
  // None for an index at or past num_channels().
  virtual std::optional<std::span<const float>> channel(std::size_t index) const = 0;
  // The shortest of the channels that exist, 0 when none does.
  virtual std::size_t frames() const;
};

// A plug-in's editor window (external hosts only).
class PluginEditor {
 public:
  virtual ~PluginEditor() = default;
  virtual std::expected<void, std::string> open() = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual void idle() = 0;
  virtual void set_param(std::string_view id, float value) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual const PluginInfo& info() const = 0;
  // Rate by the sample-rate rule, channels capped at 64; allocates per-channel state, zeroed.
  virtual void prepare(float sample_rate, std::size_t max_block, std::size_t channels) = 0;
  // Clears the signal memories; parameters stay; smoothed values jump to their targets.
  virtual void reset() = 0;
  // False (and nothing changes) for an unknown id; otherwise the value is clamped and stored.
  virtual bool set_param(std::string_view id, float value) = 0;
  // The stored, clamped value (never a smoothed one); none for an unknown id.
  virtual std::optional<float> param(std::string_view id) const = 0;
  // In place on the first min(prepared channels, buffers) buffers and frames_in frames.
  virtual void process(Buffers buffers, std::size_t frames) = 0;

  // The timeline position of the next `process` call; plug-ins that do not follow the song ignore it.
  virtual void set_transport(const Transport& /*transport*/) {}
  virtual std::size_t latency() const { return 0; }
  virtual std::size_t tail_samples() const { return 0; }
  virtual float gain_reduction_db() const { return 0.0f; }
  virtual void note_on(std::size_t /*offset*/, std::uint8_t /*note*/, std::uint8_t /*velocity*/) {}
  virtual void note_off(std::size_t /*offset*/, std::uint8_t /*note*/) {}
  virtual void all_notes_off() {}
  // Releases the given sample and refuses it unless the plug-in plays samples.
  virtual bool set_sample(std::shared_ptr<const SampleSource> sample);
  virtual std::optional<std::vector<std::uint8_t>> save_state() { return std::nullopt; }
  virtual bool load_state(std::span<const std::uint8_t> /*state*/) { return false; }
  virtual std::expected<void, std::string> open_editor();  // "no editor"
  virtual void close_editor() {}
  virtual PluginEditor* editor() { return nullptr; }
};

// Spans over every channel of a planar vector, for handing to `process`.
std::vector<std::span<float>> spans_of(std::vector<std::vector<float>>& channels);

// The JSON form of a listed plug-in: "id", "name", "category", "instrument" and "params".
json::Value plugin_json(const PluginInfo& info);

}  // namespace halvorin::dsp

namespace halvorin::json {

template <>
struct EnumNames<dsp::Category> {
  static constexpr std::array<std::string_view, 10> names{"Eq",         "Dynamics",   "PitchShift", "Reverb",
                                                          "Delay",      "Modulation", "Harmonic",   "Dither",
                                                          "Instrument", "Other"};
};
template <>
struct EnumNames<dsp::Unit> {
  static constexpr std::array<std::string_view, 11> names{
      "None", "Db", "Hz", "Ms", "Percent", "Ratio", "Semitones", "Cents", "Seconds", "Toggle", "Choice"};
};
template <>
struct EnumNames<dsp::Taper> {
  static constexpr std::array<std::string_view, 2> names{"Linear", "Log"};
};

// Written only: "id", "name", "min", "max", "default", "unit", "taper", "choices".
template <>
struct Codec<dsp::ParamInfo> {
  static void write(Out& o, const dsp::ParamInfo& p);
};

}  // namespace halvorin::json
