#pragma once
// The renderer's memory between blocks. One engine renders one pass over a range of one session: one strip
// per track with its buffers, prepared plug-in instances and delay lines, one summing buffer per bus, the
// master, the meters, the processing order and the latencies learned in the last block.
//
// Audio paths allocate nothing: every buffer is sized to `max_block` when the engine syncs with the
// session, and blocks only clear and process the samples they use.

#include <halvorin/dsp/plugin.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/matrix.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/model/insert.hpp>
#include <halvorin/model/route.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/model/source.hpp>
#include <halvorin/model/track.hpp>
#include <halvorin/time/tick_samples.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvorin::mix {

inline constexpr std::size_t kMinBlock = 16;
inline constexpr std::size_t kMaxBlock = 16384;
inline constexpr std::size_t kMaxDelay = 1048576;
// The instrument's slot index: never an insert position, never automatable.
inline constexpr std::size_t kInstrumentSlot = std::numeric_limits<std::size_t>::max();

// ---- Plug-in instances
// -------------------------------------------------------------------------------------

// Plug-ins the embedding program provides itself, asked for an id after the built-in library and the CLAP,
// VST3 and Audio Unit hosts have all answered none (tests use it for plug-ins of known behaviour).
using ExternalCreator = std::function<std::unique_ptr<dsp::Plugin>(std::string_view id)>;

// Installs (or, with an empty function, removes) the program's own plug-ins.
void set_external_creator(ExternalCreator creator);

// Whether the calling thread is one of the renderer's workers processing a strip.
bool is_audio_thread() noexcept;

struct PluginSlot {
  std::string id;
  std::vector<float> last_values;  // per stored parameter of the insert, NaN until written
  std::unique_ptr<dsp::Plugin> instance;
  std::size_t channels = 0;
};

using Retired = std::vector<std::unique_ptr<dsp::Plugin>>;

// An instance, not yet prepared: built-in first, then the CLAP, VST3 and Audio Unit hosts.
std::unique_ptr<dsp::Plugin> create_instance(std::string_view id);

struct SlotCtx {
  Retired& retired;
  std::size_t max_block;
  float sample_rate;
  std::int64_t start = 0;  // where the block the slots are made for starts

  // A slot for the insert (the instrument uses kInstrumentSlot), or nothing when no instance can be made.
  // The stored state, then the settings in force at `start` (automated ones included) go to the instance
  // before it is prepared, so that it plays them from its first sample.
  std::optional<PluginSlot> make(const model::track::Track& track, std::size_t slot,
                                 const model::mixer::Insert& insert, std::size_t channels) const;
  static void retire(Retired& retired, std::optional<PluginSlot> slot);
};

// Writes the insert's parameters (automated ones at the block start) that changed since the last block.
void apply_params(PluginSlot& slot, const model::mixer::Insert& insert, const model::track::Track& track,
                  std::size_t slot_index, std::int64_t start);
// Whether `apply_params` at `start` would write any parameter.
bool params_change(const PluginSlot& slot, const model::mixer::Insert& insert,
                   const model::track::Track& track, std::size_t slot_index, std::int64_t start);

// The decoded audio of a source handed to a sampler instrument: every sample, loaded when it is handed over
// (none when its file cannot be read).
class PoolSample final : public dsp::SampleSource {
 public:
  explicit PoolSample(const std::shared_ptr<const model::source::SourceAudio>& audio)
      : audio_(audio ? audio->load().value_or(nullptr) : nullptr) {}
  float sample_rate() const override;
  std::size_t num_channels() const override;
  std::optional<std::span<const float>> channel(std::size_t index) const override;
  std::size_t frames() const override;

 private:
  std::shared_ptr<const audio_io::AudioBuffer> audio_;
};

// ---- Engine state
// ------------------------------------------------------------------------------------------

struct DelayLine {
  Channels buffers;  // one ring of `len` samples per channel
  std::size_t pos = 0;
  std::size_t len = 0;  // 0: no delay

  // Keeps the content when neither changes; otherwise clears and restarts.
  void set(std::size_t length, std::size_t channels);
  // Delays the first n samples of each channel that has a ring, in place.
  void run(std::span<std::vector<float>> buffers, std::size_t n) noexcept;
};

// One block a strip processed before the mix reached it, with what the mix reads of the strip afterwards.
struct AheadBlock {
  Channels buffers;
  Channels pre_fader;
  std::int64_t start = 0;
  std::size_t frames = 0;
  std::uint64_t latency = 0;
  float gain_reduction_db = 0.0f;
  bool muted = false;
  bool mute_held = false;
  StripMeter meter;      // the strip's meter of the block, read while the samples are still in the cache
  bool metered = false;  // whether `meter` holds it: not when latency compensation may still delay the block
  bool summed = false;   // whether the block's main output is already in the master's sum of its blocks
  ChannelMatrix to_main{};  // the main output's matrix, with the pan at the block's start
};

// One note event of a MIDI clip, on the timeline in samples.
struct NoteEvent {
  // At one sample the ends of notes come first, then notes that end where they start (struck and ended
  // at once), then the starts: a note that starts where another of its pitch ends is struck again.
  enum class Kind : std::uint8_t { Off, Instant, On };
  std::int64_t at = 0;
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;
  Kind kind = Kind::On;

  bool operator==(const NoteEvent&) const = default;
};

// A MIDI clip's notes as its instrument plays them, worked out once for the clip as it stands (its notes,
// its place, the track's real-time properties) and sorted, so that a block finds its own by bisection
// rather than converting every note of the clip through the tempo map.
struct ClipNotes {
  base::Cow<midi::Sequence> sequence;  // the notes the events were made from
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::array<double, 4> properties{};  // velocity, transpose, duration, delay
  std::vector<NoteEvent> events;       // by sample, then kind, then the order of the notes
};

struct NoteTimes {
  std::optional<time::TickSamples> ticks;  // the tempo map and rate the events were converted with
  std::unordered_map<model::ClipId, ClipNotes> clips;
  std::vector<NoteEvent> block;  // the current block's events
};

// The note events of a MIDI clip on a track of the session, as `process_strip` plays them: every note
// from its start tick's sample, but never before the clip's first sample, to its end tick's sample, but
// never after the clip's end; notes that start at or after the clip's end are not played.
std::vector<NoteEvent> clip_note_events(const model::session::Session& session,
                                        const model::track::Track& track, const model::clip::Clip& clip,
                                        const time::TickSamples& ticks);

// The starts of a strip's recent blocks, oldest first. Where its audio is late, a stretch of a block is the
// audio of an earlier place on the timeline: it meets the automation the block holding that place read (the
// plug-in parameters and routing levels read once a block), so that a change lands on the sample it would
// land on without the latency.
struct BlockTrail {
  std::vector<std::int64_t> starts;
  std::int64_t end = std::numeric_limits<std::int64_t>::min();  // where the last block ended
  std::uint64_t reach = 0;  // the largest lateness asked about: starts that far back are kept

  // Records a block; one that does not follow the last starts the trail afresh.
  void note(std::int64_t start, std::size_t frames);
  // The start of the block that held timeline position `at` (the oldest start before them all). `late`
  // is how late the audio asking is, kept in `reach`.
  std::int64_t read_at(std::int64_t at, std::uint64_t late);
  // The first start after `at` and before `until`, if any.
  std::optional<std::int64_t> next_after(std::int64_t at, std::int64_t until) const;
};

// What a send adds to its bus, held back until the bus's other inputs catch up.
struct SendDelay {
  DelayLine line;
  Channels held;  // the send's block in the bus's channels, on its way through the delay
};

struct Strip {
  Channels buffers;
  Channels pre_fader;
  std::vector<float> mono_scratch;
  std::vector<std::optional<PluginSlot>> slots;
  std::optional<PluginSlot> instrument;
  std::vector<std::uint8_t> held_notes;
  NoteTimes notes;
  Channels clip_scratch;
  std::unordered_map<model::ClipId, ClipFx> clip_fx;
  std::vector<model::ClipId> clip_fx_ringing;  // clips that have ended while their effects still sound
  std::shared_ptr<const model::source::SourceAudio> sample;
  DelayLine delay;
  DelayLine pre_fader_delay;
  DelayLine output_delay;
  Channels output_scratch;
  // Per send slot, where the send's bus sums its inputs later than this strip's signal is routed: what the
  // send adds goes there through a delay as long (empty otherwise).
  std::vector<SendDelay> send_delays;
  std::uint64_t latency = 0;
  // A bus strip's: how late its input reaches it (the latest of what feeds its bus, compensated).
  std::uint64_t input_latency = 0;
  float gain_reduction_db = 0.0f;
  bool muted = false;
  bool mute_held = false;  // muted whatever its Mute lane says: its switch, solo or a VCA
  // Where the strip's audio is late when its fader meets it (its inserts' latency, after what feeds it),
  // the fader's gains go through a delay as long, so that each sample is scaled by the level of its own
  // place on the timeline. Untouched where nothing is late.
  DelayLine fader_delay;
  Channels fader_gains;  // one channel: a block's gains, on their way through the delay
  // How late the strip's signal is when it is routed (its latency and the compensation's delay, after
  // those of what feeds it): its send levels, its mute for the sends and its pan are read that much earlier.
  std::uint64_t carried = 0;
  BlockTrail trail;               // the blocks this strip processed, for the automation of what is late in it
  std::vector<AheadBlock> ahead;  // the first `ahead_count` hold blocks, `ahead_next` is the next one due
  std::size_t ahead_next = 0;
  std::size_t ahead_count = 0;
  std::optional<StripMeter> metered;  // the current block's meter when it was measured ahead
  bool summed = false;                // the current block's main output is already in the master
};

struct BusBuf {
  Channels buffers;
  model::mixer::ChannelFormat format{};
  // How late the sum is behind the block's positions: every input reaches it as late as the latest one.
  std::uint64_t latency = 0;
};

using StripMap = std::unordered_map<model::TrackId, Strip>;
using BusMap = std::unordered_map<model::BusId, BusBuf>;

// One track's block up to and including its fader. `late` counts the samples the strip's input is behind
// the block's positions (a bus strip's sources, compensated): with its own inserts' latency, how far the
// fader's levels are delayed to meet the audio they belong to.
void process_strip(const model::session::Session& session, const model::track::Track& track, Strip& strip,
                   const BusMap& busses, std::int64_t start, std::size_t frames, bool any_solo,
                   std::uint64_t late = 0);

// Where a block starting at `start` sits on the session's timeline: its musical position and the tempo
// and meter in force there.
dsp::Transport transport_at(const model::session::Session& session, std::int64_t start);

// Tells every plug-in of the strip (inserts and instrument) the timeline of the coming block.
void hand_transport(Strip& strip, const dsp::Transport& transport);
// The same for every strip of the map.
void hand_transport(StripMap& strips, const dsp::Transport& transport);

// Track indices: every track that is neither Aux nor Folder in session order, then the Aux and Folder tracks
// by how many bus stages feed them.
std::vector<std::size_t> processing_order(const model::session::Session& session);

// Indices of the Aux and Folder tracks whose output or an occupied send targets a bus named by the routes.
std::vector<std::size_t> auxes_feeding(std::span<const base::Cow<model::track::Track>> tracks,
                                       std::span<const model::mixer::Route> routes);

// Blocks the master's sum of the source strips was computed for ahead of the mix, and the sums: block after
// block, each channel's samples a whole block long. Kept from batch to batch, in memory first written by
// the tasks that sum into it.
class SumBatch {
 public:
  std::vector<std::pair<std::int64_t, std::size_t>> blocks;

  // Room for `count` blocks of `block` frames in `channels` channels.
  void size(std::size_t count, std::size_t channels, std::size_t block);
  float* at(std::size_t channel, std::size_t block) const noexcept {
    return sums_.get() + (block * channels_ + channel) * stride_;
  }
  std::size_t channels() const noexcept { return channels_; }

 private:
  struct Free {
    void operator()(float* p) const noexcept;
  };
  std::unique_ptr<float[], Free> sums_;
  std::size_t room_ = 0;  // floats
  std::size_t channels_ = 0;
  std::size_t stride_ = 0;
};

struct SumPipeline;

class MixEngine {
 public:
  // A rate that is not finite and positive gives 48000; the block is clamped to 16 .. 16384.
  static MixEngine make(float sample_rate, std::size_t block_size);

  // One block of the mix at `start`: at most `max_block` frames of `frames` land in `outputs`.
  void render(const model::session::Session& session, std::int64_t start, std::size_t frames,
              std::span<std::vector<float>> outputs);
  // Syncs with the session for a block at `start`: plug-ins made now start at the settings in force there.
  void ensure_synced(const model::session::Session& session, std::int64_t start);
  void sync(const model::session::Session& session, std::int64_t start);
  void route_strip(const model::session::Session& session, const model::track::Track& track, Strip& strip,
                   std::int64_t start, std::size_t n);

  float sample_rate = 48000.0f;
  std::size_t max_block = 1024;
  Channels master;
  model::mixer::ChannelFormat master_format{model::mixer::ChannelFormat::Kind::Stereo};
  StripMeter master_meter;
  StripMap strips;
  BusMap bus_bufs;
  std::unordered_map<model::TrackId, StripMeter> meters;
  std::vector<std::size_t> order;
  std::vector<std::pair<std::size_t, StripMap::node_type>> source_batch;
  Retired retired;
  std::int64_t next_start = 0;
  BlockTrail trail;  // the blocks rendered, for the routing of what is late
  std::uint64_t fingerprint = 0;
  std::size_t synced_tracks = 0;
  std::size_t synced_busses = 0;
  // Learned in the last block: how late the mix leaves the master (the compensation of source and bus
  // strips, then the Master tracks' inserts), and how late the source strips reach the busses.
  std::uint64_t latency = 0;
  std::uint64_t source_latency = 0;
  bool click = false;
  // Set by a caller that renders every block from here up to this position in order, with one session:
  // source strips then process several blocks per task instead of meeting once a block.
  std::optional<std::int64_t> ahead_end;
  // Whether the strips' and the master's meters are measured: a pass whose meters nobody reads clears it.
  bool metering = true;

 private:
  MixEngine() = default;
  std::uint64_t compute_fingerprint(const model::session::Session& session) const;
  bool can_meter_ahead() const;
  bool can_sum_ahead(const model::session::Session& session) const;
  void sum_ahead(std::span<const std::pair<std::int64_t, std::size_t>> blocks);
  bool can_sum_timewise(const model::session::Session& session) const;
  void sum_timewise(const model::session::Session& session, std::int64_t start, std::size_t n, bool any_solo);
  // The master's sums of the source strips' main outputs, one per block processed ahead, and the first not
  // yet taken.
  SumBatch sums;
  std::size_t sums_next = 0;
  std::size_t sums_count = 0;
  // Whether the sums came from a pass over time (no strip holds blocks then), and the next batches of it
  // being summed.
  bool timewise = false;
  std::shared_ptr<SumPipeline> pipeline;
  void drop_sums_ahead() noexcept;
  bool pass_synced = false;  // synced at the first block of a pass over one session
  void process_ahead(const model::session::Session& session, std::int64_t start, std::size_t n,
                     bool any_solo);
  bool take_ahead(std::int64_t start, std::size_t n);
  // Puts the pass over time's sum of the block into the master, when it holds this block.
  bool take_sums(std::int64_t start, std::size_t n);
  // Block i of the sums into the master's first n frames.
  void copy_sum(std::size_t i, std::size_t n);
};

// Runs strip processing over the batch, on the worker pool when it holds more than three strips.
void run_strips(const model::session::Session& session,
                std::span<std::pair<std::size_t, StripMap::node_type>> batch, const BusMap& busses,
                std::int64_t start, std::size_t n, bool any_solo);

// Strip channel count of a track (at most 16) for the session's main format.
std::size_t strip_channels(const model::track::Track& track,
                           model::mixer::ChannelFormat main_format) noexcept;

}  // namespace halvorin::mix
