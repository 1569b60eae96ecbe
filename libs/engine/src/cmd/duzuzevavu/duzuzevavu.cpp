// The `duzuzevavu` command table: offline processing of audio clips. Each clip is rendered alone, its
// audio processed by a built-in operation or a built-in plug-in, and the clip replaced by one that plays
// the result from a new source.

#include "cmd/modules.hpp"
#include "io/media_data.hpp"
#include "io/scratch_media.hpp"

#include <halvorin/engine/clips.hpp>
#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/params.hpp>

#include <halvorin/base/numbers.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/registry.hpp>
#include <halvorin/dsp/stretch.hpp>
#include <halvorin/mix/clip_render.hpp>
#include <halvorin/model/session.hpp>
#include <halvorin/platform/per_thread.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace halvorin::engine::cmd::duzuzevavu {

using json::Value;
using model::clip::Clip;
using Channels = dsp::offline::Channels;
// The numeric parameters as given, in key order.
using Pairs = std::vector<std::pair<std::string, double>>;

namespace {

constexpr std::string_view kId = "duzuzevavu.process";
constexpr std::string_view kOperations[] = {"gain",        "invert",       "reverse",
                                            "normalize",   "duplicate",    "varispeed",
                                            "pitch_shift", "time_stretch", "dc_offset_removal"};

std::optional<double> exact(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
}

// A parameter as the 32-bit value the operations and plug-ins take.
std::optional<float> lookup(const Pairs& pairs, std::string_view name) {
  if (const auto v = exact(pairs, name)) return static_cast<float>(*v);
  return std::nullopt;
}

// The stretch's factor as asked for: the stretch takes it at 64 bits, and a ratio rounded to 32 bits moves
// the frames it picks (0.587 read as 0.58700001 picks another start from some frame on).
double stretch_ratio(const Pairs& pairs) {
  return std::clamp(exact(pairs, "ratio").value_or(1.0), 0.25, 4.0);
}

// The short form of a process name for clip names: four characters of each "_" piece, eight in all.
std::string short_name(std::string_view process) {
  std::string joined;
  std::size_t from = 0;
  while (true) {
    const auto cut = process.find('_', from);
    const auto piece =
        process.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    joined += piece.substr(0, 4);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return joined.substr(0, 8);
}

// The clip as the processing hears it: alone on its track without fades; with `level` at its gain and
// envelope, as it sounds, else at unity.
Clip heard_clip(const Clip& clip, bool level) {
  Clip plain = clip;
  if (!level) {
    plain.gain_db = 0.0f;
    plain.gain_env.clear();
  }
  plain.fade_in = {};
  plain.fade_out = {};
  return plain;
}

// The clip alone rendered over its own span a stretch at a time, each stretch what the whole render holds
// there, sample for sample: a long clip is never held whole.
class Alone {
 public:
  Alone(const model::session::Session& session, model::TrackId track, const Clip& clip, bool level)
      : plain_(heard_clip(clip, level)),
        render_(session, track, std::span(&plain_, 1), clip.start, base::sat_add(clip.start, clip.length)) {}

  std::size_t channels() const noexcept { return render_.channels(); }
  // The next stretch into `out` (each channel exactly its frames long), 0 once the span is done.
  std::size_t next(Channels& out) { return render_.next(out); }

 private:
  Clip plain_;
  halvorin::mix::ClipRangeRender render_;
};

using Entry = model::source::SourcePool::Entry;

// Hands the first `n` frames of `channels` to `sink`.
bool hand_on(const io::KeptSink& sink, const Channels& channels, std::size_t n) {
  std::vector<const float*> planes;
  planes.reserve(channels.size());
  for (const auto& ch : channels) planes.push_back(ch.data());
  return sink(planes, n);
}

// The clip alone, each stretch changed in place by `change` (which sees every sample once, in order), into
// the session's keeping.
template <class Change>
std::expected<Entry, EngineError> keep_alone(Alone& alone, std::uint32_t rate, const Change& change) {
  return io::render_kept(alone.channels(), rate,
                         [&](const io::KeptSink& sink) -> std::expected<void, EngineError> {
                           Channels stretch;
                           while (const std::size_t n = alone.next(stretch)) {
                             change(stretch);
                             if (!hand_on(sink, stretch, n)) break;
                           }
                           return {};
                         });
}

// Frames of audio in the session's keeping read by position, from any thread; a read that fails gives
// silence, and the first failure is kept for the caller to answer with.
class KeptReader {
 public:
  explicit KeptReader(Entry audio) : audio_(std::move(audio)) {}

  void read(std::uint64_t start, std::uint64_t n, float* const* out) const {
    static auto& per_thread = *new platform::PerThread<std::vector<std::uint8_t>>();
    if (!failed_.load(std::memory_order_relaxed)) {
      auto st = audio_->read(start, n, out, per_thread.local());
      if (st) return;
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = EngineError::io(st.error().message());
      failed_ = true;
    }
    for (std::size_t c = 0; c < audio_->channel_count(); ++c) std::fill(out[c], out[c] + n, 0.0f);
  }
  dsp::offline::FrameReader reader() const {
    return [this](std::uint64_t start, std::uint64_t n, float* const* out) { read(start, n, out); };
  }
  std::expected<void, EngineError> status() const {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  const Entry& audio() const noexcept { return audio_; }

 private:
  Entry audio_;
  mutable std::mutex mutex_;
  mutable std::optional<EngineError> failure_;
  mutable std::atomic<bool> failed_{false};
};

// `kept` read back a stretch at a time, from its start or from its end with each stretch reversed (the
// audio played backwards), each changed in place by `change`, into the session's keeping.
template <class Change>
std::expected<Entry, EngineError> keep_read_back(const KeptReader& kept, std::uint32_t rate, bool backwards,
                                                 const Change& change) {
  const std::size_t channels = kept.audio()->channel_count();
  const std::uint64_t frames = kept.audio()->frames();
  auto made =
      io::render_kept(channels, rate, [&](const io::KeptSink& sink) -> std::expected<void, EngineError> {
        constexpr std::uint64_t kStretch = halvorin::mix::ClipRangeRender::kStretch;
        Channels stretch(channels, std::vector<float>(kStretch));
        std::vector<float*> into;
        for (auto& ch : stretch) into.push_back(ch.data());
        for (std::uint64_t done = 0; done < frames;) {
          const std::uint64_t n = std::min(kStretch, frames - done);
          kept.read(backwards ? frames - done - n : done, n, into.data());
          for (auto& ch : stretch) {
            if (backwards) std::reverse(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(n));
            change(std::span(ch.data(), n));
          }
          if (!hand_on(sink, stretch, n)) break;
          done += n;
        }
        return {};
      });
  if (auto st = kept.status(); !st) return std::unexpected(st.error());
  return made;
}

// `kept` brought from `rate` to `to` frames a second, as `dsp::offline::resample` converts the whole audio,
// and kept at `rate`. Output of at most `kRenderHeldBytes` is made in memory and kept as any short render.
std::expected<Entry, EngineError> keep_resampled(const KeptReader& kept, std::uint32_t rate,
                                                 std::uint32_t to) {
  namespace off = dsp::offline;
  const std::size_t channels = kept.audio()->channel_count();
  const std::uint64_t frames = kept.audio()->frames();
  const std::uint64_t out_frames = off::resampled_frames(frames, rate, to);
  if (out_frames * channels * sizeof(float) <= io::kRenderHeldBytes) {
    Channels out(channels, std::vector<float>(out_frames, 0.0f));
    off::resample(channels, frames, kept.reader(), rate, to,
                  [&](std::size_t c, std::uint64_t start, std::uint64_t n, const float* x) {
                    std::copy_n(x, n, out[c].data() + start);
                  });
    if (auto st = kept.status(); !st) return std::unexpected(st.error());
    return io::keep_rendered(out, rate);
  }
  // Longer output goes into a scratch file a run at a time, as an import at another rate does; the reads'
  // failures are the reader's to tell.
  const io::ReadInput input = [&](std::uint64_t start, std::uint64_t n,
                                  float* const* out) -> std::expected<void, EngineError> {
    kept.read(start, n, out);
    return {};
  };
  auto made = io::resample_to_scratch(channels, frames, rate, to, input, rate);
  if (auto st = kept.status(); !st) return std::unexpected(st.error());
  return made;
}

// A built-in plug-in over `kept`, as `dsp::offline::apply_plugin` renders the whole audio through it, into
// the session's keeping.
std::expected<Entry, EngineError> keep_through_plugin(const KeptReader& kept, std::uint32_t rate,
                                                      dsp::Plugin& plugin) {
  const std::size_t channels = kept.audio()->channel_count();
  auto made =
      io::render_kept(channels, rate, [&](const io::KeptSink& sink) -> std::expected<void, EngineError> {
        (void)dsp::offline::apply_plugin(channels, kept.audio()->frames(), kept.reader(), plugin,
                                         static_cast<float>(rate), sink);
        return {};
      });
  if (auto st = kept.status(); !st) return std::unexpected(st.error());
  return made;
}

// `kept` time-stretched or pitch-shifted as the whole-buffer forms process the whole audio, into the
// session's keeping.
std::expected<Entry, EngineError> keep_stretched(const KeptReader& kept, std::uint32_t rate,
                                                 std::string_view process, const Pairs& pairs) {
  namespace off = dsp::offline;
  const std::size_t channels = kept.audio()->channel_count();
  const std::uint64_t frames = kept.audio()->frames();
  auto made =
      io::render_kept(channels, rate, [&](const io::KeptSink& sink) -> std::expected<void, EngineError> {
        if (process == "time_stretch") {
          (void)off::time_stretch(channels, frames, kept.reader(), stretch_ratio(pairs),
                                  static_cast<float>(rate), sink);
        } else {
          const float semitones = std::clamp(lookup(pairs, "semitones").value_or(0.0f), -24.0f, 24.0f);
          (void)off::pitch_shift(channels, frames, kept.reader(), semitones, static_cast<float>(rate), sink);
        }
        return {};
      });
  if (auto st = kept.status(); !st) return std::unexpected(st.error());
  return made;
}

// Frames per channel that an operation changing the length makes from `frames` frames (for pitch shifting,
// its stretched intermediate); none for the operations that keep the length.
std::optional<double> stretched_frames(std::string_view process, const Pairs& pairs, std::int64_t frames,
                                       std::uint32_t rate) {
  const auto n = static_cast<double>(frames);
  if (process == "varispeed") {
    const double speed = std::clamp(lookup(pairs, "speed").value_or(1.0f), 0.25f, 4.0f);
    const double to = std::clamp(std::round(rate / speed), 1.0, 4294967295.0);
    return to == rate ? n : n * (to / rate);
  }
  if (process == "time_stretch") return n * stretch_ratio(pairs);
  if (process == "pitch_shift") {
    const float semitones = std::clamp(lookup(pairs, "semitones").value_or(0.0f), -24.0f, 24.0f);
    return std::fabs(semitones) < 1e-4f ? n : n * std::exp2(double{semitones} / 12.0);
  }
  return std::nullopt;
}

// The processed clip in the session's keeping. The clip is rendered a stretch at a time: straight through
// the processing where it runs over the audio once in order (gain, invert, duplicate), else into the
// session's keeping first and read back from there as the processing asks (a stretch, a plug-in, a
// conversion of rate read by position), so that neither the clip nor the result is ever held whole.
std::expected<Entry, EngineError> run_process(std::string_view process, const Pairs& pairs,
                                              const model::session::Session& session, model::TrackId track,
                                              const Clip& clip, bool level) {
  namespace off = dsp::offline;
  const std::uint32_t rate = session.sample_rate;
  const auto db = lookup(pairs, "db");
  Alone alone(session, track, clip, level);
  if (process == "gain" && db) return keep_alone(alone, rate, [&](Channels& x) { off::gain(x, *db); });
  if (process == "invert") return keep_alone(alone, rate, [](Channels& x) { off::invert(x); });
  if (process == "duplicate") return keep_alone(alone, rate, [](Channels&) {});

  // Every other process reads the clip back from the session's keeping; normalising also needs its peak,
  // taken as it is written (`peak` of every stretch: the largest is the whole audio's).
  std::unique_ptr<dsp::Plugin> plugin;
  const bool stretches = process == "time_stretch" || process == "pitch_shift";
  if (process != "reverse" && process != "normalize" && process != "varispeed" && !stretches) {
    plugin = dsp::plugins::instantiate(process);
    if (!plugin) return std::unexpected(bad(kId, fmt::format("cannot create `{}`", process)));
  }
  float peak = 0.0f;
  auto first = keep_alone(alone, rate, [&](Channels& x) {
    for (const auto& ch : x) peak = std::max(peak, off::peak(ch));
  });
  if (!first) return first;
  const KeptReader kept(std::move(*first));
  if (process == "reverse") return keep_read_back(kept, rate, true, [](std::span<float>) {});
  if (process == "normalize") {
    // The common gain `normalize(…, false)` applies, multiplied in as it multiplies.
    const float target_db = lookup(pairs, "target_db").value_or(-0.1f);
    const float dbfs = std::isnan(target_db) ? 0.0f : std::clamp(target_db, -144.0f, 24.0f);
    const float target = dbfs <= -144.0f ? 0.0f : std::pow(10.0f, dbfs / 20.0f);
    if (!(peak > 0.0f)) return kept.audio();
    const float g = target / peak;
    return keep_read_back(kept, rate, false, [g](std::span<float> x) {
      for (float& v : x) v *= g;
    });
  }
  if (process == "varispeed") {
    const double speed = std::clamp(lookup(pairs, "speed").value_or(1.0f), 0.25f, 4.0f);
    const auto to = static_cast<std::uint32_t>(std::clamp(std::round(rate / speed), 1.0, 4294967295.0));
    // Equal rates copy.
    if (to == rate || rate == 0) return kept.audio();
    return keep_resampled(kept, rate, to);
  }
  if (stretches) return keep_stretched(kept, rate, process, pairs);
  plugin->prepare(static_cast<float>(rate), 1024, std::max<std::size_t>(alone.channels(), 1));
  for (const auto& [k, v] : pairs) plugin->set_param(k, static_cast<float>(v));
  return keep_through_plugin(kept, rate, *plugin);
}

}  // namespace

CmdResult process(Engine& engine, const Value& params) {
  auto text = str_param(params, "process");
  if (!text) text = str_param(params, "plugin");
  if (!text) return std::unexpected(bad(kId, "`process` required"));
  const std::string name(*text);
  Pairs pairs;
  if (const auto* given = raw_param(params, "params"); given && given->is_object())
    for (const auto& [k, v] : given->items())
      if (v.is_number()) pairs.emplace_back(k, v.get<double>());
  const bool known = dsp::plugins::plugin_info(name) != nullptr ||
                     std::find(std::begin(kOperations), std::end(kOperations), name) != std::end(kOperations);
  if (!known) return std::unexpected(bad(kId, fmt::format("unknown process `{}`", name)));
  const auto clips = clip_ids_param(engine, params);
  if (clips.empty()) return std::unexpected(bad(kId, "select audio clips first"));

  // Duplicate and invert line up with the clip sample for sample and commute with any level, so the
  // replacement keeps the clip's gain and envelope to edit further. Every other process hears the clip as
  // it sounds, gain and envelope played in, and its replacement plays at unity: a level left out of the
  // render would be lost, and an envelope kept would not line up with reversed or stretched audio.
  const bool keeps_gain = name == "duplicate" || name == "invert";
  std::uint64_t processed = 0;
  io::PlayedMedia played;
  const auto before = engine.snapshot();
  // The renders run on workers that cannot return an error: a read that failed plays as silence, and the
  // file held open hides one removed or replaced under its name since the open. Both are looked for once
  // all clips are done; the command then fails and the engine puts the session back.
  const model::source::ReadWatch reads(before->pool);
  for (auto id : clips) {
    const auto found = engine.session().find_clip(id);
    if (!found || !found->second->content.audio()) continue;
    const auto track = found->first;
    const Clip clip = *found->second;
    // Its medium is not loaded: processed silence would take the clip's place. It stays, and is named.
    if (io::medium_not_loaded(engine.session(), clip)) {
      played.add_clip(clip);
      continue;
    }
    const auto rate = engine.session().sample_rate;
    if (auto ok =
            io::check_clip_render(engine.session(), track, fmt::format("clip `{}`", clip.name), clip.length);
        !ok)
      return std::unexpected(ok.error());
    // The offline processors stop at a fixed length; a longer result would silently lose its end.
    if (const auto made = stretched_frames(name, pairs, clip.length, rate);
        made && *made > static_cast<double>(dsp::offline::MAX_FRAMES))
      return std::unexpected(
          bad(kId, fmt::format("clip `{}`: {} of {} frames gives {:.0f} frames (at most {})", clip.name, name,
                               clip.length, std::floor(*made), dsp::offline::MAX_FRAMES)));
    // The clip is rendered through its effects, so the replacement must not play them again.
    const bool with_fx = halvorin::mix::has_clip_fx(engine.session(), id);
    // The processed audio goes into the session's keeping as it is made rather than staying in memory.
    auto kept = run_process(name, pairs, engine.session(), track, clip, !keeps_gain);
    if (!kept) return std::unexpected(kept.error());
    if ((*kept)->channel_count() == 0 || (*kept)->frames() == 0) continue;

    const auto new_name = fmt::format("{}-{}", clip.name, short_name(name));
    const auto frames = static_cast<std::int64_t>((*kept)->frames());
    auto& s = engine.session_mut();
    const auto source = io::add_source(s, new_name, std::move(*kept));

    Clip replacement = clip;
    replacement.name = new_name;
    replacement.content.value = model::clip::AudioContent{.source = source, .offset = 0};
    replacement.length = frames;
    // The rendered audio is already stretched: played at the clip's stretch again it would be stretched
    // twice. At stretch 1 it lines up with the clip sample for sample.
    replacement.set_stretch(1.0);
    if (!keeps_gain) {
      replacement.gain_db = 0.0f;
      replacement.gain_env.clear();
    }
    // The replacement takes the clip's place, crossfades included; a longer one overwrites what follows.
    more_util::replace_clip(s, track, id, std::move(replacement));
    if (with_fx) set_clip_effects(s, id, {});
    ++processed;
    played.add_clip(clip);
  }
  if (auto failure = reads.failure()) return std::unexpected(EngineError::io(std::move(*failure)));
  Value out{{"process", name}, {"processed", processed}};
  played.name_offline(out, engine, *before);
  return out;
}

std::vector<CommandSpec> specs() {
  return {CommandSpec{.shortcut = std::nullopt,
                      .id = kId,
                      .label = "DuzuzEvavu Process",
                      .menu = {},
                      .params =
                          "{process: <plugin id> | normalize | reverse | invert | gain | duplicate | "
                          "time_stretch | pitch_shift | varispeed | signal_generator, params?: {..}, clips?}",
                      .enabled = has_selection,
                      .run = process,
                      .journaled = true,
                      .undoable = true,
                      .view_only = false}};
}

}  // namespace halvorin::engine::cmd::duzuzevavu
