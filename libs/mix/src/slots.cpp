/*
 * Builds the plug-in instances that fill a track's slots and keeps their parameters in step with
 * the session. A new slot gets its stored state first, then its parameters, then `prepare`. From
 * then on `apply_params` writes only what differs from `last_values`, and `params_change` makes
 * the same comparison without writing, which lets `run_insert` cut a block only where a value
 * moves. The external creator is shared by the whole process and read and replaced under a mutex.
 */
#include "gain.hpp"
#include "render_apart.hpp"

#include <halvorin/au_host/au_host.hpp>
#include <halvorin/base/log.hpp>
#include <halvorin/clap_host/host.hpp>
#include <halvorin/dsp/external_id.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/isolation.hpp>
#include <halvorin/model/base64.hpp>
#include <halvorin/vst3_host/host.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

namespace halvorin::mix {

namespace {

constexpr std::string_view kLog = "halvorin_mix";

struct ExternalHook {
  std::mutex mutex;
  ExternalCreator creator;
};

ExternalHook& external_hook() {
  static ExternalHook hook;
  return hook;
}

bool is_external(std::string_view id) noexcept {
  return dsp::external::is_clap_or_vst3(id) || id.starts_with("au:");
}

// The order decides which host wins. CLAP and VST3 ids go to the watched or isolated path when one
// is on, and its result is final, even when null. An "au:" id skips both and reaches the hosts
// below.
std::unique_ptr<dsp::Plugin> create_external(std::string_view id) {
  if (apart::watching() && dsp::external::is_clap_or_vst3(id))
    return apart::create_watched(id);
  if (external_plugins_isolated() && dsp::external::is_clap_or_vst3(id))
    return create_isolated(id);
  if (auto p = clap_host::create(id)) return p;
  if (auto p = vst3_host::create(id)) return p;
  if (auto p = au_host::create(id)) return p;
  // The creator is copied under the lock and called after it is released, so a slow load holds up
  // no other thread and a creator may itself call `set_external_creator`.
  ExternalCreator creator;
  {
    auto& hook = external_hook();
    std::lock_guard lock(hook.mutex);
    creator = hook.creator;
  }
  return creator ? creator(id) : nullptr;
}

}  // namespace

void set_external_creator(ExternalCreator creator) {
  auto& hook = external_hook();
  std::lock_guard lock(hook.mutex);
  hook.creator = std::move(creator);
}

std::unique_ptr<dsp::Plugin> create_instance(std::string_view id) {
  // The registry is asked first, so an id it knows never reaches an external host.
  if (auto instance = dsp::plugins::instantiate(id)) return instance;
  return create_external(id);
}

std::optional<PluginSlot> SlotCtx::make(const model::track::Track& track, std::size_t slot_index,
                                        const model::mixer::Insert& insert, std::size_t channels) const {
  auto instance = create_instance(insert.plugin);
  if (!instance) return std::nullopt;
  // State is loaded before the parameters, so where both set a value the stored parameter or its
  // lane wins. A refused state is only logged and the slot is still made.
  if (is_external(insert.plugin) && insert.state) {
    const std::optional<model::b64::Bytes> state = insert.state_bytes();
    if (state && !instance->load_state(*state))
      base::log::warn(kLog, "{}: the plugin did not accept its stored state", insert.plugin);
  }
  PluginSlot slot{insert.plugin, {}, std::move(instance), channels};
  // The settings go in before `prepare`, which starts the plug-in at them. Written after it, they would be
  // changes the plug-in glides to over its first milliseconds, at the start of every render.
  apply_params(slot, insert, track, slot_index, start);
  slot.instance->prepare(sample_rate, max_block, channels);
  return slot;
}

// The instance moves into the caller's list instead of being destroyed here, so the caller decides
// when it ends.
void SlotCtx::retire(Retired& retired, std::optional<PluginSlot> slot) {
  if (slot && slot->instance) retired.push_back(std::move(slot->instance));
}

namespace {

// Whether any parameter of the slot is automated (never with the track's automation off).
bool slot_automated(const model::track::Track& track, std::size_t slot_index) {
  if (slot_index >= 256 || track.mixer.automation_mode == model::automation::AutomationMode::Off)
    return false;
  return std::any_of(track.automation.begin(), track.automation.end(), [&](const auto& lane) {
    return lane.param.kind() == model::automation::AutoParam::Kind::Plugin &&
           lane.param.slot() == slot_index && !lane.points.empty();
  });
}

// Calls `each(i, id, value)` for every stored parameter of the insert with its value at `start`: its lane's
// where it has one with points, else the stored value.
template <class Each>
void param_values(const model::mixer::Insert& insert, const model::track::Track& track,
                  std::size_t slot_index, std::int64_t start, const Each& each) {
  const bool automated = slot_automated(track, slot_index);
  std::size_t i = 0;
  for (const auto& [id, stored] : insert.params) {
    float value = stored;
    if (automated) {
      const auto* lane = detail::plugin_lane(track, slot_index, id);
      if (lane != nullptr && !lane->points.empty()) value = detail::points_at(lane->points, start);
    }
    // The index counts parameters in the order of `insert.params`, which is also the order of
    // `last_values`. A false from `each` ends the walk.
    if (!each(i++, id, value)) return;
  }
}

}  // namespace

void apply_params(PluginSlot& slot, const model::mixer::Insert& insert, const model::track::Track& track,
                  std::size_t slot_index, std::int64_t start) {
  // A changed parameter count forgets what was written: the NaN fill differs in bits from ordinary
  // values, so all of them are sent again.
  if (slot.last_values.size() != insert.params.size())
    slot.last_values.assign(insert.params.size(), std::numeric_limits<float>::quiet_NaN());
  param_values(insert, track, slot_index, start, [&](std::size_t i, const std::string& id, float value) {
    float& last = slot.last_values[i];
    // Bits are compared because NaN never equals itself and would be sent on every block. With 0.5
    // last written, 0.5 makes no call and 0.7 makes one; 0.0 and -0.0 count as different.
    if (std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(last)) {
      slot.instance->set_param(id, value);
      last = value;
    }
    return true;
  });
}

bool params_change(const PluginSlot& slot, const model::mixer::Insert& insert,
                   const model::track::Track& track, std::size_t slot_index, std::int64_t start) {
  if (slot.last_values.size() != insert.params.size()) return true;
  if (!slot_automated(track, slot_index)) return false;  // the stored values, written already
  bool change = false;
  param_values(insert, track, slot_index, start, [&](std::size_t i, const std::string&, float value) {
    change = std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(slot.last_values[i]);
    // Stopping at the first difference keeps a later, equal parameter from setting `change` back
    // to false.
    return !change;
  });
  return change;
}

float PoolSample::sample_rate() const {
  return audio_ ? static_cast<float>(audio_->sample_rate) : 0.0f;
}

std::size_t PoolSample::num_channels() const {
  return audio_ ? audio_->channels.size() : 0;
}

std::optional<std::span<const float>> PoolSample::channel(std::size_t index) const {
  if (!audio_ || index >= audio_->channels.size()) return std::nullopt;
  // The span borrows the channel's samples, so it must not outlive the audio.
  return std::span<const float>(audio_->channels[index]);
}

std::size_t PoolSample::frames() const {
  return audio_ ? static_cast<std::size_t>(audio_->frames()) : 0;
}

}  // namespace halvorin::mix
