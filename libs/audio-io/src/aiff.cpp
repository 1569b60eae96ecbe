/*
 * Reads AIFF and AIFF-C headers into a layout for the shared PCM decoder, and writes both kinds of
 * file. Reading, parse_from walks the chunks, turns COMM and SSND into a PcmLayout, and decode
 * applies that layout to the same bytes. An unfamiliar compression type gives Declined instead of
 * an error, so the caller can turn to another decoder. Writing, encode_from puts the bytes from
 * header first, then the samples and any pad byte, so both must compute the same data size.
 */
#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <halvorin/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "big_buffers.hpp"
#include "bytes_io.hpp"
#include "encoders.hpp"
#include "header_bytes.hpp"
#include "interleave.hpp"

namespace halvorin::audio_io::aiff {
namespace {

using namespace detail;

// Bounds the walk over a file made of a great many tiny chunks; what was found up to then is still
// used.
constexpr std::size_t kMaxChunks = 100000;

// The defaults stand for plain AIFF, whose COMM chunk has no compression field: read_comm leaves
// NONE in place there.
struct Comm {
  std::int16_t channels = 0;
  std::uint32_t frames = 0;
  std::int16_t sample_size = 0;
  double rate = 0.0;
  std::array<std::uint8_t, 4> compression{'N', 'O', 'N', 'E'};
};

// An 80-bit extended float: sign and 15-bit exponent, then a 64-bit mantissa with an explicit
// integer bit. The exponent bias of 16383 plus the 63 fraction bits gives 16446, so 44100, stored
// as exponent 16398 and mantissa 44100 << 48, comes back as 44100 * 2^48 * 2^-48.
Result<double> read_extended(const std::uint8_t* p) {
  const std::uint16_t se = be16(p);
  const int exponent = se & 0x7FFF;
  const std::uint64_t mantissa = be64(p + 2);
  // Tested before the exponent, so a zero mantissa reads as 0 whatever the exponent; parse_from
  // then refuses that rate as out of range.
  if (mantissa == 0) return 0.0;
  if (exponent == 0x7FFF) return std::unexpected(AudioError::malformed("invalid sample rate"));
  double r = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
  return (se & 0x8000) ? -r : r;
}

Result<Comm> read_comm(Bytes p, bool aifc) {
  // 2 bytes of channels, 4 of frames, 2 of sample size and 10 of rate; AIFF-C needs 4 more for the
  // compression type.
  if (p.size() < 18) return std::unexpected(AudioError::malformed("COMM chunk too short"));
  Comm c;
  c.channels = static_cast<std::int16_t>(be16(&p[0]));
  c.frames = be32(&p[2]);
  c.sample_size = static_cast<std::int16_t>(be16(&p[6]));
  auto rate = read_extended(&p[8]);
  if (!rate) return std::unexpected(rate.error());
  c.rate = *rate;
  if (aifc) {
    if (p.size() < 22) return std::unexpected(AudioError::malformed("COMM chunk too short"));
    std::copy_n(&p[18], 4, c.compression.begin());
  }
  return c;
}

// Rates in messages read as plain decimals: 0.5, 20000000, -3.
std::string rate_text(double r) {
  std::string s = json::format_f64_plain(r);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// The narrowest format that holds the bits, in step with the byte width parse_from computes: 12
// bits give Int16 and 2 bytes, 20 bits give Int24 and 3.
SampleFormat int_format(int bits) {
  if (bits <= 8) return SampleFormat::Int8;
  if (bits <= 16) return SampleFormat::Int16;
  if (bits <= 24) return SampleFormat::Int24;
  return SampleFormat::Int32;
}

}  // namespace

// The length test comes first because the ids are read at offsets 0 and 8. The FORM size between
// them is ignored.
bool is_aiff(Bytes b) noexcept {
  return b.size() >= 12 && id_is(&b[0], "FORM") && (id_is(&b[8], "AIFF") || id_is(&b[8], "AIFC"));
}

Result<Parsed> parse(Bytes bytes) {
  HeaderBytes in(bytes);
  return parse_from(in);
}

Result<Parsed> parse_from(HeaderBytes& in) {
  const std::uint64_t len = in.size();
  if (len < 12 || !is_aiff(in.get(0, 12)))
    return std::unexpected(AudioError::malformed("not an AIFF/AIFF-C file"));
  const bool aifc = id_is(in.get(8, 4).data(), "AIFC");

  // COMM and SSND may come in either order, so nothing is judged until the walk ends. A later COMM
  // replaces an earlier one, while the first SSND is kept. Without an SSND these defaults describe
  // a file of zero frames.
  std::optional<Comm> comm;
  bool have_ssnd = false;
  std::uint64_t data_offset = len;
  std::uint64_t data_len = 0;

  std::uint64_t pos = 12;
  // The subtraction cannot wrap: pos starts at 12 with len at least 12, and moves only to a next
  // that is no greater than len.
  for (std::size_t count = 0; count < kMaxChunks && len - pos >= 8; ++count) {
    std::array<std::uint8_t, 8> head{};
    std::ranges::copy(in.get(pos, 8), head.begin());
    const std::uint8_t* h = head.data();
    const std::uint64_t size = be32(h + 4);
    const std::uint64_t body = pos + 8;
    const std::uint64_t avail = len - body;
    // A chunk claiming more than the file holds is read as far as it goes and ends the walk, so a
    // truncated recording keeps the samples it has.
    const bool cut = size > avail;
    const std::uint64_t payload = cut ? avail : size;

    if (id_is(h, "COMM")) {
      // The fields read lie in the first 22 bytes; the size alone decides the rest.
      auto c = read_comm(in.get(body, std::min<std::uint64_t>(payload, 64)), aifc);
      if (!c) return std::unexpected(c.error());
      comm = *c;
    } else if (id_is(h, "SSND") && !have_ssnd) {
      have_ssnd = true;
      const std::uint64_t offset = payload >= 4 ? be32(in.get(body, 4).data()) : 0;
      // The chunk body opens with a 4-byte offset and a 4-byte block size, and the samples start
      // offset bytes after those. With a payload of 1008 and offset 0, data_len is 1000; a payload
      // shorter than 8 + offset leaves no data.
      data_offset = std::min(body + 8 + offset, len);
      const std::uint64_t used = 8 + offset;
      data_len = payload > used ? payload - used : 0;
    }

    if (cut) break;
    // Chunks are padded to even length and the size leaves the pad out: a body at 20 of size 5
    // puts the next chunk at 26. If the last pad byte is absent, next passes len and the walk
    // stops with that chunk already read.
    const std::uint64_t next = body + size + (size & 1);
    if (next > len) break;
    pos = next;
  }

  if (!comm) return std::unexpected(AudioError::malformed("AIFF has no COMM chunk"));
  if (comm->channels <= 0)
    return std::unexpected(AudioError::malformed("AIFF declares zero or negative channels"));
  // Written as a negated range so that anything not provably inside it fails, including an
  // exponent large enough to make ldexp return infinity.
  if (!(comm->rate >= 1.0 && comm->rate <= 10'000'000.0))
    return std::unexpected(
        AudioError::malformed(fmt::format("AIFF sample rate {} out of range", rate_text(comm->rate))));
  const auto rate = static_cast<std::uint32_t>(std::round(comm->rate));

  const std::string_view type(reinterpret_cast<const char*>(comm->compression.data()), 4);
  PcmCoding coding;
  SampleFormat sf;
  if (type == "NONE" || type == "twos" || type == "sowt") {
    if (comm->sample_size < 1 || comm->sample_size > 32)
      return std::unexpected(AudioError::unsupported(fmt::format("AIFF sample size {}", comm->sample_size)));
    coding.big_endian = type != "sowt";
    // Rounds up to whole bytes, so 12-bit samples take 2 bytes and 1-bit samples take 1.
    coding.bytes_per_sample = (static_cast<std::uint64_t>(comm->sample_size) + 7) / 8;
    sf = int_format(comm->sample_size);
  } else if (type == "fl32" || type == "FL32") {
    coding = {.is_float = true, .big_endian = true, .unsigned_8bit = false, .bytes_per_sample = 4};
    sf = SampleFormat::Float32;
  } else if (type == "fl64" || type == "FL64") {
    coding = {.is_float = true, .big_endian = true, .unsigned_8bit = false, .bytes_per_sample = 8};
    sf = SampleFormat::Float64;
  } else {
    return Declined{};
  }

  // Never zero, as channels and width are both at least 1 by now, so the division below is sound.
  // Frames are the smaller of what the data holds and what COMM declares: 1000 bytes of 16-bit
  // stereo make 250 frames even if COMM says 300.
  const std::uint64_t block = coding.bytes_per_sample * static_cast<std::uint64_t>(comm->channels);
  PcmLayout layout;
  layout.info.format = FileFormat::Aiff;
  layout.info.sample_format = sf;
  layout.info.sample_rate = rate;
  layout.info.channels = static_cast<std::uint16_t>(comm->channels);
  layout.info.frames = std::min<std::uint64_t>(data_len / block, comm->frames);
  layout.coding = coding;
  layout.data_offset = data_offset;
  layout.data_len = data_len;
  return layout;
}

Result<AudioBuffer> decode(Bytes bytes, const PcmLayout& layout) {
  return pcm::decode_layout(bytes, layout);
}

Result<std::vector<std::uint8_t>> encode(const AudioBuffer& buffer, BitDepth depth, bool dither) {
  if (auto st = pcm::validate_buffer(buffer); !st) return std::unexpected(st.error());
  return encode_from(detail::SampleSource(buffer), depth, dither);
}

// Everything up to the first sample byte: 54 bytes for integer depths, 84 for Float32. The pad
// byte after odd data is counted in the FORM size here but must be appended by whoever writes the
// samples.
Result<std::vector<std::uint8_t>> header(std::uint64_t channel_count, std::uint32_t sample_rate,
                                         std::uint64_t frames, BitDepth depth) {
  if (auto st = pcm::validate_shape(channel_count, sample_rate); !st) return std::unexpected(st.error());
  if (channel_count > 32767) return std::unexpected(AudioError::encode("too many channels for AIFF"));
  if (frames > 0xFFFFFFFF) return std::unexpected(AudioError::too_large("too many frames for AIFF"));
  const auto channels = static_cast<std::uint32_t>(channel_count);
  const std::uint32_t bits = bits_of(depth);
  const std::uint32_t width = bytes_of(depth);
  const bool is_float = depth == BitDepth::Float32;

  std::vector<std::uint8_t> comm;
  put_be16(comm, static_cast<std::uint16_t>(channels));
  put_be32(comm, static_cast<std::uint32_t>(frames));
  put_be16(comm, static_cast<std::uint16_t>(bits));
  // The inverse of read_extended: shifting out the leading zeros puts the top bit at bit 63, and
  // the exponent is 16383 + 31 - lz. For 44100, lz is 16, giving 16398. The rate must not be 0,
  // since lz would be 32 and a shift by 64 is undefined.
  const int lz = std::countl_zero(sample_rate);
  put_be16(comm, static_cast<std::uint16_t>(16414 - lz));
  const std::uint64_t mantissa = std::uint64_t{sample_rate} << (32 + lz);
  put_be32(comm, static_cast<std::uint32_t>(mantissa >> 32));
  put_be32(comm, static_cast<std::uint32_t>(mantissa));
  if (is_float) {
    put_id(comm, "fl32");
    // A counted string: the length 12, its 12 characters, then a zero because 13 bytes is odd.
    // COMM comes to 36 bytes, even, so the chunk needs no pad.
    comm.push_back(12);
    put_id(comm, "32-b");
    put_id(comm, "it f");
    put_id(comm, "loat");
    comm.push_back(0);
  }

  const std::uint64_t data_size = std::uint64_t{width} * channels * frames;
  // The SSND size field holds data_size + 8 and must fit in 32 bits.
  if (data_size >= 0xFFFFFFF8) return std::unexpected(AudioError::too_large("AIFF data exceeds 4 GiB"));
  const std::uint64_t file_len =
      12 + (is_float ? 12 : 0) + 8 + comm.size() + 16 + data_size + (data_size & 1);
  if (file_len - 8 >= (std::uint64_t{1} << 32))
    return std::unexpected(AudioError::too_large("AIFF file exceeds 4 GiB"));

  std::vector<std::uint8_t> out;
  put_id(out, "FORM");
  put_be32(out, static_cast<std::uint32_t>(file_len - 8));
  put_id(out, is_float ? "AIFC" : "AIFF");
  if (is_float) {
    put_id(out, "FVER");
    put_be32(out, 4);
    put_be32(out, 0xA2805140);
  }
  put_id(out, "COMM");
  put_be32(out, static_cast<std::uint32_t>(comm.size()));
  out.insert(out.end(), comm.begin(), comm.end());
  put_id(out, "SSND");
  put_be32(out, static_cast<std::uint32_t>(data_size + 8));
  // Zero offset and block size, so the samples follow directly.
  put_be32(out, 0);
  put_be32(out, 0);
  return out;
}

Result<std::vector<std::uint8_t>> encode_from(const detail::SampleSource& source, BitDepth depth,
                                              bool dither) {
  const std::uint64_t frames = source.frames();
  auto head = header(source.channels(), source.sample_rate(), frames, depth);
  if (!head) return std::unexpected(head.error());
  const bool is_float = depth == BitDepth::Float32;
  const std::uint64_t data_size = std::uint64_t{bytes_of(depth)} * source.channels() * frames;
  const std::uint64_t file_len = head->size() + data_size + (data_size & 1);

  std::vector<std::uint8_t> out;
  try {
    // Reserving the exact length up front turns a failed allocation into an error and keeps the
    // buffer from moving while it is filled.
    out.reserve(file_len);
  } catch (const std::exception&) {
    return std::unexpected(
        AudioError::too_large(fmt::format("cannot allocate {} bytes for AIFF output", file_len)));
  }
  out.insert(out.end(), head->begin(), head->end());
  const std::uint32_t bits = bits_of(depth);

  prefer_huge_pages(out.data(), file_len);
  append_samples<true>(out, source, frames, bits, is_float, dither);
  // Happens only for 24-bit samples with odd channel and frame counts: one mono frame is 3 bytes
  // and gets 1 of padding.
  if (data_size & 1) out.push_back(0);
  return out;
}

}  // namespace halvorin::audio_io::aiff
