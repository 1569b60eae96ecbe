// Edits whose purpose is not to change the sound must not change it. Sessions are generated from a seed on
// material that shows any fault: white noise with stretches of true silence and high sines, at 44.1 and 48
// kHz or at any session rate of 8 to 192 kHz with a source at another rate; clips stretched 0.5..2, with
// offsets, fades of every shape, crossfades over joins, gain envelopes, one-sample gain steps made by
// converting volume automation to clip gain, clip effects (gain, EQ output gain); built-in inserts not at
// their defaults (gain, EQ output gain, saturator); volume automation; a clip conformed over its neighbour;
// MIDI clips on an instrument track, some ending on block boundaries inside held notes, some meeting the
// next clip between ticks where it strikes the held pitch again; tempo ramps of many events; a Master track
// whose maximizer has latency; automation over latent inserts (a look-ahead maximizer on audio tracks with
// volume automation, the Master's volume automated, and the gains after them and on the Master with their
// parameter automated); chains of two or three Aux tracks fed by the audio tracks' sends, each reaching the
// next through its output or a pre- or post-fader send, with look-ahead maximizers on some stages and
// automated faders and sends on every stage. One edit is made at places chosen to hit block and chunk
// boundaries, clip, fade and envelope edges and one sample beside them, and the 32-bit float bounce before is
// held against the bounce after: identical, or apart by float rounding (below -120 dBFS) for the edits that
// must make a new envelope value. Undo gives back the first bounce exactly, redo the second, and the saved
// session opens to it exactly. Three more "edits" must not change the sound either: offline processes at
// neutral settings, bouncing in other blocks or bouncing a range, held against the whole bounce, and
// bypassing the look-ahead inserts, which only delay: the automation after them must meet the same audio,
// and every path through the bus stages the same audio as the others.
// A fades delete at a point inside no fade changes nothing; inside a fade or crossfade it may change each
// track's clips only over that one and the clips it lies on.
//
// A cut inside a held MIDI note ends the note, so the instrument track is cut only where nothing sounds,
// but for cuts through held notes, after which only the sound before the cut is held against the first
// bounce, and the bounce in other blocks against the usual one.
//
// HALVORIN_EDIT_SESSIONS=n runs n sessions (default 200) from HALVORIN_EDIT_FIRST (default 1);
// HALVORIN_EDIT_LEAVE_OUT=name,... leaves material out, HALVORIN_EDIT_ONLY=name all but one (and MIDI);
// HALVORIN_EDIT_SEED=s runs the one session of a failing seed, which every failure prints.
// HALVORIN_EDIT_REPORT=path writes one line per case that fails, with the material it fails on.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using model::automation::AutoParam;
using model::clip::FadeShape;
using testing::run;

// What float rounding of a newly made envelope value may change: -120 dBFS. Nothing an edit loses, shifts
// or doubles stays under it on this material.
constexpr float kRounding = 1e-6f;

// The material a session holds; a case can be made again with some of it left out (the random draws stay
// the same) to tell which material a failure needs.
enum Material : unsigned {
  kStretch = 1u << 0,     // clips stretched 0.5..2
  kFades = 1u << 1,       // fades of every shape
  kEnvelope = 1u << 2,    // gain envelopes with ramps
  kSteps = 1u << 3,       // one-sample steps from automation.volume_to_clip_gain
  kClipFx = 1u << 4,      // a gain clip effect
  kAutomation = 1u << 5,  // volume automation
  kLayering = 1u << 6,    // a clip conformed to a tempo that lengthens it over its neighbour
  kMidi = 1u << 7,        // MIDI clips on an instrument track
  kInserts = 1u << 8,     // built-in inserts (gain, EQ output gain, saturator) and clip EQ, not at defaults
  kHeldNotes = 1u << 9,   // MIDI clips ending on block boundaries inside notes held past their end
  kMasterLatency = 1u << 10,  // a Master track with a maximizer, whose look-ahead is latency
  kCrossfades = 1u << 11,     // crossfades over the joins of clips that meet
  kRates = 1u << 12,          // session rates of 8 to 192 kHz, and a source at another rate
  kLatency = 1u << 13,        // look-ahead maximizers on audio tracks, the Master's volume automated
  kTempoRamps = 1u << 14,     // tempo ramps of many events, a few ticks to a sixteenth apart
  kJoins = 1u << 15,  // held-note clips meeting between ticks, the next striking the held pitch at its start
  kParamLatency = 1u << 16,  // automated built-in gains after the look-ahead inserts and on the Master
  kBusChains = 1u << 17,  // chains of Aux tracks with look-ahead inserts, fed by sends, the tracks direct too
};
// The material from `kTempoRamps` on is drawn from a stream of its own, so that a seed's session keeps all
// it held before that material was added.
constexpr unsigned kLaterMaterial = kTempoRamps;
// And the material from `kParamLatency` on from a third, from `kBusChains` on from a fourth.
constexpr unsigned kThirdMaterial = kParamLatency;
constexpr unsigned kFourthMaterial = kBusChains;
constexpr std::array<std::pair<Material, const char*>, 18> kMaterials{{{kStretch, "stretch"},
                                                                       {kFades, "fades"},
                                                                       {kEnvelope, "envelope"},
                                                                       {kSteps, "steps"},
                                                                       {kClipFx, "clip-fx"},
                                                                       {kAutomation, "automation"},
                                                                       {kLayering, "layering"},
                                                                       {kMidi, "midi"},
                                                                       {kInserts, "inserts"},
                                                                       {kHeldNotes, "held-notes"},
                                                                       {kMasterLatency, "master-latency"},
                                                                       {kCrossfades, "crossfades"},
                                                                       {kRates, "rates"},
                                                                       {kLatency, "latency"},
                                                                       {kTempoRamps, "tempo-ramps"},
                                                                       {kJoins, "joins"},
                                                                       {kParamLatency, "param-latency"},
                                                                       {kBusChains, "bus-chains"}}};

std::string material_names(unsigned m) {
  std::string out;
  for (const auto& [bit, name] : kMaterials)
    if (m & bit) out += (out.empty() ? "" : "+") + std::string(name);
  return out.empty() ? "plain" : out;
}

enum class Edit {
  Separate,
  SeparateHeal,
  CutPasteSlip,
  CutPasteShuffle,
  CopyPasteOver,
  Consolidate,
  SeparateOnGrid,
  StripSilence,
  TrimBack,
  OfflineDuplicate,
  MoveBack,
  NudgeBack,
  FadeBack,
  SectionCopies,
  SaveOpen,
  RangeBounce,
  NeutralProcess,
  BypassLatency,
  PointFadesDelete,
};
constexpr std::size_t kEdits = 19;
constexpr std::array<const char*, kEdits> kEditNames{
    "separate",     "separate+heal",    "cut+paste(slip)", "cut+paste(shuffle)", "copy+paste-over",
    "consolidate",  "separate-on-grid", "strip-silence",   "trim+back",          "offline-duplicate",
    "move+back",    "nudge+back",       "fade+back",       "section-copies",     "save+open",
    "range-bounce", "neutral-process",  "bypass-latency",  "point-fades-delete"};
struct Rng {
  std::mt19937_64 g;
  std::int64_t in(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(g);
  }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); }
  bool coin() { return in(0, 1) == 1; }
  bool one_in(std::int64_t n) { return in(0, n - 1) == 0; }
};

// Two seconds of stereo material: white noise at 0.5 peak, or high sines, with stretches of true silence.
audio_io::AudioBuffer hard_audio(Rng& rng, std::uint32_t rate, bool noise) {
  const auto frames = static_cast<std::size_t>(2 * rate);
  std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
  for (auto& ch : channels) {
    const double f1 = rng.real(0.1, 0.45) * rate, f2 = rng.real(0.02, 0.3) * rate, p = rng.real(0.0, 6.28);
    std::uniform_real_distribution<float> white(-0.5f, 0.5f);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / rate;
      ch[i] = noise ? white(rng.g)
                    : static_cast<float>(0.3 * std::sin(6.283185307179586 * f1 * t + p) +
                                         0.2 * std::sin(6.283185307179586 * f2 * t));
    }
  }
  for (int k = rng.in(1, 4); k > 0; --k) {
    const auto from = static_cast<std::size_t>(rng.in(0, static_cast<std::int64_t>(frames) - 1));
    const auto to = std::min(frames, from + static_cast<std::size_t>(rng.in(rate / 10, rate / 3)));
    for (auto& ch : channels)
      std::fill(ch.begin() + static_cast<std::ptrdiff_t>(from), ch.begin() + static_cast<std::ptrdiff_t>(to),
                0.0f);
  }
  return audio_io::AudioBuffer{std::move(channels), rate};
}

struct Made {
  Engine engine;
  std::uint32_t rate = 48000;
  std::int64_t span = 24000;  // the material lies in [0, span)
  unsigned present = 0;       // the material the session holds
  std::vector<model::TrackId> audio;
  model::TrackId instrument{};
  std::vector<std::pair<std::int64_t, std::int64_t>> notes;  // sounding spans on the timeline
  std::vector<std::int64_t> marks;  // clip, fade and envelope edges, drawn whatever is left out
};

// The session rates of `rates`.
constexpr std::array<std::uint32_t, 11> kSessionRates{8000,  11025, 16000, 22050,  32000, 44100,
                                                      48000, 88200, 96000, 176400, 192000};

// The session of a seed, with the material in `leave_out` left out.
Made make_session(std::uint64_t seed, unsigned leave_out) {
  Rng rng{std::mt19937_64(seed)};
  Rng later{std::mt19937_64(seed ^ 0x5851f42d4c957f2dULL)};
  Rng third{std::mt19937_64(seed ^ 0x14057b7ef767814fULL)};
  Rng fourth{std::mt19937_64(seed ^ 0x2545f4914f6cdd1dULL)};
  Made m;
  Engine& e = m.engine;
  // Each material is in a session more often than not, and leaving one out keeps the draws (but for the
  // rate: leaving out `rates` makes the session at 44.1 or 48 kHz, and every length follows).
  unsigned wanted = 0;
  for (const auto& [material, name] : kMaterials)
    if ((material < kLaterMaterial    ? rng
         : material < kThirdMaterial  ? later
         : material < kFourthMaterial ? third
                                      : fourth)
            .in(0, 9) < 6)
      wanted |= material;
  const auto has = [&](Material k) { return (wanted & k) && !(leave_out & k); };
  const std::uint32_t usual = rng.coin() ? 44100 : 48000;
  const std::uint32_t wide = kSessionRates[static_cast<std::size_t>(rng.in(0, 10))];
  // One source comes at another rate and is resampled as it is added: a usual rate, or any other.
  const auto other_rate = static_cast<std::uint32_t>(
      rng.coin() ? kSessionRates[static_cast<std::size_t>(rng.in(0, 10))] : rng.in(8000, 192000));
  const auto other_source = static_cast<std::size_t>(rng.in(0, 2));
  m.rate = has(kRates) ? wide : usual;
  if (has(kRates)) m.present |= kRates;
  m.span = m.rate / 2;
  const auto rate = m.rate;

  run(e, "session.new", Value{{"sample_rate", rate}});
  for (const char* name : {"A", "B"})
    run(e, "track.new", Value{{"format", "stereo"}, {"kind", "audio"}, {"name", name}});
  run(e, "track.new",
      Value{
          {"format", "stereo"}, {"kind", "instrument"}, {"name", "I"}, {"instrument", "subtractive_synth"}});
  {
    auto& s = e.session_mut();
    for (const char* name : {"A", "B"}) m.audio.push_back(s.track_by_name(name)->id);
    m.instrument = s.track_by_name("I")->id;
  }
  // Tempo ramps of an event every few ticks up to a sixteenth, over stretches of the material and past
  // it, of every curve, between 40 and 240 bpm: the notes' samples and any conform follow the map.
  {
    static constexpr std::array<const char*, 3> kCurves{"event.tempo_linear", "event.tempo_parabolic",
                                                        "event.tempo_s_curve"};
    static constexpr std::array<const char*, 4> kResolutions{"1/16", "1/32", "1/64", "1/16t"};
    for (int k = static_cast<int>(later.in(1, 3)); k > 0; --k) {
      const std::int64_t from = later.in(0, m.span), to = later.in(from + m.rate / 20, m.span + m.rate / 4);
      const char* curve = kCurves[static_cast<std::size_t>(later.in(0, 2))];
      Value params{{"start", from},
                   {"end", to},
                   {"start_bpm", later.real(40.0, 240.0)},
                   {"end_bpm", later.real(40.0, 240.0)},
                   {"curvature", later.real(-1.0, 1.0)}};
      if (later.coin())
        params["resolution"] = kResolutions[static_cast<std::size_t>(later.in(0, 3))];
      else
        params["resolution"] = later.in(1, 60);
      if (has(kTempoRamps)) {
        run(e, curve, params);
        m.present |= kTempoRamps;
      }
    }
  }
  std::vector<model::SourceId> sources;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto at = has(kRates) && k == other_source ? other_rate : rate;
    sources.push_back(io::add_source(e.session_mut(), "hard", hard_audio(rng, at, k != 1), std::nullopt,
                                     audio_io::FileFormat::Wav));
  }
  // Inserts on the audio tracks, none at its defaults, each kind at most once, in a drawn order.
  for (const char* name : {"A", "B"}) {
    std::vector<std::pair<const char*, Value>> chain;
    const double gain = rng.real(-12.0, 6.0), eq = rng.real(-12.0, 6.0);
    const double drive = rng.real(0.0, 18.0), output = rng.real(-9.0, 0.0), mix = rng.real(30.0, 100.0);
    if (rng.coin()) chain.emplace_back("gain", Value{{"gain", gain}});
    if (rng.coin()) chain.emplace_back("eq_7band", Value{{"output_gain", eq}});
    if (rng.coin())
      chain.emplace_back("saturator", Value{{"drive", drive}, {"output", output}, {"mix", mix}});
    std::shuffle(chain.begin(), chain.end(), rng.g);
    if (!has(kInserts)) continue;
    for (const auto& [plugin, params] : chain) {
      run(e, "mix.insert", Value{{"track", name}, {"plugin", plugin}, {"params", params}});
      m.present |= kInserts;
    }
  }
  // A Master track whose maximizer delays the mix by its look-ahead. Held below its threshold it only
  // delays, so that a bounce of a range shows the latency and nothing a limiter's memory would add.
  {
    const double release = rng.real(1.0, 1000.0);
    if (has(kMasterLatency)) {
      run(e, "track.new", Value{{"format", "stereo"}, {"kind", "master"}, {"name", "M"}});
      run(e, "mix.insert", Value{{"track", "M"}, {"plugin", "gain"}, {"params", Value{{"gain", -30.0}}}});
      run(e, "mix.insert",
          Value{{"track", "M"},
                {"plugin", "maximizer"},
                {"params", Value{{"threshold", 0.0}, {"ceiling", 0.0}, {"release", release}}}});
      m.present |= kMasterLatency;
    }
  }
  // Latency under automation: a look-ahead maximizer among an audio track's inserts, held below its
  // threshold (the gains around it keep any level this material reaches far below it), so it only delays,
  // and volume automation on the Master, which meets the mix as late as its sources and its inserts are.
  {
    const bool first = rng.coin(), second = rng.coin() || !first;
    const double release = rng.real(1.0, 1000.0);
    std::vector<std::pair<std::int64_t, float>> master_points;
    for (int k = static_cast<int>(rng.in(2, 5)); k > 0; --k)
      master_points.emplace_back(rng.in(0, m.span), static_cast<float>(rng.real(-18.0, 0.0)));
    const std::int64_t step = rng.in(1, m.span - 1);
    master_points.emplace_back(step, -12.0f);
    master_points.emplace_back(step + 1, 0.0f);
    m.marks.push_back(step + 1);
    if (has(kLatency)) {
      for (const auto& [name, latent] : {std::pair{"A", first}, std::pair{"B", second}}) {
        if (!latent) continue;
        run(e, "mix.insert", Value{{"track", name}, {"plugin", "gain"}, {"params", Value{{"gain", -48.0}}}});
        run(e, "mix.insert",
            Value{{"track", name},
                  {"plugin", "maximizer"},
                  {"params", Value{{"threshold", 0.0}, {"ceiling", 0.0}, {"release", release}}}});
        for (int k = 0; k < 2; ++k)
          run(e, "mix.insert", Value{{"track", name}, {"plugin", "gain"}, {"params", Value{{"gain", 24.0}}}});
      }
      if (e.session().track_by_name("M") == nullptr)
        run(e, "track.new", Value{{"format", "stereo"}, {"kind", "master"}, {"name", "M"}});
      auto& lane =
          e.session_mut().track_mut(e.session().track_by_name("M")->id)->lane_mut(AutoParam::volume());
      for (const auto& [p, db] : master_points) lane.set_point(p, db);
      m.present |= kLatency;
    }
  }
  // Plug-in parameters automated behind latency: the gain after each look-ahead insert of an audio track,
  // and a gain appended to the Master, behind its sources' and its own inserts' latency. Ramps and a
  // one-sample step, which must meet the audio they were drawn against whatever is late.
  {
    const auto points = [&](float base) {
      std::vector<std::pair<std::int64_t, float>> out;
      for (int k = static_cast<int>(third.in(2, 5)); k > 0; --k)
        out.emplace_back(third.in(0, m.span), base + static_cast<float>(third.real(-12.0, 6.0)));
      const std::int64_t step = third.in(1, m.span - 1);
      out.emplace_back(step, base - 9.0f);
      out.emplace_back(step + 1, base + 3.0f);
      return out;
    };
    const auto on_tracks = points(24.0f), on_master = points(0.0f);
    const model::track::Track* master = e.session().track_by_name("M");
    const std::optional<model::TrackId> master_id =
        master != nullptr ? std::optional{master->id} : std::nullopt;
    if (has(kParamLatency) && master_id) {
      m.marks.push_back(on_tracks.back().first);
      m.marks.push_back(on_master.back().first);
      const auto automate = [&](model::TrackId t, std::size_t slot,
                                const std::vector<std::pair<std::int64_t, float>>& at) {
        auto& lane = e.session_mut().track_mut(t)->lane_mut(AutoParam::plugin(slot, "gain"));
        for (const auto& [p, db] : at) lane.set_point(p, db);
      };
      for (const auto track : m.audio) {
        const auto& inserts = e.session().track(track)->mixer.inserts;
        const auto latent = std::find_if(inserts.begin(), inserts.end(),
                                         [](const auto& i) { return i && i->plugin == "maximizer"; });
        if (latent == inserts.end() || latent + 1 == inserts.end() || !latent[1]) continue;
        automate(track, static_cast<std::size_t>(latent + 1 - inserts.begin()), on_tracks);
      }
      const model::TrackId id = *master_id;
      run(e, "mix.insert", Value{{"track", "M"}, {"plugin", "gain"}, {"params", Value{{"gain", 0.0}}}});
      const auto& inserts = e.session().track(id)->mixer.inserts;
      const auto last =
          std::find_if(inserts.rbegin(), inserts.rend(), [](const auto& i) { return i.has_value(); });
      automate(id, static_cast<std::size_t>(inserts.rend() - last - 1), on_master);
      m.present |= kParamLatency;
    }
  }
  // Bus chains: track A sends into the first of two or three Aux tracks, each reaching the next through its
  // output or a pre- or post-fader send, the last playing to the Master; B sends into a drawn stage. Each
  // track plays to the Master too, or only through the chain. Drawn stages hold a look-ahead maximizer
  // between gains that keep it far below its threshold, so it only delays; every stage's fader and every
  // send between stages have a one-sample step in their lanes.
  {
    const auto stages = static_cast<std::size_t>(fourth.in(2, 3));
    struct Stage {
      bool latent;
      double release;
      std::int64_t link;  // to the next stage: 0 output, 1 post-fader send, 2 pre-fader send
      double send_db;
      std::int64_t fader_step, send_step;
    };
    std::vector<Stage> chain;
    for (std::size_t k = 0; k < stages; ++k)
      chain.push_back({fourth.in(0, 9) < 6, fourth.real(1.0, 1000.0), fourth.in(0, 2), fourth.real(-9.0, 0.0),
                       fourth.in(1, m.span - 1), fourth.in(1, m.span - 1)});
    struct Feed {
      std::size_t stage;
      bool pre_fader, direct;
      double db;
    };
    const std::array<Feed, 2> feeds{
        Feed{0, fourth.coin(), fourth.in(0, 2) > 0, fourth.real(-12.0, 0.0)},
        Feed{static_cast<std::size_t>(fourth.in(0, static_cast<std::int64_t>(stages) - 1)), fourth.coin(),
             fourth.in(0, 2) > 0, fourth.real(-12.0, 0.0)}};
    if (has(kBusChains)) {
      const auto aux = [](std::size_t k) { return fmt::format("X{}", k); };
      const auto bus = [](std::size_t k) { return fmt::format("C{}", k); };
      for (std::size_t k = 0; k < stages; ++k) {
        const auto& st = chain[k];
        run(e, "track.new", Value{{"format", "stereo"}, {"kind", "aux"}, {"name", aux(k)}});
        const auto id = e.session().track_by_name(aux(k))->id;
        run(e, "track.input", Value{{"tracks", Value::array({id.value})}, {"input", bus(k)}});
        if (st.latent) {
          run(e, "mix.insert",
              Value{{"track", aux(k)}, {"plugin", "gain"}, {"params", Value{{"gain", -48.0}}}});
          run(e, "mix.insert",
              Value{{"track", aux(k)},
                    {"plugin", "maximizer"},
                    {"params", Value{{"threshold", 0.0}, {"ceiling", 0.0}, {"release", st.release}}}});
          for (int j = 0; j < 2; ++j)
            run(e, "mix.insert",
                Value{{"track", aux(k)}, {"plugin", "gain"}, {"params", Value{{"gain", 24.0}}}});
        }
        auto& fader = e.session_mut().track_mut(id)->lane_mut(AutoParam::volume());
        fader.set_point(st.fader_step, -6.0f);
        fader.set_point(st.fader_step + 1, 0.0f);
        m.marks.push_back(st.fader_step + 1);
        if (k + 1 == stages) continue;
        if (st.link == 0) {
          run(e, "track.output", Value{{"tracks", Value::array({id.value})}, {"output", bus(k + 1)}});
          continue;
        }
        run(e, "track.output", Value{{"tracks", Value::array({id.value})}, {"output", "none"}});
        run(e, "mix.send",
            Value{{"track", aux(k)},
                  {"bus", bus(k + 1)},
                  {"level_db", st.send_db},
                  {"pre_fader", st.link == 2}});
        auto& level = e.session_mut().track_mut(id)->lane_mut(AutoParam::send_level(0));
        level.set_point(st.send_step, static_cast<float>(st.send_db));
        level.set_point(st.send_step + 1, static_cast<float>(st.send_db) - 12.0f);
        m.marks.push_back(st.send_step + 1);
      }
      for (std::size_t j = 0; j < feeds.size(); ++j) {
        const auto& feed = feeds[j];
        const auto track = m.audio[j];
        run(e, "mix.send",
            Value{{"track", track.value},
                  {"bus", bus(feed.stage)},
                  {"level_db", feed.db},
                  {"pre_fader", feed.pre_fader}});
        if (!feed.direct)
          run(e, "track.output", Value{{"tracks", Value::array({track.value})}, {"output", "none"}});
      }
      m.present |= kBusChains;
    }
  }

  std::vector<model::ClipId> made_clips;
  for (const auto track : m.audio) {
    std::int64_t at = rng.coin() ? 512 * rng.in(0, 8) : rng.in(0, rate / 8);
    while (at < m.span - rate / 40) {
      auto& s = e.session_mut();
      const std::int64_t length = std::min(rng.in(rate / 60, rate / 6), m.span - at);
      const auto id = s.new_clip_id();
      auto c = model::clip::Clip::audio(id, "c", sources[static_cast<std::size_t>(rng.in(0, 2))],
                                        rng.in(0, rate / 2), at, length);
      static constexpr std::array<double, 5> kStretches{0.5, 2.0, 110.0 / 120.0, 130.0 / 120.0, 1.5};
      const double stretch =
          rng.coin() ? kStretches[static_cast<std::size_t>(rng.in(0, 4))] : rng.real(0.5, 2.0);
      const bool stretched = rng.coin();
      if (has(kStretch) && stretched) c.stretch = stretch;
      c.gain_db = rng.one_in(3) ? 0.0f : static_cast<float>(rng.real(-6.0, 3.0));
      for (auto* f : {&c.fade_in, &c.fade_out}) {
        const bool faded = rng.in(0, 2) > 0;
        const model::clip::Fade fade{rng.in(1, std::max<std::int64_t>(length / 2, 1)),
                                     static_cast<FadeShape>(rng.in(0, 4))};
        if (faded && has(kFades)) *f = fade;
        if (faded) m.marks.push_back(f == &c.fade_in ? at + fade.len : at + length - fade.len);
      }
      const bool enveloped = rng.coin();
      for (std::int64_t p = rng.in(0, length / 4); p < length; p += rng.in(1, length / 3 + 1)) {
        const auto db = static_cast<float>(rng.real(-24.0, 6.0));
        if (enveloped && has(kEnvelope)) c.gain_env.emplace_back(p, db);
        if (enveloped) m.marks.push_back(at + p);
      }
      const double fx = rng.real(-12.0, 6.0);
      const bool effected = rng.one_in(3);
      if (has(kClipFx) && effected) s.edit.values[fmt::format("clip_fx.{}.gain", id.get())] = fx;
      const double eq = rng.real(-12.0, 6.0);
      const bool equalized = rng.one_in(4);
      if (has(kInserts) && equalized) {
        s.edit.values[fmt::format("clip_fx.{}.eq.output_gain", id.get())] = eq;
        m.present |= kInserts;
      }
      m.marks.push_back(at);
      m.marks.push_back(at + length);
      made_clips.push_back(id);
      s.track_mut(track)->active_mut()->clips.mut().push_back(std::move(c));
      at += length + (rng.coin() ? 0 : rng.in(1, rate / 20));
    }
    e.session_mut().track_mut(track)->active_mut()->sort();
  }

  // Crossfades over some of the joins where clips meet, of every shape, reaching into both clips.
  for (const auto track : m.audio) {
    const std::vector<model::clip::Clip> clips = e.session().track(track)->clips();
    for (std::size_t j = 0; j + 1 < clips.size(); ++j) {
      const auto& c = clips[j];
      const auto& next = clips[j + 1];
      const bool faded = rng.coin();
      const std::int64_t before = rng.in(1, std::max<std::int64_t>(c.length / 2, 1));
      const std::int64_t after = rng.in(1, std::max<std::int64_t>(next.length / 2, 1));
      const auto shape = model::clip::label(static_cast<FadeShape>(rng.in(0, 4)));
      if (!faded || c.end() != next.start) continue;
      const std::int64_t join = c.end();
      m.marks.push_back(join - before);
      m.marks.push_back(join + after);
      if (has(kCrossfades)) {
        run(e, "edit.fades_create",
            Value{{"tracks", Value::array({track.value})},
                  {"start", join - before},
                  {"end", join + after},
                  {"shape", shape}});
        m.present |= kCrossfades;
      }
    }
  }

  // Steps: volume automation with one-sample steps converted to clip gain over a stretch of a track.
  {
    const auto track = m.audio[static_cast<std::size_t>(rng.in(0, 1))];
    const std::int64_t lo = rng.in(0, m.span / 2), hi = rng.in(lo + 1, m.span);
    std::vector<std::pair<std::int64_t, float>> steps;
    for (int k = static_cast<int>(rng.in(1, 6)); k > 0; --k) {
      const std::int64_t p = rng.in(lo, hi);
      steps.emplace_back(p, static_cast<float>(rng.real(-18.0, 6.0)));
      steps.emplace_back(p + 1, static_cast<float>(rng.real(-18.0, 6.0)));
      m.marks.push_back(p + 1);
    }
    if (has(kSteps)) {
      auto& lane = e.session_mut().track_mut(track)->lane_mut(AutoParam::volume());
      for (const auto& [p, db] : steps) lane.set_point(p, db);
      run(e, "automation.volume_to_clip_gain",
          Value{{"tracks", Value::array({track.value})}, {"start", lo}, {"end", hi}});
      for (const auto& t : e.session().track(track)->clips())
        if (!t.gain_env.empty()) m.present |= kSteps;
    }
  }
  // Volume automation: ramps and a step on each audio track.
  for (const auto track : m.audio) {
    std::vector<std::pair<std::int64_t, float>> points;
    for (int k = static_cast<int>(rng.in(2, 6)); k > 0; --k)
      points.emplace_back(rng.in(0, m.span), static_cast<float>(rng.real(-24.0, 6.0)));
    const std::int64_t step = rng.in(1, m.span - 1);
    points.emplace_back(step, -30.0f);
    points.emplace_back(step + 1, 0.0f);
    m.marks.push_back(step + 1);
    if (has(kAutomation)) {
      auto& lane = e.session_mut().track_mut(track)->lane_mut(AutoParam::volume());
      for (const auto& [p, db] : points) lane.set_point(p, db);
      m.present |= kAutomation;
    }
  }
  // Layering: a clip whose right neighbour meets it conformed to a tempo that makes it longer.
  {
    const auto track = m.audio[static_cast<std::size_t>(rng.in(0, 1))];
    const double bpm = rng.real(125.0, 200.0);
    const auto& clips = e.session().track(track)->clips();
    const auto k = static_cast<std::size_t>(rng.in(0, static_cast<std::int64_t>(clips.size())));
    std::optional<model::ClipId> chosen;
    for (std::size_t j = 0; j + 1 < clips.size() && !chosen; ++j) {
      const auto& c = clips[(k + j) % (clips.size() - 1)];
      const auto& next = clips[(k + j) % (clips.size() - 1) + 1];
      if (c.end() == next.start) chosen = c.id;
    }
    if (has(kLayering) && chosen) {
      run(e, "clip.conform_to_tempo", Value{{"clips", Value::array({chosen->value})}, {"source_bpm", bpm}});
      m.present |= kLayering;
    }
  }
  for (const auto track : m.audio)
    for (const auto& c : e.session().track(track)->clips()) {
      if (c.stretch != 1.0) m.present |= kStretch;
      if (c.fade_in.len > 0 || c.fade_out.len > 0) m.present |= kFades;
      if (e.session().edit.values.contains(fmt::format("clip_fx.{}.gain", c.id.get()))) m.present |= kClipFx;
    }
  if (has(kEnvelope))
    for (const auto track : m.audio)
      for (const auto& c : e.session().track(track)->clips())
        if (!c.gain_env.empty()) m.present |= kEnvelope;

  // Short notes with gaps between them, so a cut can be placed where nothing sounds.
  midi::Sequence seq;
  for (std::int64_t tick = 0; tick < 960; tick += rng.in(100, 300))
    seq.notes.push_back({.pitch = static_cast<std::uint8_t>(rng.in(48, 84)),
                         .velocity = 100,
                         .release_velocity = 64,
                         .channel = 0,
                         .start = tick,
                         .length = rng.in(30, 90)});
  const std::int64_t midi_start = rng.in(0, rate / 8);
  // Held notes: MIDI clips that end on a block boundary (of 512 or 1,024 samples, sometimes one sample
  // beside it) while their last note is held on past the end, where it must stop.
  std::vector<model::clip::Clip> held;
  std::vector<std::pair<std::int64_t, std::int64_t>> held_spans;
  // Joins: some of these clips meet the next between ticks, and the next strikes the pitch held over the
  // join at its first tick, which may round to a sample before the clip.
  bool joined = false;
  {
    const auto& tempo = e.session().tempo;
    std::optional<std::uint8_t> struck;  // the pitch held over the join into this clip
    for (std::int64_t at = rng.in(0, rate / 8); at < m.span - rate / 10;) {
      const std::int64_t grid = rng.coin() ? 512 : 1024;
      std::int64_t end = (at + rng.in(rate / 20, rate / 5)) / grid * grid + grid;
      if (rng.one_in(4)) end += rng.in(-1, 1);
      const bool join = later.coin() && has(kJoins);
      const std::int64_t struck_length = later.in(1, 200);
      if (join && tempo.tick_to_samples(tempo.samples_to_ticks(end, rate), rate) == end) ++end;
      const auto tick0 = tempo.samples_to_ticks(at, rate);
      const auto ticks = tempo.samples_to_ticks(end, rate) - tick0;
      midi::Sequence notes;
      if (struck) {
        notes.notes.push_back({.pitch = *struck,
                               .velocity = 100,
                               .release_velocity = 64,
                               .channel = 0,
                               .start = 0,
                               .length = struck_length});
        joined = true;
      }
      std::int64_t tick = rng.in(0, 100);
      for (; tick + 120 < ticks; tick += rng.in(100, 300))
        notes.notes.push_back({.pitch = static_cast<std::uint8_t>(rng.in(48, 84)),
                               .velocity = 100,
                               .release_velocity = 64,
                               .channel = 0,
                               .start = tick,
                               .length = rng.in(30, 90)});
      const std::int64_t last = std::max<std::int64_t>(0, ticks - rng.in(20, 120));
      const auto held_pitch = static_cast<std::uint8_t>(rng.in(48, 84));
      notes.notes.push_back({.pitch = held_pitch,
                             .velocity = 100,
                             .release_velocity = 64,
                             .channel = 0,
                             .start = last,
                             .length = ticks - last + rng.in(1, 960)});
      notes.sort();
      for (const auto& n : notes.notes)
        held_spans.emplace_back(tempo.tick_to_samples(tick0 + n.start, rate),
                                std::min(tempo.tick_to_samples(tick0 + n.end(), rate), end));
      held.push_back(model::clip::Clip::midi(model::ClipId{}, "h", at, end - at, std::move(notes)));
      const std::int64_t gap = rng.coin() ? 0 : rng.in(1, rate / 20);
      at = end + (join ? 0 : gap);
      struck.reset();
      if (join) struck = held_pitch;
    }
  }
  if (has(kHeldNotes)) {
    auto& s = e.session_mut();
    for (auto& c : held) {
      c.id = s.new_clip_id();
      m.marks.push_back(c.end());
      s.track_mut(m.instrument)->active_mut()->clips.mut().push_back(std::move(c));
    }
    s.track_mut(m.instrument)->active_mut()->sort();
    m.notes = std::move(held_spans);
    m.present |= kHeldNotes;
    if (joined) m.present |= kJoins;
  } else if (has(kMidi)) {
    auto& s = e.session_mut();
    for (const auto& n : seq.notes) {
      const auto tick0 = s.tempo.samples_to_ticks(midi_start, rate);
      m.notes.emplace_back(s.tempo.tick_to_samples(tick0 + n.start, rate),
                           s.tempo.tick_to_samples(tick0 + n.end(), rate));
    }
    s.track_mut(m.instrument)
        ->active_mut()
        ->clips.mut()
        .push_back(
            model::clip::Clip::midi(s.new_clip_id(), "m", midi_start, m.span - midi_start, std::move(seq)));
    m.present |= kMidi;
  }
  e.mark_clean();
  return m;
}

mix::Channels bounce(const Engine& e, const Made& m, std::size_t block = 512) {
  return mix::render_range(e.session(), 0, m.span + m.rate / 4, block);
}

// A block size other than the usual 512: where blocks begin changes nothing in a bounce, but for volume
// automation, which ramps across each block by design.
std::size_t other_block(Rng& rng) {
  static constexpr std::array<std::size_t, 6> kBlocks{64, 441, 1000, 1024, 2048, 4096};
  return rng.coin() ? kBlocks[static_cast<std::size_t>(rng.in(0, 5))]
                    : static_cast<std::size_t>(rng.in(32, 4096));
}

// The session without its automation lanes.
void without_automation(Engine& e) {
  auto& s = e.session_mut();
  for (auto& t : s.tracks) t.mut().automation.clear();
}

// The first place two renders differ by more than `allowed`, as text; empty when they agree.
// `may_vanish` lets a sample below it before become silence after (what stripping silence does).
// `until` limits the comparison to the samples before it.
std::string difference(const mix::Channels& a, const mix::Channels& b, float allowed, float may_vanish = 0.0f,
                       std::size_t until = SIZE_MAX) {
  if (a.size() != b.size()) return fmt::format("{} channels against {}", a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return fmt::format("{} samples against {}", a[c].size(), b[c].size());
    for (std::size_t i = 0; i < std::min(a[c].size(), until); ++i) {
      const float d = std::fabs(a[c][i] - b[c][i]);
      if (d <= allowed || (b[c][i] == 0.0f && std::fabs(a[c][i]) < may_vanish)) continue;
      return fmt::format("channel {} sample {}: {} against {} ({:.1f} dBFS)", c, i, a[c][i], b[c][i],
                         20.0 * std::log10(d));
    }
  }
  return {};
}

Value ids(const std::vector<model::TrackId>& tracks) {
  Value out = Value::array();
  for (auto t : tracks) out.push_back(t.value);
  return out;
}

bool inside_note(const Made& m, std::int64_t p) {
  return std::any_of(m.notes.begin(), m.notes.end(),
                     [&](const auto& n) { return n.first < p && p <= n.second; });
}

std::size_t clip_count(const Engine& e, const std::vector<model::TrackId>& tracks) {
  std::size_t n = 0;
  for (auto t : tracks) n += e.session().track(t)->clips().size();
  return n;
}

// A place worth cutting at: anywhere, a block or chunk boundary, a clip, fade or envelope edge, or one
// sample beside one of those.
std::int64_t pick(Rng& rng, const Made& m) {
  std::int64_t p = rng.in(1, m.span - 1);
  switch (rng.in(0, 3)) {
    case 1: {
      static constexpr std::array<std::int64_t, 4> kGrids{32, 512, 1024, 4096};
      const auto g = kGrids[static_cast<std::size_t>(rng.in(0, 3))];
      p = g * rng.in(1, std::max<std::int64_t>(m.span / g, 1)) + rng.in(-1, 1);
      break;
    }
    case 2:
    case 3:
      if (!m.marks.empty())
        p = m.marks[static_cast<std::size_t>(rng.in(0, static_cast<std::int64_t>(m.marks.size()) - 1))] +
            rng.in(-1, 1);
      break;
    default:
      break;
  }
  return std::clamp<std::int64_t>(p, 1, m.span - 1);
}

struct Outcome {
  std::string failure;  // empty when the sound held
  Edit edit = Edit::Separate;
  unsigned present = 0;
};

std::filesystem::path scratch_dir(std::uint64_t seed) {
  return std::filesystem::temp_directory_path() / fmt::format("halvorin-edit-sound-{}-{}", ::getpid(), seed);
}

// One edit made on the session of a seed with some material left out.
Outcome check(std::uint64_t seed, unsigned leave_out) {
  Made m = make_session(seed, leave_out);
  Engine& e = m.engine;
  Outcome out;
  out.present = m.present;
  out.edit = static_cast<Edit>(seed % kEdits);
  Rng rng{std::mt19937_64(seed ^ 0x9e3779b97f4a7c15ULL)};
  const std::size_t other = other_block(rng);
  const auto before = bounce(e, m);
  const auto history = e.undo_stack().size();
  const std::int64_t p = pick(rng, m);
  std::int64_t a = pick(rng, m), b = pick(rng, m);
  if (a > b) std::swap(a, b);
  if (a == b) b = std::min(a + 1 + rng.in(0, m.rate / 10), m.span);
  auto all = m.audio;
  all.push_back(m.instrument);
  const auto cut_tracks = [&](std::int64_t at) { return inside_note(m, at) ? ids(m.audio) : ids(all); };
  const auto range_tracks = [&] { return inside_note(m, a) || inside_note(m, b) ? ids(m.audio) : ids(all); };
  const auto all_clips = [&] {
    Value clips = Value::array();
    for (auto t : all)
      for (const auto& c : e.session().track(t)->clips()) clips.push_back(c.id.value);
    return clips;
  };
  // A drawn half of the audio clips, or the first one when none was drawn; none without audio clips.
  const auto drawn_clips = [&] {
    Value clips = Value::array();
    for (auto t : m.audio)
      for (const auto& c : e.session().track(t)->clips())
        if (rng.coin()) clips.push_back(c.id.value);
    if (clips.empty())
      for (auto t : m.audio)
        if (clips.empty() && !e.session().track(t)->clips().empty())
          clips.push_back(e.session().track(t)->clips().front().id.value);
    return clips;
  };
  std::string what;
  float allowed = kRounding;  // the edits that can only move or give back what is there are exact
  float may_vanish = 0.0f;
  std::size_t until = SIZE_MAX;  // where the edit may change the sound from
  std::string extra;             // a failure found on the way
  std::string refused;
  bool mix_unseen = false;  // the edit's effect is held track by track, not in the mix
  const auto act = [&](Engine& on, std::string_view id, const Value& params) {
    auto r = on.execute(id, params);
    if (!r && refused.empty()) refused = fmt::format("{} {}: {}", id, params.dump(), r.error().text());
  };

  switch (out.edit) {
    case Edit::Separate: {
      // A cut inside a held note ends the note there: the sound may change from the cut on, and a bounce
      // in other blocks must still end it there.
      const bool through = (m.present & kHeldNotes) && inside_note(m, p) && rng.coin();
      what = fmt::format("separate at {}{}", p, through ? " inside a held note" : "");
      act(e, "edit.separate", Value{{"tracks", through ? ids(all) : cut_tracks(p)}, {"at", p}});
      if (through) until = static_cast<std::size_t>(p);
      break;
    }
    case Edit::SeparateHeal: {
      what = fmt::format("separate at {} then heal", p);
      const auto pieces = clip_count(e, m.audio);
      act(e, "edit.separate", Value{{"tracks", ids(m.audio)}, {"at", p}});
      act(e, "edit.heal", Value{{"tracks", ids(m.audio)}, {"start", p}, {"end", p}});
      if (clip_count(e, m.audio) != pieces)
        extra = fmt::format("{} clips against {}", clip_count(e, m.audio), pieces);
      break;
    }
    case Edit::CutPasteSlip:
    case Edit::CutPasteShuffle: {
      const bool shuffle = out.edit == Edit::CutPasteShuffle;
      what = fmt::format("{} cut {}..{} and paste back", shuffle ? "shuffle" : "slip", a, b);
      act(e, "edit.mode", Value{{"mode", shuffle ? "shuffle" : "slip"}});
      act(e, "edit.cut", Value{{"tracks", range_tracks()}, {"start", a}, {"end", b}});
      act(e, "edit.paste", Value{{"tracks", range_tracks()}, {"at", a}});
      break;
    }
    case Edit::CopyPasteOver:
      what = fmt::format("copy {}..{} and paste over itself", a, b);
      act(e, "edit.copy", Value{{"tracks", range_tracks()}, {"start", a}, {"end", b}});
      act(e, "edit.paste", Value{{"tracks", range_tracks()}, {"at", a}});
      break;
    case Edit::Consolidate:
      what = fmt::format("consolidate {}..{}", a, b);
      act(e, "edit.consolidate", Value{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}});
      break;
    case Edit::SeparateOnGrid: {
      static constexpr std::array<std::int64_t, 5> kGrids{32, 512, 1000, 4096, 4410};
      const std::int64_t g = rng.coin() ? kGrids[static_cast<std::size_t>(rng.in(0, 4))] : rng.in(7, 5000);
      const bool heal = rng.coin();
      what = fmt::format("separate on a grid of {} over {}..{}{}", g, a, b, heal ? " then heal" : "");
      const auto pieces = clip_count(e, m.audio);
      act(e, "view.grid", Value{{"value", Value{{"samples", g}}}});
      act(e, "edit.separate_on_grid", Value{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}});
      if (heal) {
        act(e, "edit.heal", Value{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}});
        if (clip_count(e, m.audio) != pieces)
          extra = fmt::format("{} clips against {}", clip_count(e, m.audio), pieces);
      }
      break;
    }
    case Edit::StripSilence: {
      what = fmt::format("strip silence over {}..{}", a, b);
      // Only what lies below the threshold may go; on this material that is true silence, the ends of
      // fades and the faint edges a resampled source's silence gets. Each track's clips are held to that
      // where the edit measured them; in the mix, what a track lost below the threshold may lie under
      // another track's sound, so the mix is held only when nothing but true silence went.
      may_vanish = std::pow(10.0f, -96.0f / 20.0f);
      const std::int64_t end = m.span + m.rate / 4;
      std::vector<mix::Channels> tracks;
      for (auto t : m.audio) tracks.push_back(mix::render_clips(e.session(), t, 0, end));
      act(e, "edit.strip_silence",
          Value{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}, {"threshold_db", -96.0}});
      for (std::size_t k = 0; k < m.audio.size() && refused.empty(); ++k) {
        const auto now = mix::render_clips(e.session(), m.audio[k], 0, end);
        if (auto diff = difference(tracks[k], now, kRounding, may_vanish); !diff.empty()) {
          out.failure = fmt::format("{}, track {}: {}", what, k, diff);
          return out;
        }
        for (std::size_t c = 0; c < now.size(); ++c)
          for (std::size_t i = 0; i < now[c].size(); ++i)
            if (now[c][i] == 0.0f && tracks[k][c][i] != 0.0f) mix_unseen = true;
      }
      break;
    }
    case Edit::TrimBack: {
      // One-sample trims of a clip's start or end, then a trim back to where it was. Trimming drops the
      // envelope points it passes, so the trimmed stretch is kept where the clip's gain is held.
      // At the lowest rates the material can leave a track without clips: the other one is trimmed.
      const auto drawn = static_cast<std::size_t>(rng.in(0, 1));
      const auto track =
          e.session().track(m.audio[drawn])->clips().empty() ? m.audio[1 - drawn] : m.audio[drawn];
      const auto& clips = e.session().track(track)->clips();
      if (clips.empty()) {
        what = "no clip to trim";
        break;
      }
      const auto& c = clips[static_cast<std::size_t>(rng.in(0, static_cast<std::int64_t>(clips.size()) - 1))];
      const auto id = c.id;
      const std::int64_t start = c.start, end = c.end();
      const bool at_start = rng.coin() && (c.gain_env.empty() || c.gain_env.front().first > 1);
      std::int64_t n = std::min<std::int64_t>(rng.in(1, 40), c.length - 1);
      if (at_start && !c.gain_env.empty()) n = std::min(n, c.gain_env.front().first);
      // A fade from the other end that reaches into the trimmed stretch is shortened with the clip and
      // stays short when it is trimmed back: the trims stop where it begins.
      if (const auto& far = at_start ? c.fade_out : c.fade_in; far.len > 0)
        n = std::min(n, c.length - far.len);
      // A trim to the insertion trims every clip that spans it: where a crossfade partner lies over the
      // edge, the trims stop before reaching it.
      for (std::int64_t k = 1; k <= n; ++k)
        if (std::any_of(clips.begin(), clips.end(), [&, at = at_start ? start + k : end - k](const auto& o) {
              return o.id != id && o.start < at && at < o.end();
            }))
          n = k - 1;
      what = fmt::format("trim the {} of clip {} ({}..{}) by one sample {} times and back",
                         at_start ? "start" : "end", id.get(), start, end, n);
      for (std::int64_t k = 1; k <= n; ++k)
        act(e, at_start ? "edit.trim_start_to_insertion" : "edit.trim_end_to_insertion",
            Value{{"tracks", Value::array({track.value})}, {"at", at_start ? start + k : end - k}});
      act(e, "edit.trim_to_fill_selection",
          Value{{"clips", Value::array({id.get()})}, {"start", start}, {"end", end}});
      break;
    }
    case Edit::OfflineDuplicate: {
      const Value clips = drawn_clips();
      if (clips.empty()) {
        what = "no clips to process";
        break;
      }
      what = fmt::format("offline duplicate of clips {}", clips.dump());
      act(e, "duzuzevavu.process", Value{{"process", "duplicate"}, {"clips", clips}});
      break;
    }
    case Edit::MoveBack: {
      allowed = 0.0f;
      const std::int64_t d = rng.in(1, 2 * m.rate);
      what = fmt::format("move by {} and back", d);
      const auto clips = all_clips();
      act(e, "edit.move_clips", Value{{"clips", clips}, {"by", d}});
      act(e, "edit.move_clips", Value{{"clips", clips}, {"by", -d}});
      break;
    }
    case Edit::NudgeBack: {
      allowed = 0.0f;
      const std::int64_t step = rng.coin() ? 1 : rng.in(2, 2000);
      const std::int64_t count = rng.in(1, 20);
      what = fmt::format("nudge by {} x {} and back", count, step);
      const auto clips = all_clips();
      act(e, "view.nudge", Value{{"value", Value{{"samples", step}}}});
      for (std::int64_t k = 0; k < count; ++k)
        act(e, "edit.nudge", Value{{"clips", clips}, {"direction", 1}});
      act(e, "edit.nudge", Value{{"clips", clips}, {"direction", -1}, {"count", count}});
      break;
    }
    case Edit::FadeBack: {
      // A fade whose stretch holds no other clip's edge, made longer or shorter and of another shape, then
      // made as it was; a clip without fades is given one, which is then deleted. A fade that is a piece of
      // a longer curve (the clip trimmed or cut inside it) cannot be made again over the clip alone.
      allowed = 0.0f;
      what = "no fade to change";
      for (auto t : m.audio) {
        const auto& clips = e.session().track(t)->clips();
        const auto free = [&](model::ClipId self, std::int64_t lo, std::int64_t hi) {
          return std::none_of(clips.begin(), clips.end(), [&](const auto& o) {
            return o.id != self && ((o.start > lo && o.start < hi) || (o.end() > lo && o.end() < hi) ||
                                    o.start == lo || o.end() == hi || (o.start < lo && o.end() > hi));
          });
        };
        const Value track = Value::array({t.value});
        for (const auto& c : clips) {
          const bool in = c.fade_in.len > 0 || c.fade_out.len == 0;
          const auto& f = in ? c.fade_in : c.fade_out;
          const std::int64_t room = c.length - (in ? c.fade_out.len : c.fade_in.len) - 1;
          if (room < 2 || f.len > room || f.curve != 0 || f.skip != 0) continue;
          const std::int64_t other = rng.in(1, room);
          const auto range = [&](std::int64_t len) {
            return in ? std::pair{c.start, c.start + len} : std::pair{c.end() - len, c.end()};
          };
          const auto [lo, hi] = range(std::max(other, f.len));
          if (!free(c.id, lo, hi)) continue;
          const auto shape = model::clip::label(static_cast<FadeShape>(rng.in(0, 4)));
          const auto [a1, b1] = range(other);
          const auto [a2, b2] = range(f.len);
          const auto id = c.id.get();
          if (f.len == 0) {
            what = fmt::format("fade in clip {} over {} and delete it", id, other);
            act(e, "edit.fades_create",
                Value{{"tracks", track}, {"start", a1}, {"end", b1}, {"shape", shape}});
            act(e, "edit.fades_delete", Value{{"tracks", track}, {"start", a1}, {"end", a1}});
            break;
          }
          what = fmt::format("fade {} of clip {} to {} and back to {}", in ? "in" : "out", id, other, f.len);
          const auto old_shape = model::clip::label(f.shape);
          act(e, "edit.fades_create", Value{{"tracks", track}, {"start", a1}, {"end", b1}, {"shape", shape}});
          act(e, "edit.fades_create",
              Value{{"tracks", track}, {"start", a2}, {"end", b2}, {"shape", old_shape}});
          break;
        }
        if (what != "no fade to change") break;
      }
      break;
    }
    case Edit::SectionCopies: {
      // A copy made by duplicate, repeat or duplicate-extend against the section it copies, clips only.
      const auto kind = rng.in(0, 2);
      const char* id = kind == 0 ? "edit.duplicate" : kind == 1 ? "edit.repeat" : "edit.duplicate_extend";
      const std::int64_t count = kind == 1 ? 2 : 1;
      what = fmt::format("{} {}..{}", id, a, b);
      std::vector<mix::Channels> sections;
      for (auto t : m.audio) sections.push_back(mix::render_clips(e.session(), t, a, b));
      // What lies where the copies go stays in their gaps; clearing it first leaves only the copies.
      act(e, "edit.clear", Value{{"tracks", ids(m.audio)}, {"start", b}, {"end", b + count * (b - a)}});
      act(e, id, Value{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}, {"count", count}});
      if (!refused.empty()) {
        out.failure = fmt::format("{}: {}", what, refused);
        return out;
      }
      for (std::size_t k = 0; k < m.audio.size(); ++k) {
        const std::int64_t at = b + (count - 1) * (b - a);
        const auto copy = mix::render_clips(e.session(), m.audio[k], at, at + (b - a));
        if (auto diff = difference(sections[k], copy, kRounding); !diff.empty()) {
          out.failure = fmt::format("{}, track {}: {}", what, k, diff);
          return out;
        }
      }
      return out;
    }
    case Edit::RangeBounce: {
      // A bounce in other blocks, or of a range, plays what the same range of the whole bounce plays:
      // inserts at their settings from the first sample, held notes ended at their clip's end whatever
      // the blocks, the Master's latency made up. Volume automation ramps across each block by design, so
      // it is taken away first; notes held from before a range are not played, so for a range the
      // instrument is muted.
      allowed = 0.0f;
      without_automation(e);
      const bool range = rng.coin();
      const std::int64_t from = range ? p : 0;
      if (range) e.session_mut().track_mut(m.instrument)->mixer.mute = true;
      const std::size_t block = range && rng.coin() ? 512 : other;
      const std::int64_t end = m.span + m.rate / 4;
      what = fmt::format("bounce {}..{} in blocks of {}", from, end, block);
      auto whole = bounce(e, m);
      for (auto& ch : whole) ch.erase(ch.begin(), ch.begin() + from);
      if (auto diff = difference(whole, mix::render_range(e.session(), from, end, block), 0.0f);
          !diff.empty())
        out.failure = fmt::format("{}: {}", what, diff);
      return out;
    }
    case Edit::NeutralProcess: {
      // An offline process that leaves the audio as it is (or a pair that undo each other) over clips with
      // gain, envelopes, fades and crossfades; the replacements play what the clips played.
      const Value clips = drawn_clips();
      if (clips.empty()) {
        what = "no clips to process";
        break;
      }
      static constexpr std::array<const char*, 4> kProcesses{"gain", "eq_7band", "invert", "reverse"};
      const auto k = static_cast<std::size_t>(rng.in(0, 3));
      const char* process = kProcesses[k];
      const Value params = k == 0 ? Value{{"db", 0.0}} : Value::object();
      what =
          fmt::format("{}{} of clips {}", process, k < 2 ? " at neutral settings" : " twice", clips.dump());
      for (int times = k < 2 ? 1 : 2; times > 0; --times)
        act(e, "duzuzevavu.process", Value{{"process", process}, {"params", params}, {"clips", clips}});
      break;
    }
    case Edit::BypassLatency: {
      // The look-ahead inserts only delay: bypassed, their tracks are no longer late, and the automation
      // after them and the Master's meet the same audio as before.
      allowed = 0.0f;
      what = "no look-ahead insert to bypass";
      const bool master_too = rng.coin();
      std::vector<std::pair<model::TrackId, std::size_t>> slots;
      for (const auto& tc : e.session().tracks) {
        const auto& t = tc.get();
        if (t.kind == model::track::TrackKind::Master && !master_too) continue;
        for (std::size_t k = 0; k < t.mixer.inserts.size(); ++k)
          if (t.mixer.inserts[k] && t.mixer.inserts[k]->plugin == "maximizer") slots.emplace_back(t.id, k);
      }
      if (!slots.empty())
        what = fmt::format("bypass the look-ahead inserts{}", master_too ? ", the Master's too" : "");
      for (const auto& [t, k] : slots)
        act(e, "mix.insert_bypass", Value{{"track", t.value}, {"slot", k}, {"value", true}});
      break;
    }
    case Edit::PointFadesDelete: {
      // At a drawn place, or half of the time inside a drawn fade. A fade the point lies in goes, and its
      // clip and the clips overlapping it on that side meet in their overlap, moving their fades there by
      // at most its length: each track's clips may change only over those fades and overlaps. A crossfade
      // elsewhere keeps its layering and sound.
      std::vector<std::pair<std::int64_t, std::int64_t>> fades;
      for (auto t : m.audio)
        for (const auto& c : e.session().track(t)->clips()) {
          if (c.fade_in.len > 0) fades.emplace_back(c.start, c.start + c.fade_in.len);
          if (c.fade_out.len > 0) fades.emplace_back(c.end() - c.fade_out.len, c.end());
        }
      std::int64_t at = p;
      if (!fades.empty() && rng.coin()) {
        const auto [lo, hi] = fades[static_cast<std::size_t>(rng.in(0, std::ssize(fades) - 1))];
        at = rng.in(lo, hi - 1);
      }
      using model::clip::Clip;
      const auto in_in = [&](const Clip& c) { return c.start <= at && at < c.start + c.fade_in.len; };
      const auto in_out = [&](const Clip& c) { return c.end() - c.fade_out.len <= at && at < c.end(); };
      // Per track the stretch that may change, empty when the point lies in none of its fades.
      std::vector<std::pair<std::int64_t, std::int64_t>> stretch(m.audio.size(), {0, 0});
      for (std::size_t k = 0; k < m.audio.size(); ++k) {
        const auto& clips = e.session().track(m.audio[k])->clips();
        auto& [lo, hi] = stretch[k];
        const auto take = [&](std::int64_t from, std::int64_t to) {
          if (from >= to) return;
          if (lo == hi) lo = from, hi = to;
          lo = std::min(lo, from);
          hi = std::max(hi, to);
        };
        // The overlap of `left` and `right`, and their fades reaching into it, moved by up to its length.
        const auto meet = [&](const Clip& left, const Clip& right) {
          const std::int64_t from = std::max(left.start, right.start), to = std::min(left.end(), right.end());
          if (from >= to) return;
          take(from, to);
          for (const Clip* c : {&left, &right})
            for (const auto& [a, b] : {std::pair{c->start, c->start + c->fade_in.len},
                                       std::pair{c->end() - c->fade_out.len, c->end()}})
              if (a < b && a < to && from < b) take(a - (to - from), b + (to - from));
        };
        const auto before = [](const Clip& a, const Clip& b) {
          return std::pair{a.start, a.id} < std::pair{b.start, b.id};
        };
        for (const auto& c : clips) {
          if (in_in(c)) take(c.start, c.start + c.fade_in.len);
          if (in_out(c)) take(c.end() - c.fade_out.len, c.end());
          for (const auto& o : clips) {
            if (in_out(c) && before(c, o)) meet(c, o);
            if (in_in(c) && before(o, c)) meet(o, c);
          }
        }
      }
      const bool touched =
          std::any_of(stretch.begin(), stretch.end(), [](auto s) { return s.first < s.second; });
      const Value tracks = ids(m.audio);
      if (!touched) {
        allowed = 0.0f;
        what = fmt::format("fades delete at {}, inside no fade", at);
        act(e, "edit.fades_delete", Value{{"tracks", tracks}, {"start", at}, {"end", at}});
        break;
      }
      what = fmt::format("fades delete at {}, inside a fade", at);
      const std::int64_t end = m.span + m.rate / 4;
      const auto outside = [&](std::size_t k) {
        auto sound = mix::render_clips(e.session(), m.audio[k], 0, end);
        for (auto& ch : sound) {
          const auto from = std::clamp<std::int64_t>(stretch[k].first, 0, std::ssize(ch));
          const auto to = std::clamp<std::int64_t>(stretch[k].second, from, std::ssize(ch));
          std::fill(ch.begin() + from, ch.begin() + to, 0.0f);
        }
        return sound;
      };
      std::vector<mix::Channels> tracks_before;
      for (std::size_t k = 0; k < m.audio.size(); ++k) tracks_before.push_back(outside(k));
      act(e, "edit.fades_delete", Value{{"tracks", tracks}, {"start", at}, {"end", at}});
      for (std::size_t k = 0; k < m.audio.size() && refused.empty(); ++k)
        if (auto diff = difference(tracks_before[k], outside(k), kRounding); !diff.empty()) {
          out.failure = fmt::format("{}, track {} outside {}..{}: {}", what, k, stretch[k].first,
                                    stretch[k].second, diff);
          return out;
        }
      mix_unseen = true;
      break;
    }
    case Edit::SaveOpen: {
      // Through a saved document, opened, or imported into a new session at the same rate.
      allowed = 0.0f;
      const auto dir = scratch_dir(seed);
      std::filesystem::create_directories(dir);
      const auto path = (dir / "s.json").string();
      act(e, "session.save_as", Value{{"path", path}});
      Engine other;
      // Importing session data leaves out Master tracks by design: a session with one is opened. It leaves
      // out the tempo map too, and the notes follow the map of the session they come into: that session
      // is given the same map first, as one made for the same song would have.
      const bool open = rng.in(0, 3) > 0 || (m.present & (kMasterLatency | kLatency));
      what = open ? "save and open" : "save and import session data";
      if (open) {
        act(other, "session.open", Value{{"path", path}});
      } else {
        act(other, "session.new", Value{{"sample_rate", m.rate}});
        other.session_mut().tempo = e.session().tempo;
        act(other, "file.import_session_data", Value{{"path", path}});
      }
      auto diff = refused.empty() ? difference(before, bounce(other, m), 0.0f) : refused;
      std::filesystem::remove_all(dir);
      if (!diff.empty()) out.failure = fmt::format("{}: {}", what, diff);
      return out;
    }
  }
  if (!refused.empty()) {
    out.failure = fmt::format("{}: {}", what, refused);
    return out;
  }
  const auto after = bounce(e, m);
  if (auto diff = mix_unseen ? std::string{} : difference(before, after, allowed, may_vanish, until);
      !diff.empty() || !extra.empty()) {
    out.failure = fmt::format("{}: {}", what, diff.empty() ? extra : diff);
    return out;
  }
  if (until != SIZE_MAX) {
    // Past the cut the note must end at the cut, in any blocks (volume automation aside).
    Engine plain(e.session());
    without_automation(plain);
    if (auto diff = difference(bounce(plain, m), bounce(plain, m, other), 0.0f); !diff.empty()) {
      out.failure = fmt::format("{}, bounced in blocks of {}: {}", what, other, diff);
      return out;
    }
  }
  // Undo gives back the first bounce and redo the second, exactly; so does the saved session, opened.
  const auto steps = e.undo_stack().size() - history;
  for (std::size_t k = 0; k < steps; ++k) e.undo();
  if (auto diff = difference(before, bounce(e, m), 0.0f); !diff.empty()) {
    out.failure = fmt::format("{}, undone: {}", what, diff);
    return out;
  }
  for (std::size_t k = 0; k < steps; ++k) e.redo();
  if (auto diff = difference(after, bounce(e, m), 0.0f); !diff.empty()) {
    out.failure = fmt::format("{}, undone and redone: {}", what, diff);
    return out;
  }
  if (rng.one_in(4)) {
    const auto dir = scratch_dir(seed);
    std::filesystem::create_directories(dir);
    const auto path = (dir / "s.json").string();
    act(e, "session.save_as", Value{{"path", path}});
    Engine other;
    act(other, "session.open", Value{{"path", path}});
    auto diff = refused.empty() ? difference(after, bounce(other, m), 0.0f) : refused;
    std::filesystem::remove_all(dir);
    if (!diff.empty()) out.failure = fmt::format("{}, saved and opened: {}", what, diff);
  }
  return out;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(EditsKeepTheSound, OverGeneratedSessions) {
  const bool one = std::getenv("HALVORIN_EDIT_SEED") != nullptr;
  const std::uint64_t first =
      one ? env_number("HALVORIN_EDIT_SEED", 1) : env_number("HALVORIN_EDIT_FIRST", 1);
  const std::uint64_t count = one ? 1 : env_number("HALVORIN_EDIT_SESSIONS", 200);
  const char* report_path = std::getenv("HALVORIN_EDIT_REPORT");
  std::ofstream report;
  if (report_path != nullptr) report.open(report_path);
  // HALVORIN_EDIT_ONLY=name (a material) leaves out the other material, to list the cases of one fault.
  unsigned leave_out = 0;
  if (const char* only = std::getenv("HALVORIN_EDIT_ONLY"))
    for (const auto& [material, name] : kMaterials)
      if (std::string_view(name) != only && material != kMidi) leave_out |= material;
  // HALVORIN_EDIT_LEAVE_OUT=name,name,... leaves out the material named.
  if (const char* out = std::getenv("HALVORIN_EDIT_LEAVE_OUT"))
    for (std::string_view rest = out; !rest.empty();) {
      const auto comma = std::min(rest.find(','), rest.size());
      for (const auto& [material, name] : kMaterials)
        if (rest.substr(0, comma) == name) leave_out |= material;
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  std::size_t failed = 0;
  // HALVORIN_EDIT_KIND=name (an edit) runs only the seeds of that edit.
  const char* kind = std::getenv("HALVORIN_EDIT_KIND");
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const auto edit = static_cast<Edit>(seed % kEdits);
    if (kind != nullptr && kEditNames[static_cast<std::size_t>(edit)] != std::string_view(kind)) continue;
    const auto outcome = check(seed, leave_out);
    if (outcome.failure.empty()) continue;
    const auto line =
        fmt::format("seed {} [{}; {}]: {}", seed, kEditNames[static_cast<std::size_t>(outcome.edit)],
                    material_names(outcome.present), outcome.failure);
    if (report.is_open()) report << line << '\n';
    ADD_FAILURE() << line << "\n  repro: HALVORIN_EDIT_SEED=" << seed
                  << " halvorin_engine_tests --gtest_filter=EditsKeepTheSound.*";
    // A report lists every failing case; without one the first ten are enough.
    if (++failed == 10 && !report.is_open()) break;
  }
}

}  // namespace
}  // namespace halvorin::engine
