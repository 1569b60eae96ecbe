// Plain tracks summed straight from their sources give the very samples their strips give.

#include "direct.hpp"
#include "fixture.hpp"

#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/mix/render.hpp>
#include <halvorin/platform/files.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace halvorin::mix {
namespace {

namespace fs = std::filesystem;
using namespace test;
using model::automation::AutoParam;
using K = ChannelFormat::Kind;

class DirectSum : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *platform::make_temp_dir("halvorin-direct-test"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A source left in a WAV file of the given coding, read from it as the render goes. `odd_floats` puts
  // values the float readers must take care over (-0, numbers too small to be normal, infinities, not a
  // number, the largest) among the noise of a 32-bit float file.
  model::SourceId file_source(Session& s, std::size_t channels, std::size_t frames, audio_io::BitDepth depth,
                              std::uint64_t seed, bool odd_floats = false) {
    return add_file_source(s, (dir_ / ("s" + std::to_string(seed) + ".wav")).string(), channels, frames,
                           depth, seed, odd_floats);
  }

  fs::path dir_;
};

// Clips of one track, back to back from `start`: each of `length` frames, playing its source from
// `offset`, the next `step` further into it.
void add_clips(Session& s, TrackId track, model::SourceId source, std::int64_t start, std::int64_t length,
               std::int64_t offset, std::int64_t step, int count) {
  auto& clips = track_mut(s, track).active_mut()->clips.mut();
  for (int k = 0; k < count; ++k)
    clips.push_back(model::clip::Clip::audio(model::ClipId{s.alloc()}, "clip", source, offset + k * step,
                                             start + k * length, length));
  track_mut(s, track).active_mut()->sort();
}

// The render over time (plain tracks summed straight from their sources) against a block-by-block render
// (every strip processed), bit for bit, and how many blocks went straight.
void expect_same_as_strips(const Session& s, std::size_t frames, std::size_t block, std::size_t channels) {
  const std::uint64_t before = detail::direct_blocks();
  const auto whole = render_range(s, 0, static_cast<std::int64_t>(frames), block);
  EXPECT_GT(detail::direct_blocks(), before) << "no block was summed straight from its sources";
  auto plain = MixEngine::make(48000.0f, block);
  Channels all(channels), p(channels, std::vector<float>(block));
  for (std::size_t k = 0; k < frames; k += block) {
    const std::size_t f = std::min(block, frames - k);
    plain.render(s, static_cast<std::int64_t>(k), f, p);
    for (std::size_t c = 0; c < channels; ++c) all[c].insert(all[c].end(), p[c].begin(), p[c].begin() + f);
  }
  ASSERT_EQ(whole.size(), channels);
  EXPECT_NE(whole[0], std::vector<float>(frames, 0.0f));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t j = 0; j < frames; ++j)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(whole[c][j]), std::bit_cast<std::uint32_t>(all[c][j]))
          << "channel " << c << ", frame " << j;
}

// Plain clips at odd offsets across block and task edges, from files of each coding and from memory, mono
// into stereo and panned, six channels folded down or kept, with clip gain, trim, phase, a fader level and
// a fader ramp (each of them also on 24-bit files, mono and stereo), a pan that moves; beside them tracks
// that need their strips (a fade, layered clips, a clip running past its source's end, varispeed), into a
// stereo and a 5.1 main output.
TEST_F(DirectSum, PlainTracksGiveTheSamplesTheirStripsGive) {
  constexpr std::size_t kFrames = 50021, kBlock = 256;
  for (const auto main : {K::Stereo, K::Surround51}) {
    Session s = make_session();
    model::mixer::OutputPath out;
    out.format = main;
    s.outputs = {out};
    const auto st24 = file_source(s, 2, 60000, audio_io::BitDepth::Int24, 1);
    const auto mono16 = file_source(s, 1, 60000, audio_io::BitDepth::Int16, 2);
    const auto six32 = file_source(s, 6, 60000, audio_io::BitDepth::Int32, 3);
    const auto stf = file_source(s, 2, 60000, audio_io::BitDepth::Float32, 4);
    const auto memory = add_source(s, noise(2, 60000, 5));
    const auto mono24 = file_source(s, 1, 60000, audio_io::BitDepth::Int24, 6);

    // Back to back, starting and ending off the block grid, each from another place in its file.
    const auto a = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, a, st24, 37, 1999, 5, 3001, 20);
    const auto b = s.add_track(TrackKind::Audio, K::Mono);
    add_clips(s, b, mono16, 300, 4097, 11, 1, 9);
    track_mut(s, b).mixer.pan = {0.3f};
    const auto c = s.add_track(TrackKind::Audio, K::Stereo);  // a mono file on a stereo track
    add_clips(s, c, mono16, 1, 49000, 7, 0, 1);
    track_mut(s, c).active_mut()->clips.mut().front().gain_db = -4.0f;
    track_mut(s, c).mixer.volume_db = -7.5f;
    const auto d = s.add_track(TrackKind::Audio, K::Surround51);
    add_clips(s, d, six32, 129, 7001, 0, 7001, 7);
    track_mut(s, d).mixer.trim_db = 2.0f;
    track_mut(s, d).mixer.phase_invert = true;
    const auto e = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, e, stf, 0, 50021, 3, 0, 1);
    track_mut(s, e).lane_mut(AutoParam::volume()).points = {{0, -20.0f}, {41000, 3.0f}};
    const auto f = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, f, memory, 1000, 3333, 17, 2000, 13);
    // 24-bit files, whose samples are decoded where they are added, through each of the strip's levels.
    const auto a2 = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, a2, st24, 3, 2221, 1, 2223, 22);
    track_mut(s, a2).mixer.trim_db = -3.0f;
    track_mut(s, a2).mixer.phase_invert = true;
    track_mut(s, a2).mixer.pan = {-0.4f, 0.9f};
    const auto a3 = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, a3, st24, 0, 50021, 9, 0, 1);
    track_mut(s, a3).active_mut()->clips.mut().front().gain_db = 5.0f;
    track_mut(s, a3).lane_mut(AutoParam::volume()).points = {{100, 4.0f}, {47000, -30.0f}};
    const auto b2 = s.add_track(TrackKind::Audio, K::Mono);
    add_clips(s, b2, mono24, 5, 1001, 3, 1003, 49);
    track_mut(s, b2).mixer.pan = {-0.7f};
    track_mut(s, b2).mixer.volume_db = 2.5f;
    // Pans that move under automation, so the matrix changes from block to block.
    track_mut(s, b2).lane_mut(AutoParam::pan(0)).points = {{2000, -1.0f}, {30000, 0.8f}};
    const auto c2 = s.add_track(TrackKind::Audio, K::Stereo);  // a mono 24-bit file on a stereo track
    add_clips(s, c2, mono24, 13, 9001, 0, 5, 5);
    track_mut(s, c2).mixer.trim_db = 1.5f;
    // Levels that change from block to block without automation on the track itself: a VCA whose fader
    // moves, and a mute automated part of the way.
    const auto vca = s.add_track(TrackKind::Vca, K::Mono);
    track_mut(s, vca).lane_mut(AutoParam::volume()).points = {{0, 0.0f}, {45000, -20.0f}};
    const auto k = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, k, st24, 0, 50021, 2, 0, 1);
    track_mut(s, k).mixer.vca = vca;
    const auto l = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, l, st24, 0, 50021, 4, 0, 1);
    track_mut(s, l).lane_mut(AutoParam::mute()).points = {{0, 0.0f}, {20000, 1.0f}};
    // Tracks that need their strips in some blocks or all of them.
    const auto g = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, g, st24, 0, 30000, 0, 0, 1);
    track_mut(s, g).active_mut()->clips.mut().front().fade_in = {5000, model::clip::FadeShape::EqualPower};
    const auto h = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, h, stf, 0, 20000, 100, 0, 1);
    add_clips(s, h, st24, 15000, 20000, 0, 0, 1);  // over the first from 15000 on
    const auto i = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, i, memory, 40000, 30000, 50000, 0, 1);  // the source ends 10000 frames in
    const auto j = s.add_track(TrackKind::Audio, K::Stereo);
    add_clips(s, j, st24, 0, 40000, 0, 0, 1);
    track_mut(s, j).active_mut()->clips.mut().front().stretch = 1.37;

    expect_same_as_strips(s, kFrames, kBlock, ChannelFormat(main).channels());
  }
}

// 32-bit float files, the copies a save keeps, are summed where their bytes are decoded, as 24-bit ones are,
// and give the samples the strips give: noise with -0, numbers too small to be normal and values that are
// not finite among it, mono and stereo files into mono and stereo tracks, clips of odd lengths starting and
// ending off the block grid, through each of the strip's levels; at unity, into sums of their own and
// added to another track's.
TEST_F(DirectSum, FloatFilesSumWhereTheyAreDecoded) {
  constexpr std::size_t kFrames = 20011, kBlock = 256;
  struct Case {
    const char* what;
    std::size_t file_channels;
    K track;
    float gain_db, trim_db, volume_db;
    bool ramp;
    bool noise_first = false;  // the noise track is summed first, the floats added to it
  };
  const Case cases[] = {
      {"stereo at unity", 2, K::Stereo, 0.0f, 0.0f, 0.0f, false},
      {"stereo at unity over noise", 2, K::Stereo, 0.0f, 0.0f, 0.0f, false, true},
      {"stereo with clip gain, trim and a fader level", 2, K::Stereo, -3.5f, 1.25f, -6.0f, false},
      {"stereo under a fader ramp", 2, K::Stereo, 2.0f, 0.0f, 0.0f, true},
      {"mono on a mono track, panned", 1, K::Mono, 0.0f, -2.0f, 0.0f, false},
      {"mono on a stereo track under a ramp", 1, K::Stereo, -1.0f, 0.0f, 0.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s = make_session();
    // Noise under it all, so that a value read as silence shows in the mix.
    const auto add_noise = [&] {
      add_clips(s, s.add_track(TrackKind::Audio, K::Stereo), add_source(s, noise(2, kFrames, 12)), 0, kFrames,
                0, 0, 1);
    };
    if (c.noise_first) add_noise();
    const auto source = file_source(s, c.file_channels, 30011, audio_io::BitDepth::Float32, 11, true);
    const auto t = s.add_track(TrackKind::Audio, c.track);
    add_clips(s, t, source, 5, 1003, 7, 1013, 13);  // short clips, none on the grid
    add_clips(s, t, source, 13100, 6907, 3, 0, 1);  // a long one, to the render's last block
    for (auto& clip : track_mut(s, t).active_mut()->clips.mut()) clip.gain_db = c.gain_db;
    track_mut(s, t).mixer.trim_db = c.trim_db;
    track_mut(s, t).mixer.volume_db = c.volume_db;
    if (c.track == K::Mono) track_mut(s, t).mixer.pan = {-0.35f};
    if (c.ramp) track_mut(s, t).lane_mut(AutoParam::volume()).points = {{0, -12.0f}, {19000, 4.0f}};
    if (!c.noise_first) add_noise();
    const std::uint64_t before = detail::in_place_frames();
    expect_same_as_strips(s, kFrames, kBlock, 2);
    EXPECT_GT(detail::in_place_frames() - before, kFrames / 2) << "the float samples went through lanes";
  }
}

// The first track summed writes the sums, which hold the last batch's blocks before: where it needs its
// strip (a clip gain that moves) or plays nothing, the sums are silence before anything is added, over
// renders long enough that the sums' memory serves batch after batch.
TEST_F(DirectSum, TheFirstTrackSummedWritesTheSums) {
  constexpr std::size_t kFrames = 400009, kBlock = 256;
  Session s = make_session();
  const auto first = s.add_track(TrackKind::Audio, K::Stereo);
  add_clips(s, first, add_source(s, noise(2, 60000, 21)), 1000, 50021, 0, 0, 7);  // silence before and after
  for (auto& clip : track_mut(s, first).active_mut()->clips.mut())
    clip.gain_env = {{0, 0.0f}, {50000, -9.0f}};
  const auto rest = s.add_track(TrackKind::Audio, K::Stereo);
  add_clips(s, rest, file_source(s, 2, kFrames, audio_io::BitDepth::Float32, 22), 0, kFrames, 0, 0, 1);
  expect_same_as_strips(s, kFrames, kBlock, 2);
}

// Sums that overflow, and samples that are not numbers, leave the render as silence at their frames, and
// every other frame as the strips give it: the outputs are written straight from the sums.
TEST_F(DirectSum, NonFiniteSumsGoOutAsSilence) {
  constexpr std::size_t kFrames = 5000, kBlock = 512;
  Session s = make_session();
  auto loud = noise(2, kFrames, 7);
  for (std::size_t j = 0; j < kFrames; j += 97) loud[j % 2][j] = 3e38f;
  loud[1][1234] = std::numeric_limits<float>::quiet_NaN();
  const auto source = add_source(s, loud);
  for (int k = 0; k < 2; ++k)
    add_clips(s, s.add_track(TrackKind::Audio, K::Stereo), source, 0, kFrames, 0, 0, 1);
  expect_same_as_strips(s, kFrames, kBlock, 2);
  const auto whole = render_range(s, 0, static_cast<std::int64_t>(kFrames), kBlock);
  for (std::size_t j = 0; j < kFrames; j += 97) EXPECT_EQ(whole[j % 2][j], 0.0f) << j;
  EXPECT_EQ(whole[1][1234], 0.0f);
  EXPECT_NE(whole[0][1], 0.0f);
}

}  // namespace
}  // namespace halvorin::mix
