#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/flac.hpp>
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "encoders.hpp"
#include "flac_reader.hpp"

namespace halvorin::audio_io {
namespace {

Result<std::pair<AudioInfo, AudioBuffer>> from_layout(Bytes bytes, const PcmLayout& layout,
                                                      const Consumed& consumed, const Fetch& fetch) {
  auto buffer = pcm::decode_layout(bytes, layout, consumed, fetch);
  if (!buffer) return std::unexpected(buffer.error());
  AudioInfo info = layout.info;
  info.frames = buffer->frames();
  return std::pair{std::move(info), std::move(*buffer)};
}

Result<std::pair<AudioInfo, AudioBuffer>> via_library(decoder::Library& lib, Bytes bytes,
                                                      std::optional<std::string_view> hint, FileFormat f) {
  auto r = decoder::decode(lib, bytes, hint, f);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(r->info), std::move(r->buffer)};
}

// The native reader of a format, or none when the bytes do not start such a file.
Result<Parsed> (*native_reader(Bytes bytes, FileFormat f))(Bytes) {
  if (f == FileFormat::Wav && wav::is_wav(bytes)) return &wav::parse;
  if (f == FileFormat::Aiff && aiff::is_aiff(bytes)) return &aiff::parse;
  return nullptr;
}

}  // namespace

Result<AudioInfo> probe(Bytes bytes, std::optional<std::string_view> ext, decoder::Library& lib) {
  const FileFormat f = detect_format(bytes, ext);
  if (auto reader = native_reader(bytes, f)) {
    auto parsed = reader(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto* layout = std::get_if<PcmLayout>(&*parsed)) return layout->info;
    auto bwf = std::get<Declined>(*parsed).bwf;
    auto info = decoder::probe(lib, bytes, f == FileFormat::Wav ? "wav" : "aiff", f);
    if (!info) return std::unexpected(info.error());
    if (f == FileFormat::Wav) info->bwf = std::move(bwf);
    return info;
  }
  return decoder::probe(lib, bytes, ext, f);
}

Result<std::pair<AudioInfo, AudioBuffer>> decode(Bytes bytes, std::optional<std::string_view> ext,
                                                 decoder::Library& lib, const Consumed& consumed,
                                                 const Fetch& fetch) {
  const FileFormat f = detect_format(bytes, ext);
  if (auto reader = native_reader(bytes, f)) {
    auto parsed = reader(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto* layout = std::get_if<PcmLayout>(&*parsed)) return from_layout(bytes, *layout, consumed, fetch);
    auto bwf = std::get<Declined>(*parsed).bwf;
    auto r = via_library(lib, bytes, f == FileFormat::Wav ? "wav" : "aiff", f);
    if (r && f == FileFormat::Wav) r->first.bwf = std::move(bwf);
    return r;
  }
  return via_library(lib, bytes, ext, f);
}

namespace {

// A buffer decoded whole by the native readers, handed on as interleaved stretches.
Status pass_buffer(const AudioBuffer& buffer, const decoder::Sink& sink) {
  constexpr std::uint64_t kStretch = 8192;
  const std::size_t channels = buffer.channels.size();
  const std::uint64_t frames = buffer.frames();
  std::vector<float> interleaved(channels * std::min(frames, kStretch));
  for (std::uint64_t first = 0; first < frames; first += kStretch) {
    const std::uint64_t n = std::min(kStretch, frames - first);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::uint64_t f = 0; f < n; ++f) interleaved[f * channels + c] = buffer.channels[c][first + f];
    const decoder::Stretch stretch{interleaved.data(), n, static_cast<std::uint32_t>(channels),
                                   buffer.sample_rate};
    if (auto st = sink(stretch); !st) return st;
  }
  return {};
}

}  // namespace

Result<AudioInfo> decode_stream(Bytes bytes, std::optional<std::string_view> ext, decoder::Library& lib,
                                const decoder::Sink& sink) {
  const FileFormat f = detect_format(bytes, ext);
  if (auto reader = native_reader(bytes, f)) {
    auto parsed = reader(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto* layout = std::get_if<PcmLayout>(&*parsed)) {
      // Files read by position never come here; bytes already in memory are converted whole.
      auto whole = from_layout(bytes, *layout, {}, {});
      if (!whole) return std::unexpected(whole.error());
      if (auto st = pass_buffer(whole->second, sink); !st) return std::unexpected(st.error());
      return whole->first;
    }
    auto bwf = std::get<Declined>(*parsed).bwf;
    auto info = decoder::stream(lib, bytes, f == FileFormat::Wav ? "wav" : "aiff", f, sink);
    if (info && f == FileFormat::Wav) info->bwf = std::move(bwf);
    return info;
  }
  return decoder::stream(lib, bytes, ext, f, sink);
}

Result<AudioInfo> decode_stream(Bytes bytes, std::optional<std::string_view> ext, const decoder::Sink& sink) {
  return decode_stream(bytes, ext, decoder::ffmpeg(), sink);
}

std::optional<Result<AudioInfo>> decode_flac_file(const platform::ReadFile& file,
                                                  std::optional<std::string_view> ext,
                                                  const decoder::Sink& sink) {
  // Room for ID3 tags and metadata with pictures; a stream whose metadata goes further is read whole.
  constexpr std::uint64_t kHeadBytes = std::uint64_t{16} << 20;
  std::unique_ptr<decoder::FormatReader> reader;
  {
    // A first look tells other files apart before the larger read.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 65536)));
    if (!file.read(0, head) || detect_format(head, ext) != FileFormat::Flac) return std::nullopt;
    // Most streams' metadata lies inside that first look: the larger head is read (and its memory
    // touched) only for those whose tags or pictures go further.
    Bytes flac = decoder::after_id3_tags(head);
    if (!decoder::flac_stream_bits(flac) && head.size() < file.size()) {
      head.resize(static_cast<std::size_t>(std::min(file.size(), kHeadBytes)));
      if (!file.read(0, head)) return std::nullopt;
      flac = decoder::after_id3_tags(head);
    }
    if (!decoder::flac_stream_bits(flac)) return std::nullopt;
    auto opened = decoder::open_native_flac_file(file, head.size() - flac.size(), flac);
    if (!opened) return Result<AudioInfo>(std::unexpected(decoder::map_err(opened.error())));
    reader = std::move(*opened);
  }
  return decoder::stream_from(std::move(reader), FileFormat::Flac, sink);
}

namespace {

// Looks at a file read by position through a window read ahead, so that many small looks cost few reads.
class FileLook {
 public:
  explicit FileLook(const platform::ReadFile& file) : file_(file) {}

  std::uint64_t size() const { return file_.size(); }

  // Up to `n` bytes from `at` (fewer only at the file's end); none when the file cannot be read.
  std::optional<Bytes> at(std::uint64_t at, std::size_t n) {
    const std::uint64_t size = file_.size();
    if (at >= size) return Bytes{};
    const std::uint64_t end = std::min<std::uint64_t>(size, at + n);
    if (!(at >= base_ && end <= base_ + window_.size())) {
      const std::uint64_t fill = std::min<std::uint64_t>(size, at + std::max<std::uint64_t>(n, kWindow)) - at;
      window_.resize(static_cast<std::size_t>(fill));
      base_ = at;
      if (!file_.read(at, window_)) {
        window_.clear();
        return std::nullopt;
      }
    }
    return Bytes(window_).subspan(static_cast<std::size_t>(at - base_), static_cast<std::size_t>(end - at));
  }

  static constexpr std::uint64_t kWindow = 64 * 1024;

 private:
  const platform::ReadFile& file_;
  std::uint64_t base_ = 0;
  std::vector<std::uint8_t> window_;
};

bool tag_at(Bytes b, std::size_t at, const char* tag) {
  return b.size() >= at + 4 && std::memcmp(b.data() + at, tag, 4) == 0;
}

bool id3_at_start(Bytes b) {
  return b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3';
}

// The length of the ID3v2 tag at the start of `b`, footer included.
std::uint64_t id3_length(Bytes b) {
  std::uint64_t size = 10 + ((std::uint64_t{b[6]} & 0x7F) << 21) + ((std::uint64_t{b[7]} & 0x7F) << 14) +
                       ((std::uint64_t{b[8]} & 0x7F) << 7) + (std::uint64_t{b[9]} & 0x7F);
  if (b[5] & 0x10) size += 10;
  return size;
}

// What an MP4 file starting `from` bytes into the file holds, told by its first sample entry as detection
// tells it over the whole file.
std::optional<FileFormat> mp4_kind(FileLook& look, std::uint64_t from) {
  static constexpr std::uint8_t kEntries[] = {'s', 't', 's', 'd'};
  const std::uint64_t step = FileLook::kWindow - 20;
  for (std::uint64_t at = from; at < look.size(); at += step) {
    auto piece = look.at(at, FileLook::kWindow);
    if (!piece) return std::nullopt;
    const auto found = std::search(piece->begin(), piece->end(), std::begin(kEntries), std::end(kEntries));
    const auto j = static_cast<std::size_t>(found - piece->begin());
    // A match past this step is found again, as the first, in the next piece.
    if (found == piece->end() || j >= step) continue;
    if (j + 20 > piece->size()) return FileFormat::Aac;
    return tag_at(*piece, j + 16, "alac") ? FileFormat::Alac : FileFormat::Aac;
  }
  return FileFormat::Aac;
}

// `detect_format` of the whole file, reading only what it looks at: the first bytes, what follows an ID3
// tag, and an MP4 file up to its first sample entry.
std::optional<FileFormat> detect_file(FileLook& look, std::optional<std::string_view> ext) {
  auto head = look.at(0, FileLook::kWindow);
  if (!head) return std::nullopt;
  const FileFormat found = detect_format(*head, ext);
  if (head->size() == look.size()) return found;
  // Every answer but these two is told by the first few bytes.
  if ((found == FileFormat::Aac || found == FileFormat::Alac) && tag_at(*head, 4, "ftyp"))
    return mp4_kind(look, 0);
  if (!id3_at_start(*head) || tag_at(*head, 4, "ftyp")) return found;
  const std::uint64_t tag = id3_length(*head);
  if (tag > look.size()) return FileFormat::Mp3;
  auto inner = look.at(tag, FileLook::kWindow);
  if (!inner) return std::nullopt;
  // What follows the tag is looked at once more, and only once: a second tag is taken for MP3.
  const std::vector<std::uint8_t> after(inner->begin(), inner->end());
  if (tag_at(after, 4, "ftyp")) return mp4_kind(look, tag);
  if (id3_at_start(after)) return FileFormat::Mp3;
  return detect_by_magic(after).value_or(FileFormat::Mp3);
}

// Where the bytes after any ID3v2 tags at the start of the file begin, as `after_id3_tags` finds them over
// the whole file; none when the file cannot be read.
std::optional<std::uint64_t> id3_end(FileLook& look) {
  std::uint64_t at = 0;
  for (;;) {
    auto h = look.at(at, 10);
    if (!h) return std::nullopt;
    if (!id3_at_start(*h)) return at;
    const std::uint64_t size = id3_length(*h);
    if (size > look.size() - at) return at;
    at += size;
  }
}

}  // namespace

std::optional<Result<AudioInfo>> decode_file_stream(const platform::ReadFile& file,
                                                    std::optional<std::string_view> ext,
                                                    const decoder::Sink& sink) {
  FileLook look(file);
  const auto format = detect_file(look, ext);
  // WAV and AIFF the native readers parse whole.
  if (!format || *format == FileFormat::Wav || *format == FileFormat::Aiff) return std::nullopt;
  const auto stream_at = id3_end(look);
  if (!stream_at) return std::nullopt;
  auto start = look.at(*stream_at, 4);
  if (!start) return std::nullopt;
  if (tag_at(*start, 0, "fLaC")) {
    // A native FLAC stream is read by our own frame reader, as it is from memory. Its metadata is looked
    // for in the first bytes, then in the first megabytes (pictures); further than that, the file is read
    // whole.
    const std::uint64_t rest = file.size() - *stream_at;
    std::vector<std::uint8_t> head;
    for (const std::uint64_t want : {FileLook::kWindow, std::uint64_t{16} << 20}) {
      head.resize(static_cast<std::size_t>(std::min(rest, want)));
      if (!file.read(*stream_at, head)) return std::nullopt;
      if (decoder::flac_stream_bits(head)) {
        auto reader = decoder::open_native_flac_file(file, *stream_at, head);
        if (!reader) return Result<AudioInfo>(std::unexpected(decoder::map_err(reader.error())));
        head = {};
        return decoder::stream_from(std::move(*reader), *format, sink);
      }
      if (head.size() == rest) break;
    }
    if (head.size() < rest) return std::nullopt;
  }
  return decoder::stream_file(file, ext, *format, sink);
}

Result<AudioInfo> probe(Bytes bytes, std::optional<std::string_view> ext) {
  return probe(bytes, ext, decoder::ffmpeg());
}

Result<std::pair<AudioInfo, AudioBuffer>> decode(Bytes bytes, std::optional<std::string_view> ext) {
  return decode(bytes, ext, decoder::ffmpeg());
}

Result<std::pair<AudioInfo, AudioBuffer>> decode(Bytes bytes, std::optional<std::string_view> ext,
                                                 const Consumed& consumed, const Fetch& fetch) {
  return decode(bytes, ext, decoder::ffmpeg(), consumed, fetch);
}

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, const EncodeOptions& o) {
  switch (o.format) {
    case FileFormat::Wav:
      return wav::encode(buffer, o.bit_depth, o.dither, o.bwf, false, std::nullopt);
    case FileFormat::Aiff:
      return aiff::encode(buffer, o.bit_depth, o.dither);
    case FileFormat::Flac:
      return flac::encode(buffer, o.bit_depth, o.dither);
    default:
      return std::unexpected(
          AudioError::unsupported(fmt::format("encoding {} is not supported", format_name(o.format))));
  }
}

std::optional<PcmLayout> pcm_layout(Bytes bytes, std::optional<std::string_view> ext) {
  auto reader = native_reader(bytes, detect_format(bytes, ext));
  if (!reader) return std::nullopt;
  auto parsed = reader(bytes);
  if (!parsed) return std::nullopt;
  if (auto* layout = std::get_if<PcmLayout>(&*parsed)) return std::move(*layout);
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> encode_layout(Bytes bytes, const PcmLayout& layout, const EncodeOptions& o,
                                                const Consumed& consumed) {
  const Bytes data = pcm::layout_data(bytes, layout);
  auto frames = pcm::frames_to_read(data, layout.coding, layout.info.channels, layout.info.frames);
  if (!frames) return std::unexpected(frames.error());
  const detail::SampleSource source(data, layout.coding, layout.info.channels, *frames,
                                    layout.info.sample_rate, &consumed);
  switch (o.format) {
    case FileFormat::Wav:
      return wav::encode_from(source, o.bit_depth, o.dither, o.bwf, false, std::nullopt);
    case FileFormat::Aiff:
      return aiff::encode_from(source, o.bit_depth, o.dither);
    case FileFormat::Flac:
      return flac::encode_from(source, o.bit_depth, o.dither);
    default:
      return std::unexpected(
          AudioError::unsupported(fmt::format("encoding {} is not supported", format_name(o.format))));
  }
}

Result<std::vector<std::uint8_t>> encode_with_channel_mask(const AudioBuffer& buffer, const EncodeOptions& o,
                                                           std::uint32_t mask) {
  if (o.format == FileFormat::Wav) return wav::encode(buffer, o.bit_depth, o.dither, o.bwf, false, mask);
  return encode(buffer, o);
}

}  // namespace halvorin::audio_io
