#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/dsp/convert.hpp>
#include <halvorin/dsp/offline.hpp>
#include <halvorin/platform/files.hpp>

#include "test_util.hpp"

namespace halvorin::dsp {
namespace {

namespace fs = std::filesystem;

std::expected<std::string, DspError> convert(std::vector<std::string> args) {
  return convert_command(args);
}

std::string soxi(const std::string& flag, const std::string& path) {
  auto out = test::capture("soxi " + flag + " '" + path + "' 2>/dev/null");
  if (!out) return "?";
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return *out;
}

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

audio_io::AudioBuffer decode_file(const std::string& path) {
  auto bytes = slurp(path);
  auto r = audio_io::decode(bytes, extension_hint(path));
  EXPECT_TRUE(r) << path;
  return r ? r->second : audio_io::AudioBuffer{};
}

class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("sox") || !test::have_tool("soxi")) GTEST_SKIP() << "no sox";
    // 1.5 s of stereo 44.1 kHz 16-bit: 66150 frames.
    ASSERT_TRUE(
        test::capture("sox -n -r 44100 -c 2 -b 16 '" + in + "' synth 1.5 sine 1000 sine 300 vol 0.5"));
  }
  test::TempDir dir;
  std::string in = dir.file("a44.wav");
};

TEST(ConvertOptions, RateDepthAndExtension) {
  EXPECT_EQ(parse_rate("48000"), 48000u);
  EXPECT_EQ(parse_rate("+48000"), 48000u);
  EXPECT_EQ(parse_rate("0"), 0u);
  EXPECT_EQ(parse_rate("4294967295"), 4294967295u);
  for (std::string_view bad : {"48k", "-48000", "", "+", " 48000", "48000 ", "4294967296", "++1", "1e5"})
    EXPECT_EQ(parse_rate(bad), std::nullopt) << bad;

  using audio_io::BitDepth;
  EXPECT_EQ(convert_bit_depth("16"), BitDepth::Int16);
  EXPECT_EQ(convert_bit_depth("32"), BitDepth::Float32);
  EXPECT_EQ(convert_bit_depth("32f"), BitDepth::Float32);
  EXPECT_EQ(convert_bit_depth("8"), BitDepth::Int24);
  EXPECT_EQ(convert_bit_depth(std::nullopt), BitDepth::Int24);

  EXPECT_EQ(extension_hint("dir.x/name.WAV"), "WAV");
  EXPECT_EQ(extension_hint("a.b.flac"), "flac");
  EXPECT_EQ(extension_hint("name."), "");
  EXPECT_EQ(extension_hint("dir.x/name"), std::nullopt);
  EXPECT_EQ(extension_hint(".wav"), std::nullopt);
  EXPECT_EQ(extension_hint("dir/.wav"), std::nullopt);
  EXPECT_EQ(extension_hint(".."), std::nullopt);
}

TEST_F(Convert, ResamplesToTheRequestedRate) {
  const std::string out = dir.file("o.wav");
  auto line = convert({in, out, "--rate", "48000"});
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, "wrote " + out + " (2 ch, 48000 Hz, 1.50 s)");
  EXPECT_EQ(soxi("-r", out), "48000");
  EXPECT_EQ(soxi("-c", out), "2");
  EXPECT_EQ(soxi("-b", out), "24");
  EXPECT_EQ(soxi("-s", out), "72000");  // round(66150 * 48000 / 44100)
  if (test::have_tool("ffprobe")) {
    auto probe = test::capture(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
        "-of csv=p=0 '" +
        out + "'");
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, "48000,2\n");
  }
  // Nothing left beside OUT.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(Convert, RateValuesThatDoNotReadAreIgnored) {
  for (std::string rate : {"48k", "-48000"}) {
    const std::string out = dir.file("o.wav");
    auto line = convert({in, out, "--rate", rate});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "wrote " + out + " (2 ch, 44100 Hz, 1.50 s)");
    EXPECT_EQ(soxi("-s", out), "66150");
  }
}

TEST_F(Convert, DepthsAndFormats) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string type, bits;
  };
  for (const auto& c : std::vector<Case>{{"o16.wav", {"--bit-depth", "16"}, "wav", "16"},
                                         {"o32.wav", {"--bit-depth", "32f"}, "wav", "32"},
                                         {"noext", {}, "wav", "24"},
                                         {"UPPER.WAV", {}, "wav", "24"},
                                         {"o.aiff", {"--bit-depth", "16"}, "aiff", "16"},
                                         {"o.flac", {"--bit-depth", "16"}, "flac", "16"},
                                         {"o24.flac", {}, "flac", "24"}}) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.name);
    std::vector<std::string> args{in, out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto line = convert(args);
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(soxi("-t", out), c.type);
    EXPECT_EQ(soxi("-b", out), c.bits);
    EXPECT_EQ(soxi("-s", out), "66150");
  }
  EXPECT_EQ(soxi("-e", dir.file("o32.wav")), "Floating Point PCM");
}

// Dither is for cutting the word length. Audio already on the target's grid comes out unchanged, which
// `flac -d` and sox read back bit for bit; audio that really loses bits is still dithered.
TEST_F(Convert, SameOrWiderDepthKeepsEverySample) {
  if (!test::have_tool("flac")) GTEST_SKIP() << "no flac";
  const std::string src24 = dir.file("s24.wav");
  const std::string src16 = dir.file("s16.wav");
  // Noise uses every bit of the word, and the 24-bit file goes right up to full scale.
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + src24 + "' synth 0.5 whitenoise gain -0.01"));
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 1 -b 16 '" + src16 + "' synth 0.5 pinknoise"));
  auto raw = [&](const std::string& path, const char* type) {
    const std::string out = path + "." + type;
    EXPECT_TRUE(test::capture("sox '" + path + "' -t " + type + " '" + out + "'")) << path;
    return slurp(out);
  };
  struct Case {
    std::string src, out;
    std::vector<std::string> extra;
    const char* compare;  // the raw type both are read as
    bool unchanged;
  };
  for (const auto& c : std::vector<Case>{{src24, "a.flac", {}, "s24", true},
                                         {src24, "b.wav", {"--bit-depth", "24"}, "s24", true},
                                         {src16, "c.wav", {}, "s24", true},
                                         {src16, "d.flac", {"--bit-depth", "16"}, "s16", true},
                                         {src24, "e.aiff", {}, "s24", true},
                                         {src24, "f.wav", {"--bit-depth", "16"}, "s24", false}}) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args{c.src, dir.file(c.out)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto line = convert(args);
    ASSERT_TRUE(line) << line.error().message;
    std::string written = dir.file(c.out);
    if (c.out.ends_with(".flac")) {
      ASSERT_TRUE(test::capture("flac -s -d -f -o '" + written + ".wav' '" + written + "'"));
      written += ".wav";
    }
    EXPECT_EQ(raw(written, c.compare) == raw(c.src, c.compare), c.unchanged);
  }
}

// The written file is byte for byte what decoding the input whole, then encoding the buffer gives (with
// dither exactly where some sample is off the target's integer grid), whichever way convert takes to it.
TEST_F(Convert, WritesWhatDecodingAndEncodingWholeGives) {
  const std::string s24 = dir.file("s24.wav"), f32 = dir.file("f32.wav"), s16aif = dir.file("s16.aiff");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + s24 + "' synth 0.4 pinknoise"));
  ASSERT_TRUE(
      test::capture("sox -R -n -r 44100 -c 2 -e floating-point -b 32 '" + f32 + "' synth 0.4 pinknoise"));
  ASSERT_TRUE(test::capture("sox -R -n -r 22050 -c 3 -b 16 '" + s16aif + "' synth 0.4 whitenoise"));
  const std::string quiet = dir.file("quiet.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + quiet + "' trim 0 0.4"));
  auto on_grid = [](const audio_io::AudioBuffer& b, double scale) {
    for (const auto& ch : b.channels)
      for (float x : ch) {
        const double v = double(x) * scale;
        if (!(v >= -scale && v <= scale - 1.0 && v == double(std::int32_t(v)))) return false;
      }
    return true;
  };
  const std::string batches = dir.file("batches.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 8000 -c 1 -b 16 '" + batches + "' synth 1100000s whitenoise"));
  struct Case {
    std::string src, out, depth;
    std::vector<std::string> extra;
  };
  for (const auto& c : std::vector<Case>{{in, "a.wav", "24", {}},
                                         {in, "b.flac", "16", {"--rate", "44100"}},
                                         {s24, "c.wav", "24", {}},
                                         {s24, "d.flac", "24", {}},
                                         {s24, "e.wav", "16", {}},
                                         {s24, "f.aiff", "32", {}},
                                         {f32, "g.wav", "24", {}},
                                         {f32, "h.wav", "32f", {}},
                                         {s16aif, "i.wav", "24", {}},
                                         {s16aif, "j.flac", "16", {}},
                                         {s24, "k.wav", "24", {"--normalize"}},
                                         {s24, "l.wav", "24", {"--rate", "48000"}},
                                         {s24, "m.aiff", "16", {"--rate", "96000", "--normalize"}},
                                         {s16aif, "n.wav", "24", {"--rate", "48000"}},
                                         {s16aif, "o.flac", "16", {"--rate", "8000"}},
                                         {f32, "p.wav", "16", {"--rate", "48000"}},
                                         {s24, "q.wav", "24", {"--rate", "44101"}},
                                         {quiet, "r.wav", "24", {"--rate", "48000"}}}) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args{c.src, dir.file(c.out), "--bit-depth", c.depth};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto line = convert(args);
    ASSERT_TRUE(line) << line.error().message;
    audio_io::AudioBuffer buffer = decode_file(c.src);
    std::optional<std::uint32_t> rate;
    if (!c.extra.empty() && c.extra[0] == "--rate") rate = parse_rate(c.extra[1]);
    const bool normalize = std::find(c.extra.begin(), c.extra.end(), "--normalize") != c.extra.end();
    ASSERT_TRUE(convert_buffer(buffer, rate, normalize));
    audio_io::EncodeOptions o;
    o.format = *audio_io::encode_format_for(*extension_hint(c.out));
    o.bit_depth = convert_bit_depth(c.depth);
    o.dither = o.bit_depth == audio_io::BitDepth::Int16   ? !on_grid(buffer, 0x1p15)
               : o.bit_depth == audio_io::BitDepth::Int24 ? !on_grid(buffer, 0x1p23)
                                                          : false;
    auto expected = audio_io::encode(buffer, o);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(slurp(dir.file(c.out)) == *expected);
  }
}

// A WAV, AIFF or FLAC input made into a WAV, AIFF or FLAC file streams from file to file a stretch at a
// time; on material spanning many stretches (the resampler's far-apart pieces, the FLAC coder's batches of
// a million frames, resampled channels read back in order for the FLAC coder) the file must still be the
// one encoding the whole decoded buffer gives, dither drawn where the whole encode draws it. The float
// input that lies on the 16-bit grid is written dithered first and then again without it.
TEST_F(Convert, StreamedFilesAreWhatTheWholeBufferGives) {
  const std::string s24 = dir.file("long24.wav"), aif = dir.file("long16.aiff"), f32 = dir.file("longf.wav"),
                    grid = dir.file("grid16f.wav"), mono = dir.file("mono24.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + s24 + "' synth 4.3 whitenoise vol 0.9"));
  ASSERT_TRUE(test::capture("sox -R -n -r 48000 -c 3 -b 16 '" + aif + "' synth 3.1 whitenoise"));
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -e floating-point -b 32 '" + f32 +
                            "' synth 3.7 whitenoise vol 1.2"));
  const std::string g16 = dir.file("g16.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 16 '" + g16 + "' synth 3.2 whitenoise"));
  ASSERT_TRUE(test::capture("sox '" + g16 + "' -e floating-point -b 32 '" + grid + "'"));
  // An odd count of 3-byte frames: the data chunk needs its padding byte.
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 1 -b 24 '" + mono + "' synth 200001s whitenoise"));
  // FLAC inputs at their own rate go straight from the decoder; at a new rate through a decoded copy.
  const std::string flac24 = dir.file("long24.flac"), flac16 = dir.file("long16.flac");
  ASSERT_TRUE(test::capture("flac -s -f -o '" + flac24 + "' '" + s24 + "'"));
  ASSERT_TRUE(test::capture("flac -s -f --channel-map=none -o '" + flac16 + "' '" + aif + "'"));
  const std::string batches = dir.file("batches.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 8000 -c 1 -b 16 '" + batches + "' synth 1100000s whitenoise"));
  struct Case {
    std::string src, out, depth;
    std::optional<std::uint32_t> rate;
    bool dither;
    bool normalize = false;  // the peak is looked for in a pass of its own, the samples scaled as written
  };
  for (const auto& c : std::vector<Case>{{s24, "a.wav", "24", std::nullopt, false},
                                         {s24, "b.wav", "16", std::nullopt, true},
                                         {s24, "c.wav", "32f", std::nullopt, false},
                                         {aif, "d.wav", "24", std::nullopt, false},
                                         {aif, "e.wav", "16", std::nullopt, false},
                                         {f32, "f.wav", "24", std::nullopt, true},
                                         {grid, "g.wav", "16", std::nullopt, false},
                                         {mono, "h.wav", "24", std::nullopt, false},
                                         {s24, "i.wav", "24", 48000, true},
                                         {s24, "j.wav", "16", 32000, true},
                                         {aif, "k.wav", "32f", 44100, false},
                                         {mono, "l.wav", "24", 96000, true},
                                         {flac24, "m.wav", "24", std::nullopt, false},
                                         {flac24, "n.wav", "16", std::nullopt, true},
                                         {flac16, "o.wav", "24", std::nullopt, false},
                                         {flac16, "p.wav", "16", 48000, false},
                                         {flac24, "q.wav", "16", 48000, true},
                                         {flac16, "r.wav", "32f", 96000, false},
                                         {s24, "s.wav", "24", std::nullopt, true, true},
                                         {aif, "t.wav", "16", 44100, true, true},
                                         {flac24, "u.wav", "32f", std::nullopt, false, true},
                                         {f32, "v.wav", "16", 48000, true, true},
                                         {s24, "w.flac", "24", std::nullopt, false},
                                         {s24, "x.flac", "16", std::nullopt, true},
                                         {aif, "y.flac", "24", 48000, false},
                                         {flac24, "z.flac", "16", std::nullopt, true, true},
                                         {f32, "za.flac", "16", std::nullopt, true},
                                         {grid, "zb.flac", "16", std::nullopt, false},
                                         {mono, "zc.flac", "24", std::nullopt, true, true},
                                         {batches, "zd.flac", "16", std::nullopt, true, true},
                                         {s24, "ae.aiff", "24", std::nullopt, false},
                                         {s24, "af.aiff", "16", std::nullopt, true},
                                         {f32, "ag.aif", "32f", std::nullopt, false},
                                         {mono, "ah.aiff", "24", std::nullopt, false},
                                         {aif, "ai.aiff", "16", 44100, true},
                                         {mono, "aj.aiff", "24", 96000, true, true},
                                         {grid, "ak.aiff", "16", std::nullopt, false},
                                         {flac24, "al.aiff", "16", std::nullopt, true},
                                         {flac16, "am.aiff", "32f", 48000, false},
                                         {s24, "an.flac", "16", 48000, true},
                                         {aif, "ao.flac", "24", 44100, true},
                                         {f32, "ap.flac", "24", 96000, true},
                                         {mono, "aq.flac", "24", 48000, true, true},
                                         {flac24, "ar.flac", "16", 32000, true, true},
                                         {flac16, "as.flac", "16", 44100, true},
                                         {batches, "at.flac", "16", 11025, true}}) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args{c.src, dir.file(c.out), "--bit-depth", c.depth};
    if (c.rate) args.insert(args.end(), {"--rate", std::to_string(*c.rate)});
    if (c.normalize) args.emplace_back("--normalize");
    auto line = convert(args);
    ASSERT_TRUE(line) << line.error().message;
    audio_io::AudioBuffer buffer = decode_file(c.src);
    ASSERT_TRUE(convert_buffer(buffer, c.rate, c.normalize));
    audio_io::EncodeOptions o;
    o.format = *audio_io::encode_format_for(*extension_hint(c.out));
    o.bit_depth = convert_bit_depth(c.depth);
    o.dither = c.dither;
    auto expected = audio_io::encode(buffer, o);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(slurp(dir.file(c.out)) == *expected);
    // The other way round tells a wrong dither decision from a wrong stream.
    o.dither = !c.dither;
    if (o.bit_depth != audio_io::BitDepth::Float32) {
      EXPECT_FALSE(slurp(dir.file(c.out)) == *audio_io::encode(buffer, o));
    }
  }
}

// A FLAC input at its own rate goes straight from the decoder into the output, a decoded stretch at a time,
// its header written last; dither is found out by a first pass without it that stops at the first sample
// off the grid. Every format, depth and normalising must still give the bytes of the whole decoded buffer:
// 24-bit noise (dithered at 16 bits), 16-bit noise (on every grid), a 24-bit file on the 16-bit grid for a
// second before its noise starts (the pass without dither stops late), and an odd count of mono 24-bit
// frames (the WAV and AIFF data take their padding byte).
TEST_F(Convert, FlacInputsStreamAsTheWholeBufferGives) {
  if (!test::have_tool("flac")) GTEST_SKIP() << "no flac";
  const std::string n24 = dir.file("n24.wav"), n16 = dir.file("n16.wav"), g16 = dir.file("g16.wav"),
                    late = dir.file("late.wav"), odd = dir.file("odd.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + n24 + "' synth 2.1 whitenoise vol 0.9"));
  ASSERT_TRUE(test::capture("sox -R -n -r 48000 -c 3 -b 16 '" + n16 + "' synth 1.9 whitenoise"));
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 16 '" + g16 + "' synth 1.0 whitenoise"));
  ASSERT_TRUE(test::capture("sox -R '" + g16 + "' '" + n24 + "' -b 24 '" + late + "'"));
  ASSERT_TRUE(test::capture("sox -R -n -r 22050 -c 1 -b 24 '" + odd + "' synth 100001s whitenoise"));
  std::vector<std::string> sources;
  for (const auto& wav : {n24, n16, late, odd}) {
    const std::string flac = wav.substr(0, wav.size() - 4) + ".flac";
    ASSERT_TRUE(test::capture("flac -s -f --channel-map=none -o '" + flac + "' '" + wav + "'"));
    sources.push_back(flac);
  }
  auto on_grid = [](const audio_io::AudioBuffer& b, audio_io::BitDepth depth) {
    const double scale = depth == audio_io::BitDepth::Int16 ? 0x1p15 : 0x1p23;
    for (const auto& ch : b.channels)
      for (float x : ch) {
        const double v = double(x) * scale;
        if (!(v >= -scale && v <= scale - 1.0 && v == double(std::int32_t(v)))) return false;
      }
    return true;
  };
  int dithered = 0;
  for (const auto& src : sources)
    for (const std::string ext : {"wav", "aiff", "flac"})
      for (const std::string depth : {"16", "24", "32f"})
        for (const bool normalize : {false, true}) {
          if (ext == "flac" && depth == "32f") continue;
          const std::string out = dir.file("out." + ext);
          SCOPED_TRACE(src + " -> " + ext + " " + depth + (normalize ? " normalized" : ""));
          std::vector<std::string> args{src, out, "--bit-depth", depth};
          if (normalize) args.emplace_back("--normalize");
          auto line = convert(args);
          ASSERT_TRUE(line) << line.error().message;
          audio_io::AudioBuffer buffer = decode_file(src);
          EXPECT_EQ(*line, fmt::format("wrote {} ({} ch, {} Hz, {:.2f} s)", out, buffer.channel_count(),
                                       buffer.sample_rate, buffer.duration_secs()));
          ASSERT_TRUE(convert_buffer(buffer, std::nullopt, normalize));
          audio_io::EncodeOptions o;
          o.format = *audio_io::encode_format_for(ext);
          o.bit_depth = convert_bit_depth(depth);
          o.dither = o.bit_depth != audio_io::BitDepth::Float32 && !on_grid(buffer, o.bit_depth);
          dithered += o.dither;
          auto expected = audio_io::encode(buffer, o);
          ASSERT_TRUE(expected);
          EXPECT_TRUE(slurp(out) == *expected);
        }
  EXPECT_GE(dithered, 10);  // the table reaches both ways
}

// A FLAC file is coded from the frame count its input's header gives; a header that miscounts (or does
// not count) must not change what is written: the frames are then counted first.
TEST_F(Convert, FlacInputsWhoseHeaderMiscountsAreCountedFirst) {
  if (!test::have_tool("flac")) GTEST_SKIP() << "no flac";
  const std::string wav = dir.file("n.wav"), flac = dir.file("n.flac");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + wav + "' synth 2 whitenoise vol 0.9"));
  ASSERT_TRUE(test::capture("flac -s -f -o '" + flac + "' '" + wav + "'"));
  const auto good = slurp(flac);
  // The STREAMINFO block follows "fLaC" and its own header; its total count is the low 36 bits of
  // bytes 21 to 25.
  ASSERT_EQ(std::string(good.begin(), good.begin() + 4), "fLaC");
  std::uint64_t frames = good[21] & 0x0f;
  for (int i = 22; i < 26; ++i) frames = frames << 8 | good[i];
  ASSERT_GT(frames, 5000u);
  // Whatever the decoder makes of a miscount, convert gives what decoding whole gives.
  for (const std::uint64_t told : {std::uint64_t{0}, frames - 5000, frames - 1, frames + 1}) {
    std::vector<std::uint8_t> bytes = good;
    bytes[21] = static_cast<std::uint8_t>((bytes[21] & 0xf0) | ((told >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<std::uint8_t>(told >> (8 * (3 - i)));
    const std::string bad = dir.file("told.flac");
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto whole = audio_io::decode(bytes, "flac");
    for (const std::string depth : {"16", "24"}) {
      SCOPED_TRACE(fmt::format("told {} frames, {} bits", told, depth));
      const std::string out = dir.file("o.flac");
      auto r = convert({bad, out, "--bit-depth", depth});
      if (!whole) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, bad + ": " + whole.error().message());
        continue;
      }
      ASSERT_TRUE(r) << r.error().message;
      audio_io::EncodeOptions o;
      o.format = audio_io::FileFormat::Flac;
      o.bit_depth = convert_bit_depth(depth);
      o.dither = depth == "16";
      EXPECT_TRUE(slurp(out) == *audio_io::encode(whole->second, o));
    }
  }
}

// A damaged FLAC input fails as decoding it whole fails, and leaves neither OUT nor anything in the
// temporary folder behind, whatever it was to become and however far the writing got.
TEST_F(Convert, DamagedFlacInputsLeaveNothingBehind) {
  if (!test::have_tool("flac")) GTEST_SKIP() << "no flac";
  const std::string wav = dir.file("n.wav"), flac = dir.file("n.flac");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 24 '" + wav + "' synth 1.5 whitenoise vol 0.9"));
  ASSERT_TRUE(test::capture("flac -s -f -o '" + flac + "' '" + wav + "'"));
  const auto good = slurp(flac);
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const std::vector<Case> cases{
      {"cut mid-frame", [](auto& b) { b.resize(b.size() / 2 + 7); }},
      {"cut in the metadata", [](auto& b) { b.resize(30); }},
      {"junk in the frames",
       [](auto& b) { std::fill(b.begin() + b.size() / 2, b.begin() + b.size() / 2 + 4000, 0x5a); }},
      {"bytes flipped mid-stream", [](auto& b) {
         for (std::size_t i = b.size() / 3; i < b.size() / 3 + 64; ++i) b[i] ^= 0xff;
       }}};
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  struct TempFolder {
    std::optional<std::string> was;
    explicit TempFolder(const fs::path& to) {
      if (const char* v = std::getenv("TMPDIR")) was = v;
      ::setenv("TMPDIR", to.c_str(), 1);
    }
    ~TempFolder() {
      if (was)
        ::setenv("TMPDIR", was->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } temp_folder(tmp);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    const std::string bad = dir.file("bad.flac");
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto whole = audio_io::decode(bytes, "flac");
    ASSERT_FALSE(whole) << c.name;
    for (const std::string out : {"o.wav", "o.aiff", "o.flac"})
      for (const std::vector<std::string>& extra :
           {std::vector<std::string>{}, {"--normalize"}, {"--rate", "48000"}}) {
        SCOPED_TRACE(c.name + " -> " + out + (extra.empty() ? "" : " " + extra[0]));
        std::vector<std::string> args{bad, dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = convert(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, bad + ": " + whole.error().message());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
        EXPECT_EQ(files, 5u);  // the fixture's input, the noise twice, the damaged copy, the temporary folder
        EXPECT_TRUE(fs::is_empty(tmp));
      }
  }
}

// A compressed input the decoding library reads (AAC in MP4 and in ADTS, MP3, Vorbis) is decoded from the
// file a piece at a time, as an import decodes it: straight into the output at its own rate, through a
// decoded copy at a new one. Every format, depth, rate and normalising must still give the bytes of the
// whole decoded buffer, dither exactly where a sample is off the grid, and the line says what decoding
// whole says.
TEST_F(Convert, CompressedInputsStreamAsTheWholeBufferGives) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string noise = dir.file("noise.wav"), mono = dir.file("mono.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 16 '" + noise + "' synth 1.3 whitenoise vol 0.7"));
  ASSERT_TRUE(test::capture("sox -R -n -r 48000 -c 1 -b 16 '" + mono + "' synth 0.9 whitenoise vol 0.9"));
  const auto encode = [&](const std::string& from, const std::string& name, const std::string& options) {
    const std::string to = dir.file(name);
    EXPECT_TRUE(test::capture("ffmpeg -v error -y -i '" + from + "' " + options + " '" + to + "'")) << name;
    return to;
  };
  const std::string m4a = encode(noise, "n.m4a", "-c:a aac -b:a 128k");
  const std::string adts = encode(mono, "m.aac", "-c:a aac -b:a 96k -f adts");
  const std::string mp3 = encode(noise, "n.mp3", "-c:a libmp3lame -b:a 192k");
  const std::string ogg = encode(mono, "m.ogg", "-c:a libvorbis -q:a 4");
  struct Case {
    std::string src, out, depth;
    std::optional<std::uint32_t> rate;
    bool normalize = false;
  };
  for (const auto& c : std::vector<Case>{{m4a, "a.wav", "32f", std::nullopt},
                                         {m4a, "b.wav", "24", std::nullopt},
                                         {m4a, "c.aiff", "16", std::nullopt, true},
                                         {m4a, "d.flac", "16", std::nullopt},
                                         {m4a, "e.wav", "24", 48000},
                                         {m4a, "f.flac", "24", 48000, true},
                                         {adts, "g.wav", "16", std::nullopt, true},
                                         {adts, "h.flac", "24", std::nullopt},
                                         {mp3, "i.wav", "24", std::nullopt, true},
                                         {mp3, "j.flac", "16", 22050},
                                         {mp3, "k.aiff", "32f", std::nullopt},
                                         {ogg, "l.wav", "16", std::nullopt},
                                         {ogg, "m.aiff", "32f", 44100},
                                         {ogg, "n.flac", "24", std::nullopt, true}}) {
    SCOPED_TRACE(c.src + " -> " + c.out);
    std::vector<std::string> args{c.src, dir.file(c.out), "--bit-depth", c.depth};
    if (c.rate) args.insert(args.end(), {"--rate", std::to_string(*c.rate)});
    if (c.normalize) args.emplace_back("--normalize");
    auto line = convert(args);
    ASSERT_TRUE(line) << line.error().message;
    audio_io::AudioBuffer buffer = decode_file(c.src);
    ASSERT_TRUE(convert_buffer(buffer, c.rate, c.normalize));
    EXPECT_EQ(*line, fmt::format("wrote {} ({} ch, {} Hz, {:.2f} s)", dir.file(c.out), buffer.channel_count(),
                                 buffer.sample_rate, buffer.duration_secs()));
    audio_io::EncodeOptions o;
    o.format = *audio_io::encode_format_for(*extension_hint(c.out));
    o.bit_depth = convert_bit_depth(c.depth);
    const auto on_grid = [&](double scale) {
      for (const auto& ch : buffer.channels)
        for (float x : ch) {
          const double v = double(x) * scale;
          if (!(v >= -scale && v <= scale - 1.0 && v == double(std::int32_t(v)))) return false;
        }
      return true;
    };
    o.dither = o.bit_depth == audio_io::BitDepth::Int16   ? !on_grid(0x1p15)
               : o.bit_depth == audio_io::BitDepth::Int24 ? !on_grid(0x1p23)
                                                          : false;
    auto expected = audio_io::encode(buffer, o);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(slurp(dir.file(c.out)) == *expected);
  }

  // Nothing can be written to an MP3 file: said after the input has been decoded, as before.
  const std::string to_mp3 = dir.file("o.mp3");
  auto r = convert({m4a, to_mp3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, to_mp3 + ": cannot write `.mp3` files (supported: wav, aif, aiff, flac)");
}

// A damaged compressed input gives what decoding it whole gives: the same failure, or the same file of
// what could be decoded; a failure leaves neither OUT nor anything in the temporary folder behind.
TEST_F(Convert, DamagedCompressedInputsGiveWhatTheWholeDecodeGives) {
  if (!test::have_tool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string noise = dir.file("noise.wav");
  ASSERT_TRUE(test::capture("sox -R -n -r 44100 -c 2 -b 16 '" + noise + "' synth 0.8 whitenoise vol 0.7"));
  std::vector<std::string> inputs;
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
           {"n.m4a", "-c:a aac -b:a 128k"}, {"n.mp3", "-c:a libmp3lame"}, {"n.ogg", "-c:a libvorbis"}}) {
    ASSERT_TRUE(
        test::capture("ffmpeg -v error -y -i '" + noise + "' " + options + " '" + dir.file(name) + "'"));
    inputs.push_back(dir.file(name));
  }
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const std::vector<Case> cases{
      {"cut in half", [](auto& b) { b.resize(b.size() / 2 + 7); }},
      {"cut in the header", [](auto& b) { b.resize(std::min<std::size_t>(b.size(), 40)); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"junk in the middle",
       [](auto& b) { std::fill(b.begin() + b.size() / 2, b.begin() + b.size() / 2 + 3000, 0x5a); }},
      {"bytes flipped near the start", [](auto& b) {
         for (std::size_t i = 200; i < 264; ++i) b[i] ^= 0xff;
       }}};
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  struct TempFolder {
    std::optional<std::string> was;
    explicit TempFolder(const fs::path& to) {
      if (const char* v = std::getenv("TMPDIR")) was = v;
      ::setenv("TMPDIR", to.c_str(), 1);
    }
    ~TempFolder() {
      if (was)
        ::setenv("TMPDIR", was->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } temp_folder(tmp);
  int failed = 0;
  for (const auto& input : inputs)
    for (const auto& c : cases) {
      std::vector<std::uint8_t> bytes = slurp(input);
      c.damage(bytes);
      const std::string bad = dir.file("bad" + fs::path(input).extension().string());
      std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const auto whole = audio_io::decode(bytes, extension_hint(bad));
      failed += !whole;
      for (const std::vector<std::string>& extra :
           {std::vector<std::string>{"--normalize"}, {"--rate", "48000"}}) {
        SCOPED_TRACE(input + ": " + c.name + " " + extra[0]);
        const std::string out = dir.file("o.wav");
        fs::remove(out);
        std::vector<std::string> args{bad, out};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = convert(args);
        EXPECT_TRUE(fs::is_empty(tmp));
        if (!whole) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message, bad + ": " + whole.error().message());
          EXPECT_FALSE(fs::exists(out));
          continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        audio_io::AudioBuffer buffer = whole->second;
        std::optional<std::uint32_t> rate;
        if (extra[0] == "--rate") rate = 48000;
        ASSERT_TRUE(convert_buffer(buffer, rate, extra[0] == "--normalize"));
        audio_io::EncodeOptions o;
        o.format = audio_io::FileFormat::Wav;
        o.bit_depth = audio_io::BitDepth::Int24;
        o.dither = true;
        EXPECT_TRUE(slurp(out) == *audio_io::encode(buffer, o));
      }
    }
  EXPECT_GE(failed, 3);  // the table reaches both ways
}

TEST_F(Convert, Failures) {
  const std::string mp3 = dir.file("o.mp3");
  auto r = convert({in, mp3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, mp3 + ": cannot write `.mp3` files (supported: wav, aif, aiff, flac)");
  r = convert({in, dir.file("o.MP3")});
  EXPECT_EQ(r.error().message,
            dir.file("o.MP3") + ": cannot write `.mp3` files (supported: wav, aif, aiff, flac)");

  const std::string flac = dir.file("f.flac");
  r = convert({in, flac, "--bit-depth", "32f"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(flac));

  // --rate 0 keeps the samples, sets the rate to 0, and the encoder refuses; an existing OUT survives.
  const std::string keep = dir.file("keep.wav");
  std::ofstream(keep) << "precious";
  r = convert({in, keep, "--rate", "0"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("audio encode failed: ")) << r.error().message;
  EXPECT_EQ(slurp(keep), (std::vector<std::uint8_t>{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));

  EXPECT_EQ(convert({in}).error().message, "convert IN OUT");
  r = convert({dir.file("missing.wav"), dir.file("x.wav")});
  EXPECT_TRUE(r.error().message.starts_with(dir.file("missing.wav") + ": ")) << r.error().message;
  std::ofstream(dir.file("junk.wav")) << "not audio at all";
  r = convert({dir.file("junk.wav"), dir.file("x.wav")});
  EXPECT_TRUE(r.error().message.starts_with(dir.file("junk.wav") + ": ")) << r.error().message;
  r = convert({in, dir.file("no/such/dir/x.wav")});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.starts_with(dir.file("no")));  // the system's text alone
}

TEST_F(Convert, NormalizesAndCanReplaceItsInput) {
  auto line = convert({in, in, "--normalize", "--bit-depth", "32f"});
  ASSERT_TRUE(line) << line.error().message;
  const auto buf = decode_file(in);
  EXPECT_EQ(buf.frames(), 66150u);
  EXPECT_NEAR(offline::peak_db(buf.channels), -0.1f, 0.001f);

  const std::string silent = dir.file("silent.wav");
  ASSERT_TRUE(test::capture("sox -D -n -r 8000 -c 1 -b 16 '" + silent + "' trim 0 0.5"));
  const std::string out = dir.file("silent_out.wav");
  ASSERT_TRUE(convert({silent, out, "--normalize"}));
  const auto quiet = decode_file(out);
  EXPECT_EQ(quiet.frames(), 4000u);
  EXPECT_LT(offline::peak_db(quiet.channels), -130.0f);  // only the encoder's dither: nothing was scaled up

  audio_io::AudioBuffer silence{{std::vector<float>(100, 0.0f)}, 8000};
  ASSERT_TRUE(convert_buffer(silence, std::nullopt, true));
  EXPECT_EQ(silence.channels[0], std::vector<float>(100, 0.0f));
}

// OUT is written beside itself and renamed: a failed write or rename leaves the old file whole.
TEST_F(Convert, FailedWriteKeepsTheOldFile) {
  // A FLAC input is written straight from its decoder, into FLAC from a thread of its own.
  const std::string flac = dir.file("a44.flac");
  const bool have_flac = test::have_tool("flac");
  if (have_flac) {
    ASSERT_TRUE(test::capture("flac -s -f -o '" + flac + "' '" + in + "'"));
  }
  for (const std::string name : {"old.wav", "old.aiff", "old.flac"}) {
    const std::string out = dir.file(name);
    std::ofstream(out) << "old";
    for (const auto& src : have_flac ? std::vector{in, flac} : std::vector{in})
      for (auto op : {platform::faults::Op::Write, platform::faults::Op::Rename}) {
        SCOPED_TRACE(src + " -> " + name);
        platform::faults::inject(op, ENOSPC);
        auto r = convert({src, out});
        platform::faults::clear();
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message.starts_with(out)) << r.error().message;  // the system's text alone
        EXPECT_EQ(slurp(out), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
        EXPECT_EQ(files, 2u + have_flac);  // no temporary file left behind
      }
    fs::remove(out);
  }
}

// Resampling caps channels at 2^28 frames; convert refuses rather than writing a shortened file.
TEST(ConvertBuffer, RefusesOutputBeyondTheFrameCap) {
  audio_io::AudioBuffer buf{{std::vector<float>(1400000, 0.1f)}, 1000};
  auto r = convert_buffer(buf, 200000u, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("audio too large: ")) << r.error().message;
  EXPECT_EQ(buf.sample_rate, 1000u);
  EXPECT_EQ(buf.channels[0].size(), 1400000u);

  audio_io::AudioBuffer zero{{std::vector<float>(10, 0.5f)}, 44100};
  ASSERT_TRUE(convert_buffer(zero, 0u, true));
  EXPECT_EQ(zero.sample_rate, 0u);
  EXPECT_EQ(zero.channels[0].size(), 10u);
  EXPECT_FLOAT_EQ(zero.channels[0][0], std::pow(10.0f, -0.1f / 20.0f));
}

TEST_F(Convert, TooLargeFailsWithoutWriting) {
  const std::string low = dir.file("low.wav");
  ASSERT_TRUE(test::capture("sox -n -r 1000 -c 1 -b 16 '" + low + "' trim 0 1400"));
  const std::string out = dir.file("big.wav");
  auto r = convert({low, out, "--rate", "200000"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("audio too large: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace halvorin::dsp
