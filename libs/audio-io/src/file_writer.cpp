#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/file_writer.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "encoders.hpp"

namespace halvorin::audio_io {

namespace {

// Each word of `width` bytes turned around: the WAV writer's words as AIFF stores them.
void to_big_endian(std::uint8_t* p, std::size_t size, std::uint32_t width) noexcept {
  if (width == 2) {
    for (std::size_t i = 0; i + 2 <= size; i += 2) std::swap(p[i], p[i + 1]);
  } else if (width == 3) {
    for (std::size_t i = 0; i + 3 <= size; i += 3) std::swap(p[i], p[i + 2]);
  } else if (width == 4) {
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      std::uint32_t w;
      std::memcpy(&w, p + i, 4);
      w = __builtin_bswap32(w);
      std::memcpy(p + i, &w, 4);
    }
  }
}

constexpr std::uint8_t kPad[1] = {0};

}  // namespace

Result<FileWriter> FileWriter::create(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t frames,
                                      const EncodeOptions& options, std::optional<std::uint32_t> mask) {
  FileWriter w;
  w.channels_ = channels;
  w.frames_ = frames;
  switch (options.format) {
    case FileFormat::Flac: {
      auto coder =
          flac::StreamEncoder::create(channels, sample_rate, frames, options.bit_depth, options.dither);
      if (!coder) return std::unexpected(coder.error());
      w.flac_.emplace(std::move(*coder));
      return w;
    }
    case FileFormat::Wav: {
      if (auto st = pcm::validate_shape(channels, sample_rate); !st) return std::unexpected(st.error());
      auto laid = wav::layout(channels, sample_rate, frames, options.bit_depth, options.bwf, false, mask);
      if (!laid) return std::unexpected(laid.error());
      w.head_ = std::move(laid->header);
      break;
    }
    case FileFormat::Aiff: {
      auto head = aiff::header(channels, sample_rate, frames, options.bit_depth);
      if (!head) return std::unexpected(head.error());
      w.head_ = std::move(*head);
      w.swap_ = bytes_of(options.bit_depth);
      break;
    }
    default:
      return std::unexpected(
          AudioError::unsupported(fmt::format("encoding {} is not supported", format_name(options.format))));
  }
  auto words = WavRunWriter::create(channels, sample_rate, frames, options.bit_depth, options.dither,
                                    std::nullopt, false);
  if (!words) return std::unexpected(words.error());
  w.frame_bytes_ = words->frame_bytes();
  w.words_.emplace(std::move(*words));
  return w;
}

Bytes FileWriter::tail() const noexcept {
  if (flac_ || ((frames_ * frame_bytes_) & 1) == 0) return {};
  return Bytes(kPad, 1);
}

void FileWriter::store(std::span<const float* const> x, std::uint64_t start, std::uint64_t n,
                       std::uint8_t* out) const noexcept {
  for (std::size_t c = 0; c < x.size(); ++c) words_->write_into(c, start, n, x[c], out, start);
  if (swap_) to_big_endian(out, n * frame_bytes_, swap_);
}

Status FileWriter::write(std::span<const float* const> run, std::uint64_t n, const Emit& emit) {
  if (flac_) {
    auto st = flac_->write(run, n, emit);
    if (st) written_ += n;
    return st;
  }
  if (run.size() != channels_ || n > frames_ - written_)
    return std::unexpected(AudioError::encode("frames beyond the file's length or shape"));
  if (!begun_) emit(head_);
  begun_ = true;
  // A stretch at a time: the bytes on their way out stay small whatever the run.
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 15;
  std::vector<const float*> at(run.begin(), run.end());
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t m = std::min(kStretch, n - done);
    bytes_.resize(m * frame_bytes_);
    store(at, written_ + done, m, bytes_.data());
    emit(bytes_);
    for (auto& p : at) p += m;
    done += m;
  }
  written_ += n;
  return {};
}

Status FileWriter::finish(const Emit& emit) {
  if (flac_) return flac_->finish(emit);
  if (written_ != frames_)
    return std::unexpected(AudioError::encode(
        fmt::format("{} frames written of the {} the file was begun for", written_, frames_)));
  if (!begun_) emit(head_);
  begun_ = true;
  emit(tail());
  return {};
}

}  // namespace halvorin::audio_io
