/*
 * Builds small movies in memory and checks the summary that Movie::open makes of them: the chosen
 * track, presentation times, duration, frame rate, picture size, codec names and JSON form. A test
 * adjusts the fields of a TrackSpec, movie_file turns the specs into bytes, and open_bytes hands
 * those to the demuxer. Expected values follow from the few numbers set just above them, with
 * times counted in track or movie timescale units. The tests share no state, so their order does
 * not matter.
 */
#include <halvorin/video/movie.hpp>

#include <gtest/gtest.h>

#include <sstream>

#include "test_util.hpp"

namespace halvorin::video::movie {
namespace {

using namespace video::test;

// Copies the bytes into a shared immutable buffer, so a caller may pass a temporary such as the
// result of movie_file.
std::expected<Movie, VideoError> open_bytes(const Bytes& b) {
  return Movie::open(std::make_shared<const std::vector<std::uint8_t>>(b));
}
// Success becomes "ok", so one string comparison catches both a wrong message and an open that
// should have failed.
std::string error_of(const std::expected<Movie, VideoError>& m) {
  return m ? "ok" : m.error().message();
}

// The extra bytes must be whole child boxes, because they follow the avcC box inside the entry.
Bytes avc_entry(std::uint16_t w = 64, std::uint16_t h = 48, std::uint8_t profile = 100,
                const Bytes& extra = {}) {
  return box("avc1", visual_entry_body(w, h, cat({box("avcC", avcc(profile)), extra})));
}
// The sizes agree with the entry: 1024 frames of 2 channels at 2 bytes make the 4096 bytes of a
// sample.
TrackSpec audio_track() {
  TrackSpec a;
  a.handler = "soun";
  a.track_id = 2;
  a.entry = box("sowt", audio_entry_body(2, 16, 48000));
  a.stts = {{4, 1024}};
  a.sizes.assign(4, 4096);
  return a;
}

// The order of preference under test: an enabled video track with samples comes first, a disabled
// one is still used when there is no other video track, and among equals the earlier track wins.
TEST(Movie, ChoosesTheVideoTrack) {
  TrackSpec disabled = video_track(5, 40, avc_entry());
  // Clears the enabled bit in the track header. The track is still picked below, at index 1 behind
  // the audio, since no other video track competes.
  disabled.flags = 0;
  auto m = open_bytes(movie_file({audio_track(), disabled}));
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_EQ(m->track, 1u);
  EXPECT_TRUE(m->info.has_audio);
  EXPECT_EQ(m->info.frame_count, 5u);

  TrackSpec first = video_track(2, 40, avc_entry(64, 48));
  TrackSpec second = video_track(3, 40, avc_entry(32, 16));
  // Both specs come from the same helper, so the second needs a track id of its own. The different
  // widths, 64 and 32, tell which track was chosen.
  second.track_id = 3;
  EXPECT_EQ(open_bytes(movie_file({first, second}))->info.width, 64u);
  // A track without samples is passed over, even though it comes first.
  TrackSpec empty = video_track(0, 40, avc_entry(64, 48));
  EXPECT_EQ(open_bytes(movie_file({empty, second}))->info.width, 32u);
  // An enabled track is preferred to an earlier disabled one.
  EXPECT_EQ(open_bytes(movie_file({disabled, second}))->track, 1u);

  EXPECT_EQ(error_of(open_bytes(movie_file({audio_track()}))), "the movie has no video track");
  EXPECT_EQ(error_of(open_bytes(cat({ftyp(), box("mdat", zeros(10))}))),
            "not a readable movie: no moov box found");
  // A null source gives an ordinary error with the same text as a file without a moov box.
  EXPECT_EQ(error_of(Movie::open_source(nullptr)), "not a readable movie: no moov box found");
  EXPECT_FALSE(open_bytes(movie_file({first}))->info.has_audio);
}

TEST(Movie, PresentationOrderAndTimes) {
  // The duration of 1000 units is one second here, as the expected times show.
  TrackSpec t = video_track(3, 1000, avc_entry());
  t.ctts = {{1, 0}, {1, 1000}, {1, -1000}};  // pts 0, 2000, 1000
  auto m = open_bytes(movie_file({t}));
  ASSERT_TRUE(m);
  // Sorting the samples by presentation time gives 0, 2, 1. This swap is its own inverse, so the
  // mapping from sample to rank reads the same as the one from rank to sample.
  EXPECT_EQ(m->order, (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(m->position, (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(m->times, (std::vector<double>{0.0, 1.0, 2.0}));
  // The last picture shown starts at 2 s and lasts 1 s, although it is the second sample in
  // decoding order.
  EXPECT_EQ(m->info.duration, 3.0);
  EXPECT_EQ(m->info.frame_rate, 1.0);
}

TEST(Movie, DurationWithEdits) {
  TrackSpec delayed = video_track(10, 1000, avc_entry());
  // Two edits: the first has media time -1 (0xFFFFFFFF), which marks an empty edit of 500 movie
  // units, or 0.5 s; the second plays the media from 0. 0x10000 is a rate of 1.0 in 16.16 fixed
  // point. The ten seconds of pictures therefore start at 0.5 s and end at 10.5 s.
  delayed.edts = box("edts", box("elst", cat({full(0), be32(2), be32(500), be32(0xFFFFFFFF), be32(0x10000),
                                              be32(10000), be32(0), be32(0x10000)})));
  auto d = open_bytes(movie_file({delayed}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->info.duration, 10.5);
  EXPECT_EQ(d->times.front(), 0.5);

  TrackSpec early = video_track(10, 1000, avc_entry());
  // The track now counts 10000 units a second while the movie keeps 1000. An edit gives its length
  // in movie units but its media time in track units, so mixing up the two scales would show here.
  early.timescale = 10000;
  early.stts = {{10, 10000}};
  early.edts = box("edts", box("elst", cat({full(0), be32(1), be32(10000), be32(1000), be32(0x10000)})));
  auto e = open_bytes(movie_file({early}));
  ASSERT_TRUE(e);
  // The edit starts 1000 track units into the media, which puts the first picture 1000 / 10000 s
  // before the movie's zero.
  EXPECT_DOUBLE_EQ(e->times.front(), -0.1);
  EXPECT_DOUBLE_EQ(e->info.duration, 10.0);  // (100000 - 1000) / 10000 + 0.1

  TrackSpec back = video_track(10, 1000, avc_entry());
  back.timescale = 1000;
  // The samples add up to 9 * 1000 + 1100 = 10100 units. Less the 100 units skipped by the edit,
  // the last one ends at 10000, or 10 s.
  back.stts = {{9, 1000}, {1, 1100}};
  back.edts = box("edts", box("elst", cat({full(0), be32(1), be32(10000), be32(100), be32(0x10000)})));
  auto b = open_bytes(movie_file({back}));
  EXPECT_DOUBLE_EQ(b->info.duration, 10.1);  // last frame ends at 10 s, first starts at -0.1 s
}

TEST(Movie, FrameRate) {
  TrackSpec tie = video_track(20, 0, avc_entry());
  tie.timescale = 30000;
  // Both sample durations occur ten times. The expected rate comes from the shorter one, 30000 /
  // 1000 = 30, and not from the 1001 that stands first in the table.
  tie.stts = {{10, 1001}, {10, 1000}};
  EXPECT_EQ(open_bytes(movie_file({tie}))->info.frame_rate, 30.0);

  TrackSpec zero = video_track(25, 0, avc_entry());
  // With zero durations the decoding times all coincide, so the composition offsets alone place
  // the pictures at 40, 80 and so on up to 1000.
  zero.stts = {{25, 0}};
  zero.ctts = {};
  for (int k = 0; k < 25; ++k) zero.ctts.emplace_back(1, 40 * (k + 1));
  auto z = open_bytes(movie_file({zero}));
  ASSERT_TRUE(z);
  // The last picture is at 1000 units and has no length, which makes 1 s; the rate must come from
  // the spacing of the times, 1000 / 40 = 25.
  EXPECT_EQ(z->info.duration, 1.0);
  EXPECT_EQ(z->info.frame_rate, 25.0);

  TrackSpec ntsc = video_track(30, 1001, avc_entry());
  ntsc.timescale = 30000;
  EXPECT_DOUBLE_EQ(open_bytes(movie_file({ntsc}))->info.frame_rate, 30000.0 / 1001.0);
}

TEST(Movie, PictureSizeAndAspect) {
  // A zero width in the sample entry makes both dimensions come from the track header: the height
  // becomes 240 although the entry gives 48.
  TrackSpec from_header = video_track(1, 1, avc_entry(0, 48));
  from_header.tkhd_width = 320;
  from_header.tkhd_height = 240;
  auto h = open_bytes(movie_file({from_header}));
  EXPECT_EQ(h->info.width, 320u);
  EXPECT_EQ(h->info.height, 240u);

  auto pasp = [](std::uint32_t hs, std::uint32_t vs) {
    return open_bytes(movie_file({video_track(
                          1, 1, avc_entry(64, 48, 100, box("pasp", cat({be32(hs), be32(vs)}))))}))
        ->info.pixel_aspect;
  };
  EXPECT_EQ(pasp(4, 3), 1.3333333333333333);
  // A ratio with a zero side counts as square pixels, which keeps 0 out of later scaling.
  EXPECT_EQ(pasp(0, 3), 1.0);
  EXPECT_EQ(pasp(1, 1), 1.0);

  // The limit is inclusive: 8192x8192 opens, and one more row is refused.
  EXPECT_TRUE(open_bytes(movie_file({video_track(1, 1, avc_entry(8192, 8192))})));
  EXPECT_EQ(error_of(open_bytes(movie_file({video_track(1, 1, avc_entry(8192, 8193))}))),
            "unsupported: 8192x8193 is larger than Halvorin decodes");
  // The entry has no size, so 9000x9000 comes from the track header; the limit holds for that
  // fallback too. The missing avcC does not get in the way, as the size error is the one reported.
  TrackSpec huge = video_track(1, 1, box("avc1", visual_entry_body(0, 0)));
  huge.tkhd_width = 9000;
  huge.tkhd_height = 9000;
  EXPECT_EQ(error_of(open_bytes(movie_file({huge}))),
            "unsupported: 9000x9000 is larger than Halvorin decodes");
}

TEST(Movie, CodecNames) {
  // An entry that cannot be decoded still opens, with decodable false and a reason; an empty
  // reason marks the decodable rows. Profile 118 shows that an H.264 profile without a known name
  // is not refused for that, and avc1 without avcC shows that the code alone does not make an
  // entry H.264.
  struct Case {
    Bytes entry;
    std::string codec, detail;
    bool decodable;
    std::string reason;
  } cases[] = {
      {avc_entry(64, 48, 100), "h264", "H.264 High", true, ""},
      {avc_entry(64, 48, 66), "h264", "H.264 Baseline", true, ""},
      {avc_entry(64, 48, 110), "h264", "H.264 High 10", false,
       "H.264 High 10 (only 8-bit 4:2:0 H.264 is supported)"},
      {avc_entry(64, 48, 122), "h264", "H.264 High 4:2:2", false,
       "H.264 High 4:2:2 (only 8-bit 4:2:0 H.264 is supported)"},
      {avc_entry(64, 48, 118), "h264", "H.264 ?", true, ""},
      {box("apcn", visual_entry_body(64, 48)), "prores", "Apple ProRes 422", true, ""},
      {box("ap4x", visual_entry_body(64, 48)), "prores", "Apple ProRes 4444 XQ", true, ""},
      {box("apco", visual_entry_body(64, 48)), "prores", "Apple ProRes 422 Proxy", true, ""},
      {box("jpeg", visual_entry_body(64, 48)), "mjpeg", "Motion JPEG", true, ""},
      {box("mjpa", visual_entry_body(64, 48)), "mjpeg", "Motion JPEG", true, ""},
      {box("mjpb", visual_entry_body(64, 48)), "mjpeg", "MJPEG", false,
       "mjpeg pictures are not supported yet (H.264, ProRes and Motion JPEG are)"},
      {box("hvc1", visual_entry_body(64, 48, box("hvcC", zeros(23)))), "hevc", "HEVC", false,
       "hevc pictures are not supported yet (H.264, ProRes and Motion JPEG are)"},
      {box("avc1", visual_entry_body(64, 48)), "unknown", "UNKNOWN", false,
       "unknown pictures are not supported yet (H.264, ProRes and Motion JPEG are)"},
      {box("av01", visual_entry_body(64, 48, box("av1C", Bytes{0x81, 0, 0x0C, 0}))), "av1", "AV1", false,
       "av1 pictures are not supported yet (H.264, ProRes and Motion JPEG are)"},
      {box("ec-3", audio_entry_body(2, 16, 48000)), "eac3", "EAC3", false,
       "eac3 pictures are not supported yet (H.264, ProRes and Motion JPEG are)"},
      {box("AVdn", visual_entry_body(64, 48)), "dnxhd", "DNXHD", false,
       "dnxhd pictures are not supported yet (H.264, ProRes and Motion JPEG are)"},
  };
  for (const auto& c : cases) {
    auto m = open_bytes(movie_file({video_track(2, 40, c.entry)}));
    ASSERT_TRUE(m) << error_of(m);
    EXPECT_EQ(m->info.codec, c.codec);
    EXPECT_EQ(m->info.codec_detail, c.detail);
    EXPECT_EQ(m->info.decodable, c.decodable) << c.detail;
    // The other alternatives carry no reason, so the else branch checks that the row expected
    // none. Without it, a missing Unsupported would go unnoticed.
    if (const auto* u = std::get_if<Codec::Unsupported>(&m->codec.value))
      EXPECT_EQ(u->reason, c.reason);
    else
      EXPECT_EQ("", c.reason);
  }
  auto h264 = open_bytes(movie_file({video_track(2, 40, avc_entry())}));
  // The configuration is kept as the bare avcC payload, without its box header.
  EXPECT_EQ(std::get<Codec::H264>(h264->codec.value).avcc, avcc(100));

  // A video track without a sample description.
  TrackSpec bare = video_track(2, 40, {});
  Bytes file = movie_file({bare});
  auto b = open_bytes(file);
  ASSERT_TRUE(b) << error_of(b);
  // No sample entry at all gives "unknown" in both fields, whereas an entry of an unrecognised
  // kind gives "UNKNOWN" as the detail.
  EXPECT_EQ(b->info.codec, "unknown");
  EXPECT_EQ(b->info.codec_detail, "unknown");
  EXPECT_EQ(std::get<Codec::Unsupported>(b->codec.value).reason, "the video track has no sample description");
}

TEST(Movie, JsonFormAndErrors) {
  // The "qt  " brand is what sets quicktime in the summary. 25 frames of 40 units make 1000 units,
  // hence 1 s at 25 frames a second.
  auto m = open_bytes(movie_file({video_track(25, 40, avc_entry(1920, 1080)), audio_track()}, "qt  "));
  ASSERT_TRUE(m);
  const json::Value v = m->info.serialize();
  const json::Value want = {
      {"width", 1920},      {"height", 1080},    {"pixel_aspect", 1.0}, {"duration", 1.0},
      {"frame_rate", 25.0}, {"frame_count", 25}, {"codec", "h264"},     {"codec_detail", "H.264 High"},
      {"decodable", true},  {"has_audio", true}, {"quicktime", true}};
  EXPECT_EQ(v, want);
  EXPECT_EQ(v.size(), 11u);
  // Whole numbers must stay unsigned integers, and a duration must stay a float even when it is
  // exactly 1.0, so that readers of the JSON see stable types.
  EXPECT_TRUE(v["width"].is_number_unsigned());
  EXPECT_TRUE(v["duration"].is_number_float());
  // The text form keeps the declaration order and reads back.
  const std::string text = json::to_text(m->info);
  EXPECT_LT(text.find("\"width\""), text.find("\"quicktime\""));
  // Parsing the text must restore an equal MovieInfo, so a field that is written but not read back
  // fails here.
  auto back = json::from_text<MovieInfo>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m->info);

  EXPECT_EQ(VideoError::decode("bad slice").message(), "could not decode the picture: bad slice");
  EXPECT_EQ(VideoError::no_picture().message(), "no picture at that time");
  EXPECT_EQ(VideoError::unsupported("x").message(), "unsupported: x");
  std::ostringstream os;
  // Streaming an error gives the same text as message().
  os << VideoError::no_video_track();
  EXPECT_EQ(os.str(), "the movie has no video track");
}

}  // namespace
}  // namespace halvorin::video::movie
