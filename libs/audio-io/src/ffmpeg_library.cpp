// The decoding library over FFmpeg: an AVIOContext over bytes in memory or a file read by position,
// libavformat for the tracks and packets, libavcodec for the decoders. Gapless trimming follows what the
// container states: FFmpeg drops the encoder delay itself, and the end padding is cut here to the exactly
// stated frame count.

#include <halvorin/audio_io/decoder.hpp>

#include <halvorin/base/log.hpp>
#include <halvorin/platform/dynlib.hpp>

#include "flac_reader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace halvorin::audio_io::decoder {
namespace {

constexpr std::string_view kTarget = "halvorin_audio_io::decoder::ffmpeg";
constexpr int kIoBufferSize = 64 * 1024;
// The most FFmpeg may take in one allocation. It allocates per packet, frame and index, never a whole
// decode; the largest of these a file within the 2^30-sample decode limit needs is an index of every
// packet (24 bytes for each 160-sample AMR frame: about 160 MiB). Beyond that a size comes only from what
// a few bytes claim, such as a tag chunk stating a gigabyte, which then fails as out of memory instead of
// taking that memory.
constexpr std::size_t kMaxLibraryAllocation = std::size_t{256} << 20;

// The decoding library is loaded on the first file the native readers leave to it, not at start-up:
// FFmpeg pulls in well over a hundred shared libraries whose relocation would otherwise cost every run of
// the program, most of which never decode anything but WAV, AIFF or FLAC.
#define HALVORIN_AV_FUNCTIONS(X)            \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avutil, av_frame_get_side_data)         \
  X(avutil, av_free)                        \
  X(avutil, av_freep)                       \
  X(avutil, av_get_packed_sample_fmt)       \
  X(avutil, av_log_set_callback)            \
  X(avutil, av_malloc)                      \
  X(avutil, av_max_alloc)                   \
  X(avutil, av_rescale_q)                   \
  X(avutil, av_sample_fmt_is_planar)        \
  X(avutil, av_strerror)                    \
  X(avcodec, av_get_exact_bits_per_sample)  \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, avcodec_find_decoder)          \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, avcodec_get_name)              \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)           \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_open2)                 \
  X(avformat, av_read_frame)                \
  X(avformat, avformat_alloc_context)       \
  X(avformat, avformat_close_input)         \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, avformat_open_input)          \
  X(avformat, avio_alloc_context)           \
  X(avformat, avio_context_free)

struct AvFunctions {
#define HALVORIN_AV_MEMBER(lib, name) decltype(&::name) name = nullptr;
  HALVORIN_AV_FUNCTIONS(HALVORIN_AV_MEMBER)
#undef HALVORIN_AV_MEMBER
};

// Set once the libraries are loaded; every object below exists only after that.
const AvFunctions* av = nullptr;
// Held for the life of the process: FFmpeg keeps threads and global tables that outlive any one file.
[[gnu::used]] std::vector<platform::DynamicLibrary>* loaded_libraries = nullptr;

// Loads the libraries once; why they cannot be (kept: a missing or broken library stays so). A loader
// that had no memory to map them says nothing of the libraries: that is thrown as any allocation that
// fails is, and the next file tries again.
std::expected<void, std::string> load_ffmpeg() {
  static std::mutex mutex;
  static std::string failure;
  const std::lock_guard lock(mutex);
  if (av) return {};
  if (!failure.empty()) return std::unexpected(failure);
  std::vector<platform::DynamicLibrary> libs;
  const std::pair<const char*, int> names[] = {{"avutil", LIBAVUTIL_VERSION_MAJOR},
                                               {"avcodec", LIBAVCODEC_VERSION_MAJOR},
                                               {"avformat", LIBAVFORMAT_VERSION_MAJOR}};
  for (const auto& [name, major] : names) {
    auto lib = platform::DynamicLibrary::load(fmt::format("lib{}.so.{}", name, major));
    if (!lib) {
      if (lib.error().out_of_memory) throw std::bad_alloc();
      failure = std::move(lib.error().text);
      return std::unexpected(failure);
    }
    libs.push_back(std::move(*lib));
  }
  auto table = std::make_unique<AvFunctions>();
  auto find = [&](std::size_t lib, const char* name) {
    void* sym = libs[lib].symbol(name);
    if (!sym && failure.empty()) failure = fmt::format("lib{} has no `{}`", names[lib].first, name);
    return sym;
  };
  const std::size_t avutil = 0, avcodec = 1, avformat = 2;
#define HALVORIN_AV_LOAD(lib, name) table->name = reinterpret_cast<decltype(&::name)>(find(lib, #name));
  HALVORIN_AV_FUNCTIONS(HALVORIN_AV_LOAD)
#undef HALVORIN_AV_LOAD
  if (!failure.empty()) return std::unexpected(failure);
  table->av_max_alloc(kMaxLibraryAllocation);
  loaded_libraries = new std::vector<platform::DynamicLibrary>(std::move(libs));
  av = table.release();
  return {};
}

// FFmpeg prints to standard error unless told otherwise; its notes go to our logging facade instead.
void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av->av_log_set_callback([](void*, int level, const char* f, va_list args) {
      if (level > AV_LOG_WARNING || !base::log::enabled()) return;
      char line[1024];
      std::vsnprintf(line, sizeof line, f, args);
      std::string_view text(line);
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      base::log::debug(kTarget, "{}", text);
    });
  });
}

std::string err_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av->av_strerror(err, buf, sizeof buf);
  return buf;
}

LibError lib_error(int err, LibErrorKind fallback) {
  if (err == AVERROR_EOF) return {LibErrorKind::Io, "end of stream", true};
  if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS) || err == AVERROR_DECODER_NOT_FOUND ||
      err == AVERROR_DEMUXER_NOT_FOUND)
    return {LibErrorKind::Unsupported, err_text(err)};
  if (err == AVERROR(ENOMEM)) return {LibErrorKind::Limit, err_text(err)};
  if (err == AVERROR(EIO)) return {LibErrorKind::Io, err_text(err)};
  return {fallback, err_text(err)};
}

CodecKind kind_of(const AVCodecParameters* p) {
  if (p->codec_type != AVMEDIA_TYPE_AUDIO || p->codec_id == AV_CODEC_ID_NONE) return CodecKind::None;
  switch (p->codec_id) {
    case AV_CODEC_ID_MP1:
      return CodecKind::Mp1;
    case AV_CODEC_ID_MP2:
      return CodecKind::Mp2;
    case AV_CODEC_ID_MP3:
      return CodecKind::Mp3;
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
      return CodecKind::Aac;
    case AV_CODEC_ID_VORBIS:
      return CodecKind::Vorbis;
    case AV_CODEC_ID_OPUS:
      return CodecKind::Opus;
    case AV_CODEC_ID_FLAC:
      return CodecKind::Flac;
    case AV_CODEC_ID_ALAC:
      return CodecKind::Alac;
    case AV_CODEC_ID_PCM_ALAW:
      return CodecKind::Alaw;
    case AV_CODEC_ID_PCM_MULAW:
      return CodecKind::Mulaw;
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
      return CodecKind::PcmFloat32;
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
      return CodecKind::PcmFloat64;
    default:
      break;
  }
  if (p->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT && p->codec_id < AV_CODEC_ID_AMR_NB) return CodecKind::Adpcm;
  if (p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT)
    return CodecKind::PcmInt;
  return CodecKind::OtherCodec;
}

// Containers whose stated length is exact, so probing may trust it and decoding may cut padding to it.
bool exact_length(const AVFormatContext* ctx) {
  if (ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  const std::string_view name = ctx->iformat->name;
  return name.starts_with("mov") || name == "flac" || name == "wav" || name == "w64" || name == "aiff";
}

// Where a stream's bytes lie: all in memory, or a stretch of a file read by position a piece at a time, so
// that a file is never held whole however long it is.
class Input {
 public:
  explicit Input(Bytes bytes) : bytes_(bytes), size_(bytes.size()) {}
  Input(const platform::ReadFile& file, std::uint64_t start, std::uint64_t size)
      : file_(file), start_(start), size_(size) {}

  std::uint64_t size() const { return size_; }
  // The part [at, at + n) of this input, as an input of its own.
  Input part(std::uint64_t at, std::uint64_t n) const {
    if (!file_) return Input(bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n)));
    return Input(*file_, start_ + at, n);
  }
  // The bytes when they are all in memory.
  std::optional<Bytes> in_memory() const {
    if (file_) return std::nullopt;
    return bytes_;
  }
  // The bytes [at, at + n) of this input within `buf`; false, with the failure kept, when the file cannot
  // give them. The caller keeps within `size()`.
  bool read(std::uint64_t at, std::uint8_t* buf, std::size_t n) {
    if (!file_) {
      std::memcpy(buf, bytes_.data() + at, n);
      return true;
    }
    if (auto st = file_->read(start_ + at, std::span<std::uint8_t>(buf, n)); !st) {
      if (!failure_) failure_ = st.error().message;
      return false;
    }
    return true;
  }
  // Why a read of the file failed, once one has.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  Bytes bytes_;
  std::optional<platform::ReadFile> file_;
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
  std::optional<std::string> failure_;
};

// Sequential looks at an input: the bytes at a position, from memory or from a window of the file read
// ahead, so that looking page by page through a file reads it in large pieces.
class Scan {
 public:
  explicit Scan(Input& in) : in_(in) {}

  // Up to `n` bytes from `at` (fewer only at the input's end); none when the file cannot be read.
  std::optional<Bytes> view(std::uint64_t at, std::size_t n) {
    const std::uint64_t size = in_.size();
    if (at >= size) return Bytes{};
    const std::uint64_t end = std::min<std::uint64_t>(size, at + n);
    if (auto whole = in_.in_memory())
      return whole->subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(end - at));
    if (at >= base_ && end <= base_ + window_.size())
      return Bytes(window_).subspan(static_cast<std::size_t>(at - base_), static_cast<std::size_t>(end - at));
    const std::uint64_t fill = std::min<std::uint64_t>(size, at + std::max<std::uint64_t>(n, kWindow)) - at;
    window_.resize(static_cast<std::size_t>(fill));
    base_ = at;
    if (!in_.read(at, window_.data(), window_.size())) {
      window_.clear();
      return std::nullopt;
    }
    return Bytes(window_).first(static_cast<std::size_t>(end - at));
  }

 private:
  static constexpr std::uint64_t kWindow = 64 * 1024;
  Input& in_;
  std::uint64_t base_ = 0;
  std::vector<std::uint8_t> window_;
};

// Where the next Ogg capture pattern starts at or after `from`: the input's size when none does.
std::optional<std::uint64_t> next_capture(Scan& scan, std::uint64_t from, std::uint64_t size) {
  static constexpr std::uint8_t kCapture[] = {'O', 'g', 'g', 'S'};
  constexpr std::size_t kLook = 64 * 1024;
  for (std::uint64_t at = from; at + 4 <= size;) {
    auto piece = scan.view(at, kLook);
    if (!piece) return std::nullopt;
    const auto found = std::search(piece->begin(), piece->end(), std::begin(kCapture), std::end(kCapture));
    if (found != piece->end()) return at + static_cast<std::uint64_t>(found - piece->begin());
    // A pattern split across two pieces is found in the next one.
    at += piece->size() - 3;
  }
  return size;
}

// A chained Ogg file holds several streams one after another (`cat a.ogg b.ogg`): a beginning-of-stream
// page after any other page starts the next one. These are the first byte and length of each such link, in
// order (one for a file that is not chained); none when the file cannot be read. Bytes between pages that
// are not a page stay with the link before them.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ogg_links(Input& in) {
  Scan scan(in);
  const std::uint64_t size = in.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
  std::uint64_t link_start = 0;
  bool after_data = false;
  std::uint64_t at = 0;
  while (at + 27 <= size) {
    auto head = scan.view(at, 27 + 255);
    if (!head) return std::nullopt;
    const Bytes h = *head;
    if (std::memcmp(h.data(), "OggS", 4) != 0) {
      // Damage between pages: carry on at the next capture pattern.
      auto next = next_capture(scan, at + 1, size);
      if (!next) return std::nullopt;
      at = *next;
      continue;
    }
    const bool begins = h[5] & 0x02;
    if (begins && after_data) {
      links.emplace_back(link_start, at - link_start);
      link_start = at;
      after_data = false;
    }
    if (!begins) after_data = true;
    const std::size_t segments = h[26];
    if (at + 27 + segments > size) break;
    std::uint64_t body = 0;
    for (std::size_t k = 0; k < segments; ++k) body += h[27 + k];
    at += 27 + segments + body;
  }
  links.emplace_back(link_start, size - link_start);
  return links;
}

// The AVIOContext's callbacks over an input: FFmpeg asks for the next bytes or a new position.
struct Stream {
  Input* in = nullptr;
  std::int64_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<Stream*>(opaque);
    const auto len = static_cast<std::int64_t>(s->in->size());
    if (s->pos >= len) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<std::int64_t>(size, len - s->pos));
    if (!s->in->read(static_cast<std::uint64_t>(s->pos), buf, static_cast<std::size_t>(n)))
      return AVERROR(EIO);
    s->pos += n;
    return n;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<Stream*>(opaque);
    const auto len = static_cast<std::int64_t>(s->in->size());
    if (whence & AVSEEK_SIZE) return len;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = s->pos;
        break;
      case SEEK_END:
        base = len;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset > 0 && base > INT64_MAX - offset) return AVERROR(EINVAL);
    const std::int64_t to = base + offset;
    if (to < 0) return AVERROR(EINVAL);
    s->pos = to;
    return to;
  }
};

// Interleaves one decoded frame into 32-bit floats.
void append_frame(const AVFrame* f, std::vector<float>& out) {
  const int ch = f->ch_layout.nb_channels;
  const int n = f->nb_samples;
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av->av_sample_fmt_is_planar(fmt);
  const AVSampleFormat packed = av->av_get_packed_sample_fmt(fmt);
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(n) * static_cast<std::size_t>(ch));
  for (int c = 0; c < ch; ++c) {
    const std::uint8_t* plane = planar ? f->extended_data[c] : f->extended_data[0];
    for (int i = 0; i < n; ++i) {
      const std::size_t idx = planar ? static_cast<std::size_t>(i) : static_cast<std::size_t>(i) * ch + c;
      double v = 0.0;
      switch (packed) {
        case AV_SAMPLE_FMT_U8:
          v = (static_cast<int>(plane[idx]) - 128) * 0x1p-7;
          break;
        case AV_SAMPLE_FMT_S16: {
          std::int16_t s;
          std::memcpy(&s, plane + idx * 2, 2);
          v = s * 0x1p-15;
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          std::int32_t s;
          std::memcpy(&s, plane + idx * 4, 4);
          v = s * 0x1p-31;
          break;
        }
        case AV_SAMPLE_FMT_S64: {
          std::int64_t s;
          std::memcpy(&s, plane + idx * 8, 8);
          v = static_cast<double>(s) * 0x1p-63;
          break;
        }
        case AV_SAMPLE_FMT_FLT: {
          float s;
          std::memcpy(&s, plane + idx * 4, 4);
          v = s;
          break;
        }
        case AV_SAMPLE_FMT_DBL: {
          std::memcpy(&v, plane + idx * 8, 8);
          break;
        }
        default:
          break;
      }
      out[base + static_cast<std::size_t>(i) * ch + c] =
          std::isfinite(v) && std::fabs(v) <= 3.4028234663852886e38 ? static_cast<float>(v) : 0.0f;
    }
  }
}

class FfmpegDecoder final : public PacketDecoder {
 public:
  FfmpegDecoder(AVCodecContext* ctx, std::optional<std::uint64_t> limit) : ctx_(ctx), limit_(limit) {
    frame_ = av->av_frame_alloc();
  }
  ~FfmpegDecoder() override {
    av->av_frame_free(&frame_);
    av->avcodec_free_context(&ctx_);
  }

  LibResult<Decoded> decode(const Packet& packet) override {
    int err = av->avcodec_send_packet(ctx_, static_cast<AVPacket*>(packet.native.get()));
    if (err < 0 && err != AVERROR(EAGAIN)) return std::unexpected(lib_error(err, LibErrorKind::Decode));
    return drain();
  }

  LibResult<Decoded> finish() override {
    int err = av->avcodec_send_packet(ctx_, nullptr);
    if (err < 0 && err != AVERROR_EOF) return Decoded{};
    return drain();
  }

 private:
  LibResult<Decoded> drain() {
    Decoded out;
    for (;;) {
      int err = av->avcodec_receive_frame(ctx_, frame_);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
      if (err < 0) {
        if (out.channels != 0) break;
        return std::unexpected(lib_error(err, LibErrorKind::Decode));
      }
      const int ch = frame_->ch_layout.nb_channels;
      if (ch <= 0 || (out.channels != 0 && static_cast<std::uint32_t>(ch) != out.channels)) {
        av->av_frame_unref(frame_);
        continue;
      }
      out.channels = static_cast<std::uint32_t>(ch);
      out.sample_rate = static_cast<std::uint32_t>(std::max(frame_->sample_rate, 0));
      const std::size_t before = out.samples.size();
      append_frame(frame_, out.samples);
      std::uint64_t got = static_cast<std::uint64_t>(std::max(frame_->nb_samples, 0));
      // With manual trimming the decoder leaves the start skip to us; the end is cut to the stated length.
      if (const AVFrameSideData* sd = av->av_frame_get_side_data(frame_, AV_FRAME_DATA_SKIP_SAMPLES);
          sd && sd->size >= 4) {
        const std::uint64_t skip = std::min<std::uint64_t>(
            got, std::uint32_t(sd->data[0]) | std::uint32_t(sd->data[1]) << 8 |
                     std::uint32_t(sd->data[2]) << 16 | std::uint32_t(sd->data[3]) << 24);
        const auto first = out.samples.begin() + static_cast<std::ptrdiff_t>(before);
        out.samples.erase(first, first + static_cast<std::ptrdiff_t>(skip * static_cast<std::uint64_t>(ch)));
        got -= skip;
      }
      out.frames += got;
      av->av_frame_unref(frame_);
    }
    // The container states the exact length: whatever the decoder gives beyond it is encoder padding.
    if (limit_) {
      const std::uint64_t room = *limit_ > produced_ ? *limit_ - produced_ : 0;
      if (out.frames > room) {
        out.frames = room;
        out.samples.resize(room * out.channels);
      }
    }
    produced_ += out.frames;
    return out;
  }

  AVCodecContext* ctx_;
  AVFrame* frame_ = nullptr;
  std::optional<std::uint64_t> limit_;
  std::uint64_t produced_ = 0;
};

class FfmpegReader final : public FormatReader {
 public:
  static LibResult<std::unique_ptr<FfmpegReader>> open(Input input, std::optional<std::string_view> hint) {
    auto r = std::unique_ptr<FfmpegReader>(new FfmpegReader(std::move(input)));
    if (auto st = r->init(hint); !st) return std::unexpected(r->unreadable().value_or(st.error()));
    return r;
  }

  ~FfmpegReader() override {
    av->avformat_close_input(&fmt_);
    if (io_) {
      av->av_freep(&io_->buffer);
      av->avio_context_free(&io_);
    }
  }

  const std::vector<Track>& tracks() const override { return tracks_; }
  // Whether this is an Ogg file of several links one after another.
  bool chained() const { return chained_; }
  Input& input() { return input_; }

  LibResult<Packet> next_packet() override {
    std::shared_ptr<void> pkt(av->av_packet_alloc(), [](void* p) {
      auto* q = static_cast<AVPacket*>(p);
      av->av_packet_free(&q);
    });
    if (!pkt) return std::unexpected(LibError{LibErrorKind::Limit, "out of memory"});
    auto* raw = static_cast<AVPacket*>(pkt.get());
    int err = av->av_read_frame(fmt_, raw);
    if (err < 0) return std::unexpected(unreadable().value_or(lib_error(err, LibErrorKind::Io)));
    return Packet{static_cast<std::uint32_t>(raw->stream_index), std::move(pkt)};
  }

  LibResult<std::unique_ptr<PacketDecoder>> make_decoder(const Track& track) override {
    if (track.id >= fmt_->nb_streams) return std::unexpected(LibError{LibErrorKind::Decode, "no such track"});
    const AVStream* st = fmt_->streams[track.id];
    const AVCodecParameters* par = st->codecpar;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // This FFmpeg's FLAC decoder returns no audio, and no error, for 32-bit streams.
    if (par->codec_id == AV_CODEC_ID_FLAC && par->bits_per_raw_sample > 24)
      return std::unexpected(
          LibError{LibErrorKind::Unsupported, "32-bit FLAC cannot be decoded by this FFmpeg"});
#endif
    const AVCodec* codec = av->avcodec_find_decoder(par->codec_id);
    if (!codec)
      return std::unexpected(
          LibError{LibErrorKind::Unsupported,
                   fmt::format("no decoder for codec {}", av->avcodec_get_name(par->codec_id))});
    AVCodecContext* ctx = av->avcodec_alloc_context3(codec);
    if (!ctx) return std::unexpected(LibError{LibErrorKind::Limit, "out of memory"});
    int err = av->avcodec_parameters_to_context(ctx, par);
    if (err >= 0) {
      ctx->pkt_timebase = st->time_base;
      // Vorbis is cut to its stated length here instead (see `init`): the decoder only reports its trims.
      if (track.codec == CodecKind::Vorbis && track.frames) ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
      err = av->avcodec_open2(ctx, codec, nullptr);
    }
    if (err < 0) {
      av->avcodec_free_context(&ctx);
      return std::unexpected(lib_error(err, LibErrorKind::Unsupported));
    }
    return std::make_unique<FfmpegDecoder>(ctx, track.frames);
  }

 private:
  explicit FfmpegReader(Input input) : input_(std::move(input)) {
    stream_.in = &input_;
  }

  // A file that could not be read ends the decode with that failure, never as a shorter stream or as
  // whatever FFmpeg makes of the bytes it did not get.
  std::optional<LibError> unreadable() const {
    if (const auto& why = input_.failure()) return LibError{LibErrorKind::Unreadable, *why};
    return std::nullopt;
  }

  std::expected<void, LibError> init(std::optional<std::string_view> hint) {
    auto* buf = static_cast<std::uint8_t*>(av->av_malloc(kIoBufferSize));
    if (!buf) return std::unexpected(LibError{LibErrorKind::Limit, "out of memory"});
    io_ = av->avio_alloc_context(buf, kIoBufferSize, 0, &stream_, &Stream::read, nullptr, &Stream::seek);
    if (!io_) {
      av->av_free(buf);
      return std::unexpected(LibError{LibErrorKind::Limit, "out of memory"});
    }
    fmt_ = av->avformat_alloc_context();
    if (!fmt_) return std::unexpected(LibError{LibErrorKind::Limit, "out of memory"});
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only carries the extension hint into probing.
    std::string name = hint ? fmt::format("memory.{}", *hint) : std::string("memory");
    int err = av->avformat_open_input(&fmt_, name.c_str(), nullptr, nullptr);
    if (err < 0) {
      // avformat_open_input frees the context on failure.
      fmt_ = nullptr;
      if (err == AVERROR_INVALIDDATA)
        return std::unexpected(LibError{LibErrorKind::Unsupported, "unrecognised audio format"});
      return std::unexpected(lib_error(err, LibErrorKind::Unsupported));
    }
    err = av->avformat_find_stream_info(fmt_, nullptr);
    if (err < 0) return std::unexpected(lib_error(err, LibErrorKind::Decode));
    const bool exact = exact_length(fmt_);
    const bool ogg = std::string_view(fmt_->iformat->name) == "ogg";
    if (ogg) {
      auto links = ogg_links(input_);
      if (!links) return std::unexpected(*unreadable());
      chained_ = links->size() > 1;
    }
    const bool chained = chained_;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      const AVStream* st = fmt_->streams[i];
      const AVCodecParameters* p = st->codecpar;
      Track t;
      t.id = i;
      t.codec = kind_of(p);
      if (p->sample_rate > 0) t.sample_rate = static_cast<std::uint32_t>(p->sample_rate);
      if (p->ch_layout.nb_channels > 0) t.channels = static_cast<std::uint32_t>(p->ch_layout.nb_channels);
      int bits = p->bits_per_raw_sample;
      if (bits <= 0) bits = av->av_get_exact_bits_per_sample(p->codec_id);
      if (bits > 0) t.bits_per_sample = static_cast<std::uint32_t>(bits);
      // Ogg Vorbis states its length in the last page's granule position, which FFmpeg reports as the
      // duration; its own end trim of Vorbis is off by up to a block either way.
      const bool stated = exact || (t.codec == CodecKind::Vorbis && ogg && !chained);
      if (stated && t.sample_rate && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        const std::int64_t frames =
            av->av_rescale_q(st->duration, st->time_base, AVRational{1, p->sample_rate});
        if (frames > 0) t.frames = static_cast<std::uint64_t>(frames);
      } else if (t.sample_rate && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        const std::int64_t frames =
            av->av_rescale_q(st->duration, st->time_base, AVRational{1, p->sample_rate});
        if (frames > 0) t.frames_estimate = static_cast<std::uint64_t>(frames);
      }
      tracks_.push_back(t);
    }
    return {};
  }

  Input input_;
  Stream stream_;
  bool chained_ = false;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  std::vector<Track> tracks_;
};

// Hands on packets that are already decoded audio.
class DecodedPassThrough final : public PacketDecoder {
 public:
  LibResult<Decoded> decode(const Packet& p) override {
    return *static_cast<LibResult<Decoded>*>(p.native.get());
  }
};

// A chained Ogg file read link by link, each as the stream it is on its own: its decoder starts fresh (a
// new stream's headers, its own start trim) and its audio is cut to the length its own last page states.
// Read as one stream, every link but the last would keep its end padding (128 frames of Vorbis per join).
// The packets handed on are each link's decoded audio, in order; the track is the first link's.
class ChainedOggReader final : public FormatReader {
 public:
  struct Link {
    std::unique_ptr<FfmpegReader> reader;
    Track track;  // the link's first audio track
  };

  explicit ChainedOggReader(std::vector<Link> links) : links_(std::move(links)) {
    Track t = links_.front().track;
    t.id = 0;
    t.frames.reset();
    t.frames_estimate.reset();
    std::uint64_t exact = 0;
    std::uint64_t guess = 0;
    bool all_exact = true;
    for (const auto& l : links_) {
      all_exact = all_exact && l.track.frames.has_value();
      exact += l.track.frames.value_or(0);
      guess += l.track.frames.value_or(l.track.frames_estimate.value_or(0));
    }
    if (all_exact)
      t.frames = exact;
    else if (guess > 0)
      t.frames_estimate = guess;
    tracks_.push_back(t);
  }

  const std::vector<Track>& tracks() const override { return tracks_; }

  LibResult<Packet> next_packet() override {
    while (at_ < links_.size()) {
      Link& link = links_[at_];
      if (!decoder_) {
        auto made = link.reader->make_decoder(link.track);
        if (!made) return std::unexpected(made.error());
        decoder_ = std::move(*made);
      }
      auto packet = link.reader->next_packet();
      if (!packet) {
        if (!packet.error().end_of_stream) return std::unexpected(packet.error());
        // The link's end: what its decoder still holds, then the next link.
        auto rest = decoder_->finish();
        decoder_.reset();
        ++at_;
        if (rest && rest->frames > 0) return handed_on(std::move(rest));
        continue;
      }
      if (packet->track != link.track.id) continue;
      return handed_on(decoder_->decode(*packet));
    }
    return std::unexpected(LibError{LibErrorKind::Io, "end of stream", true});
  }

  LibResult<std::unique_ptr<PacketDecoder>> make_decoder(const Track&) override {
    return std::make_unique<DecodedPassThrough>();
  }

 private:
  static Packet handed_on(LibResult<Decoded> decoded) {
    return Packet{0, std::make_shared<LibResult<Decoded>>(std::move(decoded))};
  }

  std::vector<Link> links_;
  std::vector<Track> tracks_;
  std::size_t at_ = 0;
  std::unique_ptr<PacketDecoder> decoder_;
};

// The links of a chained Ogg file, each opened as a stream of its own; none when one of them cannot be
// (the file is then read as one stream, as well as that goes).
// A file that cannot be read fails.
LibResult<std::optional<std::vector<ChainedOggReader::Link>>> open_links(Input& whole) {
  const auto parts = ogg_links(whole);
  if (!parts) return std::unexpected(LibError{LibErrorKind::Unreadable, whole.failure().value_or("")});
  if (parts->size() < 2) return std::nullopt;
  std::vector<ChainedOggReader::Link> links;
  for (const auto& [at, n] : *parts) {
    auto reader = FfmpegReader::open(whole.part(at, n), "ogg");
    if (!reader) {
      if (reader.error().kind == LibErrorKind::Unreadable) return std::unexpected(reader.error());
      return std::nullopt;
    }
    const auto& tracks = (*reader)->tracks();
    const auto audio =
        std::find_if(tracks.begin(), tracks.end(), [](const Track& t) { return t.codec != CodecKind::None; });
    if (audio == tracks.end() || !audio->sample_rate) return std::nullopt;
    const Track track = *audio;
    links.push_back({std::move(*reader), track});
  }
  return links;
}

// The reader FFmpeg gives for an input, link by link when it is a chained Ogg file.
LibResult<std::unique_ptr<FormatReader>> open_input(Input input, std::optional<std::string_view> hint) {
  if (auto loaded = load_ffmpeg(); !loaded)
    return std::unexpected(LibError{
        LibErrorKind::Unsupported, fmt::format("the decoding library cannot be loaded: {}", loaded.error())});
  route_ffmpeg_log();
  auto r = FfmpegReader::open(std::move(input), hint);
  if (!r) return std::unexpected(r.error());
  if ((*r)->chained()) {
    auto links = open_links((*r)->input());
    if (!links) return std::unexpected(links.error());
    if (*links) return std::make_unique<ChainedOggReader>(std::move(**links));
  }
  return std::unique_ptr<FormatReader>(std::move(*r));
}

class FfmpegLibrary final : public Library {
 public:
  LibResult<std::unique_ptr<FormatReader>> open(Bytes bytes, std::optional<std::string_view> hint) override {
    // A native FLAC stream needs nothing from FFmpeg, not even loading it. Some taggers put an ID3 tag
    // before it, which FLAC readers pass over.
    if (const Bytes flac = after_id3_tags(bytes); flac_stream_bits(flac)) return open_native_flac(flac);
    return open_input(Input(bytes), hint);
  }
};

}  // namespace

Library& ffmpeg() {
  static FfmpegLibrary lib;
  return lib;
}

LibResult<std::unique_ptr<FormatReader>> open_ffmpeg_file(const platform::ReadFile& file,
                                                          std::optional<std::string_view> hint) {
  return open_input(Input(file, 0, file.size()), hint);
}

}  // namespace halvorin::audio_io::decoder
