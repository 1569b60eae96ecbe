#pragma once
// The demuxer: an MP4 or QuickTime file read into one in-memory record with its brands, movie header,
// metadata and, per track, header data and the complete list of samples (where each sample's bytes lie,
// its decode and presentation times, duration, description and sync flag). No sample data is decoded.

#include <halvorin/video/bytes.hpp>
#include <halvorin/video/codec.hpp>
#include <halvorin/video/error.hpp>
#include <halvorin/video/source.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvorin::video::isobmff::demux {

// At most this many samples per track, and chunks per PCM track.
inline constexpr std::uint64_t max_samples = 0x4000000;
inline constexpr std::uint64_t max_ftyp_body = 0x10000;
inline constexpr std::uint64_t max_header_body = 0x40000000;

enum class MediaKind : std::uint8_t { Video, Audio, Timecode, Text, Other };

struct Sample {
  std::uint64_t offset = 0;
  std::int64_t dts = 0;
  std::int64_t pts = 0;  // before the track's edit offset
  std::uint32_t size = 0;
  std::uint32_t duration = 0;
  std::uint32_t description_index = 0;  // 1 is the first sample entry
  bool is_sync = false;
  bool operator==(const Sample&) const = default;
};

struct Edit {
  std::uint64_t segment_duration = 0;  // movie timescale
  std::int64_t media_time = 0;         // media timescale; -1 marks an empty edit
  std::uint32_t rate = 0;              // 16.16 as stored
  bool operator==(const Edit&) const = default;
};

struct Trex {
  std::uint32_t default_description_index = 0;
  std::uint32_t default_duration = 0;
  std::uint32_t default_size = 0;
  std::uint32_t default_flags = 0;
  bool operator==(const Trex&) const = default;
};

struct SampleGroup {
  FourCc grouping_type;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (sample_count, group_description_index)
  std::vector<ByteVec> descriptions;
  bool operator==(const SampleGroup&) const = default;
};

struct Metadata {
  std::vector<std::pair<std::string, std::string>> items;
  bool operator==(const Metadata&) const = default;
};

struct Track {
  std::uint32_t track_id = 0;
  bool enabled = true;
  std::uint64_t header_duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::int32_t, 9> matrix{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  std::int16_t alternate_group = 0;
  std::int16_t volume = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::string language = "und";
  FourCc handler;
  std::string handler_name;
  MediaKind kind = MediaKind::Other;
  std::vector<Edit> edits;
  std::int64_t edit_offset = 0;
  std::vector<std::pair<FourCc, std::vector<std::uint32_t>>> references;
  std::vector<codec::SampleEntry> sample_entries;
  std::vector<Sample> samples;
  ByteVec sample_dependencies;
  std::vector<SampleGroup> sample_groups;
  std::vector<std::uint32_t> sync_samples;
  std::vector<std::uint32_t> presentation_order;
  bool pcm_chunks = false;

  // Rebuilds `sync_samples` and `presentation_order` (by (pts, index)) from `samples`.
  void finish_indexes();
};

using TrexMap = std::unordered_map<std::uint32_t, Trex>;

struct Mp4File {
  FourCc major_brand;
  std::uint32_t minor_version = 0;
  std::vector<FourCc> compatible_brands;
  bool is_quicktime = false;
  bool fragmented = false;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::uint64_t moov_offset = 0;
  std::size_t fragment_count = 0;
  std::vector<Track> tracks;
  Metadata metadata;
};

// Reads a whole file through `len` and `read_at`.
Result<Mp4File> open(const source::ByteSource& source);

// One trak body; reads the file's movie timescale and QuickTime flag.
Result<Track> parse_trak(ByteView body, const Mp4File& file, std::uint64_t source_len);

// One stbl body into `track` (whose handler is already known).
Status parse_stbl(ByteView body, Track& track, bool quicktime, std::uint64_t source_len);

// One moof box: appends the samples of its track fragments and advances `next_dts` (one per track).
Status parse_moof(std::uint64_t moof_offset, ByteView body, std::vector<Track>& tracks, const TrexMap& trex,
                  std::vector<std::int64_t>& next_dts, std::uint64_t source_len);

// Text metadata of a meta or udta box, appended to `metadata`; damaged parts are skipped.
void parse_meta(ByteView body, Metadata& metadata);
void parse_udta(ByteView body, Metadata& metadata);

// The language of an mdhd language code ("eng", "und", ...).
std::string language_from_code(std::uint16_t code);

}  // namespace halvorin::video::isobmff::demux
