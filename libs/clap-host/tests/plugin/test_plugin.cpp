// A small CLAP library for the host's tests. HALVORIN_TEST_VARIANT selects a well-behaved library (0) or
// one of the broken ones: no factory (1), CLAP version 0 (2), no clap_entry (3), failing entry init (4),
// entry init that throws (5), a factory whose count throws (6), entry init that crashes (7) or never
// returns (8); or a working one that prints on standard output as it loads, creates and processes (9), or
// that leaves upward rounding and flush-to-zero set after each call (10).

#include <algorithm>
#include <array>
#include <cctype>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <xmmintrin.h>

#include "probe.hpp"

#ifndef HALVORIN_TEST_VARIANT
#define HALVORIN_TEST_VARIANT 0
#endif

using halvorin_test::Probe;

extern "C" __attribute__((visibility("default"))) Probe* halvorin_test_probe() {
  static Probe probe;
  return &probe;
}

namespace {

constexpr int kVariant = HALVORIN_TEST_VARIANT;

// What variants 9 and 10 do to the process around each call.
void misbehave(const char* where) {
  if (kVariant == 9) {
    std::printf("test plug-in says hello from %s\n", where);
    std::fflush(stdout);
  }
  if (kVariant == 10) {
    std::fesetround(FE_UPWARD);
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
  }
}

// What a test asks of a working library through HALVORIN_TEST_CLAP_FAULT, to see the host survive a
// plug-in that misbehaves: "crash-create", "crash-activate", "crash-state", "crash-process" (at its
// first call), "crash-process-100" (at its 100th), "hang-process", "throw-process", "delay" (the gain
// delays its output by the 64 frames of latency it reports) or "smooth" (see `smoothing`).
struct Fault {
  std::string what;
  long call = 1;
};

const Fault& fault() {
  static const Fault f = [] {
    Fault out;
    const char* env = std::getenv("HALVORIN_TEST_CLAP_FAULT");
    if (env == nullptr) return out;
    out.what = env;
    if (const auto dash = out.what.find_last_of('-');
        dash != std::string::npos && std::isdigit(static_cast<unsigned char>(out.what[dash + 1]))) {
      out.call = std::atol(out.what.c_str() + dash + 1);
      out.what.resize(dash);
    }
    return out;
  }();
  return f;
}

bool asked(std::string_view what) {
  return fault().what == what;
}

// The gain smooths a change it receives while processing over 256 frames (longer than the latency it
// reports, so that a glide at the start of a render outlasts the frames compensation drops), as many
// effects do, and takes a
// value flushed outside processing, or loaded with a state, at once. Only then does it offer params.flush.
bool smoothing() {
  return asked("smooth") || halvorin_test_probe()->smooth;
}

void crash() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// Instances on parallel strips record into the one probe: every write to it holds this lock.
std::mutex g_probe_mutex;

Probe& probe() {
  return *halvorin_test_probe();
}
void call(const char* what) {
  std::lock_guard lock(g_probe_mutex);
  probe().calls.emplace_back(what);
}

enum Kind { Gain, Mono, Synth, FailInit, NoPorts, FailProcess, Wide, Count };

const char* const kEffect[] = {"audio-effect", "stereo", nullptr};
const char* const kSynth[] = {"instrument", "synthesizer", nullptr};
const char* const kMonoFeatures[] = {"Audio-Effect", "Reverb", "EQUALIZER", nullptr};

constexpr clap_version kVersion{1, 2, 2};

const std::array<clap_plugin_descriptor, 10> kDescriptors{{
    {kVersion, "test.gain", "Test Gain", "Halvorin tests", nullptr, nullptr, nullptr, "1.0", "gain", kEffect},
    {kVersion, "test.mono", "alpha", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kMonoFeatures},
    {kVersion, "test.synth", "Beta synth", "Halvorin tests", nullptr, nullptr, nullptr, "2.0", nullptr,
     kSynth},
    {kVersion, "test.failinit", "Alpha", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {kVersion, "test.noports", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {kVersion, "test.failprocess", "zeta fail", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {kVersion, "test.wide", "wide ports", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {kVersion, "test.gain", "Duplicate Gain", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {kVersion, "", "Empty id", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {kVersion, nullptr, "Null id", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
}};

struct Instance {
  clap_plugin plugin{};
  const clap_host* host = nullptr;
  Kind kind = Gain;
  double gain = 1.0;
  double heard = 1.0;  // the gain applied, gliding towards `gain` while `glide` frames remain
  int glide = 0;
  double bypass = 0.0;
  double mode = 0.0;
  bool gui_created = false;
  double level = 0.0;                           // Synth: the level of the last note-on
  double rate = 0.0;                            // as activated
  long calls = 0;                               // process calls so far
  std::uint64_t calls_frames = 0;               // frames processed so far
  std::array<std::vector<float>, 2> delayed{};  // "delay": the last 64 frames of each channel
  std::vector<std::uint64_t> clicks;            // mode 2: the frames the beats still to come are heard at
};

Instance* self(const clap_plugin* p) {
  return static_cast<Instance*>(p->plugin_data);
}

// ---- params ----

struct ParamDef {
  clap_id id;
  std::uint32_t flags;
  const char* name;
  const char* module;
  double min, max, def;
};

constexpr std::array<ParamDef, 8> kParams{{
    {1, CLAP_PARAM_IS_AUTOMATABLE, "Gain", "", 0.0, 2.0, 1.0},
    {2, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS, "Bypass", "", 0.0, 1.0, 0.0},
    {3, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM, "Mode", "", 0.0, 2.0, 0.0},
    {4, CLAP_PARAM_IS_HIDDEN, "Hidden", "", 0.0, 1.0, 0.0},
    {5, CLAP_PARAM_IS_READONLY, "Meter", "", 0.0, 1.0, 0.0},
    {7, 0, "", "", -1.0, 1.0, NAN},
    {8, 0, "Level", "Osc 1", 0.0, 1.0, 0.5},
    {9, 0, "Broken", "", 1.0, 0.0, 0.5},
}};

std::uint32_t params_count(const clap_plugin*) {
  return kParams.size();
}

bool params_get_info(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
  if (index >= kParams.size()) return false;
  const auto& d = kParams[index];
  info->id = d.id;
  info->flags = d.flags;
  std::strncpy(info->name, d.name, sizeof info->name - 1);
  std::strncpy(info->module, d.module, sizeof info->module - 1);
  info->min_value = d.min;
  info->max_value = d.max;
  info->default_value = d.def;
  return true;
}

double* field(Instance* s, clap_id id) {
  switch (id) {
    case 1:
      return &s->gain;
    case 2:
      return &s->bypass;
    case 3:
      return &s->mode;
    default:
      return nullptr;
  }
}

bool params_get_value(const clap_plugin* p, clap_id id, double* out) {
  double* f = field(self(p), id);
  if (!f) return false;
  *out = *f;
  return true;
}

bool params_value_to_text(const clap_plugin*, clap_id id, double value, char* buffer,
                          std::uint32_t capacity) {
  if (id != 3 || capacity < 8) return false;
  const char* text = value == 0.0 ? "Soft" : value == 1.0 ? "Hard" : "";
  std::strncpy(buffer, text, capacity - 1);
  return true;
}

const clap_plugin_params kParamsExt{&params_count,         &params_get_info, &params_get_value,
                                    &params_value_to_text, nullptr,          nullptr};

// Values flushed outside processing are taken at once; the events are recorded as flushed.
void params_flush(const clap_plugin* p, const clap_input_events* in, const clap_output_events*) {
  Instance* s = self(p);
  call("params.flush");
  for (std::uint32_t i = 0; i < in->size(in); ++i) {
    const clap_event_header* h = in->get(in, i);
    if (h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* pv = reinterpret_cast<const clap_event_param_value*>(h);
    if (double* f = field(s, pv->param_id)) *f = pv->value;
    if (pv->param_id == 1) {
      s->heard = s->gain;
      s->glide = 0;
    }
    halvorin_test::ProbeEvent e;
    e.type = h->type;
    e.time = h->time;
    e.param_id = pv->param_id;
    e.value = pv->value;
    e.flushed = true;
    std::lock_guard lock(g_probe_mutex);
    probe().events.push_back(e);
  }
}

const clap_plugin_params kSmoothParamsExt{&params_count,         &params_get_info, &params_get_value,
                                          &params_value_to_text, nullptr,          &params_flush};

// ---- ports ----

// Wide: 20 input ports (port 0 fails to describe itself, port 1 has 200 channels, port 3 is the main
// stereo port) and one stereo output.
std::uint32_t ports_count(const clap_plugin* p, bool is_input) {
  const Kind k = self(p)->kind;
  if (k == Wide) return is_input ? 20 : 1;
  if (k == Synth) return is_input ? 0 : 1;
  return 1;
}

bool ports_get(const clap_plugin* p, std::uint32_t index, bool is_input, clap_audio_port_info* info) {
  const Kind k = self(p)->kind;
  if (k == Synth && is_input) return false;
  if (k == Wide && is_input) {
    if (index == 0) return false;
    info->id = index;
    info->flags = index == 3 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
    info->channel_count = index == 1 ? 200 : index == 3 ? 2 : 1;
    return true;
  }
  if (index != 0) return false;
  info->id = is_input ? 0 : 1;
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = k == Mono ? 1 : 2;
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

const clap_plugin_audio_ports kPortsExt{&ports_count, &ports_get};

std::uint32_t notes_count(const clap_plugin*, bool is_input) {
  return is_input ? 1 : 0;
}
bool notes_get(const clap_plugin*, std::uint32_t index, bool is_input, clap_note_port_info* info) {
  if (index != 0 || !is_input) return false;
  info->supported_dialects = probe().note_dialects;
  info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
  return true;
}
const clap_plugin_note_ports kNotesExt{&notes_count, &notes_get};

std::uint32_t latency_get(const clap_plugin*) {
  return 64;
}
const clap_plugin_latency kLatencyExt{&latency_get};

// ---- state ----

constexpr char kMagic[4] = {'H', 'T', 'G', 'S'};

bool state_save(const clap_plugin* p, const clap_ostream* out) {
  if (asked("crash-state")) crash();
  Instance* s = self(p);
  if (probe().huge_state) {
    std::vector<char> chunk(1 << 20, 'x');
    for (int i = 0; i < 65; ++i)
      if (out->write(out, chunk.data(), chunk.size()) < 0) return false;
    return true;
  }
  char bytes[28];
  std::memcpy(bytes, kMagic, 4);
  std::memcpy(bytes + 4, &s->gain, 8);
  std::memcpy(bytes + 12, &s->bypass, 8);
  std::memcpy(bytes + 20, &s->mode, 8);
  return out->write(out, bytes, sizeof bytes) == sizeof bytes;
}

bool state_load(const clap_plugin* p, const clap_istream* in) {
  if (asked("crash-state")) crash();
  char bytes[29];
  std::int64_t got = 0;
  // Read in small pieces: the stream may hand out fewer bytes than asked.
  while (got < 29) {
    const std::int64_t n = in->read(in, bytes + got, 3);
    if (n < 0) return false;
    if (n == 0) break;
    got += n;
  }
  if (got != 28 || std::memcmp(bytes, kMagic, 4) != 0) return false;
  Instance* s = self(p);
  std::memcpy(&s->gain, bytes + 4, 8);
  std::memcpy(&s->bypass, bytes + 12, 8);
  std::memcpy(&s->mode, bytes + 20, 8);
  s->heard = s->gain;
  s->glide = 0;
  return true;
}

const clap_plugin_state kStateExt{&state_save, &state_load};

// ---- gui ----

bool gui_is_api_supported(const clap_plugin*, const char* api, bool floating) {
  return probe().gui_floating && floating && api && std::string_view(api).size() > 0;
}
bool gui_create(const clap_plugin* p, const char*, bool) {
  call("gui.create");
  self(p)->gui_created = true;
  return true;
}
void gui_destroy(const clap_plugin* p) {
  call("gui.destroy");
  self(p)->gui_created = false;
}
bool gui_set_scale(const clap_plugin*, double) {
  call("gui.set_scale");
  return true;
}
void gui_suggest_title(const clap_plugin*, const char* title) {
  std::lock_guard lock(g_probe_mutex);
  probe().calls.push_back(std::string("gui.title ") + title);
}
bool gui_show(const clap_plugin*) {
  call("gui.show");
  return probe().gui_show_result;
}
bool gui_hide(const clap_plugin*) {
  call("gui.hide");
  return true;
}

const clap_plugin_gui kGuiExt{&gui_is_api_supported,
                              nullptr,
                              &gui_create,
                              &gui_destroy,
                              &gui_set_scale,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              &gui_suggest_title,
                              &gui_show,
                              &gui_hide};

// ---- plug-in ----

bool plugin_init(const clap_plugin* p) {
  call("init");
  return self(p)->kind != FailInit;
}
void plugin_destroy(const clap_plugin* p) {
  call("destroy");
  delete self(p);
}
bool plugin_activate(const clap_plugin* p, double rate, std::uint32_t min_frames, std::uint32_t max_frames) {
  misbehave("activate");
  if (asked("crash-activate")) crash();
  call("activate");
  self(p)->rate = rate;
  std::lock_guard lock(g_probe_mutex);
  probe().rate = rate;
  probe().min_frames = min_frames;
  probe().max_frames = max_frames;
  return !probe().fail_activate;
}
void plugin_deactivate(const clap_plugin*) {
  call("deactivate");
}
bool plugin_start(const clap_plugin*) {
  call("start_processing");
  return true;
}
void plugin_stop(const clap_plugin*) {
  call("stop_processing");
}
void plugin_reset(const clap_plugin*) {
  call("reset");
}
void plugin_on_main_thread(const clap_plugin*) {
  call("on_main_thread");
}

// Applies one input event to the instance and records it as an event of process call `index`.
void apply_event(Instance* s, const clap_event_header* h, std::size_t index) {
  halvorin_test::ProbeEvent e;
  e.type = h->type;
  e.time = h->time;
  e.call = index;
  if (h->type == CLAP_EVENT_PARAM_VALUE) {
    const auto* pv = reinterpret_cast<const clap_event_param_value*>(h);
    e.param_id = pv->param_id;
    e.value = pv->value;
    if (double* f = field(s, pv->param_id)) *f = pv->value;
    if (pv->param_id == 1 && smoothing()) s->glide = 256;
  } else if (h->type == CLAP_EVENT_NOTE_ON || h->type == CLAP_EVENT_NOTE_OFF) {
    const auto* n = reinterpret_cast<const clap_event_note*>(h);
    e.key = n->key;
    e.value = n->velocity;
    if (h->type == CLAP_EVENT_NOTE_ON) s->level = n->key / 128.0;
  } else if (h->type == CLAP_EVENT_MIDI) {
    const auto* m = reinterpret_cast<const clap_event_midi*>(h);
    std::memcpy(e.midi, m->data, 3);
  }
  std::lock_guard lock(g_probe_mutex);
  probe().events.push_back(e);
}

// Records one process call; answers its index among all calls.
std::size_t record_call(const clap_process* proc) {
  std::lock_guard lock(g_probe_mutex);
  Probe& pr = probe();
  pr.frames.push_back(proc->frames_count);
  pr.steady.push_back(proc->steady_time);
  pr.in_ports = proc->audio_inputs_count;
  pr.transports.push_back(proc->transport ? *proc->transport : clap_event_transport{});
  return pr.frames.size() - 1;
}

// The gain at mode 2 follows the song: a click of 0.5 on every channel at each sample a beat of the host's
// transport falls on (while it plays), reckoned from the call's song position and tempo alone, as a
// tempo-synced effect reckons its beats, and heard as late as the latency the gain reports.
void add_beats(Instance& s, const clap_process* proc, std::uint64_t first) {
  const clap_event_transport* t = proc->transport;
  constexpr std::uint32_t kNeeded =
      CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
  const std::uint64_t end = first + proc->frames_count;
  if (t != nullptr && (t->flags & kNeeded) == kNeeded && t->tempo > 0.0 && s.rate > 0.0) {
    const double beat = static_cast<double>(t->song_pos_beats) / static_cast<double>(CLAP_BEATTIME_FACTOR);
    const double per_beat = 60.0 * s.rate / t->tempo;  // samples
    // A position a hair past a beat (the fixed-point song position rounds) is on it.
    for (double k = std::ceil(beat - 1e-6);; k += 1.0) {
      const long long at = std::llround((k - beat) * per_beat);
      if (at >= static_cast<long long>(proc->frames_count)) break;
      if (at >= 0) s.clicks.push_back(first + static_cast<std::uint64_t>(at) + latency_get(&s.plugin));
    }
  }
  if (proc->audio_outputs_count == 0) return;
  const clap_audio_buffer& out = proc->audio_outputs[0];
  std::erase_if(s.clicks, [&](std::uint64_t at) {
    if (at >= end) return false;
    for (std::uint32_t c = 0; at >= first && c < out.channel_count; ++c) out.data32[c][at - first] += 0.5f;
    return true;
  });
}

clap_process_status plugin_process(const clap_plugin* p, const clap_process* proc) {
  misbehave("process");
  Instance* s = self(p);
  const std::uint64_t first = s->calls_frames;
  const std::size_t index = record_call(proc);
  if (++s->calls == fault().call) {
    if (asked("crash-process")) crash();
    if (asked("throw-process")) throw std::runtime_error("process throws on purpose");
  }
  if (asked("hang-process"))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  const std::uint32_t n_events = proc->in_events->size(proc->in_events);
  std::uint32_t next = 0;
  // Asked once a call, not once a sample: the benchmarks time the host through this plug-in.
  const bool delay = s->kind == Gain && (asked("delay") || probe().delay_output);
  // The plain gain without events: a channel at a time, the very products the loop below makes.
  const bool plain = s->kind == Gain && !delay && n_events == 0 && s->glide == 0 &&
                     proc->audio_inputs_count > 0 && proc->audio_outputs_count > 0;
  if (plain) {
    s->heard = s->gain;
    const double g = s->bypass >= 0.5 ? 1.0 : s->gain;
    const clap_audio_buffer& in = proc->audio_inputs[0];
    clap_audio_buffer& out = proc->audio_outputs[0];
    for (std::uint32_t c = 0; c < out.channel_count && c < in.channel_count; ++c) {
      const float* from = in.data32[c];
      float* to = out.data32[c];
      for (std::uint32_t i = 0; i < proc->frames_count; ++i) to[i] = static_cast<float>(from[i] * g);
    }
    s->calls_frames += proc->frames_count;
  }
  for (std::uint32_t i = 0; !plain && i < proc->frames_count; ++i) {
    while (next < n_events) {
      const clap_event_header* h = proc->in_events->get(proc->in_events, next);
      if (h->time > i) break;
      apply_event(s, h, index);
      ++next;
    }
    if (s->kind == Synth) {
      for (std::uint32_t c = 0; c < proc->audio_outputs[0].channel_count; ++c)
        proc->audio_outputs[0].data32[c][i] = static_cast<float>(s->level);
      continue;
    }
    if (s->kind == Wide) {
      for (std::uint32_t c = 0; c < 2; ++c)
        proc->audio_outputs[0].data32[c][i] = proc->audio_inputs[3].data32[c][i] * 3.0f;
      continue;
    }
    if (s->glide > 0) {
      s->heard += (s->gain - s->heard) / s->glide;
      --s->glide;
    } else {
      s->heard = s->gain;
    }
    if (proc->audio_inputs_count == 0 || proc->audio_outputs_count == 0) continue;
    const double g = s->kind == Mono ? 2.0 : (s->bypass >= 0.5 ? 1.0 : s->heard);
    const clap_audio_buffer& in = proc->audio_inputs[0];
    clap_audio_buffer& out = proc->audio_outputs[0];
    for (std::uint32_t c = 0; c < out.channel_count && c < in.channel_count; ++c) {
      const float v = static_cast<float>(in.data32[c][i] * g);
      if (delay && c < 2) {
        auto& line = s->delayed[c];
        if (line.empty()) line.assign(64, 0.0f);
        out.data32[c][i] = line[s->calls_frames % 64];
        line[s->calls_frames % 64] = v;
        continue;
      }
      out.data32[c][i] = v;
    }
    ++s->calls_frames;
  }
  for (; next < n_events; ++next) apply_event(s, proc->in_events->get(proc->in_events, next), index);
  if (s->kind == Gain && s->mode == 2.0) add_beats(*s, proc, first);
  for (std::uint32_t k = 0; k < probe().emit_params; ++k) {
    clap_event_param_value v{};
    v.header = {sizeof v, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    v.param_id = 1;
    v.value = k * 0.001;
    proc->out_events->try_push(proc->out_events, &v.header);
  }
  return s->kind == FailProcess ? CLAP_PROCESS_ERROR : CLAP_PROCESS_CONTINUE;
}

const void* plugin_get_extension(const clap_plugin* p, const char* id) {
  const std::string_view name(id);
  const Kind k = self(p)->kind;
  if (name == "clap.params" && (k == Gain || k == Synth))
    return smoothing() ? &kSmoothParamsExt : &kParamsExt;
  if (name == "clap.audio-ports" && k != NoPorts) return &kPortsExt;
  if (name == "clap.note-ports" && k == Synth) return &kNotesExt;
  if (name == "clap.latency" && k == Gain) return &kLatencyExt;
  if (name == "clap.state" && (k == Gain || k == Synth)) return &kStateExt;
  if (name == "clap.gui" && k == Gain) return &kGuiExt;
  return nullptr;
}

// ---- factory and entry ----

// Beyond the real plug-ins the factory may claim many more (the probe's `extra_descriptors`), each with
// 100 features.
const char* const* many_features() {
  static const auto* list = [] {
    static std::array<const char*, 101> features{};
    for (std::size_t i = 0; i < 100; ++i) features[i] = i == 0 ? "first" : "more";
    return features.data();
  }();
  return list;
}

std::uint32_t factory_count(const clap_plugin_factory*) {
  if (kVariant == 6) throw std::runtime_error("count throws on purpose");
  return static_cast<std::uint32_t>(kDescriptors.size()) + probe().extra_descriptors;
}
const clap_plugin_descriptor* factory_descriptor(const clap_plugin_factory*, std::uint32_t index) {
  static const clap_plugin_descriptor extra{kVersion, "test.extra", "Extra", nullptr, nullptr,
                                            nullptr,  nullptr,      nullptr, nullptr, many_features()};
  return index < kDescriptors.size() ? &kDescriptors[index] : &extra;
}

const clap_plugin* factory_create(const clap_plugin_factory*, const clap_host* host, const char* id) {
  for (int k = 0; k < Count; ++k) {
    if (std::string_view(kDescriptors[k].id) != id) continue;
    misbehave("create");
    if (asked("crash-create")) crash();
    auto* s = new Instance();
    s->host = host;
    s->kind = static_cast<Kind>(k);
    s->plugin = {&kDescriptors[k],      s,
                 &plugin_init,          &plugin_destroy,
                 &plugin_activate,      &plugin_deactivate,
                 &plugin_start,         &plugin_stop,
                 &plugin_reset,         &plugin_process,
                 &plugin_get_extension, &plugin_on_main_thread};
    {
      std::lock_guard lock(g_probe_mutex);
      probe().host = host;
    }
    call("create");
    return &s->plugin;
  }
  return nullptr;
}

const clap_plugin_factory kFactory{&factory_count, &factory_descriptor, &factory_create};

[[maybe_unused]] bool entry_init(const char* path) {
  {
    std::lock_guard lock(g_probe_mutex);
    probe().init_path = path;
  }
  call("entry.init");
  misbehave("init");
  if (kVariant == 5) throw std::runtime_error("init throws on purpose");
  if (kVariant == 7) std::abort();
  while (kVariant == 8) std::this_thread::sleep_for(std::chrono::hours(1));
  return kVariant != 4;
}
[[maybe_unused]] void entry_deinit() {
  call("entry.deinit");
}
[[maybe_unused]] const void* entry_get_factory(const char* id) {
  if (HALVORIN_TEST_VARIANT == 1) return nullptr;
  return std::string_view(id) == "clap.plugin-factory" ? &kFactory : nullptr;
}

}  // namespace

#if HALVORIN_TEST_VARIANT != 3
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry{
    {HALVORIN_TEST_VARIANT == 2 ? 0u : 1u, 2, 2}, &entry_init, &entry_deinit, &entry_get_factory};
#endif
