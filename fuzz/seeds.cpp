// Writes the seed files our own code makes into per-target folders under the given directory: the demo
// session and what the engine saves from it (track preset, clip group file, MIDI export), audio from our
// encoders in each depth and variant, and a VST3 state from the test plug-in. scripts/fuzz adds files from
// sox, ffmpeg, flac and mido, then minimises everything into fuzz/corpus.
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/flac.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/engine/demo.hpp>
#include <halvorin/json/value.hpp>
#include <halvorin/model/base64.hpp>
#include <halvorin/vst3_host/host.hpp>
#include <halvorin/vst3_host/plugin.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace halvorin;

namespace {

// Builds small, valid inputs and stores them in one folder per fuzz target. main runs three stages
// in turn: encoded audio, files from the demo engine, then plug-in state. Most results go from
// memory to disk through put, while engine commands that write their own files go through a
// scratch folder and are copied out. Each encoder, command or plug-in result passes must before it
// is used, so the first failure ends the process with status 1 and leaves the seeds already
// written in place.
void put(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Views the characters as bytes without copying them; the length comes from the view, so no
// terminating zero is written.
void put(const fs::path& path, std::string_view text) {
  put(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void must(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "seeds: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// Channel c runs at c + 1 times the base frequency, so channels hold different data: at frame 10
// the first is 0.5 * sin(0.5), about 0.24, and the second 0.5 * sin(1.0), about 0.42. The peak of
// 0.5 stays clear of full scale.
audio_io::AudioBuffer tone(std::size_t channels, std::size_t frames) {
  audio_io::AudioBuffer b;
  b.sample_rate = 44100;
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<float> ch(frames);
    for (std::size_t i = 0; i < frames; ++i) ch[i] = 0.5f * std::sin(0.05f * static_cast<float>(i * (c + 1)));
    b.channels.push_back(std::move(ch));
  }
  return b;
}

// The loop writes one WAV and one AIFF per depth and a FLAC for the integer ones, then three WAV
// variants follow: 14 files in all. Clips of at most 64 frames keep the seeds small.
void audio(const fs::path& out) {
  using audio_io::BitDepth;
  const auto mono = tone(1, 64);
  const auto stereo = tone(2, 48);
  audio_io::BwfInfo bwf{"seed", "halvorin", "ref", "2026-01-01", "12:00:00", 44100};
  for (auto depth : {BitDepth::Int16, BitDepth::Int24, BitDepth::Int32, BitDepth::Float32}) {
    const std::string d(audio_io::bit_depth_name(depth));
    auto wav = audio_io::wav::encode(stereo, depth, false, std::nullopt, false, std::nullopt);
    must(wav.has_value(), "wav");
    put(out / "wav" / ("stereo-" + d + ".wav"), *wav);
    auto aiff = audio_io::encode(mono, {audio_io::FileFormat::Aiff, depth, false, std::nullopt});
    must(aiff.has_value(), "aiff");
    put(out / "aiff" / ("mono-" + d + ".aiff"), *aiff);
    // FLAC stores integer samples only, so the float depth has no FLAC seed.
    if (depth != BitDepth::Float32) {
      auto flac = audio_io::flac::encode(stereo, depth, false);
      must(flac.has_value(), "flac");
      put(out / "flac" / ("stereo-" + d + ".flac"), *flac);
    }
  }
  auto bext = audio_io::wav::encode(mono, BitDepth::Int24, false, bwf, false, std::nullopt);
  auto rf64 = audio_io::wav::encode(stereo, BitDepth::Float32, false, std::nullopt, true, std::nullopt);
  // The mask 0x7 has three bits set, one for each of the three channels.
  auto masked = audio_io::wav::encode(tone(3, 16), BitDepth::Int16, false, std::nullopt, false, 0x7u);
  // All three are checked before the first is dereferenced below.
  must(bext && rf64 && masked, "wav variants");
  put(out / "wav" / "bwf.wav", *bext);
  put(out / "wav" / "rf64.wav", *rf64);
  put(out / "wav" / "extensible.wav", *masked);
}

// Sessions are serialised in memory and put directly; the preset, clip group and MIDI file are
// written by commands that take a path, so they land in the work folder first.
void engine_files(const fs::path& out) {
  auto engine = engine::demo::demo_engine();
  auto text = engine.session().to_json();
  must(text.has_value(), "session");
  put(out / "session" / "demo.brakel", *text);
  auto blank = engine::Engine().session().to_json();
  must(blank.has_value(), "blank session");
  put(out / "session" / "blank.brakel", *blank);
  // The same session text also seeds a second target, which has its own folder.
  put(out / "import_session_data" / "demo.brakel", *text);

  const fs::path work = out / "work";
  fs::create_directories(work);
  const auto& tracks = engine.session().tracks;
  auto saved = engine.execute("track.save_preset", json::Value{{"path", (work / "t.preset").string()},
                                                               {"track", tracks.front()->id.value}});
  must(saved.has_value(), "track preset");
  // Unlike put, copy_file does not create the parent folder. Overwriting lets the program run
  // again on the same output directory.
  fs::create_directories(out / "track_preset");
  fs::copy_file(work / "t.preset", out / "track_preset" / "demo.preset",
                fs::copy_options::overwrite_existing);

  // Made an array explicitly, so a session without clips would still pass an empty list.
  json::Value clips = json::Value::array();
  for (const auto* clip : engine.session().all_clips()) clips.push_back(clip->id.value);
  auto group = engine.execute("file.export_clip_groups",
                              json::Value{{"path", (work / "g.bfgrp").string()}, {"clips", clips}});
  // The message argument is evaluated even on success, so error() is asked for only when there is
  // no value.
  must(group.has_value(), group ? "" : group.error().text());
  fs::create_directories(out / "clip_group");
  fs::copy_file(work / "g.bfgrp", out / "clip_group" / "demo.bfgrp", fs::copy_options::overwrite_existing);

  auto midi = engine.execute("file.export_midi", json::Value{{"path", (work / "m.mid").string()}});
  must(midi.has_value(), midi ? "" : midi.error().text());
  fs::create_directories(out / "smf");
  fs::copy_file(work / "m.mid", out / "smf" / "demo.mid", fs::copy_options::overwrite_existing);
  fs::remove_all(work);
}

// The search path has to be set before the registry is asked for the plug-in; the last argument
// replaces a value inherited from the caller's environment.
void vst3_state(const fs::path& out, const char* plugins) {
  ::setenv("VST3_PATH", plugins, 1);
  auto plugin = vst3_host::registry::instantiate_plugin("vst3:01AB00112233445566778899AABBCCDD");
  must(plugin.has_value(), "test plug-in");
  auto state = (*plugin)->save_state();
  must(state.has_value(), "vst3 state");
  put(out / "vst3_state" / "gain.state", *state);
  // The same state again as base64 text, for the target that takes the encoded form.
  put(out / "base64" / "gain.b64", model::b64::encode(*state));
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a seed cannot be made and 0 when all stages finish.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
    return 2;
  }
  const fs::path out = argv[1];
  audio(out);
  engine_files(out);
  vst3_state(out, HALVORIN_FUZZ_VST3_PLUGINS);
  // Comes last: the plug-in instance held in vst3_state has been released by the time that
  // function returns, so the hosts are not shut down under it.
  engine::shutdown_plugin_hosts();
  return 0;
}
