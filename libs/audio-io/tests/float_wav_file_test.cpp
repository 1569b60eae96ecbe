// A float WAV file made a run at a time: frames appended and written by position read back as written,
// the finished file reads the same through the reader of files, and a file cut short under it fails
// naming it.

#include <halvorin/audio_io/float_wav_file.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

int create(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

TEST(FloatWavFile, RunsInAnyOrderReadBackAndFinishAsWritten) {
  test::TempDir dir;
  const auto path = dir.file("f.wav");
  auto file = FloatWavFile::adopt(create(path), path, 3, 44100);
  ASSERT_TRUE(file);
  // 1000 frames of steps and noise, interleaved: the last 400 by position first, then the rest appended.
  std::vector<float> frames(3000);
  std::uint32_t state = 7;
  for (auto& v : frames) {
    state = state * 1103515245u + 12345u;
    v = static_cast<float>(static_cast<int>(state >> 9) % 2000 - 1000) / 700.0f;
  }
  ASSERT_TRUE(file->write_at(600, frames.data() + 1800, 400));
  ASSERT_TRUE(file->append(frames.data(), 250));
  ASSERT_TRUE(file->append(frames.data() + 750, 350));
  std::vector<std::vector<float>> got(3, std::vector<float>(1000));
  float* out[] = {got[0].data(), got[1].data(), got[2].data()};
  std::vector<float> scratch;
  ASSERT_TRUE(file->read(0, 1000, out, scratch));
  for (std::size_t f = 0; f < 1000; ++f)
    for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(got[c][f], frames[f * 3 + c]) << f << " " << c;

  auto pcm = file->finish(1000);
  ASSERT_TRUE(pcm) << pcm.error().message();
  EXPECT_EQ(pcm->frames(), 1000u);
  EXPECT_EQ(pcm->channels(), 3u);
  EXPECT_EQ(pcm->sample_rate(), 44100u);
  std::vector<std::vector<float>> read(3, std::vector<float>(1000));
  float* into[] = {read[0].data(), read[1].data(), read[2].data()};
  std::vector<std::uint8_t> raw;
  ASSERT_TRUE(pcm->read(0, 1000, into, raw));
  EXPECT_EQ(read, got);
}

TEST(FloatWavFile, ReadPastWhatTheFileHoldsFailsNamingIt) {
  test::TempDir dir;
  const auto path = dir.file("f.wav");
  auto file = FloatWavFile::adopt(create(path), path, 2, 48000);
  ASSERT_TRUE(file);
  const std::vector<float> frames(200, 0.5f);
  ASSERT_TRUE(file->append(frames.data(), 100));
  std::vector<float> a(150), b(150), scratch;
  float* out[] = {a.data(), b.data()};
  auto st = file->read(0, 150, out, scratch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), path + ": Input/output error");
  EXPECT_FALSE(FloatWavFile::adopt(create(dir.file("g.wav")), dir.file("g.wav"), 0, 48000));
}

}  // namespace
}  // namespace halvorin::audio_io
