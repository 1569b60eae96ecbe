// A plug-in run over audio read a block at a time and handed on as it is made gives, bit for bit, what the
// whole-buffer render gives: the same blocks, the latency skipped the same way, non-finite outputs as 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <halvorin/dsp/offline.hpp>
#include <halvorin/dsp/registry.hpp>

namespace halvorin::dsp::offline {
namespace {

Channels noise(std::size_t channels, std::size_t frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  Channels out(channels, std::vector<float>(frames));
  for (auto& ch : out)
    for (float& v : ch) v = dist(gen);
  return out;
}

std::unique_ptr<Plugin> made(const std::string& id, std::span<const std::pair<std::string, float>> params,
                             std::size_t channels) {
  auto plugin = plugins::instantiate(id);
  plugin->prepare(48000.0f, 1024, channels);
  for (const auto& [k, v] : params) plugin->set_param(k, v);
  return plugin;
}

struct Case {
  std::string id;
  std::vector<std::pair<std::string, float>> params;
  std::size_t channels;
  std::size_t frames;
};

TEST(ApplyPluginStreamed, GivesTheWholeRenderBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      // A lookahead of 5 ms: 240 frames of latency skipped, silence fed after the end.
      {"compressor", {{"lookahead", 5.0f}, {"threshold", -30.0f}, {"makeup", 6.0f}}, 2, 70001},
      {"maximizer", {}, 2, 50000},
      {"compressor", {{"lookahead", 10.0f}}, 1, 300},       // shorter than the latency
      {"compressor", {{"lookahead", 2.0f}}, 3, 1024 * 17},  // whole blocks and whole runs
      // A gain far above full scale makes infinities, which both give as 0.
      {"gain", {{"gain", 24.0f}}, 2, 40000},
      {"compressor", {}, 2, 0},
  };
  // The first case's latency: 5 ms at 48 kHz.
  EXPECT_EQ(made(cases[0].id, cases[0].params, 2)->latency(), 240u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.frames));
    Channels in = noise(c.channels, c.frames, 7);
    if (c.id == "gain")
      for (auto& ch : in)
        for (std::size_t j = 0; j < ch.size(); j += 97)
          ch[j] = j % 2 == 0 ? std::numeric_limits<float>::max() : inf;
    Channels want = in;
    apply_plugin(want, *made(c.id, c.params, c.channels), 48000.0f);

    auto plugin = made(c.id, c.params, c.channels);
    Channels got(c.channels);
    std::uint64_t asked = 0;  // reads come in order, inside the audio
    const FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
      ASSERT_EQ(start, asked);
      ASSERT_LE(start + n, c.frames);
      asked += n;
      for (std::size_t ch = 0; ch < c.channels; ++ch) std::copy_n(in[ch].data() + start, n, out[ch]);
    };
    std::size_t calls = 0;
    const FrameSink sink = [&](std::span<const float* const> planes, std::uint64_t n) {
      EXPECT_EQ(planes.size(), c.channels);
      EXPECT_GT(n, 0u);
      for (std::size_t ch = 0; ch < c.channels; ++ch)
        got[ch].insert(got[ch].end(), planes[ch], planes[ch] + n);
      ++calls;
      return true;
    };
    ASSERT_TRUE(apply_plugin(c.channels, c.frames, read, *plugin, 48000.0f, sink));
    EXPECT_EQ(asked, c.frames);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      ASSERT_EQ(got[ch].size(), want[ch].size());
      for (std::size_t j = 0; j < want[ch].size(); ++j)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[ch][j]), std::bit_cast<std::uint32_t>(want[ch][j]))
            << "channel " << ch << ", frame " << j;
    }
    // Handed on in runs, never the whole result at once.
    if (c.frames > 32768) {
      EXPECT_GT(calls, 1u);
    }
  }
}

TEST(ApplyPluginStreamed, ASinkThatStopsStopsTheWork) {
  const Channels in = noise(2, 200000, 3);
  auto plugin = made("compressor", {}, 2);
  std::uint64_t read_to = 0;
  const FrameReader read = [&](std::uint64_t start, std::uint64_t n, float* const* out) {
    read_to = start + n;
    for (std::size_t ch = 0; ch < 2; ++ch) std::copy_n(in[ch].data() + start, n, out[ch]);
  };
  std::size_t calls = 0;
  const FrameSink sink = [&](std::span<const float* const>, std::uint64_t) { return ++calls < 2; };
  EXPECT_FALSE(apply_plugin(2, 200000, read, *plugin, 48000.0f, sink));
  EXPECT_EQ(calls, 2u);
  EXPECT_LT(read_to, 100000u);
}

}  // namespace
}  // namespace halvorin::dsp::offline
