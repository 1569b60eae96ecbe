#pragma once
// Decoding of every format the native readers do not handle, through an audio decoding library held
// behind the small `Library` interface below (FFmpeg in production; tests hand in a fake). The adapter
// picks one audio track, runs the packet loop, converts each decoded packet to planar floats and maps the
// library's errors to `AudioError`, with limits of its own.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>
#include <halvorin/platform/reading.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::audio_io::decoder {

// ---- what the adapter asks of the decoding library ------------------------------------------------

// `Damaged`: data a stream's own checks prove damaged (a lossless frame failing its CRC). Unlike a lossy
// packet that does not decode, it is never skipped: the decode fails with its text. `Unreadable`: the file
// read by position failed to give its bytes (it shrank or changed, or the system failed); the text is the
// failure's own, and the decode fails with it.
enum class LibErrorKind : std::uint8_t {
  Io,
  Decode,
  Seek,
  Unsupported,
  Limit,
  ResetRequired,
  Damaged,
  Unreadable
};

struct LibError {
  LibErrorKind kind = LibErrorKind::Decode;
  std::string text;
  bool end_of_stream = false;  // an Io error that only says the stream has ended
};

template <class T>
using LibResult = std::expected<T, LibError>;

enum class CodecKind : std::uint8_t {
  None,  // a track without a codec (data, cover art)
  PcmInt,
  PcmFloat32,  // interleaved, either byte order
  PcmFloat64,
  PcmPlanarFloat,
  Mp1,
  Mp2,
  Mp3,
  Aac,
  Vorbis,
  Opus,
  Flac,
  Alac,
  Adpcm,
  Alaw,
  Mulaw,
  OtherCodec,
};

struct Track {
  std::uint32_t id = 0;
  CodecKind codec = CodecKind::None;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;  // the population count of the channel set
  std::optional<std::uint64_t> frames;    // only when the container states it exactly
  std::optional<std::uint32_t> bits_per_sample;
  // The container's guess when it states no exact length (from the bit rate, say): only ever used to
  // reserve room for the decoded audio.
  std::optional<std::uint64_t> frames_estimate;
};

// One demuxed packet; `native` is the library's own packet, opaque to the adapter.
struct Packet {
  std::uint32_t track = 0;
  std::shared_ptr<void> native;
};

// One decoded packet, already converted to interleaved 32-bit floats.
struct Decoded {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t frames = 0;
  std::vector<float> samples;  // frames x channels (the adapter uses only whole frames)
};

class PacketDecoder {
 public:
  virtual ~PacketDecoder() = default;
  virtual LibResult<Decoded> decode(const Packet& packet) = 0;
  // Audio the decoder still holds at the end of the stream (none by default).
  virtual LibResult<Decoded> finish() { return Decoded{}; }
};

class FormatReader {
 public:
  virtual ~FormatReader() = default;
  virtual const std::vector<Track>& tracks() const = 0;
  // The end of the stream is an Io error (or ResetRequired).
  virtual LibResult<Packet> next_packet() = 0;
  virtual LibResult<std::unique_ptr<PacketDecoder>> make_decoder(const Track& track) = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // Probes a byte stream held in memory; the hint is a file extension without dots.
  virtual LibResult<std::unique_ptr<FormatReader>> open(Bytes bytes,
                                                        std::optional<std::string_view> hint) = 0;
};

// The FFmpeg-backed library (libavformat/libavcodec).
Library& ffmpeg();
// FFmpeg's reader of a file read by position in bounded pieces as it asks for them, never held whole: the
// tracks and packets its reader over the same bytes in memory gives. Native FLAC streams are the caller's
// to look for first; this reader leaves them to FFmpeg.
LibResult<std::unique_ptr<FormatReader>> open_ffmpeg_file(const platform::ReadFile& file,
                                                          std::optional<std::string_view> hint);

// ---- the adapter ----------------------------------------------------------------------------------

struct Decode {
  AudioInfo info;
  AudioBuffer buffer;
};

Result<std::unique_ptr<FormatReader>> open(Library& lib, Bytes bytes, std::optional<std::string_view> hint);
Result<std::pair<std::uint32_t, AudioInfo>> info_of(const FormatReader& reader, FileFormat format);
Result<Decode> run(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format,
                   bool probe_only);
Result<AudioInfo> probe(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format);
Result<Decode> decode(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format);
// Decoded audio of one packet: interleaved frames of the stream's channel count, the samples a whole
// decode would hold there.
struct Stretch {
  const float* interleaved = nullptr;
  std::uint64_t frames = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};
// Takes decoded audio a packet at a time; a failure it returns ends the decode with that error.
using Sink = std::function<Status(const Stretch&)>;
// `decode` handing the audio to `sink` as it comes instead of holding it; the info's `frames` counts the
// frames handed over and its `channels` the channels of each.
Result<AudioInfo> stream(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format,
                         const Sink& sink);
// `stream` of a file FFmpeg reads by position (`open_ffmpeg_file`).
Result<AudioInfo> stream_file(const platform::ReadFile& file, std::optional<std::string_view> hint,
                              FileFormat format, const Sink& sink);
// `stream` from a reader already opened.
Result<AudioInfo> stream_from(std::unique_ptr<FormatReader> reader, FileFormat format, const Sink& sink);
AudioError map_err(const LibError& e);

}  // namespace halvorin::audio_io::decoder
