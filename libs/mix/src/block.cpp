#include "direct.hpp"
#include "gain.hpp"

#include <halvorin/base/numbers.hpp>
#include <halvorin/mix/click.hpp>
#include <halvorin/mix/engine.hpp>
#include <halvorin/platform/huge_pages.hpp>
#include <halvorin/platform/per_thread.hpp>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

namespace halvorin::mix {

namespace {

using model::mixer::ChannelFormat;
using model::track::Track;
using model::track::TrackKind;

thread_local bool t_audio_thread = false;

// Marks the calling thread as processing audio for the lifetime of the guard.
class AudioThreadScope {
 public:
  AudioThreadScope() noexcept : previous_(t_audio_thread) { t_audio_thread = true; }
  ~AudioThreadScope() { t_audio_thread = previous_; }
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

 private:
  bool previous_;
};

constexpr std::size_t kSerialBatch = 3;
// Samples all source strips together hold ahead of the mix: the stored blocks should still sit in the
// cache when the mix sums them.
constexpr std::size_t kAheadSamples = std::size_t{1} << 19;
constexpr std::size_t kAheadMostBlocks = 32;

bool is_source_kind(TrackKind k) noexcept {
  return k == TrackKind::Audio || k == TrackKind::Midi || k == TrackKind::Instrument || k == TrackKind::Video;
}

// to[0, n) = from[0, n), a non-finite sample as 0: compared as bits, so the loop runs in vectors.
void copy_finite(const float* __restrict from, float* __restrict to, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) {
    const float v = from[j];
    to[j] = (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) < 0x7F800000u ? v : 0.0f;
  }
}

bool is_bus_kind(TrackKind k) noexcept {
  return k == TrackKind::Aux || k == TrackKind::Folder;
}

bool has_pre_fader_send(const Track& track) {
  return std::any_of(track.mixer.sends.begin(), track.mixer.sends.end(),
                     [](const auto& s) { return s && s->pre_fader; });
}

ChannelFormat effective_format(const Track& track, std::size_t channels) {
  return track.format.channels() == channels ? track.format : ChannelFormat::for_channels(channels);
}

void grow_scratch(Strip& strip, std::size_t max_block) {
  if (strip.mono_scratch.size() < max_block) strip.mono_scratch.resize(max_block, 0.0f);
}

// Sum of the latencies of the active inserts, with their parameters written as the block's first sample
// plays them: where its audio is behind by `late` and the inserts before, those of that audio's place.
std::uint64_t insert_latency(const Track& track, Strip& strip, std::int64_t start, std::uint64_t late) {
  std::uint64_t sum = 0;
  const auto& inserts = track.mixer.inserts;
  for (std::size_t i = 0; i < std::min(inserts.size(), strip.slots.size()); ++i) {
    const auto& ins = inserts[i];
    auto& slot = strip.slots[i];
    if (!ins || !slot || !ins->active || ins->bypass) continue;
    const std::uint64_t behind = base::sat_add_u(late, sum);
    std::int64_t at = start;
    if (behind > 0 && strip.trail.end == start)
      at = strip.trail.read_at(base::sat_sub(start, late_samples(behind)), behind);
    apply_params(*slot, *ins, track, i, at);
    sum = base::sat_add_u(sum, slot->instance->latency());
  }
  return sum;
}

using BatchEntry = std::pair<std::size_t, StripMap::node_type>;

// Runs `one` on every entry of the batch on a thread marked as processing audio: in turn for at most
// `serial` entries, spread over the cores for more.
template <class One>
void for_each_strip(std::span<BatchEntry> batch, std::size_t serial, const One& one) {
  auto marked = [&](BatchEntry& entry) {
    const AudioThreadScope scope;
    one(entry);
  };
  if (batch.size() <= serial) {
    for (auto& entry : batch) marked(entry);
    return;
  }
  tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) { marked(batch[i]); });
}

// The matrix of a strip's output into a destination, with the track's pan at the block's start.
ChannelMatrix output_matrix(const Track& track, std::size_t src_channels, ChannelFormat dst_format,
                            std::size_t dst_channels, std::int64_t start) {
  PanSpec pan;
  pan.pans = {pan_at(track, 0, start), pan_at(track, 1, start)};
  if (track.mixer.surround) pan.surround = &*track.mixer.surround;
  return build_matrix(effective_format(track, src_channels), src_channels, dst_format, dst_channels, pan, 0);
}

// Frames of one block the master's sum takes in one task.
constexpr std::size_t kSumChunk = 256;
// Blocks of one task of a pass over time: about as many frames as a worker reads of a source at a time, so
// each task reads each source once.
constexpr std::size_t kTimewiseBlocks = 32;

// Tasks of a batch per worker: enough that the workers finish a batch together.
constexpr std::size_t kBatchTasks = 1;
// Batches summed ahead of the one the mix is in.
constexpr std::size_t kJobsAhead = 2;

// The strip a worker processes blocks in during a pass over time: strips that keep nothing from block to
// block need only buffers of their shape. (A PerThread: a worker's first task under a memory cap must not
// end the process.)
platform::PerThread<Strip>& scratch_strips() {
  static auto& strips = *new platform::PerThread<Strip>();
  return strips;
}

std::size_t delay_for(std::uint64_t total, std::uint64_t own) {
  return static_cast<std::size_t>(own > total ? 0 : std::min<std::uint64_t>(total - own, kMaxDelay));
}

// Calls `fed(bus)` for every bus the track's output or an occupied send names.
template <class Fed>
void for_each_bus_fed(const Track& track, const Fed& fed) {
  if (track.mixer.output.is_bus()) fed(track.mixer.output.bus_id());
  for (const auto& send : track.mixer.sends)
    if (send && send->target.is_bus()) fed(send->target.bus_id());
}

// The latencies of the bus stages, when the source strips reach every summing point `m` late: in
// processing order, each bus strip hears its bus as late as the latest of what feeds it and adds its
// inserts' latency, and each bus is summed as late as the latest strip that feeds it. Returns the latest
// bus strip's output (at least `m`). A feeder that comes after a reader of its bus (a loop) is not heard
// by it in the block anyway.
std::uint64_t stage_latencies(const model::session::Session& session, std::span<const std::size_t> order,
                              StripMap& strips, BusMap& busses, std::int64_t start, std::uint64_t m) {
  for (auto& [id, bus] : busses) bus.latency = m;
  std::uint64_t latest = m;
  for (std::size_t idx : order) {
    const Track& t = session.tracks[idx].get();
    if (!is_bus_kind(t.kind) || t.inactive) continue;
    const auto it = strips.find(t.id);
    if (it == strips.end()) continue;
    Strip& strip = it->second;
    const auto input = t.mixer.input.is_bus() ? busses.find(t.mixer.input.bus_id()) : busses.end();
    strip.input_latency = input != busses.end() ? input->second.latency : m;
    strip.latency = insert_latency(t, strip, start, strip.input_latency);
    const std::uint64_t out = base::sat_add_u(strip.input_latency, strip.latency);
    latest = std::max(latest, out);
    for_each_bus_fed(t, [&](model::BusId id) {
      if (const auto bus = busses.find(id); bus != busses.end())
        bus->second.latency = std::max(bus->second.latency, out);
    });
  }
  return latest;
}

// How late the summing point a route leads to is: the master's for the main output, the bus's for a bus
// that exists; `none` for any other.
std::uint64_t summed_at(const model::mixer::Route& route, const BusMap& busses, std::uint64_t mix_late,
                        std::uint64_t none) {
  if (route.is_main()) return mix_late;
  if (!route.is_bus()) return none;
  const auto bus = busses.find(route.bus_id());
  return bus != busses.end() ? bus->second.latency : none;
}

// The earliest summing point a bus strip's signal reaches: its output's (the master's for any output that
// is no bus, which keeps such a strip in time with the mix) and its sends' busses'. The strip is delayed
// that much whole, its routes to later points further.
std::uint64_t earliest_summing(const Track& track, const BusMap& busses, std::uint64_t mix_late) {
  std::uint64_t at = summed_at(track.mixer.output, busses, mix_late, mix_late);
  for (const auto& send : track.mixer.sends)
    if (send) at = std::min(at, summed_at(send->target, busses, mix_late, mix_late));
  return at;
}

// Sets the delays of a strip's routes to what their summing points wait for beyond the strip's signal,
// which is `carried` late: the main output the master's lateness, an output or send into a bus that bus's.
void align_routes(const Track& track, Strip& strip, const BusMap& busses, std::uint64_t mix_late) {
  const std::uint64_t own = strip.carried;
  strip.output_delay.set(delay_for(summed_at(track.mixer.output, busses, mix_late, own), own),
                         strip.buffers.size());
  const auto& sends = track.mixer.sends;
  if (strip.send_delays.size() != sends.size()) strip.send_delays.resize(sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) {
    std::size_t length = 0, channels = 0;
    if (sends[i] && sends[i]->target.is_bus())
      if (const auto bus = busses.find(sends[i]->target.bus_id()); bus != busses.end()) {
        length = delay_for(bus->second.latency, own);
        channels = bus->second.buffers.size();
      }
    strip.send_delays[i].line.set(length, length > 0 ? channels : 0);
  }
}

// The Master's fader over a block whose audio is `late` samples behind the block's positions: the gains the
// block gives its own samples (linear from g0 towards g1 over n) reach the samples through a delay as long.
void master_fader_late(Strip& strip, std::size_t n, float g0, float g1, std::uint64_t late,
                       Channels& master) {
  auto& gains = strip.fader_gains;
  if (gains.size() != 1) gains.resize(1);
  if (gains[0].size() < n) gains[0].resize(n);
  float* g = gains[0].data();
  const float span = static_cast<float>(n);
  if (g0 == g1 && std::isfinite(g0)) {
    std::fill_n(g, n, g0);
  } else {
    for (std::size_t j = 0; j < n; ++j) g[j] = g0 + (static_cast<float>(j) / span) * (g1 - g0);
  }
  auto& delay = strip.fader_delay;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(late, kMaxDelay));
  if (delay.len != length || delay.buffers.size() != 1) {
    delay.set(length, 1);
    std::fill(delay.buffers[0].begin(), delay.buffers[0].end(), g[0]);
  }
  delay.run(gains, n);
  for (std::size_t l = 0; l < std::min(master.size(), strip.buffers.size()); ++l) {
    const std::size_t len = std::min({n, master[l].size(), strip.buffers[l].size()});
    float* __restrict to = master[l].data();
    const float* __restrict from = strip.buffers[l].data();
    for (std::size_t j = 0; j < len; ++j) to[j] = g[j] * from[j];
  }
}

// Calls `piece(at, from, to)` over a block of n frames whose audio is `late` behind its places, so that it
// holds the audio of [heard, heard + n) on the timeline: one call for each stretch that lay in one block
// there, `at` being that block's start, from which the readings that hold over a block are taken.
template <class Piece>
void in_pieces(BlockTrail& trail, std::uint64_t late, std::int64_t heard, std::size_t n, const Piece& piece) {
  if (late == 0) {
    piece(heard, 0, n);
    return;
  }
  const std::int64_t until = base::sat_add(heard, static_cast<std::int64_t>(n));
  std::int64_t at = trail.read_at(heard, late);
  std::size_t from = 0;
  for (auto next = trail.next_after(heard, until); next; next = trail.next_after(*next, until)) {
    const auto cut = static_cast<std::size_t>(*next - heard);
    piece(at, from, cut);
    at = *next;
    from = cut;
  }
  piece(at, from, n);
}

// Clears what each delayed send of the strip is to hold this block.
void hold_sends(Strip& strip, std::size_t n) {
  for (auto& send : strip.send_delays) {
    if (send.line.len == 0) continue;
    send.held.resize(send.line.buffers.size());
    for (auto& ch : send.held) ch.assign(n, 0.0f);
  }
}

// Where send i sums its block: aside when its bus waits for later inputs, else straight into `bus`.
Channels& held_or(Strip& strip, std::size_t i, Channels& bus) {
  if (i < strip.send_delays.size() && strip.send_delays[i].line.len > 0) return strip.send_delays[i].held;
  return bus;
}

// Adds what the delayed sends held, through their delays, into their busses.
void release_sends(const Track& track, Strip& strip, BusMap& busses, std::size_t n) {
  const auto& sends = track.mixer.sends;
  for (std::size_t i = 0; i < std::min(sends.size(), strip.send_delays.size()); ++i) {
    auto& send = strip.send_delays[i];
    if (send.line.len == 0 || !sends[i] || !sends[i]->target.is_bus()) continue;
    const auto bus = busses.find(sends[i]->target.bus_id());
    if (bus == busses.end()) continue;
    send.line.run(send.held, n);
    for (std::size_t c = 0; c < std::min(send.held.size(), bus->second.buffers.size()); ++c) {
      float* __restrict to = bus->second.buffers[c].data();
      const float* __restrict from = send.held[c].data();
      for (std::size_t j = 0; j < std::min({n, send.held[c].size(), bus->second.buffers[c].size()}); ++j)
        to[j] += from[j];
    }
  }
}

}  // namespace

bool is_audio_thread() noexcept {
  return t_audio_thread;
}

void run_strips(const model::session::Session& session,
                std::span<std::pair<std::size_t, StripMap::node_type>> batch, const BusMap& busses,
                std::int64_t start, std::size_t n, bool any_solo) {
  for_each_strip(batch, kSerialBatch, [&](BatchEntry& entry) {
    process_strip(session, session.tracks[entry.first].get(), entry.second.mapped(), busses, start, n,
                  any_solo);
  });
}

bool MixEngine::can_sum_ahead(const model::session::Session& session) const {
  // Source strips without latency are never delayed before their output. The main output is delayed only
  // to compensate for a bus strip's latency, which only its inserts give.
  if (!can_meter_ahead()) return false;
  if (!session.edit.delay_compensation) return true;
  for (const auto& tc : session.tracks) {
    if (!is_bus_kind(tc->kind) || tc->inactive) continue;
    const auto it = strips.find(tc->id);
    if (it == strips.end()) continue;
    if (std::any_of(it->second.slots.begin(), it->second.slots.end(),
                    [](const auto& slot) { return slot && slot->instance; }))
      return false;
  }
  return true;
}

// Every channel of block i of the sums.
std::array<float*, kMaxChannels> sum_channels(const SumBatch& batch, std::size_t i) noexcept {
  std::array<float*, kMaxChannels> out{};
  for (std::size_t c = 0; c < std::min(batch.channels(), kMaxChannels); ++c) out[c] = batch.at(c, i);
  return out;
}

bool MixEngine::can_sum_timewise(const model::session::Session& session) const {
  // Nothing may be carried from one block of a strip to the next: no plug-in, instrument or clip effect,
  // no meter anybody reads; and nothing but the master may hear the strip.
  if (metering || !can_sum_ahead(session)) return false;
  const auto& values = session.edit.values;
  if (const auto it = values.lower_bound("clip_fx."); it != values.end() && it->first.starts_with("clip_fx."))
    return false;
  return std::all_of(source_batch.begin(), source_batch.end(), [&](const auto& entry) {
    const Track& track = session.tracks[entry.first].get();
    const Strip& strip = entry.second.mapped();
    return !strip.instrument && track.mixer.output.is_main() &&
           std::none_of(track.mixer.sends.begin(), track.mixer.sends.end(), [](const auto& s) { return s; });
  });
}

namespace {

// What a pass over time sums, taken from the engine when it starts: the pass runs on while the mix goes on.
struct SumPlan {
  std::vector<std::pair<std::size_t, std::size_t>> strips;  // track index and strip channels, in mix order
  ChannelFormat master_format;
  std::size_t master_channels = 0;
  std::size_t max_block = 0;
  bool any_solo = false;

  bool operator==(const SumPlan&) const = default;
};

// The blocks from `start` up to `end`: as many as kBatchTasks tasks of kTimewiseBlocks per worker hold, and
// fewer towards the end, down to a task per worker, so that the pass ends with a short batch: the
// workers run out of work together, and the mix's thread has little left to take on its own.
void plan_blocks(std::vector<std::pair<std::int64_t, std::size_t>>& blocks, std::int64_t start,
                 std::int64_t end, std::size_t max_block) {
  const auto workers = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  const auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(base::sat_sub(end, start), 0)) /
                    std::max<std::size_t>(max_block, 1);
  const std::size_t most = std::clamp<std::uint64_t>(left / (kJobsAhead + 1), workers * kTimewiseBlocks,
                                                     kBatchTasks * workers * kTimewiseBlocks);
  blocks.clear();
  for (std::int64_t at = start; blocks.size() < most && at < end;) {
    const auto f = static_cast<std::size_t>(
        std::min<std::int64_t>(base::sat_sub(end, at), static_cast<std::int64_t>(max_block)));
    blocks.emplace_back(at, f);
    at = base::sat_add(at, static_cast<std::int64_t>(f));
  }
}

// Task `task` of summing every strip of the plan over the batch's blocks into the master's sums: its
// kTimewiseBlocks consecutive blocks, every strip over them in the mix's order, so every sample is the one
// the mix would give, and no strip's samples leave the worker that made them.
void sum_task(const model::session::Session& session, const SumPlan& plan, SumBatch& batch,
              std::size_t task) {
  static const BusMap kNoBusses;
  const AudioThreadScope scope;
  const auto& blocks = batch.blocks;
  const std::size_t first = task * kTimewiseBlocks;
  const std::size_t last = std::min(blocks.size(), first + kTimewiseBlocks);
  // The first strip writes each block's sums whole rather than adding to silence cleared just before.
  if (plan.strips.empty()) std::fill(batch.at(0, first), batch.at(0, last), 0.0f);
  Strip& scratch = scratch_strips().local();
  grow_scratch(scratch, plan.max_block);
  const std::int64_t task_end =
      base::sat_add(blocks[last - 1].first, static_cast<std::int64_t>(blocks[last - 1].second));
  std::uint64_t direct = 0;
  bool fresh = true;
  for (const auto& [idx, channels] : plan.strips) {
    const Track& track = session.tracks[idx].get();
    scratch.buffers.resize(channels);
    for (auto& ch : scratch.buffers)
      if (ch.size() < plan.max_block) ch.assign(plan.max_block, 0.0f);
    // The matrix is made again only for a block whose pans differ from the last block's: it is made from
    // them and from what the whole pass holds still.
    ChannelMatrix m{};
    std::optional<std::array<float, 2>> made;
    detail::StripMemo memo = detail::strip_memo(session, track, plan.any_solo);
    for (std::size_t i = first; i < last; ++i) {
      const auto [at, frames] = blocks[i];
      const auto out = sum_channels(batch, i);
      const std::span<float* const> sums(out.data(), batch.channels());
      const std::array<float, 2> pans{pan_at(track, 0, at), pan_at(track, 1, at)};
      if (!made || std::bit_cast<std::uint64_t>(*made) != std::bit_cast<std::uint64_t>(pans)) {
        m = output_matrix(track, channels, plan.master_format, plan.master_channels, at);
        made = pans;
      }
      // A plain track goes from its sources straight into the sums; the others through their strip.
      const auto ahead = static_cast<std::size_t>(base::sat_sub(task_end, at));
      if (detail::sum_strip_direct(session, track, channels, at, frames, ahead, plan.any_solo, sums, m, memo,
                                   fresh)) {
        ++direct;
        continue;
      }
      if (fresh)
        for (float* ch : sums) std::fill_n(ch, frames, 0.0f);
      process_strip(session, track, scratch, kNoBusses, at, frames, plan.any_solo);
      apply_matrix(scratch.buffers, frames, sums, m, 1.0f);
    }
    fresh = false;
  }
  detail::count_direct_blocks(direct);
}

}  // namespace

// A batch of a pass over time: its blocks and sums, and its tasks, which the pipeline's runners and the
// mix's thread take one at a time.
struct SumJob {
  SumPlan plan;
  SumBatch batch;
  const model::session::Session* session = nullptr;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};  // the next task to take; tasks and beyond: all are taken
  std::atomic<std::size_t> done{0};  // tasks run, or taken to be dropped
  std::mutex failed_lock;
  std::exception_ptr failure;  // the first task's that threw

  // Runs task `task`, which the caller has taken, and counts it.
  void run(std::size_t task) noexcept {
    try {
      sum_task(*session, plan, batch, task);
    } catch (...) {
      const std::lock_guard hold(failed_lock);
      if (!failure) failure = std::current_exception();
    }
    count();
  }
  void count() noexcept {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks) done.notify_all();
  }
  // Takes the tasks nobody has taken yet, leaving them unrun, and waits until those taken have run.
  void finish() noexcept {
    for (; next.fetch_add(1, std::memory_order_relaxed) < tasks;) count();
    for (std::size_t d = done.load(std::memory_order_acquire); d != tasks;
         d = done.load(std::memory_order_acquire))
      done.wait(d, std::memory_order_acquire);
  }
};

// The batches after the one the mix is in, summed on the workers meanwhile. The runners take their tasks in
// the order the batches were asked for, so the oldest, the one the mix waits for next, is done first while
// the later ones wait their turn: the workers go from one batch straight into the next, rather than
// finishing all of them together and waiting for the mix to ask for more. Dropping the pipeline drops the
// batches' tasks not yet taken and waits for those that were.
struct SumPipeline {
  std::deque<std::shared_ptr<SumJob>> ahead;  // asked for, oldest first: the mix's thread's own
  std::vector<std::shared_ptr<SumJob>> idle;  // finished; their memory serves again
  std::mutex lock;
  std::deque<std::shared_ptr<SumJob>> open;  // with tasks not yet taken, oldest first (under `lock`)
  std::size_t runners = 0;                   // (under `lock`)
  tbb::task_group group;

  SumPipeline() = default;
  SumPipeline(const SumPipeline&) = delete;
  SumPipeline& operator=(const SumPipeline&) = delete;
  ~SumPipeline() {
    drop();
    try {
      group.wait();
    } catch (...) {  // runners throw nothing
    }
  }

  // Starts summing `job`'s batch (its plan and blocks set, its sums sized) after those asked for before.
  void ask(std::shared_ptr<SumJob> job, const model::session::Session& session) {
    std::size_t start = 0;
    {
      // A job finished before may still be listed, its tasks all taken: a runner reads it only here.
      const std::lock_guard hold(lock);
      std::erase(open, job);
      job->session = &session;
      job->tasks = (job->batch.blocks.size() + kTimewiseBlocks - 1) / kTimewiseBlocks;
      job->next.store(0, std::memory_order_relaxed);
      job->done.store(0, std::memory_order_relaxed);
      job->failure = nullptr;
      open.push_back(job);
      const auto most = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency() - 1, 1));
      start = most > runners ? most - runners : 0;
      runners += start;
    }
    ahead.push_back(std::move(job));
    for (std::size_t i = 0; i < start; ++i) {
      try {
        group.run([this] {
          while (run_next(true)) {
          }
        });
      } catch (...) {  // fewer runners: the mix's thread runs what nobody takes
        const std::lock_guard hold(lock);
        runners -= start - i;
        break;
      }
    }
  }

  // The oldest batch asked for, summed. Meanwhile this thread takes tasks as the runners do, in order,
  // that batch's first; once all are taken it waits for the last to finish.
  std::shared_ptr<SumJob> take() {
    std::shared_ptr<SumJob> job = std::move(ahead.front());
    ahead.pop_front();
    while (job->done.load(std::memory_order_acquire) != job->tasks) {
      if (!run_next(false)) {
        job->finish();  // every task is taken: only waits
        break;
      }
    }
    idle.push_back(job);
    if (job->failure) std::rethrow_exception(job->failure);
    return job;
  }

  // Drops every batch asked for: tasks not yet taken go unrun, those taken are waited for.
  void drop() noexcept {
    for (auto& job : ahead) {
      job->finish();
      idle.push_back(std::move(job));
    }
    ahead.clear();
  }

  std::shared_ptr<SumJob> spare() {
    if (idle.empty()) return std::make_shared<SumJob>();
    std::shared_ptr<SumJob> job = std::move(idle.back());
    idle.pop_back();
    return job;
  }

 private:
  // Takes and runs the first task not yet taken, of the oldest batch that has one; false when there is
  // none, which ends a runner.
  bool run_next(bool runner) noexcept {
    std::shared_ptr<SumJob> job;
    std::size_t task = 0;
    {
      const std::lock_guard hold(lock);
      while (!job) {
        if (open.empty()) {
          if (runner) --runners;
          return false;
        }
        task = open.front()->next.fetch_add(1, std::memory_order_relaxed);
        if (task < open.front()->tasks) {
          job = open.front();
        } else {
          open.pop_front();
        }
      }
    }
    job->run(task);
    return true;
  }
};

void MixEngine::drop_sums_ahead() noexcept {
  if (pipeline) pipeline->drop();
}

void MixEngine::sum_timewise(const model::session::Session& session, std::int64_t start, std::size_t n,
                             bool any_solo) {
  SumPlan plan{{}, master_format, master.size(), max_block, any_solo};
  for (const auto& [idx, node] : source_batch) plan.strips.emplace_back(idx, node.mapped().buffers.size());
  const std::int64_t end = n == max_block ? *ahead_end : base::sat_add(start, static_cast<std::int64_t>(n));
  if (!pipeline) pipeline = std::make_shared<SumPipeline>();
  SumPipeline& line = *pipeline;
  if (!line.ahead.empty()) {
    const SumJob& next = *line.ahead.front();
    const auto& blocks = next.batch.blocks;
    if (!(next.plan == plan && !blocks.empty() && blocks.front() == std::pair{start, n}))
      line.drop();  // summed for another pass
  }
  // This batch when none is under way, then the next ones, summed while the mix goes through this one; two,
  // so that the workers go from the end of one straight into the next.
  auto after = [](const SumBatch& batch) {
    const auto [last, frames] = batch.blocks.back();
    return std::pair{base::sat_add(last, static_cast<std::int64_t>(frames)), frames};
  };
  for (auto [next, frames] = line.ahead.empty() ? std::pair{start, max_block}
                                                : after(line.ahead.back()->batch);
       line.ahead.size() < kJobsAhead + 1 && frames == max_block && next < end;
       std::tie(next, frames) = after(line.ahead.back()->batch)) {
    std::shared_ptr<SumJob> job = line.spare();
    job->plan = plan;
    plan_blocks(job->batch.blocks, next, end, max_block);
    job->batch.size(job->batch.blocks.size(), plan.master_channels, plan.max_block);
    line.ask(std::move(job), session);
  }
  const std::shared_ptr<SumJob> job = line.take();
  std::swap(sums, job->batch);  // the job keeps the old sums' memory for a later batch
  timewise = true;
  sums_next = 0;
  sums_count = sums.blocks.size();
}

void MixEngine::sum_ahead(std::span<const std::pair<std::int64_t, std::size_t>> blocks) {
  sums.size(blocks.size(), master.size(), max_block);
  // Each sample sums the strips in the order the mix routes them, from silence, as the mix would: the sum
  // is the master the mix would have, whichever piece of the block it was computed in.
  const std::size_t chunks = (max_block + kSumChunk - 1) / kSumChunk;
  tbb::parallel_for(std::size_t{0}, blocks.size() * chunks, [&](std::size_t task) {
    const std::size_t i = task / chunks;
    const std::size_t from = (task % chunks) * kSumChunk;
    const std::size_t frames = blocks[i].second;
    if (from >= frames) return;
    const std::size_t to = std::min(frames, from + kSumChunk);
    const auto sum = sum_channels(sums, i);
    const std::span<float* const> out(sum.data(), sums.channels());
    for (float* ch : out) std::fill(ch + from, ch + to, 0.0f);
    for (const auto& [idx, node] : source_batch) {
      const AheadBlock& block = node.mapped().ahead[i];
      if (block.summed) apply_matrix(block.buffers, to, out, block.to_main, 1.0f, from);
    }
  });
  sums_count = blocks.size();
}

bool MixEngine::can_meter_ahead() const {
  // Only inserts report latency. Without any, no source strip is delayed for compensation between its
  // processing and its meter.
  return std::all_of(source_batch.begin(), source_batch.end(), [](const auto& entry) {
    const Strip& strip = entry.second.mapped();
    return std::none_of(strip.slots.begin(), strip.slots.end(),
                        [](const auto& slot) { return slot && slot->instance; });
  });
}

void MixEngine::process_ahead(const model::session::Session& session, std::int64_t start, std::size_t n,
                              bool any_solo) {
  if (can_sum_timewise(session)) return sum_timewise(session, start, n, any_solo);
  timewise = false;
  // The blocks the caller will ask for next, the first being this one.
  std::vector<std::pair<std::int64_t, std::size_t>> blocks{{start, n}};
  std::size_t held = 0;
  for (const auto& entry : source_batch) held += entry.second.mapped().buffers.size() * max_block;
  const std::size_t most =
      std::clamp<std::size_t>(kAheadSamples / std::max<std::size_t>(held, 1), 1, kAheadMostBlocks);
  for (std::int64_t at = base::sat_add(start, static_cast<std::int64_t>(n));
       blocks.size() < most && at < *ahead_end && n == max_block;) {
    const auto f = static_cast<std::size_t>(
        std::min<std::int64_t>(base::sat_sub(*ahead_end, at), static_cast<std::int64_t>(max_block)));
    blocks.emplace_back(at, f);
    at = base::sat_add(at, static_cast<std::int64_t>(f));
  }
  // Each plug-in hears every block's place on the timeline just before it processes that block, as it
  // would block by block.
  std::vector<dsp::Transport> transports;
  transports.reserve(blocks.size());
  for (const auto& [at, f] : blocks) transports.push_back(transport_at(session, at));
  const bool meter = metering && can_meter_ahead();
  // Without latency anywhere the master's sum of these blocks is known once every strip has them: it is
  // summed on the workers too, rather than strip after strip as the mix reaches each block.
  const bool sum = can_sum_ahead(session);
  sums_next = 0;
  sums_count = 0;
  auto one = [&](BatchEntry& entry) {
    const Track& track = session.tracks[entry.first].get();
    Strip& strip = entry.second.mapped();
    if (strip.ahead.size() < blocks.size()) strip.ahead.resize(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      AheadBlock& block = strip.ahead[i];
      // The strip processes into buffers shaped like its own, then trades them for the stored block's.
      if (block.buffers.size() != strip.buffers.size()) block.buffers = strip.buffers;
      for (std::size_t c = 0; c < block.buffers.size(); ++c)
        if (block.buffers[c].size() != strip.buffers[c].size()) block.buffers[c] = strip.buffers[c];
      hand_transport(strip, transports[i]);
      process_strip(session, track, strip, bus_bufs, blocks[i].first, blocks[i].second, any_solo);
      block.metered = meter;
      if (meter) block.meter.measure(strip.buffers, blocks[i].second, strip.gain_reduction_db);
      block.summed = sum && track.mixer.output.is_main();
      if (block.summed)
        block.to_main =
            output_matrix(track, strip.buffers.size(), master_format, master.size(), blocks[i].first);
      std::swap(strip.buffers, block.buffers);
      std::swap(strip.pre_fader, block.pre_fader);
      block.start = blocks[i].first;
      block.frames = blocks[i].second;
      block.latency = strip.latency;
      block.gain_reduction_db = strip.gain_reduction_db;
      block.muted = strip.muted;
      block.mute_held = strip.mute_held;
    }
    strip.ahead_next = 0;
    strip.ahead_count = blocks.size();
  };
  // Each strip processes many blocks here, so even two are worth spreading over the cores.
  for_each_strip(source_batch, 1, one);
  if (sum) sum_ahead(blocks);
}

// Aligned to cache lines. The sums are not advised into huge pages: they are faulted in once and serve the
// whole render, while a huge page asked for where memory is short (the page cache filling up as a render
// reads its files cold) can make the fault wait for the system to compact memory.
constexpr std::size_t kSumAlign = 64;

void SumBatch::Free::operator()(float* p) const noexcept {
  ::operator delete (p, std::align_val_t{kSumAlign});
}

void SumBatch::size(std::size_t count, std::size_t channels, std::size_t block) {
  channels_ = channels;
  // The channels of a block lie a cache line further apart than a whole number of lines: a block of 1024
  // frames would otherwise put every channel's sample at the same place in a page of 4 KiB as the others',
  // and a loop storing to one channel and loading from the next would wait on stores it takes for its own.
  stride_ = (block + 15) / 16 * 16 + 16;
  const std::size_t need = count * channels * stride_;
  if (room_ >= need) return;
  sums_.reset();
  sums_.reset(static_cast<float*>(::operator new (need * sizeof(float), std::align_val_t{kSumAlign})));
  platform::populate_pages(sums_.get(), need * sizeof(float));
  room_ = need;
}

void MixEngine::copy_sum(std::size_t i, std::size_t n) {
  for (std::size_t c = 0; c < std::min(master.size(), sums.channels()); ++c)
    std::copy_n(sums.at(c, i), std::min(n, master[c].size()), master[c].begin());
}

bool MixEngine::take_sums(std::int64_t start, std::size_t n) {
  if (!timewise || sums_next >= sums_count || sums.blocks[sums_next] != std::pair{start, n}) return false;
  copy_sum(sums_next++, n);
  return true;
}

bool MixEngine::take_ahead(std::int64_t start, std::size_t n) {
  if (source_batch.empty()) return false;
  if (timewise) {
    if (!take_sums(start, n)) return false;
    for (auto& [idx, node] : source_batch) node.mapped().summed = true;
    return true;
  }
  for (const auto& [idx, node] : source_batch) {
    const Strip& strip = node.mapped();
    if (strip.ahead_next >= strip.ahead_count) return false;
    const AheadBlock& block = strip.ahead[strip.ahead_next];
    if (block.start != start || block.frames != n) return false;
  }
  for (auto& [idx, node] : source_batch) {
    Strip& strip = node.mapped();
    AheadBlock& block = strip.ahead[strip.ahead_next++];
    std::swap(strip.buffers, block.buffers);
    std::swap(strip.pre_fader, block.pre_fader);
    strip.latency = block.latency;
    strip.gain_reduction_db = block.gain_reduction_db;
    strip.muted = block.muted;
    strip.mute_held = block.mute_held;
    strip.summed = block.summed;
    if (block.metered) strip.metered = std::move(block.meter);
  }
  // The master was cleared for this block: its sum of the source strips takes its place.
  if (sums_next < sums_count) copy_sum(sums_next++, n);
  return true;
}

void MixEngine::render(const model::session::Session& session, std::int64_t start, std::size_t frames,
                       std::span<std::vector<float>> outputs) {
  // 1, 2. Block length and discontinuity.
  const std::size_t n = std::min(frames, max_block);
  if (start != next_start) {
    for (auto& [id, strip] : strips) {
      if (strip.instrument) strip.instrument->instance->all_notes_off();
      strip.held_notes.clear();
    }
  }
  next_start = base::sat_add(start, static_cast<std::int64_t>(n));
  trail.note(start, n);

  // 3, 4. Sync and clear the sums. A pass over one session (`ahead_end` set) syncs at its first block: the
  // session cannot change under it, and comparing it block after block costs more than the mix of a few
  // tracks.
  if (!pass_synced) ensure_synced(session, start);
  pass_synced = ahead_end.has_value();
  auto clear = [n](Channels& bufs) {
    for (auto& b : bufs) std::fill_n(b.begin(), std::min(n, b.size()), 0.0f);
  };
  for (auto& [id, bus] : bus_bufs) clear(bus.buffers);
  // A pass over time that already summed every source strip for this block writes the whole master. Where
  // nothing but the outputs reads the master (only source tracks, which the sums hold, and no click or
  // meter), the outputs are written from the sums themselves rather than through a copy in the master.
  const float* const* from_sums = nullptr;
  std::array<const float*, kMaxChannels> sum_at{};
  if (timewise && sums_next < sums_count && sums.blocks[sums_next] == std::pair{start, n} && !metering &&
      !(click && session.edit.click) &&
      std::none_of(session.tracks.begin(), session.tracks.end(),
                   [](const auto& t) { return !t->inactive && !is_source_kind(t->kind); })) {
    for (std::size_t c = 0; c < std::min(master.size(), sums.channels()); ++c) sum_at[c] = sums.at(c, sums_next);
    from_sums = sum_at.data();
    ++sums_next;
  }
  const bool summed = from_sums != nullptr || take_sums(start, n);
  if (!summed) clear(master);

  // 5. Solo.
  const bool any_solo = std::any_of(session.tracks.begin(), session.tracks.end(),
                                    [](const auto& t) { return t->mixer.solo && !t->inactive; });

  // 6, 7. Source strips: none when a pass over time already summed them all into the master for this block.
  for (std::size_t idx : order) {
    if (summed) break;
    const Track& t = session.tracks[idx].get();
    if (!is_source_kind(t.kind) || t.inactive) continue;
    auto node = strips.extract(t.id);
    if (node.empty()) continue;
    grow_scratch(node.mapped(), max_block);
    source_batch.emplace_back(idx, std::move(node));
  }
  // Source strips processed ahead heard their transport then; every other strip hears it now.
  const dsp::Transport transport = transport_at(session, start);
  hand_transport(strips, transport);
  // Without source strips there is nothing to process, ahead or now.
  if (!source_batch.empty() && !take_ahead(start, n)) {
    if (ahead_end && *ahead_end > start) {
      process_ahead(session, start, n, any_solo);
      take_ahead(start, n);
    } else {
      for (auto& [idx, node] : source_batch) hand_transport(node.mapped(), transport);
      run_strips(session, source_batch, bus_bufs, start, n, any_solo);
    }
  }

  // 8, 9. Latencies. Every path into a summing point (a bus or the master) arrives as late as the latest
  // one, whatever the number of bus stages before it: the master's sum as late as the latest bus strip's
  // output, and never earlier than the sources' latency with the largest bus strip latency (an inactive
  // strip's as it last was).
  const bool compensate = session.edit.delay_compensation;
  std::uint64_t m = 0, f = 0, mix_late = 0;
  if (compensate) {
    for (const auto& [idx, node] : source_batch) m = std::max(m, node.mapped().latency);
    const std::uint64_t latest = stage_latencies(session, order, strips, bus_bufs, start, m);
    for (const auto& tc : session.tracks) {
      if (!is_bus_kind(tc->kind)) continue;
      if (auto it = strips.find(tc->id); it != strips.end()) f = std::max(f, it->second.latency);
    }
    mix_late = std::max(base::sat_add_u(f, m), latest);
  } else {
    for (auto& [id, bus] : bus_bufs) bus.latency = 0;
  }
  source_latency = m;
  // The Master tracks' inserts delay everything after the sum, one Master after another: nothing is left to
  // align them with, but the result starts that much late.
  std::uint64_t master_latency = 0;
  if (compensate) {
    for (const auto& tc : session.tracks) {
      const Track& t = tc.get();
      if (t.kind != TrackKind::Master || t.inactive) continue;
      if (auto it = strips.find(t.id); it != strips.end())
        master_latency = base::sat_add_u(
            master_latency, insert_latency(t, it->second, start, base::sat_add_u(mix_late, master_latency)));
    }
  }
  latency = base::sat_add_u(mix_late, master_latency);

  // 10, 11, 12. Compensation and routing of the source strips, then back into the map.
  for (auto& [idx, node] : source_batch) {
    const Track& t = session.tracks[idx].get();
    Strip& strip = node.mapped();
    const std::size_t channels = strip.buffers.size();
    const std::size_t d = delay_for(m, strip.latency);
    strip.carried = base::sat_add_u(strip.latency, d);
    strip.delay.set(d, channels);
    strip.delay.run(strip.buffers, n);
    if (has_pre_fader_send(t)) {
      strip.pre_fader_delay.set(d, channels);
      strip.pre_fader_delay.run(strip.pre_fader, n);
    }
    align_routes(t, strip, bus_bufs, mix_late);
  }
  for (auto& [idx, node] : source_batch)
    route_strip(session, session.tracks[idx].get(), node.mapped(), start, n);
  for (auto& [idx, node] : source_batch) strips.insert(std::move(node));
  source_batch.clear();

  // 13. Bus strips in processing order.
  for (std::size_t idx : order) {
    const Track& t = session.tracks[idx].get();
    if (!is_bus_kind(t.kind) || t.inactive) continue;
    auto node = strips.extract(t.id);
    if (node.empty()) continue;
    Strip& strip = node.mapped();
    grow_scratch(strip, max_block);
    // A bus strip hears its bus as late as the compensation made everything that feeds it, and is
    // delayed to the earliest summing point it reaches.
    const std::uint64_t input = compensate ? strip.input_latency : 0;
    {
      const AudioThreadScope scope;
      process_strip(session, t, strip, bus_bufs, start, n, any_solo, input);
    }
    const std::uint64_t out = base::sat_add_u(input, strip.latency);
    const std::size_t d = compensate ? delay_for(earliest_summing(t, bus_bufs, mix_late), out) : 0;
    strip.carried = base::sat_add_u(out, d);
    strip.delay.set(d, strip.buffers.size());
    strip.delay.run(strip.buffers, n);
    if (has_pre_fader_send(t)) {
      strip.pre_fader_delay.set(d, strip.buffers.size());
      strip.pre_fader_delay.run(strip.pre_fader, n);
    }
    align_routes(t, strip, bus_bufs, mix_late);
    route_strip(session, t, strip, start, n);
    strips.insert(std::move(node));
  }

  // 14. Master strips. The master's sum is as late as the compensation made every path into it, and each
  // Master's inserts make it later still: a Master's fader meets the audio of that much earlier.
  std::uint64_t master_late = mix_late;
  for (const auto& tc : session.tracks) {
    const Track& t = tc.get();
    if (t.kind != TrackKind::Master || t.inactive) continue;
    auto it = strips.find(t.id);
    if (it == strips.end()) continue;
    Strip& strip = it->second;
    strip.trail.note(start, n);
    bool as_summed = true;  // the strip holds the master's samples as they are
    for (std::size_t c = 0; c < std::min(master.size(), strip.buffers.size()); ++c) {
      if (master[c].size() >= n && strip.buffers[c].size() >= n) {
        std::copy_n(master[c].begin(), n, strip.buffers[c].begin());
      } else {
        as_summed = false;
      }
    }
    const auto& inserts = t.mixer.inserts;
    for (std::size_t i = 0; i < std::min(inserts.size(), strip.slots.size()); ++i) {
      const auto& ins = inserts[i];
      auto& slot = strip.slots[i];
      if (!ins || !slot || !ins->active || ins->bypass) continue;
      as_summed = false;
      run_insert(session, *slot, *ins, t, i, strip.buffers, strip.trail, start, n, master_late);
      master_late = base::sat_add_u(master_late, slot->instance->latency());
    }
    float v0 = t.mixer.volume_db, v1 = t.mixer.volume_db;
    const auto mode = t.mixer.automation_mode;
    const auto* lane = detail::lane_of(t, model::automation::AutoParam::Kind::Volume, 0);
    if (mode != model::automation::AutomationMode::Off && mode != model::automation::AutomationMode::Write &&
        lane != nullptr) {
      v0 = lane->value_at(start, t.mixer.volume_db);
      v1 = lane->value_at(base::sat_add(start, static_cast<std::int64_t>(n)), t.mixer.volume_db);
    }
    const float g0 = detail::db_gain(v0);
    const float g1 = detail::db_gain(v1);
    const float span = static_cast<float>(n);
    // A level that holds scales every sample by itself (the ramp's step, (j / n) * 0, adds nothing to it),
    // and unity leaves the samples as they are: the master already holds them when no insert changed them.
    const bool holds = g0 == g1 && std::isfinite(g0);
    const bool as_is = holds && g0 == 1.0f && as_summed;
    if (master_late > 0) {
      master_fader_late(strip, n, g0, g1, master_late, master);
      if (metering) meters[t.id].measure(master, n, 0.0f);
      continue;
    }
    if (strip.fader_delay.len != 0) strip.fader_delay.set(0, 1);
    for (std::size_t l = 0; l < std::min(master.size(), strip.buffers.size()) && !as_is; ++l) {
      const std::size_t len = std::min({n, master[l].size(), strip.buffers[l].size()});
      float* __restrict to = master[l].data();
      const float* __restrict from = strip.buffers[l].data();
      if (holds) {
        for (std::size_t j = 0; j < len; ++j) to[j] = g0 * from[j];
      } else {
        for (std::size_t j = 0; j < len; ++j)
          to[j] = (g0 + (static_cast<float>(j) / span) * (g1 - g0)) * from[j];
      }
    }
    if (metering) meters[t.id].measure(master, n, 0.0f);
  }

  // 15. Click.
  if (click && session.edit.click && !session.edit.flag("click.only_during_record"))
    click::render(session, start, n, master);

  // 16. Output, never a non-finite sample.
  for (std::size_t l = 0; l < outputs.size(); ++l) {
    auto& out = outputs[l];
    const std::size_t len = std::min(n, out.size());
    std::size_t have = 0;
    if (l < master.size()) {
      have = std::min(len, master[l].size());
      const float* from = from_sums != nullptr && from_sums[l] != nullptr ? from_sums[l] : master[l].data();
      copy_finite(from, out.data(), have);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.begin() + static_cast<std::ptrdiff_t>(len),
              0.0f);
  }

  // 17. Master meter.
  if (metering) master_meter.measure(master, n, 0.0f);
}

void MixEngine::route_strip(const model::session::Session&, const Track& track, Strip& strip,
                            std::int64_t start, std::size_t n) {
  using model::automation::AutomationMode;
  if (strip.metered) {
    meters[track.id] = std::move(*strip.metered);
    strip.metered.reset();
  } else if (metering) {
    meters[track.id].measure(strip.buffers, n, strip.gain_reduction_db);
  }
  // Its main output is already in the master when it was summed ahead.
  const bool summed = std::exchange(strip.summed, false);

  // Sends and the pan meet the signal as late as it is by now: each stretch of the block is routed with the
  // levels and pans the block that held its place on the timeline read.
  const std::int64_t heard = base::sat_sub(start, late_samples(strip.carried));
  hold_sends(strip, n);
  if (!(strip.carried == 0 && strip.muted) && !track.mixer.sends.empty()) {
    const auto& sends = track.mixer.sends;
    auto send_piece = [&](std::int64_t at, std::size_t from, std::size_t to) {
      if (strip.carried == 0 ? strip.muted : strip.mute_held || mute_lane_at(track, at)) return;
      for (std::size_t i = 0; i < sends.size(); ++i) {
        const auto& send = sends[i];
        if (!send || send->mute) continue;
        // The send's lanes, read where its level's is: a muting lane silences the send as its switch does,
        // a pan lane takes the place of its pan.
        float level = send->level_db;
        float send_pan = send->pan;
        if (track.mixer.automation_mode != AutomationMode::Off) {
          using Kind = model::automation::AutoParam::Kind;
          if (const auto* lane = detail::lane_of(track, Kind::SendMute, i);
              lane != nullptr && lane->value_at(at, 0.0f) >= 0.5f)
            continue;
          if (const auto* lane = detail::lane_of(track, Kind::SendLevel, i))
            level = lane->value_at(at, send->level_db);
          if (const auto* lane = detail::lane_of(track, Kind::SendPan, i))
            send_pan = lane->value_at(at, send->pan);
        }
        const float gain = detail::db_gain(level);
        if (!(gain > 0.0f) || !send->target.is_bus()) continue;
        const auto bus = bus_bufs.find(send->target.bus_id());
        if (bus == bus_bufs.end()) continue;
        const Channels& src = send->pre_fader ? strip.pre_fader : strip.buffers;
        const std::size_t s = src.size();
        PanSpec pan;
        pan.pans = s == 1 ? std::array<float, 2>{send_pan, 0.0f} : std::array<float, 2>{-1.0f, 1.0f};
        if (send->surround) {
          pan.surround = &*send->surround;
        } else if (track.mixer.surround && send->follow_main_pan) {
          pan.surround = &*track.mixer.surround;
        }
        const ChannelMatrix m = build_matrix(effective_format(track, s), s, bus->second.format,
                                             bus->second.buffers.size(), pan, 0);
        apply_matrix(src, to, held_or(strip, i, bus->second.buffers), m, gain, from);
      }
    };
    in_pieces(trail, strip.carried, heard, n, send_piece);
  }
  release_sends(track, strip, bus_bufs, n);

  // Main output.
  Channels* dst = nullptr;
  ChannelFormat dst_format;
  const Channels* src = &strip.buffers;
  const auto& out = track.mixer.output;
  std::uint64_t late = strip.carried;
  if (out.is_main()) {
    if (summed) return;
    dst = &master;
    dst_format = master_format;
  } else if (out.is_bus()) {
    if (auto it = bus_bufs.find(out.bus_id()); it != bus_bufs.end()) {
      dst = &it->second.buffers;
      dst_format = it->second.format;
    }
  }
  if (dst == nullptr) return;
  // Where the destination sums later than the strip's signal, a delayed copy of it goes there.
  if (strip.output_delay.len > 0) {
    if (strip.output_scratch.size() != strip.buffers.size())
      strip.output_scratch.assign(strip.buffers.size(), {});
    for (std::size_t c = 0; c < strip.buffers.size(); ++c) {
      const auto& ch = strip.buffers[c];
      if (ch.size() >= n)
        strip.output_scratch[c].assign(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    strip.output_delay.run(strip.output_scratch, n);
    src = &strip.output_scratch;
    late = base::sat_add_u(late, strip.output_delay.len);
  }
  in_pieces(trail, late, base::sat_sub(start, late_samples(late)), n,
            [&](std::int64_t at, std::size_t from, std::size_t to) {
              apply_matrix(*src, to, *dst, output_matrix(track, src->size(), dst_format, dst->size(), at),
                           1.0f, from);
            });
}

}  // namespace halvorin::mix
