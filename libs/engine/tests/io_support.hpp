#pragma once
// Fixtures of the session file and media tests: a temporary folder, generated audio, peer tools.

#include "test_support.hpp"

#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace halvorin::engine::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() : path(*platform::make_temp_dir("halvorin-io-test")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& name) const { return path / name; }
};

// A sine of the given frequency on every channel (phase shifted per channel so channels differ).
inline audio_io::AudioBuffer sine(std::size_t channels, std::size_t frames, std::uint32_t rate,
                                  double hz = 440.0) {
  audio_io::AudioBuffer b;
  b.sample_rate = rate;
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<float> ch(frames);
    for (std::size_t i = 0; i < frames; ++i)
      ch[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate + c));
    b.channels.push_back(std::move(ch));
  }
  return b;
}

// 48 kHz white noise within +-0.9, each channel its own, the same for the same seed.
inline audio_io::AudioBuffer noise(std::size_t channels, std::size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  audio_io::AudioBuffer b;
  b.sample_rate = 48000;
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<float> ch(frames);
    for (auto& v : ch) v = dist(gen);
    b.channels.push_back(std::move(ch));
  }
  return b;
}

// A 48 kHz session with one audio track playing a 0.1 s stereo sine from 0.
inline Session tone_session(std::string track_name = "Tone") {
  Session s = Session::make("Song", 48000);
  auto track = add_track(s, std::move(track_name));
  auto source = io::add_source(s, "tone", sine(2, 4800, 48000), std::nullopt, audio_io::FileFormat::Wav);
  auto id = s.new_clip_id();
  s.track_mut(track)->active_mut()->clips.mut().push_back(Clip::audio(id, "tone", source, 0, 0, 4800));
  return s;
}

inline std::vector<std::uint8_t> wav_bytes(const audio_io::AudioBuffer& b,
                                           audio_io::BitDepth depth = audio_io::BitDepth::Int16,
                                           std::optional<audio_io::BwfInfo> bwf = std::nullopt) {
  return *audio_io::encode(
      b, {.format = audio_io::FileFormat::Wav, .bit_depth = depth, .dither = false, .bwf = bwf});
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  return platform::read_file(p).value_or(std::vector<std::uint8_t>{});
}
inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(
      platform::write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}
inline std::string read_string(const fs::path& p) {
  return platform::read_text(p).value_or("");
}

// Runs a shell command; true when it exits with 0.
inline bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Debian's python3 (with mido), running a script given as text; its standard output is returned.
inline std::string python(const std::string& script, const fs::path& dir) {
  const fs::path file = dir / "script.py";
  (void)platform::write_file(file, script);
  const fs::path out = dir / "script.out";
  const std::string cmd = "/usr/bin/python3 '" + file.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text = read_string(out);
  if (rc != 0) ADD_FAILURE() << "python failed: " << text;
  return text;
}

}  // namespace halvorin::engine::testing
