#include <halvorin/model/source.hpp>

namespace halvorin::model::source {

SourceAudio SourceAudio::make(audio_io::AudioBuffer buffer) {
  return SourceAudio(std::move(buffer));
}

std::shared_ptr<const SourceAudio> SourceAudio::shared(audio_io::AudioBuffer buffer) {
  return std::make_shared<const SourceAudio>(std::move(buffer));
}

SourceAudio& SourceAudio::operator=(const SourceAudio& other) {
  if (this != &other) {
    buffer = other.buffer;
    overview_ = std::make_unique<Overview>();
  }
  return *this;
}

SourceAudio& SourceAudio::operator=(SourceAudio&& other) {
  if (this != &other) {
    buffer = std::move(other.buffer);
    overview_ = std::make_unique<Overview>();
  }
  return *this;
}

const std::vector<audio_io::peaks::Peaks>& SourceAudio::peaks() const {
  std::call_once(overview_->built, [this] {
    overview_->peaks.reserve(buffer.channels.size());
    for (const auto& ch : buffer.channels) overview_->peaks.push_back(audio_io::peaks::Peaks::build(ch));
  });
  return overview_->peaks;
}

SourcePool::Entry SourcePool::get(SourceId id) const {
  const auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void SourcePool::insert(SourceId id, Entry audio) {
  map_.insert_or_assign(id, std::move(audio));
}

SourcePool::Entry SourcePool::remove(SourceId id) {
  const auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  Entry e = std::move(it->second);
  map_.erase(it);
  return e;
}

}  // namespace halvorin::model::source

namespace halvorin::json {

using model::source::Source;
using model::source::VideoSource;

void Codec<Source>::write(Out& o, const Source& s) {
  o.begin_object();
  o.field("id", s.id);
  o.field("name", s.name);
  o.field("path", s.path);
  o.field("channels", s.channels);
  o.field("frames", s.frames);
  o.field("sample_rate", s.sample_rate);
  o.field("format", s.format);
  o.field("time_reference", s.time_reference);
  o.field("unsaved", s.unsaved);
  o.end_object();
}

Status Codec<Source>::read(const Node& n, Source& out) {
  Source s;
  auto st = Record(n, "Source")
                .req("id", s.id)
                .req("name", s.name)
                .req("path", s.path)
                .req("channels", s.channels)
                .req("frames", s.frames)
                .req("sample_rate", s.sample_rate)
                .req("format", s.format)
                .opt("time_reference", s.time_reference)
                .opt("unsaved", s.unsaved)
                .finish();
  if (st) out = std::move(s);
  return st;
}

void Codec<VideoSource>::write(Out& o, const VideoSource& v) {
  o.begin_object();
  o.field("id", v.id);
  o.field("name", v.name);
  o.field("path", v.path);
  o.field("width", v.width);
  o.field("height", v.height);
  o.field("frame_rate", v.frame_rate);
  o.field("duration", v.duration);
  o.field("codec", v.codec);
  o.end_object();
}

Status Codec<VideoSource>::read(const Node& n, VideoSource& out) {
  VideoSource v;
  auto st = Record(n, "VideoSource")
                .req("id", v.id)
                .req("name", v.name)
                .req("path", v.path)
                .opt("width", v.width)
                .opt("height", v.height)
                .opt("frame_rate", v.frame_rate)
                .opt("duration", v.duration)
                .opt("codec", v.codec)
                .finish();
  if (st) out = std::move(v);
  return st;
}

}  // namespace halvorin::json
