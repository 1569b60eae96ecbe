// Other sessions' documents, their tracks imported into the demo session with the audio they name. The
// document sits in the sandbox beside a short WAV ("a.wav") its sources may name, so that imported clips
// carry real audio as well as missing media.
#include <halvorin/audio_io/wav.hpp>

#include <cmath>
#include <cstdio>

#include "file_command.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace halvorin::audio_io;
  AudioBuffer tone{{std::vector<float>(4800), std::vector<float>(4800)}, 44100};
  for (std::size_t i = 0; i < 4800; ++i) {
    tone.channels[0][i] = static_cast<float>(0.5 * std::sin(0.03 * static_cast<double>(i)));
    tone.channels[1][i] = i % 600 < 300 ? 1.0f : -1.0f;
  }
  auto bytes = wav::encode(tone, BitDepth::Int16, false, std::nullopt, false, std::nullopt);
  if (!bytes) halvorin::fuzz::finding("cannot encode the source");
  const std::string path = halvorin::fuzz::sandbox() + "/a.wav";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) halvorin::fuzz::finding("cannot write an input file", path);
  std::fwrite(bytes->data(), 1, bytes->size(), f);
  std::fclose(f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  using Kind = engine::EngineError::Kind;
  // Every track of the document, or only those an odd-sized input names by the first track's name.
  json::Value params = json::Value::object();
  if (size % 2 == 1) params["tracks"] = json::Value::array({"Audio 1"});
  fuzz::check_file_command({data, size}, "file.import_session_data", "in.brakel", std::move(params),
                           {Kind::BadParams, Kind::Io});
  return 0;
}
