/*
 * Reads the chunk structure of RIFF, RF64 and BW64 WAVE files into a description of where the
 * samples lie and how they are coded, and writes such files from planar or stored samples. Reading
 * walks the chunks first and judges what it gathered afterwards, so chunk order matters little
 * except that `ds64` must precede `data`. Writing goes from `encode` through `encode_from` and
 * `layout` to `header`, which yields every byte before the first sample; the samples and an
 * even-length pad follow. Failures come back as an `AudioError` in the result.
 */
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/wav.hpp>

#include <halvorin/base/log.hpp>
#include <halvorin/base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "big_buffers.hpp"
#include "bytes_io.hpp"
#include "encoders.hpp"
#include "header_bytes.hpp"
#include "interleave.hpp"

namespace halvorin::audio_io::wav {
namespace {

using namespace detail;

constexpr std::string_view kTarget = "halvorin_audio_io::wav";
// Bounds the walk over a file made of countless tiny chunks; whatever was gathered by then is
// used.
constexpr std::size_t kMaxChunks = 100000;
// In an RF64 or BW64 file this size on `data` means that the true one stands in `ds64`.
constexpr std::uint64_t kSizeUnknown = 0xFFFFFFFF;
// The fixed fields of a `bext` chunk, up to its coding history.
constexpr std::size_t kBextBytes = 346;

struct Fmt {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint16_t valid_bits = 0;
};

// Takes the start of a `fmt ` body. A body of 14 or 15 bytes has no bit depth and gets 0, which
// `parse_from` then refuses for integer and float samples alike.
Result<Fmt> read_fmt(Bytes p) {
  if (p.size() < 14) return std::unexpected(AudioError::malformed("fmt chunk too short"));
  Fmt f;
  f.tag = le16(&p[0]);
  f.channels = le16(&p[2]);
  f.rate = le32(&p[4]);
  f.block_align = le16(&p[12]);
  f.bits = p.size() >= 16 ? le16(&p[14]) : 0;
  f.valid_bits = f.bits;
  // The extensible form keeps the real format tag in the first two bytes of its GUID, at offset
  // 24, hence the 26 bytes. Valid bits of 0 count as not given, and the container's width stands
  // in.
  if (f.tag == 0xFFFE) {
    if (p.size() < 26)
      return std::unexpected(AudioError::malformed("WAVE_FORMAT_EXTENSIBLE fmt chunk too short"));
    std::uint16_t valid = le16(&p[18]);
    f.valid_bits = valid == 0 ? f.bits : valid;
    f.tag = le16(&p[24]);
  }
  return f;
}

// `p` must hold at least `kBextBytes` bytes: the fields are cut at fixed offsets without a check
// here.
BwfInfo read_bext(Bytes p) {
  BwfInfo b;
  b.description = fixed_str(p.subspan(0, 256));
  b.originator = fixed_str(p.subspan(256, 32));
  b.originator_reference = fixed_str(p.subspan(288, 32));
  b.origination_date = fixed_str(p.subspan(320, 10));
  b.origination_time = fixed_str(p.subspan(330, 8));
  b.time_reference = le64(&p[338]);
  return b;
}

// Rounds up to the next named width: 12 bits report as Int16, 20 as Int24.
SampleFormat int_format(std::uint32_t bits) {
  if (bits <= 8) return SampleFormat::Int8;
  if (bits <= 16) return SampleFormat::Int16;
  if (bits <= 24) return SampleFormat::Int24;
  return SampleFormat::Int32;
}

}  // namespace

bool is_wav(Bytes b) noexcept {
  return b.size() >= 12 && (id_is(&b[0], "RIFF") || id_is(&b[0], "RF64") || id_is(&b[0], "BW64")) &&
         id_is(&b[8], "WAVE");
}

Result<Parsed> parse(Bytes bytes) {
  HeaderBytes in(bytes);
  return parse_from(in);
}

// The first `data` chunk counts, but the last `fmt ` and `bext` do. A failed read is not told
// apart from a broken header here: the caller has to ask `in.failure()` afterwards.
Result<Parsed> parse_from(HeaderBytes& in) {
  const std::uint64_t len = in.size();
  if (len < 12 || !is_wav(in.get(0, 12)))
    return std::unexpected(AudioError::malformed("not a RIFF/RF64 WAVE file"));
  const bool rf64 = !id_is(in.get(0, 4).data(), "RIFF");

  std::optional<Fmt> fmt;
  std::optional<std::uint64_t> ds64_data;
  std::optional<BwfInfo> bwf;
  std::optional<std::uint64_t> data_offset;
  std::uint64_t data_len = 0;

  std::uint64_t pos = 12;
  // `pos` never passes `len`, which the end of the loop sees to; otherwise this unsigned
  // difference would wrap round to a huge number.
  for (std::size_t count = 0; count < kMaxChunks && len - pos >= 8; ++count) {
    // The chunk header is copied, so `h` stays good while further `get` calls fetch the chunk's
    // body.
    std::array<std::uint8_t, 8> head{};
    std::ranges::copy(in.get(pos, 8), head.begin());
    const std::uint8_t* h = head.data();
    const std::uint64_t field = le32(h + 4);
    const std::uint64_t body = pos + 8;
    const std::uint64_t avail = len - body;
    std::uint64_t size = field;
    // Without a usable `ds64` before it, the data is taken to run to the end of the file.
    if (id_is(h, "data") && rf64 && field == kSizeUnknown) size = ds64_data.value_or(avail);

    if (id_is(h, "data")) {
      // A plain RIFF file streamed without a known length says 0: its data runs to the end of the file,
      // and nothing after it can be a chunk header.
      const bool streamed = !rf64 && field == 0;
      if (!data_offset) {
        // A file cut short keeps the samples it has: the length is held to the bytes that are
        // there.
        data_offset = body;
        data_len = streamed ? avail : std::min(size, avail);
      }
      if (streamed || size > avail) break;
    } else if (size > avail) {
      break;
    } else if (id_is(h, "fmt ")) {
      // The fields read lie in the first 26 bytes; the size alone decides the rest.
      auto f = read_fmt(in.get(body, std::min<std::uint64_t>(size, 64)));
      if (!f) return std::unexpected(f.error());
      fmt = *f;
    } else if (id_is(h, "ds64")) {
      // The data size is the second 64-bit field of `ds64`, after the RIFF size. A chunk too short
      // for both drops an earlier one's value as well.
      if (size >= 16)
        ds64_data = le64(in.get(body + 8, 8).data());
      else
        ds64_data.reset();
    } else if (id_is(h, "bext")) {
      if (size >= kBextBytes)
        bwf = read_bext(in.get(body, kBextBytes));
      else
        bwf.reset();
    }

    std::uint64_t next = 0;
    // Bodies are padded to an even length: one of 5 bytes is followed by the next header 6 bytes
    // on. An odd last chunk without its pad byte lands one past `len` and ends the walk, its
    // contents already taken.
    if (__builtin_add_overflow(body, size, &next) || __builtin_add_overflow(next, size & 1, &next)) break;
    if (next > len) break;
    pos = next;
  }

  if (!fmt) return std::unexpected(AudioError::malformed("WAV has no fmt chunk"));
  if (fmt->channels == 0) return std::unexpected(AudioError::malformed("WAV declares zero channels"));
  if (fmt->rate == 0) return std::unexpected(AudioError::malformed("WAV declares a zero sample rate"));

  PcmCoding coding;
  SampleFormat sf;
  auto bad_bits = [&] {
    return std::unexpected(
        AudioError::unsupported(fmt::format("WAV format {} with {} bits per sample", fmt->tag, fmt->bits)));
  };
  if (fmt->tag == 1) {
    if (fmt->bits < 1 || fmt->bits > 32) return bad_bits();
    // The container decides how many bytes are read, the valid bits only what is reported: 24
    // valid bits in a 32-bit container are read as 4 bytes and reported as Int24.
    coding.bytes_per_sample = (fmt->bits + 7u) / 8u;
    coding.unsigned_8bit = coding.bytes_per_sample == 1;
    sf = int_format(std::min(fmt->bits, fmt->valid_bits));
  } else if (fmt->tag == 3) {
    if (fmt->bits == 32)
      sf = SampleFormat::Float32;
    else if (fmt->bits == 64)
      sf = SampleFormat::Float64;
    else
      return bad_bits();
    coding.is_float = true;
    coding.bytes_per_sample = fmt->bits / 8u;
  } else {
    // Other codings are no error. This comes before the check for a `data` chunk, and hands over
    // the `bext` fields already read.
    return Declined{bwf};
  }

  const std::uint64_t block = fmt->channels * coding.bytes_per_sample;
  if (fmt->block_align != block)
    base::log::debug(kTarget, "WAV block_align {} disagrees with computed {}; using computed",
                     fmt->block_align, block);
  if (!data_offset) return std::unexpected(AudioError::malformed("WAV has no data chunk"));

  PcmLayout layout;
  layout.info.format = FileFormat::Wav;
  layout.info.sample_format = sf;
  layout.info.sample_rate = fmt->rate;
  layout.info.channels = fmt->channels;
  // A partial frame at the end is dropped: 10 bytes in blocks of 4 make 2 frames. `block` cannot
  // be 0, as zero channels were refused above and each coding has at least one byte.
  layout.info.frames = data_len / block;
  layout.info.bwf = std::move(bwf);
  layout.coding = coding;
  layout.data_offset = *data_offset;
  layout.data_len = data_len;
  return layout;
}

Result<AudioBuffer> decode(Bytes bytes, const PcmLayout& layout) {
  return pcm::decode_layout(bytes, layout);
}

// Speaker bits for a channel count, one bit set per channel. Counts from 9 to 18 without a case of
// their own take the lowest bits, so 10 gives 0x3FF; 0 names no speakers at all.
std::uint32_t default_channel_mask(std::uint32_t channels) noexcept {
  switch (channels) {
    case 1:
      return 0x4;
    case 2:
      return 0x3;
    case 3:
      return 0x7;
    case 4:
      return 0x33;
    case 5:
      return 0x37;
    case 6:
      return 0x3F;
    case 7:
      return 0x13F;
    case 8:
      return 0x63F;
    case 12:
      return 0x2D63F;
    default:
      break;
  }
  if (channels >= 9 && channels <= 18) return (1u << channels) - 1;
  return 0;
}

// The size field leaves out the pad byte that follows an odd payload.
void push_chunk(std::vector<std::uint8_t>& out, std::string_view id, Bytes payload) {
  put_id(out, id);
  put_le32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(payload.size(), 0xFFFFFFFF)));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() & 1) out.push_back(0);
}

// The text ends at the first zero byte, or with the field when it is filled to the brim.
std::string fixed_str(Bytes field) {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  std::string_view raw(reinterpret_cast<const char*>(field.data()),
                       static_cast<std::size_t>(end - field.begin()));
  std::string text = base::utf8_lossy(raw);
  return std::string(base::trim_end(text));
}

// Returns all bytes up to the first sample. Their number does not depend on `frames`: the RIFF and
// RF64 openings are both 48 bytes long, `JUNK` taking the room of `ds64`.
Result<std::vector<std::uint8_t>> header(std::uint32_t channels, std::uint32_t rate, std::uint32_t bits,
                                         bool is_float, const std::optional<BwfInfo>& bwf,
                                         std::optional<std::uint32_t> mask, std::uint64_t frames,
                                         bool force_rf64) {
  std::uint32_t block = 0;
  if (__builtin_mul_overflow(channels, bits / 8, &block))
    return std::unexpected(AudioError::too_large("block size overflow"));
  // The block size is stored in a 16-bit field.
  if (block > 65535) return std::unexpected(AudioError::encode("too many channels for WAV"));
  std::uint64_t data_size = 0;
  if (__builtin_mul_overflow(std::uint64_t{block}, frames, &data_size))
    return std::unexpected(AudioError::too_large("data size overflow"));

  // The plain form has no place for a channel mask, so a mask other than the default forces the
  // extensible one.
  const bool extensible = channels > 2 || bits > 16 || (mask && *mask != default_channel_mask(channels));

  // Every chunk before the samples is written straight into the header, whose size is known ahead (a save
  // of thousands of short media makes thousands of headers).
  constexpr std::uint32_t kBextSize = 602;
  const std::uint32_t fmt_size = extensible ? 40 : 16;
  const std::uint64_t chunks = (bwf ? 8 + kBextSize : 0) + 8 + fmt_size + (is_float ? 8 + 4 : 0);
  // Counts everything after the first 8 bytes, the pad byte included. 100 frames of 16-bit stereo
  // without `bext`: 48 + 24 + 400 = 472, for a file of 480 bytes.
  const std::uint64_t riff_size = 48 + chunks + data_size + (data_size & 1);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(80 + chunks));
  const bool rf64 = force_rf64 || riff_size >= (std::uint64_t{1} << 32);
  if (!rf64) {
    put_id(out, "RIFF");
    put_le32(out, static_cast<std::uint32_t>(riff_size));
    put_id(out, "WAVE");
    put_id(out, "JUNK");
    put_le32(out, 28);
    out.insert(out.end(), 28, 0);
  } else {
    put_id(out, "RF64");
    put_le32(out, 0xFFFFFFFF);
    put_id(out, "WAVE");
    put_id(out, "ds64");
    put_le32(out, 28);
    put_le64(out, riff_size);
    put_le64(out, data_size);
    put_le64(out, frames);
    put_le32(out, 0);
  }
  if (bwf) {
    std::vector<std::uint8_t> bext(kBextSize, 0);
    // Longer texts are cut at the field's width, with no zero byte after them; shorter ones are
    // ended by the zeros already there, where `fixed_str` stops.
    auto put_text = [&](std::size_t at, std::size_t width, const std::string& s) {
      std::memcpy(&bext[at], s.data(), std::min(width, s.size()));
    };
    put_text(0, 256, bwf->description);
    put_text(256, 32, bwf->originator);
    put_text(288, 32, bwf->originator_reference);
    put_text(320, 10, bwf->origination_date);
    put_text(330, 8, bwf->origination_time);
    for (int k = 0; k < 8; ++k) bext[338 + k] = static_cast<std::uint8_t>(bwf->time_reference >> (8 * k));
    bext[346] = 1;
    push_chunk(out, "bext", bext);
  }
  put_id(out, "fmt ");
  put_le32(out, fmt_size);
  put_le16(out, extensible ? 0xFFFE : (is_float ? 3 : 1));
  put_le16(out, static_cast<std::uint16_t>(channels));
  put_le32(out, rate);
  std::uint64_t byte_rate = std::uint64_t{rate} * block;
  // A rate beyond 32 bits is held at the largest value rather than wrapped.
  put_le32(out, byte_rate > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(byte_rate));
  put_le16(out, static_cast<std::uint16_t>(block));
  put_le16(out, static_cast<std::uint16_t>(bits));
  if (extensible) {
    // The 22 bytes that follow: 2 of valid bits, 4 of mask and a 16-byte GUID, whose first 4 are
    // the format tag.
    put_le16(out, 22);
    put_le16(out, static_cast<std::uint16_t>(bits));
    put_le32(out, mask.value_or(default_channel_mask(channels)));
    put_le32(out, is_float ? 3 : 1);
    static constexpr std::uint8_t guid_tail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.insert(out.end(), std::begin(guid_tail), std::end(guid_tail));
  }
  if (is_float) {
    put_id(out, "fact");
    put_le32(out, 4);
    put_le32(out, frames > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(frames));
  }
  put_id(out, "data");
  put_le32(out, rf64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data_size));
  return out;
}

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, BitDepth depth, bool dither,
                                         const std::optional<BwfInfo>& bwf, bool force_rf64,
                                         std::optional<std::uint32_t> mask) {
  if (auto st = pcm::validate_buffer(buffer); !st) return std::unexpected(st.error());
  return encode_from(SampleSource(buffer), depth, dither, bwf, force_rf64, mask);
}

// Gives the header and the size of the samples without touching any, so the output's size is known
// before the work starts.
Result<Layout> layout(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t frames, BitDepth depth,
                      const std::optional<BwfInfo>& bwf, bool force_rf64, std::optional<std::uint32_t> mask) {
  if (auto st = pcm::validate_shape(channels, sample_rate); !st) return std::unexpected(st.error());
  auto head = header(static_cast<std::uint32_t>(channels), sample_rate, bits_of(depth),
                     depth == BitDepth::Float32, bwf, mask, frames, force_rf64);
  if (!head) return std::unexpected(head.error());
  std::uint64_t data_size = 0;
  if (__builtin_mul_overflow(channels * bytes_of(depth), frames, &data_size))
    return std::unexpected(AudioError::too_large("data size overflow"));
  return Layout{std::move(*head), data_size};
}

AudioError cannot_allocate(std::uint64_t data_size) {
  return AudioError::too_large(fmt::format("cannot allocate {} bytes for WAV output", data_size));
}

// Only the shape is checked here, through `layout`; `encode` checks the buffer itself beforehand.
Result<std::vector<std::uint8_t>> encode_from(const SampleSource& source, BitDepth depth, bool dither,
                                              const std::optional<BwfInfo>& bwf, bool force_rf64,
                                              std::optional<std::uint32_t> mask) {
  const std::uint64_t frames = source.frames();
  auto laid = layout(source.channels(), source.sample_rate(), frames, depth, bwf, force_rf64, mask);
  if (!laid) return std::unexpected(laid.error());
  const std::uint64_t data_size = laid->data_size;

  std::vector<std::uint8_t> out = std::move(laid->header);
  // One byte more than header and samples, so that the pad byte never makes the vector grow and
  // copy itself.
  const std::uint64_t total = out.size() + data_size + 1;
  try {
    // Thrown only to share the handler below with a failed `reserve`: both come back as an error,
    // not an exception.
    if (total > out.max_size()) throw std::length_error("size");
    out.reserve(total);
  } catch (const std::exception&) {
    return std::unexpected(cannot_allocate(data_size));
  }
  prefer_huge_pages(out.data(), total);
  // Dither applies to the integer depths; with Float32 the request is ignored.
  if (depth == BitDepth::Float32)
    append_samples<false>(out, source, frames, 32, true, false);
  else
    append_samples<false>(out, source, frames, bits_of(depth), false, dither);
  // Counted in the RIFF size but not in the `data` chunk's own.
  if (data_size & 1) out.push_back(0);
  return out;
}

}  // namespace halvorin::audio_io::wav
