#pragma once
// The expectations the WAV and AIFF targets share: a layout stays inside the file, the decoded buffer has
// the declared channels of one length within the decode limit, never a NaN or infinity, and what was read
// comes back sample for sample (overs included: float files keep them) after writing it as 32-bit float
// WAV and reading that again.

#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "../check.hpp"

namespace halvorin::fuzz {

inline void expect_reader_error(const audio_io::AudioError& e) {
  expect(e.kind() != audio_io::AudioError::Kind::Encode, "a reader failed with an encoder error",
         e.message());
  expect(!e.detail().empty(), "an audio error without a text");
}

// `b` holds the samples of `a` exactly: a float writer keeps every finite sample, overs included.
inline bool same_samples(const audio_io::AudioBuffer& a, const audio_io::AudioBuffer& b) {
  if (a.channels.size() != b.channels.size() || a.sample_rate != b.sample_rate) return false;
  for (std::size_t c = 0; c < a.channels.size(); ++c) {
    const auto& x = a.channels[c];
    const auto& y = b.channels[c];
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Bitwise, so negative zero counts as itself.
      if (std::memcmp(&x[i], &y[i], sizeof x[i]) != 0) return false;
    }
  }
  return true;
}

template <class Parse, class Decode>
void check_pcm_reader(Input in, Parse parse, Decode decode) {
  auto parsed = parse(in);
  if (!parsed) return expect_reader_error(parsed.error());
  const auto* layout = std::get_if<audio_io::PcmLayout>(&*parsed);
  if (!layout) return;  // declined: the decoding library's business
  expect(layout->data_offset <= in.size() && layout->data_len <= in.size() - layout->data_offset,
         "the sample data lies outside the file");
  auto buffer = decode(in, *layout);
  if (!buffer) return expect_reader_error(buffer.error());
  expect(buffer->channels.size() == layout->info.channels, "decoded channels differ from the declared ones");
  const std::uint64_t frames = buffer->frames();
  for (const auto& ch : buffer->channels) {
    expect(ch.size() == frames, "decoded channels of different lengths");
    for (float x : ch) expect(std::isfinite(x), "a decoded sample is not finite");
  }
  expect(frames * buffer->channels.size() <= audio_io::MAX_DECODE_SAMPLES, "decode limit passed");
  if (buffer->channels.empty() || buffer->sample_rate == 0) return;

  auto again =
      audio_io::wav::encode(*buffer, audio_io::BitDepth::Float32, false, std::nullopt, false, std::nullopt);
  if (!again) return;  // e.g. more channels than a WAV file holds
  auto reparsed = audio_io::wav::parse(*again);
  expect(reparsed && std::holds_alternative<audio_io::PcmLayout>(*reparsed), "our own float WAV is not read");
  auto back = audio_io::wav::decode(*again, std::get<audio_io::PcmLayout>(*reparsed));
  expect(back && same_samples(*buffer, *back), "samples change through a float WAV round trip");
}

}  // namespace halvorin::fuzz
