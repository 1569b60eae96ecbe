// Bounce of the mix and of stems: ranges, the four-hour limit, levels, channel layouts and stem files.

#include "io_support.hpp"
#include "test_support.hpp"

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/import.hpp>

#include <halvorin/audio_io/audio_file.hpp>

#include <gtest/gtest.h>

namespace halvorin::engine::testing {
namespace {

using audio_io::EncodeOptions;
using audio_io::FileFormat;

constexpr std::uint32_t kRate = 48000;

EncodeOptions wav_options() {
  return {.format = FileFormat::Wav, .bit_depth = audio_io::BitDepth::Float32, .dither = false, .bwf = {}};
}

// A session with one audio track playing a 0.1 s sine from 0.
Session tone_session(std::string track_name = "Tone") {
  Session s = Session::make("Song", kRate);
  auto track = add_track(s, track_name);
  auto source = io::add_source(s, "tone", sine(2, 4800, kRate), std::nullopt, FileFormat::Wav);
  auto id = s.new_clip_id();
  auto& pl = *s.track_mut(track)->active_mut();
  pl.clips.mut().push_back(Clip::audio(id, "tone", source, 0, 0, 4800));
  return s;
}

audio_io::AudioInfo probe(const std::vector<std::uint8_t>& bytes) {
  auto decoded = audio_io::decode(bytes, "wav");
  EXPECT_TRUE(decoded.has_value());
  return decoded ? decoded->first : audio_io::AudioInfo{};
}

TEST(IoBounce, LongerThanFourHoursIsRefusedReversedGivesEmptyFile) {
  Engine engine(Session::make("Long", 8000));
  const std::int64_t limit = 8000LL * 14400;
  auto over = io::bounce_source(engine, 0, limit + 1, wav_options(), false, false, std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "bad parameters for `file.bounce_mix`: bounces are limited to 4 hours");
  auto reversed = io::bounce_source(engine, 100, 10, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(probe(reversed->file_bytes).frames, 0u);
}

TEST(IoBounce, LevelsOfSilenceToneAndNormalisedTone) {
  Engine silent(Session::make("Quiet", kRate));
  auto quiet = io::bounce_source(silent, 0, 4800, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->peak_db, -144.0f);
  EXPECT_EQ(quiet->lufs, -144.0f);
  EXPECT_EQ(quiet->true_peak_db, -144.0f);

  Engine engine(tone_session());
  auto plain = io::bounce_source(engine, 0, kRate, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_GT(plain->peak_db, -40.0f);
  EXPECT_LT(plain->peak_db, 0.0f);
  EXPECT_GE(plain->true_peak_db, plain->peak_db - 0.01f);
  auto info = probe(plain->file_bytes);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, static_cast<std::uint64_t>(kRate));

  auto loud = io::bounce_source(engine, 0, kRate, wav_options(), true, false, std::nullopt);
  ASSERT_TRUE(loud.has_value());
  EXPECT_NEAR(loud->peak_db, -0.1f, 0.01f);
  EXPECT_GT(loud->lufs, plain->lufs);
}

TEST(IoBounce, SurroundOutputFoldsDownToStereoOnRequest) {
  Session s = tone_session();
  s.outputs.front().format = ChannelFormat(ChannelFormat::Kind::Surround51);
  auto six = io::render_bounce(s, 0, 480, false, std::nullopt);
  EXPECT_EQ(six.channels.size(), 6u);
  EXPECT_EQ(six.format, ChannelFormat(ChannelFormat::Kind::Surround51));
  auto two = io::render_bounce(s, 0, 480, true, std::nullopt);
  EXPECT_EQ(two.channels.size(), 2u);
  EXPECT_EQ(two.format, ChannelFormat(ChannelFormat::Kind::Stereo));
}

TEST(IoBounce, StemsOnlyForPlayingTracks) {
  TempDir dir;
  Session s = tone_session("Lead/Vox");
  auto muted = add_track(s, "Muted");
  s.track_mut(muted)->mixer.mute = true;
  auto off = add_track(s, "Off");
  s.track_mut(off)->inactive = true;
  add_track(s, "Aux", TrackKind::Aux);
  add_track(s, "Keys", TrackKind::Instrument);
  Engine engine(std::move(s));
  auto aiff = EncodeOptions{
      .format = FileFormat::Aiff, .bit_depth = audio_io::BitDepth::Int16, .dither = true, .bwf = {}};
  const auto folder = (dir.path / "deep" / "stems").string();
  auto files = io::bounce_stems_with(engine, folder, 0, 4800, aiff, false);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], (fs::path(folder) / "Song - Lead_Vox.aif").string());
  EXPECT_EQ((*files)[1], (fs::path(folder) / "Song - Keys.aif").string());
  for (const auto& f : *files) EXPECT_TRUE(fs::exists(f));
  // Soloing happened in private copies only.
  for (const auto& t : engine.session().tracks) EXPECT_FALSE(t->mixer.solo);

  Engine empty(Session::make("Empty", kRate));
  auto none = io::bounce_stems_with(empty, (dir.path / "none").string(), 0, 10, wav_options(), false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(dir.path / "none"));
}

TEST(IoBounce, StemFolderThatCannotBeMade) {
  TempDir dir;
  write_bytes(dir / "file", {1, 2, 3});
  Engine engine(tone_session());
  auto r = io::bounce_stems_with(engine, (dir.path / "file" / "sub").string(), 0, 10, wav_options(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with((dir.path / "file" / "sub").string() + ": "));
}

TEST(IoBounce, BoundedToTrack) {
  Session s = Session::make("S", kRate);
  auto t = add_track(s, "A");
  add_clip(s, t, "c", 0, 480000);
  struct Case {
    std::int64_t start, end, lo, hi;
  };
  for (auto c :
       {Case{-100, 1000000, 0, 528000}, Case{600000, 700000, 528000, 528000}, Case{10, 20, 10, 20}}) {
    auto [lo, hi] = io::bounded_to_track(s, t, c.start, c.end);
    EXPECT_EQ(lo, c.lo) << c.start;
    EXPECT_EQ(hi, c.hi) << c.start;
  }
  EXPECT_EQ(io::bounded_to_track(s, TrackId{999}, 5, 50), std::make_pair(std::int64_t{5}, std::int64_t{5}));
}

}  // namespace
}  // namespace halvorin::engine::testing
