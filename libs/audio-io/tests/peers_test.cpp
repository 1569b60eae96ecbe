// Files written by ffmpeg and sox, read by us and compared with what ffmpeg itself decodes; our files
// read back by the peers.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/platform/dynlib.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "test_util.hpp"

namespace halvorin::audio_io {
namespace {

using test::ByteVec;

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("ffmpeg") || !test::have_tool("sox")) GTEST_SKIP() << "ffmpeg or sox not installed";
  }
  // A short two-tone source in the temp folder, 0.25 s at 44100 Hz.
  std::string lavfi(int channels) const {
    return fmt(
        "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)+0.3*sin(2*PI*97*t):s=44100:d=0.25' "
        "-ac {} ",
        channels);
  }
  template <class... A>
  static std::string fmt(const char* f, A... a) {
    std::string s = f;
    ((s.replace(s.find("{}"), 2, std::to_string(a))), ...);
    return s;
  }
  using Decoded = std::pair<AudioInfo, AudioBuffer>;
  // Runs the commands side by side, each making the file of the same index in `paths` (and ffmpeg's own
  // decoding of it beside it, ".f32"), then reads each file as a caller would, with its extension as the
  // hint, and hands what probing and decoding gave to `check`.
  template <class Check>
  static void read_back_each(const std::vector<std::string>& cmds, const std::vector<std::string>& paths,
                             const Check& check) {
    const auto made = test::run_parallel(cmds);
    for (std::size_t k = 0; k < paths.size(); ++k) {
      SCOPED_TRACE(paths[k]);
      ASSERT_TRUE(made[k]) << cmds[k];
      const ByteVec bytes = test::read_file(paths[k]);
      const std::string_view ext = std::string_view(paths[k]).substr(paths[k].rfind('.') + 1);
      auto info = probe(bytes, ext);
      auto d = decode(bytes, ext);
      ASSERT_TRUE(info.has_value()) << info.error().message();
      ASSERT_TRUE(d.has_value()) << d.error().message();
      check(k, *info, *d);
    }
  }
  test::TempDir dir;
};

struct NativeCase {
  const char* name;
  const char* file;
  std::string command;  // {out} is replaced by the file's path
  FileFormat format;
  SampleFormat sample;
  std::uint16_t channels;
};

TEST_F(Peers, NativeReadersMatchFfmpegExactly) {
  const std::string src = lavfi(2);
  const std::string src6 = lavfi(6);
  const NativeCase cases[] = {
      {"u8", "u8.wav", src + "-c:a pcm_u8 {out}", FileFormat::Wav, SampleFormat::Int8, 2},
      {"s16", "s16.wav", src + "-c:a pcm_s16le {out}", FileFormat::Wav, SampleFormat::Int16, 2},
      {"s24", "s24.wav", src + "-c:a pcm_s24le {out}", FileFormat::Wav, SampleFormat::Int24, 2},
      {"s32", "s32.wav", src + "-c:a pcm_s32le {out}", FileFormat::Wav, SampleFormat::Int32, 2},
      {"f32", "f32.wav", src + "-c:a pcm_f32le {out}", FileFormat::Wav, SampleFormat::Float32, 2},
      {"f64", "f64.wav", src + "-c:a pcm_f64le {out}", FileFormat::Wav, SampleFormat::Float64, 2},
      {"5.1 extensible", "51.wav", src6 + "-c:a pcm_s24le {out}", FileFormat::Wav, SampleFormat::Int24, 6},
      {"rf64", "rf.wav", src + "-c:a pcm_s16le -rf64 always {out}", FileFormat::Wav, SampleFormat::Int16, 2},
      {"bwf", "bwf.wav", src + "-c:a pcm_s16le -write_bext 1 -metadata description=take1 {out}",
       FileFormat::Wav, SampleFormat::Int16, 2},
      {"sox wav 24", "sox24.wav", "sox -n -r 48000 -c 2 -b 24 {out} synth 0.2 sine 300 sine 500",
       FileFormat::Wav, SampleFormat::Int24, 2},
      {"sox wav float", "soxf.wav", "sox -n -r 48000 -c 1 -e floating-point -b 32 {out} synth 0.2 sine 300",
       FileFormat::Wav, SampleFormat::Float32, 1},
      {"sox aiff", "sox.aiff", "sox -n -r 44100 -c 2 -b 16 {out} synth 0.2 sine 300", FileFormat::Aiff,
       SampleFormat::Int16, 2},
      {"sox aiff 24", "sox24.aif", "sox -n -r 96000 -c 1 -b 24 {out} synth 0.1 sine 300", FileFormat::Aiff,
       SampleFormat::Int24, 1},
      {"ffmpeg aiff", "ff.aiff", src + "-c:a pcm_s16be {out}", FileFormat::Aiff, SampleFormat::Int16, 2},
      {"aifc sowt", "sowt.aifc", src + "-c:a pcm_s16le -f aiff {out}", FileFormat::Aiff, SampleFormat::Int16,
       2},
      {"aifc fl32", "fl32.aifc", src + "-c:a pcm_f32be -f aiff {out}", FileFormat::Aiff,
       SampleFormat::Float32, 2},
  };
  std::vector<std::string> cmds, paths;
  for (const auto& c : cases) {
    std::string cmd = c.command;
    paths.push_back(dir.file(c.file));
    cmd.replace(cmd.find("{out}"), 5, "'" + paths.back() + "'");
    cmds.push_back(cmd + " && " + test::ffmpeg_f32_command(paths.back()));
  }
  read_back_each(cmds, paths, [&](std::size_t k, const AudioInfo& info, const Decoded& d) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.sample_format, c.sample);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.frames, d.first.frames);
    const std::vector<float> ref = test::read_f32(paths[k] + ".f32");
    ASSERT_EQ(ref.size(), d.first.frames * c.channels);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < ref.size(); ++i)
      if (ref[i] != d.second.channels[i % c.channels][i / c.channels]) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
    if (std::string_view(c.name) == "bwf") {
      ASSERT_TRUE(info.bwf.has_value());
      EXPECT_EQ(info.bwf->description, "take1");
    }
  });
}

struct CodedCase {
  const char* file;
  std::string args;
  FileFormat format;
  // Frames expected: exact, or (0) as many as ffmpeg itself decodes.
  std::uint64_t frames;
};

TEST_F(Peers, LibraryFormatsDecodeToTheRightShape) {
  const std::string src = dir.file("src.wav");
  ASSERT_TRUE(
      test::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=1' -ac 2 "
                "-c:a pcm_s16le '" +
                src + "'"));
  const CodedCase cases[] = {
      {"a.mp3", "", FileFormat::Mp3, 48000},
      {"a.m4a", "-c:a aac", FileFormat::Aac, 48000},
      {"alac.m4a", "-c:a alac", FileFormat::Alac, 48000},
      {"a.ogg", "-c:a libvorbis", FileFormat::Ogg, 48000},  // the length its last page states
      {"a.opus", "", FileFormat::Ogg, 48000},
      {"a.flac", "", FileFormat::Flac, 48000},
      {"adpcm.wav", "-c:a adpcm_ms", FileFormat::Wav, 0},
      {"a.caf", "-c:a alac", FileFormat::Caf, 48000},
      {"a.mka", "-c:a flac", FileFormat::Flac, 48000},
      {"ulaw.aifc", "-c:a pcm_mulaw", FileFormat::Aiff, 48000},
      {"alaw.wav", "-c:a pcm_alaw", FileFormat::Wav, 48000},
  };
  std::vector<std::string> cmds, paths;
  for (const auto& c : cases) {
    paths.push_back(dir.file(c.file));
    cmds.push_back("ffmpeg -v error -y -i '" + src + "' " + c.args + " '" + paths.back() + "' && " +
                   test::ffmpeg_f32_command(paths.back()));
  }
  read_back_each(cmds, paths, [&](std::size_t k, const AudioInfo& info, const Decoded& d) {
    const auto& c = cases[k];
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(d.second.sample_rate, 48000u);
    EXPECT_EQ(d.second.channels.size(), 2u);
    const std::uint64_t want = c.frames ? c.frames : test::read_f32(paths[k] + ".f32").size() / 2;
    EXPECT_EQ(d.first.frames, want);
    EXPECT_EQ(d.second.frames(), want);
    EXPECT_EQ(info.frames, d.first.frames) << "probe and decode disagree";
    if (c.format == FileFormat::Wav || c.format == FileFormat::Aiff) {
      EXPECT_EQ(info.sample_format, SampleFormat::Compressed);
    }
  });
}

// A Vorbis stream states its exact length in its last page; the decoder's own padding and end trim do not
// match it. Every file keeps the length sox reports and the audio libvorbis decodes.
TEST_F(Peers, VorbisKeepsTheLengthItsLastPageStates) {
  struct Case {
    const char* file;
    const char* synth;  // sox arguments between the output and the end
  };
  // Below full scale: sox would clip the decoder's overshoots and the comparison with them.
  const Case cases[] = {{"v48.ogg", "-r 48000 -c 2 {out} synth 1 sine 440 gain -6"},
                        {"v8.ogg", "-r 8000 -c 1 {out} synth 1 sine 440 gain -6"},
                        {"v44.ogg", "-r 44100 -c 2 {out} synth 2.345 sine 440 gain -6"},
                        {"v22.ogg", "-r 22050 -c 1 {out} synth 0.01 sine 300 gain -6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    std::string args = c.synth;
    args.replace(args.find("{out}"), 5, "'" + path + "'");
    ASSERT_TRUE(test::run("sox -n " + args + " 2>/dev/null"));
    ASSERT_TRUE(test::run("sox '" + path + "' -t f32 '" + path + ".f32'"));
    const std::vector<float> want = test::read_f32(path + ".f32");
    const ByteVec bytes = test::read_file(path);
    auto d = decode(bytes, "ogg");
    auto info = probe(bytes, "ogg");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    const std::size_t channels = d->second.channels.size();
    ASSERT_EQ(d->second.frames() * channels, want.size());
    EXPECT_EQ(info->frames, d->second.frames());
    double worst = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, std::fabs(double(d->second.channels[i % channels][i / channels]) - want[i]));
    EXPECT_LT(worst, 1e-4) << "the audio is shifted or cut, not just decoded differently";
  }
}

// A chained Ogg file (streams one after another, as `cat a.ogg b.ogg` makes) is read to its end, each
// stream exactly as it decodes on its own, joined: no stream keeps the end padding its own last page cuts
// off, and the length a probe reports is the length read. A single stream keeps the exact length its last
// page states.
TEST_F(Peers, ChainedOggIsItsStreamsJoined) {
  const std::string a = dir.file("a.ogg");
  const std::string b = dir.file("b.ogg");
  ASSERT_TRUE(test::run("sox -n -r 44100 -c 1 '" + a + "' synth 1 sine 440 gain -6 2>/dev/null"));
  ASSERT_TRUE(test::run("sox -n -r 44100 -c 1 '" + b + "' synth 0.5 whitenoise gain -6 2>/dev/null"));
  struct Case {
    const char* file;
    std::vector<std::string> parts;
  };
  const Case cases[] = {{"one.ogg", {a}}, {"two.ogg", {a, a}}, {"three.ogg", {a, b, a}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    std::string cat = "cat";
    for (const auto& part : c.parts) cat += " '" + part + "'";
    ASSERT_TRUE(test::run("(" + cat + " > '" + path + "')"));
    const ByteVec bytes = test::read_file(path);
    auto d = decode(bytes, "ogg");
    auto info = probe(bytes, "ogg");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(d->second.frames(), d->first.frames);
    EXPECT_EQ(info->frames, d->first.frames) << "probe and decode disagree";
    std::vector<float> joined;
    for (const auto& part : c.parts) {
      auto alone = decode(test::read_file(part), "ogg");
      ASSERT_TRUE(alone.has_value()) << alone.error().message();
      joined.insert(joined.end(), alone->second.channels[0].begin(), alone->second.channels[0].end());
    }
    EXPECT_EQ(d->first.frames, joined.size());
    EXPECT_TRUE(d->second.channels[0] == joined) << "the streams' audio is not joined as each decodes alone";
    if (c.parts.size() == 1) {
      EXPECT_EQ(d->first.frames, 44100u);
    }
    if (c.parts.size() == 3) {
      EXPECT_EQ(d->first.frames, 110250u);
    }
  }
}

// Files the decoding library reads, read from the file by position a piece at a time, give the stretches
// and info (or the error) that their bytes in memory give: MP3 and FLAC behind an ID3 tag longer than the
// first look, Ogg chained or not, MP4 whose sample entry lies at the end, and files cut short. WAV is left
// to be read whole. A file that shrinks while it is decoded fails with the read's own error, never as a
// shorter stream.
TEST_F(Peers, FilesReadByPositionGiveWhatTheirBytesGive) {
  const std::string noise = dir.file("noise.wav");
  ASSERT_TRUE(test::run("sox -R -n -r 44100 -c 2 -b 16 '" + noise + "' synth 12 whitenoise gain -3"));
  const auto made = [&](const std::string& name, const std::string& options) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(test::run("ffmpeg -v error -y -i '" + noise + "' " + options + " '" + path + "'")) << name;
    return test::read_file(path);
  };
  // An ID3v2 tag of `size` bytes of padding after its header.
  const auto id3 = [](std::uint32_t size) {
    ByteVec tag = {'I', 'D', '3', 4, 0, 0};
    for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
    tag.resize(10 + size, 0);
    return tag;
  };
  const auto joined = [](ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto cut = [](ByteVec b, std::size_t keep) {
    b.resize(std::min(b.size(), keep));
    return b;
  };
  // A FLAC stream with a padding block of `size` bytes after its STREAMINFO.
  const auto padded = [](ByteVec flac, std::uint32_t size) {
    const std::uint8_t last = flac[4] & 0x80;
    flac[4] &= 0x7F;
    ByteVec block = {static_cast<std::uint8_t>(0x01 | last), static_cast<std::uint8_t>(size >> 16),
                     static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    block.resize(4 + size, 0);
    flac.insert(flac.begin() + 42, block.begin(), block.end());
    return flac;
  };
  const ByteVec mp3 = made("n.mp3", "-c:a libmp3lame -b:a 128k");
  const ByteVec ogg = made("n.ogg", "-c:a libvorbis -q:a 3");
  const ByteVec flac = made("n.flac", "-c:a flac");
  const ByteVec alac = made("n.m4a", "-c:a alac");
  const ByteVec aac = made("f.m4a", "-c:a aac -b:a 96k -movflags +faststart");
  struct Case {
    const char* what;
    std::string ext;
    ByteVec bytes;
    bool read_by_position = true;
  };
  const Case cases[] = {
      {"mp3", "mp3", mp3},
      {"mp3 behind a long ID3 tag", "mp3", joined(id3(200'000), mp3)},
      {"mp3 cut short", "mp3", cut(mp3, mp3.size() / 2 + 33)},
      {"ogg", "ogg", ogg},
      {"chained ogg", "ogg", joined(ogg, ogg)},
      {"ogg cut short", "ogg", cut(ogg, ogg.size() / 3 + 5)},
      {"flac", "flac", flac},
      {"flac behind a long ID3 tag", "flac", joined(id3(100'000), flac)},
      {"flac with metadata past the first look", "flac", padded(flac, 300'000)},
      {"flac cut short", "flac", cut(flac, flac.size() - 4000)},
      {"alac, sample entry at the end", "m4a", alac},
      {"alac cut before its sample entry", "m4a", cut(alac, alac.size() / 2)},
      {"aac, sample entry first", "m4a", aac},
      {"no audio", "mp3", ByteVec(100'000, 0x41)},
      {"wav", "wav", test::read_file(noise), false},
  };
  struct Run {
    std::vector<float> samples;
  };
  const auto collect = [](Run& run) {
    return [&run](const decoder::Stretch& st) -> Status {
      run.samples.insert(run.samples.end(), st.interleaved, st.interleaved + st.frames * st.channels);
      return {};
    };
  };
  const auto outcome = [](const Result<AudioInfo>& info) {
    return info ? std::to_string(info->frames) + " frames " + std::to_string(info->channels) + " ch " +
                      std::to_string(info->sample_rate) + " Hz " + std::string(format_name(info->format))
                : info.error().message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("case." + c.ext);
    test::write_file(path, c.bytes);
    Run whole, pieces;
    const std::string expected = outcome(decode_stream(c.bytes, c.ext, collect(whole)));
    auto file = platform::ReadFile::open(path);
    ASSERT_TRUE(file);
    auto got = decode_file_stream(*file, c.ext, collect(pieces));
    ASSERT_EQ(got.has_value(), c.read_by_position);
    if (!got) {
      EXPECT_TRUE(pieces.samples.empty());
      continue;
    }
    EXPECT_EQ(outcome(*got), expected);
    EXPECT_EQ(pieces.samples.size(), whole.samples.size());
    EXPECT_TRUE(pieces.samples == whole.samples);
  }

  // A FLAC stream longer than the reader's window, so that the file is read again after it shrinks.
  const std::string long_flac = dir.file("long.flac");
  ASSERT_TRUE(test::run("sox -R -n -r 48000 -c 2 -b 24 '" + long_flac + "' synth 40 whitenoise gain -3"));
  const ByteVec flac_long = test::read_file(long_flac);
  ASSERT_GT(flac_long.size(), std::size_t{5} << 20);
  for (const auto& [name, bytes] : {std::pair{"shrinks.mp3", mp3}, {"shrinks.ogg", ogg}, {"shrinks.m4a", aac},
                                    {"shrinks.flac", flac_long}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    test::write_file(path, bytes);
    auto file = platform::ReadFile::open(path);
    ASSERT_TRUE(file);
    std::uint64_t frames = 0;
    auto got = decode_file_stream(*file, std::nullopt, [&](const decoder::Stretch& st) -> Status {
      if (frames == 0) std::filesystem::resize_file(path, bytes.size() / 2);
      frames += st.frames;
      return {};
    });
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value()) << frames << " frames and no error";
    EXPECT_EQ(got->error().kind(), AudioError::Kind::Read) << got->error().message();
  }
}

TEST_F(Peers, DamagedLibraryFilesNeverCrash) {
  const std::string src = dir.file("src.wav");
  ASSERT_TRUE(
      test::run("ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=0.3' "
                "-c:a pcm_s16le '" +
                src + "'"));
  for (const char* name : {"d.mp3", "d.m4a", "d.ogg", "d.flac"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    ASSERT_TRUE(test::run("ffmpeg -v error -y -i '" + src + "' '" + path + "'"));
    const ByteVec good = test::read_file(path);
    const std::string_view ext = std::string_view(name).substr(2);
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, good.size() / 3, good.size() - 7}) {
      auto r = decode(ByteVec(good.begin(), good.begin() + static_cast<long>(cut)), ext);
      if (r) {
        EXPECT_LE(r->first.frames, 14400u + 2048u);
      }
    }
    ByteVec noisy = good;
    std::uint32_t s = 7;
    for (std::size_t i = good.size() / 4; i < good.size(); i += 97) {
      s = s * 1664525u + 1013904223u;
      noisy[i] = static_cast<std::uint8_t>(s >> 24);
    }
    (void)decode(noisy, ext);
    (void)probe(noisy, ext);
  }
  const std::string text = "this is a plain text file and not audio at all, not even close to it.";
  auto junk = probe(ByteVec(text.begin(), text.end()), "xyz");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().kind(), AudioError::Kind::Unsupported);
}

TEST_F(Peers, OurFilesReadInSoxAndFfprobe) {
  const AudioBuffer in = test::sine_buffer(2, 12345, 44100);
  struct Out {
    const char* file;
    EncodeOptions options;
    int bits;
  };
  const Out outs[] = {
      {"o16.wav", {FileFormat::Wav, BitDepth::Int16, true, std::nullopt}, 16},
      {"o24.wav", {FileFormat::Wav, BitDepth::Int24, true, std::nullopt}, 24},
      {"of.wav", {FileFormat::Wav, BitDepth::Float32, false, std::nullopt}, 32},
      {"o16.aiff", {FileFormat::Aiff, BitDepth::Int16, true, std::nullopt}, 16},
      {"o32.aif", {FileFormat::Aiff, BitDepth::Int32, false, std::nullopt}, 32},
      {"of.aifc", {FileFormat::Aiff, BitDepth::Float32, false, std::nullopt}, 32},
  };
  for (const auto& o : outs) {
    SCOPED_TRACE(o.file);
    const std::string path = dir.file(o.file);
    auto bytes = encode(in, o.options);
    ASSERT_TRUE(bytes.has_value());
    test::write_file(path, *bytes);
    const std::string info = dir.file("soxi.txt");
    ASSERT_TRUE(test::run("(soxi -r '" + path + "' > '" + info + "' && soxi -s '" + path + "' >> '" + info +
                          "' && soxi -c '" + path + "' >> '" + info + "' && soxi -b '" + path + "' >> '" +
                          info + "')"));
    const ByteVec text = test::read_file(info);
    EXPECT_EQ(std::string(text.begin(), text.end()), "44100\n12345\n2\n" + std::to_string(o.bits) + "\n");
    const std::vector<float> ref = test::ffmpeg_f32(dir, path);
    ASSERT_EQ(ref.size(), 2u * 12345u);
    auto ours = decode(*bytes, std::nullopt);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < ref.size(); ++i)
      if (ref[i] != ours->second.channels[i % 2][i / 2]) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
  }
}

// A loader with no memory to map the decoding library (an address-space cap) says nothing of the library:
// the file fails as out of memory, thrown as any allocation that fails is, and the next file loads the
// library. Run in a fresh process, where the library is not loaded yet.
TEST_F(Peers, TheDecodingLibraryLoadedWithoutMemoryFailsAsOutOfMemoryAndIsTriedAgain) {
  const std::string path = dir.file("n.mp3");
  ASSERT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i 'anoisesrc=d=0.5:r=44100' -c:a libmp3lame '" + path + "'"));
  const ByteVec bytes = test::read_file(path);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::faults::inject_load_failure(ENOMEM);
        bool out_of_memory = false;
        try {
          (void)decode(bytes, "mp3");
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
        const auto again = decode(bytes, "mp3");
        std::_Exit(out_of_memory && again && again->first.frames > 20000 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A mono IMA ADPCM WAV (left to the decoding library) of `blocks` silent blocks, with a LIST/INFO chunk
// whose sizes claim `claimed` bytes of software name when non-zero.
ByteVec adpcm_wav(std::uint32_t blocks, std::uint32_t claimed) {
  constexpr std::uint32_t kBlock = 256, kPerBlock = 505;
  ByteVec body;
  test::add(body, "WAVEfmt ");
  test::add_le32(body, 20);
  for (std::uint32_t v : {0x11u, 1u}) test::add_le16(body, v);
  test::add_le32(body, 8000);
  test::add_le32(body, 8000 * kBlock / kPerBlock);
  for (std::uint32_t v : {kBlock, 4u, 2u, kPerBlock}) test::add_le16(body, v);
  test::add(body, "fact");
  test::add_le32(body, 4);
  test::add_le32(body, blocks * kPerBlock);
  if (claimed != 0) {
    test::add(body, "LIST");
    test::add_le32(body, 0x4000001a);
    test::add(body, "INFOISFT");
    test::add_le32(body, claimed);
    test::add(body, "Lavf59.27.100");
  }
  test::add(body, "data");
  test::add_le32(body, blocks * kBlock);
  body.resize(body.size() + blocks * kBlock, 0);
  ByteVec file;
  test::add(file, "RIFF");
  test::add_le32(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A tag chunk claiming 400 MiB in a file of a few kilobytes makes the decoding library allocate no such
// thing: the largest allocation it may make is far below that. Run in a fresh process, whose peak
// resident size tells what the hostile file took beyond what decoding a sound file of the same kind did.
TEST(DecodingLibrary, ASizeTheBytesClaimIsNeverAllocated) {
  const ByteVec plain = adpcm_wav(8, 0);
  const ByteVec hostile = adpcm_wav(8, 400u << 20);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto peak_kib = [] {
          rusage use{};
          getrusage(RUSAGE_SELF, &use);
          return use.ru_maxrss;
        };
        const auto decoded = decode(plain, "wav");
        const auto before = peak_kib();
        (void)decode(hostile, "wav");
        const auto grown = peak_kib() - before;
        std::_Exit(!(decoded && decoded->first.frames == 8 * 505) ? 2 : grown < (64 << 10) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvorin::audio_io
