#pragma once
// Audio files read from the disk by position rather than held in memory. A WAV or AIFF file whose samples
// the native readers convert is read a stretch at a time when asked; anything else is read whole and
// decoded. A file that shrinks, or a read the system fails, is an error value (`AudioError::Kind::Read`),
// never a signal.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/detect.hpp>
#include <halvorin/platform/reading.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::audio_io {

class PcmFile {
 public:
  // The file's samples when it is a WAV or AIFF file whose coding the native readers convert; none when it
  // is not (another format, or a coding they decline). A broken header or a file over the decode limit
  // gives the error a whole decode would give.
  static Result<std::optional<PcmFile>> open(platform::ReadFile file);
  // The same for a file whose first bytes are known to be `head` (this program wrote them): the header is
  // read from there, and from the file only where it reaches past them.
  static Result<std::optional<PcmFile>> open(platform::ReadFile file, Bytes head);

  // What a whole decode reports; `frames` is the count of whole frames the file holds.
  const AudioInfo& info() const noexcept { return info_; }
  std::uint64_t frames() const noexcept { return info_.frames; }
  std::size_t channels() const noexcept { return info_.channels; }
  std::uint32_t sample_rate() const noexcept { return info_.sample_rate; }
  // How the samples are stored: the bytes `read_stored` gives hold frames of `channels()` such samples.
  const PcmCoding& coding() const noexcept { return coding_; }

  // Frames [start, start + n) of every channel, channel c into out[c]: the floats a whole decode gives.
  // The frames must lie inside `frames()`. `raw` is the caller's buffer for the stored bytes, reused from
  // call to call. Safe from several threads at once with their own `raw`.
  Status read(std::uint64_t start, std::uint64_t n, float* const* out, std::vector<std::uint8_t>& raw) const;
  // `read`, then `check`, with one look at the file's name where it finds the file as the frames were read
  // (`platform::ReadFile::read_checked`).
  Status read_checked(std::uint64_t start, std::uint64_t n, float* const* out,
                      std::vector<std::uint8_t>& raw) const;

  // The same in two steps, for a caller that converts a stretch read once a piece at a time: the stored
  // bytes of frames [start, start + n) into `raw` (resized to them), then frames [at, at + n) of such bytes
  // into out[c], the floats `read` gives. Reads that go on through the file in order, from one thread or
  // several, have the system read the next few megabytes ahead of them.
  Status read_stored(std::uint64_t start, std::uint64_t n, std::vector<std::uint8_t>& raw) const;
  // The same into the first bytes of `raw`, which holds at least those of n frames: room a caller keeps
  // from read to read is not cleared again before each fills it.
  Status read_stored(std::uint64_t start, std::uint64_t n, std::span<std::uint8_t> raw) const;
  void convert_stored(std::span<const std::uint8_t> raw, std::uint64_t at, std::uint64_t n,
                      float* const* out) const noexcept;
  // The first `n` frames of such bytes as interleaved floats (n * channels() of them): sample for sample
  // the floats `convert_stored` gives, in the order they lie in the file.
  void convert_stored_interleaved(std::span<const std::uint8_t> raw, std::uint64_t n, float* out) const noexcept;

  // Every frame, as `decode` of the whole file gives it.
  Result<AudioBuffer> decode() const;

  // Whether the file's name still gives the file opened, unchanged (`platform::ReadFile::check`).
  Status check() const;
  // The file read.
  const platform::ReadFile& file() const noexcept { return file_; }

 private:
  // Where the reads in order have asked the system to read up to (a byte offset of the file), shared by the
  // copies of the file and the threads reading it. Only advice follows from it: a race between two reads
  // costs at most a piece of advice given twice or not at all.
  struct ReadAhead {
    std::atomic<std::uint64_t> until{0};
    ReadAhead() = default;
    ReadAhead(const ReadAhead& other) noexcept : until(other.until.load(std::memory_order_relaxed)) {}
    ReadAhead& operator=(const ReadAhead& other) noexcept {
      until.store(other.until.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };
  void read_on(std::uint64_t begin, std::uint64_t end) const noexcept;

  platform::ReadFile file_;
  AudioInfo info_;
  PcmCoding coding_;
  std::uint64_t data_offset_ = 0;
  mutable ReadAhead ahead_;
};

// `probe` and `decode` of an open file: a WAV or AIFF file is read by position (a report reads only its
// header), anything else is read whole first.
Result<AudioInfo> probe(const platform::ReadFile& file, std::optional<std::string_view> ext);
Result<std::pair<AudioInfo, AudioBuffer>> decode(const platform::ReadFile& file, std::optional<std::string_view> ext);

// A read failure as the library's error.
AudioError read_error(const platform::IoError& e);

}  // namespace halvorin::audio_io
