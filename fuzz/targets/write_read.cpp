// Every file we write is read back sample-exact: generated audio goes through each writer (WAV, AIFF and
// FLAC at every depth, from a buffer and from a float WAV's samples as `convert` does) and is read again
// through the entry every import uses. Written with dither (to the chosen integer depth, 16-bit for float),
// every sample must be the one the plain, one-draw-at-a-time quantiser gives: the writers' fast runs of it
// may not differ.
//
// Input: channels (1 + byte 0 mod 8), a sample rate (byte 1 picks one), a depth (byte 2), then the samples
// interleaved and little-endian at that depth, as a WAV file's data chunk holds them. Integer samples are
// placed on the depth's own grid, so writing them without dither must give each one back unchanged.
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>

#include "pcm_check.hpp"

namespace {

using namespace halvorin;
using audio_io::BitDepth;
using audio_io::FileFormat;

constexpr std::array<std::uint32_t, 16> kRates = {44100, 48000, 8000,  96000,  192000, 22050, 11025, 1,
                                                  44101, 655350, 32000, 88200, 384000, 24000, 16000, 176400};
constexpr std::array<BitDepth, 4> kDepths = {BitDepth::Int16, BitDepth::Int24, BitDepth::Int32,
                                             BitDepth::Float32};

audio_io::AudioBuffer generate(fuzz::Input in, std::uint32_t channels, std::uint32_t rate, BitDepth depth) {
  const std::uint32_t width = audio_io::bytes_of(depth);
  const std::size_t frames = in.size() / (std::size_t{width} * channels);
  audio_io::AudioBuffer buf;
  buf.sample_rate = rate;
  buf.channels.assign(channels, std::vector<float>(frames));
  const std::uint8_t* p = in.data();
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c, p += width) {
      std::uint32_t raw = 0;
      for (std::uint32_t k = 0; k < width; ++k) raw |= std::uint32_t{p[k]} << (8 * k);
      float x = 0.0f;
      if (depth == BitDepth::Float32) {
        std::memcpy(&x, &raw, 4);
        if (!std::isfinite(x)) x = 0.0f;
      } else {
        const std::uint32_t bits = width * 8;
        const auto k = static_cast<std::int32_t>(raw << (32 - bits)) >> (32 - bits);
        // For 32 bits the float keeps 24 significant bits: still a point of the grid, written exactly.
        x = static_cast<float>(std::ldexp(static_cast<double>(k), 1 - static_cast<int>(bits)));
      }
      buf.channels[c][f] = x;
    }
  }
  return buf;
}

std::string_view extension(FileFormat f) {
  return f == FileFormat::Wav ? "wav" : f == FileFormat::Aiff ? "aiff" : "flac";
}

void expect_read_back(const audio_io::AudioBuffer& in, const std::vector<std::uint8_t>& file, FileFormat format,
                      BitDepth depth) {
  const std::string where =
      fmt::format("{} {}, {} channels at {} Hz, {} frames", audio_io::format_name(format),
                  audio_io::bit_depth_name(depth), in.channels.size(), in.sample_rate, in.frames());
  auto back = audio_io::decode(file, extension(format));
  if (!back) fuzz::finding("a file we wrote is not read back", where + ": " + back.error().message());
  fuzz::expect(back->first.channels == in.channels.size() && back->first.frames == in.frames(),
               "a file we wrote reads back with another shape", where);
  fuzz::expect(fuzz::same_samples(in, back->second), "a file we wrote reads back with other samples", where);
}

// The integers the dithered writers must give: each channel's own quantiser, seeded with its index,
// drawing for one sample after another.
audio_io::AudioBuffer dithered_reference(const audio_io::AudioBuffer& in, BitDepth depth) {
  const std::uint32_t bits = audio_io::bytes_of(depth) * 8;
  auto quantizers = audio_io::Quantizer::per_channel(bits, true, in.channels.size());
  audio_io::AudioBuffer out = in;
  for (std::size_t c = 0; c < in.channels.size(); ++c)
    for (float& x : out.channels[c])
      x = static_cast<float>(
          std::ldexp(static_cast<double>(quantizers[c].quantize(x)), 1 - static_cast<int>(bits)));
  return out;
}

void check_dithered(const audio_io::AudioBuffer& in, const std::vector<std::uint8_t>& source,
                    const audio_io::PcmLayout& layout, BitDepth depth) {
  const audio_io::AudioBuffer expected = dithered_reference(in, depth);
  for (FileFormat format : {FileFormat::Wav, FileFormat::Aiff, FileFormat::Flac}) {
    audio_io::EncodeOptions o{.format = format, .bit_depth = depth, .dither = true, .bwf = std::nullopt};
    auto file = audio_io::encode(in, o);
    auto streamed = audio_io::encode_layout(source, layout, o);
    fuzz::expect(file.has_value() == streamed.has_value() && (!file || *file == *streamed),
                 "dithered writing from a buffer and from a file's samples differ");
    if (!file) continue;
    const std::string where =
        fmt::format("dithered {} {}, {} channels, {} frames", audio_io::format_name(format),
                    audio_io::bit_depth_name(depth), in.channels.size(), in.frames());
    auto back = audio_io::decode(*file, extension(format));
    if (!back)
      fuzz::finding("a dithered file we wrote is not read back", where + ": " + back.error().message());
    fuzz::expect(fuzz::same_samples(expected, back->second), "dithered samples differ from the quantiser's",
                 where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t channels = 1 + (data[0] & 7);
  const std::uint32_t rate = kRates[data[1] & 15];
  const BitDepth depth = kDepths[data[2] & 3];
  const auto in = generate(fuzz::Input(data + 3, size - 3), channels, rate, depth);

  auto source = audio_io::wav::encode(in, BitDepth::Float32, false, std::nullopt, false, std::nullopt);
  fuzz::expect(source.has_value(), "a float WAV of generated audio cannot be written");
  const auto layout = audio_io::pcm_layout(*source, "wav");
  fuzz::expect(layout.has_value(), "our own float WAV has no sample layout");

  for (FileFormat format : {FileFormat::Wav, FileFormat::Aiff, FileFormat::Flac}) {
    audio_io::EncodeOptions o;
    o.format = format;
    o.bit_depth = depth;
    auto file = audio_io::encode(in, o);
    auto streamed = audio_io::encode_layout(*source, *layout, o);
    fuzz::expect(file.has_value() == streamed.has_value() && (!file || *file == *streamed),
                 "writing from a buffer and from a file's samples differ");
    if (!file) {
      fuzz::expect(file.error().kind() != audio_io::AudioError::Kind::Malformed,
                   "a writer refuses generated audio as malformed", file.error().message());
      continue;
    }
    expect_read_back(in, *file, format, depth);
  }
  check_dithered(in, *source, *layout, depth == BitDepth::Float32 ? BitDepth::Int16 : depth);
  return 0;
}
