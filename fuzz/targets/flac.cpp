// Our FLAC frame reader, driven through the decoding adapter as a file would be: every frame checked
// against its CRCs, damaged frames skipped, limits kept.
#include <halvorin/audio_io/decoder.hpp>

#include "flac_reader.hpp"
#include "pcm_check.hpp"

namespace {

class NativeFlac final : public halvorin::audio_io::decoder::Library {
 public:
  halvorin::audio_io::decoder::LibResult<std::unique_ptr<halvorin::audio_io::decoder::FormatReader>> open(
      halvorin::audio_io::Bytes bytes, std::optional<std::string_view>) override {
    return halvorin::audio_io::decoder::open_native_flac(bytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  NativeFlac lib;
  auto decoded = audio_io::decoder::decode(lib, fuzz::Input(data, size), "flac", audio_io::FileFormat::Flac);
  if (!decoded) {
    fuzz::expect_reader_error(decoded.error());
    return 0;
  }
  const auto& buf = decoded->buffer;
  fuzz::expect(buf.channels.size() == decoded->info.channels,
               "decoded channels differ from the reported ones");
  const std::uint64_t frames = buf.frames();
  for (const auto& ch : buf.channels) fuzz::expect(ch.size() == frames, "channels of different lengths");
  fuzz::expect(frames * buf.channels.size() <= audio_io::MAX_DECODE_SAMPLES, "decode limit passed");
  return 0;
}
