#pragma once
// `Vst3Plugin`: one VST3 instance behind the system's `Plugin` interface, with plain parameter values,
// queued changes and notes, bus mapping, block splitting and the state container; `Vst3Editor` turns the
// edits a plug-in reports back into plain values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/vst3_host/ffi.hpp>

namespace halvorin::vst3_host::plugin {

// How a parameter's plain value and the plug-in's normalised value convert.
struct Stepped {
  double count = 1.0;
};
struct ViaController {};
struct LinearRange {};
using Mapping = std::variant<Stepped, ViaController, LinearRange>;

class Vst3Plugin;

class Vst3Editor final : public dsp::PluginEditor {
 public:
  Vst3Editor(std::vector<abi::ParamID> ids, std::vector<Mapping> mappings,
             std::shared_ptr<ffi::EditorLink> link, ffi::Ref<ffi::HostContext> host,
             const dsp::PluginInfo& info);

  std::expected<void, std::string> open() override;
  void close() override;
  bool is_open() const override { return false; }
  // Carries out a pending close, then answers the plug-in's own edits since the last call as plain
  // values, in the order they were made.
  std::vector<std::pair<std::string, float>> take_edits();
  // The interface's idle: the edits are collected by `take_edits`; this only honours a close request.
  void idle() override;
  void set_param(std::string_view id, float value) override;

 private:
  std::vector<abi::ParamID> ids_;
  std::vector<Mapping> mappings_;
  std::shared_ptr<ffi::EditorLink> link_;
  ffi::Ref<ffi::HostContext> host_;
  const dsp::PluginInfo* info_;
};

class Vst3Plugin final : public dsp::Plugin {
 public:
  static constexpr std::size_t kMaxNotes = 1024;
  static constexpr std::size_t kMaxPending = 1024;

  Vst3Plugin(ffi::Instance instance, const dsp::PluginInfo& info);
  ~Vst3Plugin() override;

  // The plain value of parameter `index` for the normalised value `n`; none when not finite.
  std::optional<float> plain_from_normalized(std::size_t index, double n);

  const dsp::PluginInfo& info() const override { return *info_; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override;
  void process(dsp::Buffers buffers, std::size_t frames) override;
  // Until it is given, plug-ins hear 120 bpm in 4/4 and the adapter's own sample count as the position.
  void set_transport(const dsp::Transport& transport) override;
  std::size_t latency() const override { return latency_; }
  std::size_t tail_samples() const override { return tail_; }
  float gain_reduction_db() const override { return 0.0f; }
  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void all_notes_off() override;
  std::optional<std::vector<std::uint8_t>> save_state() override;
  bool load_state(std::span<const std::uint8_t> state) override;
  std::expected<void, std::string> open_editor() override;
  void close_editor() override;
  // The editor handle lives with the adapter and is made on first request; none without a controller.
  dsp::PluginEditor* editor() override;
  // A new, caller-owned editor handle; none without a controller.
  std::unique_ptr<Vst3Editor> make_editor();

  ffi::Instance& instance() noexcept { return instance_; }
  std::int64_t position() const noexcept { return position_; }
  std::size_t pending_changes() const noexcept { return pending_.size(); }
  std::size_t queued_notes() const noexcept { return notes_.size(); }

 private:
  std::optional<double> normalized_of(std::size_t index, float plain);
  void queue_note(const ffi::NoteEvent& e);

  ffi::Instance instance_;
  const dsp::PluginInfo* info_;
  std::vector<abi::ParamID> ids_;
  std::vector<Mapping> mappings_;
  std::vector<float> values_;
  std::vector<ffi::Edit> pending_;
  std::size_t pending_capacity_ = 0;
  std::vector<ffi::NoteEvent> notes_;
  ffi::BusBuffers inputs_;
  ffi::BusBuffers outputs_;
  std::array<bool, 128> held_{};
  std::size_t channels_ = 2;
  std::size_t block_ = 0;
  std::size_t latency_ = 0;
  dsp::external::PassedChannels passed_;
  bool told_threw_ = false;
  std::size_t tail_ = 0;
  std::int64_t position_ = 0;
  double rate_ = 48000.0;
  std::optional<dsp::Transport> transport_;
  bool has_input_ = false;
  bool has_output_ = false;
  bool event_input_ = false;
  std::unique_ptr<Vst3Editor> editor_;
};

// The VST 3 id of a parameter description: its id read as an unsigned 32-bit decimal number (an optional
// leading "+"), 4294967295 for anything else.
inline abi::ParamID param_id_of(std::string_view text) {
  return dsp::external::numeric_param_id(text);
}

}  // namespace halvorin::vst3_host::plugin
