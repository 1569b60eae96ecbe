#pragma once
// A float WAV file made through a descriptor a run of frames at a time, in order or by position, and opened
// for reading by position once complete: where decoded or converted audio waits without being held whole.
// The header's length does not depend on the frame count (the room for a 64-bit size is always kept), so
// samples go in before the count is known; `finish` writes the header for the count, cuts the file there
// and opens it. A failure to read or write names the file: "{path}: {reason}".

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/pcm_file.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace halvorin::audio_io {

class FloatWavFile {
 public:
  // Takes over `fd`, an empty file at `path` open for reading and writing, which it closes when dropped
  // or finished (the file itself stays: removing it is the caller's). Fails as a WAV header of this shape
  // cannot be made (no channels, a zero rate), and then closes `fd` too.
  static Result<FloatWavFile> adopt(int fd, std::string path, std::uint64_t channels, std::uint32_t sample_rate);
  FloatWavFile(FloatWavFile&& other) noexcept;
  FloatWavFile& operator=(FloatWavFile&&) = delete;
  ~FloatWavFile();

  std::uint64_t channels() const noexcept { return channels_; }
  const std::string& path() const noexcept { return path_; }

  // Appends interleaved frames after the last ones appended.
  Status append(const float* interleaved, std::uint64_t frames);
  // Writes interleaved frames [first, first + frames); safe from several threads for distinct frames.
  Status write_at(std::uint64_t first, const float* interleaved, std::uint64_t frames) const;
  // Frames [first, first + n) of every channel as written, channel c into out[c]; `interleaved` is the
  // caller's buffer. Safe from several threads at once with their own buffers.
  Status read(std::uint64_t first, std::uint64_t n, float* const* out, std::vector<float>& interleaved) const;
  // Completes the file as one of `frames` frames, closes the descriptor written through and opens the
  // file for reading.
  Result<PcmFile> finish(std::uint64_t frames);

 private:
  FloatWavFile(int fd, std::string path, std::uint64_t channels, std::uint32_t rate, std::uint64_t header)
      : fd_(fd), path_(std::move(path)), channels_(channels), sample_rate_(rate), header_(header) {}
  AudioError failed(int error) const;

  int fd_ = -1;
  std::string path_;
  std::uint64_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t header_ = 0;
  std::uint64_t appended_ = 0;
};

}  // namespace halvorin::audio_io
