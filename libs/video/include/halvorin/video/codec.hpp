/*
 * Turns one stsd entry into a SampleEntry that pairs the codec's own record with the generic
 * picture or sound fields around it. parse_sample_entry is the way in: it takes the code, body,
 * handler and QuickTime flag, and the narrower parsers here each read one record or property box.
 * The results hold copies in their own vectors and strings, so they do not depend on the file
 * buffer staying alive. CodecConfig wraps the per-codec structs in one variant whose order is tied
 * to CodecKind.
 */
#pragma once
// Sample descriptions (sample entries) and the codec configuration records they carry. Nothing is
// decoded: a record keeps its parsed fields and the raw bytes a decoder would need.

#include <halvorin/video/bytes.hpp>
#include <halvorin/video/error.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace halvorin::video::isobmff::codec {

// ---- configuration records -------------------------------------------------------------------------

struct AvcConfig {
  // Profile, compatibility and level are the three bytes behind a codec string: 0x64, 0x00, 0x1F
  // is written avc1.64001F.
  std::uint8_t profile = 0;
  std::uint8_t compatibility = 0;
  std::uint8_t level = 0;
  // Bytes in the length prefix before each NAL unit of a sample. The avcC format stores this less
  // one, so a stored 3 stands for 4-byte prefixes.
  std::uint8_t nal_length_size = 0;
  std::vector<ByteVec> sps;
  std::vector<ByteVec> pps;
  ByteVec ext;

  static Result<AvcConfig> parse(ByteView body);
  // A new avcC record of these fields.
  ByteVec to_bytes() const;
  bool operator==(const AvcConfig&) const = default;
};

// Parameter sets of one NAL unit type, such as 32 for VPS, 33 for SPS and 34 for PPS. A set
// completeness flag means by the standard that the samples carry no further sets of this type.
struct HevcNalArray {
  bool completeness = false;
  std::uint8_t nal_unit_type = 0;
  std::vector<ByteVec> nalus;
  bool operator==(const HevcNalArray&) const = default;
};

struct HevcConfig {
  std::uint8_t general_profile_space = 0;
  bool general_tier_flag = false;
  std::uint8_t general_profile_idc = 0;
  std::uint32_t general_profile_compatibility_flags = 0;
  std::uint64_t general_constraint_indicator_flags = 0;
  std::uint8_t general_level_idc = 0;
  std::uint16_t min_spatial_segmentation_idc = 0;
  std::uint8_t parallelism_type = 0;
  std::uint8_t chroma_format_idc = 0;
  // Held as a real depth, hence the default of 8, whereas the hvcC format counts up from 8: a
  // stored 2 means 10 bits.
  std::uint8_t bit_depth_luma = 8;
  std::uint8_t bit_depth_chroma = 8;
  // The hvcC unit is frames per 256 seconds, so 30 frames per second is 7680; 0 means unspecified.
  std::uint16_t avg_frame_rate = 0;
  std::uint8_t constant_frame_rate = 0;
  std::uint8_t num_temporal_layers = 0;
  bool temporal_id_nested = false;
  std::uint8_t nal_length_size = 0;
  std::vector<HevcNalArray> arrays;

  static Result<HevcConfig> parse(ByteView body);
  bool operator==(const HevcConfig&) const = default;
};

struct Av1Config {
  std::uint8_t seq_profile = 0;
  std::uint8_t seq_level_idx_0 = 0;
  bool seq_tier_0 = false;
  // Works together with twelve_bit: neither flag is 8 bits, this one alone is 10, and both are 12.
  bool high_bitdepth = false;
  bool twelve_bit = false;
  bool monochrome = false;
  bool chroma_subsampling_x = false;
  bool chroma_subsampling_y = false;
  std::uint8_t chroma_sample_position = 0;
  bool initial_presentation_delay_present = false;
  // Means something only when the present flag above is set; otherwise 0 must not be taken as a
  // delay of one frame.
  std::uint8_t initial_presentation_delay_minus_one = 0;
  ByteVec config_obus;

  static Result<Av1Config> parse(ByteView body);
  bool operator==(const Av1Config&) const = default;
};

struct VpcConfig {
  std::uint8_t profile = 0;
  // The vpcC format stores ten times the level, so 31 is level 3.1.
  std::uint8_t level = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t chroma_subsampling = 0;
  bool full_range = false;
  std::uint8_t colour_primaries = 0;
  std::uint8_t transfer_characteristics = 0;
  std::uint8_t matrix_coefficients = 0;
  ByteVec codec_init_data;

  static Result<VpcConfig> parse(ByteView body);
  bool operator==(const VpcConfig&) const = default;
};

struct AacConfig {
  ByteVec asc;
  std::uint32_t sample_rate = 0;
  // The bit rates and buffer size are not part of an AudioSpecificConfig, so from_asc has no
  // source for them and the caller must supply them.
  std::uint32_t max_bitrate = 0;
  std::uint32_t avg_bitrate = 0;
  std::uint32_t buffer_size_db = 0;
  std::uint8_t object_type = 0;
  std::uint8_t channel_config = 0;

  // Keeps the bytes and the three numbers of the AudioSpecificConfig (zeros when it cannot be read).
  static AacConfig from_asc(ByteView asc);
  bool operator==(const AacConfig&) const = default;
};

struct OpusConfig {
  std::uint8_t output_channel_count = 0;
  // Samples to drop at the start, counted at 48 kHz whatever input_sample_rate says: 312 is 6.5
  // ms.
  std::uint16_t pre_skip = 0;
  std::uint32_t input_sample_rate = 0;
  // Signed 8.8 fixed-point decibels in the Opus format, so 256 is +1 dB and -256 is -1 dB.
  std::int16_t output_gain = 0;
  std::uint8_t channel_mapping_family = 0;
  ByteVec mapping;

  static Result<OpusConfig> parse(ByteView body);
  bool operator==(const OpusConfig&) const = default;
};

struct FlacConfig {
  ByteVec blocks;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint8_t bits_per_sample = 0;
  std::uint64_t total_samples = 0;

  static Result<FlacConfig> parse(ByteView body);
  bool operator==(const FlacConfig&) const = default;
};

struct PcmConfig {
  double sample_rate = 0.0;
  std::uint32_t channels = 0;
  // bytes_per_frame works from this width: 24 bits in 2 channels gives 3 × 2 = 6 bytes.
  std::uint16_t bits = 0;
  bool is_float = false;
  bool big_endian = false;
  bool is_signed = false;

  // Whole bytes per sample times the channels (0 channels count as 1).
  std::uint32_t bytes_per_frame() const;
  bool operator==(const PcmConfig&) const = default;
};

struct TimecodeConfig {
  std::optional<std::string> name;
  // Absent means not read yet, which differs from a timecode starting at frame 0.
  std::optional<std::uint32_t> start_frame;  // filled from the track's first sample by the movie reader
  std::uint32_t flags = 0;
  std::uint32_t timescale = 0;
  std::uint32_t frame_duration = 0;
  std::uint8_t number_of_frames = 0;
  bool operator==(const TimecodeConfig&) const = default;
};

// Kinds that carry only the entry's code or a byte string.
struct ProRes {
  FourCc code;
  bool operator==(const ProRes&) const = default;
};
struct Mjpeg {
  FourCc code;
  bool operator==(const Mjpeg&) const = default;
};
struct DnxHd {
  FourCc code;
  bool operator==(const DnxHd&) const = default;
};
struct Mp3 {
  bool operator==(const Mp3&) const = default;
};
struct Alac {
  ByteVec config;
  bool operator==(const Alac&) const = default;
};
struct Ac3 {
  ByteVec dac3;
  bool operator==(const Ac3&) const = default;
};
struct Eac3 {
  ByteVec dec3;
  bool operator==(const Eac3&) const = default;
};
struct Unknown {
  FourCc code;
  ByteVec body;  // the whole entry body
  bool operator==(const Unknown&) const = default;
};

// The numeric values are the variant indexes in CodecConfig. Add, remove or move an entry in both
// places together, or kind() will report the wrong codec without a compile error.
enum class CodecKind : std::uint8_t {
  Avc,
  Hevc,
  Av1,
  Vp9,
  ProRes,
  Mjpeg,
  DnxHd,
  Aac,
  Mp3,
  Pcm,
  Alac,
  Opus,
  Flac,
  Ac3,
  Eac3,
  Timecode,
  Unknown,
};

// The codec of a sample entry and its configuration; the alternatives follow `CodecKind`.
struct CodecConfig {
  // Starts as Unknown by the explicit initialiser; without it the variant would default to its
  // first alternative and an unset entry would pass for H.264.
  std::variant<AvcConfig, HevcConfig, Av1Config, VpcConfig, ProRes, Mjpeg, DnxHd, AacConfig, Mp3, PcmConfig,
               Alac, OpusConfig, FlacConfig, Ac3, Eac3, TimecodeConfig, Unknown>
      value = Unknown{};

  // Relies on matching order alone: a PcmConfig sits at index 9, and the tenth enumerator is Pcm.
  CodecKind kind() const { return static_cast<CodecKind>(value.index()); }
  template <class T>
  const T* get() const {
    // Null when another codec is held, so test before use. The pointer dangles once value is given
    // a different alternative.
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    // The mutable form lets a caller complete a record in place, as with a timecode's start_frame.
    return std::get_if<T>(&value);
  }
  bool operator==(const CodecConfig&) const = default;
};

// The short codec name of a kind ("h264", "prores", "aac", ...).
std::string_view codec_name(CodecKind kind);

// ---- property boxes --------------------------------------------------------------------------------

struct ColorNclx {
  std::uint16_t primaries = 0, transfer = 0, matrix = 0;
  bool full_range = false;
  bool operator==(const ColorNclx&) const = default;
};
struct ColorNclc {
  std::uint16_t primaries = 0, transfer = 0, matrix = 0;
  bool operator==(const ColorNclc&) const = default;
};
struct ColorProfile {
  ByteVec bytes;  // every byte after the colour type
  bool operator==(const ColorProfile&) const = default;
};

struct ColorInfo {
  using Nclx = ColorNclx;
  using Nclc = ColorNclc;
  using Profile = ColorProfile;
  // Kept beside the value because a Profile holds only the bytes after this code and cannot tell
  // which type it came from.
  FourCc colour_type;
  std::variant<Nclx, Nclc, Profile> value;
  bool operator==(const ColorInfo&) const = default;
};

// Three primaries and the white point at 4 bytes each, plus two 4-byte luminances, make the 24
// bytes that parse needs.
struct MasteringDisplay {
  std::array<std::pair<std::uint16_t, std::uint16_t>, 3> primaries{};
  std::pair<std::uint16_t, std::uint16_t> white_point{};
  std::uint32_t max_luminance = 0;
  std::uint32_t min_luminance = 0;

  // Nothing when the body is shorter than 24 bytes.
  static std::optional<MasteringDisplay> parse(ByteView body);
  bool operator==(const MasteringDisplay&) const = default;
};

struct Btrt {
  std::uint32_t buffer_size_db = 0;
  std::uint32_t max_bitrate = 0;
  std::uint32_t avg_bitrate = 0;
  bool operator==(const Btrt&) const = default;
};

struct VisualFields {
  FourCc vendor;
  std::uint32_t temporal_quality = 0;
  std::uint32_t spatial_quality = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // Resolutions are 16.16 fixed point in the format, so 0x00480000 is 72 pixels per inch.
  std::uint32_t horiz_resolution = 0;
  std::uint32_t vert_resolution = 0;
  std::uint16_t frame_count = 0;
  std::string compressor_name;
  std::uint16_t depth = 0;
  // From here on each optional stands for a property that may be missing; empty is different from
  // a stored zero.
  std::optional<ColorInfo> colr;
  std::optional<std::uint32_t> gama;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pasp;
  // Four numerator and denominator pairs: width, height, horizontal offset and vertical offset of
  // the clean aperture.
  std::optional<std::array<std::uint32_t, 8>> clap;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> fiel;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> clli;  // (max_cll, max_fall)
  std::optional<MasteringDisplay> mdcv;
  bool operator==(const VisualFields&) const = default;
};

struct AudioFields {
  std::uint16_t version = 0;
  std::uint32_t channels = 0;
  std::uint16_t sample_size = 0;
  std::uint16_t compression_id = 0;
  // A double, because a version 2 QuickTime entry stores the rate as a 64-bit float. A NaN here
  // would make the record unequal even to itself.
  double sample_rate = 0.0;
  std::uint32_t samples_per_packet = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t bytes_per_sample = 0;
  std::uint32_t const_bits_per_channel = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t const_bytes_per_packet = 0;
  std::uint32_t const_frames_per_packet = 0;
  // Three states: empty says the byte order was not given, which is not the same as false for
  // big-endian.
  std::optional<bool> little_endian;
  bool operator==(const AudioFields&) const = default;
};

// Its place in a track's list matters, since samples refer to entries by a number starting at 1:
// description_index 1 is sample_entries[0].
struct SampleEntry {
  FourCc fourcc;
  std::uint16_t data_reference_index = 0;
  CodecConfig codec;
  std::optional<Btrt> btrt;
  // Visual and audio are independent optionals, so check the one needed before reading it,
  // whatever the codec kind.
  std::optional<VisualFields> visual;
  std::optional<AudioFields> audio;
  bool operator==(const SampleEntry&) const = default;
};

// ---- readers ---------------------------------------------------------------------------------------

// One entry of an stsd box: its code, its body, the owning track's handler type and the file's
// QuickTime flag.
Result<SampleEntry> parse_sample_entry(FourCc fourcc, ByteView body, FourCc handler, bool quicktime);

Result<ColorInfo> parse_colr(ByteView body);
Result<Btrt> parse_btrt(ByteView body);
bool is_audio_fourcc(FourCc code);
// Needs the audio fields filled in beforehand and has no way to report an error, so the caller
// gets a PcmConfig for whatever code it passes.
PcmConfig qt_pcm(FourCc code, const AudioFields& audio);

// esds: an `Aac` or `Mp3` configuration.
Result<CodecConfig> parse_esds(ByteView body);
// One MPEG-4 descriptor head: (tag, size).
Result<std::pair<std::uint8_t, std::uint32_t>> descriptor(bytes::Cur& cur);

// The same three numbers that AacConfig keeps, without the raw bytes; parse_asc returns nothing on
// failure, where from_asc falls back to zeros.
struct AscInfo {
  std::uint32_t sample_rate = 0;
  std::uint8_t object_type = 0;
  std::uint8_t channel_config = 0;
  bool operator==(const AscInfo&) const = default;
};
// The rate, object type and channel configuration of an AudioSpecificConfig, or nothing.
std::optional<AscInfo> parse_asc(ByteView asc);

}  // namespace halvorin::video::isobmff::codec
