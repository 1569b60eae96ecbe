/*
 * Parses a Standard MIDI File held in memory into tracks of notes and control events, plus
 * file-wide tempos, meters, keys and markers. read_smf checks the header, turns the division field
 * into a Scale, then walks the chunks and runs a TrackReader over each MTrk chunk. The readers
 * share the globals, the event budget and the table of waiting note-ons, so tracks must be read
 * one after another. Errors are returned as MidiError values, and the first one ends the whole
 * read.
 */
#include <halvorin/base/numbers.hpp>
#include <halvorin/base/text.hpp>
#include <halvorin/midi/smf.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

namespace halvorin::midi::smf {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Big-endian read without a bounds check: the caller must have made sure that four bytes exist
// from `at`.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
std::uint16_t be16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool has_tag(Bytes b, std::size_t at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// Raw file ticks to 960 per quarter: (raw x multiplier + divisor / 2) / divisor, in 128 bits.
struct Scale {
  std::uint64_t multiplier = kTicksPerQuarter;
  std::uint64_t divisor = 1;

  std::int64_t ticks(std::uint64_t raw) const {
    using u128 = unsigned __int128;
    // Adding half the divisor rounds to the nearest tick: at 1000 ticks per quarter, raw 1 gives
    // (960 + 500) / 1000 = 1, where plain division would give 0. The product of two 64-bit values
    // fits in 128 bits, and a result beyond int64 is held at its maximum.
    const u128 v = (u128{raw} * multiplier + divisor / 2) / divisor;
    constexpr auto max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    return v > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
  }
};

MidiResult<Scale> read_division(std::uint16_t division) {
  if ((division & 0x8000) == 0) {
    if (division == 0) return std::unexpected(MidiError::invalid(12, "division of 0 ticks per quarter note"));
    return Scale{kTicksPerQuarter, division};
  }
  // With the top bit set, the low byte is ticks per frame and the high byte is the negated frame
  // rate. 0xE728 means 25 frames of 40 ticks, so 1000 raw ticks become 1920, one second.
  const std::uint64_t ticks_per_frame = division & 0xFF;
  if (ticks_per_frame == 0) return std::unexpected(MidiError::invalid(12, "invalid SMPTE division"));
  // The high byte is at least 0x80 here, so frames lies in 1 to 128 and the divisor cannot be
  // zero. For 29 the multiplier is 1920 x 1001 = 1,921,920.
  const auto frames = -static_cast<std::int64_t>(static_cast<std::int8_t>(division >> 8));
  // Placed as if at 120 bpm: one second is 1920 ticks. 29.97 drop-frame is 30000/1001 frames a second.
  if (frames == 29) return Scale{1'921'920, 30'000 * ticks_per_frame};
  return Scale{1920, static_cast<std::uint64_t>(frames) * ticks_per_frame};
}

// A note-on waiting for its note-off.
struct Pending {
  std::int64_t tick;
  std::uint8_t velocity;
};

// First-in first-out note-ons of one channel and key; popped entries stay until the queue runs empty.
struct PendingQueue {
  std::vector<Pending> items;
  std::size_t head = 0;

  bool empty() const { return head == items.size(); }
  Pending pop() {
    // The queue must not be empty. Moving head instead of erasing the front keeps this cheap, and
    // clearing at the end lets the storage be reused.
    Pending p = items[head++];
    if (head == items.size()) {
      items.clear();
      head = 0;
    }
    return p;
  }
};

// Decodes one track chunk. Positions in errors are absolute: `base` is the file offset of the chunk data.
class TrackReader {
 public:
  // Keeps references, so scale, globals, budget and pending must outlive the reader. pending needs
  // 16 x 128 queues, empty on entry; close_pending() leaves them empty again for the next track.
  TrackReader(Bytes data, std::uint64_t base, const Scale& scale, Globals& globals, std::uint64_t& budget,
              std::vector<PendingQueue>& pending)
      : data_(data), base_(base), scale_(scale), globals_(globals), budget_(budget), pending_(pending) {}

  MidiResult<SmfTrack> read() {
    if (!data_.empty() && budget_ == 0) return std::unexpected(MidiError::too_many_events(kMaxEvents));
    while (pos_ < data_.size()) {
      auto ended = read_event();
      if (!ended) return std::unexpected(ended.error());
      // The budget is above zero here, thanks to the checks before the loop and at its end, so
      // this cannot wrap. Skipped events and meta events count too.
      --budget_;
      // Bytes after the end-of-track event are ignored. A chunk without that event simply ends
      // with its data.
      if (*ended) break;
      if (budget_ == 0 && pos_ < data_.size()) return std::unexpected(MidiError::too_many_events(kMaxEvents));
    }
    close_pending();
    track_.sequence.sort();
    return std::move(track_);
  }

 private:
  std::uint64_t at(std::size_t p) const { return base::sat_add_u(base_, p); }
  std::uint64_t end_pos() const { return at(data_.size()); }

  // Seven bits per byte, with the high bit set on all but the last: 0x83 0x60 gives 3 x 128 + 96 =
  // 480. Four bytes at most, so the value fits in 28 bits.
  MidiResult<std::uint32_t> read_vlq() {
    const std::size_t first = pos_;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= data_.size()) return std::unexpected(MidiError::unexpected_eof(end_pos()));
      const std::uint8_t b = data_[pos_++];
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(MidiError::vlq_too_long(at(first)));
  }

  // Skips `len` data bytes, failing at the first of them when they run past the chunk.
  MidiResult<Bytes> take(std::uint32_t len) {
    // pos_ never passes the end of the data, so this subtraction cannot wrap.
    if (len > data_.size() - pos_) return std::unexpected(MidiError::unexpected_eof(at(pos_)));
    Bytes b = data_.subspan(pos_, len);
    pos_ += len;
    return b;
  }

  // Reads one event; true when it was the end of the track.
  MidiResult<bool> read_event() {
    auto delta = read_vlq();
    if (!delta) return std::unexpected(delta.error());
    // The total is kept in raw ticks and scaled afresh for each event, so rounding errors do not
    // add up over a track.
    raw_tick_ = base::sat_add_u(raw_tick_, *delta);
    tick_ = scale_.ticks(raw_tick_);

    if (pos_ >= data_.size()) return std::unexpected(MidiError::unexpected_eof(end_pos()));
    const std::size_t event_start = pos_;
    std::uint8_t status = data_[pos_];
    if (status & 0x80) {
      ++pos_;
    } else if (running_) {
      // The byte is left unread, because under running status it is the first data byte of the
      // message.
      status = *running_;
    } else {
      return std::unexpected(MidiError::invalid(at(pos_), "data byte without running status"));
    }

    // System exclusive data is skipped by its length. Like a meta event it cancels running status,
    // so a channel message after it needs its own status byte.
    if (status == 0xF0 || status == 0xF7) {
      running_.reset();
      auto len = read_vlq();
      if (!len) return std::unexpected(len.error());
      if (auto skipped = take(*len); !skipped) return std::unexpected(skipped.error());
      return false;
    }
    if (status == 0xFF) {
      running_.reset();
      return read_meta();
    }
    if (status >= 0xF0)
      return std::unexpected(
          MidiError::invalid(at(event_start), "system real-time/common status in a track"));
    return read_channel(status, event_start);
  }

  // The body is consumed before the type is looked at, so unknown types and bodies of an unusable
  // size are skipped without losing the position in the track.
  MidiResult<bool> read_meta() {
    if (pos_ >= data_.size()) return std::unexpected(MidiError::unexpected_eof(end_pos()));
    const std::uint8_t type = data_[pos_++];
    auto len = read_vlq();
    if (!len) return std::unexpected(len.error());
    auto body = take(*len);
    if (!body) return std::unexpected(body.error());
    const Bytes d = *body;
    auto text = [&d] {
      return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    };
    switch (type) {
      case 0x03:
        // The first name wins even if it is empty, which a test on the text alone could not tell.
        if (!has_name_) {
          track_.name = text();
          has_name_ = true;
        }
        break;
      case 0x06:
        globals_.markers.push_back({tick_, text()});
        break;
      case 0x2F:
        return true;
      case 0x51: {
        if (d.size() != 3) break;
        // Microseconds per quarter note, big-endian: 07 A1 20 is 500,000, or 120 bpm. Zero is
        // dropped because the division below needs a non-zero value.
        const std::uint32_t usec = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
        if (usec != 0) globals_.tempos.push_back({tick_, 60'000'000.0 / usec});
        break;
      }
      case 0x58:
        // The denominator is stored as an exponent of two: 6 and 3 mean 6/8. The limit of 7 keeps
        // the shifted value at 128 or less, within a byte.
        if (d.size() >= 2 && d[0] != 0 && d[1] <= 7)
          globals_.meters.push_back({tick_, d[0], static_cast<std::uint8_t>(1u << d[1])});
        break;
      case 0x59: {
        if (d.size() < 2) break;
        // A signed byte, negative for flats: 0xFE is -2, two flats.
        const auto sharps = static_cast<std::int8_t>(d[0]);
        if (sharps >= -7 && sharps <= 7) globals_.keys.push_back({tick_, sharps, d[1] == 1});
        break;
      }
      default:
        break;
    }
    return false;
  }

  MidiResult<bool> read_channel(std::uint8_t status, std::size_t event_start) {
    const std::uint8_t kind = status & 0xF0;
    const std::uint8_t channel = status & 0x0F;
    // Program change and channel pressure have a single data byte.
    const int count = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    std::array<std::uint8_t, 2> d{0, 0};
    for (int k = 0; k < count; ++k) {
      if (pos_ >= data_.size()) return std::unexpected(MidiError::unexpected_eof(end_pos()));
      d[k] = data_[pos_++];
      if (d[k] & 0x80)
        return std::unexpected(
            MidiError::invalid(at(event_start), "status byte where a data byte was expected"));
    }
    // Set once the data bytes have passed the check above. A message sent under running status
    // stores the same value again.
    running_ = status;

    auto& ctrls = track_.sequence.ctrls;
    switch (kind) {
      case 0x90:
        if (d[1] > 0) {
          // Data bytes are below 128 and channels below 16, so the index stays within the 2048
          // queues: channel 2, key 60 is 316. Repeated note-ons of a key queue up and are matched
          // oldest first.
          pending_[channel * 128 + d[0]].items.push_back({tick_, d[1]});
          break;
        }
        // A note-on with velocity 0 acts as a note-off. It carries no release velocity, so 64 is
        // used.
        note_off(channel, d[0], 64);
        break;
      case 0x80:
        note_off(channel, d[0], d[1]);
        break;
      case 0xA0:
        ctrls.push_back({tick_, channel, CtrlKind::poly_pressure(d[0]), d[1]});
        break;
      case 0xB0:
        ctrls.push_back({tick_, channel, CtrlKind::cc(d[0]), d[1]});
        break;
      case 0xC0:
        ctrls.push_back({tick_, channel, CtrlKind::program(), d[0]});
        break;
      case 0xD0:
        ctrls.push_back({tick_, channel, CtrlKind::channel_pressure(), d[0]});
        break;
      default:  // 0xE0
        // The low seven bits come first: 0 and 64 give 64 x 128 - 8192 = 0, the centre. The range
        // is -8192 to 8191.
        ctrls.push_back({tick_, channel, CtrlKind::pitch_bend(), d[1] * 128 + d[0] - 8192});
        break;
    }
    return false;
  }

  void note_off(std::uint8_t channel, std::uint8_t key, std::uint8_t release) {
    auto& queue = pending_[channel * 128 + key];
    // A note-off with no note-on waiting is dropped.
    if (queue.empty()) return;
    const Pending on = queue.pop();
    add_note(channel, key, on, tick_, release);
  }

  void add_note(std::uint8_t channel, std::uint8_t key, const Pending& on, std::int64_t off,
                std::uint8_t release) {
    // An on and off that land on the same tick, perhaps through scaling, still give a length of 1.
    const std::int64_t length = std::max<std::int64_t>(base::sat_sub(off, on.tick), 1);
    track_.sequence.notes.push_back({key, on.velocity, release, channel, on.tick, length});
  }

  // Notes still sounding end at the last event read.
  void close_pending() {
    // The index splits back into channel q / 128 and key q % 128. Draining the queues here also
    // keeps a held note from being matched by a note-off in the next track.
    for (std::size_t q = 0; q < pending_.size(); ++q) {
      auto& queue = pending_[q];
      while (!queue.empty())
        add_note(static_cast<std::uint8_t>(q / 128), static_cast<std::uint8_t>(q % 128), queue.pop(), tick_,
                 64);
    }
  }

  Bytes data_;
  std::uint64_t base_;
  const Scale& scale_;
  Globals& globals_;
  std::uint64_t& budget_;
  std::vector<PendingQueue>& pending_;

  std::size_t pos_ = 0;
  std::uint64_t raw_tick_ = 0;
  std::int64_t tick_ = 0;
  std::optional<std::uint8_t> running_;
  bool has_name_ = false;
  SmfTrack track_;
};

template <class T>
void sort_by_tick(std::vector<T>& v) {
  // Stable, so entries on the same tick keep the order in which they were read.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.tick < b.tick; });
}

bool is_empty_track(const SmfTrack& t) {
  return t.sequence.notes.empty() && t.sequence.ctrls.empty();
}

}  // namespace

MidiResult<Smf> read_smf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || !has_tag(bytes, 0, "MThd")) return std::unexpected(MidiError::not_smf());
  if (bytes.size() < 8) return std::unexpected(MidiError::unexpected_eof(4));
  // Held in 64 bits so that adding 8 cannot wrap. A header longer than 6 bytes is accepted, and
  // its extra bytes are stepped over when pos is set.
  const std::uint64_t header_len = be32(bytes, 4);
  if (header_len < 6) return std::unexpected(MidiError::invalid(4, "header chunk shorter than 6 bytes"));
  if (header_len + 8 > bytes.size()) return std::unexpected(MidiError::chunk_too_long(4, header_len));

  Smf smf;
  smf.format = be16(bytes, 8);
  if (smf.format > 2) return std::unexpected(MidiError::unsupported("SMF format greater than 2"));
  auto scale = read_division(be16(bytes, 12));
  if (!scale) return std::unexpected(scale.error());

  std::uint64_t budget = kMaxEvents;
  // One queue per channel and key, shared by the tracks so that the table is allocated once.
  std::vector<PendingQueue> pending(16 * 128);
  std::size_t pos = static_cast<std::size_t>(header_len + 8);
  while (pos < bytes.size()) {
    const std::size_t left = bytes.size() - pos;
    if (left < 4) return std::unexpected(MidiError::unexpected_eof(pos));
    if (left < 8) return std::unexpected(MidiError::unexpected_eof(pos + 4));
    const std::uint32_t len = be32(bytes, pos + 4);
    if (len > left - 8) return std::unexpected(MidiError::chunk_too_long(pos, len));
    // Chunks with another tag are stepped over by their length.
    if (has_tag(bytes, pos, "MTrk")) {
      if (smf.tracks.size() >= kMaxTracks) return std::unexpected(MidiError::too_many_tracks(kMaxTracks));
      TrackReader reader(bytes.subspan(pos + 8, len), pos + 8, *scale, smf.globals, budget, pending);
      auto track = reader.read();
      if (!track) return std::unexpected(track.error());
      smf.tracks.push_back(std::move(*track));
    }
    pos += 8 + std::size_t{len};
  }

  // A format 1 conductor track carries only tempo, meter, key and marker data, all now in the globals.
  if (smf.format == 1 && smf.tracks.size() >= 2 && is_empty_track(smf.tracks.front()))
    smf.tracks.erase(smf.tracks.begin());
  // Tracks append to the globals one after another, so with several tracks these lists can be out
  // of tick order until sorted.
  sort_by_tick(smf.globals.tempos);
  sort_by_tick(smf.globals.meters);
  sort_by_tick(smf.globals.markers);
  sort_by_tick(smf.globals.keys);
  return smf;
}

}  // namespace halvorin::midi::smf
