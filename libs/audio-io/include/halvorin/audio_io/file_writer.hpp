#pragma once
// A WAV, AIFF or FLAC file written as its frames are made: the bytes `encode` gives for the finished buffer,
// byte for byte, with neither the samples nor the file ever held whole. WAV and AIFF samples have fixed
// places in the file, so runs of them may also be stored out of order and on several threads (`store` at
// `place`), and their length may be told at the end; FLAC frames are coded in order.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/flac.hpp>
#include <halvorin/audio_io/wav_writer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace halvorin::audio_io {

class FileWriter {
 public:
  // Takes the file's next bytes.
  using Emit = std::function<void(Bytes part)>;
  // Fills frames [start, start + n) of every channel, channel c into out[c]; a failure ends the file.
  using Fill = flac::Fill;

  // A file of `frames` frames of `channels` channels; fails as `encode` (`encode_with_channel_mask` for a
  // WAV file given a mask) fails for a buffer of that shape, before any sample.
  static Result<FileWriter> create(std::uint64_t channels, std::uint32_t sample_rate, std::uint64_t frames,
                                   const EncodeOptions& options,
                                   std::optional<std::uint32_t> mask = std::nullopt);

  // A WAV or AIFF file whose length is known only once its frames have been made (a stream decoded as it
  // comes): written as a file of `create`'s, its head at first standing in for the real one, of the same
  // length. `finish` fixes the length at the frames written; `head()` is then the real header, to go over
  // the stand-in, and `tail()` and `size()` are the file's. A FLAC file is refused: its length goes first.
  static Result<FileWriter> create_unsized(std::uint64_t channels, std::uint32_t sample_rate,
                                           const EncodeOptions& options);

  // The next `n` frames of every channel, in order (frame f of channel c at run[c][f]), their bytes handed
  // to `emit`, the file's header with the first.
  Status write(std::span<const float* const> run, std::uint64_t n, const Emit& emit);
  // Every frame, asked of `fill` a stretch at a time in order, their bytes handed to `emit` as `write`
  // hands them; only before any run was written. A failure of `fill` ends it.
  Status write_all(const Fill& fill, const Emit& emit);
  // After the last frame: the bytes that follow it. Fails unless every frame was written, and for a file
  // begun unsized, where the real header would not fit the stand-in's place (a length that needs RF64).
  Status finish(const Emit& emit);

  // WAV and AIFF: where the samples have fixed places.
  bool placed() const noexcept { return !flac_; }
  // The bytes before the first frame, the bytes of one frame, and where frame `f` begins.
  Bytes head() const noexcept { return head_; }
  std::size_t frame_bytes() const noexcept { return frame_bytes_; }
  std::uint64_t place(std::uint64_t f) const noexcept { return head_.size() + f * frame_bytes_; }
  // The bytes after the last frame (a pad byte after data of odd length), at `place(frames)`.
  Bytes tail() const noexcept;
  // The file's length.
  std::uint64_t size() const noexcept { return place(frames_) + tail().size(); }
  // Placed files: frames [start, start + n) of every channel (frame `start` at x[c][0]) into `out`, room for
  // n frames; safe from several threads for distinct frames.
  void store(std::span<const float* const> x, std::uint64_t start, std::uint64_t n,
             std::uint8_t* out) const noexcept;
  // Placed files: frames [start, start + n) of channel `c` alone (frame `start` at x[0]) into `out`, which
  // holds the file's frames from `first` on. Each channel's words have bytes of their own, so the channels
  // of one stretch may be stored at once from several threads.
  void store_channel(std::size_t c, const float* x, std::uint64_t start, std::uint64_t n, std::uint8_t* out,
                     std::uint64_t first) const noexcept;

 private:
  FileWriter() = default;
  // The header of a placed file of `frames` frames.
  Result<std::vector<std::uint8_t>> header(std::uint64_t frames) const;

  std::uint32_t sample_rate_ = 0;
  EncodeOptions options_;
  std::optional<std::uint32_t> mask_;
  bool sized_ = true;  // the length known from the start
  std::vector<std::uint8_t> head_;
  std::optional<WavRunWriter> words_;  // the sample words, little-endian
  std::uint32_t swap_ = 0;             // AIFF: the width of a word turned big-endian
  std::optional<flac::StreamEncoder> flac_;
  std::uint64_t channels_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t written_ = 0;
  bool begun_ = false;  // the head handed on
  std::size_t frame_bytes_ = 0;
  std::vector<std::uint8_t> bytes_;  // a run's bytes on their way out
};

}  // namespace halvorin::audio_io
