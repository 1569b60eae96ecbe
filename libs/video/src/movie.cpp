// The movie summary: the chosen video track in presentation order and its MovieInfo.

#include <halvorin/base/text.hpp>
#include <halvorin/video/movie.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "saturate.hpp"

namespace halvorin::video {

std::string VideoError::message() const {
  switch (kind_) {
    case Kind::NotReadable:
      return fmt::format("not a readable movie: {}", text_);
    case Kind::NoVideoTrack:
      return "the movie has no video track";
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
    case Kind::Decode:
      return fmt::format("could not decode the picture: {}", text_);
    case Kind::NoPicture:
      return "no picture at that time";
  }
  // Covers a kind that matches no case.
  return text_;
}

std::ostream& operator<<(std::ostream& os, const VideoError& e) {
  return os << e.message();
}

}  // namespace halvorin::video

namespace halvorin::video::movie {

using isobmff::FourCc;
using isobmff::codec::CodecKind;
using isobmff::demux::MediaKind;
using isobmff::demux::Track;

namespace isobmff_codec = isobmff::codec;

json::Value MovieInfo::serialize() const {
  return json::to_value(*this);
}

namespace {

// Tail shared by the messages in name_codec, which put the codec name in front.
constexpr std::string_view not_yet = "pictures are not supported yet (H.264, ProRes and Motion JPEG are)";

// Prefers the first enabled video track with samples and falls back to a disabled one, so a movie
// whose only picture track is switched off still opens. A returned track has at least one sample,
// which Movie::open_source relies on.
std::optional<std::size_t> choose_track(const std::vector<Track>& tracks) {
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].kind == MediaKind::Video && tracks[i].enabled && !tracks[i].samples.empty()) return i;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].kind == MediaKind::Video && !tracks[i].samples.empty()) return i;
  return std::nullopt;
}

// What name_codec finds out: a short codec name, a descriptive text for people, and the picture
// codec, which also carries the reason when pictures cannot be decoded.
struct Naming {
  std::string codec;
  std::string detail;
  Codec picture;
};

// Names the H.264 profile and sets accepted to false for the three profiles beyond 8-bit 4:2:0. An
// unlisted number is named "?" but stays accepted, so its pictures are still tried.
std::string_view avc_profile(std::uint8_t profile, bool& accepted) {
  accepted = true;
  switch (profile) {
    case 66:
      return "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      return "High";
    case 110:
      accepted = false;
      return "High 10";
    case 122:
      accepted = false;
      return "High 4:2:2";
    case 244:
      accepted = false;
      return "High 4:4:4";
    default:
      return "?";
  }
}

std::string_view prores_variant(FourCc code) {
  if (code == FourCc("apco")) return "422 Proxy";
  if (code == FourCc("apcs")) return "422 LT";
  if (code == FourCc("apcn")) return "422";
  if (code == FourCc("apch")) return "422 HQ";
  if (code == FourCc("ap4h")) return "4444";
  if (code == FourCc("ap4x")) return "4444 XQ";
  return "";
}

// Judges the track by its first sample entry only. A codec that cannot be decoded is no error
// here: the movie opens with its details and is marked as not decodable.
Naming name_codec(const Track& track) {
  if (track.sample_entries.empty())
    return {"unknown", "unknown", Codec{Codec::Unsupported{"the video track has no sample description"}}};
  const isobmff_codec::CodecConfig& cfg = track.sample_entries.front().codec;
  switch (cfg.kind()) {
    case CodecKind::Avc: {
      const auto& avc = *cfg.get<isobmff_codec::AvcConfig>();
      bool accepted = true;
      std::string detail = fmt::format("H.264 {}", avc_profile(avc.profile, accepted));
      if (!accepted) {
        // Built before detail is moved into the result, as it quotes it: "H.264 High 10 (only
        // 8-bit 4:2:0 H.264 is supported)".
        std::string reason = fmt::format("{} (only 8-bit 4:2:0 H.264 is supported)", detail);
        return {"h264", std::move(detail), Codec{Codec::Unsupported{std::move(reason)}}};
      }
      return {"h264", std::move(detail), Codec{Codec::H264{avc.to_bytes()}}};
    }
    case CodecKind::ProRes:
      return {"prores",
              fmt::format("Apple ProRes {}", prores_variant(cfg.get<isobmff_codec::ProRes>()->code)),
              Codec{Codec::ProRes{}}};
    case CodecKind::Mjpeg:
      // Of the Motion JPEG codes only this one is refused; the others go to the decoder.
      if (cfg.get<isobmff_codec::Mjpeg>()->code == FourCc("mjpb"))
        return {"mjpeg", "MJPEG", Codec{Codec::Unsupported{fmt::format("mjpeg {}", not_yet)}}};
      return {"mjpeg", "Motion JPEG", Codec{Codec::Mjpeg{}}};
    // For HEVC this gives the name "hevc", the detail "HEVC" and a reason that starts with "hevc
    // pictures are not supported yet".
    default: {
      std::string name(isobmff_codec::codec_name(cfg.kind()));
      std::string reason = fmt::format("{} {}", name, not_yet);
      return {name, base::to_ascii_upper(name), Codec{Codec::Unsupported{std::move(reason)}}};
    }
  }
}

// Takes the most common sample duration as the frame duration, so a few odd samples do not bend
// the rate as an average would. With a timescale of 30000 and durations 1001, 1001 and 1000 the
// result is 30000 / 1001, about 29.97.
double frame_rate_of(const std::vector<isobmff::demux::Sample>& samples, double ts, double duration) {
  std::vector<std::uint32_t> durations;
  durations.reserve(samples.size());
  for (const auto& s : samples)
    if (s.duration != 0) durations.push_back(s.duration);
  // With no usable duration the average over the whole movie is used, or 0 when that has no length
  // either.
  if (durations.empty()) return duration > 0 ? static_cast<double>(samples.size()) / duration : 0.0;
  std::sort(durations.begin(), durations.end());
  std::uint32_t best = durations[0];
  std::size_t best_run = 0;
  // Equal values are adjacent after sorting, so each step measures one run from i to j. The strict
  // comparison lets the shorter duration win a tie.
  for (std::size_t i = 0; i < durations.size();) {
    std::size_t j = i;
    while (j < durations.size() && durations[j] == durations[i]) ++j;
    if (j - i > best_run) {
      best_run = j - i;
      best = durations[i];
    }
    i = j;
  }
  return ts / static_cast<double>(best);
}

}  // namespace

std::expected<Movie, VideoError> Movie::open(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  return open_source(std::make_shared<isobmff::source::SharedBytes>(std::move(bytes)));
}

std::expected<Movie, VideoError> Movie::open_source(isobmff::source::SharedSource source) {
  // A null source is reported like a movie without a moov box, before it is dereferenced below.
  if (!source) return std::unexpected(VideoError::not_readable(isobmff::Error::no_moov().message()));
  auto file = isobmff::demux::open(*source);
  if (!file) return std::unexpected(VideoError::not_readable(file.error().message()));

  const auto chosen = choose_track(file->tracks);
  if (!chosen) return std::unexpected(VideoError::no_video_track());
  const Track& track = file->tracks[*chosen];

  MovieInfo info;
  for (const Track& t : file->tracks)
    if (t.kind == MediaKind::Audio && !t.samples.empty()) info.has_audio = true;

  // A timescale of 0 would divide by zero, so times then count as whole seconds.
  const double ts = track.timescale == 0 ? 1.0 : static_cast<double>(track.timescale);
  const std::size_t n = track.samples.size();

  // order maps a place in presentation order to a sample index, and position is its inverse.
  // Presentation times 0, 3, 1, 2 give order 0, 2, 3, 1 and position 0, 3, 1, 2. The stable sort
  // keeps samples with equal times in stored order.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&track](std::uint32_t a, std::uint32_t b) {
    return track.samples[a].pts < track.samples[b].pts;
  });
  std::vector<std::uint32_t> position(n);
  std::vector<double> times(n);
  for (std::size_t k = 0; k < n; ++k) {
    position[order[k]] = static_cast<std::uint32_t>(k);
    const std::int64_t t = isobmff::sat::add_i64(track.samples[order[k]].pts, track.edit_offset);
    times[k] = static_cast<double>(t) / ts;
  }

  // The latest end is searched over all samples, because a long sample may outlast the one shown
  // last. The starting value does not survive, as the chosen track has samples.
  std::int64_t end = INT64_MIN;
  for (const auto& s : track.samples) {
    const std::int64_t t = isobmff::sat::add_i64(s.pts, track.edit_offset);
    end = std::max(end, isobmff::sat::add_i64(t, s.duration));
  }
  // Time before zero adds to the duration, while a late first picture still counts from zero:
  // times from -0.5 to 9.5 last 10 seconds, times from 0.5 to 10.5 last 10.5.
  const double start = times.front() < 0 ? times.front() : 0.0;
  info.duration = std::max(0.0, static_cast<double>(end) / ts - start);
  info.frame_rate = frame_rate_of(track.samples, ts, info.duration);

  const isobmff_codec::SampleEntry* entry =
      track.sample_entries.empty() ? nullptr : &track.sample_entries.front();
  // The sample entry's size is used only if both sides are set; otherwise both come from the
  // track, so the two sources are not mixed.
  if (entry && entry->visual && entry->visual->width != 0 && entry->visual->height != 0) {
    info.width = entry->visual->width;
    info.height = entry->visual->height;
  } else {
    info.width = track.width;
    info.height = track.height;
  }
  // A ratio with a zero on either side is ignored and the default of MovieInfo stays. A pasp of 4
  // and 3 gives about 1.333.
  if (entry && entry->visual && entry->visual->pasp && entry->visual->pasp->first != 0 &&
      entry->visual->pasp->second != 0)
    info.pixel_aspect =
        static_cast<double>(entry->visual->pasp->first) / static_cast<double>(entry->visual->pasp->second);

  Naming naming = name_codec(track);
  // Multiplied in 64 bits so that large sides cannot wrap. The limit is 67108864 pixels: 8192x8192
  // just passes.
  if (std::uint64_t{info.width} * info.height > 0x4000000)
    return std::unexpected(VideoError::unsupported(
        fmt::format("{}x{} is larger than Halvorin decodes", info.width, info.height)));

  info.frame_count = n;
  info.codec = std::move(naming.codec);
  info.codec_detail = std::move(naming.detail);
  info.decodable = !naming.picture.is_unsupported();
  info.quicktime = file->is_quicktime;

  // Filled last, because track and entry point into file and must not be used once it has been
  // moved. The chosen track is kept as an index, which stays valid wherever the movie is moved.
  Movie m;
  m.source = std::move(source);
  m.track = *chosen;
  m.file = std::move(*file);
  m.codec = std::move(naming.picture);
  m.info = std::move(info);
  m.order = std::move(order);
  m.position = std::move(position);
  m.times = std::move(times);
  return m;
}

}  // namespace halvorin::video::movie

namespace halvorin::json {

// The keys and their order match the reader below; a field added to one belongs in the other as
// well.
void Codec<video::movie::MovieInfo>::write(Out& o, const video::movie::MovieInfo& v) {
  o.begin_object();
  o.field("width", v.width);
  o.field("height", v.height);
  o.field("pixel_aspect", v.pixel_aspect);
  o.field("duration", v.duration);
  o.field("frame_rate", v.frame_rate);
  o.field("frame_count", v.frame_count);
  o.field("codec", v.codec);
  o.field("codec_detail", v.codec_detail);
  o.field("decodable", v.decodable);
  o.field("has_audio", v.has_audio);
  o.field("quicktime", v.quicktime);
  o.end_object();
}

Status Codec<video::movie::MovieInfo>::read(const Node& n, video::movie::MovieInfo& out) {
  return Record(n, "MovieInfo")
      .req("width", out.width)
      .req("height", out.height)
      .req("pixel_aspect", out.pixel_aspect)
      .req("duration", out.duration)
      .req("frame_rate", out.frame_rate)
      .req("frame_count", out.frame_count)
      .req("codec", out.codec)
      .req("codec_detail", out.codec_detail)
      .req("decodable", out.decodable)
      .req("has_audio", out.has_audio)
      .req("quicktime", out.quicktime)
      .finish();
}

}  // namespace halvorin::json
