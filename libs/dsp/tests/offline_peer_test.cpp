#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/dsp/audio_to_midi.hpp>
#include <halvorin/dsp/stretch.hpp>
#include <halvorin/dsp/transient.hpp>

#include "test_util.hpp"

namespace halvorin::dsp {
namespace {

// Plucked strings synthesized by sox: three notes of 0.4 s each, C4, E4 and G4, at 48 kHz.
std::optional<offline::Channels> sox_plucks(const test::TempDir& dir) {
  const std::string path = dir.file("plucks.wav");
  if (!test::capture("sox -n -r 48000 -c 1 -b 16 '" + path +
                     "' synth 0.4 pluck C4 : synth 0.4 pluck E4 : synth 0.4 pluck G4 2>/dev/null"))
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto decoded = audio_io::decode(bytes, "wav");
  if (!decoded) return std::nullopt;
  return decoded->second.channels;
}

TEST(OfflinePeers, PlucksFromSox) {
  if (!test::have_tool("sox")) GTEST_SKIP() << "no sox";
  test::TempDir dir;
  const auto plucks = sox_plucks(dir);
  ASSERT_TRUE(plucks);
  ASSERT_EQ(plucks->at(0).size(), 57600u);

  // Each pluck is one note, found from the frame after the string changes; shifting by a fourth moves all
  // three by five semitones and keeps where they are.
  constexpr std::array<int, 3> NOTES{60, 64, 67};
  for (float shift : {0.0f, 5.0f}) {
    const auto audio = offline::pitch_shift(*plucks, shift, 48000.0f);
    const auto notes = pitch_detect::audio_to_notes(audio.at(0), 48000.0f);
    ASSERT_EQ(notes.size(), 3u) << shift;
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(notes[k].note, NOTES[k] + int(shift)) << shift;
      const double boundary = 19200.0 * double(k);
      EXPECT_GE(double(notes[k].start) + 2208.0, boundary);
      EXPECT_LE(double(notes[k].start), boundary + 2.0 * 552.0);
      EXPECT_GT(notes[k].velocity, 90);
    }
    EXPECT_EQ(notes[2].end, 57600u);
  }

  // The second and third plucks are onsets. The quarter-peak rule may place one at the start of the analysis
  // frame that first sees the new pluck when the old string still rings loudly there: within one frame
  // before.
  const auto onsets = offline::detect_transients(*plucks, 48000.0f, 0.5f);
  ASSERT_EQ(onsets.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const std::uint64_t boundary = 19200u * (k + 1);
    EXPECT_GE(onsets[k] + 2048u, boundary);
    EXPECT_LE(onsets[k], boundary + 8u);
  }
}

}  // namespace
}  // namespace halvorin::dsp
