#pragma once
// A movie file as the rest of the system sees it: its video track in presentation order and a summary
// (picture size, aspect, duration, frame rate, codec, whether the pictures could be decoded, audio).

#include <halvorin/json/codec.hpp>
#include <halvorin/json/value.hpp>
#include <halvorin/video/demux.hpp>
#include <halvorin/video/source.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace halvorin::video {

class VideoError {
 public:
  enum class Kind : std::uint8_t { NotReadable, NoVideoTrack, Unsupported, Decode, NoPicture };

  static VideoError not_readable(std::string text) { return {Kind::NotReadable, std::move(text)}; }
  static VideoError no_video_track() { return {Kind::NoVideoTrack, {}}; }
  static VideoError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static VideoError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static VideoError no_picture() { return {Kind::NoPicture, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "not a readable movie: no moov box found", "the movie has no video track", ...
  std::string message() const;
  bool operator==(const VideoError&) const = default;

 private:
  VideoError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const VideoError& e);

}  // namespace halvorin::video

namespace halvorin::video::movie {

struct MovieInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double pixel_aspect = 1.0;
  double duration = 0.0;
  double frame_rate = 0.0;
  std::size_t frame_count = 0;
  std::string codec;
  std::string codec_detail;
  bool decodable = false;
  bool has_audio = false;
  bool quicktime = false;

  // An object with exactly the eleven fields as keys.
  json::Value serialize() const;
  bool operator==(const MovieInfo&) const = default;
};

// The picture codec as the system sees it.
struct Codec {
  struct H264 {
    isobmff::ByteVec avcc;  // the rebuilt avcC record
    bool operator==(const H264&) const = default;
  };
  struct ProRes {
    bool operator==(const ProRes&) const = default;
  };
  struct Mjpeg {
    bool operator==(const Mjpeg&) const = default;
  };
  struct Unsupported {
    std::string reason;
    bool operator==(const Unsupported&) const = default;
  };
  std::variant<H264, ProRes, Mjpeg, Unsupported> value = Unsupported{};

  bool is_unsupported() const { return std::holds_alternative<Unsupported>(value); }
  bool operator==(const Codec&) const = default;
};

struct Movie {
  isobmff::source::SharedSource source;
  isobmff::demux::Mp4File file;
  std::size_t track = 0;
  Codec codec;
  MovieInfo info;
  std::vector<std::uint32_t> order;     // sample indexes in presentation order
  std::vector<std::uint32_t> position;  // per sample index, its place in `order`
  std::vector<double> times;            // per place in `order`, seconds on the movie timeline

  // The whole file as a shared buffer.
  static std::expected<Movie, VideoError> open(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  static std::expected<Movie, VideoError> open_source(isobmff::source::SharedSource source);
};

}  // namespace halvorin::video::movie

namespace halvorin::json {

// The JSON form of a movie summary: the eleven fields under their own names.
template <>
struct Codec<video::movie::MovieInfo> {
  static void write(Out& o, const video::movie::MovieInfo& v);
  static Status read(const Node& n, video::movie::MovieInfo& out);
};

}  // namespace halvorin::json
