#pragma once
// The types every part of the audio library shares: the planar float buffer, what probing tells about a
// file, the container and sample formats, encoder options, the Broadcast WAV description, the library's
// error and the PCM layout the native readers hand to the sample converter.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorin::audio_io {

// Planar 32-bit float audio, one list per channel, nominal full scale -1.0 to 1.0. Channel lists of unequal
// length are allowed; only the common prefix counts as audio.
struct AudioBuffer {
  std::vector<std::vector<float>> channels;
  std::uint32_t sample_rate = 0;

  // Length of the shortest channel; 0 without channels.
  std::uint64_t frames() const noexcept;
  std::size_t channel_count() const noexcept { return channels.size(); }
  // frames() / sample_rate; 0.0 when the rate is 0.
  double duration_secs() const noexcept;

  bool operator==(const AudioBuffer&) const = default;
};

// Container or coding family, in this order (the JSON form is the enumerator's name).
enum class FileFormat : std::uint8_t { Wav, Aiff, Flac, Mp3, Ogg, Aac, Alac, Caf, Other };

// How samples are stored. `Compressed` covers lossy codings, ADPCM, A-law, mu-law and codings whose bit
// depth the file does not tell.
enum class SampleFormat : std::uint8_t { Int8, Int16, Int24, Int32, Float32, Float64, Compressed };

// Output sample format of the encoders.
enum class BitDepth : std::uint8_t { Int16, Int24, Int32, Float32 };

std::string_view format_name(FileFormat f) noexcept;
std::string_view sample_format_name(SampleFormat f) noexcept;
std::string_view bit_depth_name(BitDepth d) noexcept;
// 16, 24, 32, 32.
std::uint32_t bits_of(BitDepth d) noexcept;
// 2, 3, 4, 4.
std::uint32_t bytes_of(BitDepth d) noexcept;

// Broadcast WAV description (a `bext` chunk).
struct BwfInfo {
  std::string description;           // 256 bytes in the file
  std::string originator;            // 32
  std::string originator_reference;  // 32
  std::string origination_date;      // 10
  std::string origination_time;      // 8
  std::uint64_t time_reference = 0;  // samples since midnight

  bool operator==(const BwfInfo&) const = default;
};

struct AudioInfo {
  FileFormat format = FileFormat::Other;
  SampleFormat sample_format = SampleFormat::Compressed;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;  // per channel; 0 when the file does not tell
  std::optional<BwfInfo> bwf;

  double duration_secs() const noexcept;
  bool operator==(const AudioInfo&) const = default;
};

struct EncodeOptions {
  FileFormat format = FileFormat::Wav;  // only Wav, Aiff and Flac encode
  BitDepth bit_depth = BitDepth::Int24;
  bool dither = false;
  std::optional<BwfInfo> bwf;  // written by the WAV writer only

  bool operator==(const EncodeOptions&) const = default;
};

// The error of every operation of the library; `message()` is the text users see.
class AudioError {
 public:
  // `Read`: the file could not be read (it shrank, or the system failed); the detail is the whole text.
  enum class Kind : std::uint8_t { Unsupported, Malformed, TooLarge, Encode, Read };

  AudioError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static AudioError unsupported(std::string d) { return {Kind::Unsupported, std::move(d)}; }
  static AudioError malformed(std::string d) { return {Kind::Malformed, std::move(d)}; }
  static AudioError too_large(std::string d) { return {Kind::TooLarge, std::move(d)}; }
  static AudioError encode(std::string d) { return {Kind::Encode, std::move(d)}; }
  static AudioError read(std::string d) { return {Kind::Read, std::move(d)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "unsupported audio: {}", "malformed audio: {}", "audio too large: {}", "audio encode failed: {}", and
  // the read failure's own text.
  std::string message() const;

  bool operator==(const AudioError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, AudioError>;
using Status = std::expected<void, AudioError>;

// How one stored sample reads.
struct PcmCoding {
  bool is_float = false;
  bool big_endian = false;
  bool unsigned_8bit = false;  // unsigned with the midpoint at half range (8-bit WAV)
  std::uint64_t bytes_per_sample = 2;

  bool operator==(const PcmCoding&) const = default;
};

// What the WAV and AIFF readers find: the description (frames as declared) and where the samples are.
struct PcmLayout {
  AudioInfo info;
  PcmCoding coding;
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;

  bool operator==(const PcmLayout&) const = default;
};

// A native reader's refusal of a coding it does not handle (the file then goes to the decoding library),
// carrying the Broadcast WAV description found on the way.
struct Declined {
  std::optional<BwfInfo> bwf;
  bool operator==(const Declined&) const = default;
};

// What a native reader makes of a file it recognises.
using Parsed = std::variant<PcmLayout, Declined>;

// Told of stretches of the input bytes a decoder is done with, in order. A caller holding the file in a
// mapping gives their memory back as the decode goes, so a whole file never sits beside its samples.
using Consumed = std::function<void(std::span<const std::uint8_t>)>;

// Copies a part of the input bytes (a span inside them) into `out`. A caller holding the file in a mapping
// reads the file instead: for samples read once, that is far cheaper than faulting in every page.
using Fetch = std::function<void(std::span<const std::uint8_t> part, std::uint8_t* out)>;

// The writable extensions, as listed in messages.
inline constexpr std::string_view ENCODE_EXTENSIONS = "wav, aif, aiff, flac";

// Decoding limit: at most this many samples (all channels together) per decode.
inline constexpr std::uint64_t MAX_DECODE_SAMPLES = std::uint64_t{1} << 30;

}  // namespace halvorin::audio_io
