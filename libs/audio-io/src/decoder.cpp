/*
 * Audio bytes or an opened reader become float channel lists, stretches handed to a sink, or just
 * a frame count. Decoding runs through `run_reader`, which picks a track, pulls packets until the
 * stream ends and gives each decoded one to a `Collector`. The collector fixes the channel count
 * at the first packet that has channels and enforces the size limit in all three modes. Probing
 * settles for the container's figures when they suffice and otherwise decodes the whole stream.
 */
#include <halvorin/audio_io/decoder.hpp>

#include <halvorin/base/log.hpp>

#include "big_buffers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace halvorin::audio_io::decoder {
namespace {

constexpr std::string_view kTarget = "halvorin_audio_io::decoder";
// Counts matter only while no frame has been decoded: the 1001st corrupt packet then ends the
// attempt, while later damage is skipped without a limit.
constexpr std::uint64_t kMaxCorruptBeforeAudio = 1000;

// An overflowing product becomes the largest value, so a comparison with a limit still sees it as
// too much.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A format already known wins. The codec is asked only for `Other`, and codecs without a case,
// such as Opus, leave it at that.
FileFormat refine(FileFormat given, CodecKind codec) {
  if (given != FileFormat::Other) return given;
  switch (codec) {
    case CodecKind::Vorbis:
      return FileFormat::Ogg;
    case CodecKind::Mp1:
    case CodecKind::Mp2:
    case CodecKind::Mp3:
      return FileFormat::Mp3;
    case CodecKind::Aac:
      return FileFormat::Aac;
    case CodecKind::Flac:
      return FileFormat::Flac;
    case CodecKind::Alac:
      return FileFormat::Alac;
    default:
      return FileFormat::Other;
  }
}

SampleFormat sample_format(const Track& t) {
  switch (t.codec) {
    case CodecKind::Vorbis:
    case CodecKind::Mp1:
    case CodecKind::Mp2:
    case CodecKind::Mp3:
    case CodecKind::Aac:
    case CodecKind::Opus:
    case CodecKind::Adpcm:
    case CodecKind::Alaw:
    case CodecKind::Mulaw:
      return SampleFormat::Compressed;
    case CodecKind::PcmFloat32:
      return SampleFormat::Float32;
    case CodecKind::PcmFloat64:
      return SampleFormat::Float64;
    default:
      break;
  }
  // Integer PCM and lossless codecs are sized by their stated bits, rounded up to the next word:
  // 20 bits give `Int24`. A missing count becomes 0 and ends as `Compressed`.
  const std::uint32_t b = t.bits_per_sample.value_or(0);
  if (b >= 1 && b <= 8) return SampleFormat::Int8;
  if (b >= 9 && b <= 16) return SampleFormat::Int16;
  if (b >= 17 && b <= 24) return SampleFormat::Int24;
  if (b >= 25 && b <= 32) return SampleFormat::Int32;
  return SampleFormat::Compressed;
}

// The packet loop's output: channel lists fixed by the first decoded packet.
class Collector {
 public:
  // `expected`: the frames the container states or guesses, to reserve the lists once instead of growing
  // them (each growth copies all audio so far and touches twice the pages); a guess gets a little room
  // over, and any reservation is capped, since a hostile header may state anything.
  Collector(bool probe_only, const Track& track, const Sink* sink = nullptr)
      : probe_only_(probe_only),
        sink_(sink),
        rate_(track.sample_rate.value_or(0)),
        reserve_(std::min<std::uint64_t>(
            track.frames ? *track.frames : track.frames_estimate.value_or(0) / 64 * 65, kMaxReserve)) {}

  // Counts the packet and checks the limit before storing anything, so a probe and a sink run are
  // bounded as well. A packet without channels is ignored and does not fix the count.
  Status take(const Decoded& d) {
    if (d.channels == 0) return {};
    if (!fixed_) {
      fixed_ = true;
      channels_.assign(d.channels, {});
      if (!probe_only_ && !sink_)
        for (auto& list : channels_) list = detail::reserved_floats(reserve_);
    }
    // An unsigned sum smaller than its operand has wrapped; the total then sticks at the maximum
    // and fails the check below.
    total_ = total_ + d.frames < total_ ? UINT64_MAX : total_ + d.frames;
    // Packets with fewer channels still fill every channel of the stream, so the stream's count bounds them.
    const std::uint64_t held = std::max<std::uint64_t>(d.channels, channels_.size());
    std::uint64_t samples = 0;
    if (__builtin_mul_overflow(total_, held, &samples) || samples > MAX_DECODE_SAMPLES)
      return std::unexpected(AudioError::too_large("decoded audio exceeds the 4 GiB limit"));
    if (probe_only_) return {};
    // The stated frames may exceed the samples delivered, and a partial last frame is dropped:
    // 1024 stated stereo frames with 2001 samples give 1000.
    const std::uint64_t whole = std::min<std::uint64_t>(d.frames, d.samples.size() / d.channels);
    const std::size_t used = std::min<std::size_t>(d.channels, channels_.size());
    if (sink_) return pass_on(d, whole, used);
    // Each channel is gathered into one reused buffer and appended from there: the lists grow
    // geometrically (an exact reservation per packet would copy everything decoded so far with every
    // packet) and are never zero-filled first.
    scratch_.resize(std::max<std::size_t>(scratch_.size(), whole));
    for (std::size_t c = 0; c < used; ++c) {
      const float* src = d.samples.data() + c;
      for (std::uint64_t f = 0; f < whole; ++f, src += d.channels) scratch_[f] = std::isfinite(*src) ? *src : 0.0f;
      channels_[c].insert(channels_[c].end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    // A packet with fewer channels than the stream leaves the others silent for its length: every later
    // packet then still lands at the same time in every channel, and no channel's end is cut.
    for (std::size_t c = used; c < channels_.size(); ++c) channels_[c].resize(channels_[c].size() + whole, 0.0f);
    return {};
  }

  bool fixed() const { return fixed_; }
  std::uint64_t total() const { return total_; }
  std::vector<std::vector<float>>& channels() { return channels_; }
  // The frames handed to the sink so far.
  std::uint64_t passed() const { return passed_; }

 private:
  static constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 25;

  // The packet's whole frames as the lists would hold them, in the stream's channel count: non-finite
  // samples as 0, channels the packet lacks silent, channels beyond the stream's dropped.
  Status pass_on(const Decoded& d, std::uint64_t whole, std::size_t used) {
    // Not zero here, since `take` has fixed the list count from a packet with channels before
    // calling.
    const std::size_t channels = channels_.size();
    scratch_.resize(std::max<std::size_t>(scratch_.size(), whole * channels));
    for (std::uint64_t f = 0; f < whole; ++f) {
      const float* src = d.samples.data() + f * d.channels;
      float* dst = scratch_.data() + f * channels;
      for (std::size_t c = 0; c < used; ++c) dst[c] = std::isfinite(src[c]) ? src[c] : 0.0f;
      for (std::size_t c = used; c < channels; ++c) dst[c] = 0.0f;
    }
    passed_ += whole;
    // The sink is not called for a packet without whole frames.
    if (whole == 0) return {};
    // The stretch is given a pointer into `scratch_`, which the next packet overwrites. A failure
    // from the sink goes back through `take` and ends the decode.
    return (*sink_)(Stretch{scratch_.data(), whole, static_cast<std::uint32_t>(channels), rate_});
  }

  bool probe_only_;
  // Not owned, so the sink must outlive the collector; null means the channel lists are filled
  // instead.
  const Sink* sink_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint64_t passed_ = 0;
  std::uint64_t reserve_;
  bool fixed_ = false;
  std::uint64_t total_ = 0;
  std::vector<std::vector<float>> channels_;
  std::vector<float> scratch_;
};

}  // namespace

// Kinds without a case of their own, `Damaged` and `Decode` among them, come out as malformed.
AudioError map_err(const LibError& e) {
  switch (e.kind) {
    case LibErrorKind::Unsupported:
      return AudioError::unsupported(e.text);
    case LibErrorKind::Limit:
      return AudioError::too_large(e.text);
    case LibErrorKind::Unreadable:
      return AudioError::read(e.text);
    default:
      return AudioError::malformed(e.text);
  }
}

namespace {

// Turns ".wav" into "wav". A hint of dots alone becomes an empty hint, not a missing one.
std::optional<std::string_view> without_dots(std::optional<std::string_view> hint) {
  if (!hint) return std::nullopt;
  std::string_view s = *hint;
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

}  // namespace

Result<std::unique_ptr<FormatReader>> open(Library& lib, Bytes bytes, std::optional<std::string_view> hint) {
  auto r = lib.open(bytes, without_dots(hint));
  if (!r) return std::unexpected(map_err(r.error()));
  return std::move(*r);
}

// Takes the first track with a codec and insists on a sample rate above zero. Channels and frames
// may be unknown, which is reported as 0: callers must not read that as an empty stream.
Result<std::pair<std::uint32_t, AudioInfo>> info_of(const FormatReader& reader, FileFormat format) {
  const auto& tracks = reader.tracks();
  auto it =
      std::find_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.codec != CodecKind::None; });
  if (it == tracks.end()) return std::unexpected(AudioError::unsupported("no decodable audio track"));
  if (!it->sample_rate || *it->sample_rate == 0)
    return std::unexpected(AudioError::malformed("unknown sample rate"));
  AudioInfo info;
  info.format = refine(format, it->codec);
  info.sample_format = sample_format(*it);
  info.sample_rate = *it->sample_rate;
  // Capped before narrowing, since 65536 would otherwise wrap to 0 and look unknown.
  info.channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(it->channels.value_or(0), 65535));
  info.frames = it->frames.value_or(0);
  return std::pair{it->id, info};
}

namespace {

// Owns the reader for the whole decode. The result's channel count comes from the decoded packets
// where there are any, not from the header.
Result<Decode> run_reader(std::unique_ptr<FormatReader> opened, FileFormat format, bool probe_only,
                          const Sink* sink) {
  auto* reader = &opened;
  auto chosen = info_of(**reader, format);
  if (!chosen) return std::unexpected(chosen.error());
  auto [track_id, info] = *chosen;

  const auto& tracks = (*reader)->tracks();
  auto it = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == track_id; });
  if (it == tracks.end()) return std::unexpected(AudioError::malformed("track vanished"));
  // A copy, so that nothing below refers into the reader's own list.
  const Track track = *it;
  if (track.frames) {
    // An unknown channel count is taken as 1, which keeps the product from being zero. Refusing
    // here saves decoding a stream whose header already exceeds the limit; a probe stores no
    // samples and goes on to the collector's check.
    const std::uint64_t samples = sat_mul(*track.frames, std::max<std::uint64_t>(info.channels, 1));
    if (!probe_only && samples > MAX_DECODE_SAMPLES)
      return std::unexpected(
          AudioError::too_large(fmt::format("{} samples exceeds the decode limit", samples)));
  }
  auto dec = (*reader)->make_decoder(track);
  if (!dec) return std::unexpected(map_err(dec.error()));

  Collector out(probe_only, track, sink);
  std::uint64_t corrupt = 0;
  for (;;) {
    auto packet = (*reader)->next_packet();
    if (!packet) {
      const LibError& e = packet.error();
      // Both are ordinary ends: what was gathered so far is kept.
      if (e.end_of_stream || e.kind == LibErrorKind::ResetRequired) break;
      // A demux error is fatal before the first frame, and these two kinds are fatal at any point.
      // Other errors after some audio only cut the stream short.
      if (out.total() == 0 || e.kind == LibErrorKind::Damaged || e.kind == LibErrorKind::Unreadable)
        return std::unexpected(map_err(e));
      base::log::warn(kTarget, "stopping decode after demux error: {}", e.text);
      break;
    }
    if (packet->track != track.id) continue;
    auto decoded = (*dec)->decode(*packet);
    if (!decoded) {
      const LibError& e = decoded.error();
      // Costs just this packet: it adds no frames and no silence.
      if (e.kind == LibErrorKind::Decode) {
        base::log::debug(kTarget, "skipping corrupt packet: {}", e.text);
        ++corrupt;
        if (corrupt > kMaxCorruptBeforeAudio && out.total() == 0)
          return std::unexpected(AudioError::malformed(fmt::format("no decodable packets: {}", e.text)));
        continue;
      }
      // Ends the stream with what was decoded, whereas the remaining kinds fail the whole call.
      if (e.kind == LibErrorKind::Io) break;
      return std::unexpected(map_err(e));
    }
    if (auto st = out.take(*decoded); !st) return std::unexpected(st.error());
  }
  // Decoders that hold audio back (encoder delay, frame reordering) give it up at the end of the stream.
  if (auto rest = (*dec)->finish()) {
    if (auto st = out.take(*rest); !st) return std::unexpected(st.error());
  }

  // No packet brought channels. A header that names some yields that many empty lists; without one
  // there is nothing to describe.
  if (!out.fixed()) {
    if (info.channels == 0) return std::unexpected(AudioError::malformed("stream contains no audio"));
    out.channels().assign(info.channels, {});
  }
  auto& lists = out.channels();
  // Right for probes and sinks too, since the collector makes one list per channel even where it
  // leaves them empty.
  info.channels = static_cast<std::uint16_t>(std::min<std::size_t>(lists.size(), 65535));
  if (probe_only) {
    info.frames = out.total();
  } else if (sink) {
    info.frames = out.passed();
  } else {
    // Takes the shortest list, so every channel holds at least the reported number of frames.
    std::size_t shortest = lists.empty() ? 0 : lists.front().size();
    for (const auto& l : lists) shortest = std::min(shortest, l.size());
    info.frames = shortest;
  }
  Decode result;
  result.info = info;
  result.buffer.channels = std::move(lists);
  result.buffer.sample_rate = *track.sample_rate;
  return result;
}

Result<Decode> run_into(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format,
                        bool probe_only, const Sink* sink) {
  auto reader = open(lib, bytes, hint);
  if (!reader) return std::unexpected(reader.error());
  return run_reader(std::move(*reader), format, probe_only, sink);
}

}  // namespace

Result<Decode> run(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format,
                   bool probe_only) {
  return run_into(lib, bytes, hint, format, probe_only, nullptr);
}

// The returned frame count is what the sink was given, not what the container states.
Result<AudioInfo> stream(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format,
                         const Sink& sink) {
  auto r = run_into(lib, bytes, hint, format, false, &sink);
  if (!r) return std::unexpected(r.error());
  return r->info;
}

// Needs no `Library`: the file is opened through `open_ffmpeg_file`, then follows the same path as
// a reader passed in.
Result<AudioInfo> stream_file(const platform::ReadFile& file, std::optional<std::string_view> hint,
                              FileFormat format, const Sink& sink) {
  auto reader = open_ffmpeg_file(file, without_dots(hint));
  if (!reader) return std::unexpected(map_err(reader.error()));
  return stream_from(std::move(*reader), format, sink);
}

// Takes over the reader, which is gone when the call returns, whether it succeeded or failed.
Result<AudioInfo> stream_from(std::unique_ptr<FormatReader> reader, FileFormat format, const Sink& sink) {
  auto r = run_reader(std::move(reader), format, false, &sink);
  if (!r) return std::unexpected(r.error());
  return r->info;
}

// May cost a full decode: the header's figures are used only if both frames and channels are
// known. The inner block releases the first reader before the bytes are opened again for counting.
Result<AudioInfo> probe(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format) {
  {
    auto reader = open(lib, bytes, hint);
    if (!reader) return std::unexpected(reader.error());
    auto chosen = info_of(**reader, format);
    if (!chosen) return std::unexpected(chosen.error());
    if (chosen->second.frames != 0 && chosen->second.channels != 0) return chosen->second;
  }
  auto r = run(lib, bytes, hint, format, true);
  if (!r) return std::unexpected(r.error());
  return r->info;
}

Result<Decode> decode(Library& lib, Bytes bytes, std::optional<std::string_view> hint, FileFormat format) {
  return run(lib, bytes, hint, format, false);
}

}  // namespace halvorin::audio_io::decoder
