#pragma once
// Media entries of a session: audio sources, video sources, and the pool of decoded audio that session
// copies share.

#include <halvorin/audio_io/audio_buffer.hpp>
#include <halvorin/audio_io/json_forms.hpp>
#include <halvorin/audio_io/peaks.hpp>
#include <halvorin/json/codec.hpp>
#include <halvorin/model/ids.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// The decoded audio of one source with one waveform overview per channel; immutable once built. The
// overviews are built the first time anyone asks for them: opening a session never waits for pictures of
// audio nobody looks at.
struct SourceAudio {
  audio_io::AudioBuffer buffer;

  SourceAudio() = default;
  explicit SourceAudio(audio_io::AudioBuffer b) : buffer(std::move(b)) {}
  SourceAudio(const SourceAudio& other) : buffer(other.buffer) {}
  SourceAudio(SourceAudio&& other) : buffer(std::move(other.buffer)) {}
  SourceAudio& operator=(const SourceAudio& other);
  SourceAudio& operator=(SourceAudio&& other);

  static SourceAudio make(audio_io::AudioBuffer buffer);
  static std::shared_ptr<const SourceAudio> shared(audio_io::AudioBuffer buffer);
  std::uint64_t frames() const noexcept { return buffer.frames(); }
  // Safe to call from several threads at once; the first call builds them.
  const std::vector<audio_io::peaks::Peaks>& peaks() const;

 private:
  struct Overview {
    std::once_flag built;
    std::vector<audio_io::peaks::Peaks> peaks;
  };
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
