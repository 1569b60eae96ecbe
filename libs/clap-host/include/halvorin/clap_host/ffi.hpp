#pragma once
// The lower layer of the CLAP host: the records plug-ins call back into (HostState, the clap_host record,
// event lists, state streams, the editor link), the loaded plug-in libraries (Bundle) and one live plug-in
// (Instance) with the audio memory handed to it (PortBuffers).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <halvorin/clap_host/abi.hpp>
#include <halvorin/clap_host/ids.hpp>
#include <halvorin/dsp/plugin.hpp>
#include <halvorin/platform/dynlib.hpp>

namespace halvorin::clap_host::ffi {

inline constexpr std::size_t kEventCapacity = 1024;
inline constexpr std::size_t kEditCapacity = 256;
inline constexpr std::size_t kStateLimit = std::size_t{64} << 20;  // bytes of saved state
inline constexpr std::size_t kMaxDescriptors = 1024;
inline constexpr std::size_t kMaxFeatures = 64;
inline constexpr std::size_t kMaxParams = 4096;
inline constexpr std::size_t kMaxPorts = 16;
inline constexpr std::size_t kMaxPortChannels = 64;

inline constexpr char kHostName[] = "Halvorin";
inline constexpr char kHostVersion[] = "0.1.0";
inline constexpr char kHostVendor[] = "Halvorin";
inline constexpr char kHostUrl[] = "https://halvorin.invalid";

struct ParamValue {
  std::uint32_t id = 0;
  double value = 0.0;
  bool operator==(const ParamValue&) const = default;
};

// What the host callbacks of one instance write into. Flags are set with a plain store from any thread and
// taken with an atomic swap.
struct HostState {
  HostState() { edits.reserve(kEditCapacity); }

  std::mutex edits_mutex;
  std::vector<ParamValue> edits;  // capacity 256, never grown

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> process_requested{false};
  std::atomic<bool> callback_requested{false};
  std::atomic<bool> latency_changed{false};
  std::atomic<bool> rescan_requested{false};
  std::atomic<bool> state_dirty{false};
  std::atomic<bool> gui_closed{false};
  std::atomic<bool> gui_destroyed{false};
  std::atomic<bool> show_requested{false};
  std::atomic<bool> hide_requested{false};

  static bool take(std::atomic<bool>& flag) noexcept { return flag.exchange(false); }
};

// A host-side event for one process call; `time` counts samples from the start of the adapter's call.
struct Event {
  enum class Kind : std::uint8_t { Param, NoteOn, NoteOff, Midi };
  Kind kind = Kind::Param;
  std::uint32_t time = 0;
  std::uint32_t id = 0;                // Param
  double value = 0.0;                  // Param value, NoteOn velocity 0..1
  std::uint8_t key = 0;                // NoteOn, NoteOff
  std::array<std::uint8_t, 3> data{};  // Midi

  static Event param(std::uint32_t time, std::uint32_t id, double value) {
    return {Kind::Param, time, id, value, 0, {}};
  }
  static Event note_on(std::uint8_t key, std::uint32_t time, double velocity) {
    return {Kind::NoteOn, time, 0, velocity, key, {}};
  }
  static Event note_off(std::uint8_t key, std::uint32_t time) {
    return {Kind::NoteOff, time, 0, 0.0, key, {}};
  }
  static Event midi(std::array<std::uint8_t, 3> data, std::uint32_t time) {
    return {Kind::Midi, time, 0, 0.0, 0, data};
  }
  bool operator==(const Event&) const = default;
};

// One CLAP event record in a slot of fixed size.
union RawEvent {
  clap_event_header header;
  clap_event_note note;
  clap_event_param_value param;
  clap_event_midi midi;
};

// The record of `e`, its time reduced by `time_offset` (0 when that would be negative).
RawEvent to_raw(const Event& e, std::uint32_t time_offset) noexcept;

// Host callbacks (the functions the clap_host record and the extension tables point to).
const void* host_get_extension(const ::clap_host* host, const char* id);
void host_request_restart(const ::clap_host* host);
void host_request_process(const ::clap_host* host);
void host_request_callback(const ::clap_host* host);
void host_log(const ::clap_host* host, clap_log_severity severity, const char* message);
void host_gui_resize_hints_changed(const ::clap_host* host);
bool host_gui_request_resize(const ::clap_host* host, std::uint32_t width, std::uint32_t height);
bool host_gui_request_show(const ::clap_host* host);
bool host_gui_request_hide(const ::clap_host* host);
void host_gui_closed(const ::clap_host* host, bool was_destroyed);
void host_state_mark_dirty(const ::clap_host* host);
void host_params_rescan(const ::clap_host* host, std::uint32_t flags);
void host_params_clear(const ::clap_host* host, clap_id id, std::uint32_t flags);
void host_latency_changed(const ::clap_host* host);

extern const clap_host_log HOST_LOG;
extern const clap_host_gui HOST_GUI;
extern const clap_host_state HOST_STATE;
extern const clap_host_params HOST_PARAMS;
extern const clap_host_latency HOST_LATENCY;

// The clap_host record for one instance, pointing at `state` (which must outlive it).
std::unique_ptr<::clap_host> make_host(HostState& state);

// Event lists: the context of the input list is a std::vector<RawEvent>, that of the output list a
// std::vector<ParamValue> whose capacity is never exceeded.
std::uint32_t in_events_size(const clap_input_events* list);
const clap_event_header* in_events_get(const clap_input_events* list, std::uint32_t index);
bool out_events_try_push(const clap_output_events* list, const clap_event_header* event);

// State streams: the reader's context is a StreamReader, the writer's a std::vector<std::uint8_t>.
struct StreamReader {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};
std::int64_t istream_read(const clap_istream* stream, void* buffer, std::uint64_t size);
std::int64_t ostream_write(const clap_ostream* stream, const void* buffer, std::uint64_t size);

// The bytes of a fixed-size character field up to its first NUL, decoded lossily as UTF-8.
std::string read_name(std::span<const char> field);
// A C string from a plug-in, decoded lossily; null gives an empty text.
std::string read_c_string(const char* s);

// The link to a plug-in's floating editor window; shared by the instance and every editor handle.
class GuiLink {
 public:
  GuiLink();  // unavailable
  GuiLink(std::shared_ptr<HostState> state, const clap_plugin* plugin, const clap_plugin_gui* gui);

  std::expected<void, std::string> open(std::string_view title);
  void close();
  bool is_open();
  // Services the plug-in's requests and returns the parameter values it emitted since the last call.
  std::vector<ParamValue> idle();
  bool available();
  const std::shared_ptr<HostState>& state() const { return state_; }

  // The instance is going: destroy an open editor and make the link inert for good.
  void teardown();

 private:
  std::shared_ptr<HostState> state_;
  std::mutex mutex_;
  const clap_plugin* plugin_ = nullptr;
  const clap_plugin_gui* gui_ = nullptr;
  bool available_ = false;
  bool created_ = false;
  bool visible_ = false;
};

struct RawDescriptor {
  std::string id;
  std::string name;
  std::string vendor;
  std::string version;
  std::string description;
  std::vector<std::string> features;
};

struct RawParam {
  std::string name;
  std::string module;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
};

struct PortInfo {
  std::uint32_t channels = 0;
  bool main = false;
  bool operator==(const PortInfo&) const = default;
};

// Audio memory for all ports of one direction: at most 16 ports of at most 64 channels, each channel
// `frames` samples, zero at creation.
struct PortBuffers {
  std::vector<std::vector<std::vector<float>>> data;
  std::vector<std::vector<float*>> pointers;
  std::vector<clap_audio_buffer> buffers;
  std::size_t frames = 0;

  static PortBuffers make(std::span<const std::uint32_t> counts, std::size_t frames);
  // The number of channel vectors of a port; 0 for a port that does not exist.
  std::size_t channels(std::size_t port) const noexcept;
};

class Instance;

// One loaded CLAP library; loaded once per path and process through the bundle cache.
class Bundle {
 public:
  Bundle(const clap_plugin_entry* entry, const clap_plugin_factory* factory,
         platform::DynamicLibrary library);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ~Bundle();

  static std::expected<std::shared_ptr<Bundle>, ClapError> load(const std::filesystem::path& path);
  // The uncached load.
  static std::expected<std::shared_ptr<Bundle>, ClapError> open(const std::filesystem::path& path);

  std::vector<RawDescriptor> descriptors() const;
  static std::expected<std::unique_ptr<Instance>, ClapError> instantiate(
      const std::shared_ptr<Bundle>& bundle, std::string_view id);

 private:
  const clap_plugin_entry* entry_;
  const clap_plugin_factory* factory_;
  platform::DynamicLibrary library_;
};

// One created and initialised plug-in. Used by one thread at a time.
class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  std::expected<void, ClapError> activate(double sample_rate, std::uint32_t min_frames,
                                          std::uint32_t max_frames);
  void deactivate();
  std::expected<clap_process_status, ClapError> process(std::size_t frames, std::int64_t steady_time,
                                                        PortBuffers& inputs, PortBuffers& outputs,
                                                        std::span<const Event> events,
                                                        std::uint32_t time_offset);
  // The timeline handed to the plug-in with every following block; until the first call, blocks carry no
  // transport. `sample_rate` turns the sample position into seconds.
  void set_transport(const dsp::Transport& transport, double sample_rate);

  std::vector<RawParam> params() const;
  std::optional<double> param_value(std::uint32_t id) const;
  std::optional<std::string> value_text(std::uint32_t id, double value) const;
  std::vector<PortInfo> audio_ports(bool is_input) const;
  // (supported dialects, preferred dialect) of input note port 0.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> note_port() const;
  std::uint32_t latency() const;
  std::optional<std::vector<std::uint8_t>> save_state() const;
  bool load_state(std::span<const std::uint8_t> bytes) const;
  void reset();
  void service_callback();
  std::shared_ptr<GuiLink> gui() const;

  HostState& host_state() const { return *host_state_; }
  bool active() const { return active_; }
  bool processing() const { return processing_; }
  std::size_t max_frames() const { return max_frames_; }
  bool has_params() const { return params_ != nullptr; }

 private:
  friend class Bundle;
  Instance() = default;

  // A parameter value due at the start of the block that begins at `time_offset`.
  static bool leading_param(const Event& e, std::uint32_t time_offset) noexcept;
  // Hands the leading parameter values of `events` to the plug-in's params.flush; true when it took them.
  bool flush_leading_params(std::span<const Event> events, std::uint32_t time_offset);
  // Moves the parameter values the plug-in emitted into the edit queue, as far as it has room.
  void pass_emitted();

  std::vector<RawEvent> in_events_;
  std::vector<ParamValue> out_events_;
  std::shared_ptr<GuiLink> gui_;
  std::unique_ptr<::clap_host> host_;
  std::shared_ptr<HostState> host_state_;
  std::shared_ptr<Bundle> bundle_;
  const clap_plugin* plugin_ = nullptr;
  const clap_plugin_params* params_ = nullptr;
  const clap_plugin_audio_ports* audio_ports_ = nullptr;
  const clap_plugin_latency* latency_ = nullptr;
  const clap_plugin_note_ports* note_ports_ = nullptr;
  const clap_plugin_state* state_ = nullptr;
  clap_event_transport transport_{};
  bool has_transport_ = false;
  std::size_t max_frames_ = 0;
  bool active_ = false;
  bool processing_ = false;
  bool alive_ = false;
};

}  // namespace halvorin::clap_host::ffi
