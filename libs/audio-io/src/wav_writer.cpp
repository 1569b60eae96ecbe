#include <halvorin/audio_io/wav.hpp>
#include <halvorin/audio_io/wav_writer.hpp>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <new>

#include "big_buffers.hpp"

namespace halvorin::audio_io {

Result<WavRunWriter> WavRunWriter::create(std::uint64_t channels, std::uint32_t sample_rate,
                                          std::uint64_t frames, BitDepth depth, bool dither,
                                          std::uint64_t usual_run) {
  if (auto st = pcm::validate_shape(channels, sample_rate); !st) return std::unexpected(st.error());
  const std::uint32_t bits = bits_of(depth);
  const std::uint32_t width = bytes_of(depth);
  const bool is_float = depth == BitDepth::Float32;
  auto head = wav::header(static_cast<std::uint32_t>(channels), sample_rate, bits, is_float, std::nullopt,
                          std::nullopt, frames, false);
  if (!head) return std::unexpected(head.error());
  std::uint64_t data_size = 0;
  if (__builtin_mul_overflow(channels * width, frames, &data_size))
    return std::unexpected(AudioError::too_large("data size overflow"));

  WavRunWriter w;
  w.header_ = head->size();
  w.size_ = head->size() + data_size + (data_size & 1);
  // Left uninitialised: every byte is written once, by the header, a run or the padding.
  w.data_.reset(new (std::nothrow) std::uint8_t[w.size_]);
  if (!w.data_)
    return std::unexpected(
        AudioError::too_large(fmt::format("cannot allocate {} bytes for WAV output", data_size)));
  detail::prefer_huge_pages(w.data_.get(), w.size_);
  std::memcpy(w.data_.get(), head->data(), head->size());
  if (data_size & 1) w.data_[w.size_ - 1] = 0;
  w.channels_ = channels;
  w.width_ = width;
  w.is_float_ = is_float;
  if (!is_float) {
    w.quantizers_ = pcm::Quantizer::per_channel(bits, dither, channels);
    if (dither) {
      // Two draws a sample, at most 2^32 frames: 2^33 draws.
      w.powers_.reserve(34);
      w.powers_.emplace_back(1);
      for (int k = 1; k < 34; ++k) w.powers_.push_back(w.powers_.back().twice());
      w.quarter_.emplace(2 * (usual_run / 4));
    }
  }
  return w;
}

namespace {

template <std::uint32_t W, class Word>
std::uint8_t* store(std::uint8_t* p, std::uint64_t stride, std::uint64_t n, Word word) {
  for (std::uint64_t f = 0; f < n; ++f, p += stride) {
    const std::uint32_t u = word(f);
    for (std::uint32_t k = 0; k < W; ++k) p[k] = static_cast<std::uint8_t>(u >> (8 * k));
  }
  return p;
}

template <class Word>
std::uint8_t* store_as(std::uint32_t width, std::uint8_t* p, std::uint64_t stride, std::uint64_t n,
                       Word word) {
  if (width == 2) return store<2>(p, stride, n, word);
  if (width == 3) return store<3>(p, stride, n, word);
  return store<4>(p, stride, n, word);
}

}  // namespace

void WavRunWriter::write(std::uint64_t c, std::uint64_t start, std::uint64_t n,
                         const float* x) const noexcept {
  const std::uint64_t frame_bytes = channels_ * width_;
  std::uint8_t* p = data_.get() + header_ + start * frame_bytes + c * width_;
  if (is_float_) {
    store<4>(p, frame_bytes, n,
             [&](std::uint64_t f) { return std::bit_cast<std::uint32_t>(pcm::finite_float_inline(x[f])); });
    return;
  }
  pcm::Quantizer q = quantizers_[c];
  if (!powers_.empty()) {
    // The run's first draw is the (2 * start)-th of the channel.
    std::uint64_t s = q.state();
    const std::uint64_t draws = 2 * start;
    for (std::size_t k = 0; k < powers_.size(); ++k)
      if ((draws >> k) & 1) s = powers_[k](s);
    q = q.with_state(s);
  }
  // A stretch at a time through the quantiser's run, then stored.
  constexpr std::uint64_t kStretch = 1024;
  std::int32_t ints[kStretch];
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t m = std::min(kStretch, n - done);
    q.quantize_run(x + done, m, ints, quarter_ ? &*quarter_ : nullptr);
    p = store_as(width_, p, frame_bytes, m,
                 [&](std::uint64_t f) { return static_cast<std::uint32_t>(ints[f]); });
    done += m;
  }
}

}  // namespace halvorin::audio_io
