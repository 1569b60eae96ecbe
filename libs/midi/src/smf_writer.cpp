#include <halvorin/base/numbers.hpp>
#include <halvorin/midi/smf.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace halvorin::midi::smf {

namespace {

using Buffer = std::vector<std::uint8_t>;

constexpr std::uint32_t kMaxVlq = 0x0FFF'FFFF;
constexpr std::uint64_t kMaxTrackBytes = 0xFFFF'FFFFULL;
constexpr std::size_t kMaxWrittenTracks = 65'534;  // the conductor track makes the 65,535th

// Rank of events at one tick.
enum ConductorOrder : std::uint8_t { kTempo = 0, kMeter = 1, kKeySignature = 2, kMarker = 3 };
enum TrackOrder : std::uint8_t { kName = 0, kNoteOff = 1, kControl = 2, kNoteOn = 3 };

MidiError vlq_error(std::uint64_t value) {
  return MidiError::write(fmt::format("value {} does not fit in a MIDI variable-length quantity", value));
}

void put_vlq(Buffer& out, std::uint32_t v) {
  std::uint8_t groups[4];
  int n = 0;
  do {
    groups[n++] = v & 0x7F;
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(groups[--n] | 0x80);
  out.push_back(groups[0]);
}

void put_be32(Buffer& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_tag(Buffer& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

std::uint64_t tick_at(std::int64_t tick) {
  return tick < 0 ? 0 : static_cast<std::uint64_t>(tick);
}

// Shortest text that reads back as the same value, never with an exponent or a trailing ".0".
std::string bpm_text(double bpm) {
  if (std::isnan(bpm)) return "NaN";
  if (std::isinf(bpm)) return bpm < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, bpm, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

MidiResult<void> add_meta(std::vector<WEvent>& events, std::uint64_t tick, std::uint8_t order,
                          std::uint8_t type, std::span<const std::uint8_t> data) {
  auto bytes = meta(type, data);
  if (!bytes) return std::unexpected(bytes.error());
  events.push_back({std::move(*bytes), tick, order});
  return {};
}

MidiResult<std::vector<WEvent>> conductor_events(const Globals& g) {
  std::vector<WEvent> events;
  for (const auto& t : g.tempos) {
    if (!std::isfinite(t.bpm) || !(t.bpm > 0.0))
      return std::unexpected(MidiError::write(fmt::format("invalid tempo {} bpm", bpm_text(t.bpm))));
    const auto usec = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(base::f64_to_i64(60'000'000.0 / t.bpm), 1, 0xFFFFFF));
    const std::uint8_t data[3] = {static_cast<std::uint8_t>(usec >> 16), static_cast<std::uint8_t>(usec >> 8),
                                  static_cast<std::uint8_t>(usec)};
    if (auto st = add_meta(events, tick_at(t.tick), kTempo, 0x51, data); !st)
      return std::unexpected(st.error());
  }
  for (const auto& m : g.meters) {
    const unsigned d = m.denominator;
    if (d == 0 || (d & (d - 1)) != 0)
      return std::unexpected(
          MidiError::write(fmt::format("meter denominator {} is not a power of two", m.denominator)));
    std::uint8_t power = 0;
    while ((1u << power) < d) ++power;
    const std::uint8_t data[4] = {m.numerator, power, 24, 8};
    if (auto st = add_meta(events, tick_at(m.tick), kMeter, 0x58, data); !st)
      return std::unexpected(st.error());
  }
  for (const auto& k : g.keys) {
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(std::clamp<int>(k.sharps, -7, 7)),
                                  static_cast<std::uint8_t>(k.minor ? 1 : 0)};
    if (auto st = add_meta(events, tick_at(k.tick), kKeySignature, 0x59, data); !st)
      return std::unexpected(st.error());
  }
  for (const auto& m : g.markers)
    if (auto st = add_meta(events, tick_at(m.tick), kMarker, 0x06, text_bytes(m.text)); !st)
      return std::unexpected(st.error());
  return events;
}

std::uint8_t data7(std::int64_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 127));
}

WEvent ctrl_event(const CtrlEvent& e) {
  const std::uint8_t ch = e.channel & 0x0F;
  const std::uint8_t v = data7(e.value);
  WEvent w{{}, tick_at(e.tick), kControl};
  switch (e.kind.type) {
    case CtrlKind::Type::Cc:
      w.bytes = {static_cast<std::uint8_t>(0xB0 | ch), static_cast<std::uint8_t>(e.kind.number & 0x7F), v};
      break;
    case CtrlKind::Type::PitchBend: {
      const auto b = std::clamp<std::int64_t>(base::sat_add(e.value, 8192), 0, 16383);
      w.bytes = {static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(b & 0x7F),
                 static_cast<std::uint8_t>(b / 128)};
      break;
    }
    case CtrlKind::Type::ChannelPressure:
      w.bytes = {static_cast<std::uint8_t>(0xD0 | ch), v};
      break;
    case CtrlKind::Type::PolyPressure:
      w.bytes = {static_cast<std::uint8_t>(0xA0 | ch), static_cast<std::uint8_t>(e.kind.number & 0x7F), v};
      break;
    case CtrlKind::Type::Program:
      w.bytes = {static_cast<std::uint8_t>(0xC0 | ch), v};
      break;
  }
  return w;
}

MidiResult<std::vector<WEvent>> track_events(const SmfTrack& track) {
  std::vector<WEvent> events;
  events.reserve(track.sequence.notes.size() * 2 + track.sequence.ctrls.size() + 1);
  if (!track.name.empty())
    if (auto st = add_meta(events, 0, kName, 0x03, text_bytes(track.name)); !st)
      return std::unexpected(st.error());
  for (const auto& n : track.sequence.notes) {
    const std::uint64_t on = tick_at(n.start);
    // A note always sounds for at least a tick, so its note-off never comes before its note-on.
    const std::uint64_t off = std::max(tick_at(n.end()), on + 1);
    const std::uint8_t ch = n.channel & 0x0F;
    const std::uint8_t key = n.pitch & 0x7F;
    // Velocity 0 would read back as a note-off.
    const std::uint8_t vel = std::clamp<std::uint8_t>(n.velocity, 1, 127);
    events.push_back({{static_cast<std::uint8_t>(0x90 | ch), key, vel}, on, kNoteOn});
    events.push_back(
        {{static_cast<std::uint8_t>(0x80 | ch), key, static_cast<std::uint8_t>(n.release_velocity & 0x7F)},
         off,
         kNoteOff});
  }
  for (const auto& e : track.sequence.ctrls) events.push_back(ctrl_event(e));
  return events;
}

}  // namespace

MidiResult<std::vector<std::uint8_t>> meta(std::uint8_t type, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxVlq) return std::unexpected(vlq_error(data.size()));
  Buffer out{0xFF, type};
  out.reserve(data.size() + 6);
  put_vlq(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

MidiResult<void> write_track(std::vector<std::uint8_t>& out, std::vector<WEvent> events) {
  std::stable_sort(events.begin(), events.end(), [](const WEvent& a, const WEvent& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });
  Buffer data;
  std::uint64_t previous = 0;
  std::optional<std::uint8_t> running;
  for (const auto& e : events) {
    const std::uint64_t delta = e.tick - previous;
    if (delta > kMaxVlq) return std::unexpected(vlq_error(delta));
    previous = e.tick;
    put_vlq(data, static_cast<std::uint32_t>(delta));
    if (e.bytes.empty()) continue;
    const std::uint8_t status = e.bytes.front();
    if (status >= 0xF0) {
      running.reset();
      data.insert(data.end(), e.bytes.begin(), e.bytes.end());
    } else if (running == status) {
      data.insert(data.end(), e.bytes.begin() + 1, e.bytes.end());
    } else {
      data.insert(data.end(), e.bytes.begin(), e.bytes.end());
      running = status;
    }
  }
  for (std::uint8_t b : {0x00, 0xFF, 0x2F, 0x00}) data.push_back(b);
  if (data.size() > kMaxTrackBytes) return std::unexpected(MidiError::write("track larger than 4 GiB"));
  put_tag(out, "MTrk");
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

MidiResult<std::vector<std::uint8_t>> write_smf(const Smf& smf) {
  if (smf.tracks.size() > kMaxWrittenTracks)
    return std::unexpected(MidiError::write("more than 65535 tracks"));
  Buffer out;
  put_tag(out, "MThd");
  put_be32(out, 6);
  const auto count = static_cast<std::uint16_t>(smf.tracks.size() + 1);
  for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{1}, static_cast<std::uint8_t>(count >> 8),
                         static_cast<std::uint8_t>(count), std::uint8_t{0x03}, std::uint8_t{0xC0}})
    out.push_back(b);

  auto conductor = conductor_events(smf.globals);
  if (!conductor) return std::unexpected(conductor.error());
  if (auto st = write_track(out, std::move(*conductor)); !st) return std::unexpected(st.error());
  for (const auto& track : smf.tracks) {
    auto events = track_events(track);
    if (!events) return std::unexpected(events.error());
    if (auto st = write_track(out, std::move(*events)); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace halvorin::midi::smf
