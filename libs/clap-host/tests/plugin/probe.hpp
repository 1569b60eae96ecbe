#pragma once
// What the test plug-in records of the host's calls, and the knobs the tests turn. Shared between the
// plug-in library and the tests, which reach it through the exported `halvorin_test_probe`. Instances
// record under one lock, so several may run on parallel threads; the tests read the records once the
// processing is over.

#include <cstdint>
#include <string>
#include <vector>

#include <halvorin/clap_host/abi.hpp>

namespace halvorin_test {

struct ProbeEvent {
  std::uint16_t type = 0;
  std::uint32_t time = 0;
  std::uint32_t param_id = 0;
  double value = 0.0;
  std::int16_t key = 0;
  std::uint8_t midi[3] = {0, 0, 0};
  std::size_t call = 0;  // index of the process call
  bool flushed = false;  // handed to params.flush rather than to a process call
};

struct Probe {
  // Knobs.
  std::uint32_t note_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  std::uint32_t emit_params = 0;  // parameter values emitted per process call
  bool gui_floating = true;       // offers a floating editor
  bool gui_show_result = true;
  bool huge_state = false;  // save tries to write more than 64 MiB
  bool fail_activate = false;
  bool delay_output = false;            // the gain delays its output by the 64 frames of latency it reports
  std::uint32_t extra_descriptors = 0;  // descriptors the factory claims beyond its real plug-ins
  bool smooth = false;  // the gain smooths changes received while processing and offers params.flush

  // Records.
  std::vector<std::string> calls;     // lifecycle and editor calls, in order
  std::vector<std::uint32_t> frames;  // frames of each process call
  std::vector<std::int64_t> steady;   // steady time of each process call
  std::vector<ProbeEvent> events;     // every input event, with its call index
  // The transport of each process call; a zero `header.size` stands for none.
  std::vector<clap_event_transport> transports;
  std::string init_path;  // the path handed to the entry's init
  double rate = 0.0;
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  std::uint32_t in_ports = 0;       // audio input port count of the last process call
  const clap_host* host = nullptr;  // host record of the last instance created

  void clear() { *this = Probe{}; }
};

}  // namespace halvorin_test

extern "C" halvorin_test::Probe* halvorin_test_probe();
