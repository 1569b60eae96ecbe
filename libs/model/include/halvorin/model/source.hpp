#pragma once
// Media entries of a session: audio sources, video sources, and the pool of decoded audio that session
// copies share.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/json_forms.hpp>
#include <halvorin/audio_io/pcm_file.hpp>
#include <halvorin/audio_io/peaks.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/model/ids.hpp>
#include <halvorin/platform/fingerprint.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin::model::source {

struct Source {
  SourceId id{};
  std::string name;
  std::string path;
  std::uint16_t channels = 0;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  audio_io::FileFormat format = audio_io::FileFormat::Wav;
  std::uint64_t time_reference = 0;
  bool unsaved = false;  // the audio lives only in the pool until the session is saved
  // The fingerprint (`platform::Fingerprint`) of the file at `path` as the last save found or wrote it,
  // with the stamp of that file: what tells a change of its status alone (a chmod, a link) from a rewrite
  // without the file having been read whole. It speaks only for the file it was taken from: opened, a file
  // whose stamp differs is judged as one without it. None in session files older than it.
  std::optional<platform::Vouch> fingerprint;

  bool operator==(const Source&) const = default;
};

struct VideoSource {
  SourceId id{};
  std::string name;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double frame_rate = 0.0;  // frames per second
  double duration = 0.0;    // seconds
  std::string codec;

  bool operator==(const VideoSource&) const = default;
};

// The audio of one source with one waveform overview per channel; immutable once built. It is held in
// memory as planar floats, or, for a WAV or AIFF file at the session's rate, left in its file and read a
// stretch at a time when asked: a session's memory then does not grow with the length of its media.
// Whatever needs every sample at once asks `load`. The overviews are built the first time anyone asks for
// them: opening a session never waits for pictures of audio nobody looks at.
class SourceAudio {
 public:
  SourceAudio() : SourceAudio(audio_io::AudioBuffer{}) {}
  explicit SourceAudio(audio_io::AudioBuffer b);
  // `path` names the file in read failures. Its audio is the file as it was opened: once the file is
  // written over, replaced or cut short, every read fails with "{path}: changed on disk since the session
  // was opened", never giving a part of the new content.
  SourceAudio(audio_io::PcmFile file, std::string path);
  SourceAudio(const SourceAudio& other);
  SourceAudio& operator=(const SourceAudio& other);
  ~SourceAudio();

  static SourceAudio make(audio_io::AudioBuffer buffer);
  static std::shared_ptr<const SourceAudio> shared(audio_io::AudioBuffer buffer);
  static std::shared_ptr<const SourceAudio> shared(audio_io::PcmFile file, std::string path);
  // Audio in a file the session keeps for itself (an import's scratch copy): the file is removed when the
  // last holder of this audio (a session, an undo step, the clipboard, a copy of any of them) lets it go,
  // by the process that made it, never by a child forked since.
  static std::shared_ptr<const SourceAudio> owning(audio_io::PcmFile file, std::string path);
  // Audio in a part of a file the session keeps for itself, which other audio shares (`file` reads that
  // part, `path` names the whole file): `keeper` is held as long as any copy of this audio is, and lets the
  // part go with the last.
  static std::shared_ptr<const SourceAudio> within(audio_io::PcmFile file, std::string path,
                                                   std::shared_ptr<const void> keeper);

  std::uint64_t frames() const noexcept { return frames_; }
  std::size_t channel_count() const noexcept { return channels_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // Whether every channel holds `frames()` samples (audio held in memory may have uneven channels).
  bool even() const noexcept;

  // The planar floats when they are held in memory, none when they stay in the file.
  const audio_io::AudioBuffer* in_memory() const noexcept { return memory_.get(); }
  // Every sample: the buffer held in memory, or the file read whole now, shared with whoever else holds it
  // at the moment and let go when the last holder does. A failed read is also counted in `failures`.
  audio_io::Result<std::shared_ptr<const audio_io::AudioBuffer>> load() const;
  // Frames [start, start + n) of every channel into out[c], inside `frames()`; `raw` is the caller's
  // reused buffer. A failed read is also counted in `failures`.
  audio_io::Status read(std::uint64_t start, std::uint64_t n, float* const* out,
                        std::vector<std::uint8_t>& raw) const;
  // The same in two steps for audio left in its file (`in_memory` gives none): the stored bytes of frames
  // [start, start + n) into `raw`, counted and checked as `read` is; then frames [at, at + n) of those
  // bytes into out[c], the floats `read` gives.
  audio_io::Status read_stored(std::uint64_t start, std::uint64_t n, std::vector<std::uint8_t>& raw) const;
  // The same into the first bytes of `raw`, which holds at least those of n frames.
  audio_io::Status read_stored(std::uint64_t start, std::uint64_t n, std::span<std::uint8_t> raw) const;
  void convert_stored(std::span<const std::uint8_t> raw, std::uint64_t at, std::uint64_t n,
                      float* const* out) const noexcept;
  // How the bytes `read_stored` gives are coded, for callers that convert them themselves; none for audio
  // held in memory.
  const audio_io::PcmCoding* stored_coding() const noexcept;

  // Reads of the file that failed so far, and the text of the last one ("{path}: {error}"). A render reads
  // on worker threads that cannot return an error; its caller compares the count before and after.
  std::uint64_t failures() const noexcept;
  std::string last_failure() const;
  // Reads of the file so far, failed or not.
  std::uint64_t reads() const noexcept;
  // The file's name as it was opened, empty for audio held in memory.
  std::string_view file_path() const noexcept;
  // Where the audio's bytes lie in that file when they are a part of it (`within`): their offset and size.
  struct FilePart {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  std::optional<FilePart> file_part() const noexcept;
  // Counts a failed read of this audio that another process made from the same file (a render run
  // apart), with its text, as if it had failed here.
  void note_failure(std::string text) const;
  // Whether the file's name still gives the file opened, unchanged; a failure is counted as a failed
  // read. Reads themselves only see the file they hold open, which another file renamed over it leaves
  // as it was: this is the look at the name that tells.
  audio_io::Status check() const;
  // `read`, then `check`: for audio left in its file, one look at its name where it finds the file as the
  // frames were read.
  audio_io::Status read_checked(std::uint64_t start, std::uint64_t n, float* const* out,
                                std::vector<std::uint8_t>& raw) const;
  // The fingerprint of the file's bytes with its stamp (`platform::ReadFile::fingerprint`): the one the
  // file came with when it is the file it was taken from, else one taken now by reading the file through
  // once, whose bytes read before must read the same. None for audio held in memory; a failure is counted as
  // a failed read.
  audio_io::Result<std::optional<platform::Vouch>> fingerprint() const;

  // A number no other audio object of this process has: keys for caches of samples read.
  std::uint64_t key() const noexcept { return key_; }

  // Safe to call from several threads at once; the first call builds them.
  const std::vector<audio_io::peaks::Peaks>& peaks() const;

 private:
  struct File;
  struct Overview {
    std::once_flag built;
    std::vector<audio_io::peaks::Peaks> peaks;
  };
  std::shared_ptr<const audio_io::AudioBuffer> memory_;
  std::shared_ptr<File> file_;
  std::uint64_t frames_ = 0;
  std::size_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t key_ = 0;
  mutable std::unique_ptr<Overview> overview_ = std::make_unique<Overview>();
};

// Decoded audio by source id. Copies share the audio objects; two pools are equal only when they hold the
// very same objects under the same ids (samples are never compared).
class SourcePool {
 public:
  using Entry = std::shared_ptr<const SourceAudio>;

  Entry get(SourceId id) const;
  void insert(SourceId id, Entry audio);
  Entry remove(SourceId id);
  bool contains(SourceId id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const std::map<SourceId, Entry>& entries() const { return map_; }

  bool operator==(const SourcePool&) const = default;

 private:
  std::map<SourceId, Entry> map_;
};

// Tells whether work that read a pool's audio (a render, whose workers cannot return errors) met a read
// that failed: it notes each entry's reads and failures when made and compares afterwards. The files read
// meanwhile are then checked once more by name, so that work done from a file that has since been
// replaced is not taken for the session's audio.
class ReadWatch {
 public:
  explicit ReadWatch(const SourcePool& pool);
  // The text of a read that failed since the watch was made ("{path}: {error}"), none when all succeeded.
  std::optional<std::string> failure() const;

 private:
  struct Count {
    SourcePool::Entry audio;
    std::uint64_t failures = 0;
    std::uint64_t reads = 0;
  };
  std::vector<Count> counts_;
};

}  // namespace halvorin::model::source

namespace halvorin::json {

template <>
struct Codec<model::source::Source> {
  static void write(Out& o, const model::source::Source& v);
  static Status read(const Node& n, model::source::Source& out);
};
template <>
struct Codec<model::source::VideoSource> {
  static void write(Out& o, const model::source::VideoSource& v);
  static Status read(const Node& n, model::source::VideoSource& out);
};

}  // namespace halvorin::json
