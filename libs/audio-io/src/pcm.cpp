/*
 * Turns stored PCM samples into planar floats, and floats into integer samples with optional
 * dither. On the way in, `decode_layout` cuts the sample bytes out of the file, `deinterleave`
 * counts the frames and walks them in stretches, and `read_frames` converts each stretch by the
 * fastest loop that fits the coding, falling back to `read_channel`. On the way out, each channel
 * has a `Quantizer` with its own random state, and a `DrawJump` moves such a state many draws
 * ahead in one step.
 */
#include <halvorin/audio_io/pcm.hpp>
#include <halvorin/audio_io/pcm_lanes.hpp>

#include <halvorin/platform/cpu.hpp>
#include <halvorin/platform/intrinsics.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "big_buffers.hpp"
#include "dither_lanes.hpp"

namespace halvorin::audio_io::pcm {
namespace {

// The general integer reader, for widths of 1 to 4 bytes; a width of 0 would shift by 32, which is
// undefined. Bytes are gathered from the most significant down, whatever the file's order.
float int_sample(const std::uint8_t* p, std::size_t n, const PcmCoding& c) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint8_t b = c.big_endian ? p[k] : p[n - 1 - k];
    // Flipping the top bit turns unsigned 8-bit into two's complement: 0x80 becomes 0, 0xFF
    // becomes 127 and 0x00 becomes -128.
    if (k == 0 && c.unsigned_8bit) b ^= 0x80;
    v = (v << 8) | b;
  }
  v <<= 32 - 8 * n;
  // A double holds every 32-bit integer exactly, so the value is rounded once, in the cast to
  // float.
  double d = static_cast<double>(static_cast<std::int32_t>(v)) * 0x1p-31;
  return static_cast<float>(d);
}

// A signed integer of W bytes as a float in -1..1: its bytes become the top of a 32-bit integer, scaled by
// 2^-31 in double precision.
template <unsigned W, bool BE>
float int_word(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  for (unsigned k = 0; k < W; ++k) v |= std::uint32_t{p[k]} << (8 * (BE ? W - 1 - k : k));
  v <<= 32 - 8 * W;
  return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(v)) * 0x1p-31);
}

// `n` must be 4 or 8, which `read_channel` makes sure of. The bytes are first put in little-endian
// order, then swapped on a big-endian machine. NaN and infinities come back as 0.
float float_sample(const std::uint8_t* p, std::size_t n, bool big_endian) {
  std::uint8_t b[8];
  for (std::size_t k = 0; k < n; ++k) b[k] = big_endian ? p[n - 1 - k] : p[k];
  float f = 0.0f;
  if (n == 4) {
    std::uint32_t u = 0;
    std::memcpy(&u, b, 4);
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    f = std::bit_cast<float>(u);
  } else {
    std::uint64_t u = 0;
    std::memcpy(&u, b, 8);
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    double d = std::bit_cast<double>(u);
    // Beyond the 32-bit range the value becomes infinite (and then silence), as narrowing does.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
      d = std::copysign(std::numeric_limits<double>::infinity(), d);
    f = static_cast<float>(d);
  }
  return std::isfinite(f) ? f : 0.0f;
}

}  // namespace

Result<std::uint64_t> frames_to_read(Bytes bytes, const PcmCoding& coding, std::uint64_t channels,
                                     std::uint64_t max_frames) {
  return frames_in(bytes.size(), coding, channels, max_frames);
}

// Counts whole frames, so a partial one at the end is dropped: 1003 bytes of 16-bit stereo give
// 250 frames. Zero channels or a zero width is an error, which lets callers divide by the frame
// size afterwards. The decode limit is on samples over all channels, after the cut to
// `max_frames`.
Result<std::uint64_t> frames_in(std::uint64_t data_bytes, const PcmCoding& coding, std::uint64_t channels,
                                std::uint64_t max_frames) {
  std::uint64_t frame_size = 0;
  if (__builtin_mul_overflow(channels, coding.bytes_per_sample, &frame_size) || frame_size == 0)
    return std::unexpected(AudioError::malformed("zero-sized sample frame"));
  std::uint64_t frames = std::min<std::uint64_t>(data_bytes / frame_size, max_frames);
  std::uint64_t samples = 0;
  if (__builtin_mul_overflow(frames, channels, &samples))
    return std::unexpected(AudioError::too_large("sample count overflows"));
  if (samples > MAX_DECODE_SAMPLES)
    return std::unexpected(AudioError::too_large(
        fmt::format("{} samples exceeds the {}-sample decode limit", samples, MAX_DECODE_SAMPLES)));
  return frames;
}

// Nothing is checked against the size of `bytes`: the caller must keep frames [start, start + n)
// inside it. Channel 1 of 24-bit stereo from frame 10 starts at byte 10 * 6 + 3 = 63 and moves on
// 6 bytes a sample.
void read_channel(Bytes bytes, const PcmCoding& coding, std::uint64_t channels, std::uint64_t channel,
                  std::uint64_t start, std::uint64_t n, float* out) {
  const std::uint64_t width = coding.bytes_per_sample;
  const std::uint64_t frame_size = channels * width;
  const bool int_ok = !coding.is_float && width >= 1 && width <= 4;
  const bool float_ok = coding.is_float && (width == 4 || width == 8);
  if (!int_ok && !float_ok) {  // unknown widths read as silence
    std::fill_n(out, n, 0.0f);
    return;
  }
  const std::uint8_t* first = bytes.data() + start * frame_size + channel * width;
  auto fill = [&](auto read) {
    const std::uint8_t* p = first;
    for (std::uint64_t f = 0; f < n; ++f, p += frame_size) out[f] = read(p);
  };
  // The signed integer codings and little-endian floats get loops of their own; the general readers
  // handle the rest (8-bit, unsigned, other floats).
  const bool le = !coding.big_endian;
  // The width and byte order are template arguments, so each choice below gets a loop without
  // tests on them per sample.
  auto int_fixed = [&]<unsigned W, bool BE>() {
    fill([](const std::uint8_t* p) { return int_word<W, BE>(p); });
  };
  const bool signed_int = int_ok && !coding.unsigned_8bit;
  if (signed_int && width == 2 && le) {
    int_fixed.template operator()<2, false>();
  } else if (signed_int && width == 3 && le) {
    int_fixed.template operator()<3, false>();
  } else if (signed_int && width == 4 && le) {
    int_fixed.template operator()<4, false>();
  } else if (signed_int && width == 2) {
    int_fixed.template operator()<2, true>();
  } else if (signed_int && width == 3) {
    int_fixed.template operator()<3, true>();
  } else if (signed_int && width == 4) {
    int_fixed.template operator()<4, true>();
  } else if (float_ok && le && width == 4 && std::endian::native == std::endian::little) {
    fill([](const std::uint8_t* p) {
      float f;
      std::memcpy(&f, p, 4);
      return std::isfinite(f) ? f : 0.0f;
    });
  } else if (int_ok) {
    fill([&](const std::uint8_t* p) { return int_sample(p, width, coding); });
  } else {
    fill([&](const std::uint8_t* p) { return float_sample(p, width, coding.big_endian); });
  }
}

namespace {

// `count` samples (a multiple of eight) as they lie, eight at a time.
__attribute__((target("avx2"))) void int24_to_float_wide(const std::uint8_t* p, std::uint64_t count,
                                                         float* out) {
  // Each step takes 24 bytes and stores eight floats, so a `count` that is not a multiple of eight
  // would write past `out`.
  for (std::uint64_t i = 0; i < count; i += 8, p += 24) _mm256_storeu_ps(out + i, int24_eight(p));
}

// Eight stereo frames at a time, straight into the two channels. Reads 4 bytes past the last sample.
__attribute__((target("avx2"))) void int24_stereo_wide(const std::uint8_t* p, std::uint64_t frames,
                                                       float* left, float* right) {
  // `frames` must be a multiple of eight, as whole groups are stored; 48 bytes are eight frames of
  // two 3-byte samples.
  for (std::uint64_t f = 0; f < frames; f += 8, p += 48) {
    __m256 l, r;
    int24_stereo_eight(p, l, r);
    _mm256_storeu_ps(left + f, l);
    _mm256_storeu_ps(right + f, r);
  }
}

}  // namespace

// `out` holds one pointer per channel, each with room for `n` floats, and the frames asked for
// must lie inside `bytes`. The tests run from the most special loop to the most general, so the
// order matters: 24-bit with AVX2, 16-bit mono and stereo, other little-endian signed widths of 2
// to 4 bytes, then `read_channel` for what is left.
void read_frames(Bytes bytes, const PcmCoding& coding, std::uint64_t channels, std::uint64_t start,
                 std::uint64_t n, float* const* out) {
  const std::uint64_t width = coding.bytes_per_sample;
  auto interleaved = [&]<unsigned W>() {
    const std::uint8_t* p = bytes.data() + start * channels * W;
    // A short stretch read cold: ask for all its lines at once rather than one miss after another.
    for (std::uint64_t b = 0; b < n * channels * W; b += 64) __builtin_prefetch(p + b);
    for (std::uint64_t f = 0; f < n; ++f)
      for (std::uint64_t c = 0; c < channels; ++c, p += W) out[c][f] = int_word<W, false>(p);
  };
  // Little-endian signed integers, the usual WAV coding, are read frame by frame; the rest channel by
  // channel.
  const bool le_signed = !coding.is_float && !coding.unsigned_8bit && !coding.big_endian;
  // Asked at run time because the wide loops are built for AVX2 and would stop the program on a
  // processor without it.
  const bool wide = platform::has_avx2();
  if (le_signed && width == 3 && wide) {
    // Whole groups of eight samples whose last read stays inside the bytes, through a small interleaved
    // scratch; the rest one at a time.
    const std::uint64_t first = start * channels * 3;
    const std::uint64_t total = n * channels;
    // Counts the samples that still have 4 bytes after them, for the wide reads. With 3000 bytes
    // holding 1000 samples from the start, `room` is 998 and `grouped` 992, so the last 8 are read
    // singly. The test before the subtraction keeps it from wrapping below zero.
    const std::uint64_t room = bytes.size() >= first + 4 ? (bytes.size() - first - 4) / 3 : 0;
    const std::uint64_t grouped = std::min(total, room) / 8 * 8;
    std::uint64_t f = 0, c = 0;
    if (channels <= 2) {
      // Mono and stereo, the usual tracks, are converted straight into their channels.
      const std::uint64_t frames = grouped / channels / 8 * 8;
      if (channels == 1) {
        int24_to_float_wide(bytes.data() + first, frames, out[0]);
      } else {
        int24_stereo_wide(bytes.data() + first, frames, out[0], out[1]);
      }
      f = frames;
      for (const std::uint8_t* p = bytes.data() + first + f * channels * 3; f < n; p += 3) {
        out[c][f] = int_word<3, false>(p);
        if (++c == channels) c = 0, ++f;
      }
      return;
    }
    constexpr std::uint64_t kScratch = 1024;
    float scratch[kScratch];
    for (std::uint64_t done = 0; done < grouped;) {
      // `kScratch` and `grouped` are both multiples of eight, so `m` is too, as the wide loop
      // needs.
      const std::uint64_t m = std::min(kScratch, grouped - done);
      int24_to_float_wide(bytes.data() + first + done * 3, m, scratch);
      // A block need not end on a frame, so `c` and `f` carry over to the next one. With 6
      // channels, 1024 samples are 170 frames and 4 samples, and the next block begins at channel
      // 4 of frame 170.
      for (std::uint64_t i = 0; i < m; ++i) {
        out[c][f] = scratch[i];
        if (++c == channels) c = 0, ++f;
      }
      done += m;
    }
    for (const std::uint8_t* p = bytes.data() + first + grouped * 3; f < n; p += 3) {
      out[c][f] = int_word<3, false>(p);
      if (++c == channels) c = 0, ++f;
    }
    return;
  }
  if (le_signed && width == 2 && channels <= 2 && std::endian::native == std::endian::little) {
    // 16-bit mono and stereo, the commonest files of all, in loops the compiler widens: a 16-bit word
    // over 2^15 is exact in a float, as through the general path.
    const std::uint8_t* p = bytes.data() + start * channels * 2;
    const auto word = [p](std::uint64_t i) {
      std::int16_t v;
      // Copied rather than read through a pointer, as the sample bytes may lie at an odd address.
      std::memcpy(&v, p + 2 * i, 2);
      return static_cast<float>(v) * 0x1p-15f;
    };
    if (channels == 1) {
      float* o = out[0];
      for (std::uint64_t f = 0; f < n; ++f) o[f] = word(f);
    } else {
      float* l = out[0];
      float* r = out[1];
      for (std::uint64_t f = 0; f < n; ++f) {
        l[f] = word(2 * f);
        r[f] = word(2 * f + 1);
      }
    }
    return;
  }
  if (le_signed && width == 2) return interleaved.template operator()<2>();
  if (le_signed && width == 3) return interleaved.template operator()<3>();
  if (le_signed && width == 4) return interleaved.template operator()<4>();
  for (std::uint64_t c = 0; c < channels; ++c) read_channel(bytes, coding, channels, c, start, n, out[c]);
}

// Gives one list per channel, with as many whole frames as `bytes` holds, up to `max_frames`. With
// `fetch`, the input is read only through it, into the staging buffer; without it, straight from
// `bytes`. `consumed`, if given, hears of each part in order once it is converted.
Result<std::vector<std::vector<float>>> deinterleave(Bytes bytes, const PcmCoding& coding,
                                                     std::uint64_t channels, std::uint64_t max_frames,
                                                     const Consumed& consumed, const Fetch& fetch) {
  auto counted = frames_to_read(bytes, coding, channels, max_frames);
  if (!counted) return std::unexpected(counted.error());
  const std::uint64_t frames = *counted;
  const std::uint64_t frame_size = channels * coding.bytes_per_sample;

  std::vector<std::vector<float>> out(channels);
  for (auto& c : out) {
    // Reserving in full gives the storage its final address before the huge page request, and the
    // appends below never move it.
    c.reserve(frames);
    detail::prefer_huge_pages(c.data(), frames * sizeof(float));
  }
  // Converted a stretch of frames at a time into a small planar scratch, then appended, so the channel
  // lists are written once and never cleared first.
  constexpr std::uint64_t kScratchSamples = 16384;
  // Stereo gets the full 4096 frames, 8 channels get 2048, and beyond 16384 channels it is still
  // one frame.
  const std::uint64_t stretch =
      std::clamp<std::uint64_t>(kScratchSamples / std::max<std::uint64_t>(channels, 1), 1, 4096);
  const std::uint64_t lane = std::min(frames, stretch);
  std::vector<float> scratch(channels * lane);
  std::vector<float*> lanes(channels);
  for (std::uint64_t ch = 0; ch < channels; ++ch) lanes[ch] = scratch.data() + ch * lane;
  // Fetched input arrives whole stretches at a time, about 256 KiB of it, into a staging buffer that
  // stays in the cache.
  constexpr std::uint64_t kStageBytes = 256 * 1024;
  // A whole number of stretches, at least one: for 24-bit stereo, 256 KiB is 43690 frames, cut to
  // 10 stretches or 40960 frames.
  const std::uint64_t chunk =
      fetch ? std::max<std::uint64_t>(1, kStageBytes / frame_size / stretch) * stretch : stretch;
  std::vector<std::uint8_t> staged;
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t count = std::min(chunk, frames - done);
    const Bytes part = bytes.subspan(done * frame_size, count * frame_size);
    Bytes from = part;
    if (fetch) {
      staged.resize(part.size());
      fetch(part, staged.data());
      from = staged;
    }
    for (std::uint64_t at = 0; at < count; at += stretch) {
      const std::uint64_t n = std::min(stretch, count - at);
      // `at` counts from the start of this part, not of the whole input, because `from` may be the
      // staging buffer.
      read_frames(from, coding, channels, at, n, lanes.data());
      for (std::uint64_t ch = 0; ch < channels; ++ch) out[ch].insert(out[ch].end(), lanes[ch], lanes[ch] + n);
    }
    // Called only after the whole part is converted, and with the caller's own bytes even when
    // they were staged, so the caller may then give that memory back.
    if (consumed) consumed(part);
    done += count;
  }
  return out;
}

Bytes layout_data(Bytes bytes, const PcmLayout& layout) noexcept {
  const auto [start, size] = layout_range(bytes.size(), layout);
  return bytes.subspan(start, size);
}

// Fits the layout's range to the file, so that `layout_data` can cut it out without checks. With a
// file of 1000 bytes, offset 44 and length 2000 give 44 and 956; an offset past the end gives an
// empty range at the end; a sum that overflows means up to the end.
std::pair<std::uint64_t, std::uint64_t> layout_range(std::uint64_t file_size,
                                                     const PcmLayout& layout) noexcept {
  const std::uint64_t start = std::min(layout.data_offset, file_size);
  std::uint64_t end = 0;
  if (__builtin_add_overflow(layout.data_offset, layout.data_len, &end)) end = file_size;
  end = std::min(end, file_size);
  return {start, end > start ? end - start : 0};
}

// The layout's frame count is only an upper limit: when the file holds fewer bytes than the layout
// says, the buffer comes back shorter, without an error.
Result<AudioBuffer> decode_layout(Bytes bytes, const PcmLayout& layout, const Consumed& consumed,
                                  const Fetch& fetch) {
  auto ch = deinterleave(layout_data(bytes, layout), layout.coding, layout.info.channels, layout.info.frames,
                         consumed, fetch);
  if (!ch) return std::unexpected(ch.error());
  return AudioBuffer{std::move(*ch), layout.info.sample_rate};
}

float clamp_float(float x) noexcept {
  // NaN is tested first because it compares false with both limits and would pass through the
  // clamp.
  if (std::isnan(x)) return 0.0f;
  return std::clamp(x, -1.0f, 1.0f);
}

float finite_float(float x) noexcept {
  return finite_float_inline(x);
}

Status validate_buffer(const AudioBuffer& buffer) {
  return validate_shape(buffer.channels.size(), buffer.sample_rate);
}

// Only the channel count and the rate are looked at, not the channels' lengths. 65535 is the most
// a 16-bit channel count can hold.
Status validate_shape(std::uint64_t channels, std::uint32_t sample_rate) {
  if (channels == 0) return std::unexpected(AudioError::encode("buffer has no channels"));
  if (channels > 65535) return std::unexpected(AudioError::encode("too many channels"));
  if (sample_rate == 0) return std::unexpected(AudioError::encode("sample rate is 0"));
  return {};
}

// Adding 1 keeps seed 0 from cancelling the multiplication, and as the multiplier is odd,
// different seeds give different products. `scale_` is worked out from the clamped `bits_`, which
// must therefore be declared before it; for 16 bits it is 32768.
Quantizer::Quantizer(std::uint32_t bits, bool dither, std::uint64_t seed) noexcept
    : state_(((seed + 1) * 0xD1B54A32D192ED03ULL) ^ 0x9E3779B97F4A7C15ULL),
      bits_(std::clamp<std::uint32_t>(bits, 2, 32)),
      dither_(dither),
      scale_(std::ldexp(1.0, static_cast<int>(bits_) - 1)) {
  // A draw is linear over XOR, so a zero state would stay zero for ever.
  if (state_ == 0) state_ = 1;
}

namespace {

using BitImages = std::array<std::uint64_t, 64>;

// Since draws are linear over XOR, a map is fully known from where it sends each single bit. The
// result is the XOR of the images of the bits set in `s`: for 5, images 0 and 2. Each pass clears
// the lowest set bit.
std::uint64_t apply(const BitImages& m, std::uint64_t s) noexcept {
  std::uint64_t out = 0;
  for (; s != 0; s &= s - 1) out ^= m[static_cast<std::size_t>(std::countr_zero(s))];
  return out;
}

// The map `a` after the map `b`.
BitImages after(const BitImages& a, const BitImages& b) noexcept {
  BitImages out;
  // `b` acts first, and its image of each bit goes through `a`. The result is built apart from
  // both, so a caller may assign it over an argument.
  for (std::size_t k = 0; k < 64; ++k) out[k] = apply(a, b[k]);
  return out;
}

}  // namespace

// Repeated squaring: `image_` starts as the map that changes nothing and takes in `power` for each
// set bit of `steps`. For 5 draws it takes the map for one, then the one for four. Zero steps
// leave every state as it is.
DrawJump::DrawJump(std::uint64_t steps) noexcept : steps_(steps) {
  BitImages power;  // one draw, then two, four, ...
  for (std::size_t k = 0; k < 64; ++k) {
    power[k] = next_draw_state(std::uint64_t{1} << k);
    image_[k] = std::uint64_t{1} << k;
  }
  for (; steps != 0; steps >>= 1) {
    if (steps & 1) image_ = after(power, image_);
    // The last squaring is skipped, as no bit is left to use it.
    if (steps > 1) power = after(power, power);
  }
}

DrawJump DrawJump::twice() const noexcept {
  DrawJump j;
  // The jump applied after itself, one composition instead of building the doubled jump from
  // single draws.
  j.image_ = after(image_, image_);
  j.steps_ = 2 * steps_;
  return j;
}

namespace {

using U64x8 = std::uint64_t __attribute__((vector_size(64)));
using U64x4 = std::uint64_t __attribute__((vector_size(32)));
using U64x2 = std::uint64_t __attribute__((vector_size(16)));

// `apply` without a branch per bit: each byte of the state picks, as a mask, which of eight images join
// the sum.
__attribute__((target("avx512f"))) std::uint64_t apply_wide(const BitImages& m, std::uint64_t s) noexcept {
  // Byte k of the state chooses among images 8k to 8k + 7; those not chosen load as zeros and add
  // nothing to the XOR. The eight sums are then folded in halves down to one word, the same value
  // `apply` gives.
  U64x8 sum[8];
  for (int k = 0; k < 8; ++k)
    sum[k] = U64x8(_mm512_maskz_loadu_epi64(static_cast<__mmask8>(s >> (8 * k)), m.data() + 8 * k));
  for (int w = 4; w > 0; w /= 2)
    for (int k = 0; k < w; ++k) sum[k] ^= sum[k + w];
  const U64x4 four = __builtin_shufflevector(sum[0], sum[0], 0, 1, 2, 3) ^
                     __builtin_shufflevector(sum[0], sum[0], 4, 5, 6, 7);
  const U64x2 two = __builtin_shufflevector(four, four, 0, 1) ^ __builtin_shufflevector(four, four, 2, 3);
  return two[0] ^ two[1];
}

}  // namespace

std::uint64_t DrawJump::operator()(std::uint64_t state) const noexcept {
  if (platform::has_avx512()) return apply_wide(image_, state);
  return apply(image_, state);
}

// A null `part` is passed on as an empty span, so the run goes without a jump.
void Quantizer::quantize_run(const float* x, std::size_t n, std::int32_t* out,
                             const DrawJump* part) noexcept {
  detail::quantize_run_at(detail::best_level(), *this, x, n, out,
                          part ? std::span(part, 1) : std::span<const DrawJump>());
}

// The seed is the channel's index, so dither differs between channels yet is the same each time a
// file is encoded.
std::vector<Quantizer> Quantizer::per_channel(std::uint32_t bits, bool dither, std::size_t channels) {
  std::vector<Quantizer> q;
  q.reserve(channels);
  for (std::size_t i = 0; i < channels; ++i) q.emplace_back(bits, dither, i);
  return q;
}

}  // namespace halvorin::audio_io::pcm
