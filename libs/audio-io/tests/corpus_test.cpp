// Runs probe and decode over every file of a folder named by HALVORIN_AUDIO_CORPUS (skipped when unset):
// real files of any kind, never a fault, and probe and decode agree whenever both succeed.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/info_report.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

TEST(Corpus, EveryFileProbesAndDecodesConsistently) {
  const char* root = std::getenv("HALVORIN_AUDIO_CORPUS");
  if (!root || !*root) GTEST_SKIP() << "HALVORIN_AUDIO_CORPUS not set";
  std::size_t files = 0, decoded = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.file_size() > (64u << 20)) continue;
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    const auto bytes = test::read_file(path);
    const auto hint = extension_hint(path);
    auto info = probe(bytes, hint);
    auto d = decode(bytes, hint);
    ++files;
    if (!info || !d) continue;
    ++decoded;
    EXPECT_EQ(info->channels, d->first.channels);
    EXPECT_EQ(info->sample_rate, d->first.sample_rate);
    EXPECT_EQ(info->frames, d->first.frames);
    EXPECT_EQ(d->second.frames(), d->first.frames);
  }
  RecordProperty("files", static_cast<int>(files));
  RecordProperty("decoded", static_cast<int>(decoded));
}

}  // namespace
}  // namespace halvorin::audio_io
