// The renderer's stereo fold-down and fader against sox, run on files it makes itself.

#include "fixture.hpp"

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/mix/matrix.hpp>
#include <halvorin/mix/render.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halvorin::mix {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Gives each test a scratch directory named after the process, so test processes running at once
// do not share files. TearDown also runs after a skip, when dir_ is still empty, and the
// error_code overload keeps a failed removal from throwing.
class SoxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    dir_ = fs::temp_directory_path() / ("halvorin_mix_peer_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Returns void because ASSERT_EQ needs it; a failure leaves only this helper, not the test that
  // called it.
  void sox(const std::string& args) const {
    ASSERT_EQ(std::system(("sox " + args + " 2>/dev/null").c_str()), 0) << args;
  }
  // Uses EXPECT_TRUE since a function that returns a value cannot use ASSERT. A failed decode
  // gives an empty buffer, which the caller's channel count check can catch.
  audio_io::AudioBuffer read(const char* name) const {
    std::ifstream in(path(name), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto decoded = audio_io::decode(bytes, "wav");
    EXPECT_TRUE(decoded.has_value());
    return decoded ? decoded->second : audio_io::AudioBuffer{};
  }

  fs::path dir_;
};

TEST_F(SoxPeer, FiveOneFoldDownMatchesSoxRemix) {
  // Each channel has its own frequency, so a swapped or leaked channel shows. At -12 dB a peak is
  // about 0.251, and the largest sum, 0.251 * 2.414 = 0.61, stays below clipping.
  sox("-n -r 48000 -c 6 -e floating-point -b 32 " + path("in.wav") +
      " synth 0.05 sine 100 sine 230 sine 370 sine 50 sine 610 sine 890 gain -12");
  // sox counts channels from 1: 3 is the centre, 5 and 6 the surrounds, and 4, the LFE, is left
  // out. Float files avoid 16-bit steps of about 3e-5, far above the tolerance.
  sox(path("in.wav") + " -e floating-point -b 32 " + path("sox.wav") +
      " remix 1v1,3v0.70710677,5v0.70710677 2v1,3v0.70710677,6v0.70710677");
  const auto in = read("in.wav");
  const auto want = read("sox.wav");
  ASSERT_EQ(in.channels.size(), 6u);
  ASSERT_EQ(want.channels.size(), 2u);
  const auto got = fold_down_stereo(ChannelFormat::Kind::Surround51, in.channels);
  ASSERT_EQ(got[0].size(), want.channels[0].size());
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t j = 0; j < got[c].size(); ++j)
      ASSERT_NEAR(got[c][j], want.channels[c][j], 2e-7f) << c << " " << j;
}

TEST_F(SoxPeer, FaderMatchesSoxVolume) {
  sox("-n -r 48000 -c 2 -e floating-point -b 32 " + path("tone.wav") +
      " synth 0.05 sine 440 sine 660 gain -3");
  sox(path("tone.wav") + " -e floating-point -b 32 " + path("quiet.wav") + " vol -7.5dB");
  const auto tone = read("tone.wav");
  const auto want = read("quiet.wav");
  // The whole path from clip to mix is compared with one gain of about 0.42, so everything but the
  // fader must pass the sound at unity. At 48 kHz, 0.05 s is 2400 frames, so blocks of 1024 end in
  // a partial one of 352.
  Session s = make_session();
  const auto frames = static_cast<std::int64_t>(tone.frames());
  const auto id = add_audio_track(s, ChannelFormat::Kind::Stereo, add_source(s, tone.channels), 0, frames);
  s.track_mut(id)->mixer.volume_db = -7.5f;
  const auto got = render_range(s, 0, frames, 1024);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t j = 0; j < got[c].size(); ++j)
      ASSERT_NEAR(got[c][j], want.channels[c][j], 1e-6f) << c << " " << j;
}

}  // namespace
}  // namespace halvorin::mix
