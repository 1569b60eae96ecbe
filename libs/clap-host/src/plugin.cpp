// The CLAP adapter: named parameters to CLAP ids, timed events, block splitting and channel mapping.

#include <halvorin/base/log.hpp>
#include <halvorin/clap_host/plugin.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorin::clap_host::plugin {

namespace {

// Adapts a CLAP instance to the host's plug-in interface. Parameter changes and notes are queued
// in events_ in time order, and process consumes them while it cuts the caller's buffer into
// pieces no longer than block_. prepare must run first, since it sizes the port buffers, picks the
// main ports and note dialect, and activates the instance. The parameter list, param_ids_ and
// values_ run in parallel, so one index names the same parameter in each. The editor handle reads
// values emitted through the window and maps them back to parameter names.
constexpr std::string_view kLogTarget = "halvorin_clap_host::plugin";
constexpr std::uint32_t kMaxTime = std::numeric_limits<std::uint32_t>::max();

// The first flagged port that has channels wins, then the first port with channels. With a flagged
// port of 0 channels followed by a plain stereo port, the answer is index 1.
std::optional<std::size_t> choose_main_port(const std::vector<ffi::PortInfo>& ports) {
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].main && ports[i].channels > 0) return i;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i].channels > 0) return i;
  return std::nullopt;
}

// Ports without channels stay in as 0, so that the main port indexes also fit the buffers built
// from these counts.
std::vector<std::uint32_t> channel_counts(const std::vector<ffi::PortInfo>& ports) {
  std::vector<std::uint32_t> counts;
  for (const auto& p : ports) counts.push_back(p.channels);
  return counts;
}

// A value that is not finite is refused instead of clamped, and the caller keeps what it had.
std::optional<float> clamped(const dsp::ParamInfo& p, double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return p.clamp(static_cast<float>(value));
}

}  // namespace

// ---- editor handle ----

ClapEditor::ClapEditor(std::vector<std::uint32_t> param_ids, std::shared_ptr<ffi::GuiLink> link,
                       const dsp::PluginInfo& info)
    : param_ids_(std::move(param_ids)), link_(std::move(link)), info_(&info) {}

std::expected<void, std::string> ClapEditor::open() {
  link_->idle();  // values emitted before the window opens are not changes made in it
  return link_->open(info_->name);
}

void ClapEditor::close() {
  link_->close();
}
bool ClapEditor::is_open() const {
  return link_->is_open();
}
void ClapEditor::set_param(std::string_view /*id*/, float /*value*/) {}

// Translates CLAP ids into parameter names by their position in param_ids_ and brings each value
// into range.
std::vector<std::pair<std::string, float>> ClapEditor::idle_changes() {
  const auto emitted = link_->idle();
  ffi::HostState::take(link_->state()->state_dirty);
  std::vector<std::pair<std::string, float>> out;
  for (const auto& [id, value] : emitted) {
    const auto pos = std::find(param_ids_.begin(), param_ids_.end(), id);
    // The plug-in may emit values for parameters not in the list, such as hidden ones, and these
    // are ignored.
    if (pos == param_ids_.end()) continue;
    const auto index = static_cast<std::size_t>(pos - param_ids_.begin());
    if (index >= info_->params.size()) continue;
    const dsp::ParamInfo& p = info_->params[index];
    const float v = p.clamp(static_cast<float>(value));
    // Several values for one parameter collapse to the last: 0.2 followed by 0.7 leaves one entry
    // with 0.7.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p.id; });
    if (same != out.end()) {
      same->second = v;
    } else {
      out.emplace_back(std::string(p.id), v);
    }
  }
  return out;
}

// Gathers changes across calls until take_changes fetches them, again keeping only the latest
// value of a parameter.
void ClapEditor::idle() {
  for (auto& [id, value] : idle_changes()) {
    auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.first == id; });
    if (same != pending_.end()) {
      same->second = value;
    } else {
      pending_.emplace_back(std::move(id), value);
    }
  }
}

std::vector<std::pair<std::string, float>> ClapEditor::take_changes() {
  // The exchange leaves pending_ empty, so a change is handed out once.
  return std::exchange(pending_, {});
}

// ---- plug-in ----

ClapPlugin::ClapPlugin(std::unique_ptr<ffi::Instance> instance, const dsp::PluginInfo& info)
    : instance_(std::move(instance)), info_(&info) {
  for (const auto& p : info.params) param_ids_.push_back(clap_param_id(p.id));
  for (std::size_t i = 0; i < std::min(info.params.size(), param_ids_.size()); ++i) {
    const auto& p = info.params[i];
    std::optional<float> v;
    // A plug-in that reports no finite value leaves the parameter at its described default. One
    // value is pushed in either case, which keeps values_ aligned with param_ids_.
    if (auto raw = instance_->param_value(param_ids_[i])) v = clamped(p, *raw);
    values_.push_back(v.value_or(p.default_value));
  }
  // set_param and insert_event check this same capacity, so adding an event does not reallocate.
  events_.reserve(ffi::kEventCapacity);
}

// The instance is deactivated before its ports are read and activated again at the end, once
// buffers of the new size exist. If activation fails, a warning is logged and process leaves the
// audio as it is. The sizes are clamped and a rate that is not finite and positive is replaced by
// 48000.
void ClapPlugin::prepare(float sample_rate, std::size_t max_block, std::size_t channels) {
  const double rate = std::isfinite(sample_rate) && sample_rate > 0.0f ? double(sample_rate) : 48000.0;
  block_ = std::clamp<std::size_t>(max_block, 1, 65536);
  rate_ = rate;
  channels_ = std::clamp<std::size_t>(channels, 1, 64);
  instance_->deactivate();
  instance_->service_callback();

  const auto in_ports = instance_->audio_ports(true);
  const auto out_ports = instance_->audio_ports(false);
  main_input_ = choose_main_port(in_ports);
  main_output_ = choose_main_port(out_ports);
  const auto in_counts = channel_counts(in_ports);
  const auto out_counts = channel_counts(out_ports);
  inputs_ = ffi::PortBuffers::make(in_counts, block_);
  outputs_ = ffi::PortBuffers::make(out_counts, block_);

  note_dialect_ = NoteDialect::None;
  if (auto port = instance_->note_port()) {
    // The CLAP dialect wins when both are supported; the port's preferred dialect is not
    // consulted. With neither, notes are ignored.
    if (port->first & CLAP_NOTE_DIALECT_CLAP) {
      note_dialect_ = NoteDialect::Clap;
    } else if (port->first & CLAP_NOTE_DIALECT_MIDI) {
      note_dialect_ = NoteDialect::Midi;
    }
  }

  // This activation answers any restart requested so far, so the flag is cleared before it and a
  // request made during activate survives.
  instance_->host_state().restart_requested.store(false);
  if (auto ok = instance_->activate(rate, 1, static_cast<std::uint32_t>(block_)); ok) {
    // CLAP permits this query only once the plug-in is being activated or active.
    latency_ = instance_->latency();
    instance_->host_state().latency_changed.store(false);
  } else {
    base::log::warn(kLogTarget, "{}: {}", info_->id, ok.error().message());
    latency_ = 0;
  }
}

void ClapPlugin::reset() {
  instance_->reset();
  passed_.clear();
  // Queued parameter changes survive a reset, because values_ already shows them and the plug-in
  // has yet to receive them. Notes belong to the audio before the reset and are dropped.
  std::erase_if(events_, [](const ffi::Event& e) { return e.kind != ffi::Event::Kind::Param; });
  held_.fill(false);
}

bool ClapPlugin::set_param(std::string_view id, float value) {
  const auto& params = info_->params;
  const auto it =
      std::find_if(params.begin(), params.end(), [&](const dsp::ParamInfo& p) { return p.id == id; });
  if (it == params.end()) return false;
  const auto index = static_cast<std::size_t>(it - params.begin());
  if (index >= param_ids_.size() || index >= values_.size()) return false;
  const float v = it->clamp(value);
  values_[index] = v;
  const std::uint32_t cid = param_ids_[index];
  // A change still waiting is overwritten in place, so turning a knob quickly does not fill the
  // queue.
  for (auto& e : events_) {
    if (e.kind == ffi::Event::Kind::Param && e.id == cid) {
      e.value = v;
      return true;
    }
  }
  if (events_.size() < ffi::kEventCapacity) {
    // Goes behind everything already due at time 0 and ahead of later events, which keeps the
    // queue sorted.
    const auto pos =
        std::find_if(events_.begin(), events_.end(), [](const ffi::Event& e) { return e.time > 0; });
    events_.insert(pos, ffi::Event::param(0, cid, v));
  }
  return true;
}

// Answers from values_ without asking the plug-in, so a change still in the queue is already
// visible.
std::optional<float> ClapPlugin::param(std::string_view id) const {
  const auto& params = info_->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].id == id) return i < values_.size() ? std::optional(values_[i]) : std::nullopt;
  }
  return std::nullopt;
}

void ClapPlugin::insert_event(const ffi::Event& e) {
  if (events_.size() >= ffi::kEventCapacity) return;
  // Events of equal time keep the order of the calls: a note off followed by a note on at one
  // offset arrives in that order. process depends on this sorting to find the events of a piece as
  // a prefix.
  const auto pos =
      std::find_if(events_.begin(), events_.end(), [&](const ffi::Event& q) { return q.time > e.time; });
  events_.insert(pos, e);
}

void ClapPlugin::note_on(std::size_t offset, std::uint8_t note, std::uint8_t velocity) {
  if (note >= 128 || note_dialect_ == NoteDialect::None) return;
  const auto time = static_cast<std::uint32_t>(std::min<std::size_t>(offset, kMaxTime));
  const std::uint8_t vel = std::min<std::uint8_t>(velocity, 127);
  if (note_dialect_ == NoteDialect::Clap) {
    // CLAP takes velocity as a fraction, so 127 becomes 1.0 and 64 about 0.504. The MIDI form
    // keeps the 7-bit value.
    insert_event(ffi::Event::note_on(note, time, vel / 127.0));
  } else {
    insert_event(ffi::Event::midi({0x90, note, vel}, time));
  }
  // Remembered so that all_notes_off knows which keys need a note off.
  held_[note] = true;
}

void ClapPlugin::note_off(std::size_t offset, std::uint8_t note) {
  if (note >= 128 || note_dialect_ == NoteDialect::None) return;
  const auto time = static_cast<std::uint32_t>(std::min<std::size_t>(offset, kMaxTime));
  if (note_dialect_ == NoteDialect::Clap) {
    insert_event(ffi::Event::note_off(note, time));
  } else {
    insert_event(ffi::Event::midi({0x80, note, 0}, time));
  }
  held_[note] = false;
}

void ClapPlugin::all_notes_off() {
  // note_off clears the held flag itself, so a second call queues nothing.
  for (std::size_t k = 0; k < held_.size(); ++k)
    if (held_[k]) note_off(0, static_cast<std::uint8_t>(k));
}

bool ClapPlugin::set_sample(std::shared_ptr<const dsp::SampleSource> sample) {
  // Samples are not used here; the reference is dropped and the caller is told so.
  sample.reset();
  return false;
}

void ClapPlugin::process(dsp::Buffers buffers, std::size_t frames) {
  if (!instance_->active() || block_ == 0) return;
  const std::size_t n = std::min(channels_, buffers.size());
  if (n == 0) return;
  // The shortest channel in use limits the length, so no copy below runs past a buffer.
  for (std::size_t c = 0; c < n; ++c) frames = std::min(frames, buffers[c].size());
  if (frames == 0) return;

  const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(frames - 1, kMaxTime));
  // An event beyond the end is moved to the last frame instead of being lost: in a 512-frame
  // buffer, time 600 becomes 511.
  for (auto& e : events_) e.time = std::min(e.time, last);

  // With block_ at 1024, a buffer of 2500 frames runs as pieces of 1024, 1024 and 452 at offsets
  // 0, 1024 and 2048.
  for (std::size_t h = 0; h < frames; h += block_) {
    const std::size_t t = std::min(frames - h, block_);
    if (main_input_ && inputs_.channels(*main_input_) > 0) {
      auto& port = inputs_.data[*main_input_];
      for (std::size_t c = 0; c < port.size(); ++c) {
        // Port channels beyond the caller's repeat the last one, so a mono buffer feeds both sides
        // of a stereo input.
        const auto& src = buffers[std::min(c, n - 1)];
        std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(h), t, port[c].begin());
      }
    }
    // The queue is sorted, so the events of this piece are a prefix of it. Their times still count
    // from the start of the whole buffer, which is why h is passed along as the offset.
    const auto end = std::find_if(events_.begin(), events_.end(),
                                  [&](const ffi::Event& e) { return std::size_t{e.time} >= h + t; });
    const auto count = static_cast<std::size_t>(end - events_.begin());
    // Each piece gets the position of its own first frame rather than that of the whole buffer.
    if (transport_) instance_->set_transport(transport_->advanced(h, rate_), rate_);
    const auto result = instance_->process(t, steady_time_, inputs_, outputs_,
                                           std::span<const ffi::Event>(events_.data(), count),
                                           static_cast<std::uint32_t>(std::min<std::size_t>(h, kMaxTime)));
    // Erased even when the block failed, so old events do not slip into the next piece.
    events_.erase(events_.begin(), end);
    // Stops at the largest value, as overflow of a signed integer would be undefined.
    steady_time_ = steady_time_ > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(t)
                       ? std::numeric_limits<std::int64_t>::max()
                       : steady_time_ + static_cast<std::int64_t>(t);
    if (!result) {
      // A plug-in that throws is bypassed for the block: its user hears of it once, not once a block.
      if (!told_threw_ && result.error().message().find("threw: ") != std::string::npos) {
        told_threw_ = true;
        base::log::warn(kLogTarget, "{}: {} (bypassed)", info_->id, result.error().message());
      } else {
        base::log::debug(kLogTarget, "{}: {}", info_->id, result.error().message());
      }
      continue;
    }
    if (!main_output_) continue;
    const auto& port = outputs_.data[*main_output_];
    const std::size_t p = port.size();
    if (p == 0) continue;
    if (n == 1 && p >= 2) {
      auto dst = buffers[0].begin() + static_cast<std::ptrdiff_t>(h);
      // A mono buffer gets the average of the first two output channels: 0.8 and 0.4 give 0.6.
      for (std::size_t i = 0; i < t; ++i) dst[i] = (port[0][i] + port[1][i]) * 0.5f;
    } else {
      // A mono port feeds every channel; a wider port's channels go to theirs, and the channels it has
      // no port for (the surround channels of a stereo plug-in) keep their input.
      const std::size_t fed = p == 1 ? n : std::min(n, p);
      for (std::size_t k = 0; k < fed; ++k) {
        const auto& src = port[std::min(k, p - 1)];
        std::copy_n(src.begin(), t, buffers[k].begin() + static_cast<std::ptrdiff_t>(h));
      }
      // Channels from fed up to n bypass the plug-in, so they are delayed by its latency to stay
      // in line with its output.
      passed_.delay(buffers, fed, n, h, t, latency_);
    }
  }
  events_.clear();
  // The transport rolls on with the audio until the caller places it again.
  if (transport_) transport_ = transport_->advanced(frames, rate_);
}

void ClapPlugin::set_transport(const dsp::Transport& transport) {
  transport_ = transport;
}

std::optional<std::vector<std::uint8_t>> ClapPlugin::save_state() {
  return instance_->save_state();
}

bool ClapPlugin::load_state(std::span<const std::uint8_t> state) {
  if (!instance_->load_state(state)) return false;
  refresh_values();
  // Changes queued before the load would otherwise overwrite the restored settings in the next
  // block.
  std::erase_if(events_, [](const ffi::Event& e) { return e.kind == ffi::Event::Kind::Param; });
  return true;
}

void ClapPlugin::refresh_values() {
  for (std::size_t i = 0; i < std::min(info_->params.size(), param_ids_.size()) && i < values_.size(); ++i) {
    // A parameter without a finite reading keeps its previous value.
    if (auto raw = instance_->param_value(param_ids_[i])) {
      if (auto v = clamped(info_->params[i], *raw)) values_[i] = *v;
    }
  }
}

std::expected<void, std::string> ClapPlugin::open_editor() {
  if (auto link = instance_->gui()) return link->open(info_->name);
  return std::unexpected("this plugin has no editor");
}

void ClapPlugin::close_editor() {
  if (auto link = instance_->gui()) link->close();
}

std::unique_ptr<ClapEditor> ClapPlugin::make_editor() const {
  auto link = instance_->gui();
  if (!link) return nullptr;
  return std::make_unique<ClapEditor>(param_ids_, std::move(link), *info_);
}

// The handle is made on first use and stays owned here, so callers must not delete the pointer. If
// no editor was available, the next call tries again.
dsp::PluginEditor* ClapPlugin::editor() {
  if (!editor_) editor_ = make_editor();
  return editor_.get();
}

}  // namespace halvorin::clap_host::plugin
