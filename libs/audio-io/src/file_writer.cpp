/*
 * Turns planar float frames into the bytes of an audio file, passed in order to an emit callback.
 * FLAC goes to a stream encoder; WAV and AIFF share a path that lays out a header, interleaves the
 * samples as words and, for AIFF, reverses each word. After creation, frames arrive through runs
 * of write or one write_all, and finish then checks the count and emits any padding. A file begun
 * without a length has its count and header settled only in finish.
 */
#include <halvorin/audio_io/aiff.hpp>
#include <halvorin/audio_io/file_writer.hpp>
#include <halvorin/audio_io/pcm.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "encoders.hpp"

namespace halvorin::audio_io {

namespace {

// Each word of `width` bytes turned around: the WAV writer's words as AIFF stores them.
void to_big_endian(std::uint8_t* p, std::size_t size, std::uint32_t width) noexcept {
  if (width == 2) {
    for (std::size_t i = 0; i + 2 <= size; i += 2) std::swap(p[i], p[i + 1]);
  } else if (width == 3) {
    // The middle byte of three stays put, so swapping the outer two is enough: 01 02 03 becomes 03
    // 02 01.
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

// The frames a placed file's bytes are made and handed on in.
constexpr std::uint64_t kStretch = std::uint64_t{1} << 15;

}  // namespace

Result<FileWriter> FileWriter::create(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t frames,
                                      const EncodeOptions& options, std::optional<std::uint32_t> mask) {
  FileWriter w;
  w.channels_ = channels;
  w.frames_ = frames;
  w.sample_rate_ = sample_rate;
  w.options_ = options;
  w.mask_ = mask;
  switch (options.format) {
    case FileFormat::Flac: {
      auto coder =
          flac::StreamEncoder::create(channels, sample_rate, frames, options.bit_depth, options.dither);
      if (!coder) return std::unexpected(coder.error());
      w.flac_.emplace(std::move(*coder));
      // FLAC leaves before head_, words_ and frame_bytes_ are set, so the methods that handle both
      // kinds must test flac_ before using them.
      return w;
    }
    case FileFormat::Wav:
      if (auto st = pcm::validate_shape(channels, sample_rate); !st) return std::unexpected(st.error());
      break;
    case FileFormat::Aiff:
      // A non-zero swap_ both asks for the reversal and gives the word's width in bytes.
      w.swap_ = bytes_of(options.bit_depth);
      break;
    default:
      return std::unexpected(
          AudioError::unsupported(fmt::format("encoding {} is not supported", format_name(options.format))));
  }
  // header() reads the fields set above, so they must be filled in first.
  auto head = w.header(frames);
  if (!head) return std::unexpected(head.error());
  w.head_ = std::move(*head);
  auto words = WavRunWriter::create(channels, sample_rate, frames, options.bit_depth, options.dither,
                                    std::nullopt, false);
  if (!words) return std::unexpected(words.error());
  w.frame_bytes_ = words->frame_bytes();
  w.words_.emplace(std::move(*words));
  return w;
}

Result<FileWriter> FileWriter::create_unsized(std::uint64_t channels, std::uint32_t sample_rate,
                                              const EncodeOptions& options) {
  if (options.format == FileFormat::Flac)
    return std::unexpected(AudioError::unsupported("a FLAC file's length is written before its frames"));
  auto w = create(channels, sample_rate, 0, options);
  if (!w) return w;
  w->sized_ = false;
  // With the largest count as the limit, write's length check lets runs through until finish puts
  // in the real number.
  w->frames_ = std::numeric_limits<std::uint64_t>::max();
  return w;
}

Result<std::vector<std::uint8_t>> FileWriter::header(std::uint64_t frames) const {
  if (options_.format == FileFormat::Aiff)
    return aiff::header(channels_, sample_rate_, frames, options_.bit_depth);
  auto laid = wav::layout(channels_, sample_rate_, frames, options_.bit_depth, options_.bwf, false, mask_);
  if (!laid) return std::unexpected(laid.error());
  return std::move(laid->header);
}

Bytes FileWriter::tail() const noexcept {
  // Only odd data needs the pad: 3 frames of 3 bytes make 9 and get one zero, 4 frames make 12 and
  // get none. For an unsized file this holds only once finish has set frames_.
  if (flac_ || ((frames_ * frame_bytes_) & 1) == 0) return {};
  return Bytes(kPad, 1);
}

void FileWriter::store(std::span<const float* const> x, std::uint64_t start, std::uint64_t n,
                       std::uint8_t* out) const noexcept {
  for (std::size_t c = 0; c < x.size(); ++c) words_->write_into(c, start, n, x[c], out, start);
  // The reversal covers whole frames, so it has to wait until every channel's words are in place.
  if (swap_) to_big_endian(out, n * frame_bytes_, swap_);
}

void FileWriter::store_channel(std::size_t c, const float* x, std::uint64_t start, std::uint64_t n,
                               std::uint8_t* out, std::uint64_t first) const noexcept {
  words_->write_into(c, start, n, x, out, first);
  if (!swap_) return;
  // Only this channel's words are reversed, leaving its neighbours in the buffer alone. With
  // 4-byte frames, 2-byte words, start 10, first 8 and channel 1, the first word is at 2 * 4 + 1 *
  // 2 = 10.
  std::uint8_t* word = out + (start - first) * frame_bytes_ + c * swap_;
  for (std::uint64_t f = 0; f < n; ++f, word += frame_bytes_) std::reverse(word, word + swap_);
}

Status FileWriter::write(std::span<const float* const> run, std::uint64_t n, const Emit& emit) {
  if (flac_) {
    auto st = flac_->write(run, n, emit);
    if (st) written_ += n;
    return st;
  }
  // Subtracting keeps the check from overflowing, as written_ + n could for a huge n.
  if (run.size() != channels_ || n > frames_ - written_)
    return std::unexpected(AudioError::encode("frames beyond the file's length or shape"));
  if (!begun_) emit(head_);
  begun_ = true;
  // A stretch at a time: the bytes on their way out stay small whatever the run.
  std::vector<const float*> at(run.begin(), run.end());
  for (std::uint64_t done = 0; done < n;) {
    // A run of 70000 frames goes out as 32768, 32768 and 4464.
    const std::uint64_t m = std::min(kStretch, n - done);
    bytes_.resize(m * frame_bytes_);
    // written_ moves only after the loop, so done supplies the position within the run.
    store(at, written_ + done, m, bytes_.data());
    emit(bytes_);
    for (auto& p : at) p += m;
    done += m;
  }
  written_ += n;
  return {};
}

Status FileWriter::write_all(const Fill& fill, const Emit& emit) {
  if (written_ > 0 || !sized_)
    return std::unexpected(
        AudioError::encode("frames asked for after others, or for a file of no length yet"));
  if (flac_) {
    auto st = flac_->write_all(fill, emit);
    if (st) written_ = frames_;
    return st;
  }
  std::vector<float> planar(channels_ * std::min(frames_, kStretch));
  std::vector<float*> to(channels_);
  std::vector<const float*> run(channels_);
  for (std::uint64_t start = 0; start < frames_;) {
    const std::uint64_t n = std::min(kStretch, frames_ - start);
    // Channels are packed by this stretch's n, so a shorter last stretch still fits the same
    // buffer.
    for (std::uint64_t c = 0; c < channels_; ++c) run[c] = to[c] = planar.data() + c * n;
    if (auto st = fill(start, n, to.data()); !st) return st;
    // write emits the header before the first stretch and advances written_, which finish later
    // compares with frames_.
    if (auto st = write(run, n, emit); !st) return st;
    start += n;
  }
  return {};
}

Status FileWriter::finish(const Emit& emit) {
  if (flac_) return flac_->finish(emit);
  if (!sized_) {
    // The real header takes the stand-in's place: it must be as long.
    auto head = header(written_);
    if (!head) return std::unexpected(head.error());
    if (head->size() != head_.size())
      return std::unexpected(AudioError::too_large(
          fmt::format("{} frames need a longer header than the file was begun with", written_)));
    head_ = std::move(*head);
    // This must precede tail(), which works out the padding from frames_.
    frames_ = written_;
    sized_ = true;
  }
  if (written_ != frames_)
    return std::unexpected(AudioError::encode(
        fmt::format("{} frames written of the {} the file was begun for", written_, frames_)));
  // A file that received no run still gets its header here.
  if (!begun_) emit(head_);
  begun_ = true;
  emit(tail());
  return {};
}

}  // namespace halvorin::audio_io
