// WAV, Broadcast WAV and RF64 reading: parse, decode, and the float round trip.
#include "pcm_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  fuzz::check_pcm_reader(
      fuzz::Input(data, size), [](audio_io::Bytes b) { return audio_io::wav::parse(b); },
      [](audio_io::Bytes b, const audio_io::PcmLayout& l) { return audio_io::wav::decode(b, l); });
  return 0;
}
