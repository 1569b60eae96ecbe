#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/audio_file.hpp>
#include <halvorin/audio_io/flac.hpp>
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <fmt/format.h>

#include <algorithm>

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
    head.resize(static_cast<std::size_t>(std::min(file.size(), kHeadBytes)));
    if (!file.read(0, head)) return std::nullopt;
    const Bytes flac = decoder::after_id3_tags(head);
    if (!decoder::flac_stream_bits(flac)) return std::nullopt;
    auto opened = decoder::open_native_flac_file(file, head.size() - flac.size(), flac);
    if (!opened) return Result<AudioInfo>(std::unexpected(decoder::map_err(opened.error())));
    reader = std::move(*opened);
  }
  return decoder::stream_from(std::move(reader), FileFormat::Flac, sink);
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
