/*
 * Calls the host's side of the CLAP interface directly, without a plug-in: the callback tables,
 * the event records and lists, the state streams and the reading of fixed-size text. The callbacks
 * find their data through a pointer in the C record they are handed, so the tests build those
 * records by hand around local variables. Much of the checking is about odd input, such as null
 * pointers, short events and sizes over the limit, which must be answered with a plain result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <halvorin/clap_host/ffi.hpp>

#include "test_util.hpp"

using namespace halvorin;
using namespace halvorin::clap_host::ffi;
using clap_host::test::LogCapture;

// The results are addresses of shared tables, and the lookup does not need a host. Ids the host
// does not offer, or with other capitals, give null as the CLAP interface expects.
TEST(ClapHostCallbacks, ExtensionsAreLookedUpByExactId) {
  EXPECT_EQ(host_get_extension(nullptr, "clap.log"), &HOST_LOG);
  EXPECT_EQ(host_get_extension(nullptr, "clap.gui"), &HOST_GUI);
  EXPECT_EQ(host_get_extension(nullptr, "clap.state"), &HOST_STATE);
  EXPECT_EQ(host_get_extension(nullptr, "clap.params"), &HOST_PARAMS);
  EXPECT_EQ(host_get_extension(nullptr, "clap.latency"), &HOST_LATENCY);
  EXPECT_EQ(host_get_extension(nullptr, "clap.thread-check"), nullptr);
  EXPECT_EQ(host_get_extension(nullptr, "CLAP.LOG"), nullptr);
  EXPECT_EQ(host_get_extension(nullptr, nullptr), nullptr);
}

TEST(ClapHostCallbacks, HostRecordAndFlags) {
  // The host record points back to this state, so the state is declared first and destroyed last.
  HostState state;
  const auto host = make_host(state);
  EXPECT_EQ(std::string(host->name), "Halvorin");
  EXPECT_EQ(std::string(host->version), "0.1.0");
  EXPECT_EQ(host->clap_version.major, 1u);
  EXPECT_EQ(host->clap_version.minor, 2u);
  EXPECT_EQ(host->clap_version.revision, 2u);

  // The requests below are only noted as flags in the state; acting on them is left to whoever
  // reads the flags later.
  host->request_restart(host.get());
  HOST_PARAMS.request_flush(host.get());
  HOST_LATENCY.changed(host.get());
  HOST_STATE.mark_dirty(host.get());
  HOST_PARAMS.rescan(host.get(), 0);
  EXPECT_TRUE(HOST_GUI.request_show(host.get()));
  EXPECT_TRUE(HOST_GUI.request_resize(host.get(), 10, 10));
  HOST_GUI.closed(host.get(), true);
  // Taking a flag also clears it, so one request is acted on once and the second take finds
  // nothing.
  EXPECT_TRUE(HostState::take(state.restart_requested));
  EXPECT_FALSE(HostState::take(state.restart_requested));
  // process_requested is raised although request_process itself is not called here.
  EXPECT_TRUE(state.process_requested && state.latency_changed && state.state_dirty &&
              state.rescan_requested);
  EXPECT_TRUE(state.show_requested && state.gui_closed && state.gui_destroyed);
  EXPECT_FALSE(state.callback_requested || state.hide_requested);

  // A null host or one without state is ignored.
  host_request_callback(nullptr);
  EXPECT_FALSE(HOST_GUI.request_hide(nullptr));
  ::clap_host bare = *host;
  // A copy that differs only in its missing state: the same request_show that returned true above
  // must now return false.
  bare.host_data = nullptr;
  EXPECT_FALSE(HOST_GUI.request_show(&bare));
}

TEST(ClapHostCallbacks, PluginLogLevels) {
  LogCapture log;
  // A report that the host misbehaves is logged at debug level, and so is the unknown level 99
  // below.
  HOST_LOG.log(nullptr, CLAP_LOG_HOST_MISBEHAVING, "odd");
  HOST_LOG.log(nullptr, CLAP_LOG_FATAL, "dead");
  HOST_LOG.log(nullptr, CLAP_LOG_WARNING, nullptr);
  // The byte 0xFF is never valid in UTF-8; it is replaced by U+FFFD, whose three bytes are
  // expected below.
  HOST_LOG.log(nullptr, 99, "bad \xff byte");
  const auto lines = log.with_target("halvorin_clap_host::ffi");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, base::log::Level::Debug);
  EXPECT_EQ(lines[0].message, "clap plugin: odd");
  EXPECT_EQ(lines[1].level, base::log::Level::Error);
  EXPECT_EQ(lines[2].level, base::log::Level::Warn);
  EXPECT_EQ(lines[2].message, "clap plugin: ");
  EXPECT_EQ(lines[3].level, base::log::Level::Debug);
  EXPECT_EQ(lines[3].message, "clap plugin: bad \xEF\xBF\xBD byte");
}

TEST(ClapHostEvents, RecordsHaveTheStandardLayout) {
  // The second argument is the start of the block within the event times: 100 - 256 would be
  // negative and is held at 0.
  const RawEvent p = to_raw(Event::param(100, 7, 0.25), 256);
  EXPECT_EQ(p.header.size, 56u);
  EXPECT_EQ(p.header.type, CLAP_EVENT_PARAM_VALUE);
  EXPECT_EQ(p.header.time, 0u);  // before the offset: 0
  EXPECT_EQ(p.param.param_id, 7u);
  // In CLAP -1 stands for any note, port or key, so the value applies to the whole parameter.
  EXPECT_EQ(p.param.note_id, -1);
  EXPECT_EQ(p.param.port_index, -1);
  EXPECT_EQ(p.param.key, -1);
  EXPECT_EQ(p.param.value, 0.25);

  const RawEvent on = to_raw(Event::note_on(60, 300, 1.0), 256);
  EXPECT_EQ(on.header.size, 40u);
  EXPECT_EQ(on.header.type, CLAP_EVENT_NOTE_ON);
  // 300 - 256 = 44 frames into the block.
  EXPECT_EQ(on.header.time, 44u);
  EXPECT_EQ(on.note.key, 60);
  EXPECT_EQ(on.note.port_index, 0);
  EXPECT_EQ(on.note.velocity, 1.0);
  EXPECT_EQ(to_raw(Event::note_off(60, 0), 0).header.type, CLAP_EVENT_NOTE_OFF);

  const RawEvent m = to_raw(Event::midi({0x90, 60, 100}, 3), 0);
  EXPECT_EQ(m.header.size, 24u);
  EXPECT_EQ(m.header.type, CLAP_EVENT_MIDI);
  EXPECT_EQ(m.midi.data[0], 0x90);
  EXPECT_EQ(m.midi.data[2], 100);

  std::vector<RawEvent> list{p, on};
  // The record only points to the vector, and get returns addresses inside it, so the vector must
  // not grow or go away while a plug-in reads the events.
  const clap_input_events in{&list, &in_events_size, &in_events_get};
  EXPECT_EQ(in.size(&in), 2u);
  EXPECT_EQ(in.get(&in, 1), &list[1].header);
  EXPECT_EQ(in.get(&in, 2), nullptr);
}

TEST(ClapHostEvents, OutputListKeepsOnlyFiniteCoreParameterValues) {
  std::vector<ParamValue> values;
  // The reserved room is the limit: the callback fills it but never makes the vector grow, which
  // avoids allocating memory during processing.
  values.reserve(2);
  const clap_output_events out{&values, &out_events_try_push};
  auto param = [](double v, std::uint16_t space, std::uint32_t size) {
    clap_event_param_value e{};
    e.header = {size, 0, space, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = 3;
    e.value = v;
    return e;
  };
  const auto note = to_raw(Event::note_on(1, 0, 1.0), 0);
  const auto other_space = param(0.5, 1, 56);
  const auto nan = param(NAN, 0, 56);
  // Says 40 bytes where a parameter event has 56, so the value cannot be relied on to be there.
  auto short_one = param(0.5, 0, 40);
  const auto ok = param(0.5, 0, 56);
  // Events that are not wanted are still answered with true, so the plug-in sees them as taken and
  // only the empty list shows that they were dropped.
  for (const clap_event_header* h : std::initializer_list<const clap_event_header*>{
           &note.header, &other_space.header, &nan.header, &short_one.header})
    EXPECT_TRUE(out.try_push(&out, h));
  EXPECT_TRUE(values.empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(out.try_push(&out, &ok.header));
  EXPECT_EQ(values, (std::vector<ParamValue>{{3, 0.5}, {3, 0.5}}));  // full: dropped
  EXPECT_TRUE(out.try_push(&out, nullptr));
}

TEST(ClapHostStreams, ReadAndWriteWithTheStateLimit) {
  const std::vector<std::uint8_t> bytes(10, 7);
  // The second member is the read position; it moves on with each read, which is why the same call
  // first gives 10 bytes and then 0 for the end.
  StreamReader reader{bytes, 0};
  const clap_istream in{&reader, &istream_read};
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(in.read(&in, buffer.data(), 4096), 10);
  EXPECT_EQ(in.read(&in, buffer.data(), 4096), 0);
  EXPECT_EQ(in.read(&in, nullptr, 1), -1);
  EXPECT_EQ(istream_read(nullptr, buffer.data(), 1), -1);

  std::vector<std::uint8_t> written;
  const clap_ostream out{&written, &ostream_write};
  EXPECT_EQ(out.write(&out, buffer.data(), 0), 0);
  EXPECT_EQ(out.write(&out, buffer.data(), 5), 5);
  EXPECT_EQ(written.size(), 5u);
  // Five bytes are already written, so this block brings the total exactly to the limit, which is
  // still allowed.
  std::vector<std::uint8_t> big(kStateLimit - 5);
  EXPECT_EQ(out.write(&out, big.data(), big.size()), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(out.write(&out, buffer.data(), 1), -1);  // 64 MiB plus one byte
  // The refused write added nothing, not even the part that would have fitted.
  EXPECT_EQ(written.size(), kStateLimit);
  // Adding this size to the bytes already written would wrap around to a small number, so the
  // check must not be fooled by the sum. The buffer is also far smaller, so nothing may be read
  // from it first.
  EXPECT_EQ(out.write(&out, buffer.data(), UINT64_MAX), -1);
}

TEST(ClapHostText, ReadNameStopsAtNulAndReplacesInvalidBytes) {
  const char field[6] = {'a', '\xff', 'b', '\0', 'c', 'd'};
  // The expected text is in two literals because a hex escape takes all the hex digits that
  // follow, and `b` is one.
  EXPECT_EQ(read_name(field),
            "a\xEF\xBF\xBD"
            "b");
  const char full[3] = {'x', 'y', 'z'};
  // A field filled to the end has no NUL; the reading stops at the size of the array.
  EXPECT_EQ(read_name(full), "xyz");
}

// A link made without an instance gives the same answers as one whose instance is gone, and
// closing it does nothing.
TEST(ClapGuiLink, UnavailableLinkDoesNothing) {
  GuiLink link;
  EXPECT_EQ(link.open("T").error(), "this plugin has no editor");
  EXPECT_FALSE(link.is_open());
  EXPECT_TRUE(link.idle().empty());
  link.close();
}
