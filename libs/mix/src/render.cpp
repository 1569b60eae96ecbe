#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/pan.hpp>
#include <halvorin/mix/engine.hpp>
#include <halvorin/mix/reach.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/platform/huge_pages.hpp>

#include "render_apart.hpp"
#include "source_windows.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace halvorin::mix {

namespace {

using model::mixer::ChannelFormat;
using model::track::TrackKind;

std::size_t range_frames(std::int64_t start, std::int64_t end, std::size_t channels) {
  const std::int64_t length = end > start ? base::sat_sub(end, start) : 0;
  const std::uint64_t cap = kMaxResultSamples / std::max<std::size_t>(channels, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), cap));
}

std::size_t total_frames(std::size_t n, std::uint64_t latency) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(base::sat_add_u(n, latency), SIZE_MAX));
}

void drop_front(Channels& out, std::uint64_t latency) {
  if (latency == 0) return;
  for (auto& ch : out) {
    if (ch.size() <= latency) {
      ch.clear();
    } else {
      ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(latency));
    }
  }
}

// Only a plug-in delays the mix: without an active one nothing needs compensating.
bool may_delay(const model::session::Session& session) {
  if (!session.edit.delay_compensation) return false;
  return std::ranges::any_of(session.tracks, [](const auto& t) {
    return std::ranges::any_of(t->mixer.inserts,
                               [](const auto& ins) { return ins && ins->active && !ins->bypass; });
  });
}

// How late the plug-ins make the mix of `n` frames from `start` in `c` channels: what a render compensates
// for by running that much longer and leaving out its first frames. Found by rendering one block.
std::uint64_t mix_latency(const model::session::Session& session, std::int64_t start, std::size_t n,
                          std::size_t block_size, std::size_t c) {
  if (!may_delay(session)) return 0;
  MixEngine probe = MixEngine::make(static_cast<float>(session.sample_rate), block_size);
  Channels block(c, std::vector<float>(probe.max_block, 0.0f));
  probe.render(session, start, std::min(std::max<std::size_t>(n, 1), probe.max_block), block);
  return probe.latency;
}

// Hands the frames a pass has finished to each follower on a thread of its own, a run of many blocks at a
// time so that each call has enough to do. Leaving scope before the last frame (an exception in the
// render) stops the followers; otherwise they are joined after the last frame. A follower that fails (no
// memory for its work) stops, and its failure is the render's: thrown on the render's thread at the next
// run it finishes, never ending the process from a thread of its own. Where the system starts no thread
// for them (a cap on processes or memory), or the render may run on one processor only, the render's
// thread runs the followers itself.
//
// The frames are either the whole result (`out`, from frame `skip` on) or a window of it that the render
// writes over as it goes (`FollowWindow`): laps of frames taking turns in two halves, the render waiting
// before it writes over a half until every follower is done with the frames it held.
class FollowWindow;

// Whether the calling thread may run on one processor only (as `taskset` with one processor has it).
bool one_processor() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

class Followers {
 public:
  Followers(std::span<const FollowFrames> follow, const Channels& out, std::size_t skip, std::size_t frames)
      : frames_(frames) {
    if (frames == 0) return;
    for (std::size_t ch = 0; ch < out.size(); ++ch) base_[0][ch] = out[ch].data() + skip;
    channels_ = out.size();
    start(follow);
  }
  Followers(std::span<const FollowFrames> follow, const FollowWindow& window, std::size_t frames);
  Followers(const Followers&) = delete;
  Followers& operator=(const Followers&) = delete;
  ~Followers() {
    if (!threads_.empty() && told_ < frames_) tell(kStop);
  }

  // `final` frames of the result are written.
  void finished(std::size_t final) {
    if (!here_.empty()) return run_here(final);
    if (threads_.empty() || (final < told_ + kRun && final < frames_)) return;
    if (failed_.load(std::memory_order_acquire)) fail();
    told_ = final;
    tell(final);
    if (final >= frames_) {
      threads_.clear();  // joined
      if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
    }
  }

  // Returns once every follower is done with the frames before `frame` (of those written, `written`): the
  // frames written so far are handed over first, however few. A follower that failed is done with all.
  void wait_done(std::size_t frame, std::size_t written) {
    if (!here_.empty()) return run_here(written, true);
    if (threads_.empty()) return;
    if (told_ < written) {
      told_ = written;
      tell(written);
    }
    for (const auto& progress : progress_) {
      for (std::size_t d = progress.load(std::memory_order_acquire); d < frame;
           d = progress.load(std::memory_order_acquire))
        progress.wait(d, std::memory_order_acquire);
    }
    if (failed_.load(std::memory_order_acquire)) fail();
  }

 private:
  static constexpr std::size_t kRun = std::size_t{1} << 16;
  static constexpr std::size_t kStop = std::numeric_limits<std::size_t>::max();

  void start(std::span<const FollowFrames> follow) {
    // On one processor a thread of their own would only take turns with the render's, each handing the
    // processor over to the other a run at a time: the render's thread runs them itself.
    if (one_processor()) {
      here_ = follow;
      return;
    }
    std::size_t count = 0;
    for (const auto& f : follow) count += f ? 1 : 0;
    progress_ = std::vector<std::atomic<std::size_t>>(count);
    threads_.reserve(count);
    try {
      std::size_t k = 0;
      for (const auto& f : follow)
        if (f) threads_.emplace_back([this, &f, k = k++] { run(f, progress_[k]); });
    } catch (const std::exception&) {  // no thread for one of them: none of them gets one
      tell(kStop);
      threads_.clear();
      ready_.store(0, std::memory_order_relaxed);
      here_ = follow;
    }
  }

  void tell(std::size_t v) {
    ready_.store(v, std::memory_order_release);
    ready_.notify_all();
  }

  // Frame `frame` of every channel, and the end of the run of frames that lie after it in memory.
  std::size_t address(std::size_t frame, std::size_t end, std::array<const float*, kMaxChannels>& at) const {
    const std::size_t lap = frame / lap_;
    const std::size_t in_lap = frame - lap * lap_;
    for (std::size_t ch = 0; ch < channels_; ++ch) at[ch] = base_[lap & 1][ch] + in_lap;
    return std::min(end, frame + (lap_ - in_lap));
  }

  void run(const FollowFrames& follow, std::atomic<std::size_t>& progress) {
    std::array<const float*, kMaxChannels> at{};
    auto done_with = [&](std::size_t frame) {
      progress.store(frame, std::memory_order_release);
      progress.notify_all();
    };
    for (std::size_t done = 0; done < frames_;) {
      std::size_t r = ready_.load(std::memory_order_acquire);
      while (r == done) {
        ready_.wait(r, std::memory_order_acquire);
        r = ready_.load(std::memory_order_acquire);
      }
      if (r == kStop) return done_with(kStop);
      try {
        while (done < r) {
          const std::size_t end = address(done, r, at);
          follow(std::span<const float* const>(at.data(), channels_), done, end - done);
          done = end;
          done_with(done);
        }
      } catch (...) {
        const std::lock_guard hold(failure_lock_);
        if (!failure_) failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
        return done_with(kStop);
      }
    }
  }

  void run_here(std::size_t final, bool now = false) {
    if (told_ >= frames_ || (!now && final < told_ + kRun && final < frames_)) return;
    std::array<const float*, kMaxChannels> at{};
    while (told_ < final) {
      const std::size_t end = address(told_, final, at);
      for (const auto& f : here_)
        if (f) f(std::span<const float* const>(at.data(), channels_), told_, end - told_);
      told_ = end;
    }
  }

  // Stops and joins every follower and throws the first failure.
  [[noreturn]] void fail() {
    tell(kStop);
    threads_.clear();
    std::rethrow_exception(failure_);
  }

  // Frame f of a channel lies at base_[(f / lap_) % 2][channel] + f % lap_: one lap of the whole result,
  // or laps of a window taking turns in its two halves.
  std::array<std::array<const float*, kMaxChannels>, 2> base_{};
  std::size_t lap_ = std::numeric_limits<std::size_t>::max();
  std::size_t channels_ = 0;
  std::size_t frames_ = 0;
  std::size_t told_ = 0;  // by the render's thread
  std::vector<std::atomic<std::size_t>> progress_;  // each follower's frames done with, kStop once it stopped
  std::span<const FollowFrames> here_;  // run by the render's thread, when no thread could start
  std::atomic<std::size_t> ready_{0};
  std::mutex failure_lock_;
  std::exception_ptr failure_;  // the first follower's that threw
  std::atomic<bool> failed_{false};
  std::vector<std::jthread> threads_;  // last: they stop before the members they read go
};

// The window of the result that followers read when nobody keeps the result: two halves of a lap of frames
// each, for every channel, each half after room for the last frames of the other (a follower may read a
// few frames before the run it is given, as it could in the whole result). Small beside a whole mix, and
// written over lap after lap, so the render faults in a megabyte of fresh memory a channel rather than the
// whole mix (which cost more than a third of a plain bounce's time); in small pages, for so few of them
// cost less than asking for huge pages.
class FollowWindow {
 public:
  static constexpr std::size_t kLap = std::size_t{1} << 16;
  static constexpr std::size_t kBefore = 64;

  // Each frame of a half is written before a follower is told of it, and the room before a half before
  // its lap begins: only the room before the first lap, which nothing writes, starts as silence. The rest
  // is not cleared first (a megabyte for a stereo render, cleared for nothing).
  explicit FollowWindow(std::size_t channels) : memory_(channels) {
    for (auto& ch : memory_) {
      ch.reset(new float[2 * (kBefore + kLap)]);
      platform::populate_pages(ch.get(), 2 * (kBefore + kLap) * sizeof(float));
      std::fill_n(ch.get(), kBefore, 0.0f);
    }
  }

  std::size_t channels() const noexcept { return memory_.size(); }
  const float* half(std::size_t h, std::size_t ch) const noexcept {
    return memory_[ch].get() + h * (kBefore + kLap) + kBefore;
  }

  // Frames [k, k + f) of the result from `block` (frame k at its start). A lap begun fills the half that
  // held the lap before the last, once every follower is done with that one, and first takes the last
  // frames of the lap just finished into the room before it.
  void write(const Channels& block, std::size_t k, std::size_t f, Followers& followers) {
    std::array<const float*, kMaxChannels> from{};
    for (std::size_t ch = 0; ch < memory_.size(); ++ch) from[ch] = block[ch].data();
    write(std::span<const float* const>(from.data(), memory_.size()), k, f, followers);
  }
  // The same from a frame of each channel on.
  void write(std::span<const float* const> block, std::size_t k, std::size_t f, Followers& followers) {
    for (std::size_t j = 0; j < f;) {
      const std::size_t frame = k + j;
      const std::size_t lap = frame / kLap;
      const std::size_t in_lap = frame - lap * kLap;
      const std::size_t n = std::min(f - j, kLap - in_lap);
      const std::size_t h = lap & 1;
      if (in_lap == 0 && lap > 0) {
        if (lap > 1) followers.wait_done((lap - 1) * kLap, frame);
        for (std::size_t ch = 0; ch < memory_.size(); ++ch)
          std::copy_n(half(1 - h, ch) + kLap - kBefore, kBefore, at(h, ch) - kBefore);
      }
      for (std::size_t ch = 0; ch < memory_.size(); ++ch) std::copy_n(block[ch] + j, n, at(h, ch) + in_lap);
      j += n;
    }
  }

 private:
  float* at(std::size_t h, std::size_t ch) noexcept {
    return memory_[ch].get() + h * (kBefore + kLap) + kBefore;
  }

  std::vector<std::unique_ptr<float[]>> memory_;
};

Followers::Followers(std::span<const FollowFrames> follow, const FollowWindow& window, std::size_t frames)
    : lap_(FollowWindow::kLap), frames_(frames) {
  if (frames == 0) return;
  channels_ = window.channels();
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t ch = 0; ch < channels_; ++ch) base_[h][ch] = window.half(h, ch);
  start(follow);
}

// Faults the result's memory in ahead of the pass, on a thread of its own. Fresh memory can cost the system
// milliseconds a huge page, which the render's thread would otherwise pay as it appends, while the
// workers wait for it to hand them the next batch. A write a page does it: a locked exchange of zero for
// zero, which changes nothing even where the render's thread has written already, and only on pages some
// way ahead of it, so that the two do not meet. The first huge page of each channel, which holds the
// allocator's own bytes, stays in small pages; after it, one write faults in a whole huge page. (Asking
// the system to fill or collapse the range instead holds the process's memory map while it clears the
// pages, and every thread that maps memory or starts waits.) Goes in the pass's order, a page of each
// channel at a time, and stops early if the pass is left.
class Populating {
 public:
  Populating(Channels& out, std::size_t frames, const std::atomic<std::size_t>& appended) {
    const std::size_t bytes = frames * sizeof(float);
    if (bytes < 4 * kHuge) return;  // not worth a thread
    std::vector<float*> channels;
    for (auto& ch : out) channels.push_back(ch.data());
    try {
      thread_ = std::jthread([channels = std::move(channels), bytes, &appended](const std::stop_token& stop) {
        static const auto small = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Touches the page holding byte `offset` of every channel where it is ahead of the render; false
        // when no channel has such a byte or the pass is over.
        auto touch = [&](auto offset_of) {
          bool any = false;
          for (float* ch : channels) {
            if (stop.stop_requested()) return false;
            const std::size_t offset = offset_of(reinterpret_cast<std::uintptr_t>(ch));
            if (offset >= bytes) continue;
            any = true;
            if (appended.load(std::memory_order_relaxed) * sizeof(float) + kAhead > offset) continue;
            float zero = 0.0f;
            std::atomic_ref<float>(ch[offset / sizeof(float)])
                .compare_exchange_strong(zero, 0.0f, std::memory_order_relaxed);
          }
          return any;
        };
        for (std::size_t page = 1; page * small < kHuge; ++page) {
          auto in_first = [&](std::uintptr_t begin) {
            const std::uintptr_t at = (begin & ~(small - 1)) + page * small;
            return at < ((begin + kHuge - 1) & ~(kHuge - 1)) ? at - begin : bytes;
          };
          if (!touch(in_first) && stop.stop_requested()) return;
        }
        for (std::size_t page = 1;; ++page) {
          auto huge = [&](std::uintptr_t begin) { return ((begin & ~(kHuge - 1)) + page * kHuge) - begin; };
          if (!touch(huge)) return;
        }
      });
    } catch (const std::exception&) {  // no thread: the render's thread faults the memory in itself
    }
  }
  Populating(const Populating&) = delete;
  Populating& operator=(const Populating&) = delete;
  ~Populating() { thread_.request_stop(); }

 private:
  static constexpr std::size_t kHuge = platform::HugePageFloats::kHugeBytes;
  // Far enough ahead of the render's writes that it does not reach the page first: 64 blocks of 1024.
  static constexpr std::size_t kAhead = std::size_t{1} << 18;
  std::jthread thread_;
};

// Renders [start, start + total) block by block; `fill` copies each block into the result at an offset.
template <class Fill>
void run_pass(MixEngine& engine, const model::session::Session& session, std::int64_t start,
              std::size_t total, Channels& block, Fill&& fill) {
  const std::size_t b = engine.max_block;
  for (std::size_t k = 0; k < total; k += b) {
    const std::size_t f = std::min(b, total - k);
    engine.render(session, base::sat_add(start, static_cast<std::int64_t>(k)), f, block);
    fill(k, f);
  }
}

// The call run apart (see render_apart.hpp): `n` frames of `c` channels, appended as the child sends them
// and shown to the followers as they come. None when no child could run it.
std::optional<Channels> rendered_apart(const model::session::Session& session, const apart::Call& call,
                                       std::size_t c, std::size_t n, std::span<const FollowFrames> follow) {
  Channels out(c);
  for (auto& ch : out) ch = platform::reserved_floats(n, platform::FirstPage::Keep);
  Followers followers(follow, out, 0, n);
  const bool ran = apart::render(
      session, call, c, n, [&](std::span<const float* const> from_child, std::size_t from, std::size_t k) {
        for (std::size_t ch = 0; ch < c; ++ch)
          out[ch].insert(out[ch].end(), from_child[ch], from_child[ch] + k);
        followers.finished(from + k);
      });
  if (!ran) return std::nullopt;
  return out;
}

}  // namespace

Channels render_range(const model::session::Session& session, std::int64_t start, std::int64_t end,
                      std::size_t block_size, std::span<const FollowFrames> follow) {
  const std::size_t c = std::clamp<std::size_t>(session.main_format().channels(), 2, kMaxChannels);
  const std::size_t n = range_frames(start, end, c);
  // External plug-ins run apart: the whole render does, in one child, rather than each plug-in in a
  // helper of its own with a round trip per block.
  if (apart::wanted(session))
    if (auto out =
            rendered_apart(session, {apart::Call::Kind::Range, start, end, block_size, 0}, c, n, follow))
      return std::move(*out);
  detail::forget_source_windows();
  const float rate = static_cast<float>(session.sample_rate);

  const std::uint64_t latency = mix_latency(session, start, n, block_size, c);

  const std::size_t total = total_frames(n, latency);
  // Blocks are appended as they come: the result's memory is written once, never cleared first. A whole
  // render runs to hundreds of megabytes, so huge pages are asked for before it is.
  Channels out(c);
  for (auto& ch : out) ch = platform::reserved_floats(total, platform::FirstPage::Keep);
  MixEngine engine = MixEngine::make(rate, block_size);
  engine.ahead_end = base::sat_add(start, static_cast<std::int64_t>(total));
  engine.metering = false;  // nobody reads this pass's meters
  Channels block(c, std::vector<float>(engine.max_block, 0.0f));
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(latency, total));
  std::atomic<std::size_t> appended{0};
  std::optional<Populating> populating(std::in_place, out, total, appended);
  Followers followers(follow, out, skip, total - skip);
  run_pass(engine, session, start, total, block, [&](std::size_t k, std::size_t f) {
    for (std::size_t ch = 0; ch < c; ++ch)
      out[ch].insert(out[ch].end(), block[ch].begin(), block[ch].begin() + static_cast<std::ptrdiff_t>(f));
    appended.store(k + f, std::memory_order_relaxed);
    if (k + f > skip) followers.finished(k + f - skip);
  });
  populating.reset();  // joined: nothing touches the result while it moves
  drop_front(out, latency);
  return out;
}

std::size_t render_range_followed(const model::session::Session& session, std::int64_t start, std::int64_t end,
                                  std::size_t block_size, std::span<const FollowFrames> follow) {
  // The frames `render_range` gives, shown to the followers through a window of a few megabytes a channel
  // as they come, never the whole result: a long render holds no more with plug-ins than without.
  const std::size_t c = std::clamp<std::size_t>(session.main_format().channels(), 2, kMaxChannels);
  const std::size_t n = range_frames(start, end, c);
  if (n == 0) return 0;
  // External plug-ins run apart, as `render_range` runs them; the child's frames pass through the window.
  if (apart::wanted(session)) {
    FollowWindow window(c);
    Followers followers(follow, window, n);
    const bool ran = apart::render(session, {apart::Call::Kind::Range, start, end, block_size, 0}, c, n,
                                   [&](std::span<const float* const> from_child, std::size_t from, std::size_t k) {
                                     window.write(from_child, from, k, followers);
                                     followers.finished(from + k);
                                   });
    if (ran) return n;
  }
  detail::forget_source_windows();
  const float rate = static_cast<float>(session.sample_rate);
  // The pass runs as much longer as the plug-ins delay the mix, and its first frames (the delay) are not
  // the result's.
  const std::uint64_t latency = mix_latency(session, start, n, block_size, c);
  const std::size_t total = total_frames(n, latency);
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(latency, total));
  if (total == skip) return 0;
  MixEngine engine = MixEngine::make(rate, block_size);
  engine.ahead_end = base::sat_add(start, static_cast<std::int64_t>(total));
  engine.metering = false;  // nobody reads this pass's meters
  Channels block(c, std::vector<float>(engine.max_block, 0.0f));
  FollowWindow window(c);
  Followers followers(follow, window, total - skip);
  std::array<const float*, kMaxChannels> from{};
  run_pass(engine, session, start, total, block, [&](std::size_t k, std::size_t f) {
    if (k + f <= skip) return;
    const std::size_t first = k < skip ? skip - k : 0;
    for (std::size_t ch = 0; ch < c; ++ch) from[ch] = block[ch].data() + first;
    window.write(std::span<const float* const>(from.data(), c), k + first - skip, f - first, followers);
    followers.finished(k + f - skip);
  });
  return total - skip;
}

namespace {

// How late what reaches a bus is (its own lateness, through every stage before it): a render of it runs
// that much longer and leaves out its first frames. Found by rendering one block.
std::uint64_t bus_latency(const model::session::Session& session, model::BusId bus_id, std::int64_t start,
                          std::size_t n, std::size_t block_size) {
  if (!may_delay(session)) return 0;
  MixEngine probe = MixEngine::make(static_cast<float>(session.sample_rate), block_size);
  probe.render(session, start, std::min(std::max<std::size_t>(n, 1), probe.max_block), {});
  const auto it = probe.bus_bufs.find(bus_id);
  return it != probe.bus_bufs.end() ? it->second.latency : probe.source_latency;
}

// Renders what reaches the bus over [start, start + total), block by block; `fill(k, f, block)` takes each
// block's frames (non-finite samples made silent), frame k of the pass at its start.
template <class Fill>
void bus_pass(const model::session::Session& session, model::BusId bus_id, std::size_t c, std::int64_t start,
              std::size_t total, std::size_t block_size, Fill&& fill) {
  MixEngine engine = MixEngine::make(static_cast<float>(session.sample_rate), block_size);
  engine.ahead_end = base::sat_add(start, static_cast<std::int64_t>(total));
  engine.metering = false;  // nobody reads this pass's meters
  Channels block(c, std::vector<float>(engine.max_block, 0.0f));
  Channels none;
  const std::size_t b = engine.max_block;
  for (std::size_t k = 0; k < total; k += b) {
    const std::size_t f = std::min(b, total - k);
    engine.render(session, base::sat_add(start, static_cast<std::int64_t>(k)), f, none);
    for (auto& ch : block) std::fill_n(ch.begin(), f, 0.0f);
    if (auto it = engine.bus_bufs.find(bus_id); it != engine.bus_bufs.end()) {
      const Channels& src = it->second.buffers;
      for (std::size_t ch = 0; ch < std::min(c, src.size()); ++ch) {
        for (std::size_t j = 0; j < f; ++j) {
          const float v = j < src[ch].size() ? src[ch][j] : 0.0f;
          block[ch][j] = std::isfinite(v) ? v : 0.0f;
        }
      }
    }
    fill(k, f, block);
  }
}

}  // namespace

Channels render_bus(const model::session::Session& whole, model::BusId bus_id, std::int64_t start,
                    std::int64_t end, std::size_t block_size) {
  if (whole.bus(bus_id) == nullptr) return {};
  // Where the bus is a main mix in disguise, it renders as one (apart where its plug-ins want it), its plain
  // tracks straight from their sources.
  if (auto main = bus_as_main_mix(whole, bus_id)) return render_range(*main, start, end, block_size);
  const model::session::Session session = feeding_bus(whole, bus_id);
  const auto* bus = session.bus(bus_id);
  const std::size_t c = bus->format.channels();
  const std::size_t n = range_frames(start, end, c);
  if (apart::wanted(session))
    if (auto out =
            rendered_apart(session, {apart::Call::Kind::Bus, start, end, block_size, bus_id.value}, c, n, {}))
      return std::move(*out);
  detail::forget_source_windows();
  const std::uint64_t latency = bus_latency(session, bus_id, start, n, block_size);
  const std::size_t total = total_frames(n, latency);
  Channels out(c, std::vector<float>(total, 0.0f));
  bus_pass(session, bus_id, c, start, total, block_size,
           [&](std::size_t k, std::size_t f, const Channels& block) {
             for (std::size_t ch = 0; ch < c; ++ch)
               std::copy_n(block[ch].begin(), f, out[ch].begin() + static_cast<std::ptrdiff_t>(k));
           });
  drop_front(out, latency);
  return out;
}

std::size_t render_bus_followed(const model::session::Session& whole, model::BusId bus_id,
                                std::int64_t start, std::int64_t end, std::size_t block_size,
                                std::span<const FollowFrames> follow) {
  // The frames `render_bus` gives, shown to the followers through a window as they come, as
  // `render_range_followed` shows the main mix's.
  if (whole.bus(bus_id) == nullptr) return 0;
  if (auto main = bus_as_main_mix(whole, bus_id))
    return render_range_followed(*main, start, end, block_size, follow);
  const model::session::Session session = feeding_bus(whole, bus_id);
  const auto* bus = session.bus(bus_id);
  const std::size_t c = bus->format.channels();
  const std::size_t n = range_frames(start, end, c);
  if (n == 0 || c == 0 || c > kMaxChannels) return 0;
  if (apart::wanted(session)) {
    FollowWindow window(c);
    Followers followers(follow, window, n);
    const bool ran =
        apart::render(session, {apart::Call::Kind::Bus, start, end, block_size, bus_id.value}, c, n,
                      [&](std::span<const float* const> from_child, std::size_t from, std::size_t k) {
                        window.write(from_child, from, k, followers);
                        followers.finished(from + k);
                      });
    if (ran) return n;
  }
  detail::forget_source_windows();
  const std::uint64_t latency = bus_latency(session, bus_id, start, n, block_size);
  const std::size_t total = total_frames(n, latency);
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(latency, total));
  if (total == skip) return 0;
  FollowWindow window(c);
  Followers followers(follow, window, total - skip);
  std::array<const float*, kMaxChannels> from{};
  bus_pass(
      session, bus_id, c, start, total, block_size, [&](std::size_t k, std::size_t f, const Channels& block) {
        if (k + f <= skip) return;
        const std::size_t first = k < skip ? skip - k : 0;
        for (std::size_t ch = 0; ch < c; ++ch) from[ch] = block[ch].data() + first;
        window.write(std::span<const float* const>(from.data(), c), k + first - skip, f - first, followers);
        followers.finished(k + f - skip);
      });
  return total - skip;
}

namespace {

// The session a track alone is rendered from before its fader: every other track inactive, the track at
// unity on a main output of its format (stereo for a mono track), panned hard to its channels.
model::session::Session pre_fader_session(const model::session::Session& session, model::TrackId id) {
  model::session::Session copy = session;
  const auto* original = session.track(id);
  const bool mono = original != nullptr && original->format.kind() == ChannelFormat::Kind::Mono;
  const ChannelFormat out_format =
      original == nullptr || mono ? ChannelFormat(ChannelFormat::Kind::Stereo) : original->format;
  model::mixer::OutputPath path;
  path.name = "Out";
  path.first_channel = 0;
  path.format = out_format;
  copy.outputs = {path};

  bool seen = false;
  for (auto& tc : copy.tracks) {
    if (tc->id != id || seen) {
      if (!tc->inactive) tc.mut().inactive = true;
      continue;
    }
    seen = true;
    auto& t = tc.mut();
    auto& mx = t.mixer;
    mx.volume_db = 0.0f;
    mx.mute = false;
    mx.solo = false;
    mx.output = model::mixer::Route::main();
    mx.pan = t.format.kind() == ChannelFormat::Kind::Mono ? std::vector<float>{0.0f}
                                                          : std::vector<float>{-1.0f, 1.0f};
    for (auto& s : mx.sends) s.reset();
    mx.surround.reset();
    std::erase_if(t.automation, [](const auto& lane) {
      return lane.param.kind() != model::automation::AutoParam::Kind::Plugin;
    });
  }
  return copy;
}

bool is_mono(const model::session::Session& session, model::TrackId id) {
  const auto* track = session.track(id);
  return track != nullptr && track->format.kind() == ChannelFormat::Kind::Mono;
}

// The centred mono track reached the left output through the mixer's pan law; dividing by that very gain
// gives back the strip's own level, where a square root of two left it 0.01 dB hot.
float mono_centre() {
  return dsp::pan::gains(0.0f, dsp::pan::PanLaw::Minus3Db).first;
}

}  // namespace

Channels render_track_pre_fader(const model::session::Session& session, model::TrackId id, std::int64_t start,
                                std::int64_t end) {
  Channels out = render_range(pre_fader_session(session, id), start, end, 1024);
  if (is_mono(session, id) && !out.empty()) {
    const float centre = mono_centre();
    out.resize(1);
    for (auto& v : out[0]) v /= centre;
  }
  return out;
}

std::size_t render_track_pre_fader_followed(const model::session::Session& session, model::TrackId id,
                                            std::int64_t start, std::int64_t end,
                                            const FollowFrames& follow) {
  const model::session::Session copy = pre_fader_session(session, id);
  if (!is_mono(session, id)) return render_range_followed(copy, start, end, 1024, std::span(&follow, 1));
  const float centre = mono_centre();
  std::vector<float> left;
  const FollowFrames mono = [&](std::span<const float* const> channels, std::size_t from, std::size_t n) {
    if (channels.empty()) return;
    left.resize(n);
    for (std::size_t j = 0; j < n; ++j) left[j] = channels[0][j] / centre;
    const float* one = left.data();
    follow(std::span(&one, 1), from, n);
  };
  return render_range_followed(copy, start, end, 1024, std::span(&mono, 1));
}

}  // namespace halvorin::mix
