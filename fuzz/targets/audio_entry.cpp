// The audio entry every imported or opened file goes through (MP3, Ogg, AAC, CAF, FLAC, WAV, AIFF and
// the rest), with the fetch hook that opening a session hands in: the format found by its bytes, the
// native readers or the decoding library, probe and decode. Whatever the bytes, the hook is asked only for
// parts of the file, a decode gives channels of one length within the limit and no NaN or infinity, and a
// file that decodes also probes. The same bytes as a file read by position, through FFmpeg's reader of
// files and our FLAC reader's moving window, give the stretches and the outcome their bytes in memory give.
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/platform/reading.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pcm_check.hpp"

namespace {

using namespace halvorin;

// A decode handed to a sink: every sample it was given, and its outcome as text.
struct Streamed {
  std::vector<float> samples;
  std::string outcome;
};

audio_io::decoder::Sink collect(Streamed& run) {
  return [&run](const audio_io::decoder::Stretch& st) -> audio_io::Status {
    run.samples.insert(run.samples.end(), st.interleaved, st.interleaved + st.frames * st.channels);
    return {};
  };
}

std::string outcome(const audio_io::Result<audio_io::AudioInfo>& r) {
  if (!r) return "error: " + r.error().message();
  return std::to_string(r->frames) + " frames, " + std::to_string(r->channels) + " ch, " +
         std::to_string(r->sample_rate) + " Hz, " + std::string(audio_io::format_name(r->format));
}

// The input as a file of its own in memory, opened by its path; none when the system offers no such file.
std::optional<platform::ReadFile> as_file(fuzz::Input in) {
  static const int fd = memfd_create("fuzz-input", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) return std::nullopt;
  for (std::size_t done = 0; done < in.size();) {
    const ssize_t n = pwrite(fd, in.data() + done, in.size() - done, static_cast<off_t>(done));
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  auto file = platform::ReadFile::open("/proc/self/fd/" + std::to_string(fd));
  if (!file) return std::nullopt;
  return std::move(*file);
}

void expect_same(const Streamed& whole, const std::optional<audio_io::Result<audio_io::AudioInfo>>& got,
                 const Streamed& pieces, std::string_view reader) {
  if (!got) return fuzz::expect(pieces.samples.empty(), "a file left to be read whole was decoded in part");
  const std::string text = outcome(*got);
  fuzz::expect(text == whole.outcome, reader, "file: " + text + "\nbytes: " + whole.outcome);
  fuzz::expect(pieces.samples == whole.samples, reader, "the samples differ from those of the bytes");
}

void check_file_readers(fuzz::Input in, std::optional<std::string_view> hint) {
  auto file = as_file(in);
  if (!file) return;
  Streamed whole;
  whole.outcome = outcome(audio_io::decode_stream(in, hint, collect(whole)));
  Streamed pieces;
  expect_same(whole, audio_io::decode_file_stream(*file, hint, collect(pieces)), pieces,
              "the file read by position decodes otherwise than its bytes");
  Streamed flac;
  expect_same(whole, audio_io::decode_flac_file(*file, hint, collect(flac)), flac,
              "the FLAC file read by windows decodes otherwise than its bytes");
}

}  // namespace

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

  check_file_readers(in, hint);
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
