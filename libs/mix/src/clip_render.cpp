#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/plugins/dynamics.hpp>
#include <halvorin/dsp/plugins/eq.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/platform/huge_pages.hpp>
#include <halvorin/platform/per_thread.hpp>

#include "source_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace halvorin::mix {

namespace {

// Where the gain changes, it is read for this many samples at a time.
constexpr std::size_t kGainChunk = 64;
// Stretches of plain clips (samples added as they are) go this far at a time.
constexpr std::size_t kPlainRun = 1024;
constexpr std::size_t kFxChunk = 4096;
constexpr std::size_t kMaxFxChannels = 64;
constexpr std::size_t kFxMaxBlock = 16384;

// Windows of source audio this worker read from files, reused from block to block: a track's clips read on,
// block after block, from the window its last block left off in, and a file is read a few hundred
// kilobytes at a time rather than once per block.
struct Window {
  std::uint64_t key = 0;  // the audio's key; 0: empty
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::uint64_t used = 0;
  std::vector<float*> channels;  // each channel's first frame
  std::vector<float> spill;      // the channels, when they do not fit the window's share of the pool
};

constexpr std::size_t kWindows = 8;
constexpr std::uint64_t kWindowSamples = 32768;  // all channels together
constexpr std::uint64_t kMinWindowFrames = 1024;

// Counts the renders begun; a worker's windows belong to the render of the count they were read under.
std::atomic<std::uint64_t> g_render{1};

// Windows of a file's stored bytes, for the plain clips a strip sums straight from them: a file is read a
// few hundred kilobytes at a time, and each block converts its piece from bytes that sit in the cache.
struct StoredWindow {
  std::uint64_t key = 0;  // the audio's key; 0: empty
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::uint64_t used = 0;
  std::vector<std::uint8_t> bytes;
};

constexpr std::size_t kStoredWindows = 4;
constexpr std::uint64_t kStoredBytes = 256 * 1024;
constexpr std::uint64_t kStoredFrames = 32768;  // at most; as many as a worker's task of blocks spans

// The windows share one block of memory, made when a worker first reads a window (one that only sums plain
// tracks never does). It is not advised into a huge page: a worker's windows live as long as it does and
// are faulted in once, while a huge page asked for where memory is short (the page cache filling up as a
// render reads its files cold) can make the fault wait for the system to compact memory.
struct WorkerWindows {
  std::array<Window, kWindows> windows;
  std::array<StoredWindow, kStoredWindows> stored;
  std::vector<float> pool;
  std::vector<std::uint8_t> raw;
  std::uint64_t clock = 0;
  std::uint64_t render = 0;

  // Lets the windows of an earlier render go.
  void follow_render() noexcept {
    const std::uint64_t now = g_render.load(std::memory_order_relaxed);
    if (render == now) return;
    render = now;
    for (Window& w : windows) w.key = 0;
    for (StoredWindow& w : stored) w.key = 0;
  }

  // Room for `count` frames of `channels` channels in window w: its share of the pool where they fit.
  void place(Window& w, std::size_t index, std::uint64_t channels, std::uint64_t count) {
    w.channels.resize(channels);
    float* at = nullptr;
    if (channels * count <= kWindowSamples) {
      if (pool.empty()) pool.resize(kWindows * kWindowSamples);
      at = pool.data() + index * kWindowSamples;
    } else {
      if (w.spill.size() < channels * count) w.spill.resize(channels * count);
      at = w.spill.data();
    }
    for (std::uint64_t c = 0; c < channels; ++c) w.channels[c] = at + c * count;
  }
};

// Each worker's windows (see PerThread: a worker's first read under a memory cap must not end the process).
platform::PerThread<WorkerWindows>& worker_windows() {
  static auto& windows = *new platform::PerThread<WorkerWindows>();
  return windows;
}

// The samples of one source as one clip render reads them: straight from memory, or through this worker's
// windows of its file. A read that fails leaves the rest of the render silent for this source (the
// failure is counted on the audio, for the caller to report).
class SourceFrames {
 public:
  // `through`: the end of what the reader will ask for at most (a clip's last source frame and one).
  explicit SourceFrames(const model::source::SourceAudio& audio,
                        std::uint64_t through = std::numeric_limits<std::uint64_t>::max()) noexcept
      : audio_(audio), memory_(audio.in_memory()), through_(through) {}

  std::size_t channels() const noexcept { return audio_.channel_count(); }
  std::uint64_t size(std::size_t c) const noexcept {
    return memory_ ? memory_->channels[c].size() : audio_.frames();
  }

  // Samples [first, first + n) of channel c, which lie inside it; null when they cannot be read.
  const float* run(std::size_t c, std::uint64_t first, std::uint64_t n) {
    if (memory_) return memory_->channels[c].data() + first;
    const Window* w = window(first, n);
    return w ? w->channels[c] + (first - w->start) : nullptr;
  }

  // The sample at a whole index, 0 outside the channel.
  float at(std::size_t c, std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= size(c)) return 0.0f;
    const float* p = run(c, static_cast<std::uint64_t>(index), 1);
    return p ? *p : 0.0f;
  }

  // The sample at a fractional index by linear interpolation, 0 outside the channel.
  float between(std::size_t c, double h) {
    const double fi = std::floor(h);
    const double size = static_cast<double>(this->size(c));
    auto sample = [&](double i) -> float {
      if (!(i >= 0.0) || i >= size) return 0.0f;
      const float* p = run(c, static_cast<std::uint64_t>(i), 1);
      return p ? *p : 0.0f;
    };
    const float a = sample(fi);
    const float b = sample(fi + 1.0);
    const float frac = static_cast<float>(h - fi);
    return a + (b - a) * frac;
  }

 private:
  // A window of this worker holding frames [first, first + n), read now when none does. Memory for it
  // that cannot be had is thrown to the render (std::bad_alloc), which fails as a whole: the render must not
  // go on with the source silent, nor end the process from a worker.
  const Window* window(std::uint64_t first, std::uint64_t n) {
    auto holds = [&](const Window* w) {
      return w != nullptr && w->key == audio_.key() && first >= w->start && first + n <= w->start + w->count;
    };
    if (holds(current_)) return current_;
    if (failed_) return nullptr;
    WorkerWindows& t = worker_windows().local();
    t.follow_render();
    Window* oldest = &t.windows[0];
    bool again = false;
    for (Window& w : t.windows) {
      if (holds(&w)) {
        w.used = ++t.clock;
        return current_ = &w;
      }
      again = again || w.key == audio_.key();
      if (w.used < oldest->used) oldest = &w;
    }
    const std::uint64_t channels = audio_.channel_count();
    std::uint64_t span = std::max(kMinWindowFrames, kWindowSamples / std::max<std::uint64_t>(channels, 1));
    // A file read for the first time in a while is read as far as this reader goes (a short clip of a
    // file of its own), not a whole window; one read again (clips cut from one file, a clip over many
    // blocks) a whole window at a time.
    if (!again && through_ > first) span = std::min(span, std::max(kMinWindowFrames, through_ - first));
    const std::uint64_t count = std::max(n, std::min(span, audio_.frames() - first));
    Window& w = *oldest;
    w.key = 0;
    t.place(w, static_cast<std::size_t>(oldest - t.windows.data()), channels, count);
    if (!audio_.read(first, count, w.channels.data(), t.raw)) {
      failed_ = true;
      current_ = nullptr;
      return nullptr;
    }
    w.key = audio_.key();
    w.start = first;
    w.count = count;
    w.used = ++t.clock;
    return current_ = &w;
  }

  const model::source::SourceAudio& audio_;
  const audio_io::AudioBuffer* memory_;
  std::uint64_t through_;
  const Window* current_ = nullptr;
  bool failed_ = false;
};

// Whether the clip's gain is exactly unity over offsets [first, last]: no gain, no envelope, no fade there.
// Its samples are then added as they are.
bool plain_over(const model::clip::Clip& clip, std::int64_t first, std::int64_t last) noexcept {
  if (clip.gain_db != 0.0f || !clip.gain_env.empty()) return false;
  if (clip.fade_in.len > 0 && first < clip.fade_in.len) return false;
  return clip.fade_out.len <= 0 || base::sat_sub(clip.length, last) > clip.fade_out.len;
}

}  // namespace

namespace {

// This worker's window holding frames [first, first + n) of the audio's file, read now if none does (see
// `read_stored_frames`); null when the read failed.
StoredWindow* stored_window(const model::source::SourceAudio& audio, std::uint64_t first, std::uint64_t n,
                            std::uint64_t ahead) {
  WorkerWindows& t = worker_windows().local();
  t.follow_render();
  StoredWindow* oldest = &t.stored[0];
  StoredWindow* found = nullptr;
  for (StoredWindow& w : t.stored) {
    if (w.key == audio.key() && first >= w.start && first + n <= w.start + w.count) {
      found = &w;
      break;
    }
    if (w.used < oldest->used) oldest = &w;
  }
  if (found == nullptr) {
    // Stored samples take at most four bytes in the files read this way, bar 64-bit floats.
    const std::uint64_t most =
        std::clamp<std::uint64_t>(kStoredBytes / (4 * std::max<std::uint64_t>(audio.channel_count(), 1)),
                                  kMinWindowFrames, kStoredFrames);
    const std::uint64_t count = std::max(n, std::min({most, ahead, audio.frames() - first}));
    found = oldest;
    found->key = 0;
    // The window's room only grows: bytes read over what an earlier read left need no clearing first.
    const auto* coding = audio.stored_coding();
    const std::uint64_t bytes =
        coding == nullptr ? 0 : count * audio.channel_count() * coding->bytes_per_sample;
    if (found->bytes.size() < bytes) {
      platform::reserve_populated(found->bytes, bytes);
      found->bytes.resize(bytes);
    }
    if (!audio.read_stored(first, count, std::span<std::uint8_t>(found->bytes))) return nullptr;
    found->key = audio.key();
    found->start = first;
    found->count = count;
  }
  found->used = ++t.clock;
  return found;
}

}  // namespace

bool detail::read_stored_frames(const model::source::SourceAudio& audio, std::uint64_t first, std::uint64_t n,
                                std::uint64_t ahead, float* const* out) {
  const StoredWindow* w = stored_window(audio, first, n, ahead);
  if (w == nullptr) return false;
  audio.convert_stored(w->bytes, first - w->start, n, out);
  return true;
}

std::optional<std::span<const std::uint8_t>> detail::read_stored_bytes(
    const model::source::SourceAudio& audio, std::uint64_t first, std::uint64_t n, std::uint64_t ahead) {
  const StoredWindow* w = stored_window(audio, first, n, ahead);
  if (w == nullptr) return std::nullopt;
  const std::uint64_t frame_bytes = audio.channel_count() * audio.stored_coding()->bytes_per_sample;
  return std::span<const std::uint8_t>(w->bytes).subspan((first - w->start) * frame_bytes,
                                                         (w->start + w->count - first) * frame_bytes);
}

std::optional<float> detail::clip_gain_over(const model::clip::Clip& clip, std::int64_t first,
                                            std::int64_t last) noexcept {
  if (plain_over(clip, first, last)) return 1.0f;
  // Without gain or envelope, only a fade stops the clip being plain, and a fade changes the gain. With
  // either, no part of the range is plain: the render multiplies every sample by the one level.
  if (clip.gain_db == 0.0f && clip.gain_env.empty()) return std::nullopt;
  if (!clip.gain_constant_over(first, last)) return std::nullopt;
  return clip.gain_at(first);
}

namespace {

// "clip_fx.{id}." into a fixed buffer.
struct Prefix {
  std::array<char, 48> buf{};
  std::size_t len = 0;
  explicit Prefix(model::ClipId clip) {
    const auto r = fmt::format_to_n(buf.data(), buf.size(), "clip_fx.{}.", clip.value);
    len = std::min(r.size, buf.size());
  }
  std::string_view view() const { return {buf.data(), len}; }
};

// Calls f(name, value) for each setting of the clip, in key order. The settings hold every clip's: they
// are sought, not walked, so that playing each clip of a long playlist does not read all of them.
template <class F>
void for_each_setting(const std::map<std::string, double>& values, std::string_view prefix, F&& f) {
  for (auto it = values.lower_bound(std::string(prefix)); it != values.end(); ++it) {
    const std::string_view k(it->first);
    if (!k.starts_with(prefix)) break;
    f(k.substr(prefix.size()), static_cast<float>(it->second));
  }
}

bool bypassed(const model::session::Session& session, model::ClipId clip) {
  const std::string flag = fmt::format("clip_fx.bypass.{}", clip.value);
  return session.edit.flags.contains(flag);
}

// A new effect is made, given its settings, and only then prepared, which starts it at them: settings
// written after `prepare` would be changes it glides to at the clip's start, and after every cut.
struct NewFx {
  bool eq = false;
  bool comp = false;
};

NewFx make_fx(ClipFx& fx, bool wants_eq, bool wants_comp) {
  NewFx made;
  if (wants_eq && !fx.eq) made.eq = (fx.eq = dsp::plugins::instantiate("eq_7band")) != nullptr;
  if (!wants_eq) fx.eq.reset();
  if (wants_comp && !fx.comp) made.comp = (fx.comp = dsp::plugins::instantiate("compressor")) != nullptr;
  if (!wants_comp) fx.comp.reset();
  return made;
}

void prepare_fx(const ClipFx& fx, NewFx made) {
  const std::size_t channels = std::max<std::size_t>(fx.channels, 1);
  if (made.eq) fx.eq->prepare(fx.sample_rate, kFxMaxBlock, channels);
  if (made.comp) fx.comp->prepare(fx.sample_rate, kFxMaxBlock, channels);
}

void set_if_changed(dsp::Plugin& p, std::string_view param, float value) {
  const auto cur = p.param(param);
  if (!cur || std::isnan(*cur) || std::isnan(value) || *cur != value) p.set_param(param, value);
}

}  // namespace

namespace {

// The clip over the block into dst, each sample added to what is there or, with Replace, written as what
// adding it into silence gives (0 + x, which turns -0 into +0 as the addition would), the rest of the block
// silenced.
template <bool Replace>
void clip_into(const model::source::SourcePool& pool, const model::clip::Clip& clip, std::int64_t block_start,
               std::size_t frames, std::span<std::vector<float>> dst) {
  auto put = [](float& o, float x) {
    if constexpr (Replace) {
      o = 0.0f + x;
    } else {
      o += x;
    }
  };
  // Silence over [a, b) of every channel, when the block is written over.
  auto silence = [&](std::size_t k, std::size_t a, std::size_t b) {
    if constexpr (Replace) {
      b = std::min({b, frames, dst[k].size()});
      if (a < b)
        std::fill(dst[k].begin() + static_cast<std::ptrdiff_t>(a),
                  dst[k].begin() + static_cast<std::ptrdiff_t>(b), 0.0f);
    }
  };
  auto silence_all = [&] {
    for (std::size_t k = 0; k < dst.size(); ++k) silence(k, 0, frames);
  };
  const auto* audio = clip.content.audio();
  if (audio == nullptr) return silence_all();
  const std::int64_t block_end = base::sat_add(block_start, static_cast<std::int64_t>(frames));
  const std::int64_t from = std::max(clip.start, block_start);
  const std::int64_t to = std::min(block_end, base::sat_add(clip.start, clip.length));
  if (from >= to) return silence_all();
  const auto src = pool.get(audio->source);
  if (!src || src->channel_count() == 0 || dst.empty()) return silence_all();
  const bool unity = !model::clip::is_stretched(clip.stretch);
  // A clip at its own speed reads its source up to the offset of its end.
  const std::int64_t through = base::sat_add(audio->offset, clip.length);
  SourceFrames source(*src, unity && through > 0 ? static_cast<std::uint64_t>(through)
                                                 : std::numeric_limits<std::uint64_t>::max());
  const double v = unity ? 1.0 : clip.stretch;
  // A stretched clip reads its source from where its layout starts, `stretch_lead` samples before the
  // clip: every piece cut from one clip then reads the very positions the clip read there.
  const std::int64_t lead = unity ? 0 : clip.stretch_lead;
  const double layout_frame =
      static_cast<double>(base::sat_sub(audio->offset, model::clip::source_frames(lead, v)));
  const std::size_t q = static_cast<std::size_t>(from - block_start);
  const std::size_t r = std::min(frames, static_cast<std::size_t>(to - block_start));
  for (std::size_t k = 0; k < dst.size(); ++k) {
    silence(k, 0, q);
    silence(k, r, frames);
  }
  // The gain is read for every sample where it changes (a fade, an envelope's slope or step) and shared by
  // the channels; where it holds still it is one multiply. Either way each sample gets the gain of its own
  // offset, so where a block or a cut begins changes nothing.
  std::array<float, kGainChunk> gains{};
  for (std::size_t c0 = q; c0 < r;) {
    const std::int64_t off0 = block_start + static_cast<std::int64_t>(c0) - clip.start;
    const std::int64_t first = base::sat_add(off0, audio->offset);
    std::size_t len = std::min(kPlainRun, r - c0);
    const bool plain = unity && plain_over(clip, off0, off0 + static_cast<std::int64_t>(len) - 1);
    bool flat = plain || clip.gain_constant_over(off0, off0 + static_cast<std::int64_t>(len) - 1);
    if (!flat) {
      len = std::min(kGainChunk, r - c0);
      flat = clip.gain_constant_over(off0, off0 + static_cast<std::int64_t>(len) - 1);
    }
    const float g = flat && !plain ? clip.gain_at(off0) : 1.0f;
    if (!flat) clip.gains_from(off0, std::span<float>(gains.data(), len));
    for (std::size_t k = 0; k < dst.size(); ++k) {
      const std::size_t ch = k % source.channels();
      auto& out = dst[k];
      // Inside both the source and the destination: no per-sample checks.
      const bool inside =
          first >= 0 && static_cast<std::uint64_t>(first) + len <= source.size(ch) && c0 + len <= out.size();
      if (unity && inside) {
        const float* in = source.run(ch, static_cast<std::uint64_t>(first), len);
        if (in == nullptr) {
          silence(k, c0, c0 + len);
        } else if (plain) {
          float* o = out.data() + c0;
          for (std::size_t j = 0; j < len; ++j) put(o[j], in[j]);
        } else if (flat) {
          float* o = out.data() + c0;
          for (std::size_t j = 0; j < len; ++j) put(o[j], in[j] * g);
        } else {
          float* o = out.data() + c0;
          for (std::size_t j = 0; j < len; ++j) put(o[j], in[j] * gains[j]);
        }
        continue;
      }
      for (std::size_t j = 0; j < len; ++j) {
        const std::size_t pos = c0 + j;
        if (pos >= out.size()) break;
        const std::int64_t offset = off0 + static_cast<std::int64_t>(j);
        float x;
        if (unity) {
          x = source.at(ch, base::sat_add(offset, audio->offset));
        } else {
          const double h = static_cast<double>(base::sat_add(offset, lead)) / v + layout_frame;
          x = source.between(ch, h);
        }
        put(out[pos], x * (flat ? g : gains[j]));
      }
    }
    c0 += len;
  }
}

}  // namespace

void detail::forget_source_windows() noexcept {
  g_render.fetch_add(1, std::memory_order_relaxed);
}

void render_clip(const model::source::SourcePool& pool, const model::clip::Clip& clip,
                 std::int64_t block_start, std::size_t frames, std::span<std::vector<float>> dst,
                 ClipWrite how) {
  if (how == ClipWrite::Replace) {
    clip_into<true>(pool, clip, block_start, frames, dst);
  } else {
    clip_into<false>(pool, clip, block_start, frames, dst);
  }
}

Channels render_clips(const model::session::Session& session, model::TrackId id, std::int64_t start,
                      std::int64_t end) {
  Channels out;
  render_clips_into(session, id, start, end, out);
  return out;
}

namespace {

// How every render of a track's clips over [start, end) begins: the windows of earlier renders let go,
// and `out` made the track's channels of the range's frames (at most one render's samples) of silence.
// Gives the frames.
std::size_t begin_render(const model::track::Track& track, std::int64_t start, std::int64_t end,
                         Channels& out) {
  detail::forget_source_windows();
  const std::int64_t length = std::max<std::int64_t>(base::sat_sub(end, start), 0);
  const std::size_t channels = std::max<std::size_t>(track.format.channels(), 1);
  const std::size_t frames = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(length), kMaxResultSamples / channels));
  // Each channel zeroed where it lives: filling from a zeroed prototype wrote every page twice, and a
  // track's whole range is rendered at once (stripping silence over a long playlist), hundreds of
  // megabytes that are faulted in a huge page at a time where the system allows. Storage the caller
  // hands back is zeroed again rather than taken anew.
  out.resize(channels);
  for (auto& ch : out) {
    if (ch.capacity() >= frames) {
      ch.assign(frames, 0.0f);
    } else {
      ch = platform::zeroed_floats(frames);
    }
  }
  return frames;
}

}  // namespace

void render_clips_into(const model::session::Session& session, model::TrackId id, std::int64_t start,
                       std::int64_t end, Channels& out) {
  const auto* track = session.track(id);
  const auto* playlist = track != nullptr ? track->active() : nullptr;
  render_clips_into(
      session, id,
      playlist != nullptr ? std::span(playlist->clips.get()) : std::span<const model::clip::Clip>(), start,
      end, out);
}

void render_clips_into(const model::session::Session& session, model::TrackId id,
                       std::span<const model::clip::Clip> clips, std::int64_t start, std::int64_t end,
                       Channels& out) {
  const auto* track = session.track(id);
  if (track == nullptr) {
    out.clear();
    return;
  }
  const std::size_t channels = std::max<std::size_t>(track->format.channels(), 1);
  const std::size_t frames = begin_render(*track, start, end, out);
  const std::int64_t range_end = base::sat_add(start, static_cast<std::int64_t>(frames));
  // A clip with effects plays through them chunk by chunk, on chunks counted from the start of the range. The
  // chain hears silence before the clip and after it: a fresh chain fed silence stays as it was made, so the
  // chunks before the clip's first are left out, and after its last the chain runs on only until it is at
  // rest, when the rest of the range would add silence. Each worker keeps its chunk for every render it does:
  // renders of one clip after another (a clip gain render of a long playlist) neither allocate nor fault in a
  // chunk each.
  static thread_local Channels chunks;
  for (const auto& clip : clips) {
    if (clip.muted) continue;
    const auto params = clip_fx_params(session, clip.id);
    if (!params) {
      render_clip(session.pool, clip, start, frames, out);
      continue;
    }
    const std::int64_t from = std::max(clip.start, start);
    const std::int64_t to = std::min(base::sat_add(clip.start, clip.length), range_end);
    if (from >= to) continue;
    if (chunks.size() < channels) chunks.resize(channels, std::vector<float>(kFxChunk, 0.0f));
    const std::span<std::vector<float>> chunk(chunks.data(), channels);
    ClipFx fx;
    fx.channels = channels;
    fx.sample_rate = static_cast<float>(session.sample_rate);
    fx.configure(*params);
    const std::size_t first = static_cast<std::size_t>(from - start) / kFxChunk * kFxChunk;
    for (std::size_t at = first; at < frames; at += kFxChunk) {
      const std::size_t n = std::min(kFxChunk, frames - at);
      const std::int64_t chunk_start = start + static_cast<std::int64_t>(at);
      if (chunk_start < to) {
        render_clip(session.pool, clip, chunk_start, n, chunk, ClipWrite::Replace);
      } else {
        if (fx.at_rest()) break;
        for (auto& c : chunk) std::fill_n(c.begin(), n, 0.0f);
      }
      fx.apply(chunk, n);
      for (std::size_t c = 0; c < channels; ++c) {
        float* o = out[c].data() + at;
        const float* x = chunk[c].data();
        for (std::size_t j = 0; j < n; ++j) o[j] += x[j];
      }
    }
  }
}

ClipStretches::ClipStretches(const model::session::Session& session, model::TrackId track)
    : session_(session), track_(track) {
  const auto* t = session.track(track);
  const auto* playlist = t != nullptr ? t->active() : nullptr;
  if (playlist == nullptr) return;
  const auto& clips = playlist->clips.get();
  plain_ = std::ranges::none_of(clips, [&](const auto& c) { return has_clip_fx(session, c.id); });
  if (!plain_) return;
  order_.resize(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
  std::ranges::stable_sort(order_, {}, [&](std::uint32_t i) { return clips[i].start; });
  reach_.reserve(order_.size());
  for (const std::uint32_t i : order_)
    reach_.push_back(std::max(reach_.empty() ? std::numeric_limits<std::int64_t>::min() : reach_.back(),
                              base::sat_add(clips[i].start, clips[i].length)));
}

void ClipStretches::render(std::int64_t start, std::int64_t end, Channels& out) {
  if (!plain_) return render_clips_into(session_, track_, start, end, out);
  const auto* track = session_.track(track_);
  const std::size_t frames = begin_render(*track, start, end, out);
  const auto& clips = track->active()->clips.get();
  const std::int64_t range_end = base::sat_add(start, static_cast<std::int64_t>(frames));
  // Those before the first whose reach passes the start all end by it.
  auto at = static_cast<std::size_t>(
      std::ranges::partition_point(reach_, [&](std::int64_t e) { return e <= start; }) - reach_.begin());
  picked_.clear();
  for (; at < order_.size() && clips[order_[at]].start < range_end; ++at) {
    const auto& c = clips[order_[at]];
    if (!c.muted && base::sat_add(c.start, c.length) > start) picked_.push_back(order_[at]);
  }
  // Overlapping clips are added in the playlist's order, as a render of the whole range adds them.
  std::ranges::sort(picked_);
  for (const std::uint32_t i : picked_) render_clip(session_.pool, clips[i], start, frames, out);
}

struct ClipRangeRender::Chain {
  ClipFx fx;
  std::int64_t to = 0;    // where the clip stops playing within the range
  std::size_t first = 0;  // the first chunk the chain hears, in frames from the range's start
  bool resting = false;   // at rest after the clip: the rest of the range adds silence
};

ClipRangeRender::ClipRangeRender(const model::session::Session& session, model::TrackId id,
                                 std::span<const model::clip::Clip> clips, std::int64_t start,
                                 std::int64_t end)
    : session_(session), clips_(clips), start_(start) {
  const auto* track = session.track(id);
  if (track == nullptr) return;
  detail::forget_source_windows();
  channels_ = std::max<std::size_t>(track->format.channels(), 1);
  const std::int64_t length = std::max<std::int64_t>(base::sat_sub(end, start), 0);
  frames_ = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(length), kMaxResultSamples / channels_));
  const std::int64_t range_end = base::sat_add(start, static_cast<std::int64_t>(frames_));
  chains_.resize(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& clip = clips[i];
    if (clip.muted) continue;
    const auto params = clip_fx_params(session, clip.id);
    if (!params) continue;
    auto chain = std::make_unique<Chain>();
    const std::int64_t from = std::max(clip.start, start);
    chain->to = std::min(base::sat_add(clip.start, clip.length), range_end);
    // A clip outside the range is heard in no chunk.
    chain->first = from >= chain->to ? frames_ : static_cast<std::size_t>(from - start) / kFxChunk * kFxChunk;
    chain->fx.channels = channels_;
    chain->fx.sample_rate = static_cast<float>(session.sample_rate);
    chain->fx.configure(*params);
    chains_[i] = std::move(chain);
  }
}

ClipRangeRender::~ClipRangeRender() = default;

std::size_t ClipRangeRender::next(Channels& out) {
  const std::size_t n = std::min(kStretch, frames_ - done_);
  if (n == 0) return 0;
  out.resize(channels_);
  for (auto& ch : out) ch.assign(n, 0.0f);
  const std::int64_t stretch_start = start_ + static_cast<std::int64_t>(done_);
  for (std::size_t i = 0; i < clips_.size(); ++i) {
    const auto& clip = clips_[i];
    if (clip.muted) continue;
    Chain* chain = chains_[i].get();
    if (chain == nullptr) {
      render_clip(session_.pool, clip, stretch_start, n, out);
      continue;
    }
    if (chain->resting) continue;
    if (chunk_.size() < channels_) chunk_.resize(channels_, std::vector<float>(kFxChunk, 0.0f));
    const std::span<std::vector<float>> chunk(chunk_.data(), channels_);
    // Stretches are whole chunks from the range's start (but the last), so each stretch holds the very
    // chunks the whole render runs the chain over.
    for (std::size_t at = std::max(chain->first, done_); at < done_ + n; at += kFxChunk) {
      const std::size_t m = std::min(kFxChunk, frames_ - at);
      const std::int64_t chunk_start = start_ + static_cast<std::int64_t>(at);
      if (chunk_start < chain->to) {
        render_clip(session_.pool, clip, chunk_start, m, chunk, ClipWrite::Replace);
      } else {
        if (chain->fx.at_rest()) {
          chain->resting = true;
          break;
        }
        for (auto& c : chunk) std::fill_n(c.begin(), m, 0.0f);
      }
      chain->fx.apply(chunk, m);
      for (std::size_t c = 0; c < channels_; ++c) {
        float* o = out[c].data() + (at - done_);
        const float* x = chunk[c].data();
        for (std::size_t j = 0; j < m; ++j) o[j] += x[j];
      }
    }
  }
  done_ += n;
  return n;
}

std::optional<ClipFxParams> clip_fx_params(const model::session::Session& session, model::ClipId clip) {
  const auto& values = session.edit.values;
  if (values.empty()) return std::nullopt;
  const Prefix prefix(clip);
  ClipFxParams out;
  for_each_setting(values, prefix.view(),
                   [&](std::string_view name, float value) { out.emplace_back(std::string(name), value); });
  if (out.empty() || bypassed(session, clip)) return std::nullopt;
  return out;
}

bool has_clip_fx(const model::session::Session& session, model::ClipId clip) {
  const auto& values = session.edit.values;
  if (values.empty()) return false;
  const Prefix prefix(clip);
  bool any = false;
  for_each_setting(values, prefix.view(), [&](std::string_view, float) { any = true; });
  if (!any) return false;
  // The bypass flag is looked up only for clips that have settings.
  std::array<char, 48> buf{};
  const auto r = fmt::format_to_n(buf.data(), buf.size(), "clip_fx.bypass.{}", clip.value);
  return !session.edit.flags.contains(std::string(buf.data(), std::min(r.size, buf.size())));
}

void ClipFx::configure(std::span<const std::pair<std::string, float>> params) {
  gain_db = 0.0f;
  bool wants_eq = false, wants_comp = false;
  for (const auto& [name, value] : params) {
    wants_eq = wants_eq || std::string_view(name).starts_with("eq.");
    wants_comp = wants_comp || std::string_view(name).starts_with("comp.");
  }
  const NewFx made = make_fx(*this, wants_eq, wants_comp);
  for (const auto& [name, value] : params) {
    const std::string_view n(name);
    if (n.starts_with("eq.") && eq) {
      set_if_changed(*eq, n.substr(3), value);
    } else if (n.starts_with("comp.") && comp) {
      set_if_changed(*comp, n.substr(5), value);
    } else if (n == "gain") {
      gain_db = value;
    }
  }
  prepare_fx(*this, made);
}

void ClipFx::configure(const model::session::Session& session, model::ClipId clip) {
  const Prefix prefix(clip);
  gain_db = 0.0f;
  bool wants_eq = false, wants_comp = false;
  for_each_setting(session.edit.values, prefix.view(), [&](std::string_view name, float) {
    wants_eq = wants_eq || name.starts_with("eq.");
    wants_comp = wants_comp || name.starts_with("comp.");
  });
  const NewFx made = make_fx(*this, wants_eq, wants_comp);
  for_each_setting(session.edit.values, prefix.view(), [&](std::string_view name, float value) {
    if (name.starts_with("eq.") && eq) {
      set_if_changed(*eq, name.substr(3), value);
    } else if (name.starts_with("comp.") && comp) {
      set_if_changed(*comp, name.substr(5), value);
    } else if (name == "gain") {
      gain_db = value;
    }
  });
  prepare_fx(*this, made);
}

bool ClipFx::at_rest() const {
  const auto rests = []<class Fx>(const std::unique_ptr<dsp::Plugin>& p, const Fx*) {
    if (!p) return true;
    const auto* built_in = dynamic_cast<const Fx*>(p.get());
    return built_in != nullptr && built_in->at_rest();
  };
  return rests(eq, static_cast<const dsp::plugins::Eq*>(nullptr)) &&
         rests(comp, static_cast<const dsp::plugins::Compressor*>(nullptr));
}

void ClipFx::apply(std::span<std::vector<float>> buffers, std::size_t frames) {
  std::array<std::span<float>, kMaxFxChannels> spans{};
  const std::size_t count = std::min(buffers.size(), kMaxFxChannels);
  for (std::size_t c = 0; c < count; ++c) spans[c] = std::span<float>(buffers[c]);
  const dsp::Buffers bufs(spans.data(), count);
  if (eq) eq->process(bufs, frames);
  if (comp) comp->process(bufs, frames);
  if (std::fabs(gain_db) > 1e-6f) {
    const float factor = gain_db <= -144.0f ? 0.0f : std::pow(10.0f, std::min(gain_db, 200.0f) / 20.0f);
    for (auto& b : buffers)
      for (std::size_t j = 0; j < std::min(frames, b.size()); ++j) b[j] *= factor;
  }
}

}  // namespace halvorin::mix
