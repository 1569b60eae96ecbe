// The host side of the CLAP interface: callbacks, event lists, state streams and the editor link.

#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/clap_host/ffi.hpp>
#include <halvorin/dsp/external.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace halvorin::clap_host::ffi {

namespace {

constexpr std::string_view kLogTarget = "halvorin_clap_host::ffi";

// Plug-ins hand the host record back with each callback; host_data is the HostState that make_host
// put there. Null comes back if either pointer is null, and callers must check for it.
HostState* state_of(const ::clap_host* host) {
  return host ? static_cast<HostState*>(host->host_data) : nullptr;
}

// Callbacks that use this only raise a flag and return, and the work is done later by whoever
// reads it. Repeated requests before that reading merge into one.
void set(const ::clap_host* host, std::atomic<bool> HostState::*flag) {
  if (HostState* s = state_of(host)) (s->*flag).store(true);
}

}  // namespace

// These tables have static storage because host_get_extension gives plug-ins bare pointers to
// them, which must stay valid as long as any plug-in might use them.
const clap_host_log HOST_LOG{&host_log};
const clap_host_gui HOST_GUI{&host_gui_resize_hints_changed, &host_gui_request_resize, &host_gui_request_show,
                             &host_gui_request_hide, &host_gui_closed};
const clap_host_state HOST_STATE{&host_state_mark_dirty};
// The third entry is CLAP's flush request; it raises the same flag as a request to process.
const clap_host_params HOST_PARAMS{&host_params_rescan, &host_params_clear, &host_request_process};
const clap_host_latency HOST_LATENCY{&host_latency_changed};

// Names are compared by their text, since the plug-in's string has a different address from the
// host's. Null tells the plug-in that the host lacks the extension.
const void* host_get_extension(const ::clap_host* /*host*/, const char* id) {
  if (!id) return nullptr;
  const std::string_view name(id);
  if (name == abi::kExtLog) return &HOST_LOG;
  if (name == abi::kExtGui) return &HOST_GUI;
  if (name == abi::kExtState) return &HOST_STATE;
  if (name == abi::kExtParams) return &HOST_PARAMS;
  if (name == abi::kExtLatency) return &HOST_LATENCY;
  return nullptr;
}

void host_request_restart(const ::clap_host* host) {
  set(host, &HostState::restart_requested);
}
void host_request_process(const ::clap_host* host) {
  set(host, &HostState::process_requested);
}
void host_request_callback(const ::clap_host* host) {
  set(host, &HostState::callback_requested);
}

// Errors and fatal messages share one level, warnings keep theirs, and every other severity goes
// to debug. A null message is logged as empty text.
void host_log(const ::clap_host* /*host*/, clap_log_severity severity, const char* message) {
  const std::string text = read_c_string(message);
  if (severity == CLAP_LOG_ERROR || severity == CLAP_LOG_FATAL) {
    base::log::error(kLogTarget, "clap plugin: {}", text);
  } else if (severity == CLAP_LOG_WARNING) {
    base::log::warn(kLogTarget, "clap plugin: {}", text);
  } else {
    base::log::debug(kLogTarget, "clap plugin: {}", text);
  }
}

void host_gui_resize_hints_changed(const ::clap_host* /*host*/) {}
// Agrees without recording the size: GuiLink::open creates floating editors, whose window belongs
// to the plug-in.
bool host_gui_request_resize(const ::clap_host* /*host*/, std::uint32_t /*width*/, std::uint32_t /*height*/) {
  return true;
}
// Answers true once the wish is noted, not once the window is shown; GuiLink::idle makes the
// actual call, so the plug-in is not re-entered from its own callback.
bool host_gui_request_show(const ::clap_host* host) {
  HostState* s = state_of(host);
  if (!s) return false;
  s->show_requested.store(true);
  return true;
}
bool host_gui_request_hide(const ::clap_host* host) {
  HostState* s = state_of(host);
  if (!s) return false;
  s->hide_requested.store(true);
  return true;
}
void host_gui_closed(const ::clap_host* host, bool was_destroyed) {
  HostState* s = state_of(host);
  if (!s) return;
  // gui_destroyed is raised before gui_closed because idle reacts to gui_closed and then clears
  // gui_destroyed. In the other order idle could run between the two stores and leave a stale
  // gui_destroyed behind.
  if (was_destroyed) s->gui_destroyed.store(true);
  s->gui_closed.store(true);
}
void host_state_mark_dirty(const ::clap_host* host) {
  set(host, &HostState::state_dirty);
}
void host_params_rescan(const ::clap_host* host, std::uint32_t /*flags*/) {
  set(host, &HostState::rescan_requested);
}
void host_params_clear(const ::clap_host* /*host*/, clap_id /*id*/, std::uint32_t /*flags*/) {}
void host_latency_changed(const ::clap_host* host) {
  set(host, &HostState::latency_changed);
}

// The record borrows `state` and does not own it, so the caller must keep the state alive until
// the plug-in is gone.
std::unique_ptr<::clap_host> make_host(HostState& state) {
  auto host = std::make_unique<::clap_host>();
  host->clap_version = {1, 2, 2};
  host->host_data = &state;
  host->name = kHostName;
  host->vendor = kHostVendor;
  host->url = kHostUrl;
  host->version = kHostVersion;
  host->get_extension = &host_get_extension;
  host->request_restart = &host_request_restart;
  host->request_process = &host_request_process;
  host->request_callback = &host_request_callback;
  return host;
}

// ---- events ----

RawEvent to_raw(const Event& e, std::uint32_t time_offset) noexcept {
  RawEvent r;
  // Zeroes the whole record first, so bytes that the chosen event kind does not fill are not left
  // undefined.
  std::memset(&r, 0, sizeof r);
  // Rebases the time to the start of the piece being processed: time 700 with offset 512 becomes
  // 188. An event from before the offset lands on 0 instead of wrapping round to a huge unsigned
  // value.
  const std::uint32_t time = e.time >= time_offset ? e.time - time_offset : 0;
  auto header = [&](std::uint32_t size, std::uint16_t type) {
    return clap_event_header{size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
  };
  switch (e.kind) {
    case Event::Kind::Param:
      r.param.header = header(sizeof(clap_event_param_value), CLAP_EVENT_PARAM_VALUE);
      r.param.param_id = e.id;
      r.param.cookie = nullptr;
      // In CLAP -1 is a wildcard, so the value applies to the parameter as a whole and not to one
      // note, port, channel or key.
      r.param.note_id = -1;
      r.param.port_index = -1;
      r.param.channel = -1;
      r.param.key = -1;
      r.param.value = e.value;
      break;
    case Event::Kind::NoteOn:
    case Event::Kind::NoteOff:
      r.note.header = header(sizeof(clap_event_note),
                             e.kind == Event::Kind::NoteOn ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF);
      r.note.note_id = -1;
      r.note.port_index = 0;
      r.note.channel = 0;
      r.note.key = e.key;
      // For a note-on the event's value carries the velocity; a note-off is sent with 0.
      r.note.velocity = e.kind == Event::Kind::NoteOn ? e.value : 0.0;
      break;
    case Event::Kind::Midi:
      r.midi.header = header(sizeof(clap_event_midi), CLAP_EVENT_MIDI);
      r.midi.port_index = 0;
      std::memcpy(r.midi.data, e.data.data(), 3);
      break;
  }
  return r;
}

// ctx must point to a vector of RawEvent, the type that in_events_get casts to as well. Without a
// list or context the plug-in sees no events.
std::uint32_t in_events_size(const clap_input_events* list) {
  if (!list || !list->ctx) return 0;
  const auto* events = static_cast<const std::vector<RawEvent>*>(list->ctx);
  return static_cast<std::uint32_t>(std::min<std::size_t>(events->size(), UINT32_MAX));
}

// The pointer leads into the vector itself, so the vector must not change while the plug-in may
// still be reading from it.
const clap_event_header* in_events_get(const clap_input_events* list, std::uint32_t index) {
  if (!list || !list->ctx) return nullptr;
  const auto* events = static_cast<const std::vector<RawEvent>*>(list->ctx);
  if (index >= events->size()) return nullptr;
  return &(*events)[index].header;
}

// Keeps finite parameter values and drops everything else, yet answers true throughout, so the
// plug-in is not told that its queue is full. The vector's capacity is the limit: it must be
// reserved beforehand, and because a full one takes no more, push_back does not allocate here.
bool out_events_try_push(const clap_output_events* list, const clap_event_header* event) {
  if (!list || !list->ctx || !event) return true;
  auto* values = static_cast<std::vector<ParamValue>*>(list->ctx);
  if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE ||
      event->size < sizeof(clap_event_param_value) || values->size() >= values->capacity()) {
    return true;
  }
  // The size test above makes this copy stay within the event. Copying also avoids relying on the
  // alignment of the plug-in's memory.
  clap_event_param_value p;
  std::memcpy(&p, event, sizeof p);
  if (std::isfinite(p.value)) values->push_back({p.param_id, p.value});
  return true;
}

// ---- streams ----

std::int64_t istream_read(const clap_istream* stream, void* buffer, std::uint64_t size) {
  // A negative result means an error and 0 means the end of the data. With 10 bytes and position
  // 8, a request for 4 returns 2 and the next returns 0.
  if (!stream || !stream->ctx || !buffer) return -1;
  auto* reader = static_cast<StreamReader*>(stream->ctx);
  const std::size_t remaining =
      reader->position < reader->bytes.size() ? reader->bytes.size() - reader->position : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining));
  if (n > 0) std::memcpy(buffer, reader->bytes.data() + reader->position, n);
  reader->position += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t ostream_write(const clap_ostream* stream, const void* buffer, std::uint64_t size) {
  if (!stream || !stream->ctx || !buffer) return -1;
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(stream->ctx);
  // Testing size first keeps the subtraction from wrapping, and subtracting instead of adding
  // avoids overflow in the sum. A write that would pass the limit is refused whole, and nothing of
  // it is stored.
  if (size > kStateLimit || bytes->size() > kStateLimit - size) return -1;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  bytes->insert(bytes->end(), p, p + size);
  return static_cast<std::int64_t>(size);
}

// A field filled to its last byte has no NUL; the search then stops at the end and the whole field
// is used.
std::string read_name(std::span<const char> field) {
  const auto end = std::find(field.begin(), field.end(), '\0');
  return base::utf8_lossy(std::string_view(field.data(), static_cast<std::size_t>(end - field.begin())));
}

std::string read_c_string(const char* s) {
  return s ? base::utf8_lossy(s) : std::string();
}

// ---- editor link ----

namespace {

// A call into the plug-in's editor: false when it answered false or threw.
template <class F>
bool gui_call(F&& f) noexcept {
  // Meant for calls that answer bool; those returning nothing go through guarded directly.
  return dsp::external::guarded(std::forward<F>(f)).value_or(false);
}

}  // namespace

GuiLink::GuiLink() : state_(std::make_shared<HostState>()) {}

// A null gui makes the link unavailable from the start, and open and idle then return before they
// touch the plug-in. The plug-in pointer is not owned, so teardown must run before the plug-in is
// destroyed.
GuiLink::GuiLink(std::shared_ptr<HostState> state, const clap_plugin* plugin, const clap_plugin_gui* gui)
    : state_(std::move(state)), plugin_(plugin), gui_(gui), available_(gui != nullptr) {}

// The first call checks for floating window support, creates the editor, offers scale and title,
// and shows it. While the editor exists, further calls only show it again.
std::expected<void, std::string> GuiLink::open(std::string_view title) {
  std::lock_guard lock(mutex_);
  if (!available_ || !gui_) return std::unexpected("this plugin has no editor");
  if (created_) {
    if (gui_->show) gui_call([&] { return gui_->show(plugin_); });
    visible_ = true;
    return {};
  }
  if (!gui_->is_api_supported || !gui_->create) return std::unexpected("incomplete clap.gui extension");
  if (!gui_call([&] { return gui_->is_api_supported(plugin_, abi::kWindowApi, true); })) {
    return std::unexpected(
        "this plugin offers only an embedded editor; Halvorin hosts floating CLAP editors");
  }
  // Cleared before create so that a close left over from an earlier window does not shut the new
  // one at the next idle. Clearing after create could lose a close reported during it.
  state_->gui_closed.store(false);
  state_->gui_destroyed.store(false);
  if (!gui_call([&] { return gui_->create(plugin_, abi::kWindowApi, true); }))
    return std::unexpected("the plugin could not create its editor");
  created_ = true;
  // Scale and title are optional extras, so their outcome does not stop the editor from opening.
  if (gui_->set_scale) gui_call([&] { return gui_->set_scale(plugin_, 1.0); });
  if (gui_->suggest_title && title.find('\0') == std::string_view::npos) {
    const std::string t(title);
    (void)dsp::external::guarded([&] { gui_->suggest_title(plugin_, t.c_str()); });
  }
  if (gui_->show && gui_call([&] { return gui_->show(plugin_); })) {
    visible_ = true;
    return {};
  }
  // An editor that was created but cannot be shown is destroyed again, so the next open starts
  // afresh with create.
  if (gui_->destroy) (void)dsp::external::guarded([&] { gui_->destroy(plugin_); });
  created_ = false;
  visible_ = false;
  return std::unexpected("the plugin could not show its editor");
}

// Leaves available_ as it is, so the editor can be opened again; teardown is the final form.
void GuiLink::close() {
  std::lock_guard lock(mutex_);
  if (!created_) return;
  if (available_ && gui_ && gui_->destroy) (void)dsp::external::guarded([&] { gui_->destroy(plugin_); });
  created_ = false;
  visible_ = false;
}

bool GuiLink::is_open() {
  std::lock_guard lock(mutex_);
  return available_ && created_ && visible_;
}

bool GuiLink::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

// Does the work that callbacks only flagged, then returns the gathered edits. CLAP requires
// on_main_thread and the editor calls to run on the main thread, so this must be called there.
// Once the link is unavailable it returns nothing.
std::vector<ParamValue> GuiLink::idle() {
  {
    std::lock_guard lock(mutex_);
    if (!available_) return {};
    if (HostState::take(state_->callback_requested) && plugin_->on_main_thread)
      (void)dsp::external::guarded([&] { plugin_->on_main_thread(plugin_); });
    if (created_) {
      // A close outranks show and hide requests. CLAP expects the host to call destroy even when
      // the plug-in reports its window as already destroyed, so both cases are handled alike.
      if (HostState::take(state_->gui_closed)) {
        state_->gui_destroyed.store(false);
        if (gui_->destroy) (void)dsp::external::guarded([&] { gui_->destroy(plugin_); });
        created_ = false;
        visible_ = false;
      } else {
        if (HostState::take(state_->show_requested) && gui_->show)
          visible_ = gui_call([&] { return gui_->show(plugin_); });
        // Hide is handled after show, so if both are pending the editor ends up hidden.
        if (HostState::take(state_->hide_requested) && gui_->hide) {
          gui_call([&] { return gui_->hide(plugin_); });
          visible_ = false;
        }
      }
    }
  }
  std::vector<ParamValue> out;
  // The edits have their own mutex, taken after mutex_ is released, so the two are not held
  // together here. Copying and clearing under one lock means each edit is returned once.
  std::lock_guard lock(state_->edits_mutex);
  out.assign(state_->edits.begin(), state_->edits.end());
  state_->edits.clear();
  return out;
}

// Waits for an open, close or idle in progress, destroys any editor and marks the link unavailable
// for good. An editor handle that outlives the plug-in then finds the link unavailable and does
// not follow the old pointer.
void GuiLink::teardown() {
  std::lock_guard lock(mutex_);
  if (created_ && available_ && gui_ && gui_->destroy)
    (void)dsp::external::guarded([&] { gui_->destroy(plugin_); });
  created_ = false;
  visible_ = false;
  available_ = false;
}

}  // namespace halvorin::clap_host::ffi
