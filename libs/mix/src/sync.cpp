/*
 * Keeps the engine's strips, plug-in slots, bus buffers and processing order in step with the
 * session. `ensure_synced` hashes the session fields that shape the graph and returns early when
 * nothing has changed; otherwise `sync` rebuilds only the parts that differ, so unchanged plug-in
 * instances keep running. The order is then worked out afresh and the new fingerprint stored.
 * Instances that are replaced or dropped collect in `retired` and end at one point in `sync`. The
 * delay line used on channel buffers is here too.
 */
#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/isolation.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace halvorin::mix {

namespace {

using model::mixer::ChannelFormat;
using model::mixer::Route;
using model::track::TrackKind;

// 64-bit FNV-1a over the fields that shape the mix graph; only whether it changes matters.
class Hasher {
 public:
  void bytes(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001b3ULL;
    }
  }
  // Feeds the value lowest byte first, so the hash does not depend on the machine's byte order.
  void u64(std::uint64_t v) noexcept {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 8);
  }
  void u8(std::uint8_t v) noexcept { bytes(&v, 1); }
  void text(std::string_view s) noexcept {
    bytes(s.data(), s.size());
    // The end mark keeps neighbouring strings apart: without it "ab" then "c" would hash like "a"
    // then "bc".
    u8(0xFF);
  }
  void format(ChannelFormat f) noexcept {
    u64(static_cast<std::uint64_t>(f.kind()));
    // The order is hashed only for ambisonics; for other formats the kind alone goes in.
    if (f.is_ambisonics()) u8(f.order());
  }
  void route(const Route& r) noexcept {
    u64(static_cast<std::uint64_t>(r.kind()));
    if (r.is_bus()) u64(r.bus_id().value);
    if (r.is_hardware()) text(r.port());
  }
  std::uint64_t value() const noexcept { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

std::size_t capped_channels(ChannelFormat f) noexcept {
  return std::min(f.channels(), kMaxChannels);
}

bool is_bus_kind(TrackKind k) noexcept {
  return k == TrackKind::Aux || k == TrackKind::Folder;
}

// Leaves the buffers and their contents alone when count and lengths already fit; otherwise all of
// them are replaced with silence.
void size_channels(Channels& bufs, std::size_t count, std::size_t len) {
  bool ok = bufs.size() == count;
  for (const auto& b : bufs) ok = ok && b.size() == len;
  if (!ok) bufs.assign(count, std::vector<float>(len, 0.0f));
}

// Null when the track has no instrument, when the instrument names no sample, or when the pool
// gives nothing for it.
std::shared_ptr<const model::source::SourceAudio> instrument_audio(const model::session::Session& session,
                                                                   const model::track::Track& track) {
  if (!track.instrument || !track.instrument->sample) return nullptr;
  return session.pool.get(*track.instrument->sample);
}

}  // namespace

// The Master strip follows the session's main format rather than its track's own, and has two
// channels at least.
std::size_t strip_channels(const model::track::Track& track, ChannelFormat main_format) noexcept {
  if (track.kind == TrackKind::Master)
    return std::clamp<std::size_t>(main_format.channels(), 2, kMaxChannels);
  // A mono Instrument track keeps its one channel: the instrument still plays in stereo (its slot is
  // made for two channels) and the strip averages the two into that channel, which the panner then
  // places like any mono track's.
  return capped_channels(track.format);
}

MixEngine MixEngine::make(float rate, std::size_t block_size) {
  MixEngine e;
  // The finite test comes first so that NaN and infinity, like zero and negative rates, become
  // 48000.
  e.sample_rate = std::isfinite(rate) && rate > 0.0f ? rate : 48000.0f;
  e.max_block = std::clamp(block_size, kMinBlock, kMaxBlock);
  e.master.assign(2, std::vector<float>(e.max_block, 0.0f));
  return e;
}

void DelayLine::set(std::size_t length, std::size_t channels) {
  const std::size_t l = std::min(length, kMaxDelay);
  // An unchanged line keeps the audio it is holding. Any change of length or channel count starts
  // again from silence.
  if (l == len && channels == buffers.size()) return;
  len = l;
  pos = 0;
  if (l == 0) {
    // With no delay the rings are empty but their count still matches `channels`, so the test
    // above recognises the same setting next time.
    buffers.assign(channels, std::vector<float>{});
  } else {
    buffers.assign(channels, std::vector<float>(l, 0.0f));
  }
}

// Delays in place by swapping each sample with the one written `len` samples ago. With len 3, pos
// 0 and a silent ring, the input 1 2 3 4 5 comes out as 0 0 0 1 2; the ring then holds 4 5 3 and
// pos is 2, where the 3 is next to leave.
void DelayLine::run(std::span<std::vector<float>> bufs, std::size_t n) noexcept {
  if (len == 0) return;
  for (std::size_t c = 0; c < std::min(bufs.size(), buffers.size()); ++c) {
    auto& ring = buffers[c];
    auto& buf = bufs[c];
    const std::size_t m_end = std::min(n, buf.size());
    // Each channel starts from the same place; the shared `pos` moves only after the loop, once
    // for the whole block.
    std::size_t p = pos;
    for (std::size_t m = 0; m < m_end; ++m) {
      std::swap(buf[m], ring[p]);
      if (++p == len) p = 0;
    }
  }
  pos = (pos + n % len) % len;
}

// Tracks are hashed in session order, so moving a track changes the result too; `order` holds
// track indices and depends on that. Plug-in parameters, and of a send everything but its target,
// are left out, so changing those causes no sync.
std::uint64_t MixEngine::compute_fingerprint(const model::session::Session& session) const {
  Hasher h;
  for (const auto& tc : session.tracks) {
    const model::track::Track& t = tc.get();
    h.u64(t.id.value);
    h.u64(static_cast<std::uint64_t>(t.kind));
    h.format(t.format);
    h.u8(t.inactive ? 1 : 0);
    h.u64(t.mixer.inserts.size());
    h.route(t.mixer.input);
    h.route(t.mixer.output);
    for (const auto& ins : t.mixer.inserts) {
      if (!ins) {
        h.u64(0);
      } else {
        h.u64(1);
        h.text(ins->plugin);
      }
    }
    for (const auto& send : t.mixer.sends) {
      if (send) h.route(send->target);
    }
    if (!t.instrument) {
      h.u64(0);
      h.u64(0);
    } else {
      h.u64(1);
      h.text(t.instrument->plugin);
      if (t.instrument->sample) {
        h.u64(1);
        h.u64(t.instrument->sample->value);
      } else {
        h.u64(0);
      }
    }
    if (const auto audio = instrument_audio(session, t)) {
      h.u64(1);
      // The address shows when the pool holds another audio object under the same sample id, which
      // the id hashed above cannot tell.
      h.u64(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(audio.get())));
    } else {
      h.u64(0);
    }
  }
  for (const auto& bus : session.busses) {
    h.u64(bus.id.value);
    h.format(bus.format);
  }
  h.format(session.main_format());
  return h.value();
}

void MixEngine::ensure_synced(const model::session::Session& session, std::int64_t start) {
  const std::uint64_t fp = compute_fingerprint(session);
  if (fp == fingerprint && session.tracks.size() == synced_tracks && session.busses.size() == synced_busses)
    return;
  sync(session, start);
  sums_count = 0;  // summed from strips that may be gone
  drop_sums_ahead();
  order = processing_order(session);
  // Stored only after the sync and the new order are done, so if either throws, the next call
  // tries again.
  fingerprint = fp;
  synced_tracks = session.tracks.size();
  synced_busses = session.busses.size();
}

namespace {

// The ids of the plug-ins the strips are about to make (those whose slot holds no instance of them yet),
// in the order they will be made.
std::vector<std::string_view> external_to_make(const model::session::Session& session, const StripMap& strips,
                                               model::mixer::ChannelFormat main_format) {
  std::vector<std::string_view> ids;
  if (!external_plugins_isolated()) return ids;
  for (const auto& tc : session.tracks) {
    const model::track::Track& track = tc.get();
    const std::size_t n = strip_channels(track, main_format);
    const auto it = strips.find(track.id);
    const auto& inserts = track.mixer.inserts;
    for (std::size_t i = 0; i < inserts.size(); ++i) {
      if (!inserts[i]) continue;
      // Null when the track has no strip yet or its strip has fewer slots than inserts; both mean
      // the plug-in is still to be made.
      const std::optional<PluginSlot>* slot =
          it != strips.end() && i < it->second.slots.size() ? &it->second.slots[i] : nullptr;
      // This test, and the instrument's below, must stay the same as those in `sync`, or the list
      // would no longer match what is made there.
      if (!(slot && *slot && (*slot)->id == inserts[i]->plugin && (*slot)->channels == n))
        ids.push_back(inserts[i]->plugin);
    }
    if (!track.instrument) continue;
    const std::size_t m = std::max<std::size_t>(n, 2);
    const std::optional<PluginSlot>* instrument = it != strips.end() ? &it->second.instrument : nullptr;
    if (!(instrument && *instrument && (*instrument)->id == track.instrument->plugin &&
          (*instrument)->channels == m))
      ids.push_back(track.instrument->plugin);
  }
  return ids;
}

}  // namespace

void MixEngine::sync(const model::session::Session& session, std::int64_t start) {
  // 1. Master in the main format.
  master_format = session.main_format();
  const std::size_t master_channels = std::clamp<std::size_t>(master_format.channels(), 2, kMaxChannels);
  if (master.size() != master_channels) master.assign(master_channels, std::vector<float>(max_block, 0.0f));

  // 2. Strips of vanished tracks.
  for (auto it = strips.begin(); it != strips.end();) {
    if (session.track(it->first) != nullptr) {
      ++it;
      continue;
    }
    // The instances are moved out before the strip is erased, since erasing it would destroy them
    // on the spot.
    for (auto& slot : it->second.slots) SlotCtx::retire(retired, std::move(slot));
    SlotCtx::retire(retired, std::move(it->second.instrument));
    it = strips.erase(it);
  }

  // 3. One strip per track. External plug-ins run in helpers whose start takes a while: all that are
  // about to be made start together first.
  const IsolatedStarts starts(external_to_make(session, strips, master_format));
  const SlotCtx ctx{retired, max_block, sample_rate, start};
  for (const auto& tc : session.tracks) {
    const model::track::Track& track = tc.get();
    const std::size_t n = strip_channels(track, master_format);
    Strip& strip = strips[track.id];
    size_channels(strip.buffers, n, max_block);

    const auto& inserts = track.mixer.inserts;
    // Surplus slots are retired from the back before the resize, which would otherwise destroy
    // their instances itself. After this loop the resize can only add empty slots.
    while (strip.slots.size() > inserts.size()) {
      SlotCtx::retire(retired, std::move(strip.slots.back()));
      strip.slots.pop_back();
    }
    strip.slots.resize(inserts.size());
    for (std::size_t i = 0; i < inserts.size(); ++i) {
      auto& slot = strip.slots[i];
      if (!inserts[i]) {
        SlotCtx::retire(retired, std::move(slot));
        // Moving from an optional does not empty it, so the reset is what marks the slot as having
        // no plug-in.
        slot.reset();
      } else if (!(slot && slot->id == inserts[i]->plugin && slot->channels == n)) {
        // Slots are matched by position: swapping two different plug-ins makes both anew, as does
        // a change in the strip's channel count.
        SlotCtx::retire(retired, std::move(slot));
        slot = ctx.make(track, i, *inserts[i], n);
      }
    }

    // The instrument gets at least two channels: a mono strip has n = 1 and m = 2, a six-channel
    // strip 6 for both.
    const std::size_t m = std::max<std::size_t>(n, 2);
    if (!track.instrument) {
      if (strip.instrument) {
        SlotCtx::retire(retired, std::move(strip.instrument));
        strip.instrument.reset();
        strip.sample.reset();
      }
    } else if (!(strip.instrument && strip.instrument->id == track.instrument->plugin &&
                 strip.instrument->channels == m)) {
      SlotCtx::retire(retired, std::move(strip.instrument));
      strip.instrument = ctx.make(track, kInstrumentSlot, *track.instrument, m);
      // Forgetting the sample makes the comparison below see a difference, so the new instance is
      // handed its audio even when the audio itself has not changed.
      strip.sample.reset();
    }

    const auto audio = instrument_audio(session, track);
    // Compares the objects, not their contents, so an instrument that already has this audio is
    // not given it again.
    if (audio && audio != strip.sample) {
      if (strip.instrument) strip.instrument->instance->set_sample(std::make_shared<PoolSample>(audio));
      strip.sample = audio;
    } else if (!audio && strip.sample) {
      if (strip.instrument) strip.instrument->instance->set_sample(nullptr);
      strip.sample.reset();
    }
  }

  // 4. Retired instances end here, never inside a block.
  retired.clear();

  // 5, 6. One summing buffer per bus.
  for (const auto& bus : session.busses) {
    BusBuf& buf = bus_bufs[bus.id];
    buf.format = bus.format;
    const std::size_t c = capped_channels(bus.format);
    // Only a different channel count replaces the buffers; a new format with the same count just
    // updates `format`.
    if (buf.buffers.size() != c) buf.buffers.assign(c, std::vector<float>(max_block, 0.0f));
  }
  for (auto it = bus_bufs.begin(); it != bus_bufs.end();) {
    if (session.bus(it->first) == nullptr) {
      it = bus_bufs.erase(it);
    } else {
      ++it;
    }
  }
}

// Indices, in session order, of the Aux and Folder tracks whose output or any send goes to a bus
// named in `routes`. Routes that are not busses match nothing.
std::vector<std::size_t> auxes_feeding(std::span<const base::Cow<model::track::Track>> tracks,
                                       std::span<const Route> routes) {
  std::vector<std::size_t> out;
  auto named = [&](const Route& r) {
    if (!r.is_bus()) return false;
    return std::any_of(routes.begin(), routes.end(),
                       [&](const Route& x) { return x.is_bus() && x.bus_id() == r.bus_id(); });
  };
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i].get();
    if (!is_bus_kind(t.kind)) continue;
    bool feeds = named(t.mixer.output);
    for (const auto& s : t.mixer.sends) feeds = feeds || (s && named(s->target));
    if (feeds) out.push_back(i);
  }
  return out;
}

// Tracks other than Aux and Folder come first in session order, then those two kinds by how long
// the longest chain of them feeding each one is. If A feeds B and C, and B feeds C, the depths are
// 0, 1 and 2, so each runs after what it takes in.
std::vector<std::size_t> processing_order(const model::session::Session& session) {
  const auto& tracks = session.tracks;
  std::vector<std::size_t> order;
  std::vector<std::pair<int, std::size_t>> buses;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!is_bus_kind(tracks[i]->kind)) {
      order.push_back(i);
      continue;
    }
    std::vector<std::size_t> set{i};
    int depth = 0;
    // Each round steps from the current set to the tracks feeding it. The bound ends the walk when
    // routing forms a loop, where the set would never become empty.
    while (depth < 8) {
      std::vector<Route> inputs;
      for (std::size_t s : set) inputs.push_back(tracks[s]->mixer.input);
      auto up = auxes_feeding(tracks, inputs);
      if (up.empty()) break;
      set = std::move(up);
      ++depth;
    }
    buses.emplace_back(depth, i);
  }
  // The sort is stable, so tracks of equal depth keep their session order.
  std::stable_sort(buses.begin(), buses.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [depth, i] : buses) order.push_back(i);
  return order;
}

}  // namespace halvorin::mix
