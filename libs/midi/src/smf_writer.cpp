/*
 * Encodes an Smf as a format 1 file at 960 ticks per quarter note: a conductor track built from
 * the globals, then one chunk per track. conductor_events and track_events turn the model into an
 * EventList, and encode_track sorts that list and writes it with delta times and running status.
 * Events therefore need not be added in tick order, and a rank settles ties. write_track feeds
 * ready-made events through the same encoder. Out-of-range channels, keys and control values are
 * forced into range, while unusable tempos, denominators and sizes return an error.
 */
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

// The largest value that four groups of 7 bits can hold, 28 bits in total.
constexpr std::uint32_t kMaxVlq = 0x0FFF'FFFF;
constexpr std::uint64_t kMaxTrackBytes = 0xFFFF'FFFFULL;
constexpr std::size_t kMaxWrittenTracks = 65'534;  // the conductor track makes the 65,535th

// Rank of events at one tick.
enum ConductorOrder : std::uint8_t { kTempo = 0, kMeter = 1, kKeySignature = 2, kMarker = 3 };
// On one tick, note-offs go before note-ons so that a repeated key ends before it starts again,
// and controls go before note-ons so that they already apply when the note begins.
enum TrackOrder : std::uint8_t { kName = 0, kNoteOff = 1, kControl = 2, kNoteOn = 3 };

MidiError vlq_error(std::uint64_t value) {
  return MidiError::write(fmt::format("value {} does not fit in a MIDI variable-length quantity", value));
}

// Splits v into 7-bit groups, lowest first, then writes them in reverse with the high bit set on
// all but the last: 480 becomes 0x83 0x60. v must not exceed kMaxVlq, or it would need more than
// the four groups; callers check this beforehand.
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

// Ticks before the start of the file are moved to 0, as a delta time cannot be negative.
std::uint64_t tick_at(std::int64_t tick) {
  return tick < 0 ? 0 : static_cast<std::uint64_t>(tick);
}

// Shortest text that reads back as the same value, never with an exponent or a trailing ".0".
std::string bpm_text(double bpm) {
  if (std::isnan(bpm)) return "NaN";
  if (std::isinf(bpm)) return bpm < 0 ? "-inf" : "inf";
  // Room for fixed notation at its longest: the largest double has 309 digits, and the tiniest
  // need more than 320 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, bpm, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Events of one track as built by the writer. Channel messages (at most 3 bytes) are held inside the
// event and longer ones in one shared buffer, so a track of millions of events costs no allocation per event.
class EventList {
 public:
  struct Event {
    std::uint64_t tick;
    std::size_t offset;  // into the shared buffer, for events longer than 3 bytes
    std::uint32_t size;
    std::uint8_t order;
    std::uint8_t inline_bytes[3];
  };

  void reserve(std::size_t events) { events_.reserve(events); }
  void add(std::uint64_t tick, std::uint8_t order, std::initializer_list<std::uint8_t> bytes) {
    add(tick, order, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  void add(std::uint64_t tick, std::uint8_t order, std::span<const std::uint8_t> bytes) {
    Event e{tick, 0, static_cast<std::uint32_t>(bytes.size()), order, {0, 0, 0}};
    if (bytes.size() <= sizeof e.inline_bytes) {
      std::copy(bytes.begin(), bytes.end(), e.inline_bytes);
    } else {
      // An offset rather than a pointer, since growing long_bytes_ can move its storage.
      e.offset = long_bytes_.size();
      long_bytes_.insert(long_bytes_.end(), bytes.begin(), bytes.end());
    }
    events_.push_back(e);
  }
  MidiResult<void> add_meta(std::uint64_t tick, std::uint8_t order, std::uint8_t type,
                            std::span<const std::uint8_t> data) {
    auto bytes = meta(type, data);
    if (!bytes) return std::unexpected(bytes.error());
    add(tick, order, *bytes);
    return {};
  }

  std::vector<Event>& events() { return events_; }
  // For a short event the span points into e itself, so it must not outlive e or be held across a
  // sort.
  std::span<const std::uint8_t> bytes_of(const Event& e) const {
    if (e.size <= sizeof e.inline_bytes) return {e.inline_bytes, e.size};
    return {long_bytes_.data() + e.offset, e.size};
  }

 private:
  std::vector<Event> events_;
  Buffer long_bytes_;
};

MidiResult<EventList> conductor_events(const Globals& g) {
  EventList events;
  for (const auto& t : g.tempos) {
    // NaN and infinity fail the first test, zero and negative values the second, so the division
    // below gets a positive, finite divisor.
    if (!std::isfinite(t.bpm) || !(t.bpm > 0.0))
      return std::unexpected(MidiError::write(fmt::format("invalid tempo {} bpm", bpm_text(t.bpm))));
    // Microseconds per quarter note, kept to three bytes: 120 bpm gives 500,000. Tempos below
    // about 3.58 bpm hit the 0xFFFFFF limit and are written at that speed.
    const auto usec = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(base::f64_to_i64(60'000'000.0 / t.bpm), 1, 0xFFFFFF));
    const std::uint8_t data[3] = {static_cast<std::uint8_t>(usec >> 16), static_cast<std::uint8_t>(usec >> 8),
                                  static_cast<std::uint8_t>(usec)};
    if (auto st = events.add_meta(tick_at(t.tick), kTempo, 0x51, data); !st)
      return std::unexpected(st.error());
  }
  for (const auto& m : g.meters) {
    const unsigned d = m.denominator;
    // A power of two has a single bit set, so d & (d - 1) is zero: 8 & 7 = 0, but 6 & 5 = 4.
    if (d == 0 || (d & (d - 1)) != 0)
      return std::unexpected(
          MidiError::write(fmt::format("meter denominator {} is not a power of two", m.denominator)));
    // The file stores the exponent, so a denominator of 8 gives 3. read_smf uses the first two
    // data bytes and ignores the rest.
    std::uint8_t power = 0;
    while ((1u << power) < d) ++power;
    const std::uint8_t data[4] = {m.numerator, power, 24, 8};
    if (auto st = events.add_meta(tick_at(m.tick), kMeter, 0x58, data); !st)
      return std::unexpected(st.error());
  }
  for (const auto& k : g.keys) {
    // The cast keeps the two's complement byte, so -2 is written as 0xFE, which read_smf turns
    // back into -2.
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(std::clamp<int>(k.sharps, -7, 7)),
                                  static_cast<std::uint8_t>(k.minor ? 1 : 0)};
    if (auto st = events.add_meta(tick_at(k.tick), kKeySignature, 0x59, data); !st)
      return std::unexpected(st.error());
  }
  for (const auto& m : g.markers)
    if (auto st = events.add_meta(tick_at(m.tick), kMarker, 0x06, text_bytes(m.text)); !st)
      return std::unexpected(st.error());
  return events;
}

std::uint8_t data7(std::int64_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 127));
}

// Channel and number are masked, so channel 16 wraps round to 0, while values are clamped, so a
// controller value of 200 becomes 127.
void add_ctrl(EventList& events, const CtrlEvent& e) {
  const auto ch = static_cast<std::uint8_t>(e.channel & 0x0F);
  const std::uint8_t v = data7(e.value);
  const std::uint64_t tick = tick_at(e.tick);
  switch (e.kind.type) {
    case CtrlKind::Type::Cc:
      events.add(tick, kControl,
                 {static_cast<std::uint8_t>(0xB0 | ch), static_cast<std::uint8_t>(e.kind.number & 0x7F), v});
      break;
    case CtrlKind::Type::PitchBend: {
      // Shifts the signed bend to 0..16383 and splits it, low seven bits first: 0 becomes 8192,
      // sent as 0 and 64. The saturating add keeps a huge value from overflowing before the clamp.
      const auto b = std::clamp<std::int64_t>(base::sat_add(e.value, 8192), 0, 16383);
      events.add(tick, kControl,
                 {static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(b & 0x7F),
                  static_cast<std::uint8_t>(b / 128)});
      break;
    }
    case CtrlKind::Type::ChannelPressure:
      events.add(tick, kControl, {static_cast<std::uint8_t>(0xD0 | ch), v});
      break;
    case CtrlKind::Type::PolyPressure:
      events.add(tick, kControl,
                 {static_cast<std::uint8_t>(0xA0 | ch), static_cast<std::uint8_t>(e.kind.number & 0x7F), v});
      break;
    case CtrlKind::Type::Program:
      events.add(tick, kControl, {static_cast<std::uint8_t>(0xC0 | ch), v});
      break;
  }
}

MidiResult<EventList> track_events(const SmfTrack& track) {
  EventList events;
  // Two events per note, one per control and one for the name.
  events.reserve(track.sequence.notes.size() * 2 + track.sequence.ctrls.size() + 1);
  if (!track.name.empty())
    if (auto st = events.add_meta(0, kName, 0x03, text_bytes(track.name)); !st)
      return std::unexpected(st.error());
  for (const auto& n : track.sequence.notes) {
    // Start and end are both held at 0 or later, so a note beginning before tick 0 loses that
    // part.
    const std::uint64_t on = tick_at(n.start);
    // A note always sounds for at least a tick, so its note-off never comes before its note-on.
    const std::uint64_t off = std::max(tick_at(n.end()), on + 1);
    const auto ch = static_cast<std::uint8_t>(n.channel & 0x0F);
    const auto key = static_cast<std::uint8_t>(n.pitch & 0x7F);
    // Velocity 0 would read back as a note-off.
    const std::uint8_t vel = std::clamp<std::uint8_t>(n.velocity, 1, 127);
    events.add(on, kNoteOn, {static_cast<std::uint8_t>(0x90 | ch), key, vel});
    events.add(
        off, kNoteOff,
        {static_cast<std::uint8_t>(0x80 | ch), key, static_cast<std::uint8_t>(n.release_velocity & 0x7F)});
  }
  for (const auto& e : track.sequence.ctrls) add_ctrl(events, e);
  return events;
}

// Sorts, encodes with delta times and running status, ends the track and appends the chunk.
MidiResult<void> encode_track(Buffer& out, EventList& list) {
  auto& events = list.events();
  // Stable, so events with equal tick and order stay in the sequence in which they were added.
  std::stable_sort(events.begin(), events.end(), [](const EventList::Event& a, const EventList::Event& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });
  // Encoded straight into the output after a chunk header whose length is filled in at the end.
  const std::size_t chunk_start = out.size();
  put_tag(out, "MTrk");
  // Placeholder for the length, overwritten once the size is known.
  put_be32(out, 0);
  const std::size_t data_start = out.size();
  std::uint64_t previous = 0;
  int running = -1;  // no running status
  for (const auto& e : events) {
    // The sort has put the ticks in ascending order, so this cannot wrap.
    const std::uint64_t delta = e.tick - previous;
    if (delta > kMaxVlq) {
      // Cuts the partial chunk off again, leaving out with the contents it had before the call.
      out.resize(chunk_start);
      return std::unexpected(vlq_error(delta));
    }
    previous = e.tick;
    put_vlq(out, static_cast<std::uint32_t>(delta));
    const auto bytes = list.bytes_of(e);
    if (bytes.empty()) continue;
    const std::uint8_t status = bytes.front();
    // Meta and system exclusive events are written whole and cancel running status, matching what
    // read_event does on the way in.
    if (status >= 0xF0) {
      running = -1;
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (running == status) {
      // Same status as the previous channel message, so the status byte is left out: a note-on 90
      // 3C 64 can be followed by a delta and just 40 5A.
      out.insert(out.end(), bytes.begin() + 1, bytes.end());
    } else {
      out.insert(out.end(), bytes.begin(), bytes.end());
      running = status;
    }
  }
  // The end-of-track event: delta 0, then FF 2F 00.
  for (std::uint8_t b : {0x00, 0xFF, 0x2F, 0x00}) out.push_back(b);
  const std::size_t length = out.size() - data_start;
  if (length > kMaxTrackBytes) {
    out.resize(chunk_start);
    return std::unexpected(MidiError::write("track larger than 4 GiB"));
  }
  // Big-endian, into the four bytes after the tag. Indexing from chunk_start stays right even if
  // out was reallocated meanwhile.
  for (int k = 0; k < 4; ++k) out[chunk_start + 4 + k] = static_cast<std::uint8_t>(length >> (24 - 8 * k));
  return {};
}

}  // namespace

// Builds FF, type, length and data as one event without a delta time. Data longer than 28 bits can
// count is refused, since the length field cannot hold it.
MidiResult<std::vector<std::uint8_t>> meta(std::uint8_t type, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxVlq) return std::unexpected(vlq_error(data.size()));
  Buffer out{0xFF, type};
  // The extra 6 covers FF, the type and up to four length bytes.
  out.reserve(data.size() + 6);
  put_vlq(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Events need not come sorted, but each must carry its own status byte, as encode_track leaves out
// repeated ones itself. When an error is returned, out keeps its former contents.
MidiResult<void> write_track(std::vector<std::uint8_t>& out, std::vector<WEvent> events) {
  EventList list;
  list.reserve(events.size());
  for (const auto& e : events) {
    // One event longer than a track may be is refused before it is copied.
    if (e.bytes.size() > kMaxTrackBytes) return std::unexpected(MidiError::write("track larger than 4 GiB"));
    list.add(e.tick, e.order, e.bytes);
  }
  return encode_track(out, list);
}

MidiResult<std::vector<std::uint8_t>> write_smf(const Smf& smf) {
  if (smf.tracks.size() > kMaxWrittenTracks)
    return std::unexpected(MidiError::write("more than 65535 tracks"));
  Buffer out;
  // A guess for one allocation up front; the buffer still grows if it is too low.
  std::size_t estimate = 64;
  for (const auto& t : smf.tracks)
    estimate += 16 + t.name.size() + t.sequence.notes.size() * 8 + t.sequence.ctrls.size() * 4;
  out.reserve(estimate);
  put_tag(out, "MThd");
  put_be32(out, 6);
  // At most 65,534 + 1, so the count fits in the 16 bits of the header field.
  const auto count = static_cast<std::uint16_t>(smf.tracks.size() + 1);
  // Format 1, the track count, then 0x03C0 = 960 ticks per quarter note.
  for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{1}, static_cast<std::uint8_t>(count >> 8),
                         static_cast<std::uint8_t>(count), std::uint8_t{0x03}, std::uint8_t{0xC0}})
    out.push_back(b);

  // Written even when the globals are empty. read_smf drops this track again if another one
  // follows it, because it has no notes or controls.
  auto conductor = conductor_events(smf.globals);
  if (!conductor) return std::unexpected(conductor.error());
  if (auto st = encode_track(out, *conductor); !st) return std::unexpected(st.error());
  for (const auto& track : smf.tracks) {
    auto events = track_events(track);
    if (!events) return std::unexpected(events.error());
    if (auto st = encode_track(out, *events); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace halvorin::midi::smf
