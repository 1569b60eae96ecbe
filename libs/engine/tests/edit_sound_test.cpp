// Edits whose purpose is not to change the sound must not change it. Sessions are generated from a seed
// (stretched audio clips with offsets, fades of every shape, gain envelopes and clip gain, MIDI clips on
// an instrument track), one such edit is made, and the bounce before is held against the bounce after.
//
// HALVORIN_EDIT_SESSIONS=n runs n sessions (default 240); HALVORIN_EDIT_SEED=s runs the one session of a
// failing seed, which every failure prints.

#include <halvorin/engine/engine.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/mix/clip_render.hpp>
#include <halvorin/mix/render.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "test_support.hpp"

namespace halvorin::engine {
namespace {

using json::Value;
using model::clip::FadeShape;
using testing::run;

constexpr std::uint32_t kRate = 8000;
constexpr std::int64_t kSpan = 4 * kRate;  // the generated material lies in the first four seconds
// The renderer steps clip gain every 32 samples and a cut moves where the steps fall; a stretched piece
// starts at the nearest whole source frame. With material this slow both stay far below this; every
// fault the test is after (a shifted source, a lost level, a stray fade) is far above it.
constexpr float kTolerance = 0.01f;

struct Rng {
  std::mt19937_64 g;
  std::int64_t in(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(g);
  }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g); }
  bool coin() { return in(0, 1) == 1; }
};

// Slow sines: a half-frame shift moves them by far less than the tolerance.
audio_io::AudioBuffer slow_audio(Rng& rng, std::int64_t frames) {
  std::vector<std::vector<float>> channels(2, std::vector<float>(static_cast<std::size_t>(frames)));
  for (auto& ch : channels) {
    const double f1 = rng.real(1.0, 6.0), f2 = rng.real(6.0, 14.0), p = rng.real(0.0, 6.28);
    for (std::size_t i = 0; i < ch.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      ch[i] = static_cast<float>(0.3 * std::sin(6.2831853 * f1 * t + p) + 0.2 * std::sin(6.2831853 * f2 * t));
    }
  }
  return audio_io::AudioBuffer{std::move(channels), kRate};
}

model::clip::Fade fade(Rng& rng, std::int64_t length) {
  if (rng.in(0, 3) == 0 || length < 1600) return {};
  return {rng.in(800, length / 2), static_cast<FadeShape>(rng.in(0, 4))};
}

struct Made {
  Engine engine;
  std::vector<model::TrackId> audio;
  model::TrackId instrument{};
  std::vector<std::pair<std::int64_t, std::int64_t>> notes;  // sounding spans on the timeline
};

Made make_session(std::uint64_t seed) {
  Rng rng{std::mt19937_64(seed)};
  Made m{Engine(), {}, {}, {}};
  Engine& e = m.engine;
  run(e, "session.new", Value{{"sample_rate", kRate}});
  for (const char* name : {"A", "B"})
    run(e, "track.new", Value{{"format", "stereo"}, {"kind", "audio"}, {"name", name}});
  run(e, "track.new",
      Value{
          {"format", "stereo"}, {"kind", "instrument"}, {"name", "I"}, {"instrument", "subtractive_synth"}});
  auto& s = e.session_mut();
  for (const char* name : {"A", "B"}) m.audio.push_back(s.track_by_name(name)->id);
  m.instrument = s.track_by_name("I")->id;

  const auto source =
      io::add_source(s, "slow", slow_audio(rng, 6 * kRate), std::nullopt, audio_io::FileFormat::Wav);
  for (const auto track : m.audio) {
    std::int64_t at = rng.in(0, kRate / 2);
    while (at < kSpan - 2000) {
      const std::int64_t length = std::min(rng.in(1200, 12000), kSpan - at);
      auto c = model::clip::Clip::audio(s.new_clip_id(), "c", source, rng.in(0, kRate), at, length);
      c.stretch = rng.coin() ? 1.0 : rng.real(0.5, 2.0);
      c.gain_db = static_cast<float>(rng.real(-6.0, 3.0));
      c.fade_in = fade(rng, length);
      c.fade_out = fade(rng, length);
      if (rng.coin())
        for (std::int64_t p = rng.in(0, 400); p < length; p += rng.in(400, 3000))
          c.gain_env.emplace_back(p, static_cast<float>(rng.real(-12.0, 0.0)));
      s.track_mut(track)->active_mut()->clips.mut().push_back(std::move(c));
      at += length + (rng.coin() ? 0 : rng.in(1, 3000));
    }
  }
  // Short notes with gaps between them, so a cut can be placed where nothing sounds.
  midi::Sequence seq;
  for (std::int64_t tick = 0; tick < 6000; tick += rng.in(300, 900))
    seq.notes.push_back({.pitch = static_cast<std::uint8_t>(rng.in(48, 72)),
                         .velocity = 100,
                         .release_velocity = 64,
                         .channel = 0,
                         .start = tick,
                         .length = rng.in(60, 240)});
  const std::int64_t midi_start = rng.in(0, kRate);
  const std::int64_t midi_length = kSpan - midi_start;
  for (const auto& n : seq.notes) {
    const auto tick0 = s.tempo.samples_to_ticks(midi_start, kRate);
    m.notes.emplace_back(s.tempo.tick_to_samples(tick0 + n.start, kRate),
                         s.tempo.tick_to_samples(tick0 + n.end(), kRate));
  }
  s.track_mut(m.instrument)
      ->active_mut()
      ->clips.mut()
      .push_back(model::clip::Clip::midi(s.new_clip_id(), "m", midi_start, midi_length, std::move(seq)));
  return m;
}

mix::Channels bounce(const Engine& e) {
  return mix::render_range(e.session(), 0, kSpan + kRate, 512);
}

// The first place two renders differ by more than the tolerance, as text; empty when they agree.
std::string difference(const mix::Channels& a, const mix::Channels& b) {
  if (a.size() != b.size()) return fmt::format("{} channels against {}", a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return fmt::format("{} samples against {}", a[c].size(), b[c].size());
    for (std::size_t i = 0; i < a[c].size(); ++i)
      if (!(std::fabs(a[c][i] - b[c][i]) <= kTolerance))
        return fmt::format("channel {} sample {}: {} against {}", c, i, a[c][i], b[c][i]);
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

std::size_t audio_clips(const Engine& e, const std::vector<model::TrackId>& tracks) {
  std::size_t n = 0;
  for (auto t : tracks) n += e.session().track(t)->clips().size();
  return n;
}

// One edit made on a generated session; returns what went wrong, empty when the sound held.
std::string check(std::uint64_t seed) {
  Made m = make_session(seed);
  Engine& e = m.engine;
  Rng rng{std::mt19937_64(seed ^ 0x9e3779b97f4a7c15ULL)};
  const auto before = bounce(e);
  const std::int64_t p = rng.in(1, kSpan - 1);
  std::int64_t a = rng.in(0, kSpan - 2);
  std::int64_t b = rng.in(a + 1, std::min(a + 2 * kRate, kSpan));
  auto all = m.audio;
  all.push_back(m.instrument);
  // A note cut in two ends at the cut: the instrument track is cut only where nothing sounds.
  const auto cut_tracks = [&](std::int64_t at) { return inside_note(m, at) ? ids(m.audio) : ids(all); };
  const auto fails = [&](std::string_view what, const std::string& diff) {
    return diff.empty() ? std::string() : fmt::format("{}: {}", what, diff);
  };

  switch (seed % 9) {
    case 0:
      run(e, "edit.separate", Value{{"tracks", cut_tracks(p)}, {"at", p}});
      return fails(fmt::format("separate at {}", p), difference(before, bounce(e)));
    case 1: {
      const auto pieces = audio_clips(e, m.audio);
      run(e, "edit.separate", Value{{"tracks", ids(m.audio)}, {"at", p}});
      run(e, "edit.heal", Value{{"tracks", ids(m.audio)}, {"start", p}, {"end", p}});
      if (audio_clips(e, m.audio) != pieces)
        return fmt::format("separate at {} then heal: {} clips against {}", p, audio_clips(e, m.audio),
                           pieces);
      return fails(fmt::format("separate at {} then heal", p), difference(before, bounce(e)));
    }
    case 2: {
      const auto tracks = inside_note(m, a) || inside_note(m, b) ? ids(m.audio) : ids(all);
      run(e, "edit.copy", Value{{"tracks", tracks}, {"start", a}, {"end", b}});
      run(e, "edit.paste", Value{{"tracks", tracks}, {"at", a}});
      return fails(fmt::format("copy {}..{} and paste at {}", a, b, a), difference(before, bounce(e)));
    }
    case 3: {
      const auto tracks = inside_note(m, a) || inside_note(m, b) ? ids(m.audio) : ids(all);
      run(e, "edit.mode", Value{{"mode", "shuffle"}});
      run(e, "edit.cut", Value{{"tracks", tracks}, {"start", a}, {"end", b}});
      run(e, "edit.paste", Value{{"tracks", tracks}, {"at", a}});
      return fails(fmt::format("shuffle cut {}..{} and paste back", a, b), difference(before, bounce(e)));
    }
    case 4:
    case 5:
    case 6: {
      // The copy against the section it copies, track by track, clips only.
      const char* id = seed % 9 == 4   ? "edit.duplicate"
                       : seed % 9 == 5 ? "edit.repeat"
                                       : "edit.duplicate_extend";
      const std::int64_t count = seed % 9 == 5 ? 2 : 1;
      const Value params{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}, {"count", count}};
      std::vector<mix::Channels> sections;
      for (auto t : m.audio) sections.push_back(mix::render_clips(e.session(), t, a, b));
      // What lies where the copies go stays in their gaps; clearing it first leaves only the copies.
      run(e, "edit.clear", Value{{"tracks", ids(m.audio)}, {"start", b}, {"end", b + count * (b - a)}});
      run(e, id, params);
      for (std::size_t k = 0; k < m.audio.size(); ++k) {
        const std::int64_t at = b + (count - 1) * (b - a);
        const auto copy = mix::render_clips(e.session(), m.audio[k], at, at + (b - a));
        if (auto diff = difference(sections[k], copy); !diff.empty())
          return fmt::format("{} {}..{}, track {}: {}", id, a, b, k, diff);
      }
      return {};
    }
    case 7: {
      const std::int64_t d = rng.in(1, 3 * kRate);
      Value clips = Value::array();
      for (auto t : all)
        for (const auto& c : e.session().track(t)->clips()) clips.push_back(c.id.value);
      run(e, "edit.move_clips", Value{{"clips", clips}, {"by", d}});
      run(e, "edit.move_clips", Value{{"clips", clips}, {"by", -d}});
      return fails(fmt::format("move by {} and back", d), difference(before, bounce(e)));
    }
    default: {
      // Through a saved document into a new session at the same rate.
      const auto dir =
          std::filesystem::temp_directory_path() / fmt::format("halvorin-edit-sound-{}-{}", ::getpid(), seed);
      std::filesystem::create_directories(dir);
      const auto path = (dir / "s.json").string();
      if (seed % 2 == 0) {
        run(e, "edit.consolidate", Value{{"tracks", ids(m.audio)}, {"start", a}, {"end", b}});
        auto diff = fails(fmt::format("consolidate {}..{}", a, b), difference(before, bounce(e)));
        std::filesystem::remove_all(dir);
        return diff;
      }
      run(e, "session.save_as", Value{{"path", path}});
      Engine other;
      run(other, "session.new", Value{{"sample_rate", kRate}});
      run(other, "file.import_session_data", Value{{"path", path}});
      auto diff = fails("import session data", difference(before, bounce(other)));
      std::filesystem::remove_all(dir);
      return diff;
    }
  }
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(EditsKeepTheSound, OverGeneratedSessions) {
  const bool one = std::getenv("HALVORIN_EDIT_SEED") != nullptr;
  const std::uint64_t first = env_number("HALVORIN_EDIT_SEED", 1);
  const std::uint64_t count = one ? 1 : env_number("HALVORIN_EDIT_SESSIONS", 240);
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const auto failure = check(seed);
    ASSERT_TRUE(failure.empty()) << "seed " << seed << ": " << failure
                                 << "\n  repro: HALVORIN_EDIT_SEED=" << seed
                                 << " halvorin_engine_tests --gtest_filter=EditsKeepTheSound.*";
  }
}

}  // namespace
}  // namespace halvorin::engine
