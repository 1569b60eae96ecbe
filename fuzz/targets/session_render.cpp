// A hostile session document that opens and is then bounced: extreme automation, fades longer than their
// clips, clips of no length, odd rates and gains. The document is opened as a file beside a short WAV it
// may name ("a.wav"); a session that opens renders its first second into a 24-bit WAV, measured as every
// bounce is. The render either succeeds with finite levels and a file of the right shape or is
// refused with a text, never a fault. Bounced again into a file on disk (the bytes written at their place
// while the mix renders), the file holds exactly the bytes of the bounce held in memory.
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/wav.hpp>
#include <halvorin/engine/io/bounce.hpp>
#include <halvorin/engine/io/session_files.hpp>
#include <halvorin/platform/files.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "../support.hpp"

namespace {

void put(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) halvorin::fuzz::finding("cannot write an input file", path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A quarter second of a stereo tone with a full-scale step, for the documents' clips to play.
void write_source(const std::string& path) {
  using namespace halvorin::audio_io;
  AudioBuffer tone{{std::vector<float>(12000), std::vector<float>(12000)}, 48000};
  for (std::size_t i = 0; i < 12000; ++i) {
    tone.channels[0][i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
    tone.channels[1][i] = i % 3000 < 1500 ? 1.0f : -1.0f;
  }
  auto bytes = wav::encode(tone, BitDepth::Int24, false, std::nullopt, false, std::nullopt);
  if (!bytes) halvorin::fuzz::finding("cannot encode the source");
  put(path, *bytes);
}

bool finite_level(float db) {
  return std::isfinite(db) && db >= -144.0f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_source(halvorin::fuzz::sandbox() + "/a.wav");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  const std::string path = fuzz::sandbox() + "/s.brakel";
  put(path, {data, size});

  engine::Engine engine;
  auto opened = engine::io::open_session(engine, path);
  if (!opened) {
    fuzz::expect(!opened.error().text().empty(), "an open refused without a text");
    return 0;
  }
  // One second: under the fuzzer's instrumentation a mix of a few plug-ins renders at about real time, and
  // each input is rendered twice; the stored inputs reach nearly all they reached in two seconds.
  const std::int64_t end = std::min<std::uint32_t>(engine.session().sample_rate, 96000);
  audio_io::EncodeOptions options{.format = audio_io::FileFormat::Wav,
                                  .bit_depth = audio_io::BitDepth::Int24,
                                  .dither = true,
                                  .bwf = std::nullopt};
  auto bounced = engine::io::bounce_source(engine, 0, end, options, size % 2 == 0, false, std::nullopt);
  if (!bounced) {
    fuzz::expect(bounced.error().kind() != engine::EngineError::Kind::Internal,
                 "a bounce failed with an internal error", bounced.error().text());
    return 0;
  }
  fuzz::expect(finite_level(bounced->peak_db) && finite_level(bounced->lufs) &&
                   finite_level(bounced->true_peak_db),
               "a bounce measured a level that is not a number");
  auto back = audio_io::decode(bounced->file_bytes(), "wav");
  fuzz::expect(back.has_value(), "a bounced file does not read back", back ? "" : back.error().message());
  fuzz::expect(back->first.frames == static_cast<std::uint64_t>(end), "a bounce of the wrong length");

  fuzz::WritesAllowed writes;
  const std::string out = fuzz::sandbox() + "/mix.wav";
  auto file = platform::Replacement::begin(out);
  if (!file) fuzz::finding("cannot begin the bounce's file", file.error().message);
  auto to_disk =
      engine::io::bounce_source(engine, 0, end, options, size % 2 == 0, false, std::nullopt, &*file);
  if (!to_disk)
    fuzz::finding("a bounce to a file failed where one in memory did not", to_disk.error().text());
  if (!to_disk->in_file)
    file->append(std::string_view(reinterpret_cast<const char*>(to_disk->file_bytes().data()),
                                  to_disk->file_bytes().size()));
  if (auto done = file->commit(); !done)
    fuzz::finding("cannot finish the bounce's file", done.error().message);
  auto written = platform::read_file(out);
  if (!written) fuzz::finding("cannot read the bounce's file", written.error().message);
  const auto held = bounced->file_bytes();
  fuzz::expect(written->size() == held.size() && std::equal(held.begin(), held.end(), written->begin()),
               "a bounce written to disk differs from the same bounce held in memory");
  (void)platform::remove_file(out);
  return 0;
}
