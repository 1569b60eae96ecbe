// The audio entry every imported or opened file goes through (MP3, Ogg, AAC, CAF, FLAC, WAV, AIFF and
// the rest), with the fetch hook that opening a session hands in: the format found by its bytes, the
// native readers or the decoding library, probe and decode. Whatever the bytes, the hook is asked only for
// parts of the file, a decode gives channels of one length within the limit and no NaN or infinity, and a
// file that decodes also probes.
#include <halvorin/audio_io/audio_file.hpp>

#include <cmath>
#include <cstring>

#include "pcm_check.hpp"

// The decoding library is loaded on the first file that needs it: over a hundred shared libraries, which
// on a busy machine take longer than one input may. Loaded here, before any input is timed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)halvorin::audio_io::probe(halvorin::fuzz::Input(), "mp3");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  const fuzz::Input in(data, size);
  const audio_io::Fetch fetch = [&](std::span<const std::uint8_t> part, std::uint8_t* out) {
    fuzz::expect(part.data() >= in.data() && part.size() <= in.size() &&
                     static_cast<std::size_t>(part.data() - in.data()) <= in.size() - part.size(),
                 "the fetch hook is asked for bytes outside the file");
    if (!part.empty()) std::memcpy(out, part.data(), part.size());
  };
  // The extension only breaks ties the bytes leave open; the first byte picks one, as a file name would.
  static constexpr std::string_view kExtensions[] = {"", "mp3", "ogg", "aac", "m4a", "caf", "flac", "wav"};
  const std::string_view ext = size == 0 ? "" : kExtensions[data[0] & 7];
  const auto hint = ext.empty() ? std::nullopt : std::optional<std::string_view>(ext);

  auto decoded = audio_io::decode(in, hint, {}, fetch);
  auto probed = audio_io::probe(in, hint);
  if (!probed) fuzz::expect_reader_error(probed.error());
  if (!decoded) {
    fuzz::expect_reader_error(decoded.error());
    return 0;
  }

  fuzz::expect(probed.has_value(), "a file that decodes does not probe");
  const auto& [info, buffer] = *decoded;
  fuzz::expect(buffer.channels.size() == info.channels, "decoded channels differ from the reported ones");
  const std::uint64_t frames = buffer.frames();
  fuzz::expect(frames == info.frames, "decoded frames differ from the reported ones");
  for (const auto& ch : buffer.channels) {
    fuzz::expect(ch.size() == frames, "channels of different lengths");
    for (float x : ch) fuzz::expect(std::isfinite(x), "a decoded sample is not finite");
  }
  fuzz::expect(frames * buffer.channels.size() <= audio_io::MAX_DECODE_SAMPLES, "decode limit passed");
  return 0;
}
