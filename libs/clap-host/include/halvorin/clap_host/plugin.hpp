#pragma once
// A CLAP instance behind the system's Plugin interface, and its editor handle.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <halvorin/clap_host/ffi.hpp>
#include <halvorin/dsp/external.hpp>
#include <halvorin/dsp/plugin.hpp>

namespace halvorin::clap_host::plugin {

// A parameter's CLAP id: its id text as an unsigned 32-bit decimal (an optional leading "+"); text that
// does not parse gives 4294967295.
inline std::uint32_t clap_param_id(std::string_view text) noexcept {
  return dsp::external::numeric_param_id(text);
}

enum class NoteDialect : std::uint8_t { None, Clap, Midi };

// The editor side of one plug-in. It shares only the editor link with the plug-in and may outlive it, in
// which case it does nothing.
class ClapEditor final : public dsp::PluginEditor {
 public:
  ClapEditor(std::vector<std::uint32_t> param_ids, std::shared_ptr<ffi::GuiLink> link,
             const dsp::PluginInfo& info);

  std::expected<void, std::string> open() override;
  void close() override;
  bool is_open() const override;
  // Services the editor and keeps the changes made in it for `take_changes`.
  void idle() override;
  void set_param(std::string_view id, float value) override;

  // Services the editor and returns the parameters moved in the plug-in's window since the last call:
  // one entry per parameter, in order of first change, with its last value (clamped).
  std::vector<std::pair<std::string, float>> idle_changes();
  // The changes gathered by `idle` since the last call, merged the same way.
  std::vector<std::pair<std::string, float>> take_changes();

 private:
  std::vector<std::uint32_t> param_ids_;
  std::shared_ptr<ffi::GuiLink> link_;
  const dsp::PluginInfo* info_;
  std::vector<std::pair<std::string, float>> pending_;
};

class ClapPlugin final : public dsp::Plugin {
 public:
  ClapPlugin(std::unique_ptr<ffi::Instance> instance, const dsp::PluginInfo& info);
  static std::unique_ptr<ClapPlugin> make(std::unique_ptr<ffi::Instance> instance,
                                          const dsp::PluginInfo& info) {
    return std::make_unique<ClapPlugin>(std::move(instance), info);
  }

  const dsp::PluginInfo& info() const override { return *info_; }
  void prepare(float sample_rate, std::size_t max_block, std::size_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  std::optional<float> param(std::string_view id) const override;
  void process(dsp::Buffers buffers, std::size_t frames) override;
  // Until it is given, blocks carry no transport.
  void set_transport(const dsp::Transport& transport) override;
  std::size_t latency() const override { return latency_; }
  std::size_t tail_samples() const override { return 0; }
  float gain_reduction_db() const override { return 0.0f; }
  void note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) override;
  void note_off(std::size_t offset, std::uint8_t note) override;
  void all_notes_off() override;
  bool set_sample(std::shared_ptr<const dsp::SampleSource> sample) override;
  std::optional<std::vector<std::uint8_t>> save_state() override;
  bool load_state(std::span<const std::uint8_t> state) override;
  std::expected<void, std::string> open_editor() override;
  void close_editor() override;
  // The plug-in's editor handle (kept by the plug-in), or null without an editor.
  dsp::PluginEditor* editor() override;
  // A new editor handle owned by the caller, or null without an editor.
  std::unique_ptr<ClapEditor> make_editor() const;

  // For inspection.
  std::size_t block() const { return block_; }
  std::size_t channels() const { return channels_; }
  NoteDialect note_dialect() const { return note_dialect_; }
  std::size_t queued_events() const { return events_.size(); }
  const ffi::Instance& instance() const { return *instance_; }

 private:
  void insert_event(const ffi::Event& e);
  void refresh_values();

  std::unique_ptr<ffi::Instance> instance_;
  const dsp::PluginInfo* info_;
  std::vector<std::uint32_t> param_ids_;
  std::vector<float> values_;
  std::vector<ffi::Event> events_;  // capacity 1024, sorted by time
  ffi::PortBuffers inputs_;
  ffi::PortBuffers outputs_;
  std::optional<std::size_t> main_input_;
  std::optional<std::size_t> main_output_;
  std::array<bool, 128> held_{};
  std::size_t channels_ = 2;
  std::size_t block_ = 0;
  std::size_t latency_ = 0;
  dsp::external::PassedChannels passed_;
  bool told_threw_ = false;
  std::int64_t steady_time_ = 0;
  double rate_ = 48000.0;
  std::optional<dsp::Transport> transport_;
  NoteDialect note_dialect_ = NoteDialect::None;
  std::unique_ptr<ClapEditor> editor_;
};

}  // namespace halvorin::clap_host::plugin
