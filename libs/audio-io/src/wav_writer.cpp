#include <halvorin/audio_io/wav.hpp>
#include <halvorin/audio_io/wav_writer.hpp>
#include <halvorin/platform/huge_pages.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <span>

#include "big_buffers.hpp"
#include "channel_windows.hpp"
#include "dither_lanes.hpp"
#include "encoders.hpp"
#include "interleave.hpp"

namespace halvorin::audio_io {

Result<WavRunWriter> WavRunWriter::create(std::uint64_t channels, std::uint32_t sample_rate,
                                          std::uint64_t frames, BitDepth depth, bool dither,
                                          std::optional<std::uint32_t> mask, bool whole) {
  auto laid = wav::layout(channels, sample_rate, frames, depth, std::nullopt, false, mask);
  if (!laid) return std::unexpected(laid.error());
  const std::vector<std::uint8_t>& head = laid->header;
  const std::uint64_t data_size = laid->data_size;
  const bool is_float = depth == BitDepth::Float32;

  WavRunWriter w;
  w.header_ = head.size();
  w.size_ = head.size() + data_size + (data_size & 1);
  // Left uninitialised: every byte is written once, by the header, a run or the padding. Asked for as a
  // whole number of huge pages, so that all of it can be held in them.
  w.whole_ = whole;
  const std::size_t held = whole ? platform::huge_request(w.size_) : w.header_;
  w.data_.reset(new (std::nothrow) std::uint8_t[held]);
  if (!w.data_) return std::unexpected(wav::cannot_allocate(data_size));
  if (whole) platform::prefer_whole_huge_pages(w.data_.get(), held);
  std::memcpy(w.data_.get(), head.data(), head.size());
  if (whole && (data_size & 1)) w.data_[w.size_ - 1] = 0;
  w.channels_ = channels;
  w.frames_ = frames;
  w.width_ = bytes_of(depth);
  w.is_float_ = is_float;
  if (!is_float) {
    w.quantizers_ = pcm::Quantizer::per_channel(bits_of(depth), dither, channels);
    if (dither) {
      // Two draws a sample, at most 2^32 frames: 2^33 draws.
      w.powers_.reserve(34);
      w.powers_.emplace_back(1);
      for (int k = 1; k < 34; ++k) w.powers_.push_back(w.powers_.back().twice());
    }
    w.windows_ = std::make_shared<const detail::ChannelWindows>(
        detail::channel_windows(w.width_, channels * w.width_));
  }
  return w;
}

void WavRunWriter::write(std::uint64_t c, std::uint64_t start, std::uint64_t n,
                         const float* x) const noexcept {
  write_into(c, start, n, x, data_.get() + header_, 0);
}

void WavRunWriter::write_into(std::uint64_t c, std::uint64_t start, std::uint64_t n, const float* x,
                              std::uint8_t* frames, std::uint64_t first) const noexcept {
  const std::uint64_t frame_bytes = this->frame_bytes();
  std::uint8_t* p = frames + (start - first) * frame_bytes + c * width_;
  if (is_float_) {
    detail::store_words<4, false>(p, frame_bytes, n, [&](std::uint64_t f) {
      return std::bit_cast<std::uint32_t>(pcm::finite_float_inline(x[f]));
    });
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
  // A stretch at a time through the quantiser's run, then stored. A dithered stretch is cut into parts of
  // a power of two samples, so the jump between their generators is one of the powers at hand.
  constexpr std::uint64_t kStretch = 4096;
  alignas(64) std::int32_t ints[kStretch + detail::WORDS_READ_PAST];
  std::fill_n(ints + kStretch, detail::WORDS_READ_PAST, 0);
  const detail::Level level = detail::best_level();
  for (std::uint64_t done = 0; done < n;) {
    std::uint64_t m = std::min(kStretch, n - done);
    std::span<const pcm::DrawJump> part;
    if (!powers_.empty() && m >= pcm::RUN_PARTS) {
      const std::uint64_t len = std::bit_floor(m / pcm::RUN_PARTS);
      m = len * pcm::RUN_PARTS;
      part = std::span(powers_).subspan(static_cast<std::size_t>(std::countr_zero(2 * len)));
    }
    // The parts are read side by side, each from its own place: ask for all the stretch's lines at once
    // rather than meet one miss after another.
    for (std::uint64_t b = 0; b < m * sizeof(float); b += 64)
      __builtin_prefetch(reinterpret_cast<const char*>(x + done) + b);
    detail::quantize_run_at(level, q, x + done, m, ints, part);
    p = detail::store_channel(level, *windows_, width_, p, frame_bytes, m, ints);
    done += m;
  }
}

}  // namespace halvorin::audio_io
