/*
 * Fixes the memory layout shared by host and plug-in binaries, so both sides can call each other
 * through plain tables of function pointers. Control starts at clap_plugin_entry, whose factory
 * creates a clap_plugin from a clap_host; after that, each side asks the other for optional tables
 * by text id. Audio, events and timeline travel through one clap_process per block. The tables
 * take their own object as the first argument, which stands in for `this`. Member order and types
 * are the contract: the static_asserts at the end stop the build when a checked record changes
 * size.
 */
#pragma once
// Our own declarations of the CLAP 1.2 C interface: the entry, the plug-in factory, the plug-in, the host
// record, events, streams, and the extensions the host uses (plug-in side: params, audio-ports, note-ports,
// latency, state, gui; host side: log, gui, state, params, latency). Layouts follow the published C
// structures member for member, so these records can be handed to and read from plug-in binaries.

#include <cstddef>
#include <cstdint>

extern "C" {

using clap_id = std::uint32_t;
// Marks the absence of an id, for example in `in_place_pair` when a port has no partner.
inline constexpr clap_id CLAP_INVALID_ID = UINT32_MAX;

struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};

// Named ahead of their bodies because the tables refer to one another: `create_plugin` takes a
// clap_host and returns a clap_plugin before either is defined.
struct clap_host;
struct clap_plugin;
struct clap_input_events;
struct clap_output_events;

// The library's exported root. `init` must succeed before `get_factory` is used, and `deinit`
// comes last, once the plug-ins made from the factory are destroyed.
struct clap_plugin_entry {
  clap_version clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

struct clap_plugin_descriptor {
  struct clap_version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  // An array of C strings ended by a null pointer; there is no separate count.
  const char* const* features;
};

struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory,
                                                         std::uint32_t index);
  // The result is created but not initialised: the caller still has to run its `init`. The host
  // record is kept by pointer, so it must outlive the plug-in.
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

struct clap_host {
  struct clap_version clap_version;
  // Belongs to the host, which uses it to get from the record passed to a callback back to its own
  // state.
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  // Asks for a later `on_main_thread` call on the plug-in, which lets other threads hand work to
  // the main thread.
  void (*request_callback)(const clap_host* host);
};

// ---- events ----

struct clap_event_header {
  // Covers the whole record including this header, so a note event carries 40 rather than 16.
  std::uint32_t size;
  // A sample offset from the start of the block; events in one list are ordered by it.
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

// Type numbers have meaning only inside their space, so `space_id` is checked before `type`: type
// 0 is a note-on only in space 0.
inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_ON = 0;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_OFF = 1;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_CHOKE = 2;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_END = 3;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_EXPRESSION = 4;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_VALUE = 5;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_MOD = 6;
inline constexpr std::uint16_t CLAP_EVENT_MIDI = 10;

struct clap_event_note {
  clap_event_header header;
  // In the note address fields, -1 means unspecified and works as a wildcard, which is why they
  // are signed.
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

struct clap_event_param_value {
  clap_event_header header;
  clap_id param_id;
  // The pointer the plug-in gave in clap_param_info for this parameter, handed back to spare it a
  // lookup by id; null is allowed.
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  // A plain value in the parameter's own `min_value` to `max_value` range, not scaled to 0..1.
  double value;
};

struct clap_event_midi {
  clap_event_header header;
  std::uint16_t port_index;
  std::uint8_t data[3];
};

struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  // Returns only the header; the reader casts to the full record after checking space and type.
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

struct clap_output_events {
  void* ctx;
  // False means the event was not taken. The event stays the caller's, so a receiver that wants it
  // later must copy it during the call.
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// ---- processing ----

struct clap_audio_buffer {
  // One pointer per channel, in either this array or `data64`, depending on the sample format in
  // use.
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  // Bit n says that channel n holds one value for the whole block: 2 (binary 10) marks only the
  // second channel. It is a hint, so the samples must still be filled in.
  std::uint64_t constant_mask;
};

// Where the host's timeline is: song position in beats (quarter notes) and seconds, both fixed point
// with 31 fractional bits, tempo and time signature.
inline constexpr std::uint16_t CLAP_EVENT_TRANSPORT = 9;
// Each HAS bit vouches for its group of fields in clap_event_transport; without the bit those
// fields must be ignored.
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_TEMPO = 1u << 0;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_PLAYING = 1u << 4;
// Multiplying by this gives the fixed-point form: 2.5 beats become 5368709120. The 64-bit literal
// matters, since such values do not fit in 32 bits.
inline constexpr std::int64_t CLAP_BEATTIME_FACTOR = std::int64_t{1} << 31;
inline constexpr std::int64_t CLAP_SECTIME_FACTOR = std::int64_t{1} << 31;

struct clap_event_transport {
  clap_event_header header;
  std::uint32_t flags;
  std::int64_t song_pos_beats;
  std::int64_t song_pos_seconds;
  double tempo;
  double tempo_inc;
  std::int64_t loop_start_beats;
  std::int64_t loop_end_beats;
  std::int64_t loop_start_seconds;
  std::int64_t loop_end_seconds;
  std::int64_t bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
};

using clap_process_status = std::int32_t;
inline constexpr clap_process_status CLAP_PROCESS_ERROR = 0;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE = 1;
inline constexpr clap_process_status CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2;
inline constexpr clap_process_status CLAP_PROCESS_TAIL = 3;
inline constexpr clap_process_status CLAP_PROCESS_SLEEP = 4;

struct clap_process {
  // A sample counter that does not go backwards between blocks, or -1 when the host has none.
  std::int64_t steady_time;
  std::uint32_t frames_count;
  // Null means there is no timeline for this block.
  const clap_event_transport* transport;
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// The calls nest: `init`, `activate`, `start_processing`, `process` for each block, then
// `stop_processing`, `deactivate` and `destroy`. A plug-in whose `init` returned false must still
// be destroyed.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  clap_process_status (*process)(const clap_plugin* plugin, const clap_process* process);
  // Gives null for an extension the plug-in lacks. It may not be asked before `init`, and the
  // returned table belongs to the plug-in.
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

// ---- streams ----

struct clap_istream {
  void* ctx;
  // Returns the number of bytes read, 0 at the end and -1 on error. Fewer bytes than asked for is
  // not the end, so callers loop.
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

struct clap_ostream {
  void* ctx;
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

// ---- extensions ----

inline constexpr std::size_t CLAP_NAME_SIZE = 256;
inline constexpr std::size_t CLAP_PATH_SIZE = 1024;

inline constexpr std::uint32_t CLAP_PARAM_IS_STEPPED = 1u << 0;
inline constexpr std::uint32_t CLAP_PARAM_IS_PERIODIC = 1u << 1;
inline constexpr std::uint32_t CLAP_PARAM_IS_HIDDEN = 1u << 2;
inline constexpr std::uint32_t CLAP_PARAM_IS_READONLY = 1u << 3;
inline constexpr std::uint32_t CLAP_PARAM_IS_BYPASS = 1u << 4;
inline constexpr std::uint32_t CLAP_PARAM_IS_AUTOMATABLE = 1u << 5;
inline constexpr std::uint32_t CLAP_PARAM_IS_ENUM = 1u << 16;

struct clap_param_info {
  clap_id id;
  std::uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* param_info);
  bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  // Delivers parameter changes without audio and must not run at the same time as `process`.
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

struct clap_host_params {
  void (*rescan)(const clap_host* host, std::uint32_t flags);
  void (*clear)(const clap_host* host, clap_id param_id, std::uint32_t flags);
  void (*request_flush)(const clap_host* host);
};

inline constexpr std::uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1u << 0;

struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  clap_id in_place_pair;
};

struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

// Bits, so `supported_dialects` can combine several (CLAP with MIDI is 3), while
// `preferred_dialect` holds a single one.
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_CLAP = 1u << 0;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI = 1u << 1;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI2 = 1u << 3;

struct clap_note_port_info {
  clap_id id;
  std::uint32_t supported_dialects;
  std::uint32_t preferred_dialect;
  char name[CLAP_NAME_SIZE];
};

struct clap_plugin_note_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_note_port_info* info);
};

struct clap_plugin_latency {
  // Counted in samples.
  std::uint32_t (*get)(const clap_plugin* plugin);
};

struct clap_host_latency {
  void (*changed)(const clap_host* host);
};

struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

struct clap_host_state {
  void (*mark_dirty)(const clap_host* host);
};

using clap_log_severity = std::int32_t;
inline constexpr clap_log_severity CLAP_LOG_DEBUG = 0;
inline constexpr clap_log_severity CLAP_LOG_INFO = 1;
inline constexpr clap_log_severity CLAP_LOG_WARNING = 2;
inline constexpr clap_log_severity CLAP_LOG_ERROR = 3;
inline constexpr clap_log_severity CLAP_LOG_FATAL = 4;
inline constexpr clap_log_severity CLAP_LOG_HOST_MISBEHAVING = 5;
inline constexpr clap_log_severity CLAP_LOG_PLUGIN_MISBEHAVING = 6;

struct clap_host_log {
  void (*log)(const clap_host* host, clap_log_severity severity, const char* msg);
};

struct clap_window {
  // Names the window system and so decides which union member is valid.
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  // The ratio counts only when `preserve_aspect_ratio` is set.
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  // Comes before sizing, parenting and showing; `destroy` ends what it began.
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  // Width and height are read and written: the plug-in replaces the proposed size with the nearest
  // one it can use.
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  // When `was_destroyed` is true, the host still answers with the plug-in's gui `destroy`.
  void (*closed)(const clap_host* host, bool was_destroyed);
};

}  // extern "C"

namespace halvorin::clap_host::abi {

// These ids are compared as text across the binary boundary, so one changed character makes the
// lookup come back null.
inline constexpr char kPluginFactoryId[] = "clap.plugin-factory";
inline constexpr char kExtParams[] = "clap.params";
inline constexpr char kExtAudioPorts[] = "clap.audio-ports";
inline constexpr char kExtNotePorts[] = "clap.note-ports";
inline constexpr char kExtLatency[] = "clap.latency";
inline constexpr char kExtState[] = "clap.state";
inline constexpr char kExtGui[] = "clap.gui";
inline constexpr char kExtLog[] = "clap.log";

// The floating-window API our editors ask for. The system's own platform names "win32"; on Linux the
// plug-ins' floating windows are X11 ones.
#if defined(_WIN32)
inline constexpr char kWindowApi[] = "win32";
#else
inline constexpr char kWindowApi[] = "x11";
#endif

static_assert(sizeof(clap_event_header) == 16);
// The 16-byte header and 4-byte flags end at 20, and 4 bytes of padding put the first 64-bit field
// at 24. Nine 8-byte fields then reach 96, and the bar number and time signature fill 8 more,
// giving 104.
static_assert(sizeof(clap_event_transport) == 104 && offsetof(clap_event_transport, song_pos_beats) == 24 &&
              offsetof(clap_event_transport, bar_number) == 96);
// The fields end at 26, `velocity` aligns to 32, and its 8 bytes make 40.
static_assert(sizeof(clap_event_note) == 40);
static_assert(sizeof(clap_event_param_value) == 56);
static_assert(sizeof(clap_event_midi) == 24);
// Id and flags take 8 bytes, the cookie 8 and the three doubles 24, which with the two text fields
// gives 1320 bytes and assumes 64-bit pointers.
static_assert(sizeof(clap_param_info) == 8 + 8 + CLAP_NAME_SIZE + CLAP_PATH_SIZE + 24);

}  // namespace halvorin::clap_host::abi
