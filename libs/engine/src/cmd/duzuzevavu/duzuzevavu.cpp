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

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace halvorin::engine::cmd::duzuzevavu {

using json::Value;
using model::clip::Clip;
using Channels = dsp::offline::Channels;
using Pairs = std::vector<std::pair<std::string, float>>;

namespace {

constexpr std::string_view kId = "duzuzevavu.process";
constexpr std::string_view kOperations[] = {"gain",        "invert",       "reverse",
                                            "normalize",   "duplicate",    "varispeed",
                                            "pitch_shift", "time_stretch", "dc_offset_removal"};

std::optional<float> lookup(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return std::nullopt;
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

// The clip alone on its track without fades, rendered over its own span: with `level` at its gain and
// envelope, as it sounds, else at unity.
Channels render_alone(const model::session::Session& session, model::TrackId track, const Clip& clip,
                      bool level) {
  auto copy = session;
  auto* t = copy.track_mut(track);
  Clip plain = clip;
  if (!level) {
    plain.gain_db = 0.0f;
    plain.gain_env.clear();
  }
  plain.fade_in = {};
  plain.fade_out = {};
  t->active_mut()->clips = std::vector<Clip>{plain};
  return halvorin::mix::render_clips(copy, track, clip.start, base::sat_add(clip.start, clip.length));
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
  if (process == "time_stretch") return n * std::clamp(lookup(pairs, "ratio").value_or(1.0f), 0.25f, 4.0f);
  if (process == "pitch_shift") {
    const float semitones = std::clamp(lookup(pairs, "semitones").value_or(0.0f), -24.0f, 24.0f);
    return std::fabs(semitones) < 1e-4f ? n : n * std::exp2(double{semitones} / 12.0);
  }
  return std::nullopt;
}

Read<Channels> run_process(std::string_view process, const Pairs& pairs, Channels channels,
                           std::uint32_t rate) {
  namespace off = dsp::offline;
  const auto db = lookup(pairs, "db");
  if (process == "gain" && db) {
    off::gain(channels, *db);
  } else if (process == "invert") {
    off::invert(channels);
  } else if (process == "reverse") {
    off::reverse(channels);
  } else if (process == "normalize") {
    off::normalize(channels, lookup(pairs, "target_db").value_or(-0.1f), false);
  } else if (process == "duplicate") {
  } else if (process == "varispeed") {
    const double speed = std::clamp(lookup(pairs, "speed").value_or(1.0f), 0.25f, 4.0f);
    const double to = std::clamp(std::round(rate / speed), 1.0, 4294967295.0);
    channels = off::resample(channels, rate, static_cast<std::uint32_t>(to));
  } else if (process == "time_stretch") {
    const float ratio = std::clamp(lookup(pairs, "ratio").value_or(1.0f), 0.25f, 4.0f);
    channels = off::time_stretch(channels, ratio, static_cast<float>(rate));
  } else if (process == "pitch_shift") {
    const float semitones = std::clamp(lookup(pairs, "semitones").value_or(0.0f), -24.0f, 24.0f);
    channels = off::pitch_shift(channels, semitones, static_cast<float>(rate));
  } else {
    auto plugin = dsp::plugins::instantiate(process);
    if (!plugin) return std::unexpected(bad(kId, fmt::format("cannot create `{}`", process)));
    plugin->prepare(static_cast<float>(rate), 1024, std::max<std::size_t>(channels.size(), 1));
    for (const auto& [k, v] : pairs) plugin->set_param(k, v);
    off::apply_plugin(channels, *plugin, static_cast<float>(rate));
  }
  return channels;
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
      if (v.is_number()) pairs.emplace_back(k, static_cast<float>(v.get<double>()));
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
    auto result = run_process(name, pairs, render_alone(engine.session(), track, clip, !keeps_gain), rate);
    if (!result) return std::unexpected(result.error());
    if (result->empty() || result->front().empty()) continue;

    const auto new_name = fmt::format("{}-{}", clip.name, short_name(name));
    const auto frames = static_cast<std::int64_t>(result->front().size());
    auto& s = engine.session_mut();
    // The processed audio goes into the session's keeping rather than staying in memory until a save.
    auto kept = io::keep_rendered(*result, rate);
    if (!kept) return std::unexpected(kept.error());
    result->clear();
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
