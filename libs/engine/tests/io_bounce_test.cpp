// Bounce of the mix and of stems: ranges, the four-hour limit, levels, channel layouts and stem files.

#include "io_support.hpp"
#include "test_support.hpp"

#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/clip_render.hpp>
#include <halvorin/engine/io/import.hpp>
#include <halvorin/engine/io/session_files.hpp>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/dsp/meter.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/mix/clip_render.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

namespace halvorin::engine::testing {
namespace {

using audio_io::EncodeOptions;
using audio_io::FileFormat;

constexpr std::uint32_t kRate = 48000;

// Float samples without dither are stored unquantised, so levels read back from the file can be
// compared with the rendered ones.
EncodeOptions wav_options() {
  return {.format = FileFormat::Wav, .bit_depth = audio_io::BitDepth::Float32, .dither = false, .bwf = {}};
}

// Reports a failed decode without ending the test, as a function that returns a value cannot use
// ASSERT. The caller then gets a default AudioInfo instead of reading an empty result.
audio_io::AudioInfo probe(std::span<const std::uint8_t> bytes) {
  auto decoded = audio_io::decode(bytes, "wav");
  EXPECT_TRUE(decoded.has_value());
  return decoded ? decoded->first : audio_io::AudioInfo{};
}

TEST(IoBounce, LongerThanFourHoursIsRefusedReversedGivesEmptyFile) {
  Engine engine(Session::make("Long", 8000));
  // At 8000 Hz four hours are 115,200,000 frames. That is below the 268,435,456 frames the
  // renderer can hold in stereo, so it is the four-hour rule that refuses here.
  const std::int64_t limit = 8000LL * 14400;
  auto over = io::bounce_source(engine, 0, limit + 1, wav_options(), false, false, std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "bad parameters for `file.bounce_mix`: bounces are limited to 4 hours");
  // An end before the start is not an error: the result is a valid file with no frames.
  auto reversed = io::bounce_source(engine, 100, 10, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(probe(reversed->file_bytes()).frames, 0u);
}

TEST(IoBounce, RenderOverflowNamesTheLongestRangeThatFits) {
  struct Case {
    std::int64_t frames;
    std::size_t channels;
    // Empty when the range fits, otherwise the full text of the refusal.
    std::optional<std::string> refusal;
  };
  // The limit is 536,870,912 samples divided by the channel count and rounded down: 268,435,456
  // frames for 2 channels, 33,554,432 for 16 and 89,478,485 for 6. Zero channels are limited as
  // one is, though the text still says 0. Ranges of zero or negative length are not refused. The
  // largest 64-bit length is there because multiplying it by the channels would overflow.
  const Case cases[] = {
      {268435456, 2, std::nullopt},
      {268435457, 2,
       "bounce of 268435457 frames x 2 channels exceeds the renderer's limit of 268435456 frames"},
      {34560000, 16,
       "bounce of 34560000 frames x 16 channels exceeds the renderer's limit of 33554432 frames"},
      {33554432, 16, std::nullopt},
      {89478485, 6, std::nullopt},
      {89478486, 6, "bounce of 89478486 frames x 6 channels exceeds the renderer's limit of 89478485 frames"},
      {536870912, 1, std::nullopt},
      {536870913, 1,
       "bounce of 536870913 frames x 1 channel exceeds the renderer's limit of 536870912 frames"},
      {536870913, 0,
       "bounce of 536870913 frames x 0 channels exceeds the renderer's limit of 536870912 frames"},
      {0, 16, std::nullopt},
      {-5, 16, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 2,
       "bounce of 9223372036854775807 frames x 2 channels exceeds the renderer's limit of 268435456 frames"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(io::render_overflow("bounce", c.frames, c.channels), c.refusal)
        << c.frames << " x " << c.channels;
}

// The check before a bounce must count the channels the renderer will make, or it would let through a
// range the renderer cuts.
TEST(IoBounce, BounceChannelsAreTheRenderedChannels) {
  using K = ChannelFormat::Kind;
  // Covers the fixed layouts and several ambisonic orders. Order n has (n + 1) squared channels,
  // so order 3 gives 16.
  const ChannelFormat formats[] = {K::Mono,
                                   K::Stereo,
                                   K::Surround51,
                                   K::Atmos714,
                                   K::Atmos916,
                                   ChannelFormat::ambisonics(0),
                                   ChannelFormat::ambisonics(3),
                                   ChannelFormat::ambisonics(4)};
  // Sets the same format on the output and on a new bus, then compares the predicted count with a
  // real render of each. A render of 64 frames is enough to count channels.
  for (const auto& f : formats) {
    Session s = tone_session();
    s.outputs.front().format = f;
    const auto bus = s.add_bus("Bus", f);
    EXPECT_EQ(io::bounce_channels(s, std::nullopt),
              io::render_bounce(s, 0, 64, false, std::nullopt)->channels.size())
        << f.label();
    EXPECT_EQ(io::bounce_channels(s, bus), io::render_bounce(s, 0, 64, false, bus)->channels.size())
        << f.label();
  }
  // Without outputs the mix still counts as two channels, but a bus that does not exist has none.
  Session none = tone_session();
  none.outputs.clear();
  EXPECT_EQ(io::bounce_channels(none, std::nullopt), 2u);
  EXPECT_EQ(io::bounce_channels(none, model::BusId{999}), 0u);
}

// Twelve minutes of 16 channels at 48 kHz are within four hours but not within one render: refused before
// anything is rendered or written, where the file would otherwise stop at 11 min 39 s.
TEST(IoBounce, RangeBeyondOneRenderIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  Session s = tone_session();
  s.outputs.front().format = ChannelFormat::ambisonics(3);
  Engine engine(std::move(s));
  // 12 x 60 x 48000 is 34,560,000 frames, which is over the limit of 33,554,432 for 16 channels
  // but well inside four hours.
  const std::int64_t twelve_minutes = 12LL * 60 * kRate;
  auto mix = io::bounce_source(engine, 0, twelve_minutes, wav_options(), false, false, std::nullopt);
  ASSERT_FALSE(mix.has_value());
  EXPECT_EQ(mix.error().text(),
            "bad parameters for `file.bounce_mix`: bounce of 34560000 frames x 16 channels exceeds the "
            "renderer's limit of 33554432 frames");
  // Folding down happens after the render, so it does not lift the limit.
  EXPECT_FALSE(io::bounce_source(engine, 0, twelve_minutes, wav_options(), false, true, std::nullopt));
  auto stems =
      io::bounce_stems_with(engine, (dir / "stems").string(), 0, twelve_minutes, wav_options(), false);
  ASSERT_FALSE(stems.has_value());
  EXPECT_EQ(
      stems.error().text(),
      "bad parameters for `file.bounce_stems`: stem bounce of 34560000 frames x 16 channels exceeds the "
      "renderer's limit of 33554432 frames");
  // The range has to be checked before the folder is made, so a refused bounce leaves nothing on
  // the disk.
  EXPECT_FALSE(fs::exists(dir / "stems"));
}

// A float bounce keeps what lies over full scale, so the reported peak describes the file; integer files
// still stop at full scale.
TEST(IoBounce, FloatBounceKeepsOversAndReportsTheFilesPeak) {
  // The track is fed with a sine scaled beyond full scale, so the mix has overs that an integer
  // format could not keep.
  Session s = Session::make("Hot", kRate);
  const auto track = add_track(s, "Hot");
  audio_io::AudioBuffer hot = sine(2, 4800, kRate);
  for (auto& ch : hot.channels)
    for (auto& x : ch) x *= 4.0f;  // peak 2.0: +6 dBFS before the mix
  const auto source = io::add_source(s, "hot", std::move(hot), std::nullopt, FileFormat::Wav);
  s.track_mut(track)->active_mut()->clips.mut().push_back(
      Clip::audio(s.new_clip_id(), "hot", source, 0, 0, 4800));
  s.outputs.front().format = ChannelFormat(ChannelFormat::Kind::Stereo);
  Engine engine(std::move(s));
  auto result = io::bounce_source(engine, 0, 4800, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(result.has_value());
  // A positive peak proves that the mix was not cut at full scale before it was measured.
  EXPECT_GT(result->peak_db, 1.0f);
  auto decoded = audio_io::decode(result->file_bytes(), "wav");
  ASSERT_TRUE(decoded.has_value());
  float peak = 0.0f;
  for (const auto& ch : decoded->second.channels)
    for (float x : ch) peak = std::max(peak, std::fabs(x));
  // Works out the peak again from the decoded samples, so the reported level is compared with what
  // the file really holds.
  EXPECT_FLOAT_EQ(20.0f * std::log10(peak), result->peak_db);

  // The same mix as 24-bit integers: the decoded samples must stay within 1.0 either way, whatever
  // the mix reached.
  auto ints = io::bounce_source(
      engine, 0, 4800,
      {.format = FileFormat::Wav, .bit_depth = audio_io::BitDepth::Int24, .dither = false, .bwf = {}}, false,
      false, std::nullopt);
  ASSERT_TRUE(ints.has_value());
  auto clamped = audio_io::decode(ints->file_bytes(), "wav");
  ASSERT_TRUE(clamped.has_value());
  for (const auto& ch : clamped->second.channels)
    for (float x : ch) ASSERT_LE(std::fabs(x), 1.0f);
}

TEST(IoBounce, LevelsOfSilenceToneAndNormalisedTone) {
  Engine silent(Session::make("Quiet", kRate));
  auto quiet = io::bounce_source(silent, 0, 4800, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(quiet.has_value());
  // Silence has no finite level in decibels, since the logarithm of zero is minus infinity. The
  // levels are held at -144 instead.
  EXPECT_EQ(quiet->peak_db, -144.0f);
  EXPECT_EQ(quiet->lufs, -144.0f);
  EXPECT_EQ(quiet->true_peak_db, -144.0f);

  Engine engine(tone_session());
  auto plain = io::bounce_source(engine, 0, kRate, wav_options(), false, false, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_GT(plain->peak_db, -40.0f);
  EXPECT_LT(plain->peak_db, 0.0f);
  // The true peak is estimated between the samples and should not be below the sample peak; 0.01
  // dB is allowed for the filter.
  EXPECT_GE(plain->true_peak_db, plain->peak_db - 0.01f);
  auto info = probe(plain->file_bytes());
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, static_cast<std::uint64_t>(kRate));

  auto loud = io::bounce_source(engine, 0, kRate, wav_options(), true, false, std::nullopt);
  ASSERT_TRUE(loud.has_value());
  // Normalising brings the peak to -0.1 dB, just under full scale. The tone was quieter than that,
  // so its loudness rises with it.
  EXPECT_NEAR(loud->peak_db, -0.1f, 0.01f);
  EXPECT_GT(loud->lufs, plain->lufs);
}

// A bounce is measured and written while its mix renders, a run of frames at a time, in every form. The
// file and the levels must be those of encoding and measuring the finished mix: every format and depth,
// dithered or not, a 5.1 layout's channel mask, folded down, normalised (kept, then read back and scaled),
// a bus of one and two channels, and a plug-in's delay dropped first; a short last run, from a start that
// is not a block's.
TEST(IoBounce, MadeWhileRenderingEqualsEncodingTheFinishedMix) {
  using audio_io::BitDepth;
  using K = ChannelFormat::Kind;
  // The constructor's defaults let a row of the table name just the settings in which it differs
  // from a plain stereo bounce of the output.
  struct Case {
    BitDepth depth;
    bool dither;
    FileFormat format;
    K layout;
    float lookahead_ms = 0;  // 0: no plug-in
    std::int64_t end = 211'111;
    bool normalize = false;
    bool fold = false;
    std::optional<K> bus;  // fed by the track's send, the bounce's source
    Case(BitDepth d, bool di, FileFormat f, K l, float la = 0, std::int64_t e = 211'111, bool n = false,
         bool fo = false, std::optional<K> b = std::nullopt)
        : depth(d), dither(di), format(f), layout(l), lookahead_ms(la), end(e), normalize(n), fold(fo), bus(b) {}
  };
  const Case cases[] = {
      {BitDepth::Int24, true, FileFormat::Wav, K::Stereo},
      {BitDepth::Int16, true, FileFormat::Wav, K::Stereo},
      {BitDepth::Int24, false, FileFormat::Wav, K::Stereo},
      {BitDepth::Float32, false, FileFormat::Wav, K::Stereo},
      {BitDepth::Int24, true, FileFormat::Wav, K::Surround51},
      {BitDepth::Int24, true, FileFormat::Wav, K::Lcr},  // an odd length: padded
      {BitDepth::Int16, true, FileFormat::Flac, K::Stereo},
      {BitDepth::Int24, false, FileFormat::Flac, K::Surround51},
      {BitDepth::Int16, true, FileFormat::Aiff, K::Lcr},
      {BitDepth::Float32, false, FileFormat::Aiff, K::Stereo},
      {BitDepth::Int24, true, FileFormat::Wav, K::Stereo, 5},
      {BitDepth::Int24, true, FileFormat::Flac, K::Stereo, 5, 211'111, true},
      {BitDepth::Int24, true, FileFormat::Wav, K::Surround51, 0, 211'111, true},
      {BitDepth::Int16, false, FileFormat::Aiff, K::Surround51, 0, 211'111, false, true},
      {BitDepth::Int24, true, FileFormat::Flac, K::Surround51, 5, 211'111, true, true},
      {BitDepth::Int24, true, FileFormat::Wav, K::Stereo, 0, 211'111, false, false, K::Mono},
      {BitDepth::Int16, true, FileFormat::Flac, K::Stereo, 5, 211'111, true, false, K::Stereo},
      // Longer than the stretch of the mix the followers are handed at a time, twice over.
      {BitDepth::Int24, true, FileFormat::Wav, K::Stereo, 0, 1'211'111},
      {BitDepth::Int24, true, FileFormat::Flac, K::Stereo, 0, 1'211'111, true},
  };
  constexpr std::int64_t kStart = 1000;
  for (const auto& c : cases) {
    const std::int64_t kEnd = c.end;
    // The noise runs 29,000 samples past the end of the bounce, so there is still signal where a
    // plug-in's lookahead reads ahead of the range.
    const auto length = static_cast<std::size_t>(kEnd + 29'000);
    SCOPED_TRACE(::testing::Message()
                 << "depth " << static_cast<int>(c.depth) << " format " << static_cast<int>(c.format)
                 << " layout " << static_cast<int>(c.layout) << " lookahead " << c.lookahead_ms
                 << " normalize " << c.normalize << " fold " << c.fold << " bus " << c.bus.has_value()
                 << " end " << kEnd);
    Session s = Session::make("Follow", kRate);
    const auto track = add_track(s, "Noise");
    // White noise, quieter on one side, with steps to full scale.
    auto material = noise(2, length, 17);
    for (std::size_t i = 0; i < material.channels[1].size(); i += 7) material.channels[1][i] *= -0.25f;
    // Each step is 300 samples long and must fit into the material. With the shorter end, `length`
    // is 240,111 and the last step starts at 220,002; with the longer one it is 1,240,111 and the
    // last starts at 1,210,013. Check this again when an end in the table changes.
    for (std::size_t i = 40'000; i < length; i += 90'001)
      std::fill_n(material.channels[0].begin() + i, 300, 1.0f);
    const auto source = io::add_source(s, "noise", std::move(material), std::nullopt, FileFormat::Wav);
    auto& t = *s.track_mut(track);
    t.active_mut()->clips.mut().push_back(
        Clip::audio(s.new_clip_id(), "noise", source, 0, 0, static_cast<std::int64_t>(length)));
    // A lookahead of 5 ms delays the signal by 240 samples at 48 kHz. That delay must be dropped
    // from the front, or the file would be shifted against the range.
    if (c.lookahead_ms > 0) {
      t.mixer.inserts[0] = model::mixer::Insert::make("compressor");
      t.mixer.inserts[0]->params["lookahead"] = c.lookahead_ms;
    }
    std::optional<model::BusId> bus;
    // The track reaches the bus through a send, and the bounce below then takes the bus as its
    // source instead of the main output.
    if (c.bus) {
      bus = s.add_bus("Bus", ChannelFormat(*c.bus));
      s.track_mut(track)->mixer.sends[0] = send_to(model::mixer::Route::bus(*bus));
    }
    s.outputs.front().format = ChannelFormat(c.layout);
    const EncodeOptions options{.format = c.format, .bit_depth = c.depth, .dither = c.dither, .bwf = {}};
    // The engine gets a copy, because `s` is rendered again below to make the reference.
    Engine engine(s);

    // First form: without a file to write to, the encoded bytes are kept in the result.
    auto made = io::bounce_source(engine, kStart, kEnd, options, c.normalize, c.fold, bus);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    // Bounced into a file, the parts go to it as they are made, and are not held.
    TempDir dir;
    // Second form: the same bounce goes straight into a file. Its size and content must match the
    // bytes held in memory.
    auto file = io::begin_file(engine, dir / "mix");
    ASSERT_TRUE(file.has_value());
    auto into = io::bounce_source(engine, kStart, kEnd, options, c.normalize, c.fold, bus, &*file);
    ASSERT_TRUE(into.has_value());
    EXPECT_TRUE(into->in_file);
    // The file has to be finished before it is read back under its own name.
    ASSERT_TRUE(io::finish_file(dir / "mix", *file));
    EXPECT_EQ(into->file_size(), made->file_size());
    const auto written = platform::read_file(dir / "mix");
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(std::ranges::equal(*written, made->file_bytes()));

    // Builds the reference in separate steps: render the whole range, normalise, measure, then
    // encode. The channels are moved into the encoder at the end, so the measuring has to come
    // before that.
    auto mix = io::render_bounce(s, kStart, kEnd, c.fold, bus);
    ASSERT_TRUE(mix.has_value());
    ASSERT_EQ(mix->channels.front().size(), static_cast<std::size_t>(kEnd - kStart));
    // Normalising comes before the meter and the peak search, since the reported levels are those
    // of the scaled signal.
    if (c.normalize) dsp::offline::normalize(mix->channels, -0.1f, false);
    dsp::meter::LoudnessMeter meter(static_cast<float>(kRate), mix->channels.size());
    meter.process(mix->channels, mix->channels.front().size());
    float peak = 0.0f;
    for (const auto& ch : mix->channels)
      for (float x : ch) peak = std::max(peak, std::fabs(x));
    const auto mask = mix->format.channel_mask();
    auto bytes = audio_io::encode_with_channel_mask({std::move(mix->channels), kRate}, options, mask);
    ASSERT_TRUE(bytes.has_value());
    // Compares byte by byte, dithered files included, so the dither must depend on neither the
    // size of the runs nor the threads that process them.
    EXPECT_TRUE(std::ranges::equal(made->file_bytes(), *bytes));
    // The loudness is compared for exact equality: measuring in runs must give the same result as
    // one pass over the finished mix.
    EXPECT_EQ(made->lufs, meter.integrated_lufs());
    EXPECT_EQ(made->true_peak_db, std::max(20.0f * std::log10(meter.true_peak), -144.0f));
    EXPECT_EQ(made->peak_db, std::max(20.0f * std::log10(peak), -144.0f));
  }
}

// Stems are written as each renders, and exported clips as each renders: the files of encoding each
// render whole, over a range that is not on a block's edge, with a plug-in's delay and a clip effect.
TEST(IoBounce, StemsAndClipExportsWrittenAsTheyRenderAreTheWholeRendersEncoded) {
  using audio_io::BitDepth;
  Session s = Session::make("Stems", kRate);
  const auto a = add_track(s, "A");
  const auto b = add_track(s, "B");
  std::vector<ClipId> clips;
  // The second clip starts at 777, inside the bounced range, so its stem begins with silence while
  // the first track already plays.
  for (auto [track, seed, at] : {std::tuple{a, 3u, 0}, std::tuple{b, 4u, 777}}) {
    // Named in the order of the clips, so that their files sort as they do.
    const auto name = fmt::format("n{}", seed);
    const auto source = io::add_source(s, name, noise(2, 150'001, seed), std::nullopt, FileFormat::Wav);
    clips.push_back(s.new_clip_id());
    s.track_mut(track)->active_mut()->clips.mut().push_back(
        Clip::audio(clips.back(), name, source, at, 0, 150'001));
  }
  s.track_mut(a)->mixer.inserts[0] = model::mixer::Insert::make("compressor");
  s.track_mut(a)->mixer.inserts[0]->params["lookahead"] = 5.0f;
  // The effect is stored among the session's edit values under the clip's id. It is given to the
  // second clip alone, while the first track has the compressor, so each path is tested
  // separately.
  s.edit.values[fmt::format("clip_fx.{}.gain", clips[1].value)] = -3.0;
  const Engine engine(s);
  TempDir dir;
  constexpr std::int64_t kStart = 333;
  constexpr std::int64_t kEnd = 140'007;
  for (auto format : {FileFormat::Wav, FileFormat::Flac, FileFormat::Aiff}) {
    const EncodeOptions options{.format = format, .bit_depth = BitDepth::Int24, .dither = true, .bwf = {}};
    const auto folder = dir / fmt::format("stems{}", static_cast<int>(format));
    auto files = io::bounce_stems_with(engine, folder.string(), kStart, kEnd, options, false);
    ASSERT_TRUE(files.has_value()) << files.error().text();
    ASSERT_EQ(files->size(), 2u);
    // Makes the reference for a stem by soloing its track in a copy of the session and rendering
    // the same range. The files are expected in track order.
    for (std::size_t k = 0; k < 2; ++k) {
      Session solo = s;
      solo.track_mut(k == 0 ? a : b)->mixer.solo = true;
      auto mix = io::render_bounce(solo, kStart, kEnd, false, std::nullopt);
      ASSERT_TRUE(mix.has_value());
      auto want = audio_io::encode_with_channel_mask({std::move(mix->channels), kRate}, options,
                                                     mix->format.channel_mask());
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(read_bytes((*files)[k]), *want) << (*files)[k];
    }
  }
  Engine exporting(s);
  auto exported = io::export_clips(exporting, clips, (dir / "clips").string());
  ASSERT_TRUE(exported.has_value()) << exported.error().text();
  ASSERT_EQ(*exported, 2u);
  std::vector<fs::path> written;
  // A directory is listed in no particular order, so the paths are sorted before they are matched
  // with the clips by index.
  for (const auto& e : fs::directory_iterator(dir / "clips")) written.push_back(e.path());
  std::ranges::sort(written);
  ASSERT_EQ(written.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto* clip = find(exporting, clips[k]);
    const auto track = k == 0 ? a : b;
    // Renders the clip from its start over its full length, independent of the range used for the
    // stems.
    auto whole = mix::render_clips(s, track, clip->start, clip->start + clip->length);
    // The exported clips are expected as undithered 24-bit WAV, whatever the format used for the
    // stems above.
    auto want = audio_io::encode(
        {std::move(whole), kRate},
        {.format = FileFormat::Wav, .bit_depth = BitDepth::Int24, .dither = false, .bwf = std::nullopt});
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(read_bytes(written[k]), *want) << written[k];
  }
}

// With one thread allowed, nobody but the followers themselves can quantise the runs: the bounce must
// still finish, with the same file.
TEST(IoBounce, MadeWhileRenderingOnOneThread) {
  Session s = Session::make("One", kRate);
  const auto track = add_track(s, "Tone");
  const auto source = io::add_source(s, "tone", sine(2, 150'000, kRate), std::nullopt, FileFormat::Wav);
  s.track_mut(track)->active_mut()->clips.mut().push_back(
      Clip::audio(s.new_clip_id(), "tone", source, 0, 0, 150'000));
  Engine engine(std::move(s));
  const EncodeOptions options{
      .format = FileFormat::Wav, .bit_depth = audio_io::BitDepth::Int24, .dither = true, .bwf = {}};
  // This bounce has to run before the thread limit is set, as it supplies the result to compare
  // with.
  auto shared = io::bounce_source(engine, 0, 150'000, options, false, false, std::nullopt);
  ASSERT_TRUE(shared.has_value());
  // The limit lasts as long as this object lives, which here is the rest of the test. If a
  // follower waited for another thread to take its work, the next bounce would hang.
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  auto alone = io::bounce_source(engine, 0, 150'000, options, false, false, std::nullopt);
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(std::ranges::equal(shared->file_bytes(), alone->file_bytes()));
  EXPECT_EQ(shared->lufs, alone->lufs);
}

TEST(IoBounce, SurroundOutputFoldsDownToStereoOnRequest) {
  Session s = tone_session();
  s.outputs.front().format = ChannelFormat(ChannelFormat::Kind::Surround51);
  auto six = *io::render_bounce(s, 0, 480, false, std::nullopt);
  EXPECT_EQ(six.channels.size(), 6u);
  EXPECT_EQ(six.format, ChannelFormat(ChannelFormat::Kind::Surround51));
  // The returned format changes together with the channel count, so what is encoded from it gets
  // the layout of the folded mix.
  auto two = *io::render_bounce(s, 0, 480, true, std::nullopt);
  EXPECT_EQ(two.channels.size(), 2u);
  EXPECT_EQ(two.format, ChannelFormat(ChannelFormat::Kind::Stereo));
}

TEST(IoBounce, StemsOnlyForPlayingTracks) {
  TempDir dir;
  // The slash in the track name would otherwise split the path, so the file name has an underscore
  // in its place.
  Session s = tone_session("Lead/Vox");
  auto muted = add_track(s, "Muted");
  s.track_mut(muted)->mixer.mute = true;
  auto off = add_track(s, "Off");
  s.track_mut(off)->inactive = true;
  add_track(s, "Aux", TrackKind::Aux);
  // This track gets a stem although it has no clips; being neither muted nor inactive is enough
  // for an instrument track. The aux track gets none.
  add_track(s, "Keys", TrackKind::Instrument);
  Engine engine(std::move(s));
  auto aiff = EncodeOptions{
      .format = FileFormat::Aiff, .bit_depth = audio_io::BitDepth::Int16, .dither = true, .bwf = {}};
  // Neither of the two folder levels exists yet, so both have to be made.
  const auto folder = (dir.path / "deep" / "stems").string();
  auto files = io::bounce_stems_with(engine, folder, 0, 4800, aiff, false);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], (fs::path(folder) / "Song - Lead_Vox.aif").string());
  EXPECT_EQ((*files)[1], (fs::path(folder) / "Song - Keys.aif").string());
  for (const auto& f : *files) EXPECT_TRUE(fs::exists(f));
  // Soloing happened in private copies only.
  for (const auto& t : engine.session().tracks) EXPECT_FALSE(t->mixer.solo);

  // No tracks to bounce is a success with an empty list, and the folder is made all the same.
  Engine empty(Session::make("Empty", kRate));
  auto none = io::bounce_stems_with(empty, (dir.path / "none").string(), 0, 10, wav_options(), false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(dir.path / "none"));
}

TEST(IoBounce, StemFolderThatCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so making the folder fails on any
  // platform.
  write_bytes(dir / "file", {1, 2, 3});
  Engine engine(tone_session());
  auto r = io::bounce_stems_with(engine, (dir.path / "file" / "sub").string(), 0, 10, wav_options(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
  // The message starts with the path that could not be made, so the user can see which folder was
  // meant.
  EXPECT_TRUE(r.error().text().starts_with((dir.path / "file" / "sub").string() + ": "));
}

TEST(IoBounce, BoundedToTrack) {
  Session s = Session::make("S", kRate);
  auto t = add_track(s, "A");
  add_clip(s, t, "c", 0, 480000);
  struct Case {
    std::int64_t start, end, lo, hi;
  };
  // The clip ends at 480,000 and the bound lies 48,000 frames later, one second at this rate, at
  // 528,000. The first range is cut at both ends, the second lies wholly beyond the bound and
  // becomes empty there, and the third fits and stays as it is.
  for (auto c :
       {Case{-100, 1000000, 0, 528000}, Case{600000, 700000, 528000, 528000}, Case{10, 20, 10, 20}}) {
    auto [lo, hi] = io::bounded_to_track(s, t, c.start, c.end);
    EXPECT_EQ(lo, c.lo) << c.start;
    EXPECT_EQ(hi, c.hi) << c.start;
  }
  // An unknown track gives an empty range at the requested start, not an error.
  EXPECT_EQ(io::bounded_to_track(s, TrackId{999}, 5, 50), std::make_pair(std::int64_t{5}, std::int64_t{5}));
}

}  // namespace
}  // namespace halvorin::engine::testing
