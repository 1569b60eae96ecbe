#pragma once
// Helpers of the audio tests: byte building, ffmpeg's decoding as floats, test signals; the temporary
// folders and peer tool runs shared with the other libraries' tests.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/platform/cpu.hpp>
#include <halvorin/test_support/files_and_tools.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vector_level.hpp"

namespace halvorin::audio_io::test {

// Every level of vector paths this processor can run, the scalar one first: tests that name each give
// the same answers for all of them.
inline std::vector<detail::Level> levels_here() {
  std::vector<detail::Level> levels{detail::Level::scalar};
  if (platform::has_avx2()) levels.push_back(detail::Level::avx2);
  if (platform::has_avx512()) levels.push_back(detail::Level::avx512);
  return levels;
}

using ByteVec = std::vector<std::uint8_t>;

inline void add(ByteVec& v, std::string_view s) {
  v.insert(v.end(), s.begin(), s.end());
}
inline void add_le16(ByteVec& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void add_le32(ByteVec& v, std::uint32_t x) {
  for (int k = 0; k < 4; ++k) v.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
}
inline void add_le64(ByteVec& v, std::uint64_t x) {
  for (int k = 0; k < 8; ++k) v.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
}
inline void add_be16(ByteVec& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
inline void add_be32(ByteVec& v, std::uint32_t x) {
  for (int k = 3; k >= 0; --k) v.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
}
inline std::uint32_t le32_at(const ByteVec& v, std::size_t at) {
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (std::uint32_t{v[at + 3]} << 24);
}
inline std::uint32_t be32_at(const ByteVec& v, std::size_t at) {
  return (std::uint32_t{v[at]} << 24) | (v[at + 1] << 16) | (v[at + 2] << 8) | v[at + 3];
}
inline std::string str_at(const ByteVec& v, std::size_t at, std::size_t n = 4) {
  return std::string(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
}

using test_support::have_tool;
using test_support::read_file;
using test_support::run;
using test_support::TempDir;
using test_support::write_file;

// Runs the commands side by side (the peers are slow to start); one success flag per command.
inline std::vector<bool> run_parallel(const std::vector<std::string>& cmds) {
  std::vector<std::future<bool>> jobs;
  for (const auto& c : cmds) jobs.push_back(std::async(std::launch::async, [c] { return run(c); }));
  std::vector<bool> ok;
  for (auto& j : jobs) ok.push_back(j.get());
  return ok;
}

// The command that leaves ffmpeg's decoding of a file as raw 32-bit floats beside it.
inline std::string ffmpeg_f32_command(const std::string& path) {
  return "ffmpeg -v error -y -i '" + path + "' -f f32le '" + path + ".f32'";
}
inline std::vector<float> read_f32(const std::string& path) {
  ByteVec b = read_file(path);
  std::vector<float> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}

// The samples ffmpeg decodes from a file, as interleaved 32-bit floats.
inline std::vector<float> ffmpeg_f32(const TempDir& dir, const std::string& path) {
  const std::string raw = dir.file("ffmpeg-ref.f32");
  if (!run("ffmpeg -v error -y -i '" + path + "' -f f32le '" + raw + "'")) return {};
  return read_f32(raw);
}

inline AudioBuffer sine_buffer(std::size_t channels, std::size_t frames, std::uint32_t rate,
                               float amp = 0.5f) {
  AudioBuffer b;
  b.sample_rate = rate;
  b.channels.assign(channels, std::vector<float>(frames));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < frames; ++i)
      b.channels[c][i] = amp * static_cast<float>(std::sin(0.01 * static_cast<double>(i) * (c + 1)));
  return b;
}

// Hands `read` every `step`-th prefix of a good file, then the file with each byte from the fifth up to
// `last` set in turn to each of `values`: a reader must answer each with an error or a result, never a fault.
template <class Read>
void read_hostile_variants(const ByteVec& good, std::size_t step, std::size_t last,
                           std::initializer_list<std::uint8_t> values, const Read& read) {
  for (std::size_t n = 0; n <= good.size(); n += step) read(ByteVec(good.begin(), good.begin() + n));
  for (std::size_t at = 4; at < last && at < good.size(); ++at)
    for (std::uint8_t v : values) {
      ByteVec bad = good;
      bad[at] = v;
      read(bad);
    }
}

}  // namespace halvorin::audio_io::test
