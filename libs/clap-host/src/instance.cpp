// One live CLAP plug-in: lifecycle, processing and the plug-in extensions.

#include <halvorin/clap_host/ffi.hpp>
#include <halvorin/dsp/external.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace halvorin::clap_host::ffi {

using dsp::external::guarded;
using dsp::external::guarded_or;

// Drives one CLAP plug-in through its C function table and wraps its parameter, port, note,
// latency and state extensions. Calls into the plug-in run inside guarded or guarded_or, so an
// exception turns into an error or a default value. A block needs a successful activate first;
// process then starts processing when needed, points the CLAP buffer structs at the channel
// vectors, queues the events and passes what the plug-in emitted to the shared host state.
// deactivate and the destructor undo activation in reverse order.
PortBuffers PortBuffers::make(std::span<const std::uint32_t> counts, std::size_t frames) {
  PortBuffers b;
  b.frames = frames;
  // Ports past kMaxPorts are left out and wide ports are cut to kMaxPortChannels. Each port adds
  // one entry to data, pointers and buffers, so one index serves all three: counts {2, 1} with 512
  // frames give two entries, holding two vectors and one vector of 512 zeros.
  const std::size_t ports = std::min(counts.size(), kMaxPorts);
  for (std::size_t p = 0; p < ports; ++p) {
    const std::size_t n = std::min<std::size_t>(counts[p], kMaxPortChannels);
    b.data.emplace_back(n, std::vector<float>(frames, 0.0f));
    // The channel pointers stay null until point_buffers fills them just before a block.
    b.pointers.emplace_back(n, nullptr);
    clap_audio_buffer zero;
    std::memset(&zero, 0, sizeof zero);
    b.buffers.push_back(zero);
  }
  return b;
}

// A port index past the end counts as a port without channels, so callers need no range check of
// their own.
std::size_t PortBuffers::channels(std::size_t port) const noexcept {
  return port < data.size() ? data[port].size() : 0;
}

// The window is torn down first, while the plug-in behind it still exists. CLAP then wants
// stop_processing, deactivate and destroy in that order, each only if the matching step was
// reached. What they throw is discarded, because the remaining steps must still run.
Instance::~Instance() {
  if (gui_) gui_->teardown();
  if (plugin_) {
    if (processing_ && plugin_->stop_processing) (void)guarded([&] { plugin_->stop_processing(plugin_); });
    if (active_ && plugin_->deactivate) (void)guarded([&] { plugin_->deactivate(plugin_); });
    if (alive_ && plugin_->destroy) (void)guarded([&] { plugin_->destroy(plugin_); });
  }
  processing_ = active_ = alive_ = false;
  gui_.reset();
  in_events_ = {};
  out_events_ = {};
  host_.reset();
  host_state_.reset();
  // The bundle is released last, after the final call into the plug-in's code.
  bundle_.reset();
}

// Does nothing on an inactive instance, so it can be called repeatedly. The flags are cleared even
// when the plug-in throws, which means a failing call is not tried again by the destructor.
void Instance::deactivate() {
  if (processing_) {
    if (plugin_->stop_processing) (void)guarded([&] { plugin_->stop_processing(plugin_); });
    processing_ = false;
  }
  if (active_) {
    if (plugin_->deactivate) (void)guarded([&] { plugin_->deactivate(plugin_); });
    active_ = false;
  }
}

// Any earlier activation is ended first, since CLAP forbids activating an active plug-in. On
// failure active_ stays false and process refuses every block until a later call succeeds.
std::expected<void, ClapError> Instance::activate(double sample_rate, std::uint32_t min_frames,
                                                  std::uint32_t max_frames) {
  deactivate();
  if (!plugin_->activate) return std::unexpected(ClapError::process("plugin has no activate"));
  const auto ok = guarded([&] { return plugin_->activate(plugin_, sample_rate, min_frames, max_frames); });
  // Two layers of failure: an empty ok means the call threw, while a false value inside it is the
  // plug-in's own refusal.
  if (!ok) return std::unexpected(ClapError::process("activate " + ok.error()));
  if (!*ok) return std::unexpected(ClapError::process("activate failed"));
  active_ = true;
  // process checks each block against this limit, because the plug-in was promised no more frames
  // than that.
  max_frames_ = max_frames;
  return {};
}

namespace {

// Rewrites every field before each block, so nothing the plug-in changed in these structs during
// the last one carries over. A port without channels gets a null table and a count of 0.
void point_buffers(PortBuffers& b) {
  const std::size_t ports = std::min({b.data.size(), b.pointers.size(), b.buffers.size()});
  for (std::size_t p = 0; p < ports; ++p) {
    auto& table = b.pointers[p];
    for (std::size_t c = 0; c < table.size() && c < b.data[p].size(); ++c) table[c] = b.data[p][c].data();
    clap_audio_buffer& buf = b.buffers[p];
    buf.data32 = table.empty() ? nullptr : table.data();
    buf.data64 = nullptr;
    buf.channel_count = static_cast<std::uint32_t>(table.size());
    buf.latency = 0;
    buf.constant_mask = 0;
  }
}

// Uses the same smallest size as point_buffers, so the count told to the plug-in covers only
// entries that were filled in.
std::uint32_t port_count(const PortBuffers& b) {
  return static_cast<std::uint32_t>(std::min({b.data.size(), b.pointers.size(), b.buffers.size()}));
}

// A position as CLAP's fixed-point time (31 fractional bits), saturating; 0 for what is not finite.
std::int64_t fixed_time(double value) {
  if (!std::isfinite(value)) return 0;
  // Just under 2^63 (about 9.223e18), which keeps the cast to a 64-bit integer defined. A value of
  // 1.5 becomes 1.5 * 2^31 = 3221225472.
  constexpr double kLimit = 9.2e18;
  return static_cast<std::int64_t>(
      std::clamp(value * static_cast<double>(CLAP_BEATTIME_FACTOR), -kLimit, kLimit));
}

}  // namespace

// Fills the transport event that the following process calls pass along. The struct is reset
// first, so fields not set here, such as the loop points, are zero and their flags are off.
void Instance::set_transport(const dsp::Transport& t, double sample_rate) {
  clap_event_transport& e = transport_;
  e = clap_event_transport{};
  e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  e.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
            CLAP_TRANSPORT_IS_PLAYING;
  e.song_pos_beats = fixed_time(t.beats);
  // Without a usable rate the seconds timeline is not announced and its position stays 0. At 48000
  // Hz, position 24000 is 0.5 seconds, stored as 1073741824.
  if (sample_rate > 0.0) {
    e.flags |= CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    e.song_pos_seconds = fixed_time(static_cast<double>(t.position) / sample_rate);
  }
  e.tempo = t.tempo;
  e.bar_start = fixed_time(t.bar_start_beats);
  // CLAP holds the bar in 32 bits and the time signature in 16, so larger values stop at the limit
  // instead of wrapping round.
  e.bar_number = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      t.bar, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  e.tsig_num = static_cast<std::uint16_t>(std::min<std::uint32_t>(t.numerator, 0xFFFF));
  e.tsig_denom = static_cast<std::uint16_t>(std::min<std::uint32_t>(t.denominator, 0xFFFF));
  // Until this is set, process passes a null transport, which in CLAP means a free-running host.
  has_transport_ = true;
}

// True for a parameter change due at or before the first sample of the block. With time_offset
// 512, changes at 500 and 512 qualify and one at 513 does not.
bool Instance::leading_param(const Event& e, std::uint32_t time_offset) noexcept {
  return e.kind == Event::Kind::Param && e.time <= time_offset;
}

void Instance::pass_emitted() {
  if (out_events_.empty()) return;
  // The lock is only tried, so a block never waits for another holder of the mutex. If it is
  // taken, the values of this round are dropped, as the list is cleared either way.
  std::unique_lock lock(host_state_->edits_mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    auto& edits = host_state_->edits;
    for (const auto& v : out_events_) {
      // The shared list has a fixed ceiling; once it is full, further values are left out until
      // someone empties it.
      if (edits.size() >= kEditCapacity) break;
      edits.push_back(v);
    }
  }
  out_events_.clear();
}

// Returns true only if the flush ran without throwing; process then leaves these events out of the
// block. With no flush extension or no leading change it returns false and the events take the
// normal way.
bool Instance::flush_leading_params(std::span<const Event> events, std::uint32_t time_offset) {
  if (!params_ || !params_->flush) return false;
  in_events_.clear();
  for (const Event& e : events) {
    if (in_events_.size() >= in_events_.capacity()) break;
    if (leading_param(e, time_offset)) in_events_.push_back(to_raw(e, time_offset));
  }
  if (in_events_.empty()) return false;
  out_events_.clear();
  // Both lists live on the stack and point at member vectors, so they are valid only for the
  // duration of this call.
  const clap_input_events in_list{&in_events_, &in_events_size, &in_events_get};
  const clap_output_events out_list{&out_events_, &out_events_try_push};
  const auto done = guarded([&] { params_->flush(plugin_, &in_list, &out_list); });
  pass_emitted();
  // A flush that threw may not have taken the values: they go with the first block instead.
  return done.has_value();
}

std::expected<clap_process_status, ClapError> Instance::process(std::size_t frames, std::int64_t steady_time,
                                                                PortBuffers& inputs, PortBuffers& outputs,
                                                                std::span<const Event> events,
                                                                std::uint32_t time_offset) {
  if (!active_) return std::unexpected(ClapError::process("not active"));
  // Event times count from the start of the caller's whole buffer, and time_offset says where this
  // block begins in it. The block must hold at least one frame and fit both the activated size and
  // the two buffer sets.
  if (frames == 0 || frames > max_frames_ || frames > inputs.frames || frames > outputs.frames) {
    return std::unexpected(ClapError::process("block larger than the activated size"));
  }
  // Settings given before processing starts go in through the parameter flush: a plug-in that smooths
  // what changes while it processes takes them at once, and the first sample is at the setting.
  const bool flushed = !processing_ && flush_leading_params(events, time_offset);
  // Processing starts lazily with the first block after activation. The flag is set only after
  // success, so a refused start is tried again with the next block; a plug-in without
  // start_processing counts as started.
  if (!processing_) {
    if (plugin_->start_processing) {
      const auto started = guarded([&] { return plugin_->start_processing(plugin_); });
      if (!started) return std::unexpected(ClapError::process("start_processing " + started.error()));
      if (!*started) return std::unexpected(ClapError::process("start_processing failed"));
    }
    processing_ = true;
  }
  if (!plugin_->process) return std::unexpected(ClapError::process("plugin has no process"));

  in_events_.clear();
  for (const Event& e : events) {
    // Stopping at the capacity keeps push_back from allocating in the middle of a block.
    if (in_events_.size() >= in_events_.capacity()) break;
    // These changes already went in through the flush and would otherwise be applied twice.
    if (flushed && leading_param(e, time_offset)) continue;
    in_events_.push_back(to_raw(e, time_offset));
  }
  point_buffers(inputs);
  point_buffers(outputs);
  out_events_.clear();

  const clap_input_events in_list{&in_events_, &in_events_size, &in_events_get};
  const clap_output_events out_list{&out_events_, &out_events_try_push};
  clap_process p;
  std::memset(&p, 0, sizeof p);
  p.steady_time = steady_time;
  p.frames_count = static_cast<std::uint32_t>(frames);
  p.transport = has_transport_ ? &transport_ : nullptr;
  p.audio_inputs = inputs.buffers.empty() ? nullptr : inputs.buffers.data();
  p.audio_outputs = outputs.buffers.empty() ? nullptr : outputs.buffers.data();
  p.audio_inputs_count = port_count(inputs);
  p.audio_outputs_count = port_count(outputs);
  p.in_events = &in_list;
  p.out_events = &out_list;
  const auto processed = guarded([&] { return plugin_->process(plugin_, &p); });
  const clap_process_status status = processed ? *processed : CLAP_PROCESS_ERROR;

  // Runs before the error returns, so values emitted during a failed block still reach the host
  // state.
  pass_emitted();
  if (!processed) return std::unexpected(ClapError::process("process " + processed.error()));
  if (status == CLAP_PROCESS_ERROR)
    return std::unexpected(ClapError::process("plugin reported a processing error"));
  return status;
}

// Entries that cannot be read, or whose range is not finite or runs backwards, are skipped. An
// index in the result may therefore differ from the plug-in's own index; the id is what identifies
// a parameter.
std::vector<RawParam> Instance::params() const {
  std::vector<RawParam> out;
  if (!params_ || !params_->count || !params_->get_info) return out;
  const std::uint32_t count =
      std::min<std::uint32_t>(guarded_or(0u, [&] { return params_->count(plugin_); }), kMaxParams);
  for (std::uint32_t i = 0; i < count; ++i) {
    clap_param_info info;
    std::memset(&info, 0, sizeof info);
    if (!guarded_or(false, [&] { return params_->get_info(plugin_, i, &info); })) continue;
    if (!std::isfinite(info.min_value) || !std::isfinite(info.max_value) || info.min_value > info.max_value) {
      continue;
    }
    RawParam r;
    r.min = info.min_value;
    r.max = info.max_value;
    // The clamp relies on min not exceeding max, which was checked above. In a range of 0 to 1, a
    // default of 1.5 becomes 1 and a NaN becomes 0.
    r.default_value =
        std::isfinite(info.default_value) ? std::clamp(info.default_value, r.min, r.max) : r.min;
    r.name = read_name(info.name);
    r.module = read_name(info.module);
    r.id = info.id;
    r.flags = info.flags;
    out.push_back(std::move(r));
  }
  return out;
}

// Empty when the extension is missing, the call throws or is refused, or the value is not finite.
std::optional<double> Instance::param_value(std::uint32_t id) const {
  if (!params_ || !params_->get_value) return std::nullopt;
  double v = 0.0;
  if (!guarded_or(false, [&] { return params_->get_value(plugin_, id, &v); }) || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<std::string> Instance::value_text(std::uint32_t id, double value) const {
  if (!params_ || !params_->value_to_text) return std::nullopt;
  char buffer[128] = {};
  if (!guarded_or(false, [&] { return params_->value_to_text(plugin_, id, value, buffer, sizeof buffer); }))
    return std::nullopt;
  std::string text = read_name(buffer);
  // An empty text counts as no text, so that param_info falls back to the plain number as a label.
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<PortInfo> Instance::audio_ports(bool is_input) const {
  std::vector<PortInfo> out;
  if (!audio_ports_ || !audio_ports_->count || !audio_ports_->get) return out;
  const std::uint32_t count = std::min<std::uint32_t>(
      guarded_or(0u, [&] { return audio_ports_->count(plugin_, is_input); }), kMaxPorts);
  for (std::uint32_t i = 0; i < count; ++i) {
    clap_audio_port_info info;
    std::memset(&info, 0, sizeof info);
    if (guarded_or(false, [&] { return audio_ports_->get(plugin_, i, is_input, &info); })) {
      out.push_back({std::min<std::uint32_t>(info.channel_count, kMaxPortChannels),
                     (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0});
    } else {
      // A port that cannot be read keeps its place with no channels. Positions in this list must
      // equal CLAP port indexes, because the buffers handed to process are built from it.
      out.push_back({0, false});
    }
  }
  return out;
}

// Looks only at the first note input and returns its supported dialects, then its preferred one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Instance::note_port() const {
  if (!note_ports_ || !note_ports_->count || !note_ports_->get) return std::nullopt;
  if (guarded_or(0u, [&] { return note_ports_->count(plugin_, true); }) == 0) return std::nullopt;
  clap_note_port_info info;
  std::memset(&info, 0, sizeof info);
  if (!guarded_or(false, [&] { return note_ports_->get(plugin_, 0, true, &info); })) return std::nullopt;
  return std::pair{info.supported_dialects, info.preferred_dialect};
}

std::uint32_t Instance::latency() const {
  return latency_ && latency_->get ? guarded_or(0u, [&] { return latency_->get(plugin_); }) : 0;
}

std::optional<std::vector<std::uint8_t>> Instance::save_state() const {
  if (!state_ || !state_->save) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  const clap_ostream stream{&bytes, &ostream_write};
  // Bytes written before a failure are thrown away with the vector, so no partial state is
  // returned.
  if (!guarded_or(false, [&] { return state_->save(plugin_, &stream); })) return std::nullopt;
  return bytes;
}

bool Instance::load_state(std::span<const std::uint8_t> bytes) const {
  if (!state_ || !state_->load) return false;
  StreamReader reader{bytes, 0};
  const clap_istream stream{&reader, &istream_read};
  return guarded_or(false, [&] { return state_->load(plugin_, &stream); });
}

void Instance::reset() {
  // CLAP allows reset only on an active plug-in.
  if (active_ && plugin_->reset) (void)guarded([&] { plugin_->reset(plugin_); });
}

// CLAP expects on_main_thread on the main thread, so this has to be called from there.
void Instance::service_callback() {
  if (HostState::take(host_state_->callback_requested) && plugin_->on_main_thread)
    (void)guarded([&] { plugin_->on_main_thread(plugin_); });
}

// Gives null for a link that is not available, which callers treat the same as having no editor.
std::shared_ptr<GuiLink> Instance::gui() const {
  if (gui_ && gui_->available()) return gui_;
  return nullptr;
}

}  // namespace halvorin::clap_host::ffi
