// Movies written by ffmpeg, read by the demuxer and the movie summary, compared with what ffprobe reports.

#include <halvorin/video/movie.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "test_util.hpp"

namespace halvorin::video::movie {
namespace {

using namespace video::test;

// One movie for ffmpeg to make. The extension of the name also selects the container, and
// with_audio both adds the sine input and sets the expected has_audio.
struct Fixture {
  std::string name;
  std::string args;  // ffmpeg arguments between the inputs and the output file
  bool with_audio = false;
};

// The pieces of a command are joined as they are, so the trailing space is needed to keep the next
// argument apart. The inputs are generated by ffmpeg itself and need no media files.
const std::string video_in = "-f lavfi -i testsrc=size=64x48:rate=25 ";
const std::string audio_in = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";

// In frag.mp4 a key frame comes at least every 10 pictures and opens a new fragment, which fixes
// the sync samples checked further down.
const Fixture fixtures[] = {
    {"h264_aac.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac", true},
    {"h264.mov", "-c:v libx264 -pix_fmt yuv420p -bf 0"},
    {"mpeg4.mp4", "-c:v mpeg4"},
    {"mjpeg_pcm.mov", "-c:v mjpeg -pix_fmt yuvj420p -c:a pcm_s16le", true},
    {"prores.mov", "-c:v prores_ks -profile:v 3"},
    {"frag.mp4", "-c:v libx264 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov -g 10", true},
    {"hevc.mp4", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1"},
    {"high10.mp4", "-c:v libx264 -pix_fmt yuv420p10le"},
};

// Reads ffprobe's rates: "30000/1001" gives 29.97, a plain number is taken as it is, and "0/0"
// gives 0 instead of a NaN.
double fraction(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return std::stod(s);
  const double d = std::stod(s.substr(slash + 1));
  return d == 0 ? 0 : std::stod(s.substr(0, slash)) / d;
}

// The fixtures are made once for the whole suite and shared through static members, since starting
// ffmpeg for each test would be slow. The tests only add files under names of their own.
class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ null, which SetUp takes as the sign to skip.
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) return;
    dir_ = new TempDir;
    std::vector<std::future<bool>> jobs;
    for (const auto& f : fixtures) {
      const std::string out = dir_->file(f.name);
      // The output is cut to one second, so 25 pictures. ffprobe runs only if ffmpeg succeeded,
      // and its report lands beside the movie as name.json, where probe_stream looks for it. The
      // option -count_packets is what fills nb_read_packets.
      const std::string cmd = "(ffmpeg -v error -y " + video_in + (f.with_audio ? audio_in : "") + "-t 1 " +
                              f.args + " '" + out +
                              "' && ffprobe -v error -count_packets -print_format json -show_streams '" +
                              out + "' > '" + out + ".json')";
      // The command is captured by value because the loop's string is gone before the job may have
      // finished.
      jobs.push_back(std::async(std::launch::async, [cmd] { return run(cmd); }));
    }
    // Waits for the jobs in the order of the fixtures, so index i names the same movie in both
    // lists. made_ is filled on this thread alone and needs no lock.
    for (std::size_t i = 0; i < jobs.size(); ++i)
      if (jobs[i].get()) made_.insert(fixtures[i].name);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the tools were missing.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }

  static std::expected<Movie, VideoError> open_fixture(const std::string& name) {
    return Movie::open(std::make_shared<const std::vector<std::uint8_t>>(read_file(dir_->file(name))));
  }
  // ffprobe's first stream of a kind.
  static nlohmann::json probe_stream(const std::string& name, std::string_view type) {
    // With exceptions turned off, bad JSON gives a discarded value, which is turned into null for
    // the callers to test.
    auto j = nlohmann::json::parse(read_text(dir_->file(name) + ".json"), nullptr, false);
    if (j.is_discarded()) return {};
    // If the report has no streams, the lookup gives null, and looping over null runs zero times.
    for (const auto& s : j["streams"])
      if (s.value("codec_type", "") == type) return s;
    return {};
  }

  // Encoders such as libx264 and libx265 are optional in ffmpeg builds: a fixture it could not make is
  // left out.
  static bool made(const std::string& name) { return made_.count(name) != 0; }

  static TempDir* dir_;
  static std::set<std::string> made_;
};
TempDir* Peers::dir_ = nullptr;
std::set<std::string> Peers::made_;

TEST_F(Peers, SummaryMatchesFfprobe) {
  struct Want {
    std::string codec, detail;
    bool decodable, quicktime;
  };
  // Keyed by fixture name and read with at(), so a new fixture without a row here throws instead
  // of being passed over.
  const std::map<std::string, Want> wants = {
      {"h264_aac.mp4", {"h264", "H.264 High", true, false}},
      {"h264.mov", {"h264", "H.264 High", true, true}},
      {"mpeg4.mp4", {"unknown", "UNKNOWN", false, false}},
      {"mjpeg_pcm.mov", {"mjpeg", "Motion JPEG", true, true}},
      {"prores.mov", {"prores", "Apple ProRes 422 HQ", true, true}},
      {"frag.mp4", {"h264", "H.264 High", true, false}},
      {"hevc.mp4", {"hevc", "HEVC", false, false}},
      {"high10.mp4", {"h264", "H.264 High 10", false, false}},
  };
  // The encoders built into ffmpeg are always there.
  for (const char* name : {"mpeg4.mp4", "mjpeg_pcm.mov", "prores.mov"}) EXPECT_TRUE(made(name)) << name;
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    // Skips only this fixture; the ones that depend on ffmpeg's built-in encoders were required
    // above.
    if (!made(f.name)) continue;
    auto m = open_fixture(f.name);
    ASSERT_TRUE(m) << m.error().message();
    const nlohmann::json probe = probe_stream(f.name, "video");
    ASSERT_FALSE(probe.is_null()) << "ffprobe gave nothing";
    const MovieInfo& info = m->info;
    const Want& want = wants.at(f.name);
    EXPECT_EQ(info.codec, want.codec);
    EXPECT_EQ(info.codec_detail, want.detail);
    EXPECT_EQ(info.decodable, want.decodable);
    EXPECT_EQ(info.quicktime, want.quicktime);
    EXPECT_EQ(info.has_audio, f.with_audio);
    EXPECT_EQ(info.width, probe["width"].get<std::uint32_t>());
    EXPECT_EQ(info.height, probe["height"].get<std::uint32_t>());
    // ffprobe writes this count as a JSON string, hence the conversion. One video packet
    // corresponds to one sample of the track.
    EXPECT_EQ(info.frame_count, std::stoul(probe["nb_read_packets"].get<std::string>()));
    EXPECT_NEAR(info.frame_rate, fraction(probe["r_frame_rate"].get<std::string>()), 1e-9);
    // The summary counts the time before a late first frame (fragments without an edit list start at the
    // composition delay); ffprobe reports that as the start time.
    const double start =
        probe.contains("start_time") ? std::max(0.0, std::stod(probe["start_time"].get<std::string>())) : 0.0;
    ASSERT_TRUE(probe.contains("duration"));
    // A start of 0.08 s and a length of 1 s would be expected as 1.08 s. The tolerance matches the
    // six decimals that ffprobe prints.
    EXPECT_NEAR(info.duration, start + std::stod(probe["duration"].get<std::string>()), 1e-6);
    // ffprobe has a name for the MPEG-4 stream where the summary says "unknown", so names are
    // compared for the H.264, ProRes and Motion JPEG fixtures.
    if (want.codec != "unknown" && want.codec != "hevc") {
      EXPECT_EQ(info.codec, probe["codec_name"].get<std::string>());
    }
  }
}

TEST_F(Peers, TracksSamplesAndFragments) {
  if (!made("h264_aac.mp4") || !made("frag.mp4")) GTEST_SKIP() << "ffmpeg without libx264";
  auto m = open_fixture("h264_aac.mp4");
  ASSERT_TRUE(m);
  const auto& file = m->file;
  ASSERT_EQ(file.tracks.size(), 2u);
  // ffmpeg puts the video stream first, so the audio track is at index 1.
  const auto& audio = file.tracks[1];
  EXPECT_EQ(audio.kind, isobmff::demux::MediaKind::Audio);
  const auto* aac = audio.sample_entries.at(0).codec.get<isobmff::codec::AacConfig>();
  ASSERT_TRUE(aac);
  EXPECT_EQ(aac->sample_rate, 48000u);
  // Object type 2 is AAC-LC, and channel configuration 1 is mono, as the sine source produces.
  EXPECT_EQ(aac->object_type, 2);
  EXPECT_EQ(aac->channel_config, 1);
  const nlohmann::json probe_audio = probe_stream("h264_aac.mp4", "audio");
  EXPECT_EQ(audio.samples.size(), std::stoul(probe_audio["nb_read_packets"].get<std::string>()));
  EXPECT_EQ(audio.timescale, 48000u);

  // Sample bytes lie where the table says: every H.264 sample starts with a NAL length that fits the sample.
  const Bytes bytes = read_file(dir_->file("h264_aac.mp4"));
  for (const auto& s : file.tracks[m->track].samples) {
    // Must stop the test on failure, as the next lines index the file with this offset.
    ASSERT_LE(s.offset + s.size, bytes.size());
    // Big-endian length of the first NAL unit. The top byte is widened to unsigned before the
    // shift by 24, which could overflow a signed int; the smaller shifts cannot.
    const std::uint32_t nal = (std::uint32_t{bytes[s.offset]} << 24) | (bytes[s.offset + 1] << 16) |
                              (bytes[s.offset + 2] << 8) | bytes[s.offset + 3];
    // The four length bytes belong to the sample, so a sample of 100 bytes has room for a first
    // NAL unit of at most 96.
    EXPECT_LE(nal + 4, s.size);
  }
  EXPECT_TRUE(file.tracks[m->track].samples[0].is_sync);
  EXPECT_EQ(m->times.front(), 0.0);  // the edit list or negative composition offsets start the movie at 0

  auto frag = open_fixture("frag.mp4");
  ASSERT_TRUE(frag);
  EXPECT_TRUE(frag->file.fragmented);
  EXPECT_GE(frag->file.fragment_count, 3u);
  const auto& v = frag->file.tracks[frag->track];
  // 25 pictures with a key frame every 10 put sync samples at 0, 10 and 20, counted from zero
  // across the fragments; that also explains the minimum of three fragments above.
  EXPECT_EQ(v.sync_samples, (std::vector<std::uint32_t>{0, 10, 20}));
  const Bytes fb = read_file(dir_->file("frag.mp4"));
  for (const auto& s : v.samples) EXPECT_LE(s.offset + s.size, fb.size());

  auto mjpeg = open_fixture("mjpeg_pcm.mov");
  ASSERT_TRUE(mjpeg);
  const auto& pcm_track = mjpeg->file.tracks[1];
  // PCM samples are grouped, so their number says nothing about the length of the sound. The
  // durations are added up instead: one second at 48000 Hz gives 48000 frames.
  EXPECT_TRUE(pcm_track.pcm_chunks);
  std::uint64_t frames = 0;
  for (const auto& s : pcm_track.samples) frames += s.duration;
  EXPECT_EQ(frames, 48000u);
  const auto* pcm = pcm_track.sample_entries.at(0).codec.get<isobmff::codec::PcmConfig>();
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->bits, 16);
  EXPECT_FALSE(pcm->big_endian);
  // A JPEG picture starts with its start-of-image marker.
  const Bytes mb = read_file(dir_->file("mjpeg_pcm.mov"));
  const auto& first = mjpeg->file.tracks[mjpeg->track].samples[0];
  EXPECT_EQ(mb[first.offset], 0xFF);
  EXPECT_EQ(mb[first.offset + 1], 0xD8);
}

TEST_F(Peers, RotationAndAudioOnly) {
  if (!made("h264.mov")) GTEST_SKIP() << "ffmpeg without libx264";
  const std::string src = dir_->file("h264.mov");
  const std::string rot = dir_->file("rot.mp4");
  const std::string m4a = dir_->file("audio.m4a");
  // Copies the stream without encoding again, so the rotation can show up only in the track
  // header's matrix.
  ASSERT_TRUE(run("ffmpeg -v error -y -i '" + src + "' -c copy -metadata:s:v:0 rotate=90 '" + rot + "'"));
  ASSERT_TRUE(run("ffmpeg -v error -y " + audio_in + "-t 0.5 -c:a aac '" + m4a + "'"));
  auto r = open_fixture("rot.mp4");
  ASSERT_TRUE(r);
  const auto& matrix = r->file.tracks[r->track].matrix;
  EXPECT_EQ(matrix[0], 0);
  // A quarter turn has zeros on the diagonal and plus and minus 1.0, or 0x10000 in 16.16, off it.
  // The absolute value accepts either direction of the turn.
  EXPECT_EQ(std::abs(matrix[1]), 0x10000);
  EXPECT_EQ(matrix[3], -matrix[1]);
  // The summary keeps the stored width of 64; it does not swap the sides for the rotation.
  EXPECT_EQ(r->info.width, 64u);
  // A file with sound alone is readable as such but fails to open as a movie.
  auto a = open_fixture("audio.m4a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "the movie has no video track");
}

TEST_F(Peers, AudioSampleEntries) {
  const std::string v = "-f lavfi -i testsrc=size=32x24:rate=25 ";
  const std::string a = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";
  // Each recipe pairs a small picture track with one audio codec, since Movie::open needs a video
  // track. The file names differ from the shared fixtures because the directory is the same.
  const std::pair<std::string, std::string> recipes[] = {
      {"opus.mp4", "-c:v mjpeg -c:a libopus"},    {"flac.mp4", "-c:v mjpeg -c:a flac -strict -2"},
      {"alac.mov", "-c:v mjpeg -c:a alac"},       {"s24le.mov", "-c:v mjpeg -c:a pcm_s24le"},
      {"f32le.mov", "-c:v mjpeg -c:a pcm_f32le"}, {"s16be.mov", "-c:v mjpeg -c:a pcm_s16be"},
      {"f64be.mov", "-c:v mjpeg -c:a pcm_f64be"}, {"u8.mov", "-c:v mjpeg -c:a pcm_u8"},
  };
  std::vector<std::future<bool>> jobs;
  for (const auto& [name, args] : recipes) {
    const std::string out = dir_->file(name);
    const std::string cmd = "(ffmpeg -v error -y " + v + a + "-t 0.3 " + args + " '" + out +
                            "' && ffprobe -v error -count_packets -print_format json -show_streams '" + out +
                            "' > '" + out + ".json')";
    jobs.push_back(std::async(std::launch::async, [cmd] { return run(cmd); }));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string& name = recipes[i].first;
    SCOPED_TRACE(name);
    // get() is called before skipping, so the job has ended either way.
    if (!jobs[i].get()) continue;  // an encoder this ffmpeg lacks
    auto m = open_fixture(name);
    ASSERT_TRUE(m) << m.error().message();
    const nlohmann::json probe = probe_stream(name, "audio");
    ASSERT_FALSE(probe.is_null());
    const auto& track = m->file.tracks.at(1);
    ASSERT_EQ(track.kind, isobmff::demux::MediaKind::Audio);
    EXPECT_TRUE(m->info.has_audio);
    const auto& codec = track.sample_entries.at(0).codec;
    const std::string probe_codec = probe["codec_name"].get<std::string>();
    const std::uint32_t channels = probe["channels"].get<std::uint32_t>();
    using isobmff::codec::CodecKind;
    // The branch follows the codec name ffprobe reports, so the expectations come from the peer
    // and not from the recipe.
    if (probe_codec == "opus") {
      ASSERT_EQ(codec.kind(), CodecKind::Opus);
      EXPECT_EQ(codec.get<isobmff::codec::OpusConfig>()->output_channel_count, channels);
      EXPECT_GT(codec.get<isobmff::codec::OpusConfig>()->pre_skip, 0);
    } else if (probe_codec == "flac") {
      ASSERT_EQ(codec.kind(), CodecKind::Flac);
      const auto* f = codec.get<isobmff::codec::FlacConfig>();
      EXPECT_EQ(f->sample_rate, 44100u);
      EXPECT_EQ(f->channels, channels);
      EXPECT_EQ(f->bits_per_sample, 16);
    } else if (probe_codec == "alac") {
      ASSERT_EQ(codec.kind(), CodecKind::Alac);
      // 24 bytes is the size of ALAC's fixed configuration; a channel layout may follow it.
      EXPECT_GE(codec.get<isobmff::codec::Alac>()->config.size(), 24u);
    } else {
      // pcm_<s|u|f><bits><le|be>, or pcm_u8
      ASSERT_EQ(codec.kind(), CodecKind::Pcm) << probe_codec;
      const auto* p = codec.get<isobmff::codec::PcmConfig>();
      // "pcm_s24le" leaves "s24le": the first letter gives the number type, stoi reads 24 and
      // stops at the letters, and the ending gives the byte order.
      const std::string form = probe_codec.substr(4);
      EXPECT_EQ(p->is_float, form[0] == 'f');
      EXPECT_EQ(p->is_signed, form[0] != 'u');
      EXPECT_EQ(p->bits, std::stoi(form.substr(1)));
      // Single bytes have no byte order, and the name "pcm_u8" has no ending to compare.
      if (p->bits > 8) {
        EXPECT_EQ(p->big_endian, form.ends_with("be")) << probe_codec;
      }
      EXPECT_EQ(p->channels, channels);
      EXPECT_EQ(p->sample_rate, 44100.0);
      EXPECT_TRUE(track.pcm_chunks);
      std::uint64_t frames = 0;
      for (const auto& s : track.samples) frames += s.duration;
      // 0.3 s at 44100 Hz is 13230 frames.
      EXPECT_EQ(frames, 13230u);
      // Skips the packet count below, which holds for compressed codecs with one packet a sample
      // but not for grouped PCM.
      continue;
    }
    EXPECT_EQ(track.samples.size(), std::stoul(probe["nb_read_packets"].get<std::string>()));
  }
}

}  // namespace
}  // namespace halvorin::video::movie
